#pragma once

#include "core/errors.h"
#include "core/json_value.h"

#include <cstddef>
#include <optional>

namespace zq::json {

/// The character that a \u escape stands for. `unit` is the escape's code
/// unit, `next` that of a \u escape right after it, if there is one. A
/// surrogate pair gives its code point and takes `next`. A lone surrogate (a
/// low one, or a high one not followed by a low one) gives U+FFFD, the
/// replacement character, and leaves `next` to be read as a character of its
/// own: one odd character in a name must not make a whole reply unreadable.
struct EscapedCharacter {
    char32_t codePoint;
    bool takesNext; ///< `next` was the low half of a surrogate pair
};

constexpr EscapedCharacter escapedCharacter(char16_t unit, std::optional<char16_t> next) {
    const auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    if (isHigh(unit) && next && isLow(*next))
        return {0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(*next) - 0xDC00), true};
    if (isHigh(unit) || isLow(unit))
        return {0xFFFD, false};
    return {unit, false};
}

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
/// A lone surrogate escape becomes U+FFFD (see escapedCharacter).
/// Throws JsonParseError for text that is not JSON, for text that is not
/// valid UTF-8 and for nesting deeper than 1024 levels.
JsonValue parse(const char* data, std::size_t size);

} // namespace zq::json
