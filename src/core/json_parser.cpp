#include "core/json_parser.h"

#include "core/json_object_v2.h"

#include <optional>
#include <simdjson.h>
#include <string>

namespace zq::json {

static_assert(parsePadding == simdjson::SIMDJSON_PADDING);

namespace {

// Texts up to this size reuse one parser and its buffers; a larger one gets
// a parser of its own, so that its buffers go when it is done.
constexpr std::size_t reusedParserLimit = 1 << 20;

JsonValue convert(simdjson::dom::element element, bool nested) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::OBJECT: {
        const simdjson::dom::object object = element.get_object().value_unsafe();
        auto map = std::make_shared<JsonMap>();
        map->reserve(object.size());
        for (const simdjson::dom::key_value_pair field : object)
            map->set(std::string(field.key), convert(field.value, true));
        if (!nested)
            return map;
        // What JsonObjectV2(map) makes, without a handle in between.
        auto state = std::make_shared<detail::JsonObjectState>();
        state->data = std::move(map);
        JsonValue wrapped;
        wrapped.storage() = std::move(state);
        return wrapped;
    }
    case Type::ARRAY: {
        const simdjson::dom::array array = element.get_array().value_unsafe();
        auto list = std::make_shared<JsonList>();
        list->reserve(array.size());
        for (const simdjson::dom::element item : array)
            list->push_back(convert(item, true));
        return list;
    }
    case Type::STRING:
        return std::string(element.get_string().value_unsafe());
    case Type::INT64:
        return element.get_int64().value_unsafe();
    // Beyond the signed range an integer is kept as a real.
    case Type::UINT64:
        return static_cast<double>(element.get_uint64().value_unsafe());
    case Type::DOUBLE:
        return element.get_double().value_unsafe();
    case Type::BOOL:
        return element.get_bool().value_unsafe();
    case Type::NULL_VALUE:
        return nullptr;
    }
    return nullptr;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool fitsInInt64(bool negative, std::string_view digits) {
    const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// simdjson refuses integers beyond the 64-bit range, which JSON allows and
// which are read as reals. This gives the text with "e0" after each such
// integer, so that they read as reals, or nothing when it has none.
std::optional<std::string> withLongIntegersAsReals(const char* data, std::size_t size) {
    std::string text;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < size) {
        const char c = data[i];
        if (c == '"') {
            for (++i; i < size && data[i] != '"'; ++i)
                if (data[i] == '\\')
                    ++i;
            ++i;
        } else if (c == '-' || isDigit(c)) {
            const std::size_t start = i + (c == '-');
            std::size_t end = start;
            while (end < size && isDigit(data[end]))
                ++end;
            const bool integer =
                end >= size || (data[end] != '.' && data[end] != 'e' && data[end] != 'E');
            if (integer && !fitsInInt64(c == '-', std::string_view(data + start, end - start))) {
                text.append(data + copied, end - copied);
                text += "e0";
                copied = end;
            }
            i = end;
            auto inNumber = [](char n) {
                return isDigit(n) || n == '.' || n == 'e' || n == 'E' || n == '+' || n == '-';
            };
            while (i < size && inNumber(data[i]))
                ++i;
        } else {
            ++i;
        }
    }
    if (copied == 0)
        return std::nullopt;
    text.append(data + copied, size - copied);
    return text;
}

JsonValue parseWith(simdjson::dom::parser& parser, const char* data, std::size_t size,
                    bool padded) {
    simdjson::dom::element root;
    auto error = parser.parse(data, size, !padded).get(root);
    if (error == simdjson::NUMBER_ERROR) {
        if (auto rewritten = withLongIntegersAsReals(data, size))
            error = parser.parse(*rewritten).get(root);
        if (error)
            error = simdjson::NUMBER_ERROR; // the rewritten text is not the caller's
        else
            return convert(root, false);
    }
    if (error)
        throw JsonParseError(simdjson::error_message(error));
    return convert(root, false);
}

} // namespace

JsonValue parse(const char* data, std::size_t size, std::size_t capacity) {
    if (size == 0)
        throw JsonParseError(simdjson::error_message(simdjson::EMPTY));
    const bool padded = capacity >= size + simdjson::SIMDJSON_PADDING;
    if (size <= reusedParserLimit) {
        static thread_local simdjson::dom::parser parser;
        return parseWith(parser, data, size, padded);
    }
    simdjson::dom::parser parser;
    return parseWith(parser, data, size, padded);
}

} // namespace zq::json
