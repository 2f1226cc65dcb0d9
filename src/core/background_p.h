#pragma once

#include "core/cancellation.h"
#include "core/platform_p.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace zq {

/// A cancel that work on another thread can see: the event loop's thread
/// sets it (from a CancelToken's callback, say), the work checks it between
/// its steps, and a wait of the work for a descriptor (a reader that does not
/// read) is woken by it: wait beside wakeUp(). The reason is written before
/// the flag and read after it.
class ThreadStop {
public:
    void stop(const std::string& reason);
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }
    /// Throws CancelledError with the reason once stopped.
    void throwIfStopped() const;
    /// Raised once stopped.
    const platform::WakeUp& wakeUp() const { return m_wake; }

private:
    std::string m_reason;
    std::atomic<bool> m_stopped{false};
    platform::WakeUp m_wake;
};

/// A job on a thread of its own, so that long work (writing the rows of a
/// large export) never holds up the event loop. The job must leave alone what
/// the event loop's thread uses, or hand work to it with a queued call.
///
/// QtConcurrent's thread pool would serve too, but it turns exceptions that
/// are not QExceptions into QUnhandledException; and a thread per job costs
/// nothing next to what such a job does.
class BackgroundJob {
public:
    struct State;

    /// Starts `job` on a new thread; throws zq::Error when no thread can be
    /// started.
    static std::shared_ptr<BackgroundJob> start(std::function<void()> job);

    /// Whether the job is over and its thread ended (as told on the event
    /// loop's thread).
    bool isOver() const;
    /// Resumes on the event loop's thread once the job is over, and re-throws
    /// what it threw; or as soon as `token` is cancelled, with CancelledError:
    /// the job then goes on until it stops on its own (a ThreadStop), and a
    /// later wait() without a token joins it. The wait for the job has no time
    /// limit of its own: a job that can take long checks a ThreadStop.
    QCoro::Task<void> wait(CancelToken token = {});

    explicit BackgroundJob(std::shared_ptr<State> state) : m_state(std::move(state)) {}

private:
    std::shared_ptr<State> m_state;
};

/// Starts `job` and waits for it (BackgroundJob::start(), then wait()).
QCoro::Task<void> runInBackground(std::function<void()> job);

/// How many jobs' threads run now.
int backgroundJobsRunning();
/// Blocks the calling thread until no job's thread runs, at most `bound`;
/// whether none runs. For the end of a program, so that no thread of a job
/// outlives what it uses.
bool waitForBackgroundJobs(std::chrono::milliseconds bound);

namespace internal {
/// For tests: the stack size of the threads started from now on (0: the
/// system's default). A size below the least a thread needs makes the
/// start fail.
void setBackgroundStackSize(std::size_t bytes);
} // namespace internal

} // namespace zq
