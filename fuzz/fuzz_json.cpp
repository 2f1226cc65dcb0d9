// Parses arbitrary bytes as JSON. Parsing never throws; whatever parses must
// write back to text that parses to the same text again, compact and indented.
// The parser must also accept exactly what simdjson's DOM parser accepts,
// apart from two things: integers beyond 64 bits, which it reads as reals
// where simdjson refuses them, and lone surrogate escapes ("\ud800"), which
// it reads as U+FFFD. So simdjson judges the text with each lone surrogate
// escape written as "\ufffd", and that text must parse to the same value.
#include "core/json_object_v2.h"
#include "core/json_parser.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <simdjson.h>
#include <string>

namespace {

simdjson::error_code simdjsonVerdict(const char* data, std::size_t size) {
    static simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(data, size).get(root);
}

/// The four hex digits at `at`, if they are there.
std::optional<unsigned> hex4(const std::string& text, std::size_t at) {
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        unit = unit * 16 + unsigned(digit);
    }
    return unit;
}

/// The text with every lone surrogate escape inside a string written as
/// "\ufffd" (of the same length); a surrogate pair stays as it is.
std::string withLoneSurrogatesReplaced(std::string text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!inString) {
            inString = text[i] == '"';
            continue;
        }
        if (text[i] == '"') {
            inString = false;
            continue;
        }
        if (text[i] != '\\' || i + 1 >= text.size())
            continue;
        if (text[i + 1] != 'u') {
            ++i; // a two-character escape
            continue;
        }
        const auto unit = hex4(text, i + 2);
        if (!unit) {
            ++i;
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
            const auto next = hex4(text, i + 8);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 11; // a pair
                continue;
            }
        }
        if (high || low)
            text.replace(i + 2, 4, "fffd");
        i += 5;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    bool accepted = true;
    std::string parsedText;
    try {
        parsedText = zq::JsonObjectV2(zq::json::parse(text, size)).toString();
    } catch (const zq::json::JsonParseError&) {
        accepted = false;
    }
    if (size > 0) {
        const std::string replaced = withLoneSurrogatesReplaced(std::string(text, size));
        const auto verdict = simdjsonVerdict(replaced.data(), replaced.size());
        if (accepted != (verdict == simdjson::SUCCESS) &&
            !(accepted && verdict == simdjson::NUMBER_ERROR))
            std::abort();
        if (accepted && replaced != std::string(text, size) &&
            zq::JsonObjectV2(zq::json::parse(replaced.data(), replaced.size())).toString() !=
                parsedText)
            std::abort();
    }

    auto parsed = zq::JsonObjectV2::fromJsonBytes(text, size);
    const std::string compact = parsed.toString();
    const std::string again = zq::JsonObjectV2::fromJsonString(compact).toString();
    if (again != compact)
        std::abort();
    const std::string indented = parsed.toString(2);
    if (zq::JsonObjectV2::fromJsonString(indented).toString() != compact)
        std::abort();
    return 0;
}
