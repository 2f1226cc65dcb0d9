#pragma once

#include "core/completer.h"
#include "core/scheduler.h"

#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace zq {

/// Counts pieces of work from their start to their end, however they end
/// (a Scope per piece), and wakes those waiting for the last one to end.
/// The waiters resume on a later step of the event loop, never inside the
/// end of a piece. It must outlive its scopes and its waiters.
class InFlight {
public:
    /// Counts one piece of work for as long as it lives.
    class Scope {
    public:
        explicit Scope(InFlight& counter) : m_counter(counter) { ++m_counter.m_count; }
        ~Scope() { m_counter.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        InFlight& m_counter;
    };

    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    /// The pieces under way.
    int count() const { return m_count; }

    /// Completes once none is under way; at once when none is.
    QCoro::Task<void> settled();
    /// Completes with true once none is under way (at once when none is), or
    /// with false once `bound` has passed on `scheduler` with some still
    /// under way.
    QCoro::Task<bool> settled(std::chrono::milliseconds bound,
                              std::shared_ptr<Scheduler> scheduler = Scheduler::system());

private:
    void leave();

    int m_count = 0;
    std::vector<Completer<bool>> m_waiters;
};

} // namespace zq
