#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Text helpers: blank tests, whitespace clean-up, cutting at the last dot and
/// case-insensitive comparison. Each comes for UTF-8 text (std::string_view;
/// positions in bytes) and for UTF-16 text (QStringView; positions in UTF-16
/// units).
///
/// Trimming removes U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF at both
/// ends. A run of whitespace inside the text is what `\s` matches in an
/// ECMAScript regular expression: the same set without U+0085.
/// Lower-casing is the simple Unicode mapping, one character at a time.
namespace zq::StringExtension {

/// Two or more whitespace characters in a row; made once, on first use.
const QRegularExpression& reMultipleSpaces();

/// True for a character that trimming removes.
bool isTrimWhitespace(char32_t c);
/// True for a character that `\s` matches in ECMAScript.
bool isRegExpWhitespace(char32_t c);

// UTF-8 text.

/// True when trimAll(s) is empty: s holds whitespace only, or nothing.
bool isBlank(std::string_view s);
inline bool isNotBlank(std::string_view s) {
    return !isBlank(s);
}
/// s without leading and trailing whitespace.
std::string trim(std::string_view s);
/// s trimmed, then trimMid applied.
std::string trimAll(std::string_view s);
/// Every run of two or more whitespace characters replaced by one space.
std::string trimMid(std::string_view s);
/// The part before the last "."; s itself when it has no ".".
std::string beforeLast(std::string_view s);
/// s from start up to (not including) end, end lowered to the length of s.
/// Throws std::out_of_range when start is beyond the text or end is below start.
std::string getRange(std::string_view s, std::size_t start,
                     std::optional<std::size_t> end = std::nullopt);
inline bool equals(std::string_view a, std::string_view b) {
    return a == b;
}
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);
/// s lower-cased.
std::string toLower(std::string_view s);

// UTF-16 text.

bool isBlank(QStringView s);
inline bool isNotBlank(QStringView s) {
    return !isBlank(s);
}
QString trim(QStringView s);
QString trimAll(QStringView s);
/// Replaces every match of reMultipleSpaces() by one space.
QString trimMid(QStringView s);
QString beforeLast(QStringView s);
/// Throws std::out_of_range when start is negative or beyond the text, or end is below start.
QString getRange(QStringView s, qsizetype start, std::optional<qsizetype> end = std::nullopt);
inline bool equals(QStringView a, QStringView b) {
    return a == b;
}
bool equalsIgnoreCase(QStringView a, QStringView b);
bool startsWithIgnoreCase(QStringView s, QStringView prefix);
QString toLower(QStringView s);

} // namespace zq::StringExtension
