// The WebSocket client's readers, without sockets: the handshake answer and
// the server's frames, whatever pieces their bytes come in.

#include "support/web_socket_test_wire.h"
#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <QTest>

using namespace talvik::stomp::ws;
using zq::test::closePayload;
using zq::test::wsFrame;

namespace {

/// The key of RFC 6455's example, and its accept value.
const QByteArray kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const QByteArray kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Each header in `headers` must bring its own CRLF: the last one added here is then the blank line
// that ends the answer. Without it, that CRLF would only end the last header and the answer would
// count as incomplete.
QByteArray answer(const QByteArray& headers, const QByteArray& status = "HTTP/1.1 101 Switching") {
    return status + "\r\n" + headers + "\r\n";
}

// Ends in CRLF so that a row can append one more header. It is built from kAccept at start-up and
// has to stay below it, because the constants of one source file are initialised in order.
const QByteArray kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n";

/// Feeds `wire` in pieces of `piece` bytes (all at once for 0) and writes
/// down what comes out: a whole message as "text:" or "binary:" and its
/// payload, the others as "ping:", "pong:", "close:<code>:<reason>" and
/// "error:<code>:<message>". Pieces of a message must never be empty,
/// except the last one.
QList<QByteArray> read(FrameReader& reader, const QByteArray& wire, qsizetype piece) {
    QList<QByteArray> events;
    QByteArray message;
    auto drain = [&] {
        while (auto event = reader.next()) {
            switch (event->kind) {
            case FrameEvent::Kind::Data:
                if (event->payload.isEmpty() && !event->last)
                    events << "empty piece";
                message += event->payload;
                // The type is read from the last piece, so the reader has to carry it over from
                // the first frame: in "he", "l", "lo" the last frame has the continuation opcode 0
                // and says nothing of text.
                if (event->last) {
                    events << (event->text ? "text:" : "binary:") + message;
                    message.clear();
                }
                break;
            case FrameEvent::Kind::Ping:
                events << "ping:" + event->payload;
                break;
            case FrameEvent::Kind::Pong:
                events << "pong:" + event->payload;
                break;
            case FrameEvent::Kind::Close:
                events << "close:" + QByteArray::number(int(event->code)) + ':' + event->payload;
                break;
            case FrameEvent::Kind::Error:
                events << "error:" + QByteArray::number(int(event->code)) + ':' +
                              event->message.toUtf8();
                break;
            }
        }
    };
    // At least 1, so that the loop below advances. With pieces of 3, a wire of 7 bytes goes in as
    // 3, 3 and 1, since mid() stops at the end.
    const qsizetype step = piece > 0 ? piece : qMax<qsizetype>(1, wire.size());
    for (qsizetype i = 0; i < wire.size(); i += step) {
        reader.append(wire.mid(i, step));
        drain();
    }
    if (wire.isEmpty())
        drain();
    return events;
}

} // namespace

class TestWebSocketWire : public QObject {
    Q_OBJECT

private slots:
    void acceptValueOfTheRfcExample() { QCOMPARE(acceptValue(kKey), kAccept); }

    // An empty `message` means that the result must have none. `length` counts the bytes of an
    // accepted answer through its blank line, and is 0 in the other rows.
    void handshakeAnswer_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");     // part of it
        QTest::addColumn<QString>("subprotocol"); // when accepted
        QTest::addColumn<qsizetype>("length");    // when accepted

        using S = HandshakeAnswer::Status;
        const QByteArray plain = answer(kUpgrade);
        QTest::newRow("accepted") << plain << int(S::Accepted) << ""
                                  << "" << plain.size();
        // The extra frame does not count in `length`, which therefore is also the offset where the
        // first frame begins.
        QTest::newRow("frames right after it")
            << plain + wsFrame(1, "CONNECTED") << int(S::Accepted) << ""
            << "" << plain.size();
        const QByteArray mixedCase = answer("upgrade: WebSocket\r\nconnection: keep-alive, "
                                            "upgrade\r\nsec-websocket-accept: " +
                                            kAccept + "\r\n");
        QTest::newRow("names and values in any case") << mixedCase << int(S::Accepted) << ""
                                                      << "" << mixedCase.size();
        const QByteArray picked = answer(kUpgrade + "Sec-WebSocket-Protocol: v12.stomp\r\n");
        QTest::newRow("an offered subprotocol") << picked << int(S::Accepted) << ""
                                                << "v12.stomp" << picked.size();
        // chopped(2) takes off the final CRLF: the headers are there, but more could follow. That
        // is no error, so the message stays empty.
        QTest::newRow("no blank line yet") << plain.chopped(2) << int(S::Incomplete) << ""
                                           << "" << qsizetype(0);
        // A status other than 101 gives Refused with the status line in the message, while Failed
        // is for a 101 with wrong headers or for an answer that is too large. In the next row the
        // literal is split before "Forbidden" because F is a hex digit and would be read as part
        // of \xAE.
        QTest::newRow("refused") << answer("Content-Length: 0\r\n", "HTTP/1.1 403 Forbidden")
                                 << int(S::Refused) << "refused: HTTP/1.1 403 Forbidden"
                                 << "" << qsizetype(0);
        // What the server wrote is shown, but never acted on by a terminal.
        QTest::newRow("refused with escapes in the status line")
            << answer("Content-Length: 0\r\n", "HTTP/1.1 403 \x1b]0;x\x07\xE2\x80\xAE" "Forbidden")
            << int(S::Refused) << "refused: HTTP/1.1 403 \\x1B]0;x\\x07\\u202EForbidden"
            << "" << qsizetype(0);
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << int(S::Refused)
                                  << "refused: SSH-2.0"
                                  << "" << qsizetype(0);
        QTest::newRow("wrong accept value")
            << answer("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                      "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n")
            << int(S::Failed) << "wrong Sec-WebSocket-Accept"
            << "" << qsizetype(0);
        QTest::newRow("no upgrade")
            << answer("Connection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n")
            << int(S::Failed) << "no upgrade to websocket"
            << "" << qsizetype(0);
        QTest::newRow("subprotocol not offered")
            << answer(kUpgrade + "Sec-WebSocket-Protocol: mqtt\r\n") << int(S::Failed)
            << "subprotocol mqtt was not offered"
            << "" << qsizetype(0);
        QTest::newRow("subprotocol with escapes")
            << answer(kUpgrade + "Sec-WebSocket-Protocol: \x1b[2Jmqtt\r\n") << int(S::Failed)
            << "subprotocol \\x1B[2Jmqtt was not offered"
            << "" << qsizetype(0);
        // An extension could give the RSV bits a meaning, but FrameReader refuses frames that have
        // them set, so the handshake already has to fail.
        QTest::newRow("extensions")
            << answer(kUpgrade + "Sec-WebSocket-Extensions: permessage-deflate\r\n")
            << int(S::Failed) << "extensions permessage-deflate"
            << "" << qsizetype(0);
        // One byte over the limit and still no blank line: with Incomplete the caller would go on
        // collecting bytes without end.
        QTest::newRow("too large without an end")
            << QByteArray(MaxHandshakeAnswerSize + 1, 'x') << int(S::Failed) << "too large"
            << "" << qsizetype(0);
        // However its bytes come: a long answer fails even when it is complete.
        QTest::newRow("too large with an end")
            << answer(kUpgrade + "X-Padding: " + QByteArray(MaxHandshakeAnswerSize, 'x') + "\r\n")
            << int(S::Failed) << "too large"
            << "" << qsizetype(0);
    }
    void handshakeAnswer() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, subprotocol);
        QFETCH(qsizetype, length);
        // The three names are the offer: the data rows rely on "v12.stomp" being in it and "mqtt"
        // not.
        const HandshakeAnswer result =
            readHandshakeAnswer(bytes, kKey, {"v12.stomp", "v11.stomp", "v10.stomp"});
        QCOMPARE(int(result.status), status);
        QVERIFY2(result.message.contains(message), qPrintable(result.message));
        // contains() is true for an empty text whatever the message, so this check is the one that
        // catches an unexpected message in the rows without one.
        QCOMPARE(result.message.isEmpty(), message.isEmpty());
        QCOMPARE(result.subprotocol, subprotocol);
        QCOMPARE(result.length, length);
    }

    // `limit` is the largest message payload in bytes; with 0 even the message of 70000 bytes
    // passes. `events` is written in the form that read() gives.
    void frames_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QList<QByteArray>>("events");

        // The first argument is the opcode: 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10
        // pong. The third tells whether the frame is the final one of its message.
        QTest::newRow("text") << wsFrame(1, "hello") << qint64(0)
                              << QList<QByteArray>{"text:hello"};
        // Both sizes are given because a plain literal would end at the zero byte: 7 characters of
        // "binary:" and 2 of payload make 9.
        QTest::newRow("binary") << wsFrame(2, QByteArray("\0\1", 2)) << qint64(0)
                                << QList<QByteArray>{QByteArray("binary:\0\1", 9)};
        // A control frame may come between fragments and must not disturb the message. The ping is
        // logged first, because read() writes a message down only at its last piece.
        QTest::newRow("fragments with a ping between")
            << wsFrame(1, "he", false) + wsFrame(9, "p") + wsFrame(0, "l", false) + wsFrame(0, "lo")
            << qint64(0) << QList<QByteArray>{"ping:p", "text:hello"};
        // The empty first and middle fragments must give no event, but the empty last one must, or
        // the message would never end.
        QTest::newRow("empty fragments") << wsFrame(1, "", false) + wsFrame(0, "a", false) +
                                                wsFrame(0, "", false) + wsFrame(0, "")
                                         << qint64(0) << QList<QByteArray>{"text:a"};
        QTest::newRow("empty message, then another")
            << wsFrame(1, "") + wsFrame(2, "x") << qint64(0)
            << QList<QByteArray>{"text:", "binary:x"};
        // Over 125 bytes the length no longer fits the second header byte and follows in 2 bytes;
        // the next row is over 65535 and needs 8.
        QTest::newRow("16-bit length") << wsFrame(1, QByteArray(300, 'a')) << qint64(0)
                                       << QList<QByteArray>{"text:" + QByteArray(300, 'a')};
        QTest::newRow("64-bit length") << wsFrame(1, QByteArray(70000, 'b')) << qint64(0)
                                       << QList<QByteArray>{"text:" + QByteArray(70000, 'b')};
        QTest::newRow("pong") << wsFrame(10, "q") << qint64(0) << QList<QByteArray>{"pong:q"};
        QTest::newRow("close with code and reason")
            << wsFrame(8, closePayload(1001, "bye")) << qint64(0)
            << QList<QByteArray>{"close:1001:bye"};
        // 1005 may not travel in a frame; it is how the event says that no code came. The same
        // number sent by the server is an error below.
        QTest::newRow("close without code")
            << wsFrame(8, "") << qint64(0) << QList<QByteArray>{"close:1005:"};
        // 4000 to 4999 is for applications and 3000 to 3999 for libraries and frameworks, so the
        // error rows below try 2999 and 5000, just outside.
        QTest::newRow("close with an application's code")
            << wsFrame(8, closePayload(4001, "later")) << qint64(0)
            << QList<QByteArray>{"close:4001:later"};
        QTest::newRow("close with a framework's code")
            << wsFrame(8, closePayload(3000)) << qint64(0) << QList<QByteArray>{"close:3000:"};
        // The limit covers the whole message, not one frame: 60 + 40 = 100 still passes, and 60 +
        // 41 = 101 fails below with code 1009.
        QTest::newRow("message at the limit")
            << wsFrame(1, QByteArray(60, 'a'), false) + wsFrame(0, QByteArray(40, 'a'))
            << qint64(100) << QList<QByteArray>{"text:" + QByteArray(100, 'a')};

        // Errors: the reader stops there, whatever follows.
        const QByteArray more = wsFrame(1, "after");
        QTest::newRow("masked by the server")
            << wsFrame(1, "x", true, true) + more << qint64(0)
            << QList<QByteArray>{"error:1002:Masked WebSocket frame from the server"};
        QTest::newRow("RSV bit") << wsFrame(1, "x", true, false, 4) + more << qint64(0)
                                 << QList<QByteArray>{"error:1002:WebSocket frame with RSV bits"};
        QTest::newRow("continuation first")
            << wsFrame(0, "x") + more << qint64(0)
            << QList<QByteArray>{"error:1002:WebSocket continuation out of order"};
        // The piece "x" does not show in the list, since read() holds it back until a last piece,
        // and the error comes before one.
        QTest::newRow("new message inside one")
            << wsFrame(1, "x", false) + wsFrame(1, "y") + more << qint64(0)
            << QList<QByteArray>{"error:1002:WebSocket continuation out of order"};
        QTest::newRow("unknown opcode")
            << wsFrame(3, "x") + more << qint64(0)
            << QList<QByteArray>{"error:1002:Unknown WebSocket opcode 3"};
        QTest::newRow("fragmented ping")
            << wsFrame(9, "x", false) + more << qint64(0)
            << QList<QByteArray>{"error:1002:Invalid WebSocket control frame"};
        QTest::newRow("long ping")
            << wsFrame(9, QByteArray(126, 'p')) + more << qint64(0)
            << QList<QByteArray>{"error:1002:Invalid WebSocket control frame"};
        // Codes that only name what happened locally, and those no range
        // gives a meaning, may not come in a close frame.
        for (const int code : {999, 1004, 1005, 1006, 1015, 2999, 5000, 65535})
            QTest::addRow("close with code %d", code)
                << wsFrame(8, closePayload(code)) + more << qint64(0)
                << QList<QByteArray>{"error:1002:WebSocket close frame with code " +
                                     QByteArray::number(code)};
        // Opcodes from 8 up are control frames, so an unknown one gives another error than the
        // unknown data opcode 3.
        QTest::newRow("reserved control opcode")
            << wsFrame(11, "x") + more << qint64(0)
            << QList<QByteArray>{"error:1002:Invalid WebSocket control frame"};
        QTest::newRow("close of one byte")
            << wsFrame(8, "x") + more << qint64(0)
            << QList<QByteArray>{"error:1002:Invalid WebSocket close frame"};
        QTest::newRow("message over the limit")
            << wsFrame(1, QByteArray(60, 'a'), false) + wsFrame(0, QByteArray(41, 'a')) + more
            << qint64(100)
            << QList<QByteArray>{"error:1009:WebSocket message larger than 100 bytes"};
        // The second byte, 0x7f, announces an 8-byte length, whose value here is 2^62. No limit is
        // set, so the length itself must be refused, without waiting for such a payload.
        QTest::newRow("length out of range")
            << QByteArray("\x81\x7f\x40\0\0\0\0\0\0\0", 10) + more << qint64(0)
            << QList<QByteArray>{"error:1009:WebSocket frame length out of range"};
    }
    /// The same events whether the bytes come at once, one by one or in
    /// small pieces; nothing after an error.
    void frames() {
        QFETCH(QByteArray, wire);
        QFETCH(qint64, limit);
        QFETCH(QList<QByteArray>, events);
        // 0 feeds everything at once, 1 cuts inside headers and length fields, and 1000 cuts only
        // the frame with 70000 bytes. A failed reader stays failed, so each round needs a new one.
        for (qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(3), qsizetype(1000)}) {
            FrameReader reader(limit);
            QCOMPARE(read(reader, wire, piece), events);
            // last() needs a non-empty list, so every row must expect at least one event.
            const bool failed = events.last().startsWith("error:");
            QCOMPARE(reader.failed(), failed);
            if (failed) {
                reader.append(wsFrame(1, "more"));
                QVERIFY(!reader.next());
            }
        }
    }

    /// A message's payload comes out as it arrives, not when it is whole.
    void payloadComesAsItArrives() {
        FrameReader reader;
        // The header takes 4 bytes, 2 and a 2-byte length, so the first 504 bytes carry 500 of the
        // payload and leave 500 for the second append().
        const QByteArray wire = wsFrame(2, QByteArray(1000, 'z'));
        reader.append(wire.first(504));
        auto event = reader.next();
        QVERIFY(event);
        QCOMPARE(event->kind, FrameEvent::Kind::Data);
        QCOMPARE(event->payload, QByteArray(500, 'z'));
        QVERIFY(!event->last);
        QVERIFY(!reader.next());
        reader.append(wire.sliced(504));
        event = reader.next();
        QVERIFY(event);
        QCOMPARE(event->payload.size(), 500);
        QVERIFY(event->last);
        QVERIFY(!reader.next());
    }
};

QTEST_GUILESS_MAIN(TestWebSocketWire)
#include "tst_web_socket_wire.moc"
