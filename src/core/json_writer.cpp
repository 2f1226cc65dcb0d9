/*
 * Serialises a JsonValue tree by appending to a string the caller owns. appendJson() sets up a
 * Writer for one call; its write() switches on the kind of a value, passes scalars to the free
 * append functions and recurses through writeList() and writeMap(). Values JSON has no form for go
 * through JsonObjectV2::toEncodable() and then back into write(). The depth handed down sets the
 * indentation, while m_nesting counts open containers and ends a cycle with an exception. After a
 * throw, the text appended so far stays in the buffer.
 */
#include "core/json_writer.h"

#include "core/json_object_v2.h"
#include "core/limits.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace zq::json {

void appendInteger(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars() cannot run out
    // of room. It writes no terminating zero; result.ptr marks the end.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendReal(std::string& out, double value) {
    // Both zeros compare equal to 0, so the sign has to come from signbit().
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // The shortest round-trip digits, as d.ddde±x.
    char buffer[40];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    const char* end = result.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // Shortest round-trip digits number at most 17. Leaving out the point turns 1.23456e+02 into
    // "123456" with k = 6.
    char digits[20];
    int k = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits[k++] = *p;
    int exponent = 0;
    // p stands on the 'e'. from_chars() accepts a minus but no plus, so a plus is stepped over
    // first.
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    // The decimal point sits after the n-th digit: value = 0.digits * 10^n.
    const int n = exponent + 1;

    // A whole number: 100 arrives as 1e+02, so k = 1 and n = 3, and two zeros fill it up to
    // "100.0". 1e20 has n = 21 and still lands here; 1e21 has n = 22 and gets an exponent.
    if (k <= n && n <= 21) {
        out.append(digits, k);
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 123456 with n = 3 becomes 123.456.
        out.append(digits, n);
        out += '.';
        out.append(digits + n, k - n);
    } else if (-6 < n && n <= 0) {
        // 0.000001 arrives as 1e-06, so n = -5 and five zeros go before the digit. 1e-7 has n = -6
        // and takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, k);
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, k - 1);
        }
        // The exponent counts from the first digit, hence n - 1: digits 15 with n = -6 give
        // 1.5e-7. The sign is written apart because appendInteger() adds no plus.
        out += 'e';
        out += n - 1 < 0 ? '-' : '+';
        appendInteger(out, std::abs(n - 1));
    }
}

namespace {

// What a byte asks of the string writer: 0 copy it, 1 escape it, 2 look at
// the bytes after it (0xED starts the UTF-8 encoding of a surrogate).
constexpr std::array<std::uint8_t, 256> escapeTable = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    table[0xED] = 2;
    return table;
}();

constexpr char hexDigits[] = "0123456789abcdef";

// `code` must fit in 16 bits, as only its four low hex digits are written.
void appendUnicodeEscape(std::string& out, unsigned code) {
    char escape[6] = {'\\',
                      'u',
                      hexDigits[(code >> 12) & 0xF],
                      hexDigits[(code >> 8) & 0xF],
                      hexDigits[(code >> 4) & 0xF],
                      hexDigits[code & 0xF]};
    out.append(escape, 6);
}

// Whether any of the eight bytes in `word` is below 0x20, a quotation mark,
// a backslash or 0xED.
inline bool wordNeedsCare(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Subtracting 1 makes a zero byte borrow and sets its top bit; `& ~x` drops bytes whose top
    // bit was set already. A borrow can mark a neighbour wrongly only when a real zero byte lies
    // below it, so the answer for the whole word holds. XOR with a repeated character turns that
    // character into the zero byte looked for.
    auto hasZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below20 = (word - ones * 0x20) & ~word & highs;
    return (below20 | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\')) |
            hasZeroByte(word ^ (ones * 0xED))) != 0;
}

} // namespace

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    const char* data = text.data();
    const std::size_t size = text.size();
    // Bytes from runStart up to i need no change and are not copied yet. They go out in one append
    // before each escape and once at the end, so each escape must move runStart past its input.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < size) {
        while (i + 8 <= size) {
            std::uint64_t word;
            // memcpy() reads eight bytes at any alignment. A word that needs care is left to the
            // byte steps below, after which the word test is tried again from the new i.
            std::memcpy(&word, data + i, 8);
            if (wordNeedsCare(word))
                break;
            i += 8;
        }
        if (i >= size)
            break;
        const auto byte = static_cast<unsigned char>(data[i]);
        const std::uint8_t action = escapeTable[byte];
        if (action == 0) {
            ++i;
            continue;
        }
        if (action == 2) {
            // ED A0..BF xx encodes U+D800..U+DFFF, which only a lone
            // surrogate can have produced.
            if (i + 2 < size && static_cast<unsigned char>(data[i + 1]) >= 0xA0) {
                out.append(data + runStart, i - runStart);
                const unsigned code = 0xD000 |
                                      ((static_cast<unsigned char>(data[i + 1]) & 0x3F) << 6) |
                                      (static_cast<unsigned char>(data[i + 2]) & 0x3F);
                appendUnicodeEscape(out, code);
                i += 3;
                runStart = i;
            } else {
                ++i;
            }
            continue;
        }
        out.append(data + runStart, i - runStart);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            appendUnicodeEscape(out, byte);
            break;
        }
        ++i;
        runStart = i;
    }
    out.append(data + runStart, size - runStart);
    out += '"';
}

void appendIso8601(std::string& out, const JsonDateTime& time) {
    using namespace std::chrono;
    const auto micros = time.time.time_since_epoch().count();
    auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    // Division rounds towards zero, so times before 1970 leave a negative remainder. For -1
    // microsecond, seconds goes from 0 to -1 and the fraction becomes 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm parts{};
    if (time.isUtc)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    const int year = parts.tm_year + 1900;
    char buffer[64];
    int length;
    // A year outside 0 to 9999 gets a sign and at least six digits: 12024 becomes +012024.
    if (year >= 0 && year <= 9999)
        length = std::snprintf(buffer, sizeof buffer, "%04d", year);
    else
        length =
            std::snprintf(buffer, sizeof buffer, "%c%06d", year < 0 ? '-' : '+', std::abs(year));
    length +=
        std::snprintf(buffer + length, sizeof buffer - length, "-%02d-%02dT%02d:%02d:%02d.%03d",
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                      static_cast<int>(fraction / 1000));
    // Microseconds follow the milliseconds only when they are not zero: .250, but .250001.
    if (fraction % 1000 != 0)
        length += std::snprintf(buffer + length, sizeof buffer - length, "%03d",
                                static_cast<int>(fraction % 1000));
    out.append(buffer, length);
    // Local time carries no suffix and no offset, so the text alone does not tell its zone.
    if (time.isUtc)
        out += 'Z';
}

namespace {

// Deeper than what the parser reads, a container is taken to hold itself.
constexpr int maxDepth = zq::limits::kMaxJsonDepth;

class Writer {
public:
    Writer(std::string& out, int indent) : m_out(out), m_indent(indent) {}

    void write(const JsonValue& value, int depth) {
        switch (value.kind()) {
        case JsonValue::Kind::Null:
            m_out += "null";
            return;
        case JsonValue::Kind::Bool:
            m_out += value.asBool() ? "true" : "false";
            return;
        case JsonValue::Kind::Integer:
            appendInteger(m_out, value.asInteger());
            return;
        case JsonValue::Kind::Real: {
            const double d = value.asDouble();
            // appendReal() accepts finite values only; NaN and the infinities must go the other
            // way.
            if (std::isfinite(d))
                appendReal(m_out, d);
            else
                writeEncodable(value, depth);
            return;
        }
        case JsonValue::Kind::String:
            appendQuoted(m_out, value.asString());
            return;
        case JsonValue::Kind::List:
            writeList(*value.asList(), depth);
            return;
        case JsonValue::Kind::Map:
            writeMap(*value.asMap(), depth);
            return;
        case JsonValue::Kind::Object:
            // The wrapper leaves no trace in the text: its data is written at the same depth.
            write(value.asObjectState()->data, depth);
            return;
        case JsonValue::Kind::DateTime:
        case JsonValue::Kind::Opaque:
            writeEncodable(value, depth);
            return;
        }
    }

private:
    void writeEncodable(const JsonValue& value, int depth) {
        JsonValue encodable = JsonObjectV2::toEncodable(value);
        const auto kind = encodable.kind();
        // These kinds would make write() call this method again, possibly without end, so they are
        // refused here. A list or map passes, and its elements meet the same check when write()
        // reaches them.
        if (kind == JsonValue::Kind::DateTime || kind == JsonValue::Kind::Opaque ||
            (kind == JsonValue::Kind::Real && !std::isfinite(encodable.asDouble())))
            throw JsonUnsupportedObjectError(
                "Converting object did not return an encodable object: " + encodable.text());
        write(encodable, depth);
    }

    // Counts the containers being written, to stop at one that holds itself.
    struct Nesting {
        explicit Nesting(int& level) : m_level(level) {
            // With a maximum of 1024, the 1025th open container throws. No destructor runs for
            // that last guard, so the level stays raised and the Writer must not be used again.
            if (++m_level > maxDepth)
                throw JsonUnsupportedObjectError("Cannot write JSON: a container holds itself");
        }
        ~Nesting() { --m_level; }
        int& m_level;
    };

    void newLine(int depth) {
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(depth) * m_indent, ' ');
    }

    void writeList(const JsonList& list, int depth) {
        Nesting nesting(m_nesting); // an empty one counts as the parser counts it
        if (list.empty()) {
            m_out += "[]";
            return;
        }
        m_out += '[';
        bool first = true;
        for (const auto& element : list) {
            if (!first)
                m_out += ',';
            first = false;
            // Elements sit one level deeper than the brackets; the closing bracket returns to
            // `depth`.
            if (m_indent > 0)
                newLine(depth + 1);
            write(element, depth + 1);
        }
        if (m_indent > 0)
            newLine(depth);
        m_out += ']';
    }

    void writeMap(const JsonMap& map, int depth) {
        Nesting nesting(m_nesting); // an empty one counts as the parser counts it
        if (map.empty()) {
            m_out += "{}";
            return;
        }
        m_out += '{';
        bool first = true;
        for (const auto& [name, value] : map) {
            if (!first)
                m_out += ',';
            first = false;
            if (m_indent > 0)
                newLine(depth + 1);
            // Names get the same escaping as string values and follow the iteration order of the
            // map.
            appendQuoted(m_out, name);
            m_out += m_indent > 0 ? ": " : ":";
            write(value, depth + 1);
        }
        if (m_indent > 0)
            newLine(depth);
        m_out += '}';
    }

    std::string& m_out;
    int m_indent;
    int m_nesting = 0;
};

} // namespace

void appendJson(std::string& out, const JsonValue& value, int indent) {
    // A negative indent counts as 0, the compact form.
    Writer(out, indent < 0 ? 0 : indent).write(value, 0);
}

} // namespace zq::json
