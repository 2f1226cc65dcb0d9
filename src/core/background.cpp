#include "core/background_p.h"
#include "core/completer.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace zq {

namespace {

std::mutex g_runningMutex;
std::condition_variable g_runningChanged;
int g_running = 0;
std::atomic<std::size_t> g_stackSize{0};

void countRunning(int change) {
    {
        const std::lock_guard lock(g_runningMutex);
        g_running += change;
    }
    g_runningChanged.notify_all();
}

} // namespace

struct BackgroundJob::State {
    bool over = false;
    std::exception_ptr failure;
    /// The waits for its end.
    std::vector<Completer<void>> waiters;

    void end() {
        over = true;
        for (Completer<void>& waiter : std::exchange(waiters, {}))
            waiter.complete();
    }
};

void ThreadStop::stop(const std::string& reason) {
    if (m_stopped.load(std::memory_order_relaxed))
        return;
    m_reason = reason;
    m_stopped.store(true, std::memory_order_release);
    m_wake.raise();
}

void ThreadStop::throwIfStopped() const {
    if (stopped())
        throw CancelledError(m_reason);
}

std::shared_ptr<BackgroundJob> BackgroundJob::start(std::function<void()> job) {
    auto state = std::make_shared<State>();
    // The outcome is written on the job's thread and read on this one only
    // after the thread ended.
    auto failure = std::make_shared<std::exception_ptr>();
    QThread* thread = QThread::create([job = std::move(job), failure] {
        try {
            job();
        } catch (...) {
            *failure = std::current_exception();
        }
        countRunning(-1);
    });
    thread->setObjectName(QStringLiteral("zq background job"));
    if (const std::size_t stack = g_stackSize.load())
        thread->setStackSize(uint(std::min<std::size_t>(stack, UINT_MAX)));
    // Its end is heard on this thread (the application object lives here),
    // after whatever the job handed over before it ended; the thread object
    // goes at once, not at a later deferred delete that a test may never run.
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(),
                     [thread, state, failure] {
                         thread->wait();
                         delete thread;
                         state->failure = *failure;
                         state->end();
                     });
    countRunning(1);
    thread->start();
    // A thread that could not be made is neither running nor finished.
    if (!thread->isRunning() && !thread->isFinished()) {
        delete thread;
        countRunning(-1);
        throw Error("Cannot start a thread for the work");
    }
    return std::make_shared<BackgroundJob>(std::move(state));
}

bool BackgroundJob::isOver() const {
    return m_state->over;
}

QCoro::Task<void> BackgroundJob::wait(CancelToken token) {
    // Held here: the job's state outlives this wait however it ends.
    const std::shared_ptr<State> state = m_state;
    if (!state->over) {
        Completer<void> gate;
        state->waiters.push_back(gate);
        CancelToken::Registration stopWaiting;
        if (token.isCancelled())
            gate.fail(CancelledError(token.reason()));
        else
            stopWaiting = token.onCancel([gate](const std::string& reason) mutable {
                gate.fail(CancelledError(reason));
            });
        co_await gate.future();
    }
    if (state->failure)
        std::rethrow_exception(state->failure);
}

QCoro::Task<void> runInBackground(std::function<void()> job) {
    const std::shared_ptr<BackgroundJob> started = BackgroundJob::start(std::move(job));
    co_await started->wait();
}

int backgroundJobsRunning() {
    const std::lock_guard lock(g_runningMutex);
    return g_running;
}

bool waitForBackgroundJobs(std::chrono::milliseconds bound) {
    std::unique_lock lock(g_runningMutex);
    return g_runningChanged.wait_for(lock, bound, [] { return g_running == 0; });
}

namespace internal {
void setBackgroundStackSize(std::size_t bytes) {
    g_stackSize = bytes;
}
} // namespace internal

} // namespace zq
