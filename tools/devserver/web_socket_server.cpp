/*
 * Accepts TCP or TLS connections, upgrades them to WebSocket and translates between raw bytes and
 * whole messages. Incoming bytes gather in one buffer, which the handshake reader consumes first
 * and the frame reader after it. Outgoing messages wait in a queue that is drained whenever
 * something is queued or the socket reports bytes written. The connection state gates both
 * directions, and the close frame is the last thing written. Signals run receivers' code that may
 * delete the connection, so members are touched after an emit only once a guard shows that the
 * object still lives.
 */
#include "web_socket_server.h"

#include "core/logger.h"
#include "listener.h"
#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <QPointer>
#include <QTcpSocket>
#include <QtEndian>
#include <simdjson.h>

namespace talvik::devserver {

namespace ws = talvik::stomp::ws;

namespace {

// Checked only while the blank line that ends the head has not arrived.
constexpr qsizetype kMaxHandshakeBytes = 16 * 1024;
constexpr int kHandshakeTimeoutMs = 10000;
// The socket is kept this full; more is written as it drains.
constexpr qint64 kWriteAhead = 4 * 1024 * 1024;
// A large message goes out in fragments of this size.
constexpr qint64 kFragment = 256 * 1024;

} // namespace

// ---------------------------------------------------------------------------

WebSocketServer::WebSocketServer(const QSslConfiguration* tls, QObject* parent)
    : QObject(parent), m_server(makeListener(tls, zq::Logger::named("devserver.stomp"), this,
                                             [this] { onNewConnection(); })) {}

bool WebSocketServer::listen(const QHostAddress& address, quint16 port) {
    return m_server->listen(address, port);
}

void WebSocketServer::onNewConnection() {
    // One signal may stand for several waiting sockets, so all are taken. Each connection is a
    // child of the server, which is why the pointer is not kept here.
    while (QTcpSocket* socket = m_server->nextPendingConnection())
        new WebSocketConnection(*this, socket);
}

// ---------------------------------------------------------------------------

WebSocketConnection::WebSocketConnection(WebSocketServer& server, QTcpSocket* socket)
    : QObject(&server), m_server(server), m_socket(socket) {
    socket->setParent(this);
    // Frames are small and answered at once: do not hold them back for ACKs.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &WebSocketConnection::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &WebSocketConnection::writeMore);
    // Before the upgrade nobody else knows of this object, so it deletes itself. Afterwards
    // whoever took it from newConnection hears of the end and decides about its lifetime.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        m_state = State::Closed;
        m_out.clear();
        if (m_upgraded)
            emit disconnected();
        else
            deleteLater();
    });
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] { m_socket->abort(); });
    m_handshakeTimer.start(kHandshakeTimeoutMs);
    // Bytes that came in before readyRead was connected raise no new signal, so they are picked up
    // here.
    if (socket->bytesAvailable())
        onReadyRead();
}

void WebSocketConnection::onReadyRead() {
    if (m_state == State::Closed)
        return;
    if (m_in.isEmpty())
        m_in = m_socket->readAll();
    else
        m_in += m_socket->readAll();
    // On success control falls through to the frames, because bytes behind the handshake may
    // already be in the buffer. On false the object may be gone, so no member is touched.
    if (m_state == State::Handshake && !readHandshake())
        return;
    readFrames();
}

// Returns true only when the upgrade is done and the connection is still alive and not closed.
// False also covers a head that is still incomplete, which is tried again from its start when more
// bytes arrive.
bool WebSocketConnection::readHandshake() {
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() > kMaxHandshakeBytes)
            refuse("431 Request Header Fields Too Large");
        return false;
    }
    HttpHead head = HttpHead::parse(QByteArrayView(m_in).first(end));
    m_in.remove(0, end + 4);
    if (head.fault != HttpHead::None || head.method != "GET") {
        refuse("400 Bad Request");
        return false;
    }
    QByteArray target = head.target;
    // "/stomp?x=1" gives the path "/stomp".
    if (const qsizetype query = target.indexOf('?'); query >= 0)
        target.truncate(query);
    m_request = WebSocketRequest{std::move(head), target};
    const QByteArray key = m_request.header("sec-websocket-key");
    // Connection is a list, such as "keep-alive, Upgrade", so it is searched for the token, while
    // Upgrade must match as a whole.
    if (m_request.header("upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
        !ws::hasToken(m_request.header("connection"), "upgrade") || key.isEmpty() ||
        m_request.header("sec-websocket-version") != "13") {
        refuse("400 Bad Request");
        return false;
    }
    if (m_server.m_accept && !m_server.m_accept(m_request)) {
        refuse("403 Forbidden");
        return false;
    }
    QByteArray response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                          ws::acceptValue(key) + "\r\n";
    const QByteArray offered = m_request.header("sec-websocket-protocol");
    // The server's order decides, not the client's: with "a", "b" here and "b, a" offered, "a" is
    // chosen. Without a match the header is left out and the subprotocol stays empty.
    for (const QString& protocol : m_server.m_subprotocols) {
        if (ws::hasToken(offered, protocol.toUtf8())) {
            m_subprotocol = protocol;
            response += "Sec-WebSocket-Protocol: " + protocol.toUtf8() + "\r\n";
            break;
        }
    }
    m_socket->write(response + "\r\n");
    m_handshakeTimer.stop();
    // The state must be Open before the signal, or a message sent from its receiver would be
    // ignored. The 101 response is already in the socket's buffer, so it precedes any frame.
    m_state = State::Open;
    m_upgraded = true;
    QPointer<WebSocketConnection> self(this);
    emit m_server.newConnection(this);
    return self && m_state != State::Closed;
}

void WebSocketConnection::refuse(const QByteArray& status) {
    // Nothing more is read or written: the connection ends once the answer is out.
    m_state = State::Closed;
    m_in.clear();
    m_socket->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Buffered bytes still go out before the socket disconnects; its disconnected signal then
    // deletes this object, as it was never upgraded.
    m_socket->disconnectFromHost();
}

void WebSocketConnection::readFrames() {
    QPointer<WebSocketConnection> self(this);
    // Frames are consumed by moving this position, and the buffer is cut once after the loop, so
    // many small frames do not shift it each time.
    qsizetype pos = 0;
    while (m_state == State::Open || m_state == State::Closing) {
        const qsizetype available = m_in.size() - pos;
        const std::optional<ws::FrameHeader> frame =
            ws::readFrameHeader(QByteArrayView(m_in).sliced(pos));
        if (!frame)
            break;
        if (frame->rsv || !frame->masked) { // extension bits, or a frame not masked
            fail(CloseCode::ProtocolError);
            return;
        }
        // A 64-bit length over the limit ends the connection before anything
        // else is looked at: it may be more than a qint64 holds.
        if (frame->size == 10 && frame->length > quint64(m_maxMessageSize)) {
            fail(CloseCode::TooBig);
            return;
        }
        const bool fin = frame->fin;
        const Opcode opcode = frame->opcode;
        const qint64 length = qint64(frame->length);
        const qsizetype header = frame->size;
        // Control frames may come between the fragments of a message, so they must be whole and
        // short; they leave the gathered message untouched.
        if (ws::isControl(opcode) && (!fin || length > 125)) {
            fail(CloseCode::ProtocolError);
            return;
        }
        // The limit covers the fragments together and is checked before the payload has arrived:
        // with a limit of 1000, 600 bytes gathered and a fragment of 500 close the connection.
        if (!ws::isControl(opcode) && m_message.size() + length > m_maxMessageSize) {
            fail(CloseCode::TooBig);
            return;
        }
        // The 4 bytes are the mask. The position has not moved, so an incomplete frame stays in
        // the buffer and its header is read again next time.
        if (available < header + 4 + length)
            break;
        const auto* mask = reinterpret_cast<const uchar*>(m_in.constData() + pos + header);
        QByteArray payload(qsizetype(length), Qt::Uninitialized);
        const uchar* in = mask + 4;
        auto* out = reinterpret_cast<uchar*>(payload.data());
        // The mask repeats every four bytes: payload byte 5 is combined with mask byte 1.
        for (qint64 i = 0; i < length; ++i)
            out[i] = in[i] ^ mask[i & 3];
        pos += header + 4 + qsizetype(length);

        if (ws::isControl(opcode)) {
            handleControl(opcode, payload);
            if (!self)
                return;
            continue;
        }
        // A continuation needs a message already begun, and a text or binary frame needs that
        // there is none.
        if (!ws::isKnown(opcode) ||
            (opcode == Opcode::Continuation ? !m_messageOpcode : bool(m_messageOpcode))) {
            fail(CloseCode::ProtocolError);
            return;
        }
        if (opcode != Opcode::Continuation)
            m_messageOpcode = opcode;
        m_message += payload;
        if (!fin)
            continue;
        const bool text = m_messageOpcode == Opcode::Text;
        const QByteArray message = std::exchange(m_message, QByteArray());
        m_messageOpcode.reset();
        if (m_state != State::Open)
            continue; // closing: what still comes is not read
        // Checked on the joined message, since a fragment may end in the middle of a character.
        if (text && !simdjson::validate_utf8(message.constData(), size_t(message.size()))) {
            fail(CloseCode::BadData);
            return;
        }
        if (text)
            emit textMessageReceived(message);
        else
            emit binaryMessageReceived(message);
        if (!self)
            return;
    }
    m_in.remove(0, pos);
}

void WebSocketConnection::handleControl(Opcode opcode, const QByteArray& payload) {
    if (opcode == Opcode::Ping) {
        // The pong joins the queue like a message, so it never lands between the fragments of one
        // being written.
        queue(Opcode::Pong, {payload});
        return;
    }
    if (opcode != Opcode::Close)
        return; // pong, or an opcode of no meaning here
    // When a close frame of ours is already queued, the peer's gets no second one. Otherwise its
    // first two bytes are the code, high byte first: 0x03 0xE8 is 1000.
    if (!m_closeQueued) {
        // Answer with the same code; then the connection ends. A code no
        // close frame may carry breaks the protocol.
        const CloseCode code = payload.size() >= 2
                                   ? CloseCode(qFromBigEndian<quint16>(payload.constData()))
                                   : CloseCode::Normal;
        close(ws::mayBeSent(code) ? code : CloseCode::ProtocolError);
    }
    writeMore();
}

void WebSocketConnection::sendBinary(std::vector<QByteArray> pieces) {
    if (m_state != State::Open)
        return;
    queue(Opcode::Binary, std::move(pieces));
}

void WebSocketConnection::queue(std::optional<Opcode> opcode, std::vector<QByteArray> pieces) {
    Outgoing message{opcode, std::move(pieces)};
    for (const QByteArray& piece : message.pieces)
        message.size += piece.size();
    m_out.push_back(std::move(message));
    writeMore();
}

qint64 WebSocketConnection::backlog() const {
    qint64 waiting = m_socket->bytesToWrite();
    // Starts behind the front message. With 1000 bytes in the socket's buffer and messages of 300
    // and 200 behind the front one, the result is 1500.
    for (std::size_t i = 1; i < m_out.size(); ++i)
        waiting += m_out[i].size - m_out[i].written;
    return waiting;
}

void WebSocketConnection::floodPings(qint64 bytes) {
    if (m_state != State::Open)
        return;
    // Nothing more is read: what the client writes stays in its buffers.
    disconnect(m_socket, &QTcpSocket::readyRead, this, &WebSocketConnection::onReadyRead);
    // Keeps Qt from draining the system's receive buffer, which therefore fills up and holds the
    // client back.
    m_socket->setReadBufferSize(1);
    QByteArray ping = ws::frameHeader(true, Opcode::Ping, 125, false) + QByteArray(125, 'p');
    QByteArray block;
    // A ping is 2 header bytes and 125 of payload, so the block ends at 517 pings or 65659 bytes.
    // The pieces all share this block; for 1000000 bytes there are 16 of them.
    while (block.size() < 64 * 1024)
        block += ping;
    std::vector<QByteArray> pieces(std::size_t(bytes / block.size() + 1), block);
    queue(std::nullopt, std::move(pieces));
}

void WebSocketConnection::close(CloseCode code, const QByteArray& reason) {
    if (m_state == State::Closed || m_closeQueued)
        return;
    const QByteArray payload = ws::closeFramePayload(code, reason);
    // Leaving Open stops new messages, while those queued earlier are still written ahead of the
    // close frame.
    m_state = State::Closing;
    m_closeQueued = true;
    Outgoing frame{Opcode::Close, {payload}};
    frame.size = payload.size();
    m_out.push_back(std::move(frame));
    writeMore();
}

void WebSocketConnection::abort() {
    // Set before the socket is aborted, so that a frame loop further up the call stack stops.
    m_state = State::Closed;
    m_out.clear();
    m_socket->abort();
}

void WebSocketConnection::fail(CloseCode code) {
    // Empties the buffer that readFrames holds a position into, so the caller must return right
    // after.
    m_in.clear();
    m_message.clear();
    close(code);
}

void WebSocketConnection::writeMore() {
    if (m_state == State::Handshake || m_state == State::Closed)
        return;
    // The mark is tested before each fragment, so the buffer can pass it by about one fragment.
    while (!m_out.empty() && m_socket->bytesToWrite() < kWriteAhead) {
        Outgoing& message = m_out.front();
        // A message of 600 KiB goes out as 256, 256 and 88 KiB: the first carries the opcode, the
        // others are continuations, and the third is marked final. An empty message is first and
        // last at once and still yields one frame.
        const qint64 take = std::min(kFragment, message.size - message.written);
        const bool first = message.written == 0;
        const bool last = message.written + take == message.size;
        QByteArray chunk =
            !message.opcode ? QByteArray()
                            : ws::frameHeader(last, first ? *message.opcode : Opcode::Continuation,
                                              take, false);
        chunk.reserve(chunk.size() + qsizetype(take));
        // A fragment may span several pieces and a piece several fragments; the index and offset
        // in the message remember where the next fragment starts.
        for (qint64 left = take; left > 0;) {
            const QByteArray& piece = message.pieces[message.next];
            const qint64 n = std::min<qint64>(left, piece.size() - message.offset);
            chunk.append(piece.constData() + message.offset, qsizetype(n));
            message.offset += qsizetype(n);
            left -= n;
            if (message.offset == piece.size()) {
                message.pieces[message.next++] = QByteArray(); // let go of it once written
                message.offset = 0;
            }
        }
        message.written += take;
        m_socket->write(chunk);
        if (last) {
            // Read before the pop, which destroys the message the reference points to.
            const bool closeFrame = message.opcode == Opcode::Close;
            m_out.pop_front();
            if (closeFrame) {
                // The server ends the connection once its close frame is out,
                // without waiting for the answer.
                m_out.clear();
                m_socket->disconnectFromHost();
                return;
            }
        }
    }
}

} // namespace talvik::devserver
