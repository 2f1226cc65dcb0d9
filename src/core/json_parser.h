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

/// Bytes the parser may read past the end of the text. A buffer with this
/// much spare room after the text is parsed where it lies, without a copy.
inline constexpr std::size_t parsePadding = 64;

/// Parses UTF-8 JSON text (RFC 8259) into a value: objects keep the order of
/// their members (a repeated name keeps its first place and its last value),
/// integers that fit in 64 bits stay integers and other numbers become reals.
/// Objects nested in the top-level value become JsonObjectV2 instances; the
/// top-level value itself stays a plain map or list. `capacity` is how many
/// bytes at `data` may be read; with parsePadding bytes to spare the text is
/// not copied. Throws JsonParseError for text that is not JSON.
JsonValue parse(const char* data, std::size_t size, std::size_t capacity = 0);

} // namespace zq::json
