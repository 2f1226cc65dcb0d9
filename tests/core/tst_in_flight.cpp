// The count of work under way and the wait for its end: a waiter wakes when
// the last piece ends, not the first, gives up at its bound on the injected
// clock, and resumes only after the end that woke it has returned.
#include "core/in_flight.h"
#include "core/scheduler.h"

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <optional>

namespace {

// Runs a task and keeps its outcome, so that the test can look at it
// between steps of the event loop.
struct Outcome {
    std::optional<bool> value;
};

QCoro::Task<void> keep(QCoro::Task<bool> task, std::shared_ptr<Outcome> outcome) {
    outcome->value = co_await std::move(task);
}

std::shared_ptr<Outcome> start(QCoro::Task<bool> task) {
    auto outcome = std::make_shared<Outcome>();
    keep(std::move(task), outcome);
    return outcome;
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestInFlight : public QObject {
    Q_OBJECT
private slots:
    void noneUnderWayCompletesAtOnce() {
        zq::InFlight counter;
        auto clock = std::make_shared<zq::ManualScheduler>();
        auto waited = start(counter.settled(std::chrono::seconds(5), clock));
        QCOMPARE(waited->value, std::optional<bool>(true));
        QCOMPARE(clock->pendingCount(), std::size_t(0));
    }

    void lastEndWakesEveryWaiter() {
        zq::InFlight counter;
        auto clock = std::make_shared<zq::ManualScheduler>();
        auto first = std::make_unique<zq::InFlight::Scope>(counter);
        auto second = std::make_unique<zq::InFlight::Scope>(counter);
        QCOMPARE(counter.count(), 2);
        auto bounded = start(counter.settled(std::chrono::seconds(5), clock));
        auto unbounded = std::make_shared<bool>(false);
        [](zq::InFlight& c, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await c.settled();
            *done = true;
        }(counter, unbounded);

        first.reset();
        settle();
        QVERIFY(!bounded->value);
        QVERIFY(!*unbounded);

        second.reset();
        // Not inside the end that woke them: on a later step.
        QVERIFY(!bounded->value);
        settle();
        QCOMPARE(bounded->value, std::optional<bool>(true));
        QVERIFY(*unbounded);
        QCOMPARE(counter.count(), 0);
        // Its time-out went with it.
        QCOMPARE(clock->pendingCount(), std::size_t(0));
    }

    void givesUpAtItsBound() {
        zq::InFlight counter;
        auto clock = std::make_shared<zq::ManualScheduler>();
        auto stuck = std::make_unique<zq::InFlight::Scope>(counter);
        auto waited = start(counter.settled(std::chrono::seconds(5), clock));
        clock->advance(std::chrono::milliseconds(4999));
        settle();
        QVERIFY(!waited->value);
        clock->advance(std::chrono::milliseconds(1));
        settle();
        QCOMPARE(waited->value, std::optional<bool>(false));

        // A later wait still wakes when the work ends.
        auto again = start(counter.settled(std::chrono::seconds(5), clock));
        stuck.reset();
        settle();
        QCOMPARE(again->value, std::optional<bool>(true));
    }
};

QTEST_GUILESS_MAIN(TestInFlight)
#include "tst_in_flight.moc"
