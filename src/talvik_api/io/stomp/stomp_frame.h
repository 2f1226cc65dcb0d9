#pragma once

// The STOMP frame codec: bytes in, frames out. No sockets, no event loop, so
// the client, the development server and the fuzzers share it.

#include "core/errors.h"
#include "core/limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace talvik::stomp {

/// Protocol version of a session. It decides how header lines are escaped:
/// 1.0 has no escapes, 1.1 has \n \c \\, 1.2 adds \r.
enum class Version { V1_0, V1_1, V1_2 };

/// "1.0", "1.1", "1.2" to a version; nullopt for anything else.
std::optional<Version> parseVersion(QByteArrayView text);
QByteArray versionText(Version version);

/// A malformed frame, or a frame that cannot be put on the wire.
class FrameError : public zq::Error {
public:
    using zq::Error::Error;
};

/// The commands STOMP 1.2 defines, client and server side; Other for any
/// other word (its text stays in Frame::command).
enum class Command {
    Other,
    Connect,
    Stomp,
    Connected,
    Send,
    Subscribe,
    Unsubscribe,
    Begin,
    Commit,
    Abort,
    Ack,
    Nack,
    Disconnect,
    Message,
    Receipt,
    Error,
};

/// The command of that wire name (case matters); Command::Other for a word
/// STOMP does not define.
Command parseCommand(QByteArrayView name);
/// The wire name of a command ("SEND"...); empty for Command::Other.
QByteArray commandName(Command command);

using Header = std::pair<QByteArray, QByteArray>;
/// Header lines in wire order. A name may repeat; the first occurrence wins.
using Headers = std::vector<Header>;

/// One STOMP frame. Header names and values and the body are raw bytes
/// (UTF-8 text as a rule); escaping happens only on the wire.
struct Frame {
    /// The command as it is on the wire.
    QByteArray command;
    /// The same, decoded once when the frame is made or read.
    Command type = Command::Other;
    Headers headers;
    QByteArray body;
    /// The body went to a BodySink as it arrived and is not here.
    bool streamedBody = false;

    Frame() = default;
    Frame(QByteArray command, Headers headers = {}, QByteArray body = {})
        : command(std::move(command)), type(parseCommand(this->command)),
          headers(std::move(headers)), body(std::move(body)) {}
    Frame(Command command, Headers headers = {}, QByteArray body = {})
        : command(commandName(command)), type(command), headers(std::move(headers)),
          body(std::move(body)) {}

    /// The value of the first header of that name, or nullopt.
    std::optional<QByteArray> header(QByteArrayView name) const;
    /// The value of the first header of that name, or `fallback`.
    QByteArray headerValue(QByteArrayView name, const QByteArray& fallback = {}) const;
    bool hasHeader(QByteArrayView name) const;
    /// Appends a header line (a repeated name does not replace the first one).
    Frame& addHeader(QByteArray name, QByteArray value);
    /// Replaces every header of that name by one line in the place of the
    /// first, or appends it.
    Frame& setHeader(QByteArray name, QByteArray value);
    Frame& removeHeader(QByteArrayView name);

    /// A readable one-line form for logs: "COMMAND {name: value, ...} body".
    /// The body is decoded as UTF-8 with replacement characters.
    QString toString() const;

    friend bool operator==(const Frame&, const Frame&) = default;
};

/// True for the commands that STOMP 1.2 defines (client and server side).
bool isKnownCommand(QByteArrayView command);

/// The wire form of a frame, NUL-terminated. Header lines are escaped for
/// `version`, except in CONNECT, STOMP and CONNECTED frames, which are never
/// escaped. A non-empty body gets a "content-length" header (bytes) in place of
/// any given one, so bodies may contain NUL. Throws FrameError for a frame that
/// cannot be written: an empty command or one with white space, ':' or control
/// characters; an empty header name; a line break in an unescaped header; a ':'
/// in an unescaped header name; in 1.0 a line break or ':' in a header name or
/// a line break in a value.
QByteArray encode(const Frame& frame, Version version = Version::V1_2);

/// The heart-beat on the wire: one end-of-line.
inline QByteArray heartBeatBytes() {
    return QByteArrayLiteral("\n");
}

/// End-of-lines between frames: heart-beats of the peer. A run of them
/// comes out as one item that counts them, so that they cost no memory.
struct HeartBeat {
    qint64 count = 1;
    friend bool operator==(HeartBeat, HeartBeat) = default;
};

/// One item of the incoming stream.
using Item = std::variant<Frame, HeartBeat>;

/// Takes the body of a frame as it arrives, in place of the decoder keeping
/// it. Its calls must not throw.
class BodySink {
public:
    virtual ~BodySink() = default;
    /// The frame's command and headers are in; its body has `length` bytes,
    /// or -1 when the frame has no content-length (its body ends at a NUL).
    virtual void begin(const Frame& head, qsizetype length) = 0;
    /// The next bytes of the body.
    virtual void data(QByteArrayView bytes) = 0;
};

/// Incremental decoder of the incoming byte stream. Feed it the WebSocket
/// messages as they come: a frame may be split over several messages and one
/// message may hold several frames and heart-beats.
///
/// Strict parsing: header lines are unescaped in one pass and an undefined
/// escape (or a trailing backslash) is an error; names and values keep their
/// white space; "content-length" (the first one) must be a decimal number of
/// bytes and must be followed by NUL; a frame larger than maxFrameSize bytes
/// (command, headers and body) is an error, and so is a header block (command
/// and header lines) of more than zq::limits::kMaxStompHeaderBytes bytes or
/// zq::limits::kMaxStompHeaderLines lines. Each line may end in LF or CR LF.
/// Heart-beats are counted, never kept one by one. After an error the
/// decoder stays failed: every later call throws the same error until reset().
class Decoder {
public:
    static constexpr qsizetype DefaultMaxFrameSize = qsizetype(zq::limits::kMaxStompFrameBytes);

    explicit Decoder(qsizetype maxFrameSize = DefaultMaxFrameSize, Version version = Version::V1_2);

    /// Escaping to undo in later frames (set it once the session's version is known).
    void setVersion(Version version) { m_version = version; }
    Version version() const { return m_version; }
    qsizetype maxFrameSize() const { return m_maxFrameSize; }

    /// Adds bytes, to be read by next().
    void append(QByteArrayView bytes);
    /// The same, taking the buffer over without a copy when nothing is pending.
    void append(QByteArray&& bytes);
    /// The next item completed by the bytes added so far, or nothing until
    /// more come. Throws FrameError for malformed input. Reading items one
    /// by one keeps only one frame at a time, however many one read holds,
    /// and a frame's sink is chosen only once the frames before it are out.
    std::optional<Item> next();

    /// Adds bytes and returns every item completed by them, in order.
    /// Throws FrameError for malformed input.
    std::vector<Item> feed(QByteArrayView bytes);
    std::vector<Item> feed(const QByteArray& bytes) { return feed(QByteArrayView(bytes)); }
    /// The same, taking the buffer over without a copy when nothing is pending.
    std::vector<Item> feed(QByteArray&& bytes);
    /// A text message, as UTF-8.
    std::vector<Item> feedText(const QString& text);

    /// Says, for each frame once its headers are in, which sink takes its
    /// body, if any. Such a frame's body may be up to `maxBodySize` bytes,
    /// with a content-length or without one (then it ends at the first NUL);
    /// it goes to the sink as it arrives, and the frame comes out at its end
    /// with an empty body and streamedBody set.
    using SinkFor = std::function<std::shared_ptr<BodySink>(const Frame& head)>;
    void setBodySinks(SinkFor sinkFor, qint64 maxBodySize);

    /// Bytes held for an incomplete frame or end-of-line.
    qsizetype pendingBytes() const { return m_buffer.size() - m_start; }
    bool failed() const { return !m_error.isEmpty(); }
    /// Forgets pending bytes and any error (for a new connection).
    void reset();

private:
    enum class State { BetweenFrames, Headers, Body, StreamedBody };

    void compact();
    bool step(std::optional<Item>& out);
    void endStreamedBody(std::optional<Item>& out);
    [[noreturn]] void fail(QString message);
    void checkSize(qsizetype frameBytes);
    Frame takeFrame(qsizetype bodyStart, qsizetype bodyLength, qsizetype end);

    QByteArray m_buffer;
    qsizetype m_start = 0; ///< first byte not consumed
    qsizetype m_scan = 0;  ///< where the search for the next delimiter resumes
    State m_state = State::BetweenFrames;
    Frame m_frame;             ///< command and headers of the frame being read
    qsizetype m_bodyStart = 0; ///< offset in m_buffer
    qsizetype m_contentLength = -1;
    qsizetype m_maxFrameSize;
    Version m_version;
    QString m_error;
    SinkFor m_sinkFor;
    qint64 m_maxStreamedBody = 0;
    std::shared_ptr<BodySink> m_sink; ///< takes the body being read
    qint64 m_bodyLeft = 0;            ///< bytes of a streamed body still to come; -1: up to a NUL
    qint64 m_bodyRead = 0;            ///< bytes of a streamed body without content-length so far
    int m_headerLines = 0;            ///< header lines of the frame being read
};

/// Header values of the heart-beat header: "cx,cy" in milliseconds.
struct HeartBeatSpec {
    qint64 outgoing = 0; ///< the sender can send every that many ms (0: never)
    qint64 incoming = 0; ///< the sender wants to receive every that many ms (0: never)
};
/// Parses "a,b" of non-negative decimal numbers; nullopt when malformed.
std::optional<HeartBeatSpec> parseHeartBeat(QByteArrayView value);

} // namespace talvik::stomp
