#include "support/web_socket_test_wire.h"
#include "talvik_api/io/stomp/web_socket_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QtEndian>

using namespace talvik::stomp;
using zq::test::closePayload;
using zq::test::wsFrame;

namespace {

// One frame as the client sent it, with the payload already unmasked. The FIN bit is not kept.
struct ClientFrame {
    int opcode;
    QByteArray payload;
};

/// A server at the TCP level: it answers the handshake, then the test writes
/// raw frames and reads the client's (masked) frames.
class RawServer : public QObject {
public:
    // Port 0 lets the system pick a free port, which `url` reads back.
    RawServer() {
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // The socket is a child of `m_server` and dies with it, so `peer` is never deleted
            // here. The parsing state is not reset on a new connection: use one RawServer for each
            // client connection.
            peer = m_server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [this] { onRead(); });
        });
    }

    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/x?y=1").arg(m_server.serverPort()));
    }

    QTcpSocket* peer = nullptr;
    QByteArray request;
    bool upgraded = false;
    QList<ClientFrame> frames;
    // Goes false at the first unmasked frame and stays so. It is also true when no frame came, so
    // tests wait for the frames before they check it.
    bool allMasked = true;

private:
    // TCP keeps no frame borders, so bytes gather in `m_in`, and a step that lacks bytes returns
    // and leaves them for the next readyRead.
    void onRead() {
        m_in += peer->readAll();
        if (!upgraded) {
            const qsizetype end = m_in.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The blank line is kept, so even the last header ends in \r\n and tests can match
            // whole header lines.
            request = m_in.first(end + 4);
            m_in.remove(0, end + 4);
            const QByteArray accept = zq::test::webSocketAccept(request);
            // The answer names no subprotocol, though the client offers one; handshakeRequest
            // relies on that.
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        accept + "\r\n\r\n");
            upgraded = true;
        }
        while (m_in.size() >= 2) {
            // Taken anew on each turn, because the `remove` at the end of the loop changes the
            // buffer this points into.
            const auto* p = reinterpret_cast<const uchar*>(m_in.constData());
            const bool masked = p[1] & 0x80;
            // Up to 125 the seven bits are the length itself; 126 and 127 say that a 16-bit or
            // 64-bit length follows. For 70001 bytes they hold 127, so the payload starts after 10
            // + 4 = 14 bytes.
            qsizetype n = p[1] & 0x7f, header = 2;
            if (n == 126) {
                if (m_in.size() < 4)
                    return;
                n = qFromBigEndian<quint16>(p + 2);
                header = 4;
            } else if (n == 127) {
                if (m_in.size() < 10)
                    return;
                n = qsizetype(qFromBigEndian<quint64>(p + 2));
                header = 10;
            }
            const qsizetype keyLength = masked ? 4 : 0;
            if (m_in.size() < header + keyLength + n)
                return;
            QByteArray payload = m_in.mid(header + keyLength, n);
            // Byte i is XORed with key byte i modulo 4, so byte 5 uses key byte 1. The key is read
            // from `m_in`, which must stay whole until this is done.
            for (qsizetype i = 0; masked && i < n; ++i)
                payload[i] = char(payload[i] ^ m_in[header + (i & 3)]);
            allMasked = allMasked && masked;
            frames << ClientFrame{p[0] & 0x0f, payload};
            m_in.remove(0, header + keyLength + n);
        }
    }

    QTcpServer m_server;
    QByteArray m_in;
};

} // namespace

class TestStompWebSocket : public QObject {
    Q_OBJECT

    std::unique_ptr<RawServer> server;
    std::unique_ptr<WebSocket> socket;
    QByteArray data; ///< payload received, messages joined
    // One entry for each onData call, which need not be one for each message, so tests check the
    // values and not the count.
    QList<bool> textFlags;
    std::optional<WebSocket::End> ended;

    // The options are the subprotocols offered, extra request headers and the largest message
    // accepted. With 0 a message of 70000 bytes still passes; protocolErrors sets 100.
    void open(WebSocket::Options options = {{"v12.stomp"}, {{"sessionId", "s"}}, 0}) {
        socket = std::make_unique<WebSocket>(std::move(options));
        socket->onData = [this](QByteArray&& bytes, bool text) {
            data += bytes;
            textFlags << text;
        };
        socket->onEnded = [this](const WebSocket::End& end) { ended = end; };
        socket->open(server->url());
        QTRY_VERIFY(socket->isOpen());
    }

private slots:
    void init() {
        server = std::make_unique<RawServer>();
        data.clear();
        textFlags.clear();
        ended.reset();
    }

    void cleanup() {
        // The client goes first, while its server still exists; the other way round it would see
        // its connection drop.
        socket.reset();
        server.reset();
    }

    void handshakeRequest() {
        open();
        const QByteArray request = server->request;
        QVERIFY(request.startsWith("GET /x?y=1 HTTP/1.1\r\n"));
        QVERIFY(request.contains("\r\nHost: 127.0.0.1:"));
        QVERIFY(request.contains("\r\nUpgrade: websocket\r\n"));
        QVERIFY(request.contains("\r\nSec-WebSocket-Version: 13\r\n"));
        QVERIFY(request.contains("\r\nSec-WebSocket-Protocol: v12.stomp\r\n"));
        QVERIFY(request.contains("\r\nsessionId: s\r\n"));
        QCOMPARE(socket->subprotocol(), QString());
    }

    void receives_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("text");
        QTest::addColumn<QList<int>>("replies"); // opcodes the client sends back

        QTest::newRow("text in one frame")
            << wsFrame(1, "hello") << QByteArray("hello") << true << QList<int>{};
        QTest::newRow("binary") << wsFrame(2, QByteArray("\0\1", 2)) << QByteArray("\0\1", 2)
                                << false << QList<int>{};
        QTest::newRow("fragments with a ping between")
            << wsFrame(1, "he", false) + wsFrame(9, "p") + wsFrame(0, "l", false) + wsFrame(0, "lo")
            << QByteArray("hello") << true << QList<int>{10};
        // Each of the first two frames ends inside a character: c3 | a4 f0 9f | 90 a2. A UTF-8
        // check made frame by frame would refuse this valid text.
        QTest::newRow("character split across frames")
            << wsFrame(1, "\xc3", false) + wsFrame(0, "\xa4\xf0\x9f", false) +
                   wsFrame(0, "\x90\xa2")
            << QByteArray("\xc3\xa4\xf0\x9f\x90\xa2") << true << QList<int>{};
        QTest::newRow("16-bit length")
            << wsFrame(1, QByteArray(300, 'a')) << QByteArray(300, 'a') << true << QList<int>{};
        // 70000 is over 65535, the most a 16-bit length can hold.
        QTest::newRow("64-bit length")
            << wsFrame(1, QByteArray(70000, 'b')) << QByteArray(70000, 'b') << true << QList<int>{};
        QTest::newRow("empty message then data")
            << wsFrame(1, "") + wsFrame(1, "x") << QByteArray("x") << true << QList<int>{};
        QTest::newRow("pong ignored")
            << wsFrame(10, "q") + wsFrame(1, "y") << QByteArray("y") << true << QList<int>{};
    }

    /// Whatever way the bytes come (at once or in small pieces), the payload is the same.
    void receives() {
        QFETCH(QByteArray, wire);
        QFETCH(QByteArray, expected);
        QFETCH(bool, text);
        QFETCH(QList<int>, replies);
        for (bool byteByByte : {false, true}) {
            // Qt Test calls init once for a data row, but each of the two passes needs a fresh
            // connection and empty records.
            init();
            open();
            if (byteByByte) {
                // Short wires go one byte at a time, so every header is cut at every place. The
                // 70010 bytes of the longest go in 71 pieces.
                const qsizetype piece = wire.size() > 1000 ? 997 : 1;
                for (qsizetype i = 0; i < wire.size(); i += piece) {
                    server->peer->write(wire.mid(i, piece));
                    server->peer->flush();
                    // Runs the event loop between pieces, so the client can meet a half-received
                    // frame.
                    QTest::qWait(0);
                }
            } else {
                server->peer->write(wire);
            }
            QTRY_COMPARE(data, expected);
            QVERIFY(textFlags.count(text) == textFlags.size());
            QTRY_COMPARE(server->frames.size(), replies.size());
            for (int i = 0; i < replies.size(); ++i)
                QCOMPARE(server->frames[i].opcode, replies[i]);
            if (!replies.isEmpty())
                QCOMPARE(server->frames[0].payload, QByteArray("p"));
            QVERIFY(!ended);
            cleanup();
        }
    }

    void protocolErrors_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("masked by the server") << wsFrame(1, "x", true, true) << 1002 << "Masked";
        QTest::newRow("RSV bit") << wsFrame(1, "x", true, false, 4) << 1002 << "RSV";
        QTest::newRow("continuation first") << wsFrame(0, "x") << 1002 << "continuation";
        QTest::newRow("new message inside one")
            << wsFrame(1, "x", false) + wsFrame(1, "y") << 1002 << "continuation";
        QTest::newRow("unknown opcode") << wsFrame(3, "x") << 1002 << "opcode 3";
        QTest::newRow("fragmented ping") << wsFrame(9, "x", false) << 1002 << "control frame";
        QTest::newRow("long ping") << wsFrame(9, QByteArray(126, 'p')) << 1002 << "control frame";
        QTest::newRow("message over the limit")
            << wsFrame(1, QByteArray(60, 'a'), false) + wsFrame(0, QByteArray(60, 'a')) << 1009
            << "larger than 100";
        QTest::newRow("close of one byte") << wsFrame(8, "x") << 1002 << "close frame";
        QTest::newRow("close with no-frame code")
            << wsFrame(8, closePayload(1006)) << 1002 << "close frame with code 1006";
        QTest::newRow("close with code beyond the ranges")
            << wsFrame(8, closePayload(5000)) << 1002 << "close frame with code 5000";
    }

    /// The client fails the connection, tells the server why, and reports it once.
    void protocolErrors() {
        QFETCH(QByteArray, wire);
        QFETCH(int, code);
        QFETCH(QString, message);
        open({{}, {}, 100});
        server->peer->write(wire);
        QTRY_VERIFY(ended);
        QVERIFY(ended->failed);
        QVERIFY(ended->wasOpen);
        QCOMPARE(int(ended->code), code);
        QVERIFY2(ended->message.contains(message), qPrintable(ended->message));
        QTRY_VERIFY(!server->frames.isEmpty());
        QCOMPARE(server->frames.last().opcode, 8);
        QCOMPARE(server->frames.last().payload, closePayload(code));
    }

    /// Pings are answered while little waits to be written; a server that
    /// floods pings and reads nothing makes the client fail the connection
    /// (1002) once the pongs waiting pass the limit, not hold them all.
    void pingFloodWhileNotReading() {
        open();
        QObject::disconnect(server->peer, &QTcpSocket::readyRead, nullptr, nullptr);
        server->peer->setReadBufferSize(1);
        QByteArray pings;
        while (pings.size() < 64 * 1024)
            pings += wsFrame(9, QByteArray(125, 'p'));
        qint64 sent = 0;
        const qint64 most = qint64(256) << 20;
        QElapsedTimer clock;
        clock.start();
        while (!ended && sent < most && clock.elapsed() < 60000) {
            if (server->peer->bytesToWrite() < (1 << 20)) {
                server->peer->write(pings);
                sent += pings.size();
            }
            QCoreApplication::processEvents();
        }
        QVERIFY2(ended, qPrintable(QString("%1 bytes of pings sent").arg(sent)));
        QVERIFY(ended->failed);
        QCOMPARE(ended->code, ws::CloseCode::ProtocolError);
        QVERIFY2(ended->message.endsWith(
                     "sends pings but does not read: over 1048576 bytes wait to be written"),
                 qPrintable(ended->message));
        QVERIFY2(sent < most / 4, qPrintable(QString::number(sent)));
    }

    /// A code of the protocol's or of an application's own range is taken as
    /// sent, and echoed.
    void serverCloses_data() {
        QTest::addColumn<int>("code");
        QTest::newRow("going away") << 1001;
        QTest::newRow("an application's code") << 4321;
    }
    void serverCloses() {
        QFETCH(int, code);
        open();
        server->peer->write(wsFrame(8, closePayload(code, "bye")));
        QTRY_VERIFY(ended);
        QVERIFY(!ended->failed);
        QCOMPARE(int(ended->code), code);
        QCOMPARE(ended->reason, QStringLiteral("bye"));
        QTRY_COMPARE(server->frames.size(), 1);
        QCOMPARE(server->frames[0].payload, closePayload(code)); // the echo
    }

    void serverDropsConnection() {
        open();
        server->peer->abort();
        QTRY_VERIFY(ended);
        QVERIFY(!ended->failed);
        QCOMPARE(ended->code, ws::CloseCode::Abnormal);
    }

    void clientCloses() {
        open();
        socket->sendText("hi");
        socket->close(ws::CloseCode::Normal, "done");
        socket->sendText("dropped"); // nothing goes out after the close frame
        QTRY_COMPARE(server->frames.size(), 2);
        QVERIFY(server->allMasked);
        QCOMPARE(server->frames[0].opcode, 1);
        QCOMPARE(server->frames[0].payload, QByteArray("hi"));
        QCOMPARE(server->frames[1].opcode, 8);
        QCOMPARE(server->frames[1].payload, closePayload(1000, "done"));
        QVERIFY(!ended);
        server->peer->write(wsFrame(8, closePayload(1000)));
        server->peer->disconnectFromHost();
        QTRY_VERIFY(ended);
        QVERIFY(!ended->failed);
        QCOMPARE(ended->code, ws::CloseCode::Normal);
    }

    void sendsLargeMasked() {
        open();
        // 70001 needs the 64-bit length and leaves one byte after the last full turn of the mask
        // key. The 0xff is not valid UTF-8, so it shows that binary data passes unchanged.
        QByteArray big(70001, 'z');
        big[5] = '\xff';
        socket->sendBinary(big);
        QTRY_COMPARE(server->frames.size(), 1);
        QVERIFY(server->allMasked);
        QCOMPARE(server->frames[0].opcode, 2);
        QVERIFY(server->frames[0].payload == big);
    }
};

QTEST_GUILESS_MAIN(TestStompWebSocket)
#include "tst_stomp_web_socket.moc"
