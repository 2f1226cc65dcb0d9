/*
 * Parses the server's side of a WebSocket connection from bytes in memory and builds the frame
 * headers and close payloads a client writes. The opening answer is judged first, by a function
 * without state that wants all bytes from the start of the answer on each call. What lies beyond
 * the accepted answer's length belongs to FrameReader: append() adds bytes, and next() is called
 * until it returns nothing. The reader keeps its place in the buffer, in the current frame and in
 * the current message between calls, so input may be cut anywhere. Its first error is final.
 */
#include "core/limits.h"
#include "core/logger.h"
#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <QCryptographicHash>
#include <QList>
#include <QtEndian>
#include <algorithm>

namespace talvik::stomp::ws {

namespace {

/// A piece of the server's answer as a message may show it: its first
/// bytes, with anything a terminal would act on escaped.
QString shown(const QByteArray& bytes) {
    // The cut comes before the escaping, so the limit counts received bytes and not the characters
    // of the escaped text.
    const QByteArray head = bytes.left(qsizetype(zq::limits::kMaxQuotedBodyBytes));
    return QString::fromStdString(
        zq::visibleText(std::string_view(head.constData(), size_t(head.size()))));
}

} // namespace

// Compares whole list elements, not substrings: "keep-alive, Upgrade" holds "upgrade", while
// "upgraded" does not.
bool hasToken(QByteArrayView value, QByteArrayView token) {
    for (const QByteArray& part : value.toByteArray().split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The key goes in as the base64 text of the header, not decoded. RFC 6455 fixes the GUID appended
// to it, so both sides reach the same 28 characters from the 20-byte digest.
QByteArray acceptValue(QByteArrayView key) {
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(key);
    sha1.addData("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return sha1.result().toBase64();
}

HandshakeAnswer readHandshakeAnswer(QByteArrayView received, QByteArrayView key,
                                    const QStringList& subprotocols) {
    HandshakeAnswer answer;
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    // The limit holds for the answer, however its bytes come.
    if ((end < 0 && received.size() > MaxHandshakeAnswerSize) || end + 4 > MaxHandshakeAnswerSize) {
        answer.status = HandshakeAnswer::Status::Failed;
        answer.message = QStringLiteral("WebSocket handshake answer too large (over %1 bytes)")
                             .arg(MaxHandshakeAnswerSize);
        return answer;
    }
    // The status is still Incomplete here, which tells the caller to try again with more bytes.
    if (end < 0)
        return answer;

    // Splitting at the line feed leaves a carriage return at the line ends; the trimmed() calls
    // below take it off.
    const QList<QByteArray> lines = received.first(end).toByteArray().split('\n');
    const QByteArray status = lines.value(0).trimmed();
    const QList<QByteArray> parts = status.split(' ');
    // "HTTP/1.1 101 Switching Protocols" gives "101" as its second part. The reason phrase is not
    // looked at and may be absent.
    if (parts.size() < 2 || !parts[0].startsWith("HTTP/") || parts[1] != "101") {
        answer.status = HandshakeAnswer::Status::Refused;
        answer.message =
            QStringLiteral("WebSocket handshake refused: %1").arg(shown(status));
        return answer;
    }
    QByteArray upgrade, connection, accept, protocol, extensions;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon or with nothing before it. When a header repeats, its last
        // value counts.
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
    QString problem;
    // The first problem found is the one reported. A missing subprotocol is accepted, but one that
    // is named must match an offered one exactly, case included. No extension is accepted, and
    // next() relies on that when it rejects reserved bits.
    if (upgrade.compare("websocket", Qt::CaseInsensitive) != 0 || !hasToken(connection, "upgrade"))
        problem = QStringLiteral("no upgrade to websocket");
    else if (accept != acceptValue(key))
        problem = QStringLiteral("wrong Sec-WebSocket-Accept");
    else if (!protocol.isEmpty() && !subprotocols.contains(QString::fromUtf8(protocol)))
        problem = QStringLiteral("subprotocol %1 was not offered").arg(shown(protocol));
    else if (!extensions.isEmpty())
        problem =
            QStringLiteral("extensions %1 were not offered").arg(shown(extensions));
    if (!problem.isEmpty()) {
        answer.status = HandshakeAnswer::Status::Failed;
        answer.message = QStringLiteral("WebSocket handshake failed: ") + problem;
        return answer;
    }
    answer.status = HandshakeAnswer::Status::Accepted;
    answer.subprotocol = QString::fromUtf8(protocol);
    // Counts the four bytes of the blank line too, so the first frame starts exactly at this
    // offset.
    answer.length = end + 4;
    return answer;
}

QByteArray frameHeader(bool fin, Opcode opcode, qint64 length, bool masked) {
    // The size must match the branches below, which fill each uninitialized byte: 125 takes 2
    // bytes, 126 takes 4 and 65536 takes 10. A final masked text frame of 5 bytes gets 0x81 0x85.
    QByteArray header(length > 65535 ? 10 : length > 125 ? 4 : 2, Qt::Uninitialized);
    auto* p = reinterpret_cast<uchar*>(header.data());
    const uchar mask = masked ? 0x80 : 0;
    p[0] = uchar((fin ? 0x80 : 0) | quint8(opcode));
    if (length > 65535) {
        p[1] = mask | 127;
        qToBigEndian<quint64>(quint64(length), p + 2);
    } else if (length > 125) {
        p[1] = mask | 126;
        qToBigEndian<quint16>(quint16(length), p + 2);
    } else {
        p[1] = uchar(mask | length);
    }
    return header;
}

QByteArray closeFramePayload(CloseCode code, QByteArrayView reason) {
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian<quint16>(quint16(code), payload.data());
    // Two bytes of code and 123 of reason make 125, the most a control frame may carry.
    payload += reason.first(std::min<qsizetype>(reason.size(), 123));
    return payload;
}

std::optional<FrameHeader> readFrameHeader(QByteArrayView bytes) {
    if (bytes.size() < 2)
        return std::nullopt;
    const auto* p = reinterpret_cast<const uchar*>(bytes.data());
    FrameHeader header;
    header.fin = p[0] & 0x80;
    header.rsv = (p[0] >> 4) & 0x07;
    header.opcode = Opcode(p[0] & 0x0f);
    header.masked = p[1] & 0x80;
    header.length = p[1] & 0x7f;
    header.size = 2;
    // 126 and 127 are markers for a longer length field, not lengths. The bytes 0x82 0x7E 0x01
    // 0x00 give length 256 and size 4; with the last byte still to come, the result is nothing.
    if (header.length == 126) {
        if (bytes.size() < 4)
            return std::nullopt;
        header.length = qFromBigEndian<quint16>(p + 2);
        header.size = 4;
    } else if (header.length == 127) {
        if (bytes.size() < 10)
            return std::nullopt;
        header.length = qFromBigEndian<quint64>(p + 2);
        header.size = 10;
    }
    return header;
}

void FrameReader::append(QByteArray bytes) {
    if (m_failed)
        return;
    // With everything read, the new bytes replace the buffer without being joined to old ones.
    // Otherwise the unread rest, perhaps half a header, must stay in front of them.
    if (m_pos == m_in.size()) {
        m_in = std::move(bytes);
        m_pos = 0;
    } else {
        compact();
        m_in += bytes;
    }
}

void FrameReader::compact() {
    if (m_pos > 0) {
        m_in.remove(0, m_pos);
        m_pos = 0;
    }
}

// Setting m_failed makes append() drop later input and next() return nothing, so the caller sees
// one Error event at most.
FrameEvent FrameReader::error(CloseCode code, QString message) {
    m_failed = true;
    m_in = QByteArray();
    m_pos = 0;
    FrameEvent event;
    event.kind = FrameEvent::Kind::Error;
    event.code = code;
    event.message = std::move(message);
    return event;
}

std::optional<FrameEvent> FrameReader::next() {
    while (!m_failed) {
        const qsizetype available = m_in.size() - m_pos;
        if (m_frameRemaining > 0) {
            // Payload of a data frame: hand over what is there.
            if (available == 0)
                break;
            // The minimum is taken in 64 bits because a frame may be longer than qsizetype can
            // hold on a 32-bit platform; the result never exceeds what is available.
            const qsizetype take = qsizetype(std::min<qint64>(m_frameRemaining, available));
            FrameEvent event;
            event.text = m_messageText;
            // The piece is the whole buffer, so it is moved out instead of copied. The fresh m_in
            // then agrees with m_pos, which is still 0.
            if (m_pos == 0 && take == m_in.size()) {
                event.payload = std::move(m_in);
                m_in = QByteArray();
            } else {
                event.payload = m_in.sliced(m_pos, take);
                m_pos += take;
            }
            m_frameRemaining -= take;
            // With 4 of 10 payload bytes here, 6 remain and the piece is not the last. The end of
            // a frame without the final bit does not end the message either.
            event.last = m_frameRemaining == 0 && m_frameFinal;
            if (event.last)
                m_inMessage = false;
            return event;
        }
        const std::optional<FrameHeader> frame =
            readFrameHeader(QByteArrayView(m_in).sliced(m_pos));
        if (!frame)
            break;
        if (frame->rsv)
            return error(CloseCode::ProtocolError, QStringLiteral("WebSocket frame with RSV bits"));
        // Besides being forbidden, a masking key would be taken for payload, since the header size
        // does not count it.
        if (frame->masked)
            return error(CloseCode::ProtocolError,
                         QStringLiteral("Masked WebSocket frame from the server"));
        // Keeps the length below 2^62, so the cast to qint64 stays positive.
        if (frame->length >> 62)
            return error(CloseCode::TooBig, QStringLiteral("WebSocket frame length out of range"));
        const bool fin = frame->fin;
        const Opcode opcode = frame->opcode;
        const qint64 length = qint64(frame->length);
        const qsizetype header = frame->size;
        // Control frames may come between the fragments of a message, so this branch leaves the
        // message state untouched.
        if (isControl(opcode)) {
            if (!fin || length > 125 || !isKnown(opcode))
                return error(CloseCode::ProtocolError,
                             QStringLiteral("Invalid WebSocket control frame"));
            // A control payload is handed out whole. m_pos has not moved yet, so the header is
            // read again when more bytes are here.
            if (available < header + length)
                break;
            FrameEvent event;
            event.payload = m_in.sliced(m_pos + header, length);
            m_pos += header + length;
            if (opcode == Opcode::Ping) {
                event.kind = FrameEvent::Kind::Ping;
            } else if (opcode == Opcode::Pong) {
                event.kind = FrameEvent::Kind::Pong;
            } else {
                // One byte cannot hold the two-byte code; a close frame has either no payload or
                // at least the code.
                if (length == 1)
                    return error(CloseCode::ProtocolError,
                                 QStringLiteral("Invalid WebSocket close frame"));
                event.kind = FrameEvent::Kind::Close;
                event.code = length >= 2
                                 ? CloseCode(qFromBigEndian<quint16>(
                                       reinterpret_cast<const uchar*>(event.payload.data())))
                                 : CloseCode::NoStatus;
                if (length >= 2 && !mayBeSent(event.code))
                    return error(
                        CloseCode::ProtocolError,
                        QStringLiteral("WebSocket close frame with code %1").arg(int(event.code)));
                event.payload.remove(0, qMin<qsizetype>(2, event.payload.size()));
            }
            return event;
        }
        if (!isKnown(opcode))
            return error(CloseCode::ProtocolError,
                         QStringLiteral("Unknown WebSocket opcode %1").arg(int(opcode)));
        // A continuation needs an open message, and a text or binary frame needs the one before it
        // to have ended.
        if (opcode == Opcode::Continuation ? !m_inMessage : m_inMessage)
            return error(CloseCode::ProtocolError,
                         QStringLiteral("WebSocket continuation out of order"));
        if (opcode != Opcode::Continuation) {
            m_inMessage = true;
            m_messageText = opcode == Opcode::Text;
            m_messageSize = 0;
        }
        if (m_maxMessageSize > 0) {
            // Checked on the header, before any of this frame's payload is handed out. Subtracting
            // avoids an overflowing sum: with a limit of 100 and 60 bytes counted, a frame of 50
            // fails because only 40 are left.
            if (length > m_maxMessageSize - m_messageSize)
                return error(
                    CloseCode::TooBig,
                    QStringLiteral("WebSocket message larger than %1 bytes").arg(m_maxMessageSize));
            m_messageSize += length;
        }
        m_pos += header;
        m_frameFinal = fin;
        m_frameRemaining = length;
        // An empty frame that is not final gives no event; the loop goes on to the next header.
        if (length == 0 && fin) {
            // An empty last frame: the message ends here.
            m_inMessage = false;
            FrameEvent event;
            event.text = m_messageText;
            event.last = true;
            return event;
        }
    }
    // Read bytes are removed once here, not after each frame, which would shift the buffer every
    // time.
    compact();
    return std::nullopt;
}

} // namespace talvik::stomp::ws
