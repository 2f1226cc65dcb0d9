// The WebSocket server of talvik-devserver, in this process, over real
// sockets: what becomes of the connections whose handshake it refuses.

#include "support/web_socket_test_wire.h"
#include "web_socket_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

using talvik::devserver::WebSocketConnection;
using talvik::devserver::WebSocketServer;
using zq::test::closePayload;
using zq::test::wsFrame;

namespace {

// The accept callback alone decides what becomes of this request: 403 in the first test, 101 in
// the second. It has to stay a well-formed upgrade, or the 403 row would be refused for its form
// instead.
const QByteArray kUpgrade = "GET /stomp HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";

/// A masked text frame "hello", as a client writes it.
const QByteArray kMaskedFrame = QByteArray::fromHex("818537fa213d5f9f4d5158");

} // namespace

// Server and client sockets share one thread, so both advance only while the event loop runs,
// which the QTRY macros see to. Each test waits for the client to become unconnected and then
// checks the whole byte stream it received.
class TestWebSocketServer : public QObject {
    Q_OBJECT

private slots:
    // A refused handshake gets its HTTP answer and nothing after it, even
    // when the client goes on sending frames, and the connection is let go
    // of once it ends.
    void refusedHandshakeLeavesNothingBehind_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("refused by the listener") << kUpgrade << false << QByteArray("403");
        // From here on the callback would accept, so the refusal has to come from the server's own
        // reading of the request.
        QTest::newRow("not an upgrade")
            << QByteArray("GET /stomp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << true
            << QByteArray("400");
        QTest::newRow("bad request line")
            << QByteArray("POST /stomp\r\n\r\n") << true << QByteArray("400");
        QTest::newRow("bad header line")
            << QByteArray("GET /stomp HTTP/1.1\r\nno colon\r\n\r\n") << true << QByteArray("400");
        // 17 * 1024 is 17408 bytes of padding with no blank line after it, so the server has to
        // answer before the head is complete.
        QTest::newRow("head too large")
            << QByteArray("GET /stomp HTTP/1.1\r\nX-Pad: " + QByteArray(17 * 1024, 'a')) << true
            << QByteArray("431");
    }
    void refusedHandshakeLeavesNothingBehind() {
        QFETCH(QByteArray, request);
        QFETCH(bool, accept);
        QFETCH(QByteArray, status);
        WebSocketServer server;
        int upgraded = 0;
        connect(&server, &WebSocketServer::newConnection, this, [&upgraded] { ++upgraded; });
        server.setAcceptUpgrade([accept](const auto&) { return accept; });
        // Port 0 lets the system pick a free one, which serverPort() reports to the client.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        // Three clients in turn use the same server, so connections that were kept would add up in
        // the count at the end.
        for (int i = 0; i < 3; ++i) {
            QTcpSocket client;
            QByteArray in;
            connect(&client, &QTcpSocket::readyRead, this, [&] {
                in += client.readAll();
                // Once the blank line is in, this and any later read sends a frame, so the server
                // gets WebSocket data on a connection it has already refused.
                if (in.contains("\r\n\r\n"))
                    client.write(kMaskedFrame);
            });
            client.connectToHost(QHostAddress::LocalHost, server.serverPort());
            // This succeeds before the server has handled the connection, since the system
            // completes the TCP handshake for a listening socket.
            QVERIFY(client.waitForConnected(5000));
            client.write(request);
            QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
            in += client.readAll();
            QVERIFY2(in.startsWith("HTTP/1.1 " + status + ' '), in.constData());
            // The blank line must be the last thing received, so a frame sent after the HTTP head
            // would fail here.
            QVERIFY2(in.endsWith("\r\n\r\n"), in.toHex().constData());
        }
        QCOMPARE(upgraded, 0);
        // Connections are counted as QObject children of the server. The check retries because
        // they may be deleted only on a later turn of the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(server.findChildren<WebSocketConnection*>().size(), 0, 5000);
    }

    // The client's close is answered with its own code, one that no close
    // frame may carry with a protocol error; then the connection ends.
    void answersTheClientsClose_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("answer");
        // The reason "bye" is not echoed: the answer carries the code alone.
        QTest::newRow("normal") << closePayload(1000, "bye") << closePayload(1000);
        QTest::newRow("an application's code") << closePayload(4001) << closePayload(4001);
        // An empty payload is a valid close without a code, and is answered with 1000 rather than
        // a protocol error.
        QTest::newRow("no code") << QByteArray() << closePayload(1000);
        // 1006 is reserved for reporting a connection lost without a close frame, so receiving it
        // in one gets 1002, as does 5000 in the next row.
        QTest::newRow("no-frame code") << closePayload(1006) << closePayload(1002);
        QTest::newRow("beyond the ranges") << closePayload(5000) << closePayload(1002);
    }
    void answersTheClientsClose() {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, answer);
        WebSocketServer server;
        server.setAcceptUpgrade([](const auto&) { return true; });
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        QTcpSocket client;
        QByteArray in;
        connect(&client, &QTcpSocket::readyRead, this, [&] {
            // Taken before the new bytes are added, so the close frame goes out once, on the read
            // that completes the head, even if the head arrives in pieces.
            const bool upgraded = in.contains("\r\n\r\n");
            in += client.readAll();
            if (!upgraded && in.contains("\r\n\r\n"))
                client.write(wsFrame(8, payload, true, true));
        });
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        client.write(kUpgrade);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
        in += client.readAll();
        QVERIFY2(in.startsWith("HTTP/1.1 101 "), in.constData());
        const QByteArray frames = in.mid(in.indexOf("\r\n\r\n") + 4);
        // Comparing everything after the head, with 4 skipping the blank line itself, proves that
        // the server sent exactly one close frame and nothing before or after it.
        QCOMPARE(frames, wsFrame(8, answer));
    }
};

QTEST_GUILESS_MAIN(TestWebSocketServer)
#include "tst_web_socket_server.moc"
