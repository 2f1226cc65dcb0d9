#include "core/json_value.h"

#include "core/json_object_v2.h"
#include "core/json_writer.h"

#include <QString>
#include <cmath>
#include <cxxabi.h>

namespace zq {

// JsonValue

JsonValue::JsonValue(const QString& v) : m_v(v.toStdString()) {}
JsonValue::JsonValue(JsonListPtr v) : m_v(std::move(v)) {}
JsonValue::JsonValue(JsonMapPtr v) : m_v(std::move(v)) {}
JsonValue::JsonValue(const JsonObjectV2& v) : m_v(v.m_state) {}

JsonValue JsonValue::list(std::initializer_list<JsonValue> elements) {
    return std::make_shared<JsonList>(elements);
}

JsonValue JsonValue::map(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    auto map = std::make_shared<JsonMap>();
    map->reserve(members.size());
    for (const auto& [name, value] : members)
        map->set(name, value);
    return map;
}

void JsonValue::typeMismatch(const char* wanted) const {
    static constexpr const char* kindNames[] = {
        "null",   "a boolean", "an integer", "a real",      "a string",
        "a list", "a map",     "an object",  "a date-time", "an opaque value"};
    throw JsonTypeError(std::string("Expected ") + wanted + " but found " + kindNames[m_v.index()]);
}

bool JsonValue::asBool() const {
    if (auto* v = std::get_if<bool>(&m_v))
        return *v;
    typeMismatch("a boolean");
}

std::int64_t JsonValue::asInteger() const {
    if (auto* v = std::get_if<std::int64_t>(&m_v))
        return *v;
    typeMismatch("an integer");
}

double JsonValue::asDouble() const {
    if (auto* v = std::get_if<double>(&m_v))
        return *v;
    if (auto* v = std::get_if<std::int64_t>(&m_v))
        return static_cast<double>(*v);
    typeMismatch("a number");
}

const std::string& JsonValue::asString() const {
    if (auto* v = std::get_if<std::string>(&m_v))
        return *v;
    typeMismatch("a string");
}

QString JsonValue::asQString() const {
    return QString::fromStdString(asString());
}

const JsonListPtr& JsonValue::asList() const {
    if (auto* v = std::get_if<JsonListPtr>(&m_v))
        return *v;
    typeMismatch("a list");
}

const JsonMapPtr& JsonValue::asMap() const {
    if (auto* v = std::get_if<JsonMapPtr>(&m_v))
        return *v;
    typeMismatch("a map");
}

JsonObjectV2 JsonValue::asJsonObject() const {
    if (auto* v = std::get_if<std::shared_ptr<detail::JsonObjectState>>(&m_v))
        return JsonObjectV2(*v);
    typeMismatch("an object");
}

const JsonDateTime& JsonValue::asDateTime() const {
    if (auto* v = std::get_if<JsonDateTime>(&m_v))
        return *v;
    typeMismatch("a date-time");
}

const JsonOpaque& JsonValue::asOpaque() const {
    if (auto* v = std::get_if<JsonOpaque>(&m_v))
        return *v;
    typeMismatch("an opaque value");
}

namespace {

void appendText(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::Null:
        out += "null";
        return;
    case JsonValue::Kind::Bool:
        out += value.asBool() ? "true" : "false";
        return;
    case JsonValue::Kind::Integer:
        json::appendInteger(out, value.asInteger());
        return;
    case JsonValue::Kind::Real: {
        const double d = value.asDouble();
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d < 0 ? "-Infinity" : "Infinity";
        else
            json::appendReal(out, d);
        return;
    }
    case JsonValue::Kind::String:
        out += value.asString();
        return;
    case JsonValue::Kind::List: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.asList()) {
            if (!first)
                out += ", ";
            first = false;
            appendText(out, element);
        }
        out += ']';
        return;
    }
    case JsonValue::Kind::Map: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : *value.asMap()) {
            if (!first)
                out += ", ";
            first = false;
            out += name;
            out += ": ";
            appendText(out, member);
        }
        out += '}';
        return;
    }
    case JsonValue::Kind::Object:
        value.asJsonObject().writeJson(out);
        return;
    case JsonValue::Kind::DateTime: {
        const auto start = out.size();
        json::appendIso8601(out, value.asDateTime());
        out[out.find('T', start)] = ' ';
        return;
    }
    case JsonValue::Kind::Opaque: {
        const std::any& held = *value.asOpaque();
        int status = 0;
        char* name = abi::__cxa_demangle(held.type().name(), nullptr, nullptr, &status);
        out += "Instance of '";
        out += status == 0 && name ? name : held.type().name();
        out += '\'';
        std::free(name);
        return;
    }
    }
}

// A whole real within the integer range compares and hashes as that integer.
bool realEqualsInteger(double real, std::int64_t integer) {
    return real >= -0x1p63 && real < 0x1p63 && static_cast<std::int64_t>(real) == integer &&
           static_cast<double>(static_cast<std::int64_t>(real)) == real;
}

} // namespace

std::string JsonValue::text() const {
    if (auto* s = std::get_if<std::string>(&m_v))
        return *s;
    std::string out;
    appendText(out, *this);
    return out;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    using Kind = JsonValue::Kind;
    if (a.kind() == Kind::Integer && b.kind() == Kind::Real)
        return realEqualsInteger(b.asDouble(), a.asInteger());
    if (a.kind() == Kind::Real && b.kind() == Kind::Integer)
        return realEqualsInteger(a.asDouble(), b.asInteger());
    if (a.kind() != b.kind())
        return false;
    if (a.kind() == Kind::Object)
        return a.asJsonObject() == b.asJsonObject();
    // Containers and opaque values compare their shared_ptr, hence by identity.
    return a.m_v == b.m_v;
}

std::size_t JsonValue::hash() const {
    switch (kind()) {
    case Kind::Null:
        return 0x2f1b3c4d5e6f7081ULL;
    case Kind::Bool:
        return asBool() ? 1231 : 1237;
    case Kind::Integer:
        return std::hash<std::int64_t>{}(asInteger());
    case Kind::Real: {
        const double d = asDouble();
        const auto asInt = static_cast<std::int64_t>(d);
        if (d >= -0x1p63 && d < 0x1p63 && static_cast<double>(asInt) == d)
            return std::hash<std::int64_t>{}(asInt);
        return std::hash<double>{}(d);
    }
    case Kind::String:
        return std::hash<std::string>{}(asString());
    case Kind::List:
        return std::hash<const void*>{}(asList().get());
    case Kind::Map:
        return std::hash<const void*>{}(asMap().get());
    case Kind::Object:
        return asJsonObject().hashCode();
    case Kind::DateTime:
        return std::hash<std::int64_t>{}(asDateTime().time.time_since_epoch().count());
    case Kind::Opaque:
        return std::hash<const void*>{}(asOpaque().get());
    }
    return 0;
}

// JsonMap

const JsonValue* JsonMap::find(std::string_view key) const {
    const auto i = indexOf(key);
    return i == npos ? nullptr : &m_entries[i].second;
}

JsonValue* JsonMap::find(std::string_view key) {
    const auto i = indexOf(key);
    return i == npos ? nullptr : &m_entries[i].second;
}

JsonValue JsonMap::value(std::string_view key) const {
    const auto* v = find(key);
    return v ? *v : JsonValue();
}

void JsonMap::set(std::string key, JsonValue value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    m_entries.emplace_back(std::move(key), std::move(value));
    if (!m_slots.empty())
        indexInsert(m_entries.size() - 1);
}

JsonValue JsonMap::remove(std::string_view key) {
    const auto i = indexOf(key);
    if (i == npos)
        return {};
    JsonValue removed = std::move(m_entries[i].second);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
    m_slots.clear(); // positions after i moved; the index is rebuilt on the next lookup
    return removed;
}

void JsonMap::clear() {
    m_entries.clear();
    m_slots.clear();
}

std::size_t JsonMap::indexOf(std::string_view key) const {
    if (m_entries.size() <= indexThreshold) {
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].first == key)
                return i;
        return npos;
    }
    if (m_slots.empty())
        rebuildIndex();
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key)&mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = m_slots[slot];
        if (entry == 0)
            return npos;
        if (m_entries[entry - 1].first == key)
            return entry - 1;
    }
}

void JsonMap::rebuildIndex() const {
    std::size_t capacity = 16;
    while (capacity < m_entries.size() * 2)
        capacity *= 2;
    m_slots.assign(capacity, 0);
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        indexInsert(i);
}

void JsonMap::indexInsert(std::size_t position) const {
    if ((position + 1) * 2 > m_slots.size()) {
        rebuildIndex(); // grows the table and inserts every entry, this one included
        return;
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(m_entries[position].first) & mask;
    while (m_slots[slot] != 0)
        slot = (slot + 1) & mask;
    m_slots[slot] = static_cast<std::uint32_t>(position + 1);
}

} // namespace zq
