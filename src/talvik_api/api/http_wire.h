#pragma once

// What an HTTP/1.1 client reads from the wire, without sockets: the head of a
// reply and its body, sized by Content-Length, sent in chunks or running to
// the connection's end. Bytes go in, the head and the body's bytes come out,
// so that every limit can be tried on its own, and fuzzed. Nothing it holds
// grows past the limits of zq::limits, whatever the server sends.
// Ours rather than Qt's HTTP client because that one cannot be held to such
// bounds: see the Exchange in http.cpp.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <functional>
#include <string>
#include <utility>

namespace talvik::httpwire {

/// The status line and header lines of a reply.
struct Head {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers; ///< names as sent, values trimmed

    /// The first value of the header `name` (compared without regard to
    /// case), or a null array.
    QByteArray header(QByteArrayView name) const;
};

/// Reads one reply from the bytes of a connection, in whatever pieces they
/// come. Interim replies (1xx) are read and passed over.
class ReplyReader {
public:
    /// The body's bytes, in order, as they arrive.
    using BodySink = std::function<void(QByteArrayView)>;

    /// `bodyless`: the reply has no body whatever its head says (the answer
    /// to a HEAD request).
    explicit ReplyReader(bool bodyless = false) : m_bodyless(bodyless) {}

    /// Reads the next bytes: the head, then the body, which goes to `body`.
    /// Gives how many of the bytes it took: all of them, unless the reply
    /// ended or failed before their end.
    qsizetype read(QByteArrayView bytes, const BodySink& body);
    /// The connection ended: a body that runs to the end is complete then.
    void close();

    /// Whether a byte of the reply has come.
    bool started() const { return m_started; }
    bool headComplete() const { return m_headDone; }
    bool complete() const { return m_state == State::Done; }
    bool failed() const { return m_state == State::Failed; }
    /// Why the reply cannot be read, once failed(): names the limit or the
    /// rule that the server broke.
    const std::string& failure() const { return m_failure; }

    /// The head, once headComplete().
    const Head& head() const { return m_head; }
    /// The body's length as the head announces it, or -1 when it does not
    /// (chunks, or up to the connection's end).
    qint64 contentLength() const { return m_framing == Framing::Length ? m_length : -1; }
    /// Whether the head says where the body ends (a length, or chunks); a
    /// body without either ends where the connection does.
    bool framed() const { return m_framing != Framing::UntilClose; }

private:
    enum class State { Head, Body, Done, Failed };
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class Chunk { SizeLine, Data, DataEnd, Trailer };

    qsizetype readHead(QByteArrayView bytes);
    bool parseHead(QByteArrayView text);
    qsizetype readChunked(QByteArrayView bytes, const BodySink& body);
    bool chunkSize(QByteArrayView line);
    qsizetype fail(std::string why);

    bool m_bodyless;
    bool m_started = false;
    bool m_headDone = false; ///< the head of the reply (not an interim one) is read
    State m_state = State::Head;
    std::string m_failure;
    QByteArray m_line; ///< the head, or a chunk-size, chunk-end or trailer line, so far
    Head m_head;
    Framing m_framing = Framing::None;
    qint64 m_length = 0;    ///< the Content-Length
    qint64 m_remaining = 0; ///< body bytes of the length, or of the chunk, still to come
    Chunk m_chunk = Chunk::SizeLine;
    qsizetype m_trailerBytes = 0;
    int m_trailerLines = 0;
};

} // namespace talvik::httpwire
