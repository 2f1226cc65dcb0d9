#include "core/json_object_v2.h"

#include "core/logger.h"

#include <QByteArray>
#include <QString>

// First cut: the interface compiles; the bodies follow.

namespace zq {

JsonValue::JsonValue(const QString& v) : m_v(v.toStdString()) {}
JsonValue::JsonValue(JsonListPtr v) : m_v(std::move(v)) {}
JsonValue::JsonValue(JsonMapPtr v) : m_v(std::move(v)) {}
JsonValue::JsonValue(const JsonObjectV2& v) : m_v(v.m_state) {}
JsonValue JsonValue::list(std::initializer_list<JsonValue> elements) {
    return JsonList(elements);
}
JsonValue JsonValue::map(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    auto m = std::make_shared<JsonMap>();
    for (const auto& [k, v] : members)
        m->set(k, v);
    return m;
}
void JsonValue::typeMismatch(const char* wanted) const {
    throw JsonTypeError(std::string("JSON value is not ") + wanted);
}
bool JsonValue::asBool() const {
    return std::get<bool>(m_v);
}
std::int64_t JsonValue::asInteger() const {
    return std::get<std::int64_t>(m_v);
}
double JsonValue::asDouble() const {
    return std::get<double>(m_v);
}
const std::string& JsonValue::asString() const {
    return std::get<std::string>(m_v);
}
QString JsonValue::asQString() const {
    return QString::fromStdString(asString());
}
const JsonListPtr& JsonValue::asList() const {
    return std::get<JsonListPtr>(m_v);
}
const JsonMapPtr& JsonValue::asMap() const {
    return std::get<JsonMapPtr>(m_v);
}
JsonObjectV2 JsonValue::asJsonObject() const {
    return JsonObjectV2(std::get<std::shared_ptr<detail::JsonObjectState>>(m_v));
}
const JsonDateTime& JsonValue::asDateTime() const {
    return std::get<JsonDateTime>(m_v);
}
const JsonOpaque& JsonValue::asOpaque() const {
    return std::get<JsonOpaque>(m_v);
}
std::string JsonValue::text() const {
    return {};
}
bool operator==(const JsonValue& a, const JsonValue& b) {
    return a.m_v == b.m_v;
}
std::size_t JsonValue::hash() const {
    return 0;
}

JsonMap& JsonMap::operator=(const JsonMap& other) {
    m_entries = other.m_entries;
    m_slots.clear();
    return *this;
}
const JsonValue* JsonMap::find(std::string_view key) const {
    for (const auto& e : m_entries)
        if (e.first == key)
            return &e.second;
    return nullptr;
}
JsonValue* JsonMap::find(std::string_view key) {
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}
JsonValue JsonMap::value(std::string_view key) const {
    auto* v = find(key);
    return v ? *v : JsonValue();
}
void JsonMap::set(std::string key, JsonValue value) {
    if (auto* v = find(key))
        *v = std::move(value);
    else
        m_entries.emplace_back(std::move(key), std::move(value));
}
JsonValue JsonMap::remove(std::string_view) {
    return {};
}
void JsonMap::clear() {
    m_entries.clear();
}
std::size_t JsonMap::indexOf(std::string_view) const {
    return npos;
}
void JsonMap::rebuildIndex() const {}
void JsonMap::indexInsert(std::size_t) const {}

JsonObjectV2::MemberRef::MemberRef(JsonObjectV2 owner, std::string_view key)
    : JsonValue(owner.get(key)), m_owner(owner.m_state), m_key(key) {}
JsonObjectV2::MemberRef& JsonObjectV2::MemberRef::operator=(JsonValue value) {
    JsonObjectV2(m_owner).set(m_key, value);
    JsonValue::operator=(std::move(value));
    return *this;
}

JsonObjectV2::JsonObjectV2() : m_state(std::make_shared<detail::JsonObjectState>()) {
    m_state->data = std::make_shared<JsonMap>();
}
JsonObjectV2::JsonObjectV2(JsonValue data) : JsonObjectV2() {
    m_state->data = std::move(data);
}
JsonObjectV2 JsonObjectV2::copyOf(const JsonObjectV2& other) {
    return other;
}
JsonObjectV2 JsonObjectV2::fromMap(const JsonValue& data) {
    return JsonObjectV2(data);
}
JsonObjectV2 JsonObjectV2::fromJsonString(std::string_view) {
    return {};
}
JsonObjectV2 JsonObjectV2::fromJsonString(const QString&) {
    return {};
}
JsonObjectV2 JsonObjectV2::fromJsonBytes(const char*, std::size_t) {
    return {};
}
JsonObjectV2 JsonObjectV2::fromJsonBytes(const QByteArray&) {
    return {};
}
JsonValue JsonObjectV2::get(std::string_view) const {
    return {};
}
JsonValue JsonObjectV2::operator[](std::size_t) const {
    return {};
}
JsonValue JsonObjectV2::operator[](int) const {
    return {};
}
void JsonObjectV2::set(std::string_view, JsonValue) {}
bool JsonObjectV2::containsKey(std::string_view) const {
    return false;
}
JsonValue JsonObjectV2::remove(std::string_view) {
    return {};
}
void JsonObjectV2::addAll(const JsonValue&) {}
void JsonObjectV2::addAll(const JsonObjectV2&) {}
std::vector<std::string> JsonObjectV2::keys() const {
    return {};
}
std::vector<JsonMap::Entry> JsonObjectV2::entries() const {
    return {};
}
void JsonObjectV2::forEach(const std::function<void(const std::string&, const JsonValue&)>&) const {
}
std::size_t JsonObjectV2::length() const {
    return 0;
}
bool JsonObjectV2::isEmpty() const {
    return true;
}
bool JsonObjectV2::isMapHolding() const {
    return true;
}
bool JsonObjectV2::isListHolding() const {
    return false;
}
bool JsonObjectV2::isValue() const {
    return false;
}
JsonValue JsonObjectV2::value() const {
    return {};
}
const JsonValue& JsonObjectV2::data() const {
    return m_state->data;
}
std::string JsonObjectV2::getString(std::string_view, std::string_view d) const {
    return std::string(d);
}
QString JsonObjectV2::getQString(std::string_view, const QString& d) const {
    return d;
}
QString JsonObjectV2::getQString(std::string_view) const {
    return {};
}
std::int64_t JsonObjectV2::getInteger(std::string_view) const {
    return 0;
}
std::vector<std::string> JsonObjectV2::getStrings(std::string_view) const {
    return {};
}
JsonObjectV2 JsonObjectV2::getJsonObject(std::string_view) const {
    return {};
}
JsonMapPtr JsonObjectV2::toMap() const {
    return std::make_shared<JsonMap>();
}
JsonListPtr JsonObjectV2::toList() const {
    return std::make_shared<JsonList>();
}
std::string JsonObjectV2::toString(int) const {
    return "{}";
}
QString JsonObjectV2::toQString(int indent) const {
    return QString::fromStdString(toString(indent));
}
void JsonObjectV2::writeJson(std::string& out, int indent) const {
    out += toString(indent);
}
bool operator==(const JsonObjectV2& a, const JsonObjectV2& b) {
    return a.m_state == b.m_state;
}
std::size_t JsonObjectV2::hashCode() const {
    return 0;
}
std::vector<JsonObjectV2::StringEncoder>& JsonObjectV2::stringEncoders() {
    static std::vector<StringEncoder> encoders;
    return encoders;
}
JsonValue JsonObjectV2::toEncodable(const JsonValue& value) {
    return value;
}
Logger& JsonObjectV2::logger() {
    return Logger::named("JsonObjectV2");
}
void JsonObjectV2::extractElements(JsonValue&) {}

} // namespace zq
