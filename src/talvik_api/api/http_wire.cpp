/*
 * Turns the raw bytes of a connection, cut at whatever places, into a reply head and a stream of
 * body bytes. read() is a loop over a state machine: it gathers the head in m_line until a blank
 * line, lets parseHead() choose the framing, then hands body bytes to the sink by that framing.
 * Whatever breaks a rule or limit goes through fail(), which ends the loop for good. Callers feed
 * the pieces in order, pass on again whatever a call did not take if they still need it, and call
 * close() when the connection ends.
 */
#include "talvik_api/api/http_wire.h"

#include "core/limits.h"

#include <algorithm>

namespace talvik::httpwire {

namespace {

// These two limits bound the trailer of a chunked body as well as the head, so changing one means
// rewording two of the messages below.
static_assert(zq::limits::kMaxHttpHeadBytes == 64 * 1024, "the message names the limit");
static_assert(zq::limits::kMaxHttpHeaderLines == 100, "the message names the limit");
static_assert(zq::limits::kMaxHttpChunkLineBytes == 4 * 1024, "the message names the limit");
constexpr const char* kHeadTooLarge = "a reply head larger than 64 KiB";
constexpr const char* kTooManyLines = "a reply head with more than 100 header lines";
constexpr const char* kTrailerTooLarge = "a reply trailer larger than 64 KiB";
constexpr const char* kTooManyTrailerLines = "a reply trailer with more than 100 lines";
constexpr const char* kChunkLineTooLong = "a chunk-size line longer than 4 KiB";

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The line without its line end (CRLF or a bare LF).
QByteArrayView withoutLineEnd(QByteArrayView line) {
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Rejects blanks, control characters, separators and bytes from 0x7f up. As a space is refused,
// "Name : x" and a folded continuation line that starts with a blank both fail as malformed
// headers.
bool isToken(QByteArrayView name) {
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':' || c == '"' || c == '(' || c == ')' || c == ',' ||
            c == '/' || c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' ||
            c == '[' || c == '\\' || c == ']' || c == '{' || c == '}')
            return false;
    }
    return true;
}

// Decimal digits only, no sign, at most 18 of them (no overflow).
bool parseLength(QByteArrayView text, qint64& out) {
    // The largest value let in is eighteen nines, below the qint64 maximum of about 9.22e18. `out`
    // is written on success alone.
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// The end of the head in `text`, searched from `from` on: the index past its
// blank line, or -1.
qsizetype headEnd(QByteArrayView text, qsizetype from) {
    // Starts at 1 at the least because each line feed is judged by the bytes before it; a `from`
    // below zero is therefore fine. In "A\r\n\r\n" the feed at index 2 follows "A\r" and does not
    // count, the one at 4 follows "\n\r", so the result is 5. Bare and CRLF line ends may be
    // mixed.
    for (qsizetype i = std::max<qsizetype>(from, 1); i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        if (text[i - 1] == '\n')
            return i + 1;
        if (text[i - 1] == '\r' && i >= 2 && text[i - 2] == '\n')
            return i + 1;
    }
    return -1;
}

} // namespace

QByteArray Head::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return {};
}

// Gives 0 so that a reader can return it directly, or add it to the bytes already taken. The
// Failed state keeps later read() calls from taking anything. It clears m_line, so no view into
// m_line may be used after it.
qsizetype ReplyReader::fail(std::string why) {
    m_state = State::Failed;
    m_failure = std::move(why);
    m_line.clear();
    return 0;
}

qsizetype ReplyReader::read(QByteArrayView bytes, const BodySink& body) {
    qsizetype taken = 0;
    // Done and Failed both stop the loop, which leaves the bytes past the end of the reply untaken
    // and uncounted.
    while (taken < bytes.size() && (m_state == State::Head || m_state == State::Body)) {
        const QByteArrayView rest = bytes.sliced(taken);
        if (m_state == State::Head) {
            // Set from the first byte on, and it stays set while interim replies are passed over,
            // unlike m_headDone.
            m_started = true;
            taken += readHead(rest);
            continue;
        }
        switch (m_framing) {
        case Framing::None:
            m_state = State::Done;
            break;
        case Framing::Length: {
            // With 10 bytes announced and pieces of 4 and 8, the first call passes on 4 and leaves
            // 6 remaining; the second passes on 6, takes no more and is done, with 2 bytes left to
            // the caller. The sink gets a view into the caller's bytes, so it must copy what it
            // wants to keep.
            const qsizetype piece = qsizetype(std::min<qint64>(m_remaining, rest.size()));
            body(rest.first(piece));
            taken += piece;
            m_remaining -= piece;
            if (m_remaining == 0)
                m_state = State::Done;
            break;
        }
        case Framing::UntilClose:
            body(rest);
            taken += rest.size();
            break;
        case Framing::Chunked:
            taken += readChunked(rest, body);
            break;
        }
    }
    // A body of no bytes ends with its head.
    if (m_state == State::Body && m_framing == Framing::Length && m_remaining == 0)
        m_state = State::Done;
    // Needed when the head ends exactly with the given bytes: the loop is over before its own None
    // case can run, and no further byte may ever come.
    if (m_state == State::Body && m_framing == Framing::None)
        m_state = State::Done;
    return taken;
}

void ReplyReader::close() {
    // A Content-Length or chunked body still open here stays in the Body state, so complete()
    // remains false and a cut body can be told from a whole one.
    if (m_state == State::Body && m_framing == Framing::UntilClose)
        m_state = State::Done;
}

qsizetype ReplyReader::readHead(QByteArrayView bytes) {
    const qsizetype before = m_line.size();
    // Only what the limit lets in is taken: the head is held, and it stays
    // within the limit whatever the server sends.
    const qsizetype room = qsizetype(zq::limits::kMaxHttpHeadBytes) - before;
    // The room is at least one byte: a head that fills the limit without its blank line has
    // already failed below, so each call makes progress. A head of exactly the limit, blank line
    // included, still passes, since its end is looked for before the size is judged.
    const QByteArrayView piece = bytes.first(std::min(room, bytes.size()));
    m_line.append(piece);
    // Anything but a status line fails on its first bytes.
    if (const QByteArrayView start = QByteArrayView(m_line).first(std::min<qsizetype>(5, m_line.size()));
        !QByteArrayView("HTTP/").startsWith(start))
        return fail("not an HTTP reply");
    // The blank line may straddle two pieces, so the search starts a little before the new bytes
    // rather than rescanning the whole head each time.
    const qsizetype end = headEnd(m_line, before - 2);
    if (end < 0) {
        if (m_line.size() >= zq::limits::kMaxHttpHeadBytes)
            return fail(kHeadTooLarge);
        return piece.size();
    }
    // Moving the bytes out empties m_line for the next interim head or chunk line, and keeps the
    // text alive when fail() clears m_line during the parse.
    const QByteArray text = std::exchange(m_line, QByteArray());
    if (!parseHead(QByteArrayView(text).first(end)))
        return 0;
    // Counts just the new bytes that belong to the head. With 40 held, 30 arriving and the head
    // ending at 50, it takes 10; read() then goes through the other 20 as body, or as the next
    // head after an interim reply.
    return end - before;
}

bool ReplyReader::parseHead(QByteArrayView text) {
    m_head = Head{};
    int lines = 0;
    bool first = true;
    while (!text.isEmpty()) {
        // A line feed is found each time, because readHead() passes the text up to and including
        // the blank line.
        const qsizetype lf = text.indexOf('\n');
        const QByteArrayView line = withoutLineEnd(text.first(lf + 1));
        text = text.sliced(lf + 1);
        if (first) {
            // "HTTP/1.1 200" is the shortest line accepted: eight characters of version, a space
            // at index 8 and the digits at 9 to 11, which makes 12.
            first = false;
            // "HTTP/1.x 200 Reason": the version, three digits, a reason
            // that may be empty.
            if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[8] != ' ' ||
                (line.size() > 12 && line[12] != ' ')) {
                fail("not an HTTP reply");
                return false;
            }
            int status = 0;
            for (qsizetype i = 9; i < 12; ++i) {
                if (line[i] < '0' || line[i] > '9') {
                    fail("not an HTTP reply");
                    return false;
                }
                status = status * 10 + (line[i] - '0');
            }
            m_head.status = status;
            continue;
        }
        if (line.isEmpty())
            break;
        if (++lines > zq::limits::kMaxHttpHeaderLines) {
            fail(kTooManyLines);
            return false;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.first(colon))) {
            fail("a malformed reply header line");
            return false;
        }
        // Name and value are copied, as the text they are cut from goes away when readHead()
        // returns.
        m_head.headers.append(
            {line.first(colon).toByteArray(), trimmed(line.sliced(colon + 1)).toByteArray()});
    }
    // An interim reply: the real one follows.
    if (m_head.status >= 100 && m_head.status < 200 && m_head.status != 101) {
        m_head = Head{};
        return true;
    }
    if (m_head.status < 200) {
        fail("an unexpected HTTP " + std::to_string(m_head.status) + " reply");
        return false;
    }
    m_state = State::Body;
    // Comes before the length headers are looked at, so a 304 that carries a Content-Length does
    // not wait for a body.
    if (m_bodyless || m_head.status == 204 || m_head.status == 304) {
        m_framing = Framing::None;
        m_headDone = true;
        return true;
    }
    QByteArray coding;
    QByteArray length;
    // Walks the list itself because Head::header() gives the first match and would hide repeated
    // fields. Repeated transfer codings are joined, so "gzip" and "chunked" on two lines become
    // "gzip,chunked" and are refused below. Lengths are compared as text: "5" twice is fine, "5"
    // and "05" is not.
    for (const auto& [name, value] : m_head.headers) {
        if (equalsIgnoringCase(name, "transfer-encoding"))
            coding += (coding.isEmpty() ? "" : ",") + value;
        if (equalsIgnoringCase(name, "content-length")) {
            // The same length repeated is one length; two are none.
            if (!length.isNull() && length != value) {
                fail("a malformed Content-Length");
                return false;
            }
            length = value;
        }
    }
    // A transfer coding outranks a Content-Length: with both present the chunks decide where the
    // body ends, and m_length stays unset.
    if (!coding.isNull()) {
        if (!equalsIgnoringCase(trimmed(coding), "chunked")) {
            fail("an unsupported transfer coding \"" +
                 trimmed(coding).first(std::min<qsizetype>(64, trimmed(coding).size()))
                     .toByteArray()
                     .toStdString() +
                 "\"");
            return false;
        }
        m_framing = Framing::Chunked;
        m_chunk = Chunk::SizeLine;
        m_headDone = true;
        return true;
    }
    if (!length.isNull()) {
        if (!parseLength(length, m_length)) {
            fail("a malformed Content-Length");
            return false;
        }
        m_framing = Framing::Length;
        m_remaining = m_length;
        if (m_length == 0)
            m_state = State::Done;
        m_headDone = true;
        return true;
    }
    m_framing = Framing::UntilClose;
    m_headDone = true;
    return true;
}

bool ReplyReader::chunkSize(QByteArrayView line) {
    QByteArrayView size = line;
    if (const qsizetype extension = size.indexOf(';'); extension >= 0)
        size = size.first(extension);
    size = trimmed(size);
    // Fifteen hex digits reach at most 2^60 - 1, so the sum below cannot overflow a qint64.
    if (size.isEmpty() || size.size() > 15) {
        fail("a malformed chunk size");
        return false;
    }
    qint64 value = 0;
    for (const char c : size) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else {
            fail("a malformed chunk size");
            return false;
        }
        // For "1A;x=1" the extension is dropped, then 1 * 16 + 10 gives a chunk of 26 bytes. A
        // size of zero marks the last chunk, after which the trailer follows instead of data.
        value = value * 16 + digit;
    }
    m_remaining = value;
    m_chunk = value == 0 ? Chunk::Trailer : Chunk::Data;
    return true;
}

qsizetype ReplyReader::readChunked(QByteArrayView bytes, const BodySink& body) {
    qsizetype taken = 0;
    while (taken < bytes.size() && m_state == State::Body) {
        const QByteArrayView rest = bytes.sliced(taken);
        if (m_chunk == Chunk::Data) {
            const qsizetype piece = qsizetype(std::min<qint64>(m_remaining, rest.size()));
            body(rest.first(piece));
            taken += piece;
            m_remaining -= piece;
            if (m_remaining == 0)
                m_chunk = Chunk::DataEnd;
            continue;
        }
        // A line: of the chunk's size, the end of its data, or the trailer.
        const qsizetype lf = rest.indexOf('\n');
        // Without a line feed the whole rest is held in m_line and the line goes on with the next
        // piece. The limit is checked before the append, so m_line never grows past it.
        const qsizetype piece = lf < 0 ? rest.size() : lf + 1;
        // The two bytes for the end of the data are a CRLF; a bare line feed passes too.
        const qsizetype limit = m_chunk == Chunk::SizeLine ? zq::limits::kMaxHttpChunkLineBytes
                                : m_chunk == Chunk::DataEnd ? 2
                                                            : zq::limits::kMaxHttpHeadBytes;
        if (m_line.size() + piece > limit) {
            if (m_chunk == Chunk::SizeLine)
                return taken + fail(kChunkLineTooLong);
            if (m_chunk == Chunk::DataEnd)
                return taken + fail("a chunk without its line end");
            return taken + fail(kTrailerTooLarge);
        }
        // Bounds the trailer as a whole: the finished lines, the part held so far and the new
        // piece together.
        if (m_chunk == Chunk::Trailer && m_trailerBytes + m_line.size() + piece >
                                             zq::limits::kMaxHttpHeadBytes)
            return taken + fail(kTrailerTooLarge);
        m_line.append(rest.first(piece));
        taken += piece;
        if (lf < 0)
            continue;
        // The line is taken out of m_line first, so the views into it survive a fail() and the
        // next line starts empty.
        const QByteArray line = std::exchange(m_line, QByteArray());
        const QByteArrayView text = withoutLineEnd(line);
        switch (m_chunk) {
        case Chunk::SizeLine:
            if (!chunkSize(text))
                return taken;
            break;
        case Chunk::DataEnd:
            if (!text.isEmpty())
                return taken + fail("a chunk without its line end");
            m_chunk = Chunk::SizeLine;
            break;
        case Chunk::Trailer:
            // Trailer fields are read past; the blank line ends the body.
            if (text.isEmpty()) {
                // Bytes after the blank line are left untaken, for they are no part of this reply.
                m_state = State::Done;
                return taken;
            }
            m_trailerBytes += line.size();
            if (++m_trailerLines > zq::limits::kMaxHttpHeaderLines)
                return taken + fail(kTooManyTrailerLines);
            break;
        case Chunk::Data:
            break;
        }
    }
    return taken;
}

} // namespace talvik::httpwire
