// zelv-export against an event bus bridge that turns hostile at each reply:
// each run ends on its own within its bound, with the export when the input
// is legal or once the client has fallen back to the REST gateway after a
// WebSocket error that names the limit, or else with a failure that names
// the limit in its last line; it signs out after signing in, and keeps its
// peak memory (read from its resource usage) under a bound.

#include "app/export_fixture.h"
#include "app/exporter/export_file.h"
#include "app/run_export.h"
#include "support/dev_server.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using zq::test::DevServer;

namespace {

const char* kAddressLogin = "authentication/login";
const char* kAddressLogout = "zq.authentication.logout";

} // namespace

class TestZelvExportHostileStomp : public QObject {
    Q_OBJECT
    QTemporaryDir m_data;
    QString m_large;
    QByteArray m_largeRows;

    QString fileIn(const QString& dir) const {
        return QDir(dir).filePath(zelv::exportFileName("localhost", QDate::currentDate()));
    }

private slots:
    void initTestCase() {
        if (DevServer::binary().isEmpty())
            QSKIP("ZQ_DEVSERVER is not set");
        // About 50 MB of users in one reply.
        m_large = m_data.filePath("large.json");
        const auto generated =
            zq::test::runProgram(DevServer::binary(), {"generate", "--out", m_large, "--users",
                                                       "100000", "--groups", "500"});
        QVERIFY2(generated.exitCode == 0, generated.err.constData());
        // Its rows as the REST gateway gives them.
        DevServer server;
        server.setDataSet(m_large);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir out;
        const auto rest =
            zelv::test::runExport({"--rest", server.restUrl().toString(), "--rest-only",
                                   "--output-dir", out.path(), "--username", DevServer::kDemoUser},
                                  QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(rest.exitCode == 0, rest.err.constData());
        m_largeRows = zelv::test::readFile(fileIn(out.path()));
        QVERIFY(m_largeRows.count('\n') > 90000);
    }

    void hostile_data() {
        QTest::addColumn<QString>("shape");    ///< the dev server's --hostile-stomp
        QTest::addColumn<bool>("large");       ///< the generated data set, not the sample
        QTest::addColumn<QString>("reported"); ///< the WebSocket error the client reported
        QTest::addColumn<int>("boundSeconds");
        QTest::addColumn<int>("peakMiB");
        QTest::addColumn<QStringList>("alsoArgs"); ///< more of the dev server's fault switches
        QTest::addColumn<QString>("failure");      ///< in the last line; "" for the export

        QTest::newRow("header lines without end: REST after a WebSocket error")
            << "header-lines" << false << "STOMP frame with more than 1000 header lines" << 30
            << 512 << QStringList() << "";
        QTest::newRow("64 MiB of heart-beats before each reply: the export")
            << "heart-beats" << false << "" << 15 << 512 << QStringList() << "";
        QTest::newRow("a ping flood while the server does not read: REST after a WebSocket error")
            << "pings" << false
            << "sends pings but does not read: over 1048576 bytes wait to be written" << 30 << 512
            << QStringList() << "";
        QTest::newRow("a large users reply without content-length: streamed")
            << "no-content-length" << true << "" << 60 << 128 << QStringList() << "";
        // Replies that come whole in their frame are bounded as those read
        // through a sink are: what they are, and what is built of them.
        const QString overBudget = "JSON text that takes more than 128 MiB to hold";
        QTest::newRow("a customer reply of 7 MiB of {} without content-length")
            << "no-content-length" << false << "" << 30 << 512
            << QStringList{"--customer-reply", "wide"} << overBudget;
        QTest::newRow("a customer reply of 30 MiB without content-length")
            << "no-content-length" << false << "" << 30 << 512
            << QStringList{"--customer-reply", "large"}
            << "could not be read: a reply body larger than 8 MiB";
        QTest::newRow("users beside 64 MiB of {} without content-length")
            << "no-content-length" << false << "" << 30 << 512
            << QStringList{"--users-reply", "outside-members"}
            << "could not be read: " + overBudget;
        QTest::newRow("users with 5,000,000 distinct groups without content-length")
            << "no-content-length" << false << "" << 30 << 512
            << QStringList{"--users-reply", "many-groups"}
            << "more than 100,000 distinct identifiers in the users' \"userGroups\"";
    }

    void hostile() {
        QFETCH(QString, shape);
        QFETCH(bool, large);
        QFETCH(QString, reported);
        QFETCH(int, boundSeconds);
        QFETCH(int, peakMiB);
        QFETCH(QStringList, alsoArgs);
        QFETCH(QString, failure);

        DevServer server;
        if (large)
            server.setDataSet(m_large);
        QVERIFY2(server.start(QStringList{"--hostile-stomp", shape} + alsoArgs),
                 qPrintable(server.errorString()));
        QTemporaryDir out;
        const auto outcome = zelv::test::runExport(
            {"--rest", server.restUrl().toString(), "--socket", server.socketUrl().toString(),
             "--output-dir", out.path(), "--username", DevServer::kDemoUser},
            QByteArray(DevServer::kDemoPassword) + "\n",
            {.timeoutMs = (boundSeconds + 30) * 1000, .peakMemory = true});
        const QByteArray log = server.log();
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + log.right(20000));

        QVERIFY2(outcome.elapsedMs <= boundSeconds * 1000,
                 qPrintable(QString("took %1 ms\n").arg(outcome.elapsedMs) + report));
        if (failure.isEmpty()) {
            QVERIFY2(outcome.exitCode == 0, qPrintable(report));
            QCOMPARE(outcome.out, fileIn(out.path()).toUtf8() + "\n");
            if (large)
                QVERIFY(zelv::test::readFile(fileIn(out.path())) == m_largeRows);
        } else {
            QVERIFY2(outcome.exitCode == 1, qPrintable(report));
            QVERIFY(!QFileInfo::exists(fileIn(out.path())));
            const QList<QByteArray> lines = outcome.errLines();
            QVERIFY2(!lines.isEmpty() && lines.last().startsWith("Error: ") &&
                         lines.last().contains(failure.toUtf8()),
                     qPrintable(report));
        }
        // Signed in, and signed out once after it.
        const qsizetype login = log.indexOf(kAddressLogin);
        QVERIFY2(login >= 0, qPrintable(report));
        QVERIFY2(log.indexOf(kAddressLogout, login) > login, qPrintable(report));
        QVERIFY2(log.count(kAddressLogout) == 1, qPrintable(report));
        if (reported.isEmpty())
            QVERIFY2(!log.contains("client exception"), qPrintable(report));
        else
            QVERIFY2(log.contains("client exception") && log.contains(reported.toUtf8()),
                     qPrintable(report));
        QVERIFY2(outcome.peakRssKiB > 0, "no peak memory read");
        if (!zq::test::kAddressSanitizer)
            QVERIFY2(outcome.peakRssKiB < qint64(peakMiB) * 1024,
                     qPrintable(QString("peak %1 KiB\n").arg(outcome.peakRssKiB) + report));
        qInfo("%s: %lld ms, peak %lld MiB", qPrintable(shape), outcome.elapsedMs,
              outcome.peakRssKiB / 1024);
    }
};

QTEST_GUILESS_MAIN(TestZelvExportHostileStomp)
#include "tst_zelv_export_hostile_stomp.moc"
