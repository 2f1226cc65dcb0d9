#pragma once

#include "core/json_value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QByteArray;
class QString;

namespace zq {

class Logger;

namespace detail {
/// The state a JsonObjectV2 handle shares.
struct JsonObjectState {
    JsonValue data;
};
} // namespace detail

/// A mutable wrapper of one JSON value, as a rule an object whose members keep
/// their insertion order. It is a handle with reference semantics: copying a
/// JsonObjectV2 gives the same instance, and every holder sees every change.
///
/// By what it wraps, an instance is map-holding (the normal case), list-holding
/// (a JSON array given as a whole) or value-holding (a string, number or
/// boolean). It is never null-holding: null becomes an empty map.
///
/// Typed getters never fail on a missing member; they give "", 0, an empty
/// list or an empty object instead.
class JsonObjectV2 {
public:
    /// The member reference returned by the writable index operator. It reads
    /// as the member's value at the time of the lookup; assigning to it sets
    /// the member through set().
    class MemberRef : public JsonValue {
    public:
        MemberRef(const MemberRef&) = default;
        MemberRef& operator=(JsonValue value);
        MemberRef& operator=(const MemberRef& other) { return *this = JsonValue(other); }

    private:
        friend class JsonObjectV2;
        MemberRef(JsonObjectV2 owner, std::string_view key);
        std::shared_ptr<detail::JsonObjectState> m_owner;
        std::string m_key;
    };

    using StringEncoder = std::function<JsonValue(const JsonValue&)>;

    /// A new map-holding instance with a new empty map.
    JsonObjectV2();
    /// An instance over `data`, without extraction: null gives a new empty
    /// map; a plain map is used as it is (shared, not copied); a JsonObjectV2
    /// is copied shallowly as copyOf() does; anything else is wrapped.
    explicit JsonObjectV2(JsonValue data);

    /// A map-holding instance over a new map with `other`'s members in order,
    /// the values shared. Throws JsonTypeError when `other` is not map-holding.
    static JsonObjectV2 copyOf(const JsonObjectV2& other);
    /// An instance over a plain map (shared) or over a shallow copy of a
    /// JsonObjectV2, with every nested map turned into a JsonObjectV2 in place.
    /// Throws IncompatibleDataError for anything else.
    static JsonObjectV2 fromMap(const JsonValue& data);
    /// Parses JSON text. Never throws: bad text gives an empty map-holding
    /// instance and two SEVERE records on the "JsonObjectV2" logger.
    static JsonObjectV2 fromJsonString(std::string_view text);
    static JsonObjectV2 fromJsonString(const char* text);
    static JsonObjectV2 fromJsonString(const std::string& text);
    static JsonObjectV2 fromJsonString(const QString& text);
    /// As fromJsonString() for UTF-8 bytes, read where they lie without
    /// converting or copying them.
    static JsonObjectV2 fromJsonBytes(const char* data, std::size_t size);
    static JsonObjectV2 fromJsonBytes(const QByteArray& bytes);

    // Map access.

    /// Map-holding: the member's value, or null when absent. Otherwise null.
    JsonValue get(std::string_view key) const;
    JsonValue operator[](std::string_view key) const { return get(key); }
    MemberRef operator[](std::string_view key) { return MemberRef(*this, key); }
    JsonValue operator[](const char* key) const { return get(key); }
    MemberRef operator[](const char* key) { return MemberRef(*this, key); }
    /// List-holding: the element at `position`. Throws std::out_of_range for
    /// a position outside the list and JsonTypeError when not list-holding.
    JsonValue operator[](std::size_t position) const;
    JsonValue operator[](int position) const;

    /// Sets the member. A plain map value is first wrapped by fromMap(); a
    /// JsonObjectV2 or a list is stored as it is. A list- or value-holding
    /// instance becomes map-holding with this single member.
    void set(std::string_view key, JsonValue value);
    bool containsKey(std::string_view key) const;
    /// Removes the member and returns its value (null when absent).
    JsonValue remove(std::string_view key);
    /// Sets the member to ifAbsent() when there is no such member (a member
    /// whose value is null counts as present).
    template <class F> void putIfAbsent(std::string_view key, F&& ifAbsent) {
        if (!containsKey(key))
            set(key, JsonValue(std::forward<F>(ifAbsent)()));
    }
    /// Copies the top-level members of a plain map or a JsonObjectV2 into this
    /// map-holding instance, values shared and not wrapped. Throws
    /// IncompatibleDataError for any other combination.
    void addAll(const JsonValue& other);
    void addAll(const JsonObjectV2& other);

    /// The member names in order; empty when not map-holding.
    std::vector<std::string> keys() const;
    /// The members in order; empty when not map-holding.
    std::vector<JsonMap::Entry> entries() const;
    /// Calls fn(name, value) for each member in order.
    void forEach(const std::function<void(const std::string&, const JsonValue&)>& fn) const;
    /// Members of a map, elements of a list, characters of a string, else 0.
    std::size_t length() const;
    /// Whether a map or list has no members; a value-holding one is never empty.
    bool isEmpty() const;

    bool isMapHolding() const;
    bool isListHolding() const;
    bool isValue() const;
    /// The wrapped value when value-holding, else null.
    JsonValue value() const;
    /// The wrapped value itself, whatever it is.
    const JsonValue& data() const;

    // Typed getters.

    /// The member's text, or `defaultValue` when it is absent or null or this
    /// is not map-holding.
    std::string getString(std::string_view key, std::string_view defaultValue = {}) const;
    QString getQString(std::string_view key, const QString& defaultValue) const;
    QString getQString(std::string_view key) const;
    /// The member when it is an integer, else 0.
    std::int64_t getInteger(std::string_view key) const;
    /// A new list of the member's strings; empty when the member is absent or
    /// null. Throws JsonTypeError when it is not a list of strings.
    std::vector<std::string> getStrings(std::string_view key) const;
    /// The member as an instance: a nested object is returned as the same
    /// instance; a string is parsed as JSON text; absent gives a new empty one.
    JsonObjectV2 getJsonObject(std::string_view key) const;

    // Conversion.

    /// A new plain map with the members in order, values shared. Throws
    /// JsonTypeError when not map-holding.
    JsonMapPtr toMap() const;
    JsonMapPtr toJson() const { return toMap(); }
    /// The wrapped list itself when list-holding, else a new empty list.
    JsonListPtr toList() const;
    /// The JSON text: compact for indent 0, else indented by `indent` spaces
    /// per level. Throws JsonUnsupportedObjectError for a value that cannot
    /// be written.
    std::string toString(int indent = 0) const;
    QString toQString(int indent = 0) const;
    /// Appends the JSON text to `out`.
    void writeJson(std::string& out, int indent = 0) const;

    /// Equal when the wrapped values are equal: single values by value, maps
    /// and lists only when they are the same one.
    friend bool operator==(const JsonObjectV2& a, const JsonObjectV2& b);
    std::size_t hashCode() const;

    /// Whether both handles refer to the same instance.
    bool isSameInstance(const JsonObjectV2& other) const { return m_state == other.m_state; }

    /// Converters offered, in order, every value that JSON cannot hold; the
    /// first result that differs from the value is written. Empty at start.
    static std::vector<StringEncoder>& stringEncoders();
    /// What the writer writes in place of `value`: a date-time gives its
    /// ISO 8601 text; anything else goes to the string encoders. Throws
    /// JsonUnsupportedObjectError when none of them changes it.
    static JsonValue toEncodable(const JsonValue& value);

    static Logger& logger();

private:
    friend class JsonValue;
    explicit JsonObjectV2(std::shared_ptr<detail::JsonObjectState> state)
        : m_state(std::move(state)) {}

    /// Turns every map nested in `value`, through maps and lists, into a
    /// JsonObjectV2, in place.
    static void extractElements(JsonValue& value);
    /// The map when map-holding, else nullptr.
    const JsonMapPtr* mapPtr() const;

    std::shared_ptr<detail::JsonObjectState> m_state;
};

} // namespace zq

template <> struct std::hash<zq::JsonObjectV2> {
    std::size_t operator()(const zq::JsonObjectV2& o) const { return o.hashCode(); }
};
