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

/// The opcode of a frame. Read from the wire, it holds any of the 16 values
/// the four bits can carry until isKnown() has said whether it means anything.
enum class Opcode : quint8 {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10,
};

/// Whether a frame of `opcode` is a control frame (close, ping, pong and the
/// reserved ones after them).
constexpr bool isControl(Opcode opcode) {
    return quint8(opcode) >= quint8(Opcode::Close);
}
/// Whether `opcode` is one of the named ones, not one the protocol reserves.
constexpr bool isKnown(Opcode opcode) {
    switch (opcode) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
        return true;
    }
    return false;
}

/// The status code of a close. Codes without a name here stay representable:
/// those of libraries and frameworks (3000-3999) and of applications
/// (4000-4999) are as valid as the named ones; mayBeSent() tells them from
/// the rest.
enum class CloseCode : quint16 {
    Normal = 1000,
    GoingAway = 1001,
    ProtocolError = 1002,
    UnsupportedData = 1003,
    NoStatus = 1005, ///< a close frame without a code; never sent
    Abnormal = 1006, ///< no close frame at all; never sent
    BadData = 1007,
    PolicyViolated = 1008,
    TooBig = 1009,
    MissingExtension = 1010,
    InternalError = 1011,
};

/// Whether a close frame may carry `code`: the defined codes 1000-1003 and
/// 1007-1014, and the registered and private ranges 3000-4999. Anything
/// else in a close frame breaks the protocol.
constexpr bool mayBeSent(CloseCode code) {
    const int value = int(code);
    return (value >= 1000 && value <= 1003) || (value >= 1007 && value <= 1014) ||
           (value >= 3000 && value <= 4999);
}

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
    int rsv = 0;                          ///< the three reserved bits, 0 to 7
    Opcode opcode = Opcode::Continuation; ///< as sent, perhaps a reserved one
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
QByteArray frameHeader(bool fin, Opcode opcode, qint64 length, bool masked);

/// The payload of a close frame: the code, then at most 123 bytes of the
/// reason, so that the frame stays a control frame.
QByteArray closeFramePayload(CloseCode code, QByteArrayView reason = {});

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
    /// Close: the code, CloseCode::NoStatus when the frame has none; one that
    /// may not be sent is an Error. Error: the code to close the connection with.
    CloseCode code = CloseCode::Normal;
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
    FrameEvent error(CloseCode code, QString message);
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
