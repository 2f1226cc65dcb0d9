#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zq {

/// One-shot timers behind an interface, so that reconnect delays, heart-beats
/// and time-outs can be driven by a manual clock in tests.
class Scheduler {
public:
    using Handle = std::uint64_t; ///< 0 is never a live timer
    using Duration = std::chrono::milliseconds;

    virtual ~Scheduler() = default;
    /// Runs `fn` once after `delay` on the event loop. A zero delay still runs later.
    virtual Handle singleShot(Duration delay, std::function<void()> fn) = 0;
    /// Cancels a timer that has not fired; a stale or 0 handle is ignored.
    virtual void cancel(Handle handle) = 0;
    /// Milliseconds on this scheduler's clock (monotonic).
    virtual std::int64_t nowMs() const = 0;

    /// The process-wide scheduler on the Qt event loop.
    static std::shared_ptr<Scheduler> system();
};

/// QTimer-based scheduler on the current thread's event loop.
class QtScheduler : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    Handle singleShot(Duration delay, std::function<void()> fn) override;
    void cancel(Handle handle) override;
    std::int64_t nowMs() const override;
    std::size_t pendingCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

/// A scheduler whose clock moves only when the test says so.
class ManualScheduler : public Scheduler {
public:
    Handle singleShot(Duration delay, std::function<void()> fn) override;
    void cancel(Handle handle) override;
    std::int64_t nowMs() const override { return m_now; }

    /// Moves the clock forward, running every timer that falls due, in order.
    void advance(Duration by);
    /// Runs the earliest timer, moving the clock to it; false when none is pending.
    bool runNext();
    std::size_t pendingCount() const { return m_timers.size(); }
    /// The delay of the earliest pending timer from now, or -1 when none.
    std::int64_t nextDelayMs() const;

private:
    struct Key {
        std::int64_t due;
        Handle handle;
        auto operator<=>(const Key&) const = default;
    };
    std::map<Key, std::function<void()>> m_timers;
    std::map<Handle, std::int64_t> m_due;
    std::int64_t m_now = 0;
    Handle m_next = 1;
};

} // namespace zq
