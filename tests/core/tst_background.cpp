// Jobs on a thread of their own: a thread that cannot be started is an
// error, a cancel ends the wait for a job at once (the job goes on until it
// stops), and the job is joined later, with its outcome.

#include "core/background_p.h"
#include "core/cancellation.h"
#include "core/errors.h"

#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <poll.h>

namespace {

/// Waits for a job and says how it ended: "done", or what it threw.
QCoro::Task<> waitFor(std::shared_ptr<zq::BackgroundJob> job, zq::CancelToken token,
                      QString* outcome) {
    try {
        co_await job->wait(token);
        *outcome = QStringLiteral("done");
    } catch (const zq::CancelledError& e) {
        *outcome = QStringLiteral("cancelled: ") + e.what();
    } catch (const std::exception& e) {
        *outcome = QStringLiteral("failed: ") + e.what();
    }
}

} // namespace

class TestBackground : public QObject {
    Q_OBJECT
private slots:
    void cleanup() {
        zq::internal::setBackgroundStackSize(0);
        QVERIFY(zq::waitForBackgroundJobs(std::chrono::seconds(5)));
    }

    // A session that waited for a thread that never started would wait for
    // ever: the start says so instead, and nothing counts as running.
    void threadThatCannotStartIsAnError() {
        zq::internal::setBackgroundStackSize(1);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("QThread::start"));
        std::atomic<bool> ran{false};
        QVERIFY_THROWS_EXCEPTION(zq::Error, zq::BackgroundJob::start([&ran] { ran = true; }));
        QCOMPARE(zq::backgroundJobsRunning(), 0);
        QVERIFY(!ran);
    }

    // A cancel ends the wait while the job still runs (it waits for a reader,
    // say); the stop wakes the job, and a wait without a token then joins it
    // and hears what it threw. A job that ends on its own is waited for.
    void waitEndsAtACancelAndJoinsLater_data() {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("firstOutcome");
        QTest::addColumn<QString>("joinedOutcome");
        QTest::newRow("cancelled") << true << "cancelled: stop now" << "cancelled: stop now";
        QTest::newRow("not cancelled") << false << "done" << "done";
    }
    void waitEndsAtACancelAndJoinsLater() {
        QFETCH(bool, cancel);
        QFETCH(QString, firstOutcome);
        QFETCH(QString, joinedOutcome);
        auto stop = std::make_shared<zq::ThreadStop>();
        auto job = zq::BackgroundJob::start([stop, cancel] {
            if (!cancel)
                return;
            // Blocked until woken, as a write to a reader that does not read.
            pollfd wait{stop->wakeUp().descriptor(), POLLIN, 0};
            ::poll(&wait, 1, 10000);
            stop->throwIfStopped();
        });
        zq::CancelSource source;
        QString first;
        waitFor(job, source.token(), &first);
        if (cancel) {
            source.cancel("stop now");
            QTRY_COMPARE_WITH_TIMEOUT(first, firstOutcome, 2000);
            QVERIFY(!job->isOver());
            QCOMPARE(zq::backgroundJobsRunning(), 1);
            stop->stop("stop now");
        }
        QString joined;
        waitFor(job, {}, &joined);
        QTRY_COMPARE_WITH_TIMEOUT(joined, joinedOutcome, 5000);
        QCOMPARE(first, firstOutcome);
        QVERIFY(job->isOver());
        QCOMPARE(zq::backgroundJobsRunning(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBackground)
#include "tst_background.moc"
