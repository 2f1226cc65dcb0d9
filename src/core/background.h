#pragma once

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace zq {

/// A cancel that work on another thread can see: the event loop's thread
/// sets it (from a CancelToken's callback, say), the work checks it between
/// its steps. The reason is written before the flag and read after it.
class ThreadStop {
public:
    void stop(const std::string& reason);
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }
    /// Throws CancelledError with the reason once stopped.
    void throwIfStopped() const;

private:
    std::string m_reason;
    std::atomic<bool> m_stopped{false};
};

/// Runs `job` on a thread of its own, so that long work (writing the rows of
/// a large export) never holds up the event loop; the caller resumes on the
/// event loop's thread once the job is over, and re-throws what it threw.
/// The job must leave alone what that thread uses, or hand work to it with a
/// queued call. The wait has no time limit of its own: a job that can take
/// long checks a ThreadStop between its steps.
///
/// QtConcurrent's thread pool would serve too, but it turns exceptions that
/// are not QExceptions into QUnhandledException; and a thread per job costs
/// nothing next to what such a job does.
QCoro::Task<void> runInBackground(std::function<void()> job);

} // namespace zq
