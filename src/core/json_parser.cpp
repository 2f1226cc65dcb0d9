#include "core/json_parser.h"

#include "core/json_object_v2.h"
#include "core/json_parser_impl.h"
#include "core/logger.h"

#include <simdjson.h>
#include <string>

namespace zq::json {

void internal::logParseFailure(std::string_view failure, std::string_view head,
                               std::uint64_t size) {
    auto& logger = JsonObjectV2::logger();
    logger.severe(failure, "JsonParseError: " + std::string(failure));
    logger.severe(quoteForLog("JSON", head, size));
}

JsonValue parse(const char* data, std::size_t size) {
    if (size == 0)
        throw JsonParseError("The text is empty");
    if (!isValidUtf8(data, size))
        throw JsonParseError("The text is not valid UTF-8");
    return internal::Parser<false>(data, size).document();
}

bool isValidUtf8(const char* data, std::size_t size) {
    return simdjson::validate_utf8(data, size);
}

} // namespace zq::json
