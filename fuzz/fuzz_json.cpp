// Parses arbitrary bytes as JSON. Parsing never throws; whatever parses must
// write back to text that parses to the same text again, compact and indented.
#include "core/json_object_v2.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = zq::JsonObjectV2::fromJsonBytes(reinterpret_cast<const char*>(data), size);
    const std::string compact = parsed.toString();
    const std::string again = zq::JsonObjectV2::fromJsonString(compact).toString();
    if (again != compact)
        std::abort();
    const std::string indented = parsed.toString(2);
    if (zq::JsonObjectV2::fromJsonString(indented).toString() != compact)
        std::abort();
    return 0;
}
