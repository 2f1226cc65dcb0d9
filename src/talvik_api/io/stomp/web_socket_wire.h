#pragma once

// What a WebSocket client reads from the wire (RFC 6455), without sockets:
// the server's answer to the opening handshake, and the frames after it.
// Bytes go in, results and events come out, so that every limit and error
// can be tried on its own, and fuzzed.

#include "core/limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>

namespace talvik::stomp::ws {

// Frame opcodes.
inline constexpr int OpContinuation = 0;
inline constexpr int OpText = 1;
inline constexpr int OpBinary = 2;
inline constexpr int OpClose = 8;
inline constexpr int OpPing = 9;
inline constexpr int OpPong = 10;
/// Opcodes from here on are control frames.
inline constexpr int OpFirstControl = 8;

inline constexpr int CloseNormal = 1000;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatus = 1005; ///< a close frame without a code
inline constexpr int CloseAbnormal = 1006; ///< no close frame at all
inline constexpr int CloseMessageTooBig = 1009;

/// The largest handshake answer read; a longer one fails the connection.
inline constexpr qsizetype MaxHandshakeAnswerSize = zq::limits::kMaxWebSocketHandshakeBytes;

/// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key.
QByteArray acceptValue(QByteArrayView key);

/// Whether a comma-separated header value (Connection, Sec-WebSocket-Protocol)
/// holds `token`, compared without regard to case.
bool hasToken(QByteArrayView value, QByteArrayView token);

/// The server's answer to the opening handshake.
struct HandshakeAnswer {
    enum class Status {
        Incomplete, ///< the answer's blank line has not come yet
        Accepted,   ///< switched to the WebSocket protocol
        Refused,    ///< answered with a status other than 101
        Failed,     ///< a 101 that is no valid upgrade, or an answer too large
    };
    Status status = Status::Incomplete;
    QString message;      ///< what went wrong (Refused, Failed)
    QString subprotocol;  ///< the subprotocol the server picked, or empty (Accepted)
    qsizetype length = 0; ///< bytes of the answer, blank line included (Accepted)
};

/// Reads the answer to a handshake sent with `key` and offering
/// `subprotocols` from the bytes received so far. Frames may follow the
/// answer in the same bytes: they start at `length`.
HandshakeAnswer readHandshakeAnswer(QByteArrayView received, QByteArrayView key,
                                    const QStringList& subprotocols);

/// The header of one frame, as its first bytes say it. Whether it is
/// acceptable (masked or not, reserved bits, opcode, length) is for the side
/// that reads it.
struct FrameHeader {
    bool fin = false;
    int rsv = 0; ///< the three reserved bits, 0 to 7
    int opcode = 0;
    bool masked = false;
    quint64 length = 0; ///< of the payload, as written: up to 2^64 - 1
    /// Bytes of the header up to the payload's length: 2, 4 or 10. A masked
    /// frame's 4-byte masking key follows them.
    qsizetype size = 0;
};

/// Reads the header of the frame that `bytes` begin with, or nothing while
/// its bytes up to the payload's length have not all come.
std::optional<FrameHeader> readFrameHeader(QByteArrayView bytes);

/// The header of a frame up to its payload's length, with the shortest
/// length field that holds `length`: 2, 4 or 10 bytes. When `masked`, the
/// mask bit is set and the writer appends the 4-byte masking key.
QByteArray frameHeader(bool fin, int opcode, qint64 length, bool masked);

/// The payload of a close frame: the code, then at most 123 bytes of the
/// reason, so that the frame stays a control frame.
QByteArray closeFramePayload(int code, QByteArrayView reason = {});

/// One thing read from the frames a server sends.
struct FrameEvent {
    enum class Kind {
        Data,  ///< a piece of a data message's payload
        Ping,  ///< a ping, to be answered by a pong with the same payload
        Pong,  ///< a pong
        Close, ///< a close frame
        Error, ///< the frames break the protocol; the reader reads no further
    };
    Kind kind = Kind::Data;
    /// Data: the piece (may be empty only when `last`); Ping, Pong: the
    /// payload; Close: the reason, as sent.
    QByteArray payload;
    bool text = false; ///< Data: a text message, not a binary one
    bool last = false; ///< Data: the piece ends its message
    /// Close: the code, CloseNoStatus when the frame has none. Error: the
    /// code to close the connection with.
    int code = 0;
    QString message; ///< Error: what is wrong
};

/// Reads the frames a server sends, in whatever pieces the bytes come: a
/// message's payload is handed out as it arrives, without waiting for its
/// end, so a large message is never held twice.
class FrameReader {
public:
    /// `maxMessageSize`: the largest message payload in bytes (0: no limit).
    explicit FrameReader(qint64 maxMessageSize = 0) : m_maxMessageSize(maxMessageSize) {}

    /// Adds received bytes; they are read by next().
    void append(QByteArray bytes);
    /// The next event, or nothing until more bytes come. After an Error
    /// event, always nothing.
    std::optional<FrameEvent> next();
    /// Whether the frames broke the protocol.
    bool failed() const { return m_failed; }

private:
    FrameEvent error(int code, QString message);
    void compact();

    qint64 m_maxMessageSize;
    QByteArray m_in;
    qsizetype m_pos = 0;         ///< bytes of m_in already read
    qint64 m_frameRemaining = 0; ///< payload bytes of the current data frame still to come
    bool m_frameFinal = false;   ///< the current data frame ends its message
    bool m_inMessage = false;    ///< a data message has begun and not ended
    bool m_messageText = false;
    qint64 m_messageSize = 0;
    bool m_failed = false;
};

} // namespace talvik::stomp::ws
