#pragma once

// The log records made while a test runs.

#include "core/logger.h"

#include <optional>
#include <string>
#include <vector>

namespace zq::test {

/// Collects log records while alive: those of every logger, or only those of
/// the logger named `loggerName` when it is not empty. With `rootLevel`, the
/// root level is that one meanwhile (zq::Level::ALL: records of every level
/// are made) and the one before it again afterwards.
class LogCapture {
public:
    explicit LogCapture(std::string loggerName = {}, std::optional<Level> rootLevel = {})
        : m_name(std::move(loggerName)) {
        if (rootLevel) {
            m_previous = Logger::rootLevel();
            Logger::setRootLevel(*rootLevel);
        }
        m_id = Logger::onRecord([this](const LogRecord& r) {
            if (m_name.empty() || r.loggerName == m_name)
                records.push_back(r);
        });
    }
    ~LogCapture() {
        Logger::removeListener(m_id);
        if (m_previous)
            Logger::setRootLevel(*m_previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The messages of the records at `level`, in the order they came.
    std::vector<std::string> messages(Level level) const {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.level == level)
                out.push_back(r.message);
        return out;
    }

    std::vector<LogRecord> records;

private:
    std::string m_name;
    std::optional<Level> m_previous;
    Logger::ListenerId m_id = 0;
};

} // namespace zq::test
