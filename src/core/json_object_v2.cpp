/*
 * Wraps one JSON value, a map, a list or a scalar, in a shared state that the accessors read and
 * change. Text comes in through parseText, which turns a parse failure into an empty object, and
 * goes out through writeJson. Map operations go through mapPtr, whose null result means that
 * something other than a map is held; each method then decides whether that gives a default, an
 * error or a new map.
 */
#include "core/json_object_v2.h"

#include "core/json_parser.h"
#include "core/json_writer.h"
#include "core/logger.h"

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace zq {

namespace {

// The length of UTF-8 text counted in UTF-16 code units.
std::size_t utf16Length(std::string_view text) {
    // Counts every byte that is not a continuation byte (10xxxxxx), plus one more for a four-byte
    // lead: "é" takes two bytes and counts 1, an emoji that starts with F0 counts 2.
    std::size_t length = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            ++length;
        if (byte >= 0xF0)
            ++length; // outside the basic plane: a surrogate pair
    }
    return length;
}

} // namespace

// MemberRef

JsonObjectV2::MemberRef::MemberRef(JsonObjectV2 owner, std::string_view key)
    : JsonValue(owner.isMapHolding() ? owner.get(key) : JsonValue()),
      m_owner(std::move(owner.m_state)), m_key(key) {}

JsonObjectV2::MemberRef& JsonObjectV2::MemberRef::operator=(JsonValue value) {
    // A second handle on the same state, so the write reaches the object this reference came from.
    JsonObjectV2 owner(m_owner);
    owner.set(m_key, std::move(value));
    // Reads the member back because set() may have wrapped a plain map in an object. The base
    // operator is named explicitly; a plain assignment would call this function again.
    JsonValue::operator=(owner.get(m_key));
    return *this;
}

// Construction

JsonObjectV2::JsonObjectV2() : m_state(std::make_shared<detail::JsonObjectState>()) {
    m_state->data = std::make_shared<JsonMap>();
}

// Null becomes an empty map, and an object is unwrapped into a copy of its map, which throws
// JsonTypeError if it holds no map. Anything else is kept as it is, without converting nested
// maps; fromMap does that.
JsonObjectV2::JsonObjectV2(JsonValue data) : m_state(std::make_shared<detail::JsonObjectState>()) {
    switch (data.kind()) {
    case JsonValue::Kind::Null:
        m_state->data = std::make_shared<JsonMap>();
        break;
    case JsonValue::Kind::Object:
        m_state->data = data.asJsonObject().toMap();
        break;
    default:
        m_state->data = std::move(data);
        break;
    }
}

// Copies the top-level map, so adding or removing keys in the copy leaves `other` alone. Throws
// JsonTypeError when `other` holds a list or a scalar.
JsonObjectV2 JsonObjectV2::copyOf(const JsonObjectV2& other) {
    return JsonObjectV2(other.toMap());
}

JsonObjectV2 JsonObjectV2::fromMap(const JsonValue& data) {
    // Stricter than the constructor: null is refused here instead of becoming an empty map.
    if (!data.isMap() && !data.isJsonObject())
        throw IncompatibleDataError();
    JsonObjectV2 result(data);
    extractElements(result.m_state->data);
    return result;
}

// Works in place and recurses through fromMap. Lists stay lists but their elements are converted:
// in {"a": [{"b": 1}]} the list under "a" remains, and its element becomes an object.
void JsonObjectV2::extractElements(JsonValue& value) {
    auto extractOne = [](JsonValue& v) {
        // A nested object is rebuilt too, over a copy of its map, so a later set() on the earlier
        // handle does not show up here.
        if (v.isMap() || v.isJsonObject())
            v = fromMap(v);
        else if (v.isList())
            extractElements(v);
    };
    if (value.isMap()) {
        for (auto& member : *value.asMap())
            extractOne(member.second);
    } else if (value.isList()) {
        for (auto& element : *value.asList())
            extractOne(element);
    }
}

namespace {

JsonObjectV2 parseText(const char* data, std::size_t size) {
    // Empty input gives an empty object without a log entry. Malformed text gives the same result
    // but is logged, so callers cannot tell the two apart from what they get back.
    if (size == 0)
        return JsonObjectV2();
    try {
        // Nested objects come out of the parser as instances already, which
        // is what extraction would make of them.
        return JsonObjectV2(json::parse(data, size));
    } catch (const json::JsonParseError& error) {
        json::internal::logParseFailure(error.what(), std::string_view(data, size), size);
        return JsonObjectV2();
    }
}

} // namespace

JsonObjectV2 JsonObjectV2::fromJsonString(std::string_view text) {
    return parseText(text.data(), text.size());
}

// The text must be non-null and end in a zero byte, since the view finds its length by scanning
// for one.
JsonObjectV2 JsonObjectV2::fromJsonString(const char* text) {
    return fromJsonString(std::string_view(text));
}

JsonObjectV2 JsonObjectV2::fromJsonString(const std::string& text) {
    return parseText(text.data(), text.size());
}

JsonObjectV2 JsonObjectV2::fromJsonString(const QString& text) {
    return fromJsonBytes(text.toUtf8());
}

JsonObjectV2 JsonObjectV2::fromJsonBytes(const char* data, std::size_t size) {
    return parseText(data, size);
}

JsonObjectV2 JsonObjectV2::fromJsonBytes(const QByteArray& bytes) {
    return parseText(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Map access

const JsonMapPtr* JsonObjectV2::mapPtr() const {
    // The returned address points into the state's own value, so it must not be used after `data`
    // has been reassigned.
    const JsonValue& data = m_state->data;
    return data.isMap() ? &data.asMap() : nullptr;
}

JsonValue JsonObjectV2::get(std::string_view key) const {
    if (auto* map = mapPtr())
        return (*map)->value(key);
    // Only a list rejects a name; a scalar falls through and gives an empty value.
    if (isListHolding())
        throw JsonTypeError("A list is indexed by position, not by the name \"" + std::string(key) +
                            "\"");
    return {};
}

JsonValue JsonObjectV2::operator[](std::size_t position) const {
    if (!isListHolding())
        return {};
    // Reached for lists only, so a bad position throws here, while indexing a map or a scalar by
    // number quietly gives an empty value.
    const auto& list = *m_state->data.asList();
    if (position >= list.size())
        throw std::out_of_range("Index " + std::to_string(position) + " is outside a list of " +
                                std::to_string(list.size()));
    return list[position];
}

JsonValue JsonObjectV2::operator[](int position) const {
    // Checked before the cast, which would turn -1 into a huge unsigned number and put that in the
    // error message. For anything but a list the sign does not matter, as the other overload
    // returns early.
    if (position < 0 && isListHolding())
        throw std::out_of_range("Index " + std::to_string(position) + " is outside the list");
    return (*this)[static_cast<std::size_t>(position)];
}

void JsonObjectV2::set(std::string_view key, JsonValue value) {
    // Only a map given directly is wrapped; maps inside a list value stay plain.
    if (value.isMap())
        value = fromMap(value);
    if (auto* map = mapPtr()) {
        (*map)->set(JsonKey(key), std::move(value));
        return;
    }
    // A held list or scalar is dropped: setting "a" on an object that holds [1, 2] leaves a map
    // with "a" alone. Every handle on this state sees the change.
    auto map = std::make_shared<JsonMap>();
    map->set(JsonKey(key), std::move(value));
    m_state->data = std::move(map);
}

bool JsonObjectV2::containsKey(std::string_view key) const {
    auto* map = mapPtr();
    return map && (*map)->contains(key);
}

JsonValue JsonObjectV2::remove(std::string_view key) {
    auto* map = mapPtr();
    return map ? (*map)->remove(key) : JsonValue();
}

// This object must hold a map already; unlike set(), no map is created. A bare list as `other`
// throws, but an object that holds a list or a scalar adds nothing and returns.
void JsonObjectV2::addAll(const JsonValue& other) {
    auto* mine = mapPtr();
    if (!mine)
        throw IncompatibleDataError();
    JsonMapPtr source;
    if (other.isMap()) {
        source = other.asMap();
    } else if (other.isJsonObject()) {
        const JsonObjectV2 object = other.asJsonObject();
        if (!object.isMapHolding())
            return;
        source = object.data().asMap();
    } else {
        throw IncompatibleDataError();
    }
    if (source == *mine)
        return; // every member is there already, with its own value
    // Writes to the map directly, not through set(), so plain map values are stored without being
    // wrapped.
    for (const auto& [name, value] : *source)
        (*mine)->set(name, value);
}

void JsonObjectV2::addAll(const JsonObjectV2& other) {
    addAll(JsonValue(other));
}

std::vector<std::string> JsonObjectV2::keys() const {
    std::vector<std::string> names;
    if (auto* map = mapPtr()) {
        names.reserve((*map)->size());
        for (const auto& entry : **map)
            names.push_back(entry.first.str());
    }
    return names;
}

std::vector<JsonMap::Entry> JsonObjectV2::entries() const {
    if (auto* map = mapPtr())
        return (*map)->entries();
    return {};
}

void JsonObjectV2::forEach(
    const std::function<void(const std::string&, const JsonValue&)>& fn) const {
    // A snapshot, so that fn may change the members.
    for (const auto& [name, value] : entries())
        fn(name.str(), value);
}

// Members of a map, elements of a list, or UTF-16 code units of a string, so "é" has length 1.
// Numbers, booleans and null give 0.
std::size_t JsonObjectV2::length() const {
    const auto& data = m_state->data;
    switch (data.kind()) {
    case JsonValue::Kind::Map:
        return data.asMap()->size();
    case JsonValue::Kind::List:
        return data.asList()->size();
    case JsonValue::Kind::String:
        return utf16Length(data.asString());
    default:
        return 0;
    }
}

bool JsonObjectV2::isEmpty() const {
    const auto& data = m_state->data;
    if (data.isMap())
        return data.asMap()->empty();
    if (data.isList())
        return data.asList()->empty();
    // A scalar is never empty, not even an empty string, whose length() is 0.
    return false;
}

bool JsonObjectV2::isMapHolding() const {
    return m_state->data.isMap();
}
bool JsonObjectV2::isListHolding() const {
    return m_state->data.isList();
}
bool JsonObjectV2::isValue() const {
    return !isMapHolding() && !isListHolding();
}
JsonValue JsonObjectV2::value() const {
    return isValue() ? m_state->data : JsonValue();
}
const JsonValue& JsonObjectV2::data() const {
    return m_state->data;
}

// Typed getters

std::string JsonObjectV2::getString(std::string_view key, std::string_view defaultValue) const {
    if (auto* map = mapPtr()) {
        // A missing member and one that is null both give the default. Members of other kinds are
        // converted by text(), not rejected.
        const JsonValue* member = (*map)->find(key);
        if (member && !member->isNull())
            return member->text();
    }
    return std::string(defaultValue);
}

QString JsonObjectV2::getQString(std::string_view key, const QString& defaultValue) const {
    if (auto* map = mapPtr()) {
        const JsonValue* member = (*map)->find(key);
        if (member && !member->isNull())
            return QString::fromStdString(member->text());
    }
    return defaultValue;
}

QString JsonObjectV2::getQString(std::string_view key) const {
    return getQString(key, QString());
}

std::int64_t JsonObjectV2::getInteger(std::string_view key) const {
    if (auto* map = mapPtr()) {
        // No conversion is tried: the string "12" gives 0, as does a missing member, so use get()
        // where a stored 0 must be told apart.
        const JsonValue* member = (*map)->find(key);
        if (member && member->isInteger())
            return member->asInteger();
    }
    return 0;
}

std::vector<std::string> JsonObjectV2::getStrings(std::string_view key) const {
    std::vector<std::string> strings;
    auto* map = mapPtr();
    const JsonValue* member = map ? (*map)->find(key) : nullptr;
    // Missing and null count as an empty list, whereas a wrong type, of the member or of one
    // element, throws and no partial result is returned.
    if (!member || member->isNull())
        return strings;
    if (!member->isList())
        throw JsonTypeError("Member \"" + std::string(key) + "\" is not a list");
    const auto& list = *member->asList();
    strings.reserve(list.size());
    for (const auto& element : list) {
        if (!element.isString())
            throw JsonTypeError("Member \"" + std::string(key) + "\" holds a non-string element");
        strings.emplace_back(element.asString());
    }
    return strings;
}

JsonObjectV2 JsonObjectV2::getJsonObject(std::string_view key) const {
    auto* map = mapPtr();
    const JsonValue* member = map ? (*map)->find(key) : nullptr;
    // The new object is not stored under the key, so changes to it are lost unless the caller
    // passes it to set().
    if (!member)
        return JsonObjectV2();
    switch (member->kind()) {
    case JsonValue::Kind::String:
        // A string member is taken as JSON text itself; if it does not parse, the result is an
        // empty object.
        return fromJsonString(member->asString());
    case JsonValue::Kind::Object:
        return member->asJsonObject();
    case JsonValue::Kind::Map:
        return fromMap(*member);
    default: {
        // Other kinds are written out and parsed again, which gives a result independent of the
        // stored member. A list becomes an object holding a list, and null ends up as an empty
        // map.
        std::string text;
        json::appendJson(text, *member);
        return fromJsonString(text);
    }
    }
}

// Conversion

JsonMapPtr JsonObjectV2::toMap() const {
    // A fresh map on every call, so the caller may add or remove keys freely. toList() differs: it
    // hands out the held list itself, and changes to that show here.
    if (auto* map = mapPtr())
        return std::make_shared<JsonMap>(**map);
    throw JsonTypeError("A JsonObjectV2 that holds no map cannot give one");
}

JsonListPtr JsonObjectV2::toList() const {
    if (isListHolding())
        return m_state->data.asList();
    return std::make_shared<JsonList>();
}

std::string JsonObjectV2::toString(int indent) const {
    std::string out;
    writeJson(out, indent);
    return out;
}

QString JsonObjectV2::toQString(int indent) const {
    const std::string text = toString(indent);
    // The size is passed along so that the conversion does not stop at a zero byte.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void JsonObjectV2::writeJson(std::string& out, int indent) const {
    json::appendJson(out, m_state->data, indent);
}

bool operator==(const JsonObjectV2& a, const JsonObjectV2& b) {
    // Handles on one state are equal without comparing contents; otherwise the held values decide.
    return a.m_state == b.m_state || a.m_state->data == b.m_state->data;
}

std::size_t JsonObjectV2::hashCode() const {
    // value() is empty for maps and lists, so all of those share one hash. Equal objects still
    // hash alike, and changing members does not move the hash.
    return value().hash();
}

std::vector<JsonObjectV2::StringEncoder>& JsonObjectV2::stringEncoders() {
    static std::vector<StringEncoder> encoders;
    return encoders;
}

// Dates are handled first and never reach the encoders. The encoders are then tried in the order
// they were added, and the first one that changes the value wins.
JsonValue JsonObjectV2::toEncodable(const JsonValue& value) {
    if (value.isDateTime()) {
        std::string text;
        json::appendIso8601(text, value.asDateTime());
        return text;
    }
    for (const auto& encoder : stringEncoders()) {
        JsonValue encoded = encoder(value);
        // Returning the value unchanged is how an encoder says that it does not handle it, and the
        // next one is tried.
        if (!(encoded == value))
            return encoded;
    }
    throw JsonUnsupportedObjectError("Converting object to an encodable object failed: " +
                                     value.text());
}

Logger& JsonObjectV2::logger() {
    static Logger& logger = Logger::named("JsonObjectV2");
    return logger;
}

} // namespace zq
