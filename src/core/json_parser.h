#pragma once

#include "core/errors.h"
#include "core/json_value.h"

#include <cstddef>

namespace zq::json {

/// The text given to the parser is not JSON.
class JsonParseError : public Error {
public:
    using Error::Error;
};

/// Parses UTF-8 JSON text (RFC 8259) into a value: objects keep the order of
/// their members (a repeated name keeps its first place and its last value),
/// integers that fit in 64 bits stay integers and other numbers become reals.
/// Objects nested in the top-level value become JsonObjectV2 instances; the
/// top-level value itself stays a plain map or list. The text is read where
/// it lies; the parser needs no buffers of its own beyond the tree it builds.
/// Throws JsonParseError for text that is not JSON, for text that is not
/// valid UTF-8 and for nesting deeper than 1024 levels.
JsonValue parse(const char* data, std::size_t size);

} // namespace zq::json
