#include "core/background.h"

#include "core/cancellation.h"
#include "core/completer.h"

#include <QCoreApplication>
#include <QThread>
#include <exception>

namespace zq {

void ThreadStop::stop(const std::string& reason) {
    if (m_stopped.load(std::memory_order_relaxed))
        return;
    m_reason = reason;
    m_stopped.store(true, std::memory_order_release);
}

void ThreadStop::throwIfStopped() const {
    if (stopped())
        throw CancelledError(m_reason);
}

QCoro::Task<void> runInBackground(std::function<void()> job) {
    Completer<void> done;
    auto failure = std::make_shared<std::exception_ptr>();
    QThread* thread = QThread::create([job = std::move(job), failure] {
        try {
            job();
        } catch (...) {
            *failure = std::current_exception();
        }
    });
    thread->setObjectName(QStringLiteral("zq background job"));
    // Its end is heard on this thread (the application object lives here),
    // after whatever the job handed over before it ended; the thread object
    // goes at once, not at a later deferred delete that a test may never run.
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(),
                     [thread, done, failure]() mutable {
                         thread->wait();
                         delete thread;
                         if (*failure)
                             done.fail(*failure);
                         else
                             done.complete();
                     });
    thread->start();
    co_await done.future();
}

} // namespace zq
