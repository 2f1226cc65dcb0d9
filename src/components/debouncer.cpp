/*
 * Keeps at most one timer waiting: each run cancels it and starts the full delay again, so a newer
 * action replaces a waiting one.
 */
#include "components/debouncer.h"

namespace zq {

Debouncer::Debouncer(Scheduler::Duration delay, std::shared_ptr<Scheduler> scheduler)
    : m_delay(delay), m_scheduler(std::move(scheduler)) {}

Debouncer::~Debouncer() {
    *m_alive = false;
    cancel();
}

void Debouncer::run(std::function<void()> action) {
    cancel();
    std::weak_ptr<bool> alive = m_alive;
    m_handle = m_scheduler->singleShot(m_delay, [this, alive, action = std::move(action)] {
        if (alive.expired() || !*alive.lock())
            return;
        // Cleared before the action, which may call run() itself; clearing afterwards would lose
        // the new handle.
        m_handle = 0;
        action();
    });
}

void Debouncer::cancel() {
    if (m_handle)
        m_scheduler->cancel(m_handle);
    m_handle = 0;
}

} // namespace zq
