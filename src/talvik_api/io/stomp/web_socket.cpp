#include "talvik_api/io/stomp/web_socket.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>
#include <cstring>

namespace talvik::stomp {

namespace {

constexpr qsizetype MaxHandshakeSize = 64 * 1024;
constexpr int CloseProtocolError = 1002;
constexpr int CloseTooBig = 1009;
constexpr int CloseNoStatus = 1005;
const QByteArray AcceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

bool hasLineBreak(QByteArrayView text) {
    return text.contains('\r') || text.contains('\n');
}

/// Whether a comma-separated header value holds `token` (case-insensitive).
bool hasToken(QByteArrayView value, QByteArrayView token) {
    for (const QByteArray& part : value.toByteArray().split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

WebSocket::WebSocket(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {}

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
             QStringLiteral("Unsupported WebSocket URL %1").arg(url.toString()), 1006);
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
            finish({false, e, {}, m_closeCode, m_closeReason, true});
            return;
        }
        fail(e, m_socket->errorString(), 1006);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this] {
        if (m_state == State::Closed)
            return;
        if (m_state == State::Open || m_state == State::Closing)
            finish(
                {false, QAbstractSocket::UnknownSocketError, {}, m_closeCode, m_closeReason, true});
        else
            fail(QAbstractSocket::RemoteHostClosedError,
                 QStringLiteral("Connection closed during the WebSocket handshake"), 1006);
    });
    connect(socket, &QIODevice::readyRead, this, &WebSocket::onReadyRead);
    const quint16 port = url.port(secure ? 443 : 80);
    if (secure) {
        auto* ssl = static_cast<QSslSocket*>(socket);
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
                 QStringLiteral("Invalid handshake header %1").arg(QString::fromUtf8(name)), 1006);
            return;
        }
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    m_state = State::Handshake;
    m_socket->write(request);
}

void WebSocket::onReadyRead() {
    if (m_state == State::Closed || !m_socket)
        return;
    QByteArray bytes = m_socket->readAll();
    if (m_in.isEmpty())
        m_in = std::move(bytes);
    else
        m_in += bytes;
    if (m_state == State::Handshake && !readHandshake())
        return;
    if (m_state == State::Open || m_state == State::Closing)
        readFrames();
}

bool WebSocket::readHandshake() {
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() > MaxHandshakeSize)
            fail(QAbstractSocket::UnknownSocketError,
                 QStringLiteral("WebSocket handshake answer too large"), 1006);
        return false;
    }
    const QList<QByteArray> lines = m_in.first(end).split('\n');
    m_in.remove(0, end + 4);
    const QByteArray status = lines.value(0).trimmed();
    const QList<QByteArray> parts = status.split(' ');
    if (parts.size() < 2 || !parts[0].startsWith("HTTP/") || parts[1] != "101") {
        fail(QAbstractSocket::ConnectionRefusedError,
             QStringLiteral("WebSocket handshake refused: %1").arg(QString::fromUtf8(status)),
             1006);
        return false;
    }
    QByteArray upgrade, connection, accept, protocol, extensions;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.first(colon).trimmed().toLower();
        const QByteArray value = line.sliced(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value;
        else if (name == "connection")
            connection = value;
        else if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "sec-websocket-protocol")
            protocol = value;
        else if (name == "sec-websocket-extensions")
            extensions = value;
    }
    const QByteArray expected =
        QCryptographicHash::hash(m_key + AcceptGuid, QCryptographicHash::Sha1).toBase64();
    QString problem;
    if (upgrade.compare("websocket", Qt::CaseInsensitive) != 0 || !hasToken(connection, "upgrade"))
        problem = QStringLiteral("no upgrade to websocket");
    else if (accept != expected)
        problem = QStringLiteral("wrong Sec-WebSocket-Accept");
    else if (!protocol.isEmpty() && !m_options.subprotocols.contains(QString::fromUtf8(protocol)))
        problem = QStringLiteral("subprotocol %1 was not offered").arg(QString::fromUtf8(protocol));
    else if (!extensions.isEmpty())
        problem =
            QStringLiteral("extensions %1 were not offered").arg(QString::fromUtf8(extensions));
    if (!problem.isEmpty()) {
        fail(QAbstractSocket::UnknownSocketError,
             QStringLiteral("WebSocket handshake failed: ") + problem, 1006);
        return false;
    }
    m_subprotocol = QString::fromUtf8(protocol);
    m_state = State::Open;
    QPointer<WebSocket> self(this);
    if (onOpen)
        onOpen();
    return self && m_state == State::Open;
}

bool WebSocket::readFrames() {
    QPointer<WebSocket> self(this);
    qsizetype pos = 0;
    auto consumed = [&] {
        if (self)
            m_in.remove(0, pos);
    };
    while (m_state == State::Open || m_state == State::Closing) {
        if (m_frameRemaining > 0) {
            // Payload of a data frame: hand over what is there.
            const qsizetype available = m_in.size() - pos;
            if (available == 0)
                break;
            const qsizetype take = qsizetype(std::min<qint64>(m_frameRemaining, available));
            QByteArray chunk;
            if (pos == 0 && take == m_in.size()) {
                chunk = std::move(m_in);
                m_in = QByteArray();
            } else {
                chunk = m_in.sliced(pos, take);
                pos += take;
            }
            m_frameRemaining -= take;
            if (m_frameRemaining == 0 && m_frameFinal)
                m_messageOpcode = -1;
            const bool text = m_messageText;
            if (onData)
                onData(std::move(chunk), text);
            if (!self)
                return false;
            continue;
        }
        const qsizetype available = m_in.size() - pos;
        if (available < 2)
            break;
        const auto* p = reinterpret_cast<const uchar*>(m_in.constData() + pos);
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0f;
        if (p[0] & 0x70) {
            fail(QAbstractSocket::UnknownSocketError,
                 QStringLiteral("WebSocket frame with RSV bits"), CloseProtocolError);
            return false;
        }
        if (p[1] & 0x80) {
            fail(QAbstractSocket::UnknownSocketError,
                 QStringLiteral("Masked WebSocket frame from the server"), CloseProtocolError);
            return false;
        }
        qint64 length = p[1] & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            if (available < 4)
                break;
            length = qFromBigEndian<quint16>(p + 2);
            header = 4;
        } else if (length == 127) {
            if (available < 10)
                break;
            const quint64 big = qFromBigEndian<quint64>(p + 2);
            if (big >> 62) {
                fail(QAbstractSocket::UnknownSocketError,
                     QStringLiteral("WebSocket frame length out of range"), CloseTooBig);
                return false;
            }
            length = qint64(big);
            header = 10;
        }
        if (opcode >= 8) {
            if (!fin || length > 125 || (opcode != 8 && opcode != 9 && opcode != 10)) {
                fail(QAbstractSocket::UnknownSocketError,
                     QStringLiteral("Invalid WebSocket control frame"), CloseProtocolError);
                return false;
            }
            if (available < header + length)
                break;
            const QByteArray payload = m_in.sliced(pos + header, length);
            pos += header + length;
            handleControl(opcode, payload);
            if (!self)
                return false;
            continue;
        }
        if (opcode == 0 ? m_messageOpcode == -1 : (opcode > 2 || m_messageOpcode != -1)) {
            fail(QAbstractSocket::UnknownSocketError,
                 opcode > 2 ? QStringLiteral("Unknown WebSocket opcode %1").arg(opcode)
                            : QStringLiteral("WebSocket continuation out of order"),
                 CloseProtocolError);
            return false;
        }
        if (opcode != 0) {
            m_messageOpcode = opcode;
            m_messageText = opcode == 1;
            m_messageSize = 0;
        }
        m_messageSize += length;
        if (m_options.maxMessageSize > 0 && m_messageSize > m_options.maxMessageSize) {
            fail(QAbstractSocket::UnknownSocketError,
                 QStringLiteral("WebSocket message larger than %1 bytes")
                     .arg(m_options.maxMessageSize),
                 CloseTooBig);
            return false;
        }
        pos += header;
        m_frameFinal = fin;
        m_frameRemaining = length;
        if (length == 0 && fin)
            m_messageOpcode = -1;
    }
    consumed();
    return true;
}

void WebSocket::handleControl(int opcode, const QByteArray& payload) {
    if (opcode == 9) {
        writeFrame(10, payload);
        return;
    }
    if (opcode != 8)
        return; // pong
    if (payload.size() == 1) {
        fail(QAbstractSocket::UnknownSocketError, QStringLiteral("Invalid WebSocket close frame"),
             CloseProtocolError);
        return;
    }
    m_closeCode = payload.size() >= 2
                      ? qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(payload.constData()))
                      : CloseNoStatus;
    m_closeReason = QString::fromUtf8(payload.sliced(qMin<qsizetype>(2, payload.size())));
    if (!m_closeSent) {
        QByteArray echo(2, '\0');
        qToBigEndian<quint16>(quint16(m_closeCode == CloseNoStatus ? 1000 : m_closeCode),
                              echo.data());
        writeFrame(8, echo);
        m_closeSent = true;
    }
    m_state = State::Closing;
    m_socket->disconnectFromHost();
}

void WebSocket::writeFrame(int opcode, QByteArrayView payload) {
    if (!m_socket)
        return;
    const qsizetype length = payload.size();
    const qsizetype header = 2 + (length > 65535 ? 8 : length > 125 ? 2 : 0) + 4;
    QByteArray frame(header + length, Qt::Uninitialized);
    auto* p = reinterpret_cast<uchar*>(frame.data());
    p[0] = uchar(0x80 | opcode);
    if (length > 65535) {
        p[1] = 0x80 | 127;
        qToBigEndian<quint64>(quint64(length), p + 2);
    } else if (length > 125) {
        p[1] = 0x80 | 126;
        qToBigEndian<quint16>(quint16(length), p + 2);
    } else {
        p[1] = uchar(0x80 | length);
    }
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
        writeFrame(1, utf8);
}

void WebSocket::sendBinary(QByteArrayView bytes) {
    if (m_state == State::Open)
        writeFrame(2, bytes);
}

void WebSocket::close(int code, const QByteArray& reason) {
    if (m_state != State::Open) {
        if (m_state != State::Closed && m_state != State::Closing)
            finish({false, QAbstractSocket::UnknownSocketError, {}, 1006, {}, false});
        return;
    }
    QByteArray payload(2, '\0');
    qToBigEndian<quint16>(quint16(code), payload.data());
    payload += reason.left(123);
    writeFrame(8, payload);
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

void WebSocket::fail(QAbstractSocket::SocketError error, const QString& message, int closeCode) {
    const bool wasOpen = m_state == State::Open || m_state == State::Closing;
    if (wasOpen && closeCode != 1006 && !m_closeSent) {
        QByteArray payload(2, '\0');
        qToBigEndian<quint16>(quint16(closeCode), payload.data());
        writeFrame(8, payload);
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
