#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zq {

/// A log level: a name and its value. Higher values are more severe.
struct Level {
    const char* name;
    int value;

    friend bool operator==(const Level& a, const Level& b) { return a.value == b.value; }
    friend auto operator<=>(const Level& a, const Level& b) { return a.value <=> b.value; }

    static const Level ALL;
    static const Level FINEST;
    static const Level FINER;
    static const Level FINE;
    static const Level CONFIG;
    static const Level INFO;
    static const Level WARNING;
    static const Level SEVERE;
    static const Level SHOUT;
    static const Level OFF;
};

/// One record as the listeners receive it.
struct LogRecord {
    Level level;
    std::string message;
    std::string loggerName; ///< the logger's full name
    std::chrono::system_clock::time_point time;
    std::string error;      ///< text of an attached failure, or empty
    std::string stackTrace; ///< text of an attached stack trace, or empty
};

/// Named loggers under one root. Loggers have no level of their own: every
/// logger follows the root level. Records that pass go synchronously, in the
/// order they were made, to every listener subscribed with onRecord().
/// All of it is meant for the one event-loop thread.
class Logger {
public:
    using Listener = std::function<void(const LogRecord&)>;
    using ListenerId = std::uint64_t;

    /// The process-wide logger of that name, made on first use; it lives
    /// until the process ends. A dotted name ("a.b") sits under its parent.
    static Logger& named(std::string_view name);
    static Logger& root();

    static void setRootLevel(Level level);
    static Level rootLevel();

    /// Subscribes to the records of every logger.
    static ListenerId onRecord(Listener listener);
    static void removeListener(ListenerId id);

    const std::string& name() const { return m_name; }
    const std::string& fullName() const { return m_fullName; }

    bool isLoggable(Level level) const;

    void log(Level level, std::string_view message, std::string_view error = {},
             std::string_view stackTrace = {});

    void finest(std::string_view m) { log(Level::FINEST, m); }
    void finer(std::string_view m) { log(Level::FINER, m); }
    void fine(std::string_view m) { log(Level::FINE, m); }
    void config(std::string_view m) { log(Level::CONFIG, m); }
    void info(std::string_view m) { log(Level::INFO, m); }
    void warning(std::string_view m) { log(Level::WARNING, m); }
    void severe(std::string_view m, std::string_view error = {}, std::string_view stack = {}) {
        log(Level::SEVERE, m, error, stack);
    }
    void shout(std::string_view m) { log(Level::SHOUT, m); }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger(std::string name, std::string fullName);
    std::string m_name;
    std::string m_fullName;
};

/// "LEVEL: yyyy-MM-dd HH:mm:ss.mmm[uuu]: name:message", the time in local time,
/// the microseconds written only when they are not zero; the name and the
/// message as visibleText(), so that a record is always one line.
std::string formatLogLine(const LogRecord& record);

/// Sets the root level to WARNING and prints each record that passes, as one
/// formatted line, to the given stream (stdout for the app, stderr for the
/// command line). The listener is installed once; a later call only sets the
/// root level again. Records for which `skip` says true are not printed (a
/// program that reports them in its own words).
void installLogPrinter(std::FILE* stream,
                       std::function<bool(const LogRecord&)> skip = {});

/// `text` as it may be shown on a terminal, in a log line or in a
/// notification: every character that a terminal or a text view would act on
/// instead of showing is written as a visible escape, so that text from a
/// server or a file stays on one line and cannot move the cursor, retitle the
/// window, clear the screen or reorder what follows it.
///  - tab, line feed and carriage return as "\t", "\n", "\r";
///  - the other C0 controls and DEL as "\x1B" (two upper-case hex digits);
///  - the C1 controls (U+0080..U+009F), the line and paragraph separators
///    (U+2028, U+2029) and the bidirectional marks, embeddings, overrides and
///    isolates (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) as
///    "\u202E";
///  - each byte that is not part of well-formed UTF-8 as "\xC3".
/// A backslash stays as it is, so that escaping escaped text changes nothing
/// (messages may pass through more than one place that escapes). Text that
/// needs no escape comes back unchanged.
std::string visibleText(std::string_view text);
QString visibleText(const QString& text);

/// How a log record or an error report quotes a reply or body that a server
/// chose: the label, the text's length and at most its first
/// limits::kMaxQuotedBodyBytes bytes, cut before a split character and marked
/// "…" when cut: "JSON (104,857 bytes): {…". The quote is visibleText().
std::string quoteForLog(std::string_view label, std::string_view text);
/// The same for a text of which only the beginning `head` was kept: `size`
/// is the length of the whole.
std::string quoteForLog(std::string_view label, std::string_view head, std::uint64_t size);

} // namespace zq
