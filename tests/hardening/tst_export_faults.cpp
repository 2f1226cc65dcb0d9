// The whole export against a dev server told to misbehave: each fault ends
// in a clear outcome (a finished export or a failure with a message) within
// a bounded time, and no data is lost.

#include "app/export_fixture.h"
#include "app/exporter/export_file.h"
#include "app/exporter/export_workflow.h"
#include "core/service_registry.h"
#include "support/log_capture.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <unistd.h>

using zelv::ExportWorkflow;
using zq::test::DevServer;

namespace {

constexpr int kExportTimeoutMs = 30000;

/// Takes away the right to write into `dir` while alive. As root, where
/// permissions do not bind, the process's effective user becomes "nobody"
/// instead.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(QString dir) : m_dir(std::move(dir)) {
        QFile::setPermissions(m_dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        if (geteuid() == 0)
            m_wasRoot = seteuid(65534) == 0;
    }
    ~ReadOnlyFolder() {
        if (m_wasRoot && seteuid(0) != 0)
            qFatal("could not become root again");
        QFile::setPermissions(m_dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

private:
    QString m_dir;
    bool m_wasRoot = false;
};

} // namespace

class TestExportFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<zelv::test::WorkflowRun> m_run;

    void startWorkflow(const DevServer& server, bool useRestApi = false) {
        m_run.reset(); // its end clears the registrations the new run makes
        m_run = std::make_unique<zelv::test::WorkflowRun>(server, "faults", useRestApi);
    }
    void signIn() { m_run->signIn(); }
    QString outputPath() const { return m_run->outputPath(); }
    /// The rows of one clean export of the sample data set.
    static QByteArray referenceRows() { return zelv::test::sampleExportRows(kExportTimeoutMs); }
    QStringList filesInOutput() const {
        return QDir(m_run->outDir.path()).entryList(QDir::Files | QDir::Hidden);
    }

private slots:
    void cleanup() { m_run.reset(); }

    // The WebSocket dropped in the middle of the export: the requests under
    // way fail at once, the run is tried again on the reconnected session,
    // which writes the whole file; one sign-out, one successful end.
    void webSocketDroppedMidExport() {
        const QByteArray reference = referenceRows();
        QVERIFY(!reference.isEmpty());
        DevServer server;
        // CONNECT, the customer request (subscribe, send, unsubscribe), then
        // dropped at the users request; the next WebSocket is left alone.
        QVERIFY2(server.start({"--drop-after", "5", "--drop-once"}),
                 qPrintable(server.errorString()));
        startWorkflow(server);
        QStringList progress;
        connect(m_run->workflow.get(), &ExportWorkflow::progress, this,
                [&](const QString& line) { progress << line; });
        signIn();
        QTRY_COMPARE_WITH_TIMEOUT(m_run->finished.count(), 1, kExportTimeoutMs);
        QVERIFY2(m_run->finished.at(0).at(0).toBool(), qPrintable(m_run->events()));
        QCOMPARE(m_run->failed.count(), 0);
        QCOMPARE(m_run->signedOut.count(), 1);
        QVERIFY2(progress.join('\n').contains("trying again (attempt 2 of 3)"),
                 qPrintable(progress.join('\n')));
        QCOMPARE(m_run->generated.count(), 1);
        QCOMPARE(zelv::test::readFile(outputPath()), reference);
        QCOMPARE(filesInOutput(), QStringList{QFileInfo(outputPath()).fileName()});
        QVERIFY(server.log().contains("dropped after 5 frames"));
    }

    // Every reply held back: the export still completes, on both roads.
    void slowServer_data() {
        QTest::addColumn<bool>("useRestApi");
        QTest::newRow("websocket") << false;
        QTest::newRow("rest") << true;
    }
    void slowServer() {
        QFETCH(bool, useRestApi);
        const QByteArray reference = referenceRows();
        QVERIFY(!reference.isEmpty());
        DevServer server;
        QVERIFY2(server.start({"--delay", "400"}), qPrintable(server.errorString()));
        startWorkflow(server, useRestApi);
        signIn();
        QTRY_COMPARE_WITH_TIMEOUT(m_run->signedOut.count(), 1, kExportTimeoutMs);
        QCOMPARE(m_run->failed.count(), 0);
        QCOMPARE(zelv::test::readFile(outputPath()), reference);
        QCOMPARE(m_run->configuration->useRestApi(), useRestApi);
    }

    // Every wait of a session has its bound, and the session signs out (or
    // gives the sign-out up) within it; short bounds here, the same code.
    void boundedWaits_data() {
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<bool>("useRestApi");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");        ///< in finished()'s message
        QTest::addColumn<QString>("signOutFailure"); ///< empty: signed out
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<QString>("logBefore"); ///< in the server log before the sign-out
        QTest::newRow("sign-out unanswered")
            << QStringList{"--stall-on", "zq.authentication.logout"} << false << true << ""
            << "No answer to the sign-out within 1 s" << 6000 << "";
        QTest::newRow("sign-out refused: one warning")
            << QStringList{"--error-on", "zq.authentication.logout"} << false << true << ""
            << "Refused by the fault switch" << 6000 << "";
        QTest::newRow("event bus never connects")
            << QStringList{"--ignore-connect"} << false << false
            << "The event bus did not connect within 1 s"
            << "" << 6000 << "";
        QTest::newRow("error report unanswered: sign-out after the report wait")
            << QStringList{"--refuse-upgrade", "--stall-on",
                           "zq.system.routines.log.client.exception"}
            << false << true << ""
            << "" << 8000 << "zq.system.routines.log.client.exception";
    }
    void boundedWaits() {
        QFETCH(QStringList, serverArgs);
        QFETCH(bool, useRestApi);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(QString, signOutFailure);
        QFETCH(int, boundMs);
        QFETCH(QString, logBefore);
        DevServer server;
        QVERIFY2(server.start(serverArgs), qPrintable(server.errorString()));
        startWorkflow(server, useRestApi);
        auto limits = m_run->workflow->limits();
        limits.signOutWait = std::chrono::seconds(1);
        limits.connectWait = std::chrono::seconds(1);
        limits.reportWait = std::chrono::seconds(1);
        m_run->workflow->setLimits(limits);
        zq::test::LogCapture log("ExportWorkflow", zq::Level::WARNING);
        QElapsedTimer clock;
        clock.start();
        signIn();
        QTRY_COMPARE_WITH_TIMEOUT(m_run->finished.count(), 1, kExportTimeoutMs);
        const QString report = m_run->events() + "\n" + QString::fromUtf8(server.log());
        QVERIFY2(clock.elapsed() < boundMs, qPrintable(report));
        QVERIFY2(m_run->finished.at(0).at(0).toBool() == ok, qPrintable(report));
        QVERIFY2(m_run->finished.at(0).at(1).toString().contains(message), qPrintable(report));
        const QByteArray serverLog = server.log();
        QVERIFY2(serverLog.count("zq.authentication.logout") == 1, qPrintable(report));
        if (signOutFailure.isEmpty()) {
            QCOMPARE(m_run->signedOut.count(), 1);
        } else {
            QCOMPARE(m_run->signOutFailed.count(), 1);
            QVERIFY2(m_run->signOutFailed.at(0).at(0).toString().contains(signOutFailure),
                     qPrintable(report));
            int warnings = 0;
            for (const auto& line : log.messages(zq::Level::WARNING))
                warnings += line.find("sign-out") != std::string::npos;
            QCOMPARE(warnings, 1);
        }
        if (!logBefore.isEmpty()) {
            const qsizetype before = serverLog.indexOf(logBefore.toUtf8());
            QVERIFY2(before >= 0 && before < serverLog.indexOf("zq.authentication.logout"),
                     qPrintable(report));
            // Nothing is sent after the sign-out.
            QVERIFY2(serverLog.count(logBefore.toUtf8()) == 1, qPrintable(report));
        }
    }

    // An output folder that cannot be written to: a clear failure before
    // anything is signed in, and the file an earlier export wrote there is
    // kept as it was.
    void outputFolderNotWritable() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server);
        signIn();
        QTRY_COMPARE_WITH_TIMEOUT(m_run->signedOut.count(), 1, kExportTimeoutMs);
        const QByteArray earlier = zelv::test::readFile(outputPath());
        QVERIFY(!earlier.isEmpty() && earlier != "<missing>");
        QCOMPARE(m_run->failed.count(), 0);

        const int signIns = server.log().count("authentication/login");
        {
            ReadOnlyFolder readOnly(m_run->outDir.path());
            signIn();
            QTRY_COMPARE_WITH_TIMEOUT(m_run->finished.count(), 2, kExportTimeoutMs);
        }
        const QString message = m_run->finished.at(1).at(1).toString();
        QVERIFY2(message.contains("Cannot write into the output folder " + m_run->outDir.path()),
                 qPrintable(message));
        QCOMPARE(m_run->failed.count(), 1);
        QCOMPARE(server.log().count("authentication/login"), signIns);
        QCOMPARE(m_run->generated.count(), 1);
        QCOMPARE(zelv::test::readFile(outputPath()), earlier);
        QCOMPARE(filesInOutput(), QStringList{QFileInfo(outputPath()).fileName()});
    }
};

QTEST_GUILESS_MAIN(TestExportFaults)
#include "tst_export_faults.moc"
