#pragma once

// A value rebuilt through the stream reader's navigation, for the tests and
// the fuzz target of the stream reader.

#include "core/json_object_v2.h"
#include "core/json_parser.h"

#include <memory>
#include <string>
#include <string_view>

namespace zq::test {

/// Reads the value that comes next and builds it again: objects member by
/// member, arrays element by element, strings as strings, the rest whole,
/// so that every way of reading is used.
inline JsonValue mirror(json::ElementReader& reader) {
    switch (reader.peek()) {
    case json::ElementReader::Token::Object: {
        JsonObjectV2 object;
        reader.enterObject();
        std::string_view name;
        while (reader.nextMember(name)) {
            const std::string key(name);
            object.set(key, mirror(reader));
        }
        return JsonValue(object);
    }
    case json::ElementReader::Token::Array: {
        auto list = std::make_shared<JsonList>();
        reader.enterArray();
        while (reader.nextElement())
            list->push_back(mirror(reader));
        return JsonValue(list);
    }
    case json::ElementReader::Token::String:
        return JsonValue(reader.readString());
    default:
        return reader.readValue();
    }
}

} // namespace zq::test
