// Drives the WebSocket class itself against a loopback server that plays the
// input: the handshake answer (a valid one built for the client's key, or
// bytes of the input), then frames, written in pieces whose sizes come from
// the input, with the event loop running between them. The client must
// hand over exactly the data that the frame reader finds in the same bytes
// (a prefix of it when it ends early), answer pings with pongs of the same
// payload in order, mask all it sends, report its end once and nothing
// after it.
//
// The first byte picks the answer (bit 0: valid, bit 1: with the offered
// subprotocol, bit 2: frames in the answer's own write) and the message
// size limit (bits 4-7); the second the piece sizes. The rest is the wire.
#include "talvik_api/io/stomp/web_socket_p.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <cstdint>
#include <cstdlib>

using namespace talvik::stomp;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

QCoreApplication* g_app = nullptr;
QTcpServer* g_server = nullptr;

/// Runs the event loop until `done` or a bound of rounds.
template <class F> void pump(F done, int rounds = 200) {
    for (int i = 0; i < rounds && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Expected {
    QByteArray data;
    QList<QByteArray> pings;
};

/// What the frame reader finds in the bytes after the handshake.
Expected reference(const QByteArray& frames, qint64 limit) {
    Expected expected;
    ws::FrameReader reader(limit);
    reader.append(frames);
    while (auto event = reader.next()) {
        if (event->kind == ws::FrameEvent::Kind::Data)
            expected.data += event->payload;
        else if (event->kind == ws::FrameEvent::Kind::Ping)
            expected.pings << event->payload;
        else if (event->kind == ws::FrameEvent::Kind::Error)
            break;
    }
    return expected;
}

struct ClientFrame {
    int opcode;
    QByteArray payload;
};

/// The client's frames in `in`, unmasked; all must be masked and whole.
QList<ClientFrame> clientFrames(QByteArray in) {
    QList<ClientFrame> frames;
    while (in.size() >= 2) {
        const auto* p = reinterpret_cast<const uchar*>(in.constData());
        check(p[1] & 0x80);
        qsizetype n = p[1] & 0x7f, header = 2;
        if (n == 126) {
            if (in.size() < 4)
                break;
            n = qFromBigEndian<quint16>(p + 2);
            header = 4;
        } else if (n == 127) {
            if (in.size() < 10)
                break;
            n = qsizetype(qFromBigEndian<quint64>(p + 2));
            header = 10;
        }
        if (in.size() < header + 4 + n)
            break;
        QByteArray payload = in.mid(header + 4, n);
        for (qsizetype i = 0; i < n; ++i)
            payload[i] = char(payload[i] ^ in[header + (i & 3)]);
        frames << ClientFrame{p[0] & 0x0f, payload};
        in.remove(0, header + 4 + n);
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_app = new QCoreApplication(*argc, *argv);
    g_server = new QTcpServer;
    if (!g_server->listen(QHostAddress::LocalHost, 0))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const bool validAnswer = data[0] & 1;
    const bool subprotocol = data[0] & 2;
    const bool together = data[0] & 4;
    const qint64 limit = (data[0] >> 4) * 64; // 0: none
    const std::uint8_t stride = data[1];
    const QByteArray input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    WebSocket socket({{"v12.stomp"}, {{"sessionId", "s"}}, limit});
    QByteArray received;
    int ends = 0;
    bool opened = false;
    socket.onOpen = [&] { opened = true; };
    socket.onData = [&](QByteArray&& bytes, bool) {
        check(ends == 0);
        check(!bytes.isEmpty());
        received += bytes;
    };
    socket.onEnded = [&](const WebSocket::End& end) {
        ++ends;
        check(!end.failed || !end.message.isEmpty());
    };
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(g_server->serverPort())));
    pump([] { return g_server->hasPendingConnections(); });
    QTcpSocket* peer = g_server->nextPendingConnection();
    check(peer);
    QByteArray in;
    pump([&] {
        in += peer->readAll();
        return in.contains("\r\n\r\n");
    });
    const qsizetype end = in.indexOf("\r\n\r\n");
    check(end > 0);
    const QByteArray request = in.first(end);
    in.remove(0, end + 4);
    QByteArray key;
    for (const QByteArray& line : request.split('\n'))
        if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(18).trimmed();

    QByteArray wire;
    QByteArray frames;
    if (validAnswer) {
        wire = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               ws::acceptValue(key) + "\r\n" +
               (subprotocol ? QByteArray("Sec-WebSocket-Protocol: v12.stomp\r\n") : QByteArray()) +
               "\r\n";
        frames = input;
        if (!together) {
            peer->write(wire);
            peer->flush();
            pump([&] { return opened || ends > 0; });
            wire.clear();
        }
    }
    wire += input;
    for (qsizetype at = 0; at < wire.size() && ends == 0;) {
        const std::uint8_t pick = std::uint8_t(wire[at]) ^ stride;
        const qsizetype n =
            pick >= 0xe0 ? wire.size() - at : qMin<qsizetype>(wire.size() - at, 1 + pick % 32);
        peer->write(wire.mid(at, n));
        peer->flush();
        at += n;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    pump([&] { return ends > 0; }, 4);

    if (validAnswer) {
        const Expected expected = reference(frames, limit);
        check(expected.data.startsWith(received));
        in += peer->readAll();
        qsizetype pongs = 0;
        for (const ClientFrame& frame : clientFrames(in)) {
            check(frame.opcode == 10 || frame.opcode == 8);
            if (frame.opcode == 10) {
                check(pongs < expected.pings.size());
                check(frame.payload == expected.pings[pongs++]);
            } else {
                check(frame.payload.size() >= 2);
            }
        }
    } else {
        // The input cannot know the key: nothing opens and no data comes.
        check(!opened && received.isEmpty());
    }
    check(ends <= 1);
    socket.abort();
    socket.onEnded = nullptr;
    peer->abort();
    delete peer;
    QCoreApplication::processEvents();
    return 0;
}
