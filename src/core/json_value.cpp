/*
 * Implements a JSON value that can hold one of several types, the reference-counted text behind
 * its longer strings, and a map from names to values that keeps insertion order. A value stores
 * its content in the bytes of m_raw and m_tag says which type lives there, so construction,
 * copying, moving and release must keep the two in step. Copying a value shares its list, map,
 * object or long text instead of duplicating it. The map keeps its entries in a vector and, above
 * a size threshold, finds them through a hash index of positions that a lookup builds when it is
 * absent.
 */
#include "core/json_value.h"

#include "core/json_object_v2.h"
#include "core/json_writer.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cxxabi.h>

namespace zq {

namespace detail {

// One allocation holds the header, the characters right after it and a closing zero byte. The
// count starts at 1, so the caller owns the first reference and has to give it up with drop().
SharedText* SharedText::make(std::string_view text, std::size_t hash) {
    void* memory = ::operator new(sizeof(SharedText) + text.size() + 1);
    auto* shared = ::new (memory) SharedText{{1}, text.size(), hash};
    char* chars = reinterpret_cast<char*>(shared + 1);
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    return shared;
}

void SharedText::free() {
    // The memory came from a plain operator new larger than the type itself, so the destructor and
    // the release of the memory are separate steps here; a delete expression would not match that
    // allocation.
    this->~SharedText();
    ::operator delete(this);
}

} // namespace detail

// JsonKey

JsonKey& JsonKey::operator=(const JsonKey& other) noexcept {
    // Taking the new reference before dropping the old one keeps self-assignment working: with a
    // count of 1, dropping first would free the buffer that is about to be kept.
    if (other.m_buffer)
        other.m_buffer->hold();
    if (m_buffer)
        m_buffer->drop();
    m_buffer = other.m_buffer;
    return *this;
}

JsonKey& JsonKey::operator=(JsonKey&& other) noexcept {
    // Without this test a move onto itself would drop the key's own buffer and leave the key
    // without one.
    if (this != &other) {
        if (m_buffer)
            m_buffer->drop();
        // The reference changes hands without touching the count; the null left behind keeps the
        // other key from dropping it a second time.
        m_buffer = std::exchange(other.m_buffer, nullptr);
    }
    return *this;
}

std::size_t JsonKey::emptyHash() {
    static const std::size_t hash = seededHash({});
    return hash;
}

// JsonValue

using detail::SharedText;
using ObjectStatePtr = std::shared_ptr<detail::JsonObjectState>;

JsonValue::JsonValue(const QString& v) {
    // The view passed on points into this array, which therefore has to live until setString has
    // copied the bytes.
    const QByteArray utf8 = v.toUtf8();
    setString(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

// Here and in the constructors below, the pointer is built in place inside m_raw. The tag has to
// name exactly that type, because release() picks the destructor to run from the tag alone.
JsonValue::JsonValue(JsonListPtr v) : m_tag(Tag::List) {
    ::new (static_cast<void*>(m_raw)) JsonListPtr(std::move(v));
}

JsonValue::JsonValue(JsonMapPtr v) : m_tag(Tag::Map) {
    ::new (static_cast<void*>(m_raw)) JsonMapPtr(std::move(v));
}

JsonValue::JsonValue(JsonList v) : JsonValue(std::make_shared<JsonList>(std::move(v))) {}

// Shares the object's state instead of copying its members, so a change to that state shows
// through both.
JsonValue::JsonValue(const JsonObjectV2& v) : JsonValue(v.m_state) {}

JsonValue::JsonValue(std::shared_ptr<detail::JsonObjectState> state) : m_tag(Tag::Object) {
    ::new (static_cast<void*>(m_raw)) ObjectStatePtr(std::move(state));
}

JsonValue::JsonValue(JsonOpaque v) : m_tag(Tag::Opaque) {
    ::new (static_cast<void*>(m_raw)) JsonOpaque(std::move(v));
}

// Writes over m_raw without releasing what was there, so it may only be called on a value that
// owns nothing. A text of up to shortStringCapacity bytes lies in m_raw itself, with its length in
// the byte at index shortStringCapacity; one byte more and it moves to a shared buffer.
void JsonValue::setString(std::string_view text) {
    if (text.size() <= shortStringCapacity) {
        m_tag = Tag::ShortString;
        std::memcpy(m_raw, text.data(), text.size());
        m_raw[shortStringCapacity] = static_cast<unsigned char>(text.size());
    } else {
        m_tag = Tag::LongString;
        put(SharedText::make(text));
    }
}

// Expects this value to own nothing, as it does not release old content. For lists, maps, objects
// and opaque values only the smart pointer is copied, so both values then refer to the same
// container.
void JsonValue::copyFrom(const JsonValue& other) {
    switch (other.m_tag) {
    // Only the count is raised here; the buffer's address is copied with the other raw bytes after
    // the switch.
    case Tag::LongString:
        (*other.as<SharedText*>())->hold();
        break;
    case Tag::List:
        ::new (static_cast<void*>(m_raw)) JsonListPtr(*other.as<JsonListPtr>());
        m_tag = other.m_tag;
        return;
    case Tag::Map:
        ::new (static_cast<void*>(m_raw)) JsonMapPtr(*other.as<JsonMapPtr>());
        m_tag = other.m_tag;
        return;
    case Tag::Object:
        ::new (static_cast<void*>(m_raw)) ObjectStatePtr(*other.as<ObjectStatePtr>());
        m_tag = other.m_tag;
        return;
    case Tag::Opaque:
        ::new (static_cast<void*>(m_raw)) JsonOpaque(*other.as<JsonOpaque>());
        m_tag = other.m_tag;
        return;
    default:
        break;
    }
    std::memcpy(m_raw, other.m_raw, sizeof m_raw);
    m_tag = other.m_tag;
}

// Leaves the other value null in every case, and like copyFrom expects this one to own nothing.
void JsonValue::moveFrom(JsonValue& other) noexcept {
    switch (other.m_tag) {
    case Tag::List:
        ::new (static_cast<void*>(m_raw)) JsonListPtr(std::move(*other.as<JsonListPtr>()));
        break;
    case Tag::Map:
        ::new (static_cast<void*>(m_raw)) JsonMapPtr(std::move(*other.as<JsonMapPtr>()));
        break;
    case Tag::Object:
        ::new (static_cast<void*>(m_raw)) ObjectStatePtr(std::move(*other.as<ObjectStatePtr>()));
        break;
    case Tag::Opaque:
        ::new (static_cast<void*>(m_raw)) JsonOpaque(std::move(*other.as<JsonOpaque>()));
        break;
    default:
        // Scalars, short strings and a long string's buffer pointer move as bytes.
        std::memcpy(m_raw, other.m_raw, sizeof m_raw);
        m_tag = other.m_tag;
        // Set directly and not through release(), which would drop the long string's reference
        // that this value has just taken over.
        other.m_tag = Tag::Null;
        return;
    }
    m_tag = other.m_tag;
    // A moved-from smart pointer is still a live object in the other value's bytes; release() runs
    // its destructor and sets the tag to null.
    other.release();
}

void JsonValue::release() noexcept {
    switch (m_tag) {
    case Tag::LongString:
        (*as<SharedText*>())->drop();
        break;
    case Tag::List:
        as<JsonListPtr>()->~JsonListPtr();
        break;
    case Tag::Map:
        as<JsonMapPtr>()->~JsonMapPtr();
        break;
    case Tag::Object:
        as<ObjectStatePtr>()->~ObjectStatePtr();
        break;
    case Tag::Opaque:
        as<JsonOpaque>()->~JsonOpaque();
        break;
    default:
        break;
    }
    // With the tag at null, another release() finds nothing to destroy.
    m_tag = Tag::Null;
}

JsonValue JsonValue::list(std::initializer_list<JsonValue> elements) {
    return std::make_shared<JsonList>(elements);
}

JsonValue JsonValue::map(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    auto map = std::make_shared<JsonMap>();
    map->reserve(members.size());
    // A repeated name replaces the earlier value but keeps its place: a=1, b=2, a=3 gives a=3,
    // b=2.
    for (const auto& [name, value] : members)
        map->set(name, value);
    return map;
}

void JsonValue::typeMismatch(const char* wanted) const {
    // Indexed by the numeric value of the kind, so the names must stay in the order of the Kind
    // enumeration, and a new kind needs its name at the same position.
    static constexpr const char* kindNames[] = {
        "null",   "a boolean", "an integer", "a real",      "a string",
        "a list", "a map",     "an object",  "a date-time", "an opaque value"};
    throw JsonTypeError(std::string("Expected ") + wanted + " but found " +
                        kindNames[static_cast<int>(kind())]);
}

bool JsonValue::asBool() const {
    if (m_tag == Tag::Bool)
        return *as<bool>();
    typeMismatch("a boolean");
}

// Strict about the type: a real such as 3.0 throws here even though it compares equal to the
// integer 3.
std::int64_t JsonValue::asInteger() const {
    if (m_tag == Tag::Integer)
        return *as<std::int64_t>();
    typeMismatch("an integer");
}

double JsonValue::asDouble() const {
    if (m_tag == Tag::Real)
        return *as<double>();
    // Integers are accepted as numbers too, but beyond 2^53 in magnitude the result may be
    // rounded: 9007199254740993 becomes 9007199254740992.
    if (m_tag == Tag::Integer)
        return static_cast<double>(*as<std::int64_t>());
    typeMismatch("a number");
}

void JsonValue::notAString() const {
    typeMismatch("a string");
}

QString JsonValue::asQString() const {
    const std::string_view text = asString();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

JsonObjectV2 JsonValue::asJsonObject() const {
    return JsonObjectV2(asObjectState());
}

const JsonDateTime& JsonValue::asDateTime() const {
    if (m_tag == Tag::DateTime)
        return *as<JsonDateTime>();
    typeMismatch("a date-time");
}

const JsonOpaque& JsonValue::asOpaque() const {
    if (m_tag == Tag::Opaque)
        return *as<JsonOpaque>();
    typeMismatch("an opaque value");
}

namespace {

// Appends a form meant for reading, not for parsing: strings inside lists and maps get neither
// quotes nor escapes, so a list of 1 and the string a gives [1, a]. Lists and maps recurse once
// for each level of nesting, while an object writes itself as JSON.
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
        // The search for the separator starts where this date-time begins, so a T in text already
        // in the output is left alone.
        const auto start = out.size();
        json::appendIso8601(out, value.asDateTime());
        out[out.find('T', start)] = ' ';
        return;
    }
    case JsonValue::Kind::Opaque: {
        const std::any& held = *value.asOpaque();
        int status = 0;
        // The demangled name is allocated with malloc and has to be given to free. When demangling
        // fails the raw type name is used, and freeing the null pointer does nothing.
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
    // The range test comes first because converting a real outside it to an integer is undefined;
    // 2^63 itself does not fit, hence the strict upper bound, and NaN fails the test as well.
    // Converting back rejects fractions: 2.5 becomes 2, which returns as 2.0 and differs.
    // Comparing as integers also keeps 2^53 + 1 apart from the real 2^53.
    return real >= -0x1p63 && real < 0x1p63 && static_cast<std::int64_t>(real) == integer &&
           static_cast<double>(static_cast<std::int64_t>(real)) == real;
}

} // namespace

std::string JsonValue::text() const {
    if (isString())
        return std::string(asString());
    std::string out;
    appendText(out, *this);
    return out;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    using Kind = JsonValue::Kind;
    // Mixed numbers have to be handled before the test for different kinds, which would make 3 and
    // 3.0 unequal.
    if (a.kind() == Kind::Integer && b.kind() == Kind::Real)
        return realEqualsInteger(b.asDouble(), a.asInteger());
    if (a.kind() == Kind::Real && b.kind() == Kind::Integer)
        return realEqualsInteger(a.asDouble(), b.asInteger());
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return a.asBool() == b.asBool();
    case Kind::Integer:
        return a.asInteger() == b.asInteger();
    case Kind::Real:
        // As usual for floating point, NaN equals nothing, so a value holding it is not equal even
        // to itself.
        return a.asDouble() == b.asDouble();
    case Kind::String:
        return a.asString() == b.asString();
    // Containers and opaque values compare by identity.
    case Kind::List:
        return a.asList() == b.asList();
    case Kind::Map:
        return a.asMap() == b.asMap();
    case Kind::Object:
        return a.asJsonObject() == b.asJsonObject();
    case Kind::DateTime:
        return a.asDateTime() == b.asDateTime();
    case Kind::Opaque:
        return a.asOpaque() == b.asOpaque();
    }
    return false;
}

// Has to agree with operator==: values that compare equal must give the same hash. Lists, maps and
// opaque values therefore hash their address, which also means that changing their content leaves
// the hash as it was.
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
        // A whole real hashes as its integer, so 3.0 and 3 match, and so do 0.0 and -0.0.
        if (d >= -0x1p63 && d < 0x1p63 && static_cast<double>(asInt) == d)
            return std::hash<std::int64_t>{}(asInt);
        return std::hash<double>{}(d);
    }
    case Kind::String:
        return seededHash(asString());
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

// A missing member and a member that is null give the same result; find() tells them apart.
JsonValue JsonMap::value(std::string_view key) const {
    const auto* v = find(key);
    return v ? *v : JsonValue();
}

namespace {

// Whether no two members have the same name, for a handful of members.
bool namesDiffer(const std::vector<JsonMap::Entry>& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (entries[i].first.hash() == entries[j].first.hash() &&
                entries[i].first == entries[j].first)
                return false;
    return true;
}

} // namespace

JsonMap::JsonMap(std::vector<Entry> entries) {
    // A small list without repeated names is taken over as it is. Otherwise the entries go through
    // set(), where a repeated name keeps its first position and its last value.
    if (entries.size() <= indexThreshold && namesDiffer(entries)) {
        m_entries = std::move(entries);
        return;
    }
    m_entries.reserve(entries.size());
    for (auto& [name, value] : entries)
        set(std::move(name), std::move(value));
}

JsonMap& JsonMap::operator=(const JsonMap& other) {
    if (this != &other) {
        m_entries = other.m_entries;
        // The old index refers to positions in the replaced entries. It is dropped, not copied
        // from the other map, and the next lookup that needs one builds it.
        m_slots.reset();
        m_slotCount = 0;
    }
    return *this;
}

// An existing member is changed in place and keeps its position; a new one goes to the end.
void JsonMap::set(JsonKey key, JsonValue value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    m_entries.emplace_back(std::move(key), std::move(value));
    // Without an index there is nothing to update: either the map is still small, or the next
    // lookup builds the index with this entry in it.
    if (m_slots)
        indexInsert(m_entries.size() - 1);
}

JsonValue JsonMap::remove(std::string_view key) {
    const auto i = indexOf(key);
    if (i == npos)
        return {};
    // Taken out before the erase, which destroys the entry and shifts the later ones down, keeping
    // their order.
    JsonValue removed = std::move(m_entries[i].second);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
    // Positions after i moved; the index is made again on the next lookup.
    m_slots.reset();
    m_slotCount = 0;
    return removed;
}

void JsonMap::clear() {
    m_entries.clear();
    m_slots.reset();
    m_slotCount = 0;
}

// Small maps are scanned from the front. Larger ones use open addressing: start at the slot the
// hash gives and walk on, wrapping at the end, until the name or an empty slot turns up. This
// relies on seededHash of a text being equal to the hash() of a key with that text.
std::size_t JsonMap::indexOf(std::string_view key) const {
    if (m_entries.size() <= indexThreshold) {
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].first == key)
                return i;
        return npos;
    }
    // Even a lookup through a const map can write the index here.
    if (!m_slots)
        rebuildIndex();
    // The slot count is a power of two, so the mask does the work of a remainder.
    const std::size_t mask = m_slotCount - 1;
    for (std::size_t slot = seededHash(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = m_slots[slot];
        // Slots hold the position plus one, which leaves 0 to mean empty. The table is at most
        // half full, so the walk reaches an empty slot and ends.
        if (entry == 0)
            return npos;
        if (m_entries[entry - 1].first == key)
            return entry - 1;
    }
}

void JsonMap::rebuildIndex() const {
    std::size_t capacity = 16;
    // Leaves at least two slots for each entry: 17 entries need 34, so the capacity goes from 16
    // through 32 to 64.
    while (capacity < m_entries.size() * 2)
        capacity *= 2;
    // The new array is filled with zeros, so every slot starts out empty.
    m_slots = std::make_unique<std::uint32_t[]>(capacity);
    m_slotCount = capacity;
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        indexInsert(i);
}

// The entry must already be in m_entries and its name must not be in the index yet, since no names
// are compared here. With 32 slots, position 15 still fits (16 * 2 = 32), while position 16 needs
// 34 and causes a rebuild. Calls from rebuildIndex() never take that branch, because the capacity
// chosen there covers every entry.
void JsonMap::indexInsert(std::size_t position) const {
    if ((position + 1) * 2 > m_slotCount) {
        rebuildIndex(); // grows the table and inserts every entry, this one included
        return;
    }
    const std::size_t mask = m_slotCount - 1;
    std::size_t slot = m_entries[position].first.hash() & mask;
    while (m_slots[slot] != 0)
        slot = (slot + 1) & mask;
    m_slots[slot] = static_cast<std::uint32_t>(position + 1);
}

} // namespace zq
