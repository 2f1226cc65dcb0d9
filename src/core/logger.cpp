/*
 * Keeps the named loggers, one root level and the listeners in a single registry for the process,
 * and formats records as lines of text. log() drops a record below the root level and hands the
 * others to the listeners in order of subscription. installLogPrinter() subscribes the listener
 * that formats a record with formatLogLine() and writes it to a stream. formatLogLine() and
 * quoteForLog() pass text through visibleText(), which shows line breaks and control characters as
 * escapes. The registry takes no lock.
 */
#include "core/logger.h"

#include "core/limits.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zq {

// Only the numbers are compared, so their order is what filters. ALL lies below and OFF above the
// levels in between.
const Level Level::ALL{"ALL", 0};
const Level Level::FINEST{"FINEST", 300};
const Level Level::FINER{"FINER", 400};
const Level Level::FINE{"FINE", 500};
const Level Level::CONFIG{"CONFIG", 700};
const Level Level::INFO{"INFO", 800};
const Level Level::WARNING{"WARNING", 900};
const Level Level::SEVERE{"SEVERE", 1000};
const Level Level::SHOUT{"SHOUT", 1200};
const Level Level::OFF{"OFF", 2000};

namespace {

struct Registry {
    // The map owns each Logger through a pointer, so references handed out by named() stay valid
    // when the table grows.
    std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
    std::map<Logger::ListenerId, Logger::Listener> listeners; // ordered by subscription
    // Ids only count up and are not reused, so an old id cannot remove a newer listener.
    Logger::ListenerId nextId = 1;
    Level rootLevel = Level::INFO;
};

Registry& registry() {
    static Registry* r = new Registry; // never destroyed: loggers outlive static teardown
    return *r;
}

} // namespace

Logger::Logger(std::string name, std::string fullName)
    : m_name(std::move(name)), m_fullName(std::move(fullName)) {}

// Returns the same Logger for the same full name and creates it on first use. Asking for "a.b.c"
// first creates "a", then "a.b", then a logger whose own name is "c".
Logger& Logger::named(std::string_view name) {
    auto& r = registry();
    std::string key(name);
    auto it = r.loggers.find(key);
    if (it != r.loggers.end())
        return *it->second;
    std::string own = key;
    if (auto dot = key.rfind('.'); dot != std::string::npos) {
        named(std::string_view(key).substr(0, dot)); // the parent exists first
        own = key.substr(dot + 1);
    }
    auto* logger = new Logger(own, key);
    r.loggers.emplace(key, std::unique_ptr<Logger>(logger));
    return *logger;
}

Logger& Logger::root() {
    // The root is the logger with the empty name. The root level lives in the registry, not in
    // this object.
    return named("");
}

void Logger::setRootLevel(Level level) {
    registry().rootLevel = level;
}
Level Logger::rootLevel() {
    return registry().rootLevel;
}

Logger::ListenerId Logger::onRecord(Listener listener) {
    auto& r = registry();
    auto id = r.nextId++;
    r.listeners.emplace(id, std::move(listener));
    return id;
}

void Logger::removeListener(ListenerId id) {
    registry().listeners.erase(id);
}

bool Logger::isLoggable(Level level) const {
    // The level of the root decides for every logger; there is none per logger.
    return level.value >= registry().rootLevel.value;
}

void Logger::log(Level level, std::string_view message, std::string_view error,
                 std::string_view stackTrace) {
    if (!isLoggable(level))
        return;
    // Built once, after the level check, so a dropped record costs no copies and all listeners see
    // the same time.
    LogRecord record{level,
                     std::string(message),
                     m_fullName,
                     std::chrono::system_clock::now(),
                     std::string(error),
                     std::string(stackTrace)};
    // A listener may subscribe or unsubscribe while records are delivered:
    // deliver to the listeners present now, skipping any that went away.
    std::vector<ListenerId> ids;
    for (auto& [id, _] : registry().listeners)
        ids.push_back(id);
    // Each id is looked up afresh because an earlier listener may have removed it. One added
    // during delivery is not in `ids` and starts with the next record.
    for (auto id : ids) {
        auto& listeners = registry().listeners;
        if (auto it = listeners.find(id); it != listeners.end())
            it->second(record);
    }
}

std::string formatLogLine(const LogRecord& record) {
    using namespace std::chrono;
    auto sinceEpoch = record.time.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto micros = duration_cast<microseconds>(sinceEpoch - secs).count();
    // duration_cast rounds towards zero, so a time before 1970 gives negative microseconds.
    // Borrowing one second turns -1 into 999999 of the second before.
    if (micros < 0) {
        micros += 1000000;
        secs -= seconds(1);
    }
    std::time_t t = secs.count();
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[48];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, int(micros / 1000));
    // Three more digits follow only when the time is not a whole millisecond: .250, but .250400.
    if (micros % 1000 != 0)
        std::snprintf(stamp + n, sizeof stamp - n, "%03d", int(micros % 1000));
    std::string line;
    line.reserve(64 + record.message.size());
    // A line reads "INFO: <local time>: a.b:message". The error and stack trace of the record are
    // not part of it.
    line.append(record.level.name).append(": ").append(stamp).append(": ");
    line.append(visibleText(record.loggerName)).append(":").append(visibleText(record.message));
    return line;
}

namespace {

/// The length of the well-formed UTF-8 character at the start of `s` and its
/// code point, or 0 when the first byte does not begin one.
std::size_t utf8Character(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    char32_t min;
    // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so neither
    // is a first byte here; nor is a continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 1, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        need = 2, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        need = 3, cp = b0 & 0x07, min = 0x10000;
    else
        return 0;
    // The character is cut off at the end of the text.
    if (s.size() <= need)
        return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Encoded surrogates are no
    // characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return need + 1;
}

/// Whether a character above ASCII is one that visibleText() escapes.
bool isHiddenControl(char32_t cp) {
    // Covers the C1 controls, the line and paragraph separators, and the marks, embeddings,
    // overrides and isolates that steer text direction. All lie below U+10000, so four hex digits
    // and one UTF-16 unit suffice for each.
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

} // namespace

// Escapes are meant for reading, not for decoding: a backslash in the text is copied as it is, so
// a written-out \n looks like an escaped line feed.
std::string visibleText(std::string_view text) {
    // Most texts need nothing: find the first place that does before copying.
    std::size_t i = 0;
    // This scan must stop at everything the second loop escapes, or that would slip through in the
    // plain copy.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        if (c < 0x80)
            break;
        char32_t cp;
        const std::size_t length = utf8Character(text.substr(i), cp);
        if (length == 0 || isHiddenControl(cp))
            break;
        i += length;
    }
    if (i == text.size())
        return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r') {
            out.append(c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r");
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = c < 0x80 ? 1 : utf8Character(text.substr(i), cp);
        if (c < 0x80 || length == 0) {
            // A control of ASCII, or a byte that begins no character.
            out.append("\\x").push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 0x0F]);
            ++i;
            continue;
        }
        if (isHiddenControl(cp)) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(kUpperHex[(cp >> shift) & 0x0F]);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

QString visibleText(const QString& text) {
    // The common case without a copy; surrogates (paired or not) take the
    // long way, on which an unpaired one becomes U+FFFD.
    bool plain = true;
    for (qsizetype k = 0; k < text.size() && plain; ++k) {
        const char16_t u = text[k].unicode();
        plain = u >= 0x20 && u != 0x7F && !isHiddenControl(u) && (u < 0xD800 || u > 0xDFFF);
    }
    if (plain)
        return text;
    const QByteArray utf8 = text.toUtf8();
    // The size is passed along, so a zero character does not end the text but shows as \x00.
    return QString::fromStdString(
        visibleText(std::string_view(utf8.constData(), size_t(utf8.size()))));
}

namespace {

/// The level of that name ("FINEST", "WARNING", ...; any case), or nothing.
std::optional<Level> levelNamed(std::string_view name) {
    for (const Level* level :
         {&Level::ALL, &Level::FINEST, &Level::FINER, &Level::FINE, &Level::CONFIG, &Level::INFO,
          &Level::WARNING, &Level::SEVERE, &Level::SHOUT, &Level::OFF}) {
        const std::string_view candidate(level->name);
        // The sizes must match first, since std::equal() reads as many characters from the
        // candidate as `name` has. Spaces are not trimmed.
        if (candidate.size() == name.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(), [](char a, char b) {
                // toupper() is undefined for negative values, hence the cast. Only the given name
                // is raised; the candidates are upper case already.
                return std::toupper(static_cast<unsigned char>(a)) == b;
            }))
            return *level;
    }
    return std::nullopt;
}

} // namespace

// ZELV_LOG_LEVEL, when it names a level, takes the place of WARNING.
void installLogPrinter(std::FILE* stream, std::function<bool(const LogRecord&)> skip) {
    static bool installed = false;
    // Every call sets the level again, but only the first subscribes a printer; the stream and
    // `skip` of later calls are not used.
    Logger::setRootLevel(Level::WARNING);
    if (const char* wanted = std::getenv("ZELV_LOG_LEVEL"))
        if (auto level = levelNamed(wanted))
            Logger::setRootLevel(*level);
    if (installed)
        return;
    installed = true;
    // The id is not kept, so the printer stays subscribed and `stream` must stay open as long as
    // records may come.
    Logger::onRecord([stream, skip = std::move(skip)](const LogRecord& record) {
        if (skip && skip(record))
            return;
        std::string line = formatLogLine(record);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stream);
        // Flushed per record, so that a line does not wait in the buffer of the stream.
        std::fflush(stream);
    });
}

std::string quoteForLog(std::string_view label, std::string_view text) {
    return quoteForLog(label, text, text.size());
}

// `head` may be just the beginning of a longer text whose full length is `size`; the label reports
// `size`.
std::string quoteForLog(std::string_view label, std::string_view head, std::uint64_t size) {
    // The length with a comma between each group of three digits.
    std::string digits = std::to_string(size);
    std::string length;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
        // and i = 4, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            length += ',';
        length += digits[i];
    }
    std::string quoted(label);
    quoted.append(" (").append(length).append(size == 1 ? " byte): " : " bytes): ");
    const auto limit = std::size_t(limits::kMaxQuotedBodyBytes);
    std::string_view text = head.substr(0, std::size_t(std::min<std::uint64_t>(size, head.size())));
    if (text.size() <= limit && size <= limit)
        return quoted.append(visibleText(text));
    // All of the head fits, but the full text is longer, so the ellipsis marks the rest.
    if (text.size() <= limit)
        return quoted.append(visibleText(text)).append("\xE2\x80\xA6");
    // Back to the start of a character, so that the quote stays UTF-8.
    std::size_t end = limit;
    // If a three-byte character starts at 255, byte 256 is a continuation and `end` moves back to
    // 255. Stopping after three steps keeps a run of stray continuation bytes from eating up the
    // quote.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && limit - end < 3)
        --end;
    return quoted.append(visibleText(text.substr(0, end))).append("\xE2\x80\xA6") /* … */;
}

} // namespace zq
