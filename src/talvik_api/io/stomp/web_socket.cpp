#include "core/limits.h"
#include "core/logger.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_api/io/stomp/web_socket_p.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <chrono>
#include <cstring>
#include <utility>

namespace talvik::stomp {

namespace {
// What Qt's socket reads ahead of the frames (each read of the socket copies
// what it takes on the event loop's thread, into fresh memory).
constexpr qint64 kReadAhead = zq::limits::kMaxSocketReadAheadBytes;
// One read of the socket, and how long one step of the event loop reads.
constexpr qint64 kReadPiece = zq::limits::kMaxReadPieceBytes;
constexpr std::chrono::milliseconds kReadSlice = zq::limits::kMaxReadSliceTime;

bool hasLineBreak(QByteArrayView text) {
    return text.contains('\r') || text.contains('\n');
}

} // namespace

WebSocket::WebSocket(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_reader(m_options.maxMessageSize) {}

WebSocket::~WebSocket() {
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void WebSocket::open(const QUrl& url) {
    m_url = url;
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("wss") || scheme == QLatin1String("https");
    if (!secure && scheme != QLatin1String("ws") && scheme != QLatin1String("http")) {
        m_state = State::Connecting;
        fail(QAbstractSocket::UnsupportedSocketOperationError,
             QStringLiteral("Unsupported WebSocket URL %1").arg(NetworkSettings::serverOf(url)),
             ws::CloseCode::Abnormal);
        return;
    }
    QTcpSocket* socket = secure ? new QSslSocket(this) : new QTcpSocket(this);
    m_socket = socket;
    m_state = State::Connecting;
    connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (m_state == State::Closed)
            return;
        // The server dropping an open connection ends it; it is not a failure.
        if (e == QAbstractSocket::RemoteHostClosedError &&
            (m_state == State::Open || m_state == State::Closing)) {
            if (!readRest())
                return;
            finish({false, e, {}, m_closeCode, m_closeReason, true});
            return;
        }
        if (e == QAbstractSocket::SslHandshakeFailedError) {
            fail(e,
                 QStringLiteral("WebSocket to %1 failed: %2")
                     .arg(NetworkSettings::serverOf(m_url),
                          NetworkSettings::tlsFailureMessage(m_sslErrors, m_socket->errorString())),
                 ws::CloseCode::Abnormal);
            return;
        }
        fail(e, m_socket->errorString(), ws::CloseCode::Abnormal);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this] {
        if (m_state == State::Closed || !readRest())
            return;
        if (m_state == State::Open || m_state == State::Closing)
            finish(
                {false, QAbstractSocket::UnknownSocketError, {}, m_closeCode, m_closeReason, true});
        else
            fail(QAbstractSocket::RemoteHostClosedError,
                 QStringLiteral("Connection closed during the WebSocket handshake"),
                 ws::CloseCode::Abnormal);
    });
    // What Qt reads ahead of this class is bounded: past it, the server
    // waits for the reading (TCP flow control) instead of filling memory.
    socket->setReadBufferSize(kReadAhead);
    // While a read of what is left waits for its step, new data waits too:
    // one slice of reading per step of the event loop.
    connect(socket, &QIODevice::readyRead, this, [this] {
        if (!m_readPosted)
            readSome();
    });
    const quint16 port = url.port(secure ? 443 : 80);
    // Through the proxy that Qt's configuration names for the URL, if any:
    // the socket then asks it for a CONNECT tunnel to the server.
    socket->setProxy(NetworkSettings::proxyFor(url));
    if (secure) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        ssl->setSslConfiguration(NetworkSettings::current().sslConfiguration());
        // Nothing ignores them: the handshake fails, and the error names them.
        connect(ssl, &QSslSocket::sslErrors, this,
                [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
        connect(ssl, &QSslSocket::encrypted, this, &WebSocket::sendHandshake);
        ssl->connectToHostEncrypted(url.host(), port);
    } else {
        connect(socket, &QAbstractSocket::connected, this, &WebSocket::sendHandshake);
        socket->connectToHost(url.host(), port);
    }
}

void WebSocket::sendHandshake() {
    if (m_state != State::Connecting)
        return;
    // Frames are small and answered at once: do not hold them back for ACKs.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
    m_key = nonce.toBase64();

    QByteArray path = m_url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (m_url.hasQuery())
        path += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray request = "GET " + path + " HTTP/1.1\r\n";
    request +=
        "Host: " + m_url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toUtf8() + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + m_key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    if (!m_options.subprotocols.isEmpty())
        request += "Sec-WebSocket-Protocol: " + m_options.subprotocols.join(", ").toUtf8() + "\r\n";
    for (const auto& [name, value] : m_options.headers) {
        if (name.isEmpty() || hasLineBreak(name) || name.contains(':') || hasLineBreak(value)) {
            fail(QAbstractSocket::UnknownSocketError,
                 QStringLiteral("Invalid handshake header %1").arg(QString::fromUtf8(name)),
                 ws::CloseCode::Abnormal);
            return;
        }
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    m_state = State::Handshake;
    m_socket->write(request);
}

bool WebSocket::readRest() {
    // What arrived before the connection ended is read first, whatever it
    // costs: nothing would announce it later.
    QPointer<WebSocket> self(this);
    while (self && m_socket && m_state != State::Closed && m_socket->bytesAvailable() > 0)
        readSome();
    return self && m_state != State::Closed;
}

void WebSocket::readSome() {
    m_readPosted = false;
    if (m_state == State::Closed || !m_socket)
        return;
    // A piece at a time, for a slice of time per step of the event loop: a
    // large message from a fast server must not hold the event loop up for
    // as long as it takes to read all that has arrived.
    QPointer<WebSocket> self(this);
    const QDeadlineTimer slice(kReadSlice);
    while (m_socket->bytesAvailable() > 0) {
        QByteArray bytes = m_socket->read(kReadPiece);
        if (m_state == State::Handshake) {
            if (m_in.isEmpty())
                m_in = std::move(bytes);
            else
                m_in += bytes;
            if (!readHandshake()) {
                if (!self || m_state != State::Handshake)
                    return;
                continue; // the answer is not complete yet
            }
        } else {
            m_reader.append(std::move(bytes));
        }
        if (m_state == State::Open || m_state == State::Closing)
            readFrames();
        if (!self || m_state == State::Closed || !m_socket)
            return;
        if (slice.hasExpired())
            break;
    }
    // The rest on a later step: no new data may come to signal it.
    if (m_socket->bytesAvailable() > 0 && !m_readPosted) {
        m_readPosted = true;
        QMetaObject::invokeMethod(this, &WebSocket::readSome, Qt::QueuedConnection);
    }
}

bool WebSocket::readHandshake() {
    const ws::HandshakeAnswer answer = ws::readHandshakeAnswer(m_in, m_key, m_options.subprotocols);
    switch (answer.status) {
    case ws::HandshakeAnswer::Status::Incomplete:
        return false;
    case ws::HandshakeAnswer::Status::Refused:
        fail(QAbstractSocket::ConnectionRefusedError, answer.message, ws::CloseCode::Abnormal);
        return false;
    case ws::HandshakeAnswer::Status::Failed:
        fail(QAbstractSocket::UnknownSocketError, answer.message, ws::CloseCode::Abnormal);
        return false;
    case ws::HandshakeAnswer::Status::Accepted:
        break;
    }
    // Frames may follow the answer at once.
    m_in.remove(0, answer.length);
    m_reader.append(std::exchange(m_in, QByteArray()));
    m_subprotocol = answer.subprotocol;
    m_state = State::Open;
    QPointer<WebSocket> self(this);
    if (onOpen)
        onOpen();
    return self && m_state == State::Open;
}

bool WebSocket::readFrames() {
    QPointer<WebSocket> self(this);
    while (m_state == State::Open || m_state == State::Closing) {
        std::optional<ws::FrameEvent> event = m_reader.next();
        if (!event)
            break;
        switch (event->kind) {
        case ws::FrameEvent::Kind::Data:
            if (!event->payload.isEmpty() && onData)
                onData(std::move(event->payload), event->text);
            break;
        case ws::FrameEvent::Kind::Ping:
            // A server that pings while it does not read would grow the
            // queue of pongs without end.
            if (m_socket->bytesToWrite() > zq::limits::kMaxWebSocketUnsentBytesForPong) {
                fail(QAbstractSocket::UnknownSocketError,
                     QStringLiteral("The WebSocket server at %1 sends pings but does not read: "
                                    "over %2 bytes wait to be written")
                         .arg(NetworkSettings::serverOf(m_url))
                         .arg(zq::limits::kMaxWebSocketUnsentBytesForPong),
                     ws::CloseCode::ProtocolError);
                return false;
            }
            writeFrame(ws::Opcode::Pong, event->payload);
            break;
        case ws::FrameEvent::Kind::Pong:
            break;
        case ws::FrameEvent::Kind::Close:
            handleClose(event->code, event->payload);
            break;
        case ws::FrameEvent::Kind::Error:
            fail(QAbstractSocket::UnknownSocketError, event->message, event->code);
            return false;
        }
        if (!self)
            return false;
    }
    return true;
}

void WebSocket::handleClose(ws::CloseCode code, const QByteArray& reason) {
    m_closeCode = code;
    m_closeReason = zq::visibleText(QString::fromUtf8(reason));
    if (!m_closeSent) {
        writeFrame(ws::Opcode::Close, ws::closeFramePayload(m_closeCode == ws::CloseCode::NoStatus
                                                                ? ws::CloseCode::Normal
                                                                : m_closeCode));
        m_closeSent = true;
    }
    m_state = State::Closing;
    m_socket->disconnectFromHost();
}

void WebSocket::writeFrame(ws::Opcode opcode, QByteArrayView payload) {
    if (!m_socket)
        return;
    const qsizetype length = payload.size();
    QByteArray frame = ws::frameHeader(true, opcode, length, true);
    const qsizetype header = frame.size() + 4;
    frame.resize(header + length);
    auto* p = reinterpret_cast<uchar*>(frame.data());
    uchar* mask = p + header - 4;
    // Masking keys must not be predictable (RFC 6455, 5.3): from the system's source.
    const quint32 maskValue = QRandomGenerator::system()->generate();
    std::memcpy(mask, &maskValue, 4);
    uchar* out = p + header;
    const auto* in = reinterpret_cast<const uchar*>(payload.data());
    for (qsizetype i = 0; i < length; ++i)
        out[i] = in[i] ^ mask[i & 3];
    m_socket->write(frame);
}

void WebSocket::sendText(QByteArrayView utf8) {
    if (m_state == State::Open)
        writeFrame(ws::Opcode::Text, utf8);
}

void WebSocket::sendBinary(QByteArrayView bytes) {
    if (m_state == State::Open)
        writeFrame(ws::Opcode::Binary, bytes);
}

void WebSocket::close(ws::CloseCode code, const QByteArray& reason) {
    if (m_state != State::Open) {
        if (m_state != State::Closed && m_state != State::Closing)
            finish({false,
                    QAbstractSocket::UnknownSocketError,
                    {},
                    ws::CloseCode::Abnormal,
                    {},
                    false});
        return;
    }
    writeFrame(ws::Opcode::Close, ws::closeFramePayload(code, reason));
    m_closeSent = true;
    m_state = State::Closing;
}

void WebSocket::abort() {
    m_state = State::Closed;
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void WebSocket::fail(QAbstractSocket::SocketError error, const QString& message,
                     ws::CloseCode closeCode) {
    const bool wasOpen = m_state == State::Open || m_state == State::Closing;
    if (wasOpen && closeCode != ws::CloseCode::Abnormal && !m_closeSent) {
        writeFrame(ws::Opcode::Close, ws::closeFramePayload(closeCode));
        m_socket->flush();
    }
    finish({true, error, message, closeCode, {}, wasOpen});
}

void WebSocket::finish(End end) {
    if (m_state == State::Closed)
        return;
    end.wasOpen = end.wasOpen || m_state == State::Open || m_state == State::Closing;
    m_state = State::Closed;
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    if (onEnded)
        onEnded(end);
}

} // namespace talvik::stomp
