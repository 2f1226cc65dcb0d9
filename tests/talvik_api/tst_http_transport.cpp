// The HTTP transport against a raw loopback server that writes exactly the
// bytes of each row: how each reply shape completes or fails a request,
// that a reply breaking a limit fails at once (not as a lost connection to
// try again), and that a stuck request holds up no other.

#include "core/cancellation.h"
#include "core/limits.h"
#include "talvik_api/api/http.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/bus_test_env.h"
#include "talvik_api/exceptions/request_errors.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace talvik;

namespace {

/// What the server does on one connection once the request's head is in.
struct Behaviour {
    QByteArray reply;         ///< written at once
    QByteArray endless;       ///< then written again and again, as the socket drains
    qint64 endlessBytes = 0;  ///< up to this many bytes of it
    int dribbleMs = 0;        ///< or: one byte of `endless` this often, without end
    bool close = true;        ///< close the connection after the reply

    static Behaviour once(QByteArray reply) {
        Behaviour b;
        b.reply = std::move(reply);
        return b;
    }
    static Behaviour endlessAfter(QByteArray reply, QByteArray piece) {
        Behaviour b = once(std::move(reply));
        b.endless = std::move(piece);
        b.endlessBytes = qint64(1) << 30;
        return b;
    }
    static Behaviour dribbling(QByteArray reply, int everyMs) {
        Behaviour b = once(std::move(reply));
        b.endless = "a";
        b.dribbleMs = everyMs;
        return b;
    }
};

class RawServer : public QObject {
public:
    /// The behaviour of each connection in turn; the last one goes on.
    QList<Behaviour> behaviours;
    int connections = 0;

    RawServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                const Behaviour behaviour =
                    behaviours.value(std::min<qsizetype>(connections, behaviours.size() - 1));
                ++connections;
                auto request = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request, behaviour] {
                    const bool answered = request->contains("\r\n\r\n");
                    *request += socket->readAll();
                    if (!answered && request->contains("\r\n\r\n"))
                        answer(socket, behaviour);
                });
            }
        });
    }
    QUrl url(const QString& path = "/") const {
        return QUrl(QString("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

private:
    void answer(QTcpSocket* socket, const Behaviour& behaviour) {
        socket->write(behaviour.reply);
        if (behaviour.dribbleMs > 0) {
            auto* timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket,
                    [socket, byte = behaviour.endless.left(1)] { socket->write(byte); });
            timer->start(behaviour.dribbleMs);
            return;
        }
        auto left = std::make_shared<qint64>(behaviour.endlessBytes);
        const auto more = [socket, behaviour, left] {
            while (*left > 0 && socket->bytesToWrite() < (1 << 20)) {
                socket->write(behaviour.endless);
                *left -= behaviour.endless.size();
            }
            if (*left <= 0 && behaviour.close && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
    }

    QTcpServer m_server;
};

/// A stream that keeps what it is given.
class KeepingStream : public ReplyStream {
public:
    qint64 expected = -2;
    QByteArray body;
    void begin(qint64 expectedBytes, const QByteArray&) override {
        expected = expectedBytes;
        body.clear();
    }
    void append(QByteArrayView bytes) override { body.append(bytes); }
    zq::JsonObjectV2 finish() override { return {}; }
};

enum class Outcome { Reply, Lost, Failed };

QByteArray chunkedBody(const QByteArray& body, int chunk) {
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += chunk) {
        const QByteArray piece = body.mid(at, chunk);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

} // namespace

Q_DECLARE_METATYPE(Behaviour)

class TestHttpTransport : public QObject {
    Q_OBJECT

    std::shared_ptr<HttpTransport> m_http;

private slots:
    void init() { m_http = std::make_shared<HttpTransport>(); }
    void cleanup() {
        QTRY_COMPARE_WITH_TIMEOUT(m_http->inFlight(), 0, 5000);
        m_http.reset();
    }

    // The shape of a reply decides: a whole reply is one whatever its
    // framing; one cut short is a lost connection, which another attempt may
    // mend; one that breaks a rule or a limit fails with it, at once, and
    // long before the stall limit.
    void outcomes_data() {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("message"); ///< the reply's body, or in the failure

        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
        const QByteArray body = QByteArray("{\"pad\":\"") + QByteArray(300'000, 'p') + "\"}";
        QTest::newRow("chunked in small chunks")
            << Behaviour::once(chunked + chunkedBody(body, 100)) << int(Outcome::Reply)
            << QString::fromLatin1(body);
        QTest::newRow("to the connection's end")
            << Behaviour::once(ok + "\r\n" + body) << int(Outcome::Reply) << QString::fromLatin1(body);
        QTest::newRow("Content-Length body cut short")
            << Behaviour::once(ok + "Content-Length: 100\r\n\r\n{\"a\":") << int(Outcome::Lost)
            << "the server closed the connection before the reply was complete";
        QTest::newRow("chunked body cut short")
            << Behaviour::once(chunked + "10\r\n{\"a\":") << int(Outcome::Lost)
            << "the server closed the connection before the reply was complete";
        QTest::newRow("closed before a byte")
            << Behaviour() << int(Outcome::Lost)
            << "the server closed the connection before the reply was complete";
        QTest::newRow("endless header line")
            << Behaviour::endlessAfter(ok + "X-Pad: ", QByteArray(64 * 1024, 'a'))
            << int(Outcome::Failed) << "a reply head larger than 64 KiB";
        QTest::newRow("101 header lines")
            << Behaviour::once(ok + QByteArray("X-Line: 1\r\n").repeated(101) +
                               "Content-Length: 2\r\n\r\n{}")
            << int(Outcome::Failed) << "a reply head with more than 100 header lines";
        QTest::newRow("endless chunk-size line")
            << Behaviour::endlessAfter(chunked, QByteArray(64 * 1024, '1'))
            << int(Outcome::Failed) << "a chunk-size line longer than 4 KiB";
        QTest::newRow("head dribbling a byte at a time")
            << Behaviour::dribbling(ok + "X-Slow: ", 20) << int(Outcome::Failed)
            << "no complete reply head within 0.3 s";
        QTest::newRow("redirect")
            << Behaviour::once("HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                               "http://elsewhere.example:81/x\r\nContent-Length: 0\r\n\r\n")
            << int(Outcome::Failed)
            << "redirected (HTTP 307) to http://elsewhere.example:81; redirects are not followed";
    }
    void outcomes() {
        QFETCH(Behaviour, behaviour);
        QFETCH(int, outcome);
        QFETCH(QString, message);
        RawServer server;
        server.behaviours = {behaviour};
        HttpTransport::Settings settings;
        settings.headTimeout = std::chrono::milliseconds(300);
        m_http->setSettings(settings);
        QElapsedTimer clock;
        clock.start();
        auto run = bustest::start(m_http->post(server.url("/rest/s"), "text/plain", "x"));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(server.connections, 1);
        switch (Outcome(outcome)) {
        case Outcome::Reply:
            QVERIFY2(run->value, run->errorText().c_str());
            QCOMPARE(run->value->statusCode, 200);
            QCOMPARE(run->value->body, message.toLatin1());
            break;
        case Outcome::Lost:
            QVERIFY2(run->failedWith<ConnectionLostError>(), run->errorText().c_str());
            QVERIFY2(run->errorText().find(message.toStdString()) != std::string::npos,
                     run->errorText().c_str());
            break;
        case Outcome::Failed:
            QVERIFY2(run->error && !run->failedWith<ConnectionLostError>(),
                     run->errorText().c_str());
            QVERIFY2(run->errorText().find(message.toStdString()) != std::string::npos,
                     run->errorText().c_str());
            break;
        }
    }

    // A chunked body goes to a stream as it comes, announced without a
    // length, byte for byte.
    void chunkedBodyToAStream() {
        QByteArray body;
        for (int i = 0; body.size() < 3 << 20; ++i)
            body += QByteArray::number(i) + ',';
        RawServer server;
        server.behaviours = {Behaviour::once(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(body, 1000))};
        auto stream = std::make_shared<KeepingStream>();
        auto run = bustest::start(m_http->post(server.url(), "text/plain", "x", stream));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY2(run->value, run->errorText().c_str());
        QCOMPARE(stream->expected, qint64(-1));
        QVERIFY(stream->body == body);
        QVERIFY(run->value->body.isEmpty());
    }

    // A request whose connection is stuck in an endless head holds up no
    // other: the next request (the sign-out, say) goes on a connection of
    // its own and is answered, and the stuck one ends with its token.
    void stuckRequestHoldsUpNoOther() {
        RawServer server;
        server.behaviours = {
            Behaviour::dribbling("HTTP/1.1 200 OK\r\nX-Slow: ", 10),
            Behaviour::once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        };
        zq::CancelSource cancel;
        auto stuck = bustest::start(m_http->get(server.url("/stuck"), cancel.token()));
        QTRY_COMPARE_WITH_TIMEOUT(server.connections, 1, 5000);
        auto other = bustest::start(m_http->get(server.url("/other")));
        QTRY_VERIFY_WITH_TIMEOUT(other->done, 5000);
        QVERIFY2(other->value, other->errorText().c_str());
        QCOMPARE(other->value->body, QByteArray("ok"));
        QVERIFY(!stuck->done);
        QCOMPARE(m_http->inFlight(), 1);
        cancel.cancel("the test is over");
        QTRY_VERIFY_WITH_TIMEOUT(stuck->done, 5000);
        QVERIFY2(stuck->failedWith<zq::CancelledError>(), stuck->errorText().c_str());
        QCOMPARE(stuck->errorText(), std::string("the test is over"));
    }

    // Each transport has its own bounds and its own requests: one with a
    // short stall limit gives up a silent connection while another's request
    // to the same server goes on; a request outlives its transport, whose end
    // stops it as a cancel of all would. Settings changed later apply to the
    // requests started afterwards only.
    void transportsKeepTheirOwnBoundsAndRequests() {
        RawServer server;
        Behaviour silent;
        silent.close = false;
        server.behaviours = {silent};
        HttpTransport::Settings quick;
        quick.stallTimeout = std::chrono::milliseconds(300);
        auto impatient = std::make_shared<HttpTransport>(quick);
        auto patient = std::make_shared<HttpTransport>();
        auto gaveUp = bustest::start(impatient->get(server.url("/a")));
        auto waiting = bustest::start(patient->get(server.url("/b")));
        // Later settings leave the requests under way alone.
        patient->setSettings(quick);
        impatient->setSettings({});
        QTRY_VERIFY_WITH_TIMEOUT(gaveUp->done, 5000);
        QVERIFY2(gaveUp->failedWith<ConnectionLostError>(), gaveUp->errorText().c_str());
        QVERIFY2(gaveUp->errorText().find("no data for 0.3 s") != std::string::npos,
                 gaveUp->errorText().c_str());
        QTest::qWait(400);
        QVERIFY(!waiting->done);
        QCOMPARE(impatient->inFlight(), 0);
        QCOMPARE(patient->inFlight(), 1);
        impatient->cancelAll(); // not the other's
        QVERIFY(!waiting->done);

        patient.reset();
        QTRY_VERIFY_WITH_TIMEOUT(waiting->done, 5000);
        QVERIFY2(waiting->error && !waiting->failedWith<ConnectionLostError>() &&
                     !waiting->failedWith<zq::CancelledError>(),
                 waiting->errorText().c_str());
        QVERIFY2(waiting->errorText().find("failed: cancelled") != std::string::npos,
                 waiting->errorText().c_str());
    }
};

QTEST_GUILESS_MAIN(TestHttpTransport)
#include "tst_http_transport.moc"
