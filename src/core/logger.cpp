/*
 * Keeps one process-wide table of loggers, listeners and the root level, and turns log calls into
 * records for the listeners. A call passes the root level check, becomes a LogRecord and goes
 * synchronously to each listener subscribed at that moment. The printer is one such listener: it
 * formats the record as a line and writes it to a stream. The table has no lock, so callers stay
 * on one thread. Quoting of server text for messages is separate and touches none of this state.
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

// Comparisons use the number alone. ALL as root level admits the whole scale, and OFF lies above
// SHOUT, so with it as root level even a shout is held back. The names are upper case because
// levelNamed() upper-cases only the text it is given.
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
    // Held by pointer, so a Logger& handed out stays valid when the table grows and rehashes.
    std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
    std::map<Logger::ListenerId, Logger::Listener> listeners; // ordered by subscription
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

Logger& Logger::named(std::string_view name) {
    auto& r = registry();
    std::string key(name);
    auto it = r.loggers.find(key);
    if (it != r.loggers.end())
        return *it->second;
    // For "a.b.c" the call first makes "a.b", which in turn makes "a"; the new logger then has the
    // name "c" and the full name "a.b.c". A name without a dot is used whole for both.
    std::string own = key;
    if (auto dot = key.rfind('.'); dot != std::string::npos) {
        named(std::string_view(key).substr(0, dot)); // the parent exists first
        own = key.substr(dot + 1);
    }
    // The constructor is private, which rules out std::make_unique here.
    auto* logger = new Logger(own, key);
    r.loggers.emplace(key, std::unique_ptr<Logger>(logger));
    return *logger;
}

Logger& Logger::root() {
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
    return level.value >= registry().rootLevel.value;
}

void Logger::log(Level level, std::string_view message, std::string_view error,
                 std::string_view stackTrace) {
    if (!isLoggable(level))
        return;
    LogRecord record{level,
                     std::string(message),
                     m_fullName,
                     std::chrono::system_clock::now(),
                     std::string(error),
                     std::string(stackTrace)};
    // A listener may subscribe or unsubscribe while records are delivered:
    // deliver to the listeners present now, skipping any that went away.
    std::vector<ListenerId> ids;
    // Only the ids are copied, and each is looked up again just before its call. A listener added
    // during delivery therefore gets its first record with the next log call.
    for (auto& [id, _] : registry().listeners)
        ids.push_back(id);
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
    // The cast to seconds rounds toward zero, so a time before 1970 leaves a negative rest. At
    // -0.25 s, secs is 0 and micros -250000; this turns them into -1 and 750000.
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
    // n is the length so far, so the extra digits overwrite the terminating zero: 123456
    // microseconds give ".123456", 123000 just ".123".
    if (micros % 1000 != 0)
        std::snprintf(stamp + n, sizeof stamp - n, "%03d", int(micros % 1000));
    std::string line;
    line.reserve(64 + record.message.size());
    line.append(record.level.name).append(": ").append(stamp).append(": ");
    line.append(record.loggerName).append(":").append(record.message);
    return line;
}

namespace {

/// The level of that name ("FINEST", "WARNING", ...; any case), or nothing.
std::optional<Level> levelNamed(std::string_view name) {
    for (const Level* level :
         {&Level::ALL, &Level::FINEST, &Level::FINER, &Level::FINE, &Level::CONFIG, &Level::INFO,
          &Level::WARNING, &Level::SEVERE, &Level::SHOUT, &Level::OFF}) {
        const std::string_view candidate(level->name);
        // Whole names only: "warn" matches nothing, "warning" matches WARNING.
        if (candidate.size() == name.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(), [](char a, char b) {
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
    Logger::setRootLevel(Level::WARNING);
    if (const char* wanted = std::getenv("ZELV_LOG_LEVEL"))
        if (auto level = levelNamed(wanted))
            Logger::setRootLevel(*level);
    // The level above is set again on each call, but stream and skip count only in the first one.
    if (installed)
        return;
    installed = true;
    Logger::onRecord([stream, skip = std::move(skip)](const LogRecord& record) {
        if (skip && skip(record))
            return;
        std::string line = formatLogLine(record);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stream);
        // Flushed per record, so that a line is not left in the stdio buffer if the process ends
        // abruptly.
        std::fflush(stream);
    });
}

std::string quoteForLog(std::string_view label, std::string_view text) {
    return quoteForLog(label, text, text.size());
}

std::string quoteForLog(std::string_view label, std::string_view head, std::uint64_t size) {
    // The length with a comma between each group of three digits.
    std::string digits = std::to_string(size);
    std::string length;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: "1234567" gets one before
        // the 2 and one before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            length += ',';
        length += digits[i];
    }
    std::string quoted(label);
    quoted.append(" (").append(length).append(size == 1 ? " byte): " : " bytes): ");
    const auto limit = std::size_t(limits::kMaxQuotedBodyBytes);
    std::string_view text = head.substr(0, std::size_t(std::min<std::uint64_t>(size, head.size())));
    if (text.size() <= limit && size <= limit)
        return quoted.append(text);
    // The kept beginning fits but the whole was longer, such as 100 bytes kept of 5000: all 100
    // are quoted and marked as cut.
    if (text.size() <= limit)
        return quoted.append(text).append("\xE2\x80\xA6");
    // Back to the start of a character, so that the quote stays UTF-8.
    std::size_t end = limit;
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at 255,
    // text[256] is such a byte, end drops to 255 and the character is left out whole. At most
    // three steps back are taken, enough for UTF-8's four-byte maximum, so a long run of stray
    // continuation bytes cannot eat up the quote.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && limit - end < 3)
        --end;
    return quoted.append(text.substr(0, end)).append("\xE2\x80\xA6") /* … */;
}

} // namespace zq
