// The event bus bridge of talvik-devserver (STOMP over WebSocket), over real
// sockets, driven frame by frame.

#include "support/dev_server.h"
#include "talvik_api/io/stomp/stomp_frame.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketProtocol>
#include <QtEndian>
#include <deque>

using zq::test::DevServer;
namespace stomp = talvik::stomp;

namespace {

/// A bare STOMP peer: sends raw bytes, collects frames and heart-beats.
class Peer : public QObject {
public:
    // Opens the connection right away, so a Peer is already connecting when the constructor
    // returns. The handlers are connected before open() so that no signal is missed. With an empty
    // `handshakeSession` the upgrade request carries no sessionId header, and the session has to
    // come in the CONNECT frame.
    explicit Peer(const DevServer& server, const QByteArray& handshakeSession = {},
                  const QString& path = QStringLiteral("/stomp")) {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, this,
                         [this](const QByteArray& bytes) { take(bytes); });
        // Text and binary messages go through the same decoder, so a test does not depend on which
        // kind of message the server chooses.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, this,
                         [this](const QString& text) { take(text.toUtf8()); });
        QObject::connect(&socket, &QWebSocket::disconnected, this, [this] { ended = true; });
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server.stompPort()).arg(path)));
        if (!handshakeSession.isEmpty())
            request.setRawHeader("sessionId", handshakeSession);
        socket.open(request);
    }

    /// True once open; false as soon as the opening failed, or after 5 s.
    bool waitOpen() {
        // A refused opening shows as `ended`, not as a state: without it a failed attempt would be
        // waited for until the 5 s run out.
        const auto settled = [this] {
            return socket.state() == QAbstractSocket::ConnectedState || ended;
        };
        return (settled() || QTest::qWaitFor(settled, 5000)) &&
               socket.state() == QAbstractSocket::ConnectedState;
    }
    // Looks at the state before waiting, because a spy made after the disconnect would never see
    // the signal. The result is the state at the end, not that of the wait, so a connection that
    // closed earlier counts as closed too.
    bool waitClosed(int ms = 5000) {
        if (socket.state() != QAbstractSocket::UnconnectedState)
            QSignalSpy(&socket, &QWebSocket::disconnected).wait(ms);
        return socket.state() == QAbstractSocket::UnconnectedState;
    }
    void send(const stomp::Frame& frame) { socket.sendBinaryMessage(stomp::encode(frame)); }
    // Bypasses stomp::encode(), for malformed frames, several frames in one message, and bare line
    // breaks as heart-beats.
    void sendRaw(const QByteArray& bytes) { socket.sendBinaryMessage(bytes); }

    /// The next frame within the time, or a frame with an empty command.
    stomp::Frame next(int ms = 5000) {
        QDeadlineTimer deadline(ms);
        // Qt delivers the messages through the event loop, so the wait has to run it; a blocking
        // sleep would leave `frames` empty. A closed connection ends the wait early, and frames
        // queued before the close are still handed out, one per call. An empty result can
        // therefore mean silence or a close: a test that cares also checks the socket state.
        while (frames.empty() && !deadline.hasExpired() &&
               socket.state() != QAbstractSocket::UnconnectedState)
            QTest::qWait(10);
        if (frames.empty())
            return {};
        stomp::Frame frame = frames.front();
        frames.pop_front();
        return frame;
    }

    /// CONNECT with the session; true when CONNECTED came.
    bool connectStomp(const QByteArray& session, const QByteArray& heartBeat = "0,0") {
        if (!waitOpen())
            return false;
        send(stomp::Frame("CONNECT", {{"accept-version", "1.0,1.1,1.2"},
                                      {"heart-beat", heartBeat},
                                      {"sessionId", session}}));
        // Kept in a member whatever it is, so that after a false result a test can still read the
        // ERROR frame. It is taken off the queue: the next call of next() gives what came after
        // it.
        connected = next();
        return connected.command == "CONNECTED";
    }

    QWebSocket socket;
    bool ended = false; ///< the connection ended (or never opened)
    // Lives as long as the connection, since it is fed message by message. Its limit is the
    // decoder's own default, not the server's --max-frame, which lets a reply over the server's
    // limit still arrive here.
    stomp::Decoder decoder{stomp::Decoder::DefaultMaxFrameSize};
    std::deque<stomp::Frame> frames;
    // Counted apart from `frames`, so that next() never returns a heart-beat.
    int heartBeats = 0;
    stomp::Frame connected;

private:
    void take(const QByteArray& bytes) {
        // One message may yield several items, frames and heart-beats mixed. An item that is not a
        // Frame is taken for a HeartBeat, whose `count` can stand for more than one; std::get
        // throws should the variant hold something else.
        for (auto& item : decoder.feed(bytes)) {
            if (auto* frame = std::get_if<stomp::Frame>(&item))
                frames.push_back(*frame);
            else
                heartBeats += int(std::get<stomp::HeartBeat>(item).count);
        }
    }
};

/// What a client at the TCP level gets for an upgrade request to `path`
/// when it sends nothing more: everything the server wrote until it closed
/// the connection (or the time ran out), and how long that took.
struct RawUpgrade {
    // Includes the blank line that ends the HTTP headers, so that the last header too is followed
    // by a line break. Without a blank line it holds everything received.
    QByteArray answer;
    QByteArray afterAnswer; ///< the bytes after the HTTP answer's blank line
    // Stays false when the connection could not be made or the time ran out first.
    bool closed = false;
    qint64 elapsedMs = 0;
};

// Works on a plain QTcpSocket because a QWebSocket would answer the server's close frame by
// itself, and then nobody could tell whether the server waited for that answer. It uses the
// blocking waitFor calls and needs no event loop.
RawUpgrade upgradeAndListen(quint16 port, const QByteArray& path, int timeoutMs = 3000) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    RawUpgrade result;
    if (!socket.waitForConnected(5000))
        return result;
    // The accept header that upgradeThenClose() expects is derived from this key: the two have to
    // change together.
    const QByteArray request = "GET " + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Protocol: v12.stomp\r\n\r\n";
    socket.write(request);
    QElapsedTimer timer;
    timer.start();
    QByteArray in;
    // Reads in steps of at most 50 ms, so that the end of the connection is noticed soon after it
    // happens and `elapsedMs` stays close to the real time. The readAll() after the loop picks up
    // what arrived together with the close.
    while (timer.elapsed() < timeoutMs && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(50);
        in += socket.readAll();
    }
    in += socket.readAll();
    result.closed = socket.state() != QAbstractSocket::ConnectedState;
    result.elapsedMs = timer.elapsed();
    // The separator is 4 bytes long: if it starts at 120, `answer` gets the first 124 bytes and
    // `afterAnswer` starts at byte 124.
    const qsizetype end = in.indexOf("\r\n\r\n");
    result.answer = end < 0 ? in : in.first(end + 4);
    result.afterAnswer = end < 0 ? QByteArray() : in.sliced(end + 4);
    return result;
}

// The way through QString replaces invalid UTF-8, which would otherwise make the JSON parser
// reject the whole body. A body that is not a JSON object gives an empty object, so a check of its
// "status" fails on an empty string instead of crashing.
QJsonObject bodyJson(const stomp::Frame& frame) {
    return QJsonDocument::fromJson(QString::fromUtf8(frame.body).toUtf8()).object();
}

// A request to the bus. The reply comes back as a MESSAGE on `replyTo`, so a test has to subscribe
// to that address first. Headers a test adds afterwards stand behind these four, which the test of
// repeated headers relies on.
stomp::Frame sendFrame(const QByteArray& destination, const QByteArray& body,
                       const QByteArray& replyTo, const QByteArray& session) {
    return stomp::Frame("SEND",
                        {{"destination", destination},
                         {"proto", "stomp"},
                         {"sessionId", session},
                         {"reply-address", replyTo}},
                        body);
}

} // namespace

// The first tests share one server and one session, so none of them may end that session or leave
// the server changed. The tests of the fault switches start a server each, because a switch
// applies to the whole server.
class TestStompBridge : public QObject {
    Q_OBJECT

    DevServer m_server;
    // Signed in once for the shared server. Servers started inside a test need a session of their
    // own.
    QByteArray m_session;

private slots:
    void initTestCase() {
        // Later tests count on both values: 65536 bytes is the frame limit that the 70000-byte
        // body exceeds, and 300 ms is the period in the heart-beat checks. If this fails, Qt Test
        // runs none of the test functions.
        QVERIFY2(m_server.start({"--max-frame", "65536", "--heart-beat", "300"}),
                 qPrintable(m_server.errorString()));
        m_session = m_server.signIn();
        QVERIFY(!m_session.isEmpty());
    }

    // An empty `acceptVersion` means that the header is left out. The server picks the highest
    // version offered, and 1.0 when none is named.
    void connectNegotiatesVersionAndHeartBeats_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("acceptVersion");
        QTest::addColumn<QByteArray>("version");
        QTest::newRow("CONNECT 1.2")
            << QByteArray("CONNECT") << QByteArray("1.0,1.1,1.2") << QByteArray("1.2");
        QTest::newRow("STOMP 1.1")
            << QByteArray("STOMP") << QByteArray("1.0,1.1") << QByteArray("1.1");
        QTest::newRow("no accept-version")
            << QByteArray("CONNECT") << QByteArray() << QByteArray("1.0");
    }
    void connectNegotiatesVersionAndHeartBeats() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, acceptVersion);
        QFETCH(QByteArray, version);
        Peer peer(m_server);
        QVERIFY(peer.waitOpen());
        // "0,100" means that this client sends no heart-beats and would like one every 100 ms. The
        // period is the larger of the wish and the server's offer, max(100, 300) = 300 ms, so two
        // of them take about 600 ms of the 2000 allowed below.
        stomp::Frame connect(command, {{"sessionId", m_session}, {"heart-beat", "0,100"}});
        if (!acceptVersion.isEmpty())
            connect.addHeader("accept-version", acceptVersion);
        peer.send(connect);
        const stomp::Frame connected = peer.next();
        QCOMPARE(connected.command, QByteArray("CONNECTED"));
        QCOMPARE(connected.headerValue("version"), version);
        QCOMPARE(connected.headerValue("heart-beat"), QByteArray("300,300"));
        // We asked for heart-beats every 100 ms; the server sends them no
        // more often than it offered: every 300 ms.
        QTRY_VERIFY_WITH_TIMEOUT(peer.heartBeats >= 2, 2000);
        QVERIFY(peer.heartBeats <= 6);
    }

    // The session travels in the HTTP upgrade request alone; the CONNECT frame has no sessionId
    // header, so the server has to remember it from the handshake.
    void handshakeHeaderCarriesTheSession() {
        Peer peer(m_server, m_session);
        QVERIFY(peer.waitOpen());
        peer.send(stomp::Frame("CONNECT", {{"accept-version", "1.2"}}));
        QCOMPARE(peer.next().command, QByteArray("CONNECTED"));
    }

    void requestGetsExactlyOneMessage() {
        Peer peer(m_server);
        QVERIFY(peer.connectStomp(m_session));
        const QByteArray replyTo = "/toStomp/6c1f3b0e-0000-4000-8000-000000000001";
        // Has to go out before the SEND: a reply to an address without a subscription is not
        // delivered, as the end of this test shows.
        peer.send(stomp::Frame("SUBSCRIBE", {{"destination", replyTo},
                                             {"id", "sub-7"},
                                             {"proto", "stomp"},
                                             {"sessionId", m_session}}));
        peer.send(sendFrame("zq.user.persister.get.users",
                            "{\"customer\":\"#12:0\",\"_lazy\":false}", replyTo, m_session));
        const stomp::Frame message = peer.next();
        QCOMPARE(message.command, QByteArray("MESSAGE"));
        QCOMPARE(message.headerValue("subscription"), QByteArray("sub-7"));
        QCOMPARE(message.headerValue("destination"), replyTo);
        QVERIFY(!message.headerValue("message-id").isEmpty());
        // content-length counts bytes, as does the size of the body, so the two also agree when
        // the text holds characters of several bytes.
        QCOMPARE(message.headerValue("content-length").toLongLong(), message.body.size());
        const QJsonObject reply = bodyJson(message);
        QCOMPARE(reply.value("status").toString(), QStringLiteral("ok"));
        // The count comes from the server's data for customer #12:0 and has to follow a change of
        // that data.
        QCOMPARE(reply.value("result").toObject().value("objects").toArray().size(), 41);
        // The same reply object as over the REST gateway: an error for an unknown address.
        peer.send(sendFrame("zq.no.such.address", "{}", replyTo, m_session));
        const stomp::Frame error = peer.next();
        QCOMPARE(error.command, QByteArray("MESSAGE"));
        QCOMPARE(bodyJson(error).value("status").toString(), QStringLiteral("error"));
        // Nothing more: one request, one MESSAGE.
        QCOMPARE(peer.next(300).command, QByteArray());

        // After UNSUBSCRIBE the reply has nowhere to go.
        peer.send(stomp::Frame("UNSUBSCRIBE", {{"id", "sub-7"}}));
        peer.send(sendFrame("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}",
                            replyTo, m_session));
        QCOMPARE(peer.next(300).command, QByteArray());
        // Close: no answer either, and the connection stays.
        peer.send(sendFrame("/close/", "{}", "/toStomp/", m_session));
        QCOMPARE(peer.next(300).command, QByteArray());
        // Needed beside the empty frame above, which next() would also return for a closed
        // connection.
        QCOMPARE(peer.socket.state(), QAbstractSocket::ConnectedState);
    }

    void headersAreEscapedAndRepeatedHeadersTakeTheFirst() {
        Peer peer(m_server);
        QVERIFY(peer.connectStomp(m_session));
        // A reply address with a colon and a line break goes escaped both ways.
        const QByteArray replyTo = "/toStomp/odd:name\nwith break";
        // The colon in the id and the colon and line break in the address would break the header
        // lines if sent as they are. The encoder escapes them, the server has to undo that to
        // match the two addresses, and it has to escape them again in the MESSAGE.
        stomp::Frame subscribe("SUBSCRIBE", {{"destination", replyTo}, {"id", "a:b"}});
        subscribe.addHeader("destination", "/toStomp/ignored");
        peer.send(subscribe);
        stomp::Frame send = sendFrame("zq.customer.persister.get.customer.by.name",
                                      "{\"name\":\"ZELV\"}", replyTo, m_session);
        // Both frames repeat their address header with the same second value. A server that took
        // the last one would still deliver a reply, but on /toStomp/ignored, and the check of the
        // destination below would fail.
        send.addHeader("reply-address", "/toStomp/ignored");
        peer.send(send);
        const stomp::Frame message = peer.next();
        QCOMPARE(message.command, QByteArray("MESSAGE"));
        QCOMPARE(message.headerValue("destination"), replyTo);
        QCOMPARE(message.headerValue("subscription"), QByteArray("a:b"));
        QCOMPARE(bodyJson(message).value("result").toObject().value("@rid").toString(),
                 QStringLiteral("#12:0"));
    }

    void receipts() {
        Peer peer(m_server);
        QVERIFY(peer.connectStomp(m_session));
        peer.send(stomp::Frame("SUBSCRIBE",
                               {{"destination", "/toStomp/x"}, {"id", "1"}, {"receipt", "r-1"}}));
        stomp::Frame receipt = peer.next();
        QCOMPARE(receipt.command, QByteArray("RECEIPT"));
        QCOMPARE(receipt.headerValue("receipt-id"), QByteArray("r-1"));
        // The receipt has to arrive before the server closes the connection: next() must still
        // find it, and the close comes after it.
        peer.send(stomp::Frame("DISCONNECT", {{"receipt", "bye-77"}}));
        receipt = peer.next();
        QCOMPARE(receipt.command, QByteArray("RECEIPT"));
        QCOMPARE(receipt.headerValue("receipt-id"), QByteArray("bye-77"));
        QVERIFY(peer.waitClosed());
    }

    // A "$" stands for the shared session, which is not known when the literals are written: in
    // `bytes` it is replaced, in `session` it means that no handshake header is sent. The NUL
    // bytes are appended as characters, because a QByteArray made from a string literal ends at
    // the first NUL in it.
    void errorThenClose_data() {
        QTest::addColumn<QByteArray>("session");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray connect = "CONNECT\naccept-version:1.2\nsessionId:$\n\n";
        QTest::newRow("unknown session")
            << QByteArray("nope") << QByteArray("CONNECT\naccept-version:1.2\n\n") + '\0'
            << "session";
        QTest::newRow("frame before CONNECT")
            << QByteArray() << QByteArray("SEND\ndestination:x\n\n{}") + '\0' << "CONNECT";
        QTest::newRow("unknown command")
            << QByteArray("$") << connect + '\0' + "FROB\n\n" + '\0' << "command";
        // After the C++ escaping the header value is a, a backslash, t, b. STOMP 1.2 has no such
        // escape and calls for an error rather than passing it on.
        QTest::newRow("undefined escape")
            << QByteArray("$") << connect + '\0' + "SEND\ndestination:a\\tb\n\n" + '\0'
            << "Malformed";
        // The body is 2 bytes long, "ab", so the next byte has to be the NUL; "c" stands there
        // instead.
        QTest::newRow("no NUL after content-length")
            << QByteArray("$") << connect + '\0' + "SEND\ndestination:a\ncontent-length:2\n\nabc"
            << "Malformed";
        // The size is chosen between two limits: 70000 is over the 65536 of a frame, which gives
        // an ERROR frame, but under twice that, 131072, beyond which the WebSocket layer closes
        // without one. See webSocketLayer().
        QTest::newRow("frame over the size limit")
            << QByteArray("$")
            << connect + '\0' + "SEND\ndestination:a\n\n" + QByteArray(70000, 'x') + '\0'
            << "too large";
        QTest::newRow("SUBSCRIBE without id")
            << QByteArray("$") << connect + '\0' + "SUBSCRIBE\ndestination:/toStomp/a\n\n" + '\0'
            << "id";
        QTest::newRow("second CONNECT")
            << QByteArray("$") << connect + '\0' + connect + '\0' << "connected";
        // Carries no session either, in the header or in the frame, yet the ERROR has to speak of
        // the version.
        QTest::newRow("unsupported version")
            << QByteArray("$") << QByteArray("CONNECT\naccept-version:2.0\n\n") + '\0' << "version";
    }
    void errorThenClose() {
        QFETCH(QByteArray, session);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // Replaces each occurrence, so in "second CONNECT" both frames carry the valid session and
        // the second one fails for being the second.
        bytes.replace("$", m_session);
        Peer peer(m_server, session == "$" ? QByteArray() : session);
        QVERIFY(peer.waitOpen());
        peer.sendRaw(bytes);
        stomp::Frame frame = peer.next();
        // The rows that start with a valid CONNECT get its answer first; the ERROR for the frame
        // behind it comes next.
        if (frame.command == "CONNECTED")
            frame = peer.next();
        QCOMPARE(frame.command, QByteArray("ERROR"));
        // The text may stand in the header or in the body of the ERROR, in either case of letters.
        QVERIFY2(QString::fromUtf8(frame.headerValue("message") + frame.body)
                     .contains(message, Qt::CaseInsensitive),
                 frame.headerValue("message").constData());
        QVERIFY(peer.waitClosed());
    }

    void silentClientIsDropped() {
        Peer peer(m_server);
        // We promise heart-beats every 100 ms (the server wants 300) and send none.
        QVERIFY(peer.connectStomp(m_session, "100,0"));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(peer.waitClosed(5000));
        // The agreed period is max(100, 300) = 300 ms. The lower limit of 500 ms makes sure that
        // the server allows some delay and does not drop a client as soon as one period has
        // passed.
        QVERIFY2(timer.elapsed() >= 500, QByteArray::number(timer.elapsed()).constData());
    }

    void clientHeartBeatsKeepItOpen() {
        Peer peer(m_server);
        QVERIFY(peer.connectStomp(m_session, "100,0"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 1500) {
            // A single line break is a heart-beat. At one every 150 ms, two fall into each agreed
            // period of 300 ms, so one late beat does no harm, and the loop lasts five periods.
            peer.sendRaw("\n");
            QTest::qWait(150);
        }
        QCOMPARE(peer.socket.state(), QAbstractSocket::ConnectedState);
    }

    void logoutClosesTheSessionOnBothRoads() {
        // A session of its own, since the test ends it; the shared one is still needed by the
        // other tests.
        const QByteArray session = m_server.signIn();
        QVERIFY(!session.isEmpty());
        Peer peer(m_server);
        QVERIFY(peer.connectStomp(session));
        peer.send(stomp::Frame("SUBSCRIBE", {{"destination", "/toStomp/r"}, {"id", "0"}}));
        peer.send(sendFrame("zq.authentication.logout", "{\"sessionId\":\"" + session + "\"}",
                            "/toStomp/r", session));
        QCOMPARE(bodyJson(peer.next()).value("status").toString(), QStringLiteral("ok"));
        // The sign-out shows in the log with its outcome.
        QVERIFY(!m_server
                     .waitForLogLine(QRegularExpression(
                         R"(SEND zq\.authentication\.logout s:[0-9a-f]{8} -> ok)"))
                     .isEmpty());
        // The connection outlives the sign-out. A request on it gets an ordinary reply with an
        // error about the session, not an ERROR frame, so the subscription still delivers it.
        peer.send(sendFrame("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}",
                            "/toStomp/r", session));
        const QJsonObject after = bodyJson(peer.next());
        QCOMPARE(after.value("status").toString(), QStringLiteral("error"));
        QVERIFY(after.value("message").toString().contains("session"));
        // A new connection with it is refused.
        Peer again(m_server);
        QVERIFY(!again.connectStomp(session));
        QCOMPARE(again.connected.command, QByteArray("ERROR"));
    }

    // The WebSocket layer: a frame cut in fragments is put together, a ping is
    // answered, the subprotocol is the server's first choice among those
    // offered, and a message past twice the frame limit ends the connection
    // with 1009, without an ERROR frame.
    void webSocketLayer() {
        Peer peer(m_server);
        // Set before the CONNECT is sent, so that this frame goes out in pieces of 5 bytes, the
        // first being "CONNE". CONNECTED comes only if the server joins them again.
        peer.socket.setOutgoingFrameSize(5);
        QVERIFY(peer.connectStomp(m_session));
        QCOMPARE(peer.socket.subprotocol(), QString());
        QSignalSpy pong(&peer.socket, &QWebSocket::pong);
        peer.socket.ping("are you there");
        QVERIFY(pong.wait(5000));
        // The signal's arguments are the elapsed time and the payload; index 1 is the payload,
        // which has to come back unchanged.
        QCOMPARE(pong.at(0).at(1).toByteArray(), QByteArray("are you there"));

        QWebSocket offering;
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(m_server.stompPort())));
        // The client names v10.stomp first, so v12.stomp as the result shows that the server's
        // order decides. A Peer offers no subprotocol, hence the separate socket.
        request.setRawHeader("Sec-WebSocket-Protocol", "v10.stomp, v12.stomp");
        offering.open(request);
        QTRY_COMPARE_WITH_TIMEOUT(offering.state(), QAbstractSocket::ConnectedState, 5000);
        QCOMPARE(offering.subprotocol(), QString("v12.stomp"));

        // With pieces of 5 bytes the message below would need 27034 WebSocket frames.
        peer.socket.setOutgoingFrameSize(64 * 1024);
        // 2 * 65536 + 4097 = 135169 bytes, past the limit of 131072 for one message.
        peer.sendRaw(QByteArray(2 * 65536 + 4097, 'x'));
        QVERIFY(peer.waitClosed());
        QCOMPARE(peer.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        QCOMPARE(peer.next(100).command, QByteArray());
    }

    // The session is valid, so the path is the sole reason for the close. The upgrade itself
    // succeeds, which is why a WebSocket close code can be checked at all.
    void wrongPathIsClosed() {
        Peer peer(m_server, m_session, QStringLiteral("/other"));
        QVERIFY(peer.waitClosed());
        QCOMPARE(peer.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }

    // A path is the client's text: its line breaks and other control
    // characters are escaped in the log, so it cannot forge a line (here one
    // that a test waiting for a session would take).
    void pathCannotForgeALogLine_data() {
        QTest::addColumn<QString>("breaker");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("line feed") << "%0A" << QByteArray("\\x0a");
        QTest::newRow("carriage return") << "%0D" << QByteArray("\\x0d");
        QTest::newRow("next line (C1)") << "%C2%85" << QByteArray("\\u0085");
        QTest::newRow("line separator") << "%E2%80%A8" << QByteArray("\\u2028");
    }
    void pathCannotForgeALogLine() {
        QFETCH(QString, breaker);
        QFETCH(QByteArray, shown);
        // Remembers where the log stands, so that lines of earlier tests and rows are not mistaken
        // for those of this one.
        const qsizetype from = m_server.logLines().size();
        const QString forged = "INFO: 2024-01-01 00:00:00.000: devserver.stomp:ws#1 CONNECTED "
                               "s:deadbeef version 1.2";
        // The forged text is percent-encoded so that its spaces and colons survive in the URL. The
        // server logs the decoded path, which puts the text right behind the break.
        Peer peer(m_server, m_session, "/x" + breaker + QString(QUrl::toPercentEncoding(forged)));
        QVERIFY(peer.waitClosed());
        const QByteArray line = m_server.waitForLogLine(QRegularExpression(" open /x"), 5000, from);
        QVERIFY(!line.isEmpty());
        QVERIFY2(line.contains("/x" + shown + "INFO: 2024"), line.constData());
        const QList<QByteArray> lines = m_server.logLines().mid(from);
        // Had the break come through unescaped, the rest of the path would start a line of its own
        // with the forged time stamp.
        for (const QByteArray& l : lines)
            QVERIFY2(!l.startsWith("INFO: 2024-01-01"), l.constData());
        QVERIFY(!QString::fromUtf8(m_server.log()).contains(QChar(0x2028)));
    }

    // Fault switches of the bridge, each on a server of its own.

    void refuseUpgrade() {
        DevServer server;
        QVERIFY2(server.start({"--refuse-upgrade"}), qPrintable(server.errorString()));
        Peer peer(server);
        QVERIFY(!peer.waitOpen());
        QVERIFY(peer.waitClosed());
        QVERIFY(server.log().contains("upgrade refused"));
    }

    void dropAfterFrames() {
        DevServer server;
        // The count includes the CONNECT: that is frame 1, still answered, and the SUBSCRIBE is
        // frame 2, after which the connection goes.
        QVERIFY2(server.start({"--drop-after", "2"}), qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        Peer peer(server);
        QVERIFY(peer.connectStomp(session));
        peer.send(stomp::Frame("SUBSCRIBE", {{"destination", "/toStomp/r"}, {"id", "0"}}));
        QVERIFY(peer.waitClosed());
        QTRY_VERIFY(server.log().contains("dropped after 2 frames"));
    }

    /// The upgrade is answered, then the server closes at once: a close frame
    /// and the end of the TCP connection, without waiting for the client's
    /// answer to the close, and no STOMP frame.
    void upgradeThenClose_data() {
        QTest::addColumn<QStringList>("switches");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("code");
        QTest::newRow("close-after-upgrade")
            << QStringList{"--close-after-upgrade"} << QByteArray("/stomp") << 1000;
        QTest::newRow("another path") << QStringList{} << QByteArray("/other") << 1008;
        QTest::newRow("no path") << QStringList{} << QByteArray("/") << 1008;
    }
    // Uses the raw TCP client, which never answers the close frame. A server that waited for the
    // answer would keep the connection open and fail the time check.
    void upgradeThenClose() {
        QFETCH(QStringList, switches);
        QFETCH(QByteArray, path);
        QFETCH(int, code);
        DevServer server;
        QVERIFY2(server.start(switches), qPrintable(server.errorString()));
        const RawUpgrade upgrade = upgradeAndListen(server.stompPort(), path);
        QVERIFY2(upgrade.answer.startsWith("HTTP/1.1 101 "), upgrade.answer.constData());
        QVERIFY(
            upgrade.answer.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
        QVERIFY(upgrade.closed);
        // The client listens for up to 3000 ms, so an end before 2000 ms comes from the server,
        // not from the client's time limit.
        QVERIFY2(upgrade.elapsedMs < 2000, QByteArray::number(upgrade.elapsedMs).constData());
        // One unmasked, final close frame with the code, and nothing else.
        const QByteArray& frame = upgrade.afterAnswer;
        QVERIFY2(frame.size() >= 4, frame.toHex().constData());
        // 0x88 is the final bit 0x80 plus the opcode 8 for a close.
        QCOMPARE(quint8(frame[0]), quint8(0x88));
        // The second byte holds the mask bit and the payload length. A frame of 4 bytes must have
        // 2 here; a mask bit would add 128, and any byte after the frame would make the sizes
        // differ.
        QCOMPARE(qsizetype(quint8(frame[1])), frame.size() - 2);
        // The code is the first two payload bytes in network order: 1000 arrives as 03 E8, 1008 as
        // 03 F0.
        QCOMPARE(int(qFromBigEndian<quint16>(frame.constData() + 2)), code);
    }

    void ignoreConnectSendsNothing() {
        DevServer server;
        QVERIFY2(server.start({"--ignore-connect", "--heart-beat", "100"}),
                 qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        Peer peer(server);
        QVERIFY(peer.waitOpen());
        // Gives the server several occasions to answer: the CONNECT itself, the receipt, and
        // heart-beats wanted every 100 ms. The session is valid, so the silence is due to the
        // switch.
        peer.send(stomp::Frame("CONNECT", {{"accept-version", "1.2"},
                                           {"heart-beat", "100,100"},
                                           {"sessionId", session},
                                           {"receipt", "r"}}));
        peer.sendRaw("\n");
        // Nothing comes, not even a heart-beat, and the connection stays.
        QCOMPARE(peer.next(800).command, QByteArray());
        QCOMPARE(peer.heartBeats, 0);
        QCOMPARE(peer.socket.state(), QAbstractSocket::ConnectedState);
        QVERIFY(!server.waitForLogLine(QRegularExpression("CONNECT ignored")).isEmpty());
    }

    void refuseConnectAnswersError() {
        DevServer server;
        QVERIFY2(server.start({"--refuse-connect"}), qPrintable(server.errorString()));
        // A valid session, so that the refusal comes from the switch although its message says
        // "unknown session".
        const QByteArray session = server.signIn();
        Peer peer(server);
        QVERIFY(!peer.connectStomp(session));
        QCOMPARE(peer.connected.command, QByteArray("ERROR"));
        QCOMPARE(peer.connected.headerValue("message"), QByteArray("unknown session"));
        QVERIFY(peer.waitClosed());
        QVERIFY(peer.frames.empty());
    }

    /// Each attempt is a new WebSocket that sends a users request and then a
    /// request to the address of the switch: true when that one is dropped.
    void dropOnSend_data() {
        QTest::addColumn<QString>("drop");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("parameters");
        // One entry per connection, in order: true means that the request is dropped. The number
        // behind the colon in `drop` is how many are dropped, 0 means no limit, and without a
        // number it is one.
        QTest::addColumn<QList<bool>>("attempts");
        const QByteArray customer = "zq.customer.persister.get.customer.by.name";
        const QByteArray byName = "{\"name\":\"ZELV\"}";
        QTest::newRow("once by default")
            << QString::fromUtf8(customer) << customer << byName << QList<bool>{true, false, false};
        QTest::newRow("twice") << QString::fromUtf8(customer + ":2") << customer << byName
                               << QList<bool>{true, true, false};
        QTest::newRow("every time") << QString::fromUtf8(customer + ":0") << customer << byName
                                    << QList<bool>{true, true, true, true};
        // Dropped before the sign-out is done: the session still works after it.
        QTest::newRow("before the service runs")
            << "zq.authentication.logout" << QByteArray("zq.authentication.logout")
            << QByteArray("{\"sessionId\":\"$\"}") << QList<bool>{true, false};
    }
    void dropOnSend() {
        QFETCH(QString, drop);
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, parameters);
        QFETCH(QList<bool>, attempts);
        DevServer server;
        QVERIFY2(server.start({"--drop-on", drop}), qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        parameters.replace("$", session);
        // All attempts use the same server and session, since the server counts the drops across
        // connections: with ":2" the first two are dropped and the third gets its reply.
        for (qsizetype i = 0; i < attempts.size(); ++i) {
            Peer peer(server);
            QVERIFY2(peer.connectStomp(session), qPrintable(QString::number(i)));
            peer.send(stomp::Frame("SUBSCRIBE", {{"destination", "/toStomp/r"}, {"id", "0"}}));
            // Shows that the switch leaves other addresses alone, and that the connection and
            // subscription work before the drop.
            peer.send(sendFrame("zq.user.persister.get.users", "{\"customer\":\"#12:0\"}",
                                "/toStomp/r", session));
            QCOMPARE(peer.next().command, QByteArray("MESSAGE"));
            peer.send(sendFrame(address, parameters, "/toStomp/r", session));
            const stomp::Frame reply = peer.next();
            if (attempts[i]) {
                // The close ends the wait in next(), so a dropped request does not cost its 5 s.
                // In the logout row the next attempt then connects with the same session, which
                // would fail had the sign-out been carried out.
                QCOMPARE(reply.command, QByteArray());
                QVERIFY(peer.waitClosed());
            } else {
                QCOMPARE(reply.command, QByteArray("MESSAGE"));
                QCOMPARE(bodyJson(reply).value("status").toString(), QStringLiteral("ok"));
            }
        }
        const QByteArray expected = "dropped on SEND " + address + " (fault switch)";
        // The log may lag behind the socket, so the count is polled. It must equal the number of
        // true entries, for example 2 for "twice".
        QTRY_COMPARE(server.log().count(expected), attempts.count(true));
    }

    void sendErrorKeepsTheConnection() {
        DevServer server;
        QVERIFY2(server.start({"--send-error"}), qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        Peer peer(server);
        QVERIFY(peer.connectStomp(session));
        // Comes after CONNECTED without the client having sent anything else. It has to be taken
        // off the queue here, or it would be mistaken for the reply below.
        QCOMPARE(peer.next().command, QByteArray("ERROR"));
        peer.send(stomp::Frame("SUBSCRIBE", {{"destination", "/toStomp/r"}, {"id", "0"}}));
        peer.send(sendFrame("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}",
                            "/toStomp/r", session));
        QCOMPARE(peer.next().command, QByteArray("MESSAGE"));
    }

    void noHeartBeats() {
        DevServer server;
        QVERIFY2(server.start({"--no-heart-beats", "--heart-beat", "100"}),
                 qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        Peer peer(server);
        QVERIFY(peer.connectStomp(session, "0,100"));
        // The server still promises heart-beats in CONNECTED; the switch merely stops the sending.
        // The 600 ms that follow would have room for about six.
        QCOMPARE(peer.connected.headerValue("heart-beat"), QByteArray("100,100"));
        QTest::qWait(600);
        QCOMPARE(peer.heartBeats, 0);
    }

    void oversizeAndBadUtf8Replies() {
        DevServer server;
        // The small limit lets a reply of little more than 4 KiB count as oversize; the Peer's
        // decoder, which has its own limit, has to accept it.
        QVERIFY2(server.start({"--oversize-frames", "--bad-utf8", "--max-frame", "4096"}),
                 qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        Peer peer(server);
        QVERIFY(peer.connectStomp(session));
        peer.send(stomp::Frame("SUBSCRIBE", {{"destination", "/toStomp/r"}, {"id", "0"}}));
        peer.send(sendFrame("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}",
                            "/toStomp/r", session));
        const stomp::Frame message = peer.next();
        QCOMPARE(message.command, QByteArray("MESSAGE"));
        QVERIFY(message.body.size() > 4096);
        QStringDecoder decoder(QStringDecoder::Utf8);
        // The decoding happens when the result is converted to QString, so it has to be stored as
        // one before hasError() is asked; with `auto` the error would not be known yet.
        const QString text = decoder.decode(message.body);
        QVERIFY(decoder.hasError());
        // Still a JSON reply once the bad bytes are replaced.
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()).object().value("status").toString(),
                 QStringLiteral("ok"));
    }
};

// Runs the tests under a QCoreApplication: sockets and timers need its event loop, but no display
// is required.
QTEST_GUILESS_MAIN(TestStompBridge)
#include "tst_stomp_bridge.moc"
