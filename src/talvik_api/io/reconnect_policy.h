#pragma once

#include "core/limits.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace talvik {

/// When a lost connection is opened again, and when the client gives up.
///
/// The first attempt waits firstDelay() (5 s), each further one twice as long
/// as the one before (10, 20, 40 s); once maxAttempts() (4) attempts have
/// brought no session, the next loss gives up. A session that comes up
/// starts the count again (reset()).
///
/// This is the one place that decides reconnecting: the event bus owns one
/// and hands it to its STOMP client, so that both layers count the same
/// attempts and wait the same delays, and every decision, whichever layer
/// asked for it, is told to the policy's listener (the event bus, which
/// announces it on the local bus). Tests set a short first delay.
class ReconnectPolicy {
public:
    using Duration = std::chrono::milliseconds;

    /// Who hears of each decision, as it is made. Either may be empty.
    struct Listener {
        /// A reconnect was decided: it follows after `delay`.
        std::function<void(Duration delay)> attempt;
        /// Reconnecting was given up. The listener may stop whoever asked.
        std::function<void()> gaveUp;
    };
    static constexpr Duration kFirstDelay = zq::limits::kFirstReconnectDelay;
    static constexpr int kMaxAttempts = zq::limits::kMaxReconnectAttempts;

    explicit ReconnectPolicy(Duration firstDelay = kFirstDelay, int maxAttempts = kMaxAttempts)
        : m_firstDelay(firstDelay), m_maxAttempts(maxAttempts) {}

    /// The connection was lost: the delay before the attempt to open it
    /// again, counted as made, or nullopt when it is time to give up. The
    /// listener hears of it before this returns.
    std::optional<Duration> nextAttempt() {
        if (m_attempts >= m_maxAttempts) {
            if (m_listener.gaveUp)
                m_listener.gaveUp();
            return std::nullopt;
        }
        const Duration delay = upcomingDelay();
        ++m_attempts;
        if (m_listener.attempt)
            m_listener.attempt(delay);
        return delay;
    }

    void setListener(Listener listener) { m_listener = std::move(listener); }

    /// A session came up: the next loss waits the first delay again.
    void reset() { m_attempts = 0; }

    /// What the next attempt would wait (with no attempt left too).
    Duration upcomingDelay() const { return m_firstDelay * (std::int64_t(1) << m_attempts); }
    /// Attempts made since the last session (or the start).
    int attempts() const { return m_attempts; }
    /// Whether the next loss gives up.
    bool exhausted() const { return m_attempts >= m_maxAttempts; }

    Duration firstDelay() const { return m_firstDelay; }
    void setFirstDelay(Duration delay) { m_firstDelay = delay; }
    int maxAttempts() const { return m_maxAttempts; }
    void setMaxAttempts(int attempts) { m_maxAttempts = attempts; }

private:
    Duration m_firstDelay;
    int m_maxAttempts;
    int m_attempts = 0;
    Listener m_listener;
};

} // namespace talvik
