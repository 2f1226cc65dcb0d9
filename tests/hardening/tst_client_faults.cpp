// The backend client against a dev server told to misbehave: every fault
// ends in a clear outcome (success or a failure naming what went wrong)
// within a bounded time, and the client stays usable afterwards.

#include "client_fixture.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/exceptions/websocket_frame_too_large_exception.h"
#include "talvik_api/io/stomp/stomp_client.h"

#include <QElapsedTimer>
#include <QTest>

using hardening::Client;
using zq::test::DevServer;

namespace {

constexpr int kReplyTimeoutMs = 20000;

} // namespace

class TestClientFaults : public QObject {
    Q_OBJECT

private slots:
    // A broken REST reply fails the request with an ErrorResult; HTTP 500
    // alone does not, since only the body decides.
    void restReplyFaults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("html page") << "--rest-html" << false;
        QTest::newRow("invalid json") << "--rest-bad-json" << false;
        QTest::newRow("http 500") << "--rest-http-500" << true;
    }
    void restReplyFaults() {
        QFETCH(QString, fault);
        QFETCH(bool, succeeds);
        DevServer server;
        QVERIFY2(server.start({fault}), qPrintable(server.errorString()));
        Client client(server, true);

        std::string error;
        const bool signedIn = client.signIn(&error);
        QCOMPARE(signedIn, succeeds);
        if (!signedIn) {
            // The sign-in reply is just as broken; the request still needs a
            // session identifier of some kind.
            QVERIFY2(error.find("sign-in refused") == 0, error.c_str());
            client.env.user->setSessionId("no-session");
        }

        auto run = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kReplyTimeoutMs);
        if (succeeds) {
            QVERIFY2(run->value, run->errorText().c_str());
            QVERIFY(!run->value->recordId().empty());
        } else {
            QVERIFY(!run->value);
            QVERIFY2(run->failedWith<talvik::ErrorResult>(), run->errorText().c_str());
        }
    }

    // Bytes that are not UTF-8 in the replies: decoded with replacement
    // characters, the rest of the reply is read as usual, on both roads.
    void repliesThatAreNotUtf8_data() {
        QTest::addColumn<bool>("restMode");
        QTest::newRow("websocket") << false;
        QTest::newRow("rest") << true;
    }
    void repliesThatAreNotUtf8() {
        QFETCH(bool, restMode);
        DevServer server;
        QVERIFY2(server.start({"--bad-utf8"}), qPrintable(server.errorString()));
        Client client(server, restMode);
        std::string error;
        QVERIFY2(client.signIn(&error), error.c_str());
        QVERIFY(!client.env.user->sessionId().empty());
        QVERIFY(client.connect());

        auto run = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kReplyTimeoutMs);
        QVERIFY2(run->value, run->errorText().c_str());
        QVERIFY(!run->value->recordId().empty());
        QCOMPARE(client.env.config->restMode, restMode);
    }

    // An ERROR frame from the bridge is noted and changes nothing.
    void errorFrameChangesNothing() {
        DevServer server;
        QVERIFY2(server.start({"--send-error"}), qPrintable(server.errorString()));
        Client client(server, false);
        QVERIFY(client.signIn());
        QVERIFY(client.connect());
        auto run = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kReplyTimeoutMs);
        QVERIFY2(run->value, run->errorText().c_str());
        QVERIFY(client.bus->isOpen());
        QVERIFY(!client.env.config->restMode);
        QVERIFY(client.bus->client()->connected());
    }

    // Every reply held back: the requests still complete, on both roads.
    void slowServer_data() {
        QTest::addColumn<bool>("restMode");
        QTest::newRow("websocket") << false;
        QTest::newRow("rest") << true;
    }
    void slowServer() {
        QFETCH(bool, restMode);
        constexpr int delayMs = 400;
        DevServer server;
        QVERIFY2(server.start({"--delay", QString::number(delayMs)}),
                 qPrintable(server.errorString()));
        Client client(server, restMode);
        QVERIFY(client.signIn());
        QVERIFY(client.connect());

        QElapsedTimer clock;
        clock.start();
        auto customer = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(customer->done, kReplyTimeoutMs);
        QVERIFY2(customer->value, customer->errorText().c_str());
        QVERIFY(clock.elapsed() >= delayMs - 50);

        talvik::UserPersisterGetUsersParameters p;
        p.setCustomer(customer->value->recordId());
        p.setLazy(false);
        auto users = bustest::start(client.talvik().UserPersister().GetUsers(p));
        QTRY_VERIFY_WITH_TIMEOUT(users->done, kReplyTimeoutMs);
        QVERIFY2(users->value, users->errorText().c_str());
        QVERIFY(!users->value->objects().empty());
        QCOMPARE(client.env.config->restMode, restMode);
    }

    // An envelope over the bridge's frame limit never goes on the
    // WebSocket: it is carried by the REST gateway (which answers it), or,
    // where that is turned off, refused before it is sent. Either way the
    // connection is unharmed.
    void envelopeOverTheLimit_data() {
        QTest::addColumn<bool>("restForLarge");
        QTest::newRow("sent over REST") << true;
        QTest::newRow("refused") << false;
    }
    void envelopeOverTheLimit() {
        QFETCH(bool, restForLarge);
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        Client client(server, false);
        client.env.config->restForLarge = restForLarge;
        QVERIFY(client.signIn());
        QVERIFY(client.connect());

        auto tooLarge = client.customer(std::string(600 * 1024, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(tooLarge->done, kReplyTimeoutMs);
        if (restForLarge) {
            // The gateway's own answer: there is no customer of that name.
            QVERIFY2(tooLarge->failedWith<talvik::ErrorResult>(), tooLarge->errorText().c_str());
            QVERIFY(server.log().contains("POST /rest/"));
        } else {
            QVERIFY2(tooLarge->failedWith<talvik::WebsocketFrameTooLargeException>(),
                     tooLarge->errorText().c_str());
        }

        auto next = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(next->done, kReplyTimeoutMs);
        QVERIFY2(next->value, next->errorText().c_str());
        QVERIFY(!client.env.config->restMode);
    }

    // A frame the server finds too large: it answers ERROR and closes; the
    // waiting request fails once the client's reconnect clears its tables,
    // and requests go through again on the new session.
    void frameTheServerRefuses() {
        DevServer server;
        QVERIFY2(server.start({"--max-frame", "4096"}), qPrintable(server.errorString()));
        Client client(server, false);
        QVERIFY(client.signIn());
        QVERIFY(client.connect());

        client.env.takeEvents();
        auto refused = client.customer(std::string(8000, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(refused->done, kReplyTimeoutMs);
        QVERIFY2(refused->failedWith<talvik::RequestAbandonedError>(),
                 refused->errorText().c_str());
        QVERIFY(client.waitForEvent("connected", kReplyTimeoutMs));

        auto next = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(next->done, kReplyTimeoutMs);
        QVERIFY2(next->value, next->errorText().c_str());
    }

    // Replies padded past the server's own frame limit still arrive whole:
    // the client's incoming limit is far above it.
    void oversizeReplyArrivesWhole() {
        DevServer server;
        QVERIFY2(server.start({"--oversize-frames", "--max-frame", "262144"}),
                 qPrintable(server.errorString()));
        Client client(server, false);
        QVERIFY(client.signIn());
        QVERIFY(client.connect());
        auto run = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kReplyTimeoutMs);
        QVERIFY2(run->value, run->errorText().c_str());
        QVERIFY(!run->value->recordId().empty());
    }

    // The WebSocket dropped while a reply is awaited: the request fails
    // clearly (never waits for ever), and the client comes back.
    void webSocketDroppedWhileWaiting() {
        DevServer server;
        // CONNECT, then the reply subscription and the SEND: dropped there.
        QVERIFY2(server.start({"--drop-after", "3"}), qPrintable(server.errorString()));
        Client client(server, false);
        QVERIFY(client.signIn());
        QVERIFY(client.connect());

        client.env.takeEvents();
        auto run = client.customer();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kReplyTimeoutMs);
        QVERIFY(!run->value);
        QVERIFY2(run->failedWith<talvik::RequestAbandonedError>(), run->errorText().c_str());
        // Back up: a new STOMP session, or the REST gateway after a socket error.
        QVERIFY(client.waitForEvent("connected", kReplyTimeoutMs));
        QVERIFY(client.bus->isOpen());
    }

    // A server that stops its heart-beats is found out and the WebSocket
    // closed within twice the heart-beat interval.
    void silentServerIsClosedWithinTwiceTheInterval() {
        constexpr int intervalMs = 500;
        DevServer server;
        QVERIFY2(server.start({"--no-heart-beats", "--heart-beat", QString::number(intervalMs)}),
                 qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        QVERIFY(!session.isEmpty());

        QElapsedTimer clock;
        qint64 connectedAt = -1, doneAt = -1;
        bool hadSession = false;
        talvik::stomp::StompConfig config;
        config.url = server.socketUrl();
        config.connectHeaders = {{"sessionId", session}};
        config.handshakeHeaders = {{"sessionId", session}};
        config.heartbeatIncoming = std::chrono::milliseconds(intervalMs);
        config.heartbeatOutgoing = std::chrono::milliseconds(intervalMs);
        config.reconnect =
            std::make_shared<talvik::ReconnectPolicy>(std::chrono::milliseconds(60000));
        config.onConnect = [&](const talvik::stomp::Frame&) { connectedAt = clock.elapsed(); };
        config.onWebSocketDone = [&](const talvik::stomp::CloseInfo& info) {
            doneAt = clock.elapsed();
            hadSession = info.hadSession;
        };
        clock.start();
        talvik::stomp::StompClient client(std::move(config));
        client.activate();
        QTRY_VERIFY_WITH_TIMEOUT(connectedAt >= 0, kReplyTimeoutMs);
        QCOMPARE(client.incomingHeartbeatMs(), qint64(intervalMs));
        QTRY_VERIFY_WITH_TIMEOUT(doneAt >= 0, 10 * intervalMs);
        QVERIFY(hadSession);
        const qint64 silentFor = doneAt - connectedAt;
        // Never before the limit; after it, only the event loop's lateness.
        QVERIFY2(silentFor > 2 * intervalMs, qPrintable(QString::number(silentFor)));
        QVERIFY2(silentFor < 2 * intervalMs + 1000, qPrintable(QString::number(silentFor)));
        QVERIFY(!client.connected());
        client.deactivate();
    }
};

QTEST_GUILESS_MAIN(TestClientFaults)
#include "tst_client_faults.moc"
