/*
 * Runs a StompClient over real WebSocket connections on the loopback interface against a small
 * scripted server, and checks what either side sees. Frames from the client are decoded and stored
 * for each connection by the server, which answers according to its switches; what comes back
 * reaches the client's callbacks, and these append to one ordered list of events that the tests
 * compare. Two kinds of time are at work: sockets need the Qt event loop, which the QTRY macros
 * and qWait keep running, while the client's delays pass only when a test advances the manual
 * clock. A test therefore first waits for the network to settle, then moves the clock. Server
 * switches have to be set before the client is activated, since they are read when CONNECT
 * arrives.
 */
#include "support/log_capture.h"
#include "core/scheduler.h"
#include "support/web_socket_test_wire.h"
#include "talvik_api/io/stomp/stomp_client.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketProtocol>
#include <QWebSocketServer>

using namespace talvik::stomp;
using namespace std::chrono_literals;

namespace {

/// A STOMP server on 127.0.0.1 (port 0) built on the codec: it records what
/// each connection receives, answers CONNECT and DISCONNECT by itself, and
/// sends whatever the test asks for.
class FakeServer : public QObject {
public:
    // What one accepted WebSocket has delivered. The decoder belongs to the connection because it
    // keeps the start of a frame until the rest arrives, and bytes of two connections must not
    // mix.
    struct Connection {
        // The FakeServer owns the socket as its QObject parent. It is not deleted on disconnect,
        // so the pointer stays usable until the server goes.
        QWebSocket* socket = nullptr;
        Decoder decoder;
        QList<Frame> frames;
        int heartBeats = 0;
        bool closed = false;
    };

    // Port 0 lets the system pick a free port, so servers of different tests do not collide. The
    // subprotocols have to be set before the first handshake, in which one of them is chosen.
    explicit FakeServer(const QStringList& subprotocols = {"v12.stomp"}) {
        m_server.setSupportedSubprotocols(subprotocols);
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            // Takes all waiting sockets, so that none is left behind if several have queued up by
            // the time the signal is handled.
            while (QWebSocket* socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(m_server.serverPort()));
    }

    // Counts connections ever accepted, closed ones included. It never goes down, so a reconnect
    // shows as an increase by one.
    int count() const { return int(connections.size()); }
    // Needs at least one accepted connection; on an empty list back() is undefined. Tests call it
    // after a session or a received frame has been seen.
    Connection& last() { return *connections.back(); }

    void send(const Frame& frame) { sendRaw(encode(frame)); }
    // The bytes pass through a QString to become a text message, so they must be valid UTF-8 in
    // themselves. A piece cut inside a character would arrive with replacement characters.
    void sendRaw(const QByteArray& bytes) {
        last().socket->sendTextMessage(QString::fromUtf8(bytes));
    }

    /// The last frame of that command the latest connection received.
    std::optional<Frame> received(QByteArrayView command) {
        // Returning nothing here lets a test poll with QTRY_VERIFY before the client has connected
        // at all.
        if (connections.empty())
            return std::nullopt;
        const auto& frames = last().frames;
        // Searches from the newest frame back. Only the latest connection is looked at, so after a
        // reconnect the frames of the earlier session are no longer found.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->command == command)
                return *it;
        return std::nullopt;
    }

    // What the server answers.
    QByteArray heartBeat = "0,0"; ///< of CONNECTED; empty leaves the header out
    // When false, CONNECT stays unanswered and the WebSocket stays open. It counts only if
    // closeOnConnect is false and refuseWith is empty, because onData tests those two first.
    bool answerConnect = true;
    bool closeOnConnect = false; ///< close the WebSocket instead of answering CONNECT
    QByteArray refuseWith;       ///< answer CONNECT by an ERROR with this message, then close
    bool answerReceipt = true;

    // Entries are held by pointer because the socket callbacks keep the address of their
    // Connection, which must not move when the vector grows. Nothing is removed while the server
    // lives.
    std::vector<std::unique_ptr<Connection>> connections;
    QList<QNetworkRequest> handshakes;

private:
    void accept(QWebSocket* socket) {
        // A pending socket starts as a child of m_server. Taking it over here ties its life to the
        // FakeServer itself.
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
        handshakes << socket->request();
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        // The raw pointer is taken before the move below empties the unique_ptr. The object on the
        // heap stays where it is, so the callbacks may keep it.
        Connection* c = connection.get();
        connections.push_back(std::move(connection));
        connect(socket, &QWebSocket::disconnected, this, [c] { c->closed = true; });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, c](const QString& text) { onData(*c, c->decoder.feedText(text)); });
        // Text and binary messages feed the same decoder, so the server reads the client's frames
        // in either mode.
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, c](const QByteArray& bytes) { onData(*c, c->decoder.feed(bytes)); });
    }

    // Handles the decoded items in the order they came. A frame is stored before it is answered,
    // so a test finds CONNECT even when the answer is to close.
    void onData(Connection& c, const std::vector<Item>& items) {
        for (const auto& item : items) {
            if (const auto* beat = std::get_if<HeartBeat>(&item)) {
                // One item can stand for several heart-beats in a row, so its count is added, not
                // one.
                c.heartBeats += int(beat->count);
                continue;
            }
            // An item that is not a HeartBeat has to be a Frame; std::get throws for anything
            // else.
            const auto& frame = std::get<Frame>(item);
            c.frames << frame;
            // The first matching branch wins: close, then refuse, then accept. With none of them
            // CONNECT gets no reply, which the time-out tests use.
            if (frame.command == "CONNECT" && closeOnConnect) {
                c.socket->close();
            } else if (frame.command == "CONNECT" && !refuseWith.isEmpty()) {
                c.socket->sendTextMessage(
                    QString::fromUtf8(encode(Frame("ERROR", {{"message", refuseWith}}))));
                c.socket->close();
            } else if (frame.command == "CONNECT" && answerConnect) {
                Frame connected("CONNECTED", {{"version", "1.2"}});
                if (!heartBeat.isEmpty())
                    connected.addHeader("heart-beat", heartBeat);
                // Sent as text even to a client that sends binary messages, so such a client has
                // to take both kinds.
                c.socket->sendTextMessage(QString::fromUtf8(encode(connected)));
            } else if (frame.command == "DISCONNECT" && answerReceipt &&
                       frame.hasHeader("receipt")) {
                // The receipt-id repeats the client's receipt header, by which the client can
                // match the answer to its DISCONNECT. The server does not close here; the end of
                // the WebSocket is left to the client.
                c.socket->sendTextMessage(QString::fromUtf8(
                    encode(Frame("RECEIPT", {{"receipt-id", *frame.header("receipt")}}))));
            }
        }
    }

    QWebSocketServer m_server{QStringLiteral("stomp-test"), QWebSocketServer::NonSecureMode};
};

/// Everything the client reports, in order.
struct Recorder {
    // One name per callback. This list grows with each reported event while the lists below grow
    // only with their own kind, so their indexes differ: after "connect" and "done", events has
    // two entries and frames has one.
    QStringList events;
    QList<Frame> frames; ///< frames given to the frame callbacks, in order
    QList<WebSocketError> errors;
    QList<CloseInfo> dones;

    // The callbacks capture this Recorder by address, so it must outlive the client and must not
    // be moved. Tests change single fields of the result before handing it on.
    StompConfig config(const QUrl& url, std::shared_ptr<zq::Scheduler> scheduler) {
        StompConfig c;
        c.url = url;
        c.scheduler = std::move(scheduler);
        // The session goes out twice, in the CONNECT frame and in the HTTP handshake, and the
        // first test checks each place separately.
        c.connectHeaders = {{"sessionId", "s-1"}};
        c.handshakeHeaders = {{"sessionId", "s-1"}};
        // Builds a callback that notes its own name. Only the pointer is captured, which is enough
        // because the names are string literals.
        auto record = [this](const char* name) {
            return [this, name](const Frame& f) {
                events << QString::fromLatin1(name);
                frames << f;
            };
        };
        c.onConnect = record("connect");
        c.onDisconnect = record("disconnect");
        c.onStompError = record("stompError");
        c.onUnhandledFrame = record("unhandledFrame");
        c.onUnhandledMessage = record("unhandledMessage");
        c.onUnhandledReceipt = record("unhandledReceipt");
        c.onWebSocketError = [this](const WebSocketError& e) {
            events << QStringLiteral("error");
            errors << e;
        };
        if (qEnvironmentVariableIsSet("STOMP_DEBUG"))
            c.onDebugMessage = [](const QString& m) { qDebug() << "client:" << m; };
        c.onWebSocketDone = [this](const CloseInfo& info) {
            events << QStringLiteral("done");
            dones << info;
        };
        return c;
    }
};

} // namespace

// Each test function gets its own clock, server and client from init(), while the recorder is
// emptied in place. Members are destroyed in reverse order, so the client goes before the recorder
// and the server it uses.
class TestStompClient : public QObject {
    Q_OBJECT

    std::shared_ptr<zq::ManualScheduler> clock;
    std::unique_ptr<FakeServer> server;
    Recorder rec;
    std::unique_ptr<StompClient> client;

    /// Starts a client against the server and waits for its session.
    void startSession(StompConfig config) {
        client = std::make_unique<StompClient>(std::move(config));
        client->activate();
        // Opening goes through the scheduler, so activate() alone does not connect. Advancing by
        // nothing runs the work that is already due.
        clock->advance(0ms);
        QTRY_VERIFY(client->connected());
    }

    void startSession() { startSession(rec.config(server->url(), clock)); }

    /// Starts the client, reconnecting by `policy`, against a server that
    /// refuses every session.
    void startAgainstARefusingServer(std::shared_ptr<talvik::ReconnectPolicy> policy) {
        auto config = rec.config(server->url(), clock);
        config.reconnect = std::move(policy);
        // The refusal has to be in place before activate(), or the first CONNECT could be
        // accepted.
        server->refuseWith = "unknown session";
        client = std::make_unique<StompClient>(std::move(config));
        client->activate();
        clock->advance(0ms);
    }

    /// Sends the client a frame and waits until it has arrived, so that
    /// everything sent before has arrived too.
    void ping() {
        // Nobody asked for this receipt, so it surfaces as an unhandled one. Counting from the
        // present value allows several calls in one test, but each call leaves an extra event and
        // an extra frame in the recorder.
        const qsizetype before = rec.events.count("unhandledReceipt");
        server->send(Frame("RECEIPT", {{"receipt-id", "ping"}}));
        QTRY_COMPARE(rec.events.count("unhandledReceipt"), before + 1);
    }

private slots:
    void init() {
        clock = std::make_shared<zq::ManualScheduler>();
        server = std::make_unique<FakeServer>();
        rec = {};
    }

    void cleanup() {
        // The client goes first, while the recorder its callbacks write to and the server are
        // still there.
        client.reset();
        server.reset();
    }

    void connectsWithHeadersAndSubprotocol_data() {
        QTest::addColumn<QStringList>("serverProtocols");
        QTest::addColumn<QString>("picked");
        QTest::newRow("server picks v12.stomp") << QStringList{"v12.stomp"} << "v12.stomp";
        QTest::newRow("server picks v10.stomp") << QStringList{"v10.stomp"} << "v10.stomp";
        // With no subprotocol agreed, the session still comes up and subprotocol() is empty.
        QTest::newRow("server picks none") << QStringList{} << "";
    }

    void connectsWithHeadersAndSubprotocol() {
        QFETCH(QStringList, serverProtocols);
        QFETCH(QString, picked);
        // Replaces the server made by init(), whose subprotocol is fixed. This has to happen
        // before a client takes its URL.
        server = std::make_unique<FakeServer>(serverProtocols);
        startSession();
        QCOMPARE(client->subprotocol(), picked);
        QCOMPARE(server->handshakes.size(), 1);
        QCOMPARE(server->handshakes[0].rawHeader("sessionId"), QByteArray("s-1"));
        const auto connect = server->received("CONNECT");
        QVERIFY(connect);
        QCOMPARE(connect->headerValue("accept-version"), QByteArray("1.0,1.1,1.2"));
        // The configuration does not touch the intervals, so this fixes the client's default of
        // 15000 ms in both directions.
        QCOMPARE(connect->headerValue("heart-beat"), QByteArray("15000,15000"));
        QCOMPARE(connect->headerValue("sessionId"), QByteArray("s-1"));
        // STOMP 1.2 requires the server's host name; strict brokers refuse without it.
        QCOMPARE(connect->headerValue("host"), QByteArray("127.0.0.1"));
        QCOMPARE(rec.events, QStringList{"connect"});
        QCOMPARE(rec.frames[0].command, QByteArray("CONNECTED"));
    }

    // The query may carry the session: no log line and no debug line shows it.
    void logsTheUrlWithoutItsQuery() {
        zq::test::LogCapture log({}, zq::Level::ALL);
        QStringList debugLines;
        auto config = rec.config(QUrl(server->url().toString() + "?sessionId=secret-q"), clock);
        config.onDebugMessage = [&debugLines](const QString& m) { debugLines << m; };
        // A host header given by the caller takes the place of the one derived from the URL, as
        // the check on the received CONNECT shows.
        config.connectHeaders.push_back({"host", "broker-vhost"});
        startSession(std::move(config));
        QCOMPARE(server->received("CONNECT")->headerValue("host"), QByteArray("broker-vhost"));
        // Without this check the loop below would pass on an empty list and prove nothing.
        QVERIFY(!debugLines.isEmpty());
        for (const QString& line : debugLines)
            QVERIFY2(!line.contains("secret-q"), qPrintable(line));
        for (const auto& record : log.records)
            QVERIFY2(record.message.find("secret-q") == std::string::npos, record.message.c_str());
        // The debug callback writes to the local debugLines. Ending the client here keeps it from
        // reporting its shutdown to a list that no longer exists.
        client.reset();
    }

    void publishAndSubscribe() {
        startSession();
        client->publish("zq.a.b", "{\"x\":\"ä\"}", {{"proto", "stomp"}, {"reply-address", "/t:1"}});
        QTRY_VERIFY(server->received("SEND"));
        const Frame send = *server->received("SEND");
        // The order is checked too: destination, the caller's headers, then content-length. The
        // length counts bytes, not characters: the body has nine characters, and the umlaut takes
        // two bytes, which makes 10.
        QCOMPARE(send.headers, (Headers{{"destination", "zq.a.b"},
                                        {"proto", "stomp"},
                                        {"reply-address", "/t:1"},
                                        {"content-length", "10"}}));
        QCOMPARE(send.body, QByteArray("{\"x\":\"ä\"}"));

        QList<Frame> gotA, gotB;
        auto unsubscribeA = client->subscribe("/toStomp/a", [&](const Frame& f) { gotA << f; },
                                              {{"proto", "stomp"}});
        client->subscribe("/toStomp/b", [&](const Frame& f) { gotB << f; });
        // CONNECT, SEND and two SUBSCRIBE frames make four, so the subscriptions are at indexes 2
        // and 3.
        QTRY_COMPARE(server->last().frames.size(), 4);
        const Frame subA = server->last().frames[2];
        const Frame subB = server->last().frames[3];
        QCOMPARE(subA.command, QByteArray("SUBSCRIBE"));
        QCOMPARE(subA.headerValue("destination"), QByteArray("/toStomp/a"));
        QCOMPARE(subA.headerValue("proto"), QByteArray("stomp"));
        const QByteArray idA = subA.headerValue("id"), idB = subB.headerValue("id");
        QVERIFY(!idA.isEmpty() && idA != idB);

        // Routed by subscription id, whatever the destination says.
        server->send(
            Frame("MESSAGE", {{"destination", "/elsewhere"}, {"subscription", idB}}, "b1"));
        // The destination fits a subscription but the id does not, so the frame must go to the
        // unhandled callback and not to b.
        server->send(
            Frame("MESSAGE", {{"destination", "/toStomp/b"}, {"subscription", "nope"}}, "x"));
        server->send(
            Frame("MESSAGE", {{"destination", "/toStomp/b"}, {"subscription", idA}}, "a1"));
        // The frame for a was sent last. Once it is here the two before it have been handled, and
        // the remaining checks need no waiting.
        QTRY_COMPARE(gotA.size(), 1);
        QCOMPARE(gotB.size(), 1);
        QCOMPARE(gotB[0].body, QByteArray("b1"));
        QCOMPARE(gotA[0].body, QByteArray("a1"));
        QCOMPARE(rec.events, (QStringList{"connect", "unhandledMessage"}));

        unsubscribeA();
        unsubscribeA(); // a second call sends nothing
        QTRY_VERIFY(server->received("UNSUBSCRIBE"));
        QCOMPARE(server->received("UNSUBSCRIBE")->headers, (Headers{{"id", idA}}));
        // The subscription has ended, so a message still carrying its id counts as unhandled.
        server->send(Frame("MESSAGE", {{"subscription", idA}}, "a2"));
        server->send(Frame("RECEIPT", {{"receipt-id", "r-9"}}));
        server->send(Frame("PONG"));
        QTRY_COMPARE(rec.events.size(), 5);
        QCOMPARE(rec.events, (QStringList{"connect", "unhandledMessage", "unhandledMessage",
                                          "unhandledReceipt", "unhandledFrame"}));
        QCOMPARE(gotA.size(), 1);
        // Counted only after the server's three later frames have reached the client, which gave a
        // second UNSUBSCRIBE time to show up.
        int unsubscribes = 0;
        for (const auto& f : server->last().frames)
            unsubscribes += f.command == "UNSUBSCRIBE";
        QCOMPARE(unsubscribes, 1);
    }

    /// A callback that throws is logged; the client goes on.
    void throwingCallback() {
        startSession();
        int calls = 0;
        client->subscribe("/t",
                          [&](const Frame&) {
                              // Counted before the throw, so a total of two proves that the
                              // exception ended neither the subscription nor the session.
                              ++calls;
                              throw std::runtime_error("handler failed");
                          },
                          {{"id", "t"}});
        server->send(Frame("MESSAGE", {{"subscription", "t"}}, "1"));
        server->send(Frame("MESSAGE", {{"subscription", "t"}}, "2"));
        QTRY_COMPARE(calls, 2);
        QVERIFY(client->connected());
    }

    void errorFrameReachesCallback() {
        startSession();
        server->send(Frame("ERROR", {{"message", "bad: thing"}}, "details"));
        QTRY_COMPARE(rec.events, (QStringList{"connect", "stompError"}));
        // The value contains a colon, which STOMP 1.2 writes as an escape inside a header, so this
        // also checks that it is restored. Index 0 holds the CONNECTED frame.
        QCOMPARE(rec.frames[1].headerValue("message"), QByteArray("bad: thing"));
        QCOMPARE(rec.frames[1].body, QByteArray("details"));
        // An ERROR frame inside a session is only reported. The client stays connected as long as
        // the server does not close.
        QVERIFY(client->connected());
    }

    void publishWithoutSessionThrows() {
        client = std::make_unique<StompClient>(rec.config(server->url(), clock));
        // The client was never activated. Both calls throw at once instead of queueing the request
        // for a later session.
        QVERIFY_THROWS_EXCEPTION(NotConnectedError, client->publish("x", "y"));
        QVERIFY_THROWS_EXCEPTION(NotConnectedError, client->subscribe("x", [](const Frame&) {}));
    }

    void heartBeatNegotiation_data() {
        QTest::addColumn<qint64>("clientOut");
        QTest::addColumn<qint64>("clientIn");
        QTest::addColumn<QByteArray>("serverHeader");
        QTest::addColumn<qint64>("outgoing");
        QTest::addColumn<qint64>("incoming");
        // The server's header lists what it can send, then what it wants to receive. Each
        // direction takes the larger of both sides' values: outgoing is max(15000, 20000) = 20000
        // and incoming is max(15000, 10000) = 15000.
        QTest::newRow("larger side wins")
            << qint64(15000) << qint64(15000) << QByteArray("10000,20000") << qint64(20000)
            << qint64(15000);
        QTest::newRow("server larger incoming")
            << qint64(15000) << qint64(15000) << QByteArray("30000,5000") << qint64(15000)
            << qint64(30000);
        QTest::newRow("server none")
            << qint64(15000) << qint64(15000) << QByteArray("0,0") << qint64(0) << qint64(0);
        QTest::newRow("header absent")
            << qint64(15000) << qint64(15000) << QByteArray() << qint64(0) << qint64(0);
        // A zero on either side turns off that direction alone: the server wants no beats, so
        // outgoing is 0, while incoming is max(15000, 5000) = 15000.
        QTest::newRow("server sends only")
            << qint64(15000) << qint64(15000) << QByteArray("5000,0") << qint64(0) << qint64(15000);
        QTest::newRow("client sends only")
            << qint64(15000) << qint64(0) << QByteArray("5000,5000") << qint64(15000) << qint64(0);
    }

    void heartBeatNegotiation() {
        QFETCH(qint64, clientOut);
        QFETCH(qint64, clientIn);
        QFETCH(QByteArray, serverHeader);
        QFETCH(qint64, outgoing);
        QFETCH(qint64, incoming);
        server->heartBeat = serverHeader;
        auto config = rec.config(server->url(), clock);
        config.heartbeatOutgoing = std::chrono::milliseconds(clientOut);
        config.heartbeatIncoming = std::chrono::milliseconds(clientIn);
        startSession(std::move(config));
        QCOMPARE(client->outgoingHeartbeatMs(), outgoing);
        QCOMPARE(client->incomingHeartbeatMs(), incoming);
        QCOMPARE(server->received("CONNECT")->headerValue("heart-beat"),
                 QByteArray::number(clientOut) + "," + QByteArray::number(clientIn));
        // Rows with outgoing beats check the exact moment of the first two, and rows with neither
        // direction check that nothing happens. The row with incoming beats alone only compares
        // the intervals; silentConnectionIsClosed covers the rest.
        if (outgoing > 0) {
            // Keep the connection alive from the server side while the clock runs.
            clock->advance(std::chrono::milliseconds(outgoing - 1));
            // Data from the server restarts the watch for silence. In the first row two beats take
            // 40000 ms, which without any data would exceed twice the incoming 15000.
            ping();
            QCOMPARE(server->last().heartBeats, 0);
            clock->advance(1ms);
            QTRY_COMPARE(server->last().heartBeats, 1);
            ping();
            clock->advance(std::chrono::milliseconds(outgoing));
            QTRY_COMPARE(server->last().heartBeats, 2);
        } else if (incoming == 0) {
            clock->advance(120000ms);
            // The manual clock does not move sockets. This short real wait lets an unwanted beat
            // or close arrive before the checks.
            QTest::qWait(50);
            QCOMPARE(server->last().heartBeats, 0);
            QVERIFY(client->connected()); // nobody watches a silent line
        }
    }

    /// Silence for more than twice the incoming interval closes the connection;
    /// data from the server resets the count. While active, it reconnects.
    void silentConnectionIsClosed() {
        server->heartBeat = "10000,0"; // incoming: max(15000, 10000)
        auto config = rec.config(server->url(), clock);
        config.heartbeatOutgoing = 0ms;
        startSession(std::move(config));
        QCOMPARE(client->incomingHeartbeatMs(), 15000);

        // Still within the limit of 2 x 15000 = 30000 ms, so the heart-beat sent next comes in
        // time and starts the count afresh.
        clock->advance(29000ms);
        server->sendRaw("\n");
        ping();
        clock->advance(30000ms); // 30000 since the heart-beat: not more than twice
        QTest::qWait(50);
        QVERIFY(client->connected());
        QCOMPARE(rec.dones.size(), 0);
        // Now 30001 ms have passed since the last data, the first moment that is more than twice
        // the interval.
        clock->advance(1ms);
        QTRY_COMPARE(rec.dones.size(), 1);
        QVERIFY(!client->connected());
        QTRY_VERIFY(server->last().closed);
        // A silent line is reported through the end of the WebSocket only, not as an error.
        QCOMPARE(rec.errors.size(), 0);
        // The reconnect waits for its own delay of 5000 ms, so no second connection exists yet.
        QCOMPARE(server->count(), 1);
        clock->advance(5000ms);
        QTRY_COMPARE(server->count(), 2);
        QTRY_VERIFY(client->connected());
    }

    void disconnectWithReceipt_data() {
        QTest::addColumn<bool>("answered");
        QTest::newRow("receipt comes") << true;
        QTest::newRow("no receipt") << false;
    }

    void disconnectWithReceipt() {
        QFETCH(bool, answered);
        server->answerReceipt = answered;
        startSession();
        QCOMPARE(client->state(), StompClient::State::Connected);
        client->deactivate();
        // The state changes within the call, before DISCONNECT has reached the server. From here
        // the client counts as neither connected nor active.
        QCOMPARE(client->state(), StompClient::State::Disconnecting);
        QVERIFY(!client->connected());
        QVERIFY(!client->isActive());
        client->deactivate(); // once on its way out, nothing more goes out
        QTRY_VERIFY(server->received("DISCONNECT"));
        const QByteArray receipt = server->received("DISCONNECT")->headerValue("receipt");
        QVERIFY(!receipt.isEmpty());
        if (answered) {
            // The receipt is what triggers the disconnect callback, and the client then closes the
            // WebSocket normally with code 1000.
            QTRY_COMPARE(rec.events, (QStringList{"connect", "disconnect", "done"}));
            QCOMPARE(rec.frames[1].headerValue("receipt-id"), receipt);
            QCOMPARE(rec.dones[0].code, 1000);
            QVERIFY(rec.dones[0].hadSession);
        } else {
            QTest::qWait(100);
            QCOMPARE(rec.events, QStringList{"connect"});
            // Without a receipt the client waits 5000 ms and then closes by itself. The state is
            // still Closing right after the advance because the closing handshake needs the event
            // loop.
            clock->advance(5000ms);
            QCOMPARE(client->state(), StompClient::State::Closing);
            // No "disconnect" is reported here, since that callback stands for a receipt that
            // never came.
            QTRY_COMPARE(rec.events, (QStringList{"connect", "done"}));
        }
        QCOMPARE(server->last().frames.count(), 2); // CONNECT and one DISCONNECT
        QCOMPARE(client->state(), StompClient::State::Closed);
        QTRY_VERIFY(server->last().closed);
        // Well beyond the reconnect delay, so a reconnect left on the clock would show up in the
        // count.
        clock->advance(60000ms);
        QTest::qWait(100);
        QCOMPARE(server->count(), 1); // no reconnect once deactivated
    }

    void reconnectsAfterServerClose() {
        startSession();
        server->last().socket->close(QWebSocketProtocol::CloseCodeGoingAway, "bye");
        QTRY_COMPARE(rec.events, (QStringList{"connect", "done"}));
        QCOMPARE(client->state(), StompClient::State::Closed); // waiting to reopen
        QVERIFY(client->isActive());
        QCOMPARE(rec.dones[0].code, 1001);
        QCOMPARE(rec.dones[0].reason, QStringLiteral("bye"));
        QVERIFY(!client->connected());
        QVERIFY_THROWS_EXCEPTION(NotConnectedError, client->publish("x", "y"));
        // One millisecond short of the delay. The pair of 4999 and 1 pins the reconnect to exactly
        // 5000 ms.
        clock->advance(4999ms);
        QTest::qWait(100);
        QCOMPARE(server->count(), 1);
        clock->advance(1ms);
        QTRY_COMPARE(server->count(), 2);
        QTRY_COMPARE(rec.events, (QStringList{"connect", "done", "connect"}));
        QVERIFY(client->connected());
        // Losing a session that was up is reported by "done" alone; errors are for WebSockets that
        // never got one or that broke the protocol.
        QCOMPARE(rec.errors.size(), 0);
    }

    void subscriptionsEndWithTheSession() {
        startSession();
        int got = 0;
        auto unsubscribe = client->subscribe("/t", [&](const Frame&) { ++got; });
        QTRY_VERIFY(server->received("SUBSCRIBE"));
        const QByteArray id = server->received("SUBSCRIBE")->headerValue("id");
        server->last().socket->close();
        QTRY_COMPARE(rec.dones.size(), 1);
        clock->advance(5000ms);
        QTRY_COMPARE(server->count(), 2);
        QTRY_VERIFY(client->connected());
        // The returned function belongs to the session it was made in. Sent on the new one, its
        // UNSUBSCRIBE would name an id the server does not know.
        unsubscribe(); // of the old session: sends nothing
        // The client does not subscribe again by itself after a reconnect, so a message with the
        // old id is unhandled.
        server->send(Frame("MESSAGE", {{"subscription", id}}, "x"));
        QTRY_COMPARE(rec.events.last(), QStringLiteral("unhandledMessage"));
        QCOMPARE(got, 0);
        // Looks at the second connection only, which is the one a late UNSUBSCRIBE would use.
        QVERIFY(!server->received("UNSUBSCRIBE"));
    }

    /// A listener that accepts TCP but never answers the handshake: after the
    /// open time-out the client reports an error, ends the socket and retries.
    void openTimeout() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const QUrl url(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(silent.serverPort()));
        client = std::make_unique<StompClient>(rec.config(url, clock));
        client->activate();
        clock->advance(0ms);
        QTRY_VERIFY(silent.hasPendingConnections());
        // Declared after the listener and so destroyed before it. The socket is a child of the
        // listener and leaves its parent on deletion, so it is not deleted twice.
        std::unique_ptr<QTcpSocket> first(silent.nextPendingConnection());
        clock->advance(14999ms);
        QTest::qWait(50);
        QCOMPARE(rec.events, QStringList{});
        clock->advance(1ms);
        // No waiting is needed: the time-out runs inside advance() and both callbacks are called
        // before it returns.
        QCOMPARE(rec.events, (QStringList{"error", "done"}));
        QCOMPARE(rec.errors[0].code, QAbstractSocket::SocketTimeoutError);
        // The peer sees the connection end, so the client has really dropped the socket and not
        // only reported it.
        QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
        clock->advance(5000ms);
        QTRY_VERIFY(silent.hasPendingConnections());
        delete silent.nextPendingConnection();
    }

    /// A WebSocket that opens but carries no STOMP session is an error of
    /// the WebSocket, reported once, followed by its end.
    void noSessionOnTheWebSocket_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("message");
        QTest::newRow("closed before CONNECTED")
            << "close" << QStringList{"error", "done"} << "closed before the STOMP session came up";
        QTest::newRow("CONNECT refused") << "refuse" << QStringList{"stompError", "error", "done"}
                                         << "refused the session: unknown session";
        QTest::newRow("CONNECTED never comes")
            << "silent" << QStringList{"error", "done"} << "No STOMP session from";
    }
    void noSessionOnTheWebSocket() {
        QFETCH(QString, server);
        QFETCH(QStringList, events);
        QFETCH(QString, message);
        // The test's local QString named server hides the member, hence the explicit this. Each
        // row turns on at most one of the server's unusual answers.
        this->server->closeOnConnect = server == "close";
        this->server->refuseWith = server == "refuse" ? "unknown session" : "";
        this->server->answerConnect = server != "silent";
        client = std::make_unique<StompClient>(rec.config(this->server->url(), clock));
        client->activate();
        clock->advance(0ms);
        QTRY_VERIFY(this->server->received("CONNECT"));
        if (server == "silent") {
            // The WebSocket is open by now, but the limit of 15000 ms also covers the wait for
            // CONNECTED.
            clock->advance(14999ms);
            QTest::qWait(50);
            QCOMPARE(rec.events, QStringList{});
            clock->advance(1ms);
        }
        QTRY_COMPARE(rec.events, events);
        QVERIFY2(rec.errors[0].message.contains(message), qPrintable(rec.errors[0].message));
        QVERIFY(!rec.errors[0].message.contains("s-1")); // no session in the text
        // Tells the receiver of "done" that this was a failed start and not a lost session.
        QVERIFY(!rec.dones[0].hadSession);
    }

    /// A server that keeps refusing the session: the client reopens the
    /// WebSocket after 5, 10, 20 and 40 s, then reports that it gives up and
    /// stops. The policy object it was given counts the attempts.
    void reconnectsDoubleThenGiveUp() {
        // Made with its defaults, which the loop below pins: a first delay of 5000 ms, doubled
        // each time, and four attempts.
        auto policy = std::make_shared<talvik::ReconnectPolicy>();
        startAgainstARefusingServer(policy);
        int round = 0;
        for (const int delay : {5000, 10000, 20000, 40000}) {
            ++round;
            QTRY_COMPARE(rec.dones.size(), qsizetype(round));
            // The reconnect is the next task on the clock, so its delay can be read directly.
            // Time-outs of the refused attempt must be gone by then, or they could show here
            // instead.
            QCOMPARE(clock->nextDelayMs(), delay);
            clock->advance(std::chrono::milliseconds(delay - 1));
            QTest::qWait(50);
            QCOMPARE(server->count(), round);
            clock->advance(1ms);
            QTRY_COMPARE(server->count(), round + 1);
        }
        // The first connection and four retries make five ends. No fifth delay follows.
        QTRY_COMPARE(rec.dones.size(), qsizetype(5));
        QCOMPARE(policy->attempts(), 4);
        QCOMPARE(rec.errors.size(), qsizetype(6)); // five refusals, then giving up
        QVERIFY2(rec.errors.last().message.contains("closed 5 times; giving up"),
                 qPrintable(rec.errors.last().message));
        QVERIFY(!client->isActive());
        // Nothing is left on the clock, so the client has really stopped and is not just waiting
        // longer.
        QCOMPARE(clock->pendingCount(), size_t(0));
        clock->advance(120000ms);
        QTest::qWait(100);
        QCOMPARE(server->count(), 5);
    }

    /// The policy's listener hears each decision as it is made; one that
    /// stops the client on hearing it give up gets no "giving up" error.
    void thePolicysListenerHearsEachDecision() {
        // A first delay of 5000 ms and two attempts, so the third refusal is the one that makes
        // the policy give up.
        auto policy = std::make_shared<talvik::ReconnectPolicy>(5000ms, 2);
        QStringList decisions;
        policy->setListener({[&decisions](std::chrono::milliseconds delay) {
                                 decisions << QString::number(delay.count());
                             },
                             [&decisions, this] {
                                 decisions << "gave up";
                                 // Stops the client from inside the policy's own decision. The
                                 // client has to notice this on return, because it must not report
                                 // a giving-up that its owner has already handled.
                                 client->deactivate();
                             }});
        startAgainstARefusingServer(policy);
        QTRY_COMPARE(rec.dones.size(), qsizetype(1));
        QCOMPARE(decisions, QStringList{"5000"});
        clock->advance(5000ms);
        QTRY_COMPARE(rec.dones.size(), qsizetype(2));
        QCOMPARE(decisions, (QStringList{"5000", "10000"}));
        clock->advance(10000ms);
        QTRY_COMPARE(rec.dones.size(), qsizetype(3));
        QCOMPARE(decisions, (QStringList{"5000", "10000", "gave up"}));
        QCOMPARE(rec.errors.size(), qsizetype(3)); // the three refusals only
        for (const auto& error : rec.errors)
            QVERIFY2(!error.message.contains("giving up"), qPrintable(error.message));
        QVERIFY(!client->isActive());
        QCOMPARE(clock->pendingCount(), size_t(0));
    }

    /// A session that comes up starts the count again: every loss after one
    /// waits the first delay.
    void aSessionResetsTheReconnectDelay() {
        auto policy = std::make_shared<talvik::ReconnectPolicy>();
        // Raises the count to one. Without it the check for zero after the session would hold even
        // if nothing were reset.
        policy->nextAttempt(); // as if an earlier loss had been retried
        auto config = rec.config(server->url(), clock);
        config.reconnect = policy;
        startSession(std::move(config));
        QCOMPARE(policy->attempts(), 0);
        // Six losses are more than the four attempts of the default policy. If sessions did not
        // reset the count, the delay would double in the second round and the client would stop
        // before the last.
        for (int round = 1; round <= 6; ++round) {
            server->last().socket->close();
            QTRY_COMPARE(rec.dones.size(), qsizetype(round));
            QCOMPARE(clock->nextDelayMs(), 5000);
            clock->advance(5000ms);
            QTRY_VERIFY(client->connected());
        }
        QCOMPARE(rec.errors.size(), qsizetype(0));
        QVERIFY(client->isActive());
    }

    void refusedConnection() {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        // Listening and closing again yields a port on which nobody listens, so the connection is
        // refused at once instead of timing out.
        closed.close();
        const QUrl url(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(port));
        client = std::make_unique<StompClient>(rec.config(url, clock));
        client->activate();
        clock->advance(0ms);
        QTRY_COMPARE(rec.events, (QStringList{"error", "done"}));
        QCOMPARE(rec.errors[0].code, QAbstractSocket::ConnectionRefusedError);
        QVERIFY(rec.errors[0].toString().startsWith("WebSocketError: "));
        QCOMPARE(clock->nextDelayMs(), 5000); // the reconnect
    }

    /// The error callback may stop the client, as the event bus does.
    void deactivateFromErrorCallback() {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        auto config = rec.config(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)), clock);
        // Replaces the recorder's callback, so only the event name is noted here and rec.errors
        // stays empty.
        config.onWebSocketError = [this](const WebSocketError&) {
            rec.events << "error";
            client->deactivate();
        };
        client = std::make_unique<StompClient>(std::move(config));
        client->activate();
        clock->advance(0ms);
        QTRY_COMPARE(rec.events, (QStringList{"error", "done"}));
        // The end is still reported after deactivate(), but no reconnect may be scheduled behind
        // it.
        QCOMPARE(clock->pendingCount(), size_t(0));
    }

    void destroyedFromCallback() {
        auto config = rec.config(server->url(), clock);
        // Destroys the client while it is still inside its own callback. After the callback
        // returns, the client must not touch its members.
        config.onConnect = [this](const Frame&) { client.reset(); };
        client = std::make_unique<StompClient>(std::move(config));
        client->activate();
        clock->advance(0ms);
        QTRY_VERIFY(!client);
        QTRY_VERIFY(server->last().closed);
        // Runs whatever the dead client may have left on the clock, which outlives it. A task
        // still pointing to the client would fail here.
        clock->advance(60000ms);
    }

    /// A malformed frame, or one past a limit, is an error of the WebSocket
    /// that names the fault; the WebSocket closes (1002) and is reopened.
    void malformedFrameIsAnErrorAndReconnects_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("error");
        // There is no blank line to end the headers, so the decoder has to stop at its limit of
        // 1000 lines and not collect input without end.
        QByteArray lines = "MESSAGE\n";
        for (int i = 0; i < 2000; ++i)
            lines += "a:b\n";
        // STOMP knows no escape for a tab, so backslash and t are a fault. The explicit length is
        // needed because the data contains a NUL, at which a plain C string would end.
        QTest::newRow("undefined escape")
            << QByteArray("MESSAGE\nk:\\t\n\n\0", 16) << "Undefined escape \\t in a header";
        QTest::newRow("header lines without end")
            << lines << "STOMP frame with more than 1000 header lines";
    }
    void malformedFrameIsAnErrorAndReconnects() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, error);
        startSession();
        server->sendRaw(wire);
        QTRY_COMPARE(rec.dones.size(), 1);
        QCOMPARE(rec.dones[0].code, 1002);
        // One fault gives one error, although the WebSocket is closed because of it as well.
        QCOMPARE(rec.errors.size(), 1);
        QVERIFY2(rec.errors[0].message.startsWith("Malformed STOMP frame from ws://127.0.0.1:"),
                 qPrintable(rec.errors[0].message));
        QVERIFY2(rec.errors[0].message.endsWith(error), qPrintable(rec.errors[0].message));
        clock->advance(5000ms);
        QTRY_COMPARE(server->count(), 2);
    }

    /// A subscription that ends at its first MESSAGE takes no second one
    /// that arrives in the same read, with a content-length or without:
    /// its sink keeps the first body alone.
    void secondMessageInTheSameReadIsNotStreamed() {
        startSession();
        // Collects a streamed body: begin() notes the announced length and data() appends the
        // bytes, which may come in several calls.
        struct Sink : BodySink {
            void begin(const Frame&, qsizetype length) override { lengths << length; }
            void data(QByteArrayView bytes) override { body += bytes; }
            QList<qsizetype> lengths;
            QByteArray body;
        };
        auto sink = std::make_shared<Sink>();
        QList<bool> streamed;
        // The callback needs the function that subscribe() has yet to return. Sharing a holder
        // lets the callback reach it once it has been assigned.
        auto unsubscribe = std::make_shared<StompClient::Unsubscribe>();
        *unsubscribe = client->subscribe(
            "/reply",
            [&streamed, unsubscribe](const Frame& f) {
                streamed << f.streamedBody;
                // Empties the holder before calling, so the subscription is ended once even if the
                // callback should run again.
                if (auto end = std::exchange(*unsubscribe, nullptr))
                    end();
            },
            {{"id", "r"}}, sink);
        // Written by hand to leave out content-length: the body ends at the NUL, and begin() gets
        // -1 because the length is not known in advance.
        const QByteArray first = "MESSAGE\nsubscription:r\n\n{\"n\":1}" + QByteArray(1, '\0');
        const QByteArray second = encode(Frame("MESSAGE", {{"subscription", "r"}}, "{\"n\":2}"));
        // All three frames travel in one WebSocket message, so the second and third are already
        // there when the first ends the subscription. Both must count as unhandled.
        server->sendRaw(first + second + first);
        QTRY_COMPARE(rec.events.count("unhandledMessage"), 2);
        QCOMPARE(streamed, QList<bool>{true});
        QCOMPARE(sink->lengths, QList<qsizetype>{-1});
        QCOMPARE(sink->body, QByteArray("{\"n\":1}"));
    }

    /// Frames split across WebSocket messages and several in one message.
    void framesAcrossMessages() {
        startSession();
        QList<QByteArray> bodies;
        client->subscribe("/t", [&](const Frame& f) { bodies << f.body; }, {{"id", "mine"}});
        const QByteArray one = encode(Frame("MESSAGE", {{"subscription", "mine"}}, "one"));
        const QByteArray two = encode(Frame("MESSAGE", {{"subscription", "mine"}}, "two"));
        // The first ten bytes end inside the first header line, so the decoder has to keep an
        // unfinished line between messages.
        server->sendRaw(one.first(10));
        // Holds the rest of the first frame, a heart-beat between frames, a whole second frame and
        // the first five letters of a third command.
        server->sendRaw(one.sliced(10) + "\n" + two + two.first(5));
        server->sendRaw(two.sliced(5));
        QTRY_COMPARE(bodies, (QList<QByteArray>{"one", "two", "two"}));
    }

    void binaryFramesBothWays() {
        auto config = rec.config(server->url(), clock);
        config.binaryFrames = true;
        startSession(std::move(config));
        client->publish("/q", "bin");
        QTRY_VERIFY(server->received("SEND"));
        QCOMPARE(server->received("SEND")->body, QByteArray("bin"));
        // The server answered CONNECT with a text message and now sends a binary one, so the
        // client takes both within one session.
        server->last().socket->sendBinaryMessage(encode(Frame("RECEIPT", {{"receipt-id", "b"}})));
        QTRY_COMPARE(rec.events, (QStringList{"connect", "unhandledReceipt"}));
    }

    void answersPing() {
        startSession();
        int pongs = 0;
        // A WebSocket ping is a control frame below STOMP. The client has to answer it without a
        // callback being involved.
        connect(server->last().socket, &QWebSocket::pong, this, [&] { ++pongs; });
        server->last().socket->ping("abc");
        QTRY_COMPARE(pongs, 1);
        QVERIFY(client->connected());
    }

    /// Handshake answers that must not open the WebSocket.
    void badHandshake_data() {
        QTest::addColumn<QByteArray>("answer"); // %ACCEPT% stands for the right accept value
        QTest::addColumn<QString>("error");
        // Each row pairs a raw HTTP answer with a part of the error text, so the test tells a
        // rejection for the right reason from any other failure.
        QTest::newRow("refused") << QByteArray(
                                        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                                 << "refused: HTTP/1.1 403 Forbidden";
        QTest::newRow("wrong accept")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n")
            << "wrong Sec-WebSocket-Accept";
        // The accept value is right here, which leaves the subprotocol as the only reason to
        // refuse.
        QTest::newRow("subprotocol not offered")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n"
                          "Sec-WebSocket-Protocol: mqtt\r\n\r\n")
            << "subprotocol mqtt was not offered";
        QTest::newRow("no upgrade") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n"
                                                  "Sec-WebSocket-Accept: %ACCEPT%\r\n\r\n")
                                    << "no upgrade";
        // The peer closes without sending a byte, so the client must treat a lost connection
        // during the handshake as an error too.
        QTest::newRow("closed during handshake") << QByteArray() << "closed";
    }

    void badHandshake() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        // A plain TCP server is used because QWebSocketServer would not send such faulty answers.
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* peer = raw.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, peer, [peer, answer] {
                const QByteArray request = peer->readAll();
                // The accept value depends on the key in the client's request, so it can only be
                // worked out here and not in the data table.
                const QByteArray accept = zq::test::webSocketAccept(request);
                // The captured answer is constant inside the lambda, so the placeholder is
                // replaced in a copy.
                QByteArray reply = answer;
                peer->write(reply.replace("%ACCEPT%", accept));
                // Closes only after the pending reply has been written, so the client gets the
                // whole answer before the end.
                peer->disconnectFromHost();
            });
        });
        const QUrl url(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(raw.serverPort()));
        client = std::make_unique<StompClient>(rec.config(url, clock));
        client->activate();
        clock->advance(0ms);
        QTRY_COMPARE(rec.events, (QStringList{"error", "done"}));
        QVERIFY2(rec.errors[0].message.contains(error), qPrintable(rec.errors[0].message));
    }

    void largeMessageIntact() {
        startSession();
        QByteArray body;
        // Room for the whole body up front spares repeated copying while it grows to 20 MiB.
        body.reserve(20 * 1024 * 1024 + 16);
        const QByteArray chunk = "{\"name\":\"Jörg Ässel 🐢\",\"n\":12345}\n";
        // Odd-sized WebSocket frames cut many characters in two.
        server->last().socket->setOutgoingFrameSize(65537);
        while (body.size() < 20 * 1024 * 1024)
            body += chunk;
        QByteArray received;
        client->subscribe("/big", [&](const Frame& f) { received = f.body; }, {{"id", "big"}});
        server->send(Frame("MESSAGE", {{"subscription", "big"}}, body));
        // Building, sending and decoding this much can take longer than the default wait of
        // QTRY_VERIFY, hence 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 20000);
        // Sizes are compared first, so a lost or doubled piece shows as two numbers. The contents
        // are then checked with QVERIFY, which does not print the bodies.
        QCOMPARE(received.size(), body.size());
        QVERIFY(received == body);
    }
};

// Creates a QCoreApplication, whose event loop the sockets need, without requiring a display.
QTEST_GUILESS_MAIN(TestStompClient)
#include "tst_stomp_client.moc"
