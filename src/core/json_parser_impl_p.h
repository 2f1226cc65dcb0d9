#pragma once

// The recursive-descent JSON parser that the tree parser (json_parser.cpp)
// and the stream reader (json_stream_reader.cpp) share. Private to them.

#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/limits.h"
#include "core/logger.h"
#include "core/seeded_hash.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq::json {

namespace internal {

// Deeper nesting is refused, so that hostile text cannot exhaust the stack.
inline constexpr int maxDepth = limits::kMaxJsonDepth;

// A longer string or number is refused: its text would be held whole.
inline constexpr std::size_t maxValueBytes = std::size_t(limits::kMaxJsonValueBytes);
static_assert(limits::kMaxJsonValueBytes == std::int64_t(64) << 20,
              "the messages below name the limit");

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The character that a \u escape stands for. `unit` is the escape's code
// unit, `next` that of a \u escape right after it, if there is one. A
// surrogate pair gives its code point and takes `next`. A lone surrogate (a
// low one, or a high one not followed by a low one) gives U+FFFD, the
// replacement character, and leaves `next` to be read as a character of its
// own: one odd character in a name must not make a whole reply unreadable.
struct EscapedCharacter {
    char32_t codePoint;
    bool takesNext; // `next` was the low half of a surrogate pair
};

constexpr EscapedCharacter escapedCharacter(char16_t unit, std::optional<char16_t> next) {
    const auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    if (isHigh(unit) && next && isLow(*next))
        return {0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(*next) - 0xDC00), true};
    if (isHigh(unit) || isLow(unit))
        return {0xFFFD, false};
    return {unit, false};
}

inline void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// What the parts of a tree take, roughly, for the budget of what a parse may
// build: each allocation with its allocator's header and a shared block's
// counts, each value or member where it sits, each long text beside it.
inline constexpr std::size_t kAllocationCost = 32;
inline constexpr std::size_t kListCost = sizeof(JsonList) + kAllocationCost;
inline constexpr std::size_t kMapCost = sizeof(JsonMap) + kAllocationCost;
inline constexpr std::size_t kObjectCost = sizeof(detail::JsonObjectState) + kAllocationCost;
inline constexpr std::size_t kElementCost = sizeof(JsonValue);
inline constexpr std::size_t kMemberCost = sizeof(JsonMap::Entry);
// Shorter strings sit in the value itself.
inline constexpr std::size_t kInlineText = 22;

// Thrown while a streamed text is read, where the text read so far ends
// before what is being read does: the step is tried again with more text.
// It is no std::exception, so that nothing on the way catches it as a failure.
struct NeedMoreText {};

// A recursive-descent parser that builds the tree straight from the text.
// Members and elements of the containers being read wait on two stacks
// shared by all levels, so that each container is allocated once, at its
// exact size, when it ends.
//
// The stream reader's parser (`Streamed`) reads a text that arrives in
// pieces, up to what has arrived (`partial`): running into the end of it then
// throws NeedMoreText instead of failing. The tree parser has none of that.
template <bool Streamed> class Parser {
public:
    Parser(const char* data, std::size_t size) : m_begin(data), m_p(data), m_end(data + size) {}
    Parser() : m_begin(nullptr), m_p(nullptr), m_end(nullptr) {}

    // Reads [p, end) of a text whose first byte lies at `begin`, that byte
    // being byte `base` of the whole text (for the positions in messages).
    void reset(const char* begin, const char* p, const char* end, bool partial, std::size_t base) {
        m_begin = begin;
        m_p = p;
        m_end = end;
        m_partial = partial;
        m_base = base;
    }
    const char* position() const { return m_p; }

    // What the values built from now on may take in all, and what they have
    // taken so far (see hold()).
    struct Budget {
        std::size_t held = 0;
        std::size_t limit = std::size_t(limits::kMaxJsonTreeBytes);
    };
    Budget budget() const { return m_budget; }
    void setBudget(Budget budget) { m_budget = budget; }
    bool atEnd() const { return m_p == m_end; }
    char current() const { return *m_p; }
    void advance() { ++m_p; }

    JsonValue document() {
        skipSpace();
        JsonValue root = value(0, false);
        skipSpace();
        if (m_p != m_end)
            fail("Unexpected text after the JSON value");
        return root;
    }

    // Out of the way of the reading: failing is rare.
    [[noreturn, gnu::cold, gnu::noinline]] void fail(const char* what) const {
        if constexpr (Streamed) {
            if (m_partial && m_p >= m_end)
                throw NeedMoreText{};
        }
        throw JsonParseError(std::string(what) + " at byte " +
                             std::to_string(m_base + std::size_t(m_p - m_begin)));
    }

    // A string or number that began at `start` and runs past m_p is longer
    // than the limit: this fails at once, however much more text may come.
    [[noreturn, gnu::cold, gnu::noinline]] void tooLong(const char* start, const char* what) const {
        throw JsonParseError(std::string(what) + " at byte " +
                             std::to_string(m_base + std::size_t(start - m_begin)));
    }

    // Counts what a value being built takes; past the budget the text fails
    // at once, however much of it may follow.
    void hold(std::size_t bytes) {
        m_budget.held += bytes;
        if (m_budget.held > m_budget.limit) [[unlikely]]
            overBudget();
    }
    [[noreturn, gnu::cold, gnu::noinline]] void overBudget() const {
        throw JsonParseError("JSON text that takes more than " +
                             limits::sizeText(std::int64_t(m_budget.limit)) + " to hold at byte " +
                             std::to_string(m_base + std::size_t(m_p - m_begin)));
    }

    // The end of what has arrived cuts a token that may yet be complete.
    void needMoreIf(bool cut) const {
        if constexpr (Streamed) {
            if (m_partial && cut)
                throw NeedMoreText{};
        } else {
            (void)cut;
        }
    }

    void skipSpace() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    void expect(char c, const char* what) {
        if (m_p == m_end || *m_p != c)
            fail(what);
        ++m_p;
    }

    // After a member or element of the container that `close` ends: past
    // a "," before another one (true), or past `close` (false).
    bool separator(char close) {
        if (m_p != m_end && *m_p == ',') {
            ++m_p;
            return true;
        }
        expect(close, close == '}' ? "Expected ',' or '}' in an object"
                                   : "Expected ',' or ']' in an array");
        return false;
    }

    JsonValue value(int depth, bool nested) {
        if (m_p == m_end)
            fail("Unexpected end of the text");
        switch (*m_p) {
        case '{':
            return object(depth + 1, nested);
        case '[':
            return array(depth + 1);
        case '"': {
            ++m_p;
            const std::string_view text = readString();
            if (text.size() > kInlineText)
                hold(text.size() + kAllocationCost);
            return JsonValue(text);
        }
        case 't':
            return literal("true", true);
        case 'f':
            return literal("false", false);
        case 'n':
            return literal("null", nullptr);
        default:
            if (*m_p == '-' || isDigit(*m_p))
                return number();
            fail("Unexpected character");
        }
    }

    JsonValue literal(std::string_view word, JsonValue result) {
        if constexpr (Streamed) {
            const auto available = static_cast<std::size_t>(m_end - m_p);
            needMoreIf(available < word.size() && std::memcmp(m_p, word.data(), available) == 0);
        }
        if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
            std::memcmp(m_p, word.data(), word.size()) != 0)
            fail("Unknown word");
        m_p += word.size();
        return result;
    }

    JsonValue object(int depth, bool nested) {
        if (depth > maxDepth)
            fail("Nested deeper than 1024 levels");
        ++m_p;
        hold(nested ? kMapCost + kObjectCost : kMapCost);
        // The object's own blocks are made before its members', so that a
        // walk through the tree meets them in the order they lie in memory.
        auto map = std::make_shared<JsonMap>();
        std::shared_ptr<detail::JsonObjectState> state;
        if (nested)
            state = std::make_shared<detail::JsonObjectState>();
        const std::size_t first = m_members.size();
        skipSpace();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
        } else {
            for (;;) {
                expect('"', "Expected a member name");
                JsonKey name = key(readString());
                skipSpace();
                expect(':', "Expected ':' after a member name");
                skipSpace();
                hold(kMemberCost);
                JsonValue member = value(depth, true);
                m_members.emplace_back(std::move(name), std::move(member));
                skipSpace();
                if (!separator('}'))
                    break;
                skipSpace();
            }
        }
        const auto begin = m_members.begin() + static_cast<std::ptrdiff_t>(first);
        *map = JsonMap(std::vector<JsonMap::Entry>(std::make_move_iterator(begin),
                                                   std::make_move_iterator(m_members.end())));
        m_members.erase(begin, m_members.end());
        if (!nested)
            return JsonValue(std::move(map));
        // What JsonObjectV2(map) makes, without a handle in between.
        state->data = JsonValue(std::move(map));
        return JsonValue(std::move(state));
    }

    JsonValue array(int depth) {
        if (depth > maxDepth)
            fail("Nested deeper than 1024 levels");
        ++m_p;
        hold(kListCost);
        const std::size_t first = m_elements.size();
        skipSpace();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
        } else {
            for (;;) {
                hold(kElementCost);
                m_elements.push_back(value(depth, true));
                skipSpace();
                if (!separator(']'))
                    break;
                skipSpace();
            }
        }
        const auto begin = m_elements.begin() + static_cast<std::ptrdiff_t>(first);
        auto list = std::make_shared<JsonList>(std::make_move_iterator(begin),
                                               std::make_move_iterator(m_elements.end()));
        m_elements.erase(begin, m_elements.end());
        return JsonValue(std::move(list));
    }

    // Reads past one value, checking it as value() does, without building it.
    void skipValue(int depth) {
        if (m_p == m_end)
            fail("Unexpected end of the text");
        switch (*m_p) {
        case '{':
            skipContainer(depth + 1, '}');
            return;
        case '[':
            skipContainer(depth + 1, ']');
            return;
        case '"':
            ++m_p;
            readString();
            return;
        case 't':
            literal("true", true);
            return;
        case 'f':
            literal("false", false);
            return;
        case 'n':
            literal("null", nullptr);
            return;
        default:
            if (*m_p == '-' || isDigit(*m_p)) {
                number();
                return;
            }
            fail("Unexpected character");
        }
    }

    void skipContainer(int depth, char close) {
        if (depth > maxDepth)
            fail("Nested deeper than 1024 levels");
        ++m_p;
        skipSpace();
        if (m_p != m_end && *m_p == close) {
            ++m_p;
            return;
        }
        for (;;) {
            if (close == '}') {
                expect('"', "Expected a member name");
                readString();
                skipSpace();
                expect(':', "Expected ':' after a member name");
                skipSpace();
            }
            skipValue(depth);
            skipSpace();
            if (!separator(close))
                return;
            skipSpace();
        }
    }

    // The member name, shared with earlier members of the same name: a cache
    // by hash keeps the names seen last, which for the records of a list are
    // the same few again and again.
    JsonKey key(std::string_view name) {
        const std::size_t hash = seededHash(name);
        std::optional<JsonKey>& cached = m_names[hash % nameCacheSize];
        if (!cached || cached->hash() != hash || cached->view() != name) {
            hold(name.size() + kAllocationCost);
            cached.emplace(name);
        }
        return *cached;
    }

    // The position of the first quotation mark, backslash or control
    // character at or after m_p, or m_end.
    const char* stringStop() const {
        const char* p = m_p;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i lastControl = _mm_set1_epi8(0x1F);
        while (m_end - p >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, lastControl), lastControl);
            const __m128i stops = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                control);
            if (const int mask = _mm_movemask_epi8(stops))
                return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        while (p != m_end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
            ++p;
        return p;
    }

    // The string after its opening quotation mark, up to and past its
    // closing one. Without escapes it is the text itself; with escapes it is
    // decoded into a buffer, valid until the next string is read.
    std::string_view readString() {
        const char* start = m_p;
        m_p = stringStop();
        if (std::size_t(m_p - start) > maxValueBytes)
            tooLong(start - 1, "a JSON string longer than 64 MiB");
        if (m_p != m_end && *m_p == '"')
            return {start, static_cast<std::size_t>(m_p++ - start)};
        // A string cut off by the end of what has arrived is read again
        // later: not copied now.
        needMoreIf(m_p == m_end);
        m_text.assign(start, m_p);
        for (;;) {
            if (m_p == m_end)
                fail("Unterminated string");
            const char c = *m_p;
            if (c == '"') {
                ++m_p;
                return m_text;
            }
            if (c != '\\')
                fail("Control character in a string");
            ++m_p;
            escape();
            const char* run = m_p;
            m_p = stringStop();
            if (std::size_t(m_p - start) > maxValueBytes)
                tooLong(start - 1, "a JSON string longer than 64 MiB");
            m_text.append(run, m_p);
        }
    }

    // One escape sequence after its backslash.
    void escape() {
        if (m_p == m_end)
            fail("Unterminated string");
        switch (*m_p++) {
        case '"':
            m_text += '"';
            return;
        case '\\':
            m_text += '\\';
            return;
        case '/':
            m_text += '/';
            return;
        case 'b':
            m_text += '\b';
            return;
        case 'f':
            m_text += '\f';
            return;
        case 'n':
            m_text += '\n';
            return;
        case 'r':
            m_text += '\r';
            return;
        case 't':
            m_text += '\t';
            return;
        case 'u':
            break;
        default:
            --m_p;
            fail("Unknown escape in a string");
        }
        const char16_t unit = codeUnit();
        // A high surrogate may be the first half of a pair: look at the
        // escape after it. Bad hex digits there fail the text either way.
        std::optional<char16_t> next;
        const char* afterUnit = m_p;
        if (unit >= 0xD800 && unit <= 0xDBFF)
            needMoreIf(m_p == m_end || (m_end - m_p == 1 && *m_p == '\\'));
        if (unit >= 0xD800 && unit <= 0xDBFF && m_end - m_p >= 2 && m_p[0] == '\\' &&
            m_p[1] == 'u') {
            m_p += 2;
            next = codeUnit();
        }
        const EscapedCharacter c = escapedCharacter(unit, next);
        if (!c.takesNext)
            m_p = afterUnit;
        appendUtf8(m_text, c.codePoint);
    }

    // The four hex digits of a \u escape.
    char16_t codeUnit() {
        needMoreIf(m_end - m_p < 4);
        if (m_end - m_p < 4)
            fail("Unterminated \\u escape");
        char16_t c = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(*m_p);
            if (digit < 0)
                fail("Bad \\u escape");
            c = static_cast<char16_t>(c * 16 + digit);
            ++m_p;
        }
        return c;
    }

    JsonValue number() {
        const char* start = m_p;
        const bool negative = *m_p == '-';
        if (negative)
            ++m_p;
        const char* digits = m_p;
        if (m_p == m_end || !isDigit(*m_p))
            fail("Bad number");
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        const char* integerEnd = m_p;
        bool integer = true;
        if (m_p != m_end && *m_p == '.') {
            integer = false;
            ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                fail("Bad number");
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            integer = false;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                fail("Bad number");
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
        }
        if (std::size_t(m_p - start) > maxValueBytes)
            tooLong(start, "a JSON number longer than 64 MiB");
        // More digits may follow what has arrived.
        needMoreIf(m_p == m_end);
        if (integer) {
            // Up to 18 digits always fit; longer ones may still fit in 64 bits.
            if (integerEnd - digits <= 18) {
                std::int64_t n = 0;
                for (const char* d = digits; d != integerEnd; ++d)
                    n = n * 10 + (*d - '0');
                return negative ? -n : n;
            }
            std::int64_t n = 0;
            if (std::from_chars(start, m_p, n).ec == std::errc())
                return n;
            // Beyond the signed 64-bit range an integer is read as a real.
        }
        double d = 0;
        const auto result = std::from_chars(start, m_p, d);
        if (result.ec == std::errc::result_out_of_range) {
            if (!tooSmall(digits, integerEnd))
                fail("Number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || result.ptr != m_p) {
            fail("Bad number");
        }
        return d;
    }

    // Whether the number that ends at m_p, out of the range of a double, is
    // out of range because it is too close to zero rather than too large.
    bool tooSmall(const char* digits, const char* integerEnd) const {
        // Its decimal order: the integer digits, or minus the leading zeros
        // of the fraction, plus the exponent.
        long order = 0;
        if (*digits != '0') {
            order = integerEnd - digits;
        } else {
            for (const char* f = integerEnd + 1; f < m_p && *f == '0'; ++f)
                --order;
        }
        const char* e = integerEnd;
        while (e != m_p && *e != 'e' && *e != 'E')
            ++e;
        if (e != m_p) {
            // Any exponent beyond 2^40 decides alone, whatever the digits
            // (a text cannot hold 2^40 of them); capped so that the sum
            // cannot overflow.
            constexpr long kHuge = 1L << 40;
            long exponent = 0;
            const char* digitsStart = e + 1 + (e[1] == '+' || e[1] == '-');
            if (std::from_chars(digitsStart, m_p, exponent).ec != std::errc() || exponent > kHuge)
                exponent = kHuge;
            order += e[1] == '-' ? -exponent : exponent;
        }
        return order < 0;
    }

    // Forgets the members and elements of containers left unfinished when a
    // reading stopped in the middle.
    void dropPending() {
        m_members.clear();
        m_elements.clear();
    }

private:
    const char* m_begin;
    const char* m_p;
    const char* m_end;
    bool m_partial = false;
    std::size_t m_base = 0;
    Budget m_budget;
    static constexpr std::size_t nameCacheSize = 1024;
    std::array<std::optional<JsonKey>, nameCacheSize> m_names;
    std::vector<JsonMap::Entry> m_members;
    JsonList m_elements;
    std::string m_text;
};

} // namespace internal

} // namespace zq::json
