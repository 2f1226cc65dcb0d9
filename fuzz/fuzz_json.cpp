// Parses arbitrary bytes as JSON. Parsing never throws; whatever parses must
// write back to text that parses to the same text again, compact and indented.
// The parser must also accept exactly what simdjson's DOM parser accepts,
// apart from integers beyond 64 bits, which it reads as reals where simdjson
// refuses them.
#include "core/json_object_v2.h"
#include "core/json_parser.h"

#include <cstdint>
#include <cstdlib>
#include <simdjson.h>
#include <string>

namespace {

simdjson::error_code simdjsonVerdict(const char* data, std::size_t size) {
    static simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(data, size).get(root);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    bool accepted = true;
    try {
        zq::json::parse(text, size);
    } catch (const zq::json::JsonParseError&) {
        accepted = false;
    }
    if (size > 0) {
        const auto verdict = simdjsonVerdict(text, size);
        if (accepted != (verdict == simdjson::SUCCESS) &&
            !(accepted && verdict == simdjson::NUMBER_ERROR))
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
