#pragma once

#include "core/errors.h"
#include "core/seeded_hash.h"

#include <any>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class QString;

namespace zq {

class JsonValue;
class JsonMap;
class JsonObjectV2;

namespace detail {
struct JsonObjectState;

// A shared, unchangeable text: a count of its holders, its length and (for
// member names) its hash, then the characters and a terminating zero. Long
// string values and member names keep their text in one.
struct SharedText {
    std::atomic<std::size_t> holders;
    std::size_t size;
    std::size_t hash;

    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view view() const { return {chars(), size}; }
    static SharedText* make(std::string_view text, std::size_t hash = 0);
    void hold() { holders.fetch_add(1, std::memory_order_relaxed); }
    void drop() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            free();
    }
    void free();
};
} // namespace detail

/// A JSON array. Lists are shared, never copied: two holders of one
/// JsonListPtr see each other's changes.
using JsonList = std::vector<JsonValue>;
using JsonListPtr = std::shared_ptr<JsonList>;
/// A JSON object with members in insertion order, shared like lists.
using JsonMapPtr = std::shared_ptr<JsonMap>;

/// A point in time. It is written to JSON as its ISO 8601 text, with "Z" when
/// it is a UTC time and in local time without a zone otherwise.
struct JsonDateTime {
    std::chrono::sys_time<std::chrono::microseconds> time;
    bool isUtc = true;

    friend bool operator==(const JsonDateTime&, const JsonDateTime&) = default;
};

/// A value of any other kind. JSON cannot hold it; the writer offers it to
/// JsonObjectV2::stringEncoders(). Two opaque values are equal when they are
/// the same object.
using JsonOpaque = std::shared_ptr<const std::any>;

/// Writing met a value that neither JSON nor the string encoders can write.
class JsonUnsupportedObjectError : public Error {
public:
    using Error::Error;
};

/// One JSON value: null, a boolean, a 64-bit integer, a real, a UTF-8 string,
/// a shared list, a shared ordered map or a JsonObjectV2; beside these a
/// date-time and an opaque value, which only the writer's encoders turn into
/// JSON. Copying a JsonValue copies scalars and shares containers.
///
/// A value takes 24 bytes: strings of up to 22 bytes sit in the value itself,
/// longer ones in a buffer that copies share, since a string value never
/// changes.
class JsonValue {
public:
    enum class Kind { Null, Bool, Integer, Real, String, List, Map, Object, DateTime, Opaque };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool v) : m_tag(Tag::Bool) { put(v); }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) JsonValue(T v) {
        // An integer beyond the signed 64-bit range is kept as a real.
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (v > static_cast<T>(INT64_MAX)) {
                m_tag = Tag::Real;
                put(static_cast<double>(v));
                return;
            }
        }
        m_tag = Tag::Integer;
        put(static_cast<std::int64_t>(v));
    }
    JsonValue(double v) : m_tag(Tag::Real) { put(v); }
    JsonValue(float v) : JsonValue(static_cast<double>(v)) {}
    JsonValue(const char* v) : JsonValue(std::string_view(v)) {}
    JsonValue(const std::string& v) : JsonValue(std::string_view(v)) {}
    JsonValue(std::string_view v) { setString(v); }
    JsonValue(const QString& v);
    JsonValue(JsonListPtr v);
    JsonValue(JsonMapPtr v);
    JsonValue(JsonList v);
    JsonValue(const JsonObjectV2& v);
    /// The value of a JsonObjectV2 instance given by its shared state.
    explicit JsonValue(std::shared_ptr<detail::JsonObjectState> state);
    JsonValue(JsonDateTime v) : m_tag(Tag::DateTime) { put(v); }
    JsonValue(JsonOpaque v);

    JsonValue(const JsonValue& other) { copyFrom(other); }
    JsonValue(JsonValue&& other) noexcept {
        if (other.m_tag < Tag::LongString)
            takeBytes(other);
        else
            moveFrom(other);
    }
    JsonValue& operator=(const JsonValue& other) {
        if (this != &other) {
            JsonValue copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    JsonValue& operator=(JsonValue&& other) noexcept {
        if (this != &other) {
            if (m_tag >= Tag::LongString)
                release();
            if (other.m_tag < Tag::LongString)
                takeBytes(other);
            else
                moveFrom(other);
        }
        return *this;
    }
    ~JsonValue() {
        if (m_tag >= Tag::LongString)
            release();
    }

    /// A new shared list of the given elements: JsonValue::list({1, "a"}).
    static JsonValue list(std::initializer_list<JsonValue> elements = {});
    /// A new shared plain map of the given members, in the given order; a
    /// repeated name keeps its first place and its last value.
    static JsonValue map(std::initializer_list<std::pair<std::string, JsonValue>> members = {});
    /// An opaque value holding `value`.
    template <class T> static JsonValue opaque(T value) {
        return JsonValue(std::make_shared<const std::any>(std::move(value)));
    }

    Kind kind() const { return kindOf(m_tag); }
    bool isNull() const { return m_tag == Tag::Null; }
    bool isBool() const { return m_tag == Tag::Bool; }
    bool isInteger() const { return m_tag == Tag::Integer; }
    bool isReal() const { return m_tag == Tag::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isString() const { return m_tag == Tag::ShortString || m_tag == Tag::LongString; }
    bool isList() const { return m_tag == Tag::List; }
    /// A plain map (not a JsonObjectV2).
    bool isMap() const { return m_tag == Tag::Map; }
    bool isJsonObject() const { return m_tag == Tag::Object; }
    bool isDateTime() const { return m_tag == Tag::DateTime; }
    bool isOpaque() const { return m_tag == Tag::Opaque; }

    // The accessors throw JsonTypeError when the value is of another kind.
    bool asBool() const;
    std::int64_t asInteger() const;
    /// A real, or an integer widened to a real.
    double asDouble() const;
    /// The UTF-8 text. A short string lies inside the value itself, so the
    /// view is valid only while this value lives unchanged.
    std::string_view asString() const {
        if (m_tag == Tag::ShortString)
            return {reinterpret_cast<const char*>(m_raw), m_raw[shortStringCapacity]};
        if (m_tag != Tag::LongString)
            notAString();
        return (*as<detail::SharedText*>())->view();
    }
    QString asQString() const;
    const JsonListPtr& asList() const {
        if (m_tag != Tag::List)
            typeMismatch("a list");
        return *as<JsonListPtr>();
    }
    const JsonMapPtr& asMap() const {
        if (m_tag != Tag::Map)
            typeMismatch("a map");
        return *as<JsonMapPtr>();
    }
    JsonObjectV2 asJsonObject() const;
    const JsonDateTime& asDateTime() const;
    const JsonOpaque& asOpaque() const;
    /// The shared state of a JsonObjectV2 value.
    const std::shared_ptr<detail::JsonObjectState>& asObjectState() const {
        if (m_tag != Tag::Object)
            typeMismatch("an object");
        return *as<std::shared_ptr<detail::JsonObjectState>>();
    }

    /// The text of the value: a string is itself, an integer its decimal
    /// form, a real its shortest round-trip form with ".0" on whole numbers,
    /// booleans "true"/"false", null "null", a JsonObjectV2 its compact JSON,
    /// a list "[a, 1]" and a plain map "{name: value}" of the elements' texts.
    std::string text() const;

    /// Scalars compare by value; lists, maps and JsonObjectV2 handles by
    /// identity (see JsonObjectV2's equality).
    friend bool operator==(const JsonValue& a, const JsonValue& b);
    std::size_t hash() const;

private:
    // The tags from LongString on hold something that must be released.
    enum class Tag : std::uint8_t {
        Null,
        Bool,
        Integer,
        Real,
        ShortString,
        DateTime,
        LongString,
        List,
        Map,
        Object,
        Opaque
    };
    static constexpr std::size_t shortStringCapacity = 22;

    static constexpr Kind kindOf(Tag tag) {
        switch (tag) {
        case Tag::Null:
            return Kind::Null;
        case Tag::Bool:
            return Kind::Bool;
        case Tag::Integer:
            return Kind::Integer;
        case Tag::Real:
            return Kind::Real;
        case Tag::ShortString:
        case Tag::LongString:
            return Kind::String;
        case Tag::DateTime:
            return Kind::DateTime;
        case Tag::List:
            return Kind::List;
        case Tag::Map:
            return Kind::Map;
        case Tag::Object:
            return Kind::Object;
        case Tag::Opaque:
            return Kind::Opaque;
        }
        return Kind::Null;
    }

    // The payload lives in m_raw: a scalar, the characters of a short string
    // with its length in the last byte, a pointer to a long string's buffer,
    // or a shared_ptr constructed in place.
    template <class T> T* as() { return std::launder(reinterpret_cast<T*>(m_raw)); }
    template <class T> const T* as() const {
        return std::launder(reinterpret_cast<const T*>(m_raw));
    }
    template <class T> void put(T v) {
        static_assert(sizeof(T) <= sizeof m_raw && std::is_trivially_copyable_v<T>);
        ::new (static_cast<void*>(m_raw)) T(v);
    }

    void setString(std::string_view text);
    // Moves a value that holds nothing to release.
    void takeBytes(JsonValue& other) noexcept {
        std::memcpy(m_raw, other.m_raw, sizeof m_raw);
        m_tag = other.m_tag;
        other.m_tag = Tag::Null;
    }
    void copyFrom(const JsonValue& other);
    void moveFrom(JsonValue& other) noexcept;
    void release() noexcept;
    [[noreturn]] void typeMismatch(const char* wanted) const;
    [[noreturn]] void notAString() const;

    alignas(8) unsigned char m_raw[23] = {};
    Tag m_tag = Tag::Null;
};

static_assert(sizeof(JsonValue) == 24);

/// The name of a map member: an unchangeable text that copies share. The
/// parser gives every repeat of a name in one text the same JsonKey, so the
/// many records of a large reply hold their member names once.
class JsonKey {
public:
    /// The empty name.
    JsonKey() noexcept : m_buffer(nullptr) {}
    JsonKey(std::string_view name) : m_buffer(detail::SharedText::make(name, seededHash(name))) {}
    JsonKey(const std::string& name) : JsonKey(std::string_view(name)) {}
    JsonKey(const char* name) : JsonKey(std::string_view(name)) {}
    JsonKey(const JsonKey& other) noexcept : m_buffer(other.m_buffer) {
        if (m_buffer)
            m_buffer->hold();
    }
    JsonKey(JsonKey&& other) noexcept : m_buffer(std::exchange(other.m_buffer, nullptr)) {}
    JsonKey& operator=(const JsonKey& other) noexcept;
    JsonKey& operator=(JsonKey&& other) noexcept;
    ~JsonKey() {
        if (m_buffer)
            m_buffer->drop();
    }

    // Without a buffer (made empty, or moved from) a key is the empty name.
    std::string_view view() const { return m_buffer ? m_buffer->view() : std::string_view(); }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    /// seededHash() of the text, worked out once.
    std::size_t hash() const { return m_buffer ? m_buffer->hash : emptyHash(); }

    friend bool operator==(const JsonKey& a, const JsonKey& b) {
        return a.m_buffer == b.m_buffer || a.view() == b.view();
    }
    friend bool operator==(const JsonKey& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const JsonKey& a, const char* b) { return a.view() == b; }
    friend bool operator==(const JsonKey& a, const std::string& b) { return a.view() == b; }

private:
    static std::size_t emptyHash();

    detail::SharedText* m_buffer;
};

/// A string-keyed map that keeps its members in insertion order. Assigning to
/// an existing member keeps its place; a new member goes to the end. Lookups
/// go through a hash index once the map has more than 32 members.
class JsonMap {
public:
    using Entry = std::pair<JsonKey, JsonValue>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    JsonMap() = default;
    /// A map of the given members in their order; a repeated name keeps its
    /// first place and its last value.
    explicit JsonMap(std::vector<Entry> entries);
    /// A map of the same members in the same order, values shared.
    JsonMap(const JsonMap& other) : m_entries(other.m_entries) {}
    JsonMap& operator=(const JsonMap& other);
    JsonMap(JsonMap&&) noexcept = default;
    JsonMap& operator=(JsonMap&&) noexcept = default;

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void reserve(std::size_t n) { m_entries.reserve(n); }

    bool contains(std::string_view key) const { return indexOf(key) != npos; }
    /// The member's value, or nullptr when absent.
    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    /// The member's value, or null when absent.
    JsonValue value(std::string_view key) const;

    /// Sets the member, keeping its place when it exists already.
    void set(JsonKey key, JsonValue value);
    /// Removes the member and returns its value (null when absent); the
    /// others keep their order.
    JsonValue remove(std::string_view key);
    void clear();

    const Entry& entryAt(std::size_t i) const { return m_entries[i]; }
    JsonValue& valueAt(std::size_t i) { return m_entries[i].second; }
    const std::vector<Entry>& entries() const { return m_entries; }

    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    /// Iteration with writable values; the names must stay as they are.
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Up to this many members a lookup compares names in turn, which for
    // the short names of a typical record is as fast as hashing and needs no
    // index.
    static constexpr std::size_t indexThreshold = 32;

    std::size_t indexOf(std::string_view key) const;
    void rebuildIndex() const;
    void indexInsert(std::size_t position) const;

    std::vector<Entry> m_entries;
    // Open addressing over positions in m_entries (position + 1; 0 is free),
    // made on the first lookup in a map of more than indexThreshold members.
    mutable std::unique_ptr<std::uint32_t[]> m_slots;
    mutable std::size_t m_slotCount = 0;
};

} // namespace zq

template <> struct std::hash<zq::JsonValue> {
    std::size_t operator()(const zq::JsonValue& v) const { return v.hash(); }
};
