/*
 * Runs callbacks once after a delay, on the Qt event loop or on a clock moved by hand. QtScheduler
 * holds a QTimer per handle in a table; ManualScheduler holds the callbacks sorted by due time and
 * then handle, with a second map from handle to due time so that cancel() can rebuild the sort
 * key. Both drop an entry before its callback runs, so a late cancel() finds nothing.
 */
#include "core/scheduler.h"

#include <QElapsedTimer>
#include <QTimer>
#include <unordered_map>

namespace zq {

struct QtScheduler::Impl {
    std::unordered_map<Handle, QTimer*> timers;
    Handle next = 1;
    QElapsedTimer clock;
};

QtScheduler::QtScheduler() : d(std::make_unique<Impl>()) {
    d->clock.start();
}

QtScheduler::~QtScheduler() {
    for (auto& [_, timer] : d->timers)
        delete timer;
}

Scheduler::Handle QtScheduler::singleShot(Duration delay, std::function<void()> fn) {
    Handle handle = d->next++;
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [this, handle, fn = std::move(fn)] {
        auto it = d->timers.find(handle);
        if (it == d->timers.end())
            return;
        // The timer is still emitting timeout here, so it is deleted later, once control is back
        // in the event loop.
        it->second->deleteLater();
        d->timers.erase(it);
        fn();
    });
    d->timers.emplace(handle, timer);
    timer->start(int(delay.count()));
    return handle;
}

void QtScheduler::cancel(Handle handle) {
    auto it = d->timers.find(handle);
    if (it == d->timers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    d->timers.erase(it);
}

std::int64_t QtScheduler::nowMs() const {
    return d->clock.elapsed();
}

std::size_t QtScheduler::pendingCount() const {
    return d->timers.size();
}

std::shared_ptr<Scheduler> Scheduler::system() {
    static std::shared_ptr<Scheduler> scheduler = std::make_shared<QtScheduler>();
    return scheduler;
}

Scheduler::Handle ManualScheduler::singleShot(Duration delay, std::function<void()> fn) {
    Handle handle = m_next++;
    // A negative delay counts as 0: with m_now at 50, -5 falls due at 50.
    std::int64_t due = m_now + std::max<std::int64_t>(0, delay.count());
    m_timers.emplace(Key{due, handle}, std::move(fn));
    m_due.emplace(handle, due);
    return handle;
}

void ManualScheduler::cancel(Handle handle) {
    auto it = m_due.find(handle);
    if (it == m_due.end())
        return;
    m_timers.erase(Key{it->second, handle});
    m_due.erase(it);
}

bool ManualScheduler::runNext() {
    if (m_timers.empty())
        return false;
    auto node = m_timers.extract(m_timers.begin());
    m_due.erase(node.key().handle);
    m_now = std::max(m_now, node.key().due);
    node.mapped()();
    return true;
}

void ManualScheduler::advance(Duration by) {
    std::int64_t until = m_now + by.count();
    // Looks at the first entry afresh each time, so timers added by callbacks count too: from 0,
    // advance(20) runs one due at 10 and one it then adds with delay 5, at 15.
    while (!m_timers.empty() && m_timers.begin()->first.due <= until)
        runNext();
    m_now = until;
}

std::int64_t ManualScheduler::nextDelayMs() const {
    return m_timers.empty() ? -1 : m_timers.begin()->first.due - m_now;
}

} // namespace zq
