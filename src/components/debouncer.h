#pragma once

#include "core/scheduler.h"

#include <functional>
#include <memory>

namespace zq {

/// Runs only the last of a burst of actions, once `delay` has passed without
/// a newer one (for filter input typed key by key).
class Debouncer {
public:
    explicit Debouncer(Scheduler::Duration delay = std::chrono::milliseconds(300),
                       std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~Debouncer();
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    /// Replaces any pending action with `action`, due after the delay.
    void run(std::function<void()> action);
    void cancel();
    bool isPending() const { return m_handle != 0; }
    Scheduler::Duration delay() const { return m_delay; }

private:
    Scheduler::Duration m_delay;
    std::shared_ptr<Scheduler> m_scheduler;
    Scheduler::Handle m_handle = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace zq
