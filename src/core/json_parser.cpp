/*
 * Checks a whole text for emptiness and encoding before the shared parser builds its tree, and
 * tells limit failures from malformed text by their messages.
 */
#include "core/json_parser.h"

#include "core/json_object_v2.h"
#include "core/json_parser_impl_p.h"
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

JsonValue parse(const char* data, std::size_t size, std::size_t maxTreeBytes) {
    if (size == 0)
        throw JsonParseError("The text is empty");
    // Parser copies string bytes other than escapes unchanged, so badly encoded text would reach
    // the tree if it passed here.
    if (!isValidUtf8(data, size))
        throw JsonParseError("The text is not valid UTF-8");
    internal::Parser<false> parser(data, size);
    parser.setBudget({0, maxTreeBytes});
    return parser.document();
}

bool isLimitFailure(std::string_view message) {
    // These prefixes must match what Parser throws; only beginnings are compared because a byte
    // position follows, as in "Nested deeper than 1024 levels at byte 1024".
    return message.starts_with("Nested deeper than") ||
           message.starts_with("a JSON string longer than") ||
           message.starts_with("a JSON number longer than") ||
           message.starts_with("a JSON value longer than") ||
           message.starts_with("JSON text that takes more than");
}

bool isValidUtf8(const char* data, std::size_t size) {
    return simdjson::validate_utf8(data, size);
}

} // namespace zq::json
