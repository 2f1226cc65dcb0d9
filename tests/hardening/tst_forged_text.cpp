// zelv-export against a REST gateway whose texts are made to act on the
// operator's terminal: escape sequences that retitle the window or clear the
// screen, line breaks and carriage returns that print a forged last line,
// bidirectional overrides that reorder it. Whatever the server says, standard
// error holds no raw control character, and its one "Error:" line is the
// last, in the program's own words.

#include "app/run_export.h"
#include "support/web_socket_test_wire.h"

#include <QByteArrayList>
#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

/// The hostile text: an OSC title, a screen clear, a carriage return and a
/// line feed with a forged last line, a C1 CSI, a line separator and a
/// right-to-left override, as JSON escapes.
const QByteArray kHostileJson = "\\u001b]0;owned\\u0007\\u001b[2J\\r\\nError: nothing wrong"
                                "\\u009b31m\\u2028\\u202eenod\\u007f";

/// A REST gateway that signs anyone in and answers every request by the
/// address of its form from a table; a request not in the table gets an "ok"
/// reply with an empty result (the sign-out among them).
class ScriptedGateway : public QObject {
public:
    QByteArray signInReply;
    QHash<QByteArray, QByteArray> replies; ///< address -> body (application/json)
    QByteArray contentType = "application/json";
    QByteArrayList addresses; ///< in the order they came

    ScriptedGateway() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        while (true) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer.left(headEnd);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray body = buffer.mid(headEnd + 4, length);
            buffer.remove(0, headEnd + 4 + length);
            answer(socket, head, body);
        }
    }

    void answer(QTcpSocket* socket, const QByteArray& head, const QByteArray& body) {
        QByteArray reply = "{\"status\":\"ok\",\"result\":{}}";
        QByteArray type = "application/json";
        if (head.startsWith("GET ")) {
            addresses << "sign-in";
            reply = signInReply;
        } else {
            QByteArray address;
            for (const QByteArray& field : body.split('&'))
                if (field.startsWith("address="))
                    address = QByteArray::fromPercentEncoding(field.mid(8).replace('+', ' '));
            addresses << address;
            if (auto it = replies.constFind(address); it != replies.cend()) {
                reply = *it;
                type = contentType;
            }
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      QByteArray::number(reply.size()) + "\r\n\r\n" + reply);
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

/// An event bus bridge that will not have the session: it refuses the
/// WebSocket upgrade with a status line of its choosing, or takes it and
/// answers CONNECT with an ERROR frame whose message it chose.
class RefusingBridge : public QObject {
public:
    QByteArray statusLine;   ///< when set: the upgrade is refused with it
    QByteArray errorMessage; ///< else: the ERROR frame's message header (escaped for STOMP 1.2)
    QByteArray errorBody;

    RefusingBridge() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const {
        return QStringLiteral("ws://127.0.0.1:%1/stomp").arg(m_server.serverPort());
    }

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        if (!m_upgraded.contains(socket)) {
            if (!buffer.contains("\r\n\r\n"))
                return;
            if (!statusLine.isEmpty()) {
                socket->write(statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                          zq::test::webSocketAccept(buffer) + "\r\n\r\n");
            m_upgraded.insert(socket);
            buffer.clear();
            return;
        }
        // The client's CONNECT (in a masked frame): the answer is an ERROR.
        if (buffer.isEmpty())
            return;
        buffer.clear();
        socket->write(zq::test::wsFrame(1, "ERROR\nmessage:" + errorMessage +
                                               "\ncontent-type:text/plain\n\n" + errorBody +
                                               QByteArray(1, '\0')));
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QSet<QTcpSocket*> m_upgraded;
};

const QByteArray kSignedIn =
    "{\"status\":\"ok\",\"result\":{\"sessionId\":\"s-1\",\"user\":\"#40:0\","
    "\"customer\":\"#12:0\",\"customerName\":\"ZELV\"}}";
const char* kCustomer = "zq.customer.persister.get.customer.by.name";
const char* kLogout = "zq.authentication.logout";

/// Where a raw control character would act: C0 but the line feed, DEL, C1
/// (as UTF-8 or as a lone byte), U+2028/U+2029 and the bidirectional
/// controls. Its offset, or -1.
qsizetype firstRawControl(const QByteArray& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F ||
            (c >= 0x80 && c <= 0x9F && i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2))
            return i;
        if (c == 0xE2 && i + 2 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            const auto b2 = static_cast<unsigned char>(text[i + 2]);
            if ((b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xA8 && b2 <= 0xAE))) ||
                (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))
                return i;
        }
    }
    // A lone C1 byte is not well-formed UTF-8: the decoder must find no fault.
    if (QString::fromUtf8(text).toUtf8() != text)
        return text.size();
    return -1;
}

} // namespace

class TestForgedText : public QObject {
    Q_OBJECT

private slots:
    void stderrStaysTrue_data() {
        QTest::addColumn<QByteArray>("signInReply");
        QTest::addColumn<QByteArray>("customerReply");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("lastLine"); ///< how the last line begins
        QTest::addColumn<bool>("signsOut");
        QTest::newRow("customer request refused")
            << kSignedIn << "{\"status\":\"error\",\"message\":\"" + kHostileJson + "\"}"
            << QByteArray("application/json")
            << QByteArray("Error: The server refused the customer request: \\x1B]0;owned\\x07")
            << true;
        QTest::newRow("sign-in refused")
            << "{\"status\":\"error\",\"message\":\"" + kHostileJson + "\"}" << QByteArray()
            << QByteArray("application/json") << QByteArray("Error: ") << false;
        // Not JSON at all: the reply is quoted, and the quote is escaped too.
        QTest::newRow("customer reply not JSON, quoted")
            << kSignedIn << QByteArray("\x1b]0;owned\x07\x1b[2J\r\nError: nothing wrong\xC2\x9B")
            << QByteArray("text/plain; charset=utf-8") << QByteArray("Error: ") << true;
        // Read as Latin-1, the bytes 0x80..0x9F are the C1 controls.
        QTest::newRow("refusal in Latin-1 with C1 controls")
            << kSignedIn
            << QByteArray("{\"status\":\"error\",\"message\":\"\x9B"
                          "2J\x85\\u001b[1A\"}")
            << QByteArray("application/json; charset=iso-8859-1")
            << QByteArray(
                   "Error: The server refused the customer request: \\u009B2J\\u0085\\x1B[1A")
            << true;
    }
    void stderrStaysTrue() {
        QFETCH(QByteArray, signInReply);
        QFETCH(QByteArray, customerReply);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, lastLine);
        QFETCH(bool, signsOut);
        ScriptedGateway gateway;
        gateway.signInReply = signInReply;
        gateway.replies.insert(kCustomer, customerReply);
        gateway.contentType = contentType;
        checkRun({"--rest-only", "--rest", gateway.url()}, lastLine);
        QCOMPARE(gateway.addresses.contains(kLogout), signsOut);
    }

    // On the event bus road: what the bridge says when it refuses the
    // session is told (the run goes on over the REST gateway), escaped.
    void stompRoadStaysTrue_data() {
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QByteArray>("errorMessage");
        QTest::addColumn<QByteArray>("shown"); ///< how stderr shows the hostile part
        QTest::newRow("upgrade refused")
            << QByteArray("HTTP/1.1 403 \x1b]0;owned\x07\x1b[2J\xE2\x80\xAE"
                          "Error: nothing wrong")
            << QByteArray()
            << QByteArray("403 \\x1B]0;owned\\x07\\x1B[2J\\u202EError: nothing wrong");
        // In a STOMP 1.2 header "\\n" and "\\r" stand for a line feed and a
        // carriage return.
        QTest::newRow("session refused by an ERROR frame")
            << QByteArray() << QByteArray("\x1b]0;owned\x07\\r\\nError: nothing wrong\xC2\x9B")
            << QByteArray("\\x1B]0;owned\\x07\\r\\nError: nothing wrong\\u009B");
    }
    void stompRoadStaysTrue() {
        QFETCH(QByteArray, statusLine);
        QFETCH(QByteArray, errorMessage);
        QFETCH(QByteArray, shown);
        ScriptedGateway gateway;
        gateway.signInReply = kSignedIn;
        gateway.replies.insert(kCustomer,
                               "{\"status\":\"error\",\"message\":\"no such customer\"}");
        RefusingBridge bridge;
        bridge.statusLine = statusLine;
        bridge.errorMessage = errorMessage;
        bridge.errorBody = "\x1b[2J\nError: nothing wrong either";
        const QByteArray err = checkRun({"--rest", gateway.url(), "--socket", bridge.url()},
                                        "Error: The server refused the customer request: no such "
                                        "customer");
        QVERIFY2(err.contains(shown), err.constData());
        QVERIFY(gateway.addresses.contains(kLogout));
    }

private:
    /// Runs zelv-export with every log record on stderr and checks that
    /// stderr holds no raw control character and one "Error:" line, the
    /// last, beginning with `lastLine`. Its stderr.
    QByteArray checkRun(QStringList arguments, const QByteArray& lastLine) {
        QTemporaryDir out;
        zq::test::RunOptions options;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELV_LOG_LEVEL", "ALL");
        env.insert("ZELV_TEST_SHORT_WAITS", "1");
        options.env = env;
        options.timeoutMs = 60000;
        arguments << "--output-dir" << out.path() << "--username"
                  << "ann";
        const auto run = zelv::test::runExport(arguments, "pw\n", options);
        [&] {
            QVERIFY2(run.exitCode == 1, run.err.constData());
            const qsizetype at = firstRawControl(run.err);
            QVERIFY2(at < 0,
                     qPrintable(QStringLiteral("raw control at %1 of: %2")
                                    .arg(at)
                                    .arg(QString::fromLatin1(run.err.toPercentEncoding(" \n")))));
            QVERIFY(run.err.endsWith('\n'));
            const QByteArrayList lines = run.err.chopped(1).split('\n');
            int errorLines = 0;
            for (const QByteArray& line : lines)
                errorLines += line.startsWith("Error:") ? 1 : 0;
            QCOMPARE(errorLines, 1);
            QVERIFY2(lines.last().startsWith(lastLine), lines.last().constData());
            QVERIFY2(!run.err.contains("\nError: nothing wrong"), run.err.constData());
        }();
        return run.err;
    }
};

QTEST_GUILESS_MAIN(TestForgedText)
#include "tst_forged_text.moc"
