/*
 * Checks timers and one-shot results without assuming when a callback runs. The manual scheduler's
 * clock moves only through advance(), so those tests compare exact times and counts. The Qt
 * scheduler and the completer need a running event loop, which the QTRY macros spin until the
 * condition holds.
 */
#include "core/completer.h"
#include "core/scheduler.h"

#include <QTest>

using namespace std::chrono_literals;

class TestScheduler : public QObject {
    Q_OBJECT
private slots:
    void manualRunsDueTimersInOrder() {
        zq::ManualScheduler s;
        QStringList fired;
        s.singleShot(20ms, [&] { fired << "b"; });
        s.singleShot(10ms, [&] { fired << "a"; });
        auto cancelled = s.singleShot(15ms, [&] { fired << "x"; });
        // Due at 20 ms like "b", so the final a, b, c also fixes that equal due times fire in
        // scheduling order.
        s.singleShot(20ms, [&] { fired << "c"; });
        s.cancel(cancelled);
        s.advance(19ms);
        QCOMPARE(fired, QStringList{"a"});
        s.advance(1ms);
        QCOMPARE(fired, (QStringList{"a", "b", "c"}));
        QCOMPARE(s.nowMs(), 20);
        QCOMPARE(s.pendingCount(), 0u);
    }

    void timerScheduledByATimerRunsInTheSameAdvance() {
        zq::ManualScheduler s;
        int runs = 0;
        s.singleShot(5ms, [&] {
            ++runs;
            // Scheduled when the clock reads 5, so due at 10; were the clock already at 10 here,
            // it would be due at 15 and runs would stay 1.
            s.singleShot(5ms, [&] { ++runs; });
        });
        s.advance(10ms);
        QCOMPARE(runs, 2);
    }

    void qtSchedulerFiresAndCancels() {
        zq::QtScheduler s;
        bool fired = false, cancelledFired = false;
        s.singleShot(1ms, [&] { fired = true; });
        s.cancel(s.singleShot(1ms, [&] { cancelledFired = true; }));
        QTRY_VERIFY_WITH_TIMEOUT(fired, 2000);
        QVERIFY(!cancelledFired);
        QCOMPARE(s.pendingCount(), 0u);
    }

    void completerResumesAwaiterLaterAndOnlyOnce() {
        zq::Completer<int> c;
        int got = 0;
        // The lambda takes parameters rather than captures: they live in the coroutine frame,
        // while the lambda object dies with this statement.
        auto task = [](zq::CompletionFuture<int> f, int* out) -> QCoro::Task<> {
            *out = co_await f;
        }(c.future(), &got);
        QVERIFY(c.complete(7));
        QVERIFY(!c.complete(8));
        QCOMPARE(got, 0); // resumed on the event loop, not inside complete()
        QTRY_COMPARE(got, 7);
    }

    void completerCarriesFailure() {
        zq::Completer<void> c;
        QString message;
        auto task = [](zq::CompletionFuture<void> f, QString* out) -> QCoro::Task<> {
            try {
                co_await f;
            } catch (const std::exception& e) {
                *out = e.what();
            }
        }(c.future(), &message);
        c.fail(std::runtime_error("boom"));
        QTRY_COMPARE(message, QString("boom"));
    }
};

QTEST_GUILESS_MAIN(TestScheduler)
#include "tst_scheduler.moc"
