// The export through a relay that breaks one connection in the middle of a
// reply, on each road: a connection that ends inside a reply is a lost
// connection, never a complete body; the run is tried again and writes the
// whole file, and the session is closed once.

#include "app/export_fixture.h"
#include "app/exporter/export_workflow.h"
#include "support/dev_server.h"
#include "support/fault_proxy.h"
#include "talvik_api/api/http.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTest>

using zq::test::DevServer;
using zq::test::FaultProxy;

Q_DECLARE_METATYPE(FaultProxy::Fault)

namespace {

constexpr int kExportTimeoutMs = 30000;

/// The first connection of a relay that carries `afterBytes` of the server's
/// breaks there; later ones are left alone. (Over REST each request has a
/// connection of its own: the one broken is the first reply that large.)
FaultProxy::Planner firstToReach(const FaultProxy& proxy, FaultProxy::Fault fault,
                                 qint64 afterBytes) {
    return [&proxy, fault, afterBytes](int) {
        return proxy.struck(fault) == 0 ? FaultProxy::Plan{fault, afterBytes} : FaultProxy::Plan{};
    };
}

} // namespace

class TestExportCuts : public QObject {
    Q_OBJECT

    /// A dev server with short heart-beats, reached through one relay per road.
    struct Relayed {
        DevServer server;
        FaultProxy restProxy, stompProxy;
        QUrl rest, socket;
        bool start(const QStringList& serverArgs = {}) {
            if (!server.start(QStringList{"--heart-beat", "300"} + serverArgs) ||
                !restProxy.listen(QHostAddress::LocalHost, server.restPort()) ||
                !stompProxy.listen(QHostAddress::LocalHost, server.stompPort()))
                return false;
            rest = server.restUrl();
            socket = server.socketUrl();
            rest.setPort(restProxy.port());
            socket.setPort(stompProxy.port());
            return true;
        }
    };

    /// A run through the relays, its stalls found within a second or two.
    static std::unique_ptr<zelv::test::WorkflowRun> makeRun(const Relayed& relayed,
                                                            bool useRestApi) {
        auto run = std::make_unique<zelv::test::WorkflowRun>(relayed.rest, relayed.socket, "cuts",
                                                             useRestApi);
        if (auto bus = std::dynamic_pointer_cast<talvik::VertxEventBusSTOMP>(
                zq::ServiceRegistry::instance().get<talvik::VertxEventBus>()))
            bus->setHeartbeats(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
        return run;
    }

    static QByteArray referenceRows() { return zelv::test::sampleExportRows(kExportTimeoutMs); }

    static int countLines(const QList<QByteArray>& lines, const QByteArray& a,
                          const QByteArray& b) {
        return int(std::count_if(lines.cbegin(), lines.cend(), [&](const QByteArray& line) {
            return line.contains(a) && line.contains(b);
        }));
    }

private slots:
    // A stalled connection is given up after 1.5 s, not 2 minutes.
    void init() {
        talvik::HttpTransport::Settings settings;
        settings.stallTimeout = std::chrono::milliseconds(1500);
        talvik::HttpTransport::shared()->setSettings(settings);
    }
    void cleanup() { talvik::HttpTransport::shared()->setSettings({}); }

    // One connection breaks inside a reply (the sign-in's, the customer's or
    // the users'): the request is tried again on a new connection and the
    // run writes the same file as a clean one, signed out once.
    void brokenOnce_data() {
        QTest::addColumn<bool>("useRestApi");
        QTest::addColumn<bool>("onRest"); ///< the REST relay breaks, else the WebSocket's
        QTest::addColumn<FaultProxy::Fault>("fault");
        QTest::addColumn<qint64>("afterBytes");
        for (auto fault :
             {FaultProxy::Fault::Cut, FaultProxy::Fault::Reset, FaultProxy::Fault::Stall}) {
            const char* name = FaultProxy::nameOf(fault);
            // Inside the sign-in reply, the first one over REST.
            QTest::addRow("sign-in reply, %s", name) << true << true << fault << qint64(200);
            QTest::addRow("sign-in reply before the WebSocket, %s", name)
                << false << true << fault << qint64(200);
            for (qint64 after : {qint64(1500), qint64(6000)}) {
                QTest::addRow("rest, %s after %lld bytes", name, after)
                    << true << true << fault << after;
                QTest::addRow("websocket, %s after %lld bytes", name, after)
                    << false << false << fault << after;
            }
        }
    }
    void brokenOnce() {
        QFETCH(bool, useRestApi);
        QFETCH(bool, onRest);
        QFETCH(FaultProxy::Fault, fault);
        QFETCH(qint64, afterBytes);
        const QByteArray reference = referenceRows();
        QVERIFY(!reference.isEmpty());
        Relayed relayed;
        QVERIFY2(relayed.start(), qPrintable(relayed.server.errorString()));
        FaultProxy& broken = onRest ? relayed.restProxy : relayed.stompProxy;
        broken.setPlanner(firstToReach(broken, fault, afterBytes));
        auto run = makeRun(relayed, useRestApi);
        QStringList progress;
        connect(run->workflow.get(), &zelv::ExportWorkflow::progress, this,
                [&](const QString& line) { progress << line; });
        run->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(run->finished.count(), 1, kExportTimeoutMs);
        QCOMPARE(broken.struck(fault), 1);
        QVERIFY2(run->finished.at(0).at(0).toBool(), qPrintable(run->events()));
        QVERIFY2(progress.join('\n').contains("trying again (attempt 2 of 3)"),
                 qPrintable(progress.join('\n')));
        QCOMPARE(run->signedOut.count(), 1);
        QCOMPARE(zelv::test::readFile(run->outputPath()), reference);
        run.reset();
        QCOMPARE(countLines(relayed.server.logLines(), "zq.authentication.logout", "-> "), 1);
    }

    // Every connection breaks: the sign-in, or the export, gives up after
    // its attempts and says how many there were.
    void brokenEveryTime_data() {
        QTest::addColumn<qint64>("afterBytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("inside the sign-in reply")
            << qint64(200)
            << "HTTP request to http://127.0.0.1:%1 failed: the server closed the connection "
               "before the reply was complete (3 attempts)";
        QTest::newRow("inside the users reply")
            << qint64(3000)
            << "The users request failed: HTTP request to http://127.0.0.1:%1 failed: the "
               "server closed the connection before the reply was complete (3 attempts)";
    }
    void brokenEveryTime() {
        QFETCH(qint64, afterBytes);
        QFETCH(QString, message);
        Relayed relayed;
        QVERIFY2(relayed.start(), qPrintable(relayed.server.errorString()));
        relayed.restProxy.setPlan({FaultProxy::Fault::Cut, afterBytes});
        auto run = makeRun(relayed, true);
        run->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(run->finished.count(), 1, kExportTimeoutMs);
        QVERIFY(!run->finished.at(0).at(0).toBool());
        const QString outcome = run->finished.at(0).at(1).toString();
        QVERIFY2(outcome.contains(message.arg(relayed.restProxy.port())), qPrintable(outcome));
        QVERIFY(relayed.restProxy.struck(FaultProxy::Fault::Cut) >= 3);
        run.reset();
        QCOMPARE(countLines(relayed.server.logLines(), "zq.authentication.logout", "->"),
                 afterBytes < 1000 ? 0 : 1);
    }

    // The sign-out reached the server, which closed the session, and the
    // WebSocket dropped before its answer: no second sign-out goes over
    // REST (it would be refused), and the outcome says what is known.
    void signOutSentOnce() {
        Relayed relayed;
        QVERIFY2(relayed.start({"--drop-after-on", "zq.authentication.logout"}),
                 qPrintable(relayed.server.errorString()));
        auto run = makeRun(relayed, false);
        run->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(run->finished.count(), 1, kExportTimeoutMs);
        QVERIFY2(run->finished.at(0).at(0).toBool(), qPrintable(run->events()));
        QCOMPARE(run->signedOut.count(), 0);
        QCOMPARE(run->signOutFailed.count(), 1);
        QCOMPARE(run->signOutFailed.at(0).at(0).toString(),
                 "the sign-out was sent; no answer before the connection closed");
        run.reset();
        const QList<QByteArray> lines = relayed.server.logLines();
        QCOMPARE(countLines(lines, "in place of the reply (fault switch)", ""), 1);
        QCOMPARE(countLines(lines, "zq.authentication.logout", "->"), 1);
    }

    // A session cancelled while its sign-out then loses its answer says so
    // in its outcome, not that the sign-out failed.
    void cancelledSignOutUnanswered() {
        Relayed relayed;
        QVERIFY2(relayed.start({"--drop-after-on", "zq.authentication.logout", "--stall-on",
                                "zq.user.persister.get.users"}),
                 qPrintable(relayed.server.errorString()));
        auto run = makeRun(relayed, false);
        run->signIn();
        QVERIFY(!relayed.server
                     .waitForLogLine(QRegularExpression("get.users.*stalled"), kExportTimeoutMs)
                     .isEmpty());
        run->workflow->cancel(QStringLiteral("stopped"));
        QTRY_COMPARE_WITH_TIMEOUT(run->finished.count(), 1, kExportTimeoutMs);
        QCOMPARE(run->finished.at(0).at(1).toString(),
                 "stopped; the sign-out was sent; no answer before the connection closed");
        run.reset();
        QCOMPARE(countLines(relayed.server.logLines(), "zq.authentication.logout", "->"), 1);
    }
};

QTEST_GUILESS_MAIN(TestExportCuts)
#include "tst_export_cuts.moc"
