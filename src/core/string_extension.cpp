/*
 * Cleans up, cuts and compares text, once for UTF-8 and once for UTF-16. Code points decoded from
 * either encoding go through the same whitespace tests, lower() and lowerPrefixEquals(), which
 * takes either cursor type. The UTF-8 decoder never fails: a byte that starts no valid sequence
 * reads as U+FFFD of length 1, so the loops built on it always move on. Functions that copy slices
 * of the input keep such bytes as they are, while toLower() writes the decoded code point back and
 * so replaces them.
 */
#include "core/string_extension.h"

#include <QChar>
#include <stdexcept>

namespace zq::StringExtension {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

/// Reads one code point of UTF-8 at `i`; an invalid byte reads as U+FFFD of length 1.
char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    length = 1;
    if (b0 < 0x80)
        return b0;
    std::size_t need;
    char32_t cp;
    char32_t min;
    // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
    // value that length may encode. For E2 82 AC, need is 2 and cp goes from 0x02 to 0x82 to
    // 0x20AC, which is not below min 0x800.
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    // The last byte needed is at i + need, so it must lie inside the text; a sequence cut off at
    // the end reads as U+FFFD.
    if (i + need >= s.size())
        return kReplacement;
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return kReplacement;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 AF gives 0x2F,
    // below min 0x800, so it does not pass for a slash.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return kReplacement;
    length = need + 1;
    return cp;
}

/// Start of the code point that ends just before `end` (end > 0).
std::size_t previousStart(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    std::size_t length = 0;
    decodeUtf8(s, i, length);
    // Decoding forward must end exactly at end. For "a" followed by a lone byte 80, the search
    // back lands on "a" with length 1, which misses end 2, so 1 is returned.
    return i + length == end ? i : end - 1; // a stray continuation byte stands alone
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

char32_t lower(char32_t cp) {
    // Qt leaves the one character with a longer full lower-case form alone;
    // its simple mapping is a plain "i".
    if (cp == 0x130)
        return U'i';
    return QChar::toLower(cp);
}

/// Walks the code points of UTF-16 text; an unpaired surrogate stands alone.
char32_t decodeUtf16(QStringView s, qsizetype i, qsizetype& length) {
    QChar c = s[i];
    length = 1;
    // The bounds test comes first so that a high surrogate at the end reads nothing past the text.
    // D83D DE00 gives U+1F600.
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        length = 2;
        return QChar::surrogateToUcs4(c, s[i + 1]);
    }
    return c.unicode();
}

template <class Next> bool lowerPrefixEquals(Next nextA, Next nextB, bool wholeA) {
    // Compares the lower-cased code points of b with those at the start of a.
    char32_t a, b;
    while (nextB(b)) {
        if (!nextA(a) || lower(a) != lower(b))
            return false;
    }
    // Here b is used up. Equality also needs a to be used up: "ABC" against "ab" matches as a
    // prefix but not as a whole, and an empty b is a prefix of anything.
    return !wholeA || !nextA(a);
}

struct Utf8Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool operator()(char32_t& cp) {
        if (i >= s.size())
            return false;
        std::size_t length;
        cp = decodeUtf8(s, i, length);
        i += length;
        return true;
    }
};

struct Utf16Cursor {
    QStringView s;
    qsizetype i = 0;
    bool operator()(char32_t& cp) {
        if (i >= s.size())
            return false;
        qsizetype length;
        cp = decodeUtf16(s, i, length);
        i += length;
        return true;
    }
};

} // namespace

bool isRegExpWhitespace(char32_t c) {
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    // U+0085 ends here as no whitespace, which is why isTrimWhitespace() adds it.
    if (c < 0xA0)
        return false;
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool isTrimWhitespace(char32_t c) {
    return c == 0x85 || isRegExpWhitespace(c);
}

const QRegularExpression& reMultipleSpaces() {
    // The ECMAScript `\s` set, spelled out: PCRE's own `\s` differs from it.
    static const QRegularExpression re(QStringLiteral(
        "[\\x{09}-\\x{0D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
        "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]{2,}"));
    return re;
}

// UTF-8 text.

bool isBlank(std::string_view s) {
    Utf8Cursor next{s};
    char32_t cp;
    while (next(cp)) {
        if (!isTrimWhitespace(cp))
            return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t length;
        if (!isTrimWhitespace(decodeUtf8(s, begin, length)))
            break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Goes back by whole code points, since the last byte alone does not tell: U+00A0 is C2
        // A0, and A0 also ends other characters.
        std::size_t start = previousStart(s, end);
        std::size_t length;
        char32_t cp = decodeUtf8(s, start, length);
        if (start + length != end || !isTrimWhitespace(cp))
            break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string trimAll(std::string_view s) {
    return trimMid(trim(s));
}

std::string trimMid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t length;
        char32_t cp = decodeUtf8(s, i, length);
        // The code point serves only for the test; the original bytes are copied, so invalid ones
        // survive.
        if (!isRegExpWhitespace(cp)) {
            out.append(s.substr(i, length));
            i += length;
            continue;
        }
        std::size_t runStart = i;
        int count = 0;
        while (i < s.size()) {
            std::size_t l;
            if (!isRegExpWhitespace(decodeUtf8(s, i, l)))
                break;
            i += l;
            ++count;
        }
        // A lone whitespace character keeps its own form: "a\tb" stays as it is, "a\t\tb" becomes
        // "a b".
        if (count >= 2)
            out.push_back(' ');
        else
            out.append(s.substr(runStart, i - runStart));
    }
    return out;
}

std::string beforeLast(std::string_view s) {
    // A "." byte never occurs inside a multi-byte UTF-8 sequence, so a byte search is enough.
    // "a.b.c" gives "a.b", and ".x" gives an empty text.
    auto dot = s.rfind('.');
    if (dot == std::string_view::npos)
        return std::string(s);
    return getRange(s, 0, dot);
}

std::string getRange(std::string_view s, std::size_t start, std::optional<std::size_t> end) {
    // An end past the text is lowered before the check: "abc" from 1 to 9 gives "bc". A start
    // equal to the size is allowed and gives an empty text. Offsets are bytes, so a cut can fall
    // inside a character.
    std::size_t stop = end ? std::min(*end, s.size()) : s.size();
    if (start > s.size() || stop < start)
        throw std::out_of_range("Range " + std::to_string(start) + ".." + std::to_string(stop) +
                                " is outside a text of length " + std::to_string(s.size()));
    return std::string(s.substr(start, stop - start));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return lowerPrefixEquals(Utf8Cursor{a}, Utf8Cursor{b}, true);
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return lowerPrefixEquals(Utf8Cursor{s}, Utf8Cursor{prefix}, false);
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    Utf8Cursor next{s};
    char32_t cp;
    // The length in bytes can change: U+0130 takes two and its "i" one, and an invalid byte grows
    // to the three of U+FFFD.
    while (next(cp))
        appendUtf8(out, lower(cp));
    return out;
}

// UTF-16 text.

bool isBlank(QStringView s) {
    Utf16Cursor next{s};
    char32_t cp;
    while (next(cp)) {
        if (!isTrimWhitespace(cp))
            return false;
    }
    return true;
}

QString trim(QStringView s) {
    // Every whitespace character lies in the BMP, so unit by unit is enough.
    qsizetype begin = 0, end = s.size();
    while (begin < end && isTrimWhitespace(s[begin].unicode()))
        ++begin;
    while (end > begin && isTrimWhitespace(s[end - 1].unicode()))
        --end;
    return s.mid(begin, end - begin).toString();
}

QString trimAll(QStringView s) {
    return trimMid(trim(s));
}

QString trimMid(QStringView s) {
    return s.toString().replace(reMultipleSpaces(), QStringLiteral(" "));
}

QString beforeLast(QStringView s) {
    auto dot = s.lastIndexOf(u'.');
    if (dot < 0)
        return s.toString();
    return getRange(s, 0, dot);
}

QString getRange(QStringView s, qsizetype start, std::optional<qsizetype> end) {
    // A negative end passes through min() and is then caught as below start.
    qsizetype stop = end ? std::min(*end, s.size()) : s.size();
    if (start < 0 || start > s.size() || stop < start)
        throw std::out_of_range("Range " + std::to_string(start) + ".." + std::to_string(stop) +
                                " is outside a text of length " + std::to_string(s.size()));
    return s.mid(start, stop - start).toString();
}

bool equalsIgnoreCase(QStringView a, QStringView b) {
    return lowerPrefixEquals(Utf16Cursor{a}, Utf16Cursor{b}, true);
}

bool startsWithIgnoreCase(QStringView s, QStringView prefix) {
    return lowerPrefixEquals(Utf16Cursor{s}, Utf16Cursor{prefix}, false);
}

QString toLower(QStringView s) {
    QString out;
    out.reserve(s.size());
    Utf16Cursor next{s};
    char32_t cp;
    while (next(cp)) {
        char32_t l = lower(cp);
        // A code point above U+FFFF is written as a surrogate pair, so one step may add two units.
        out.append(QString::fromUcs4(&l, 1));
    }
    return out;
}

} // namespace zq::StringExtension
