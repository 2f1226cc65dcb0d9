/*
 * Counts running work; the end that brings the count to zero completes every stored waiter with
 * true.
 */
#include "core/in_flight.h"

#include <algorithm>
#include <utility>

namespace zq {

void InFlight::leave() {
    if (--m_count > 0)
        return;
    for (Completer<bool>& waiter : std::exchange(m_waiters, {}))
        waiter.complete(true);
}

QCoro::Task<void> InFlight::settled() {
    if (m_count == 0)
        co_return;
    Completer<bool> ended;
    m_waiters.push_back(ended);
    co_await ended.future();
}

QCoro::Task<bool> InFlight::settled(std::chrono::milliseconds bound,
                                    std::shared_ptr<Scheduler> scheduler) {
    if (m_count == 0)
        co_return true;
    Completer<bool> ended;
    // Those that gave up earlier are dropped here rather than kept until the
    // count next reaches zero.
    std::erase_if(m_waiters, [](const Completer<bool>& waiter) { return waiter.isCompleted(); });
    m_waiters.push_back(ended);
    // The timer and m_waiters share one completion, so whichever comes first decides the result
    // and the other is ignored.
    const Scheduler::Handle giveUp =
        scheduler->singleShot(bound, [ended]() mutable { ended.complete(false); });
    // Resuming is a queued step, so new work may have started: true means zero was reached, not
    // that it still holds.
    const bool result = co_await ended.future();
    scheduler->cancel(giveUp);
    co_return result;
}

} // namespace zq
