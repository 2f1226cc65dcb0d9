/*
 * Turns STOMP frames into bytes and bytes back into frames. encode() writes one whole frame, while
 * a Decoder takes chunks cut at arbitrary places: append() stores them and next() runs step()
 * until an item is ready or the bytes run short. step() goes from BetweenFrames to Headers and
 * then to Body or StreamedBody, depending on whether a sink takes the body, and back again. The
 * states share one buffer, where m_start is the first byte not yet consumed, m_scan the place
 * where a search resumes and m_bodyStart the current header line or the body. A decoding error is
 * kept in m_error and thrown again by later calls until reset().
 */
#include "talvik_api/io/stomp/stomp_frame.h"

#include "core/memory_p.h"

#include <array>

namespace talvik::stomp {

namespace {

// Compared byte for byte, so "Content-Length" counts as an ordinary header.
const QByteArray ContentLength = QByteArrayLiteral("content-length");

// The frames of the session's opening are never escaped.
bool isUnescapedCommand(Command command) {
    return command == Command::Connect || command == Command::Connected ||
           command == Command::Stomp;
}

// Both encode() and the decoder ask this, so the two directions agree on which frames carry
// escapes. Version 1.0 has none at all.
bool hasEscapes(Version version, Command command) {
    return version != Version::V1_0 && !isUnescapedCommand(command);
}

struct CommandName {
    Command command;
    QByteArrayView name;
};
// Read in both directions, by parseCommand() and commandName(). The array size has to match the
// rows: too few rows would leave an entry with an empty name at the end.
constexpr std::array<CommandName, 15> kCommandNames{{
    {Command::Connect, "CONNECT"},
    {Command::Stomp, "STOMP"},
    {Command::Connected, "CONNECTED"},
    {Command::Send, "SEND"},
    {Command::Subscribe, "SUBSCRIBE"},
    {Command::Unsubscribe, "UNSUBSCRIBE"},
    {Command::Begin, "BEGIN"},
    {Command::Commit, "COMMIT"},
    {Command::Abort, "ABORT"},
    {Command::Ack, "ACK"},
    {Command::Nack, "NACK"},
    {Command::Disconnect, "DISCONNECT"},
    {Command::Message, "MESSAGE"},
    {Command::Receipt, "RECEIPT"},
    {Command::Error, "ERROR"},
}};

// Appends the text with its special bytes escaped, so that a name a:b goes out as a\cb and the
// first bare colon of the line is still the separator. The backslash is escaped too, or the reader
// would take it for the start of an escape.
void escapeInto(QByteArray& out, QByteArrayView text, Version version) {
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case ':':
            out += "\\c";
            break;
        case '\r':
            if (version == Version::V1_2) {
                out += "\\r";
                break;
            }
            // Version 1.1 defines no escape for it, and a raw one at the end of a value would be
            // read back as part of the line end.
            throw FrameError("A carriage return cannot be written in a STOMP 1.1 header");
        default:
            out += c;
        }
    }
}

// Without escapes these bytes would change how the frame is split: a line break would end the
// header early, and a colon in the name would move part of the name into the value. A colon in the
// value does no harm, because the reader splits at the first one.
void checkUnescaped(QByteArrayView name, QByteArrayView value) {
    if (name.contains('\n') || name.contains('\r') || value.contains('\n') || value.contains('\r'))
        throw FrameError("A line break cannot be written in an unescaped header");
    if (name.contains(':'))
        throw FrameError("A colon cannot be written in an unescaped header name");
}

// Accepts one or more visible ASCII characters other than a colon. Commands outside kCommandNames
// pass, so frames of an unlisted kind can be sent and received, but a header line in the place of
// a command is refused.
bool isValidCommand(QByteArrayView command) {
    if (command.isEmpty())
        return false;
    for (char c : command) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':')
            return false;
    }
    return true;
}

/// Undoes the escapes of one header name or value in one pass.
QByteArray unescape(QByteArrayView text, Version version) {
    if (!text.contains('\\'))
        return text.toByteArray();
    QByteArray out;
    out.reserve(text.size());
    // Working from left to right matters: two backslashes followed by n give one backslash and an
    // n. Replacing one kind of escape after the other could make a line feed of them.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 == text.size())
            throw FrameError("Header ends in a lone backslash");
        const char e = text[++i];
        switch (e) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'c':
            out += ':';
            break;
        case 'r':
            // This escape exists only from version 1.2 on; for 1.1 it falls through to the error.
            if (version == Version::V1_2) {
                out += '\r';
                break;
            }
            [[fallthrough]];
        default:
            // Percent-encoding keeps a control byte readable in the message, for example %01.
            throw FrameError(QStringLiteral("Undefined escape \\%1 in a header")
                                 .arg(QString::fromLatin1(QByteArray(1, e).toPercentEncoding()))
                                 .toStdString());
        }
    }
    return out;
}

/// A decimal number of at most 18 digits, or -1.
qint64 parseDecimal(QByteArrayView text) {
    // The largest value of 18 digits is below the qint64 maximum of about 9.2e18, so the loop
    // cannot overflow. Signs and blanks are refused as well, which leaves -1 free to mean failure.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

// Takes the exact text of one version; a list such as "1.1,1.2" gives nullopt.
std::optional<Version> parseVersion(QByteArrayView text) {
    if (text == "1.0")
        return Version::V1_0;
    if (text == "1.1")
        return Version::V1_1;
    if (text == "1.2")
        return Version::V1_2;
    return std::nullopt;
}

QByteArray versionText(Version version) {
    switch (version) {
    case Version::V1_0:
        return "1.0";
    case Version::V1_1:
        return "1.1";
    case Version::V1_2:
        break;
    }
    return "1.2";
}

// When a name is repeated the first entry counts, as STOMP requires. An empty optional means the
// header is absent, which differs from a header with an empty value.
std::optional<QByteArray> Frame::header(QByteArrayView name) const {
    for (const auto& [n, v] : headers)
        if (n == name)
            return v;
    return std::nullopt;
}

// The fallback stands in only for an absent header; one that is present but empty gives an empty
// value.
QByteArray Frame::headerValue(QByteArrayView name, const QByteArray& fallback) const {
    for (const auto& [n, v] : headers)
        if (n == name)
            return v;
    return fallback;
}

bool Frame::hasHeader(QByteArrayView name) const {
    return header(name).has_value();
}

// Adds without looking for the same name. If it is there already, header() goes on returning the
// earlier value; setHeader() is the one that replaces.
Frame& Frame::addHeader(QByteArray name, QByteArray value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Leaves exactly one header of that name, in the place of the first. With a:1, b:2, a:3, setting a
// to 9 gives a:9, b:2.
Frame& Frame::setHeader(QByteArray name, QByteArray value) {
    bool placed = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (it->first != name) {
            ++it;
        } else if (!placed) {
            it->second = value;
            placed = true;
            ++it;
        } else {
            // erase() returns the element after the removed one, so the loop must not advance
            // again here.
            it = headers.erase(it);
        }
    }
    if (!placed)
        headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Frame& Frame::removeHeader(QByteArrayView name) {
    std::erase_if(headers, [&](const Header& h) { return h.first == name; });
    return *this;
}

// Text for people to read, not for the wire: nothing is escaped, and body bytes that are not valid
// UTF-8 are replaced.
QString Frame::toString() const {
    QString text = QString::fromUtf8(command);
    text += QStringLiteral(" {");
    bool first = true;
    for (const auto& [n, v] : headers) {
        if (!first)
            text += QStringLiteral(", ");
        first = false;
        text += QString::fromUtf8(n) + QStringLiteral(": ") + QString::fromUtf8(v);
    }
    text += QLatin1Char('}');
    if (!body.isEmpty())
        text += QLatin1Char(' ') + QString::fromUtf8(body);
    return text;
}

Command parseCommand(QByteArrayView name) {
    for (const auto& [command, text] : kCommandNames)
        if (text == name)
            return command;
    return Command::Other;
}

// Gives an empty name for Command::Other, which has no row in the table.
QByteArray commandName(Command command) {
    for (const auto& [known, text] : kCommandNames)
        if (known == command)
            return text.toByteArray();
    return {};
}

bool isKnownCommand(QByteArrayView command) {
    return parseCommand(command) != Command::Other;
}

// Builds the frame in one buffer. A SEND with destination:/x and the body "hi" becomes the lines
// SEND, destination:/x, content-length:2 and an empty one, then hi and a NUL. Input that cannot be
// written throws FrameError, and nothing is returned.
QByteArray encode(const Frame& frame, Version version) {
    if (!isValidCommand(frame.command))
        throw FrameError(QStringLiteral("Invalid STOMP command \"%1\"")
                             .arg(QString::fromUtf8(frame.command))
                             .toStdString());
    // The command text is what gets written, but the type decides about escapes, so a frame has to
    // carry a type that fits its command.
    const bool escapes = hasEscapes(version, frame.type);
    QByteArray out;
    // An estimate to avoid regrowing: 2 for the line feeds after the command and after the
    // headers, 32 for the content-length line and the NUL. Escapes can exceed it, which costs only
    // a reallocation.
    qsizetype size = frame.command.size() + 2 + frame.body.size() + 32;
    for (const auto& [n, v] : frame.headers)
        size += n.size() + v.size() + 2;
    out.reserve(size);
    out += frame.command;
    out += '\n';
    for (const auto& [name, value] : frame.headers) {
        if (name.isEmpty())
            throw FrameError("A header name cannot be empty");
        // A length given by the caller is dropped, since the real one is written below and a wrong
        // or second one would mislead the receiver.
        if (name == ContentLength)
            continue;
        if (escapes) {
            escapeInto(out, name, version);
            out += ':';
            escapeInto(out, value, version);
        } else {
            checkUnescaped(name, value);
            out += name;
            out += ':';
            out += value;
        }
        out += '\n';
    }
    // The length lets a body contain NUL bytes. An empty body needs none, as the NUL comes right
    // after the empty line.
    if (!frame.body.isEmpty()) {
        out += ContentLength;
        out += ':';
        out += QByteArray::number(frame.body.size());
        out += '\n';
    }
    out += '\n';
    out += frame.body;
    out += '\0';
    return out;
}

// Reads two decimal numbers around the first comma: "15000,0" gives 15000 and 0. A blank, a sign
// or a third number makes the value invalid.
std::optional<HeartBeatSpec> parseHeartBeat(QByteArrayView value) {
    const qsizetype comma = value.indexOf(',');
    if (comma < 0)
        return std::nullopt;
    const qint64 a = parseDecimal(value.first(comma));
    const qint64 b = parseDecimal(value.sliced(comma + 1));
    if (a < 0 || b < 0)
        return std::nullopt;
    return HeartBeatSpec{a, b};
}

// --- Decoder ---------------------------------------------------------------

Decoder::Decoder(qsizetype maxFrameSize, Version version)
    : m_maxFrameSize(maxFrameSize), m_version(version) {}

// The function is asked once per frame, when its headers are complete; a null sink means the body
// is buffered as usual. The limit given here applies to streamed bodies in place of the frame
// limit.
void Decoder::setBodySinks(SinkFor sinkFor, qint64 maxBodySize) {
    m_sinkFor = std::move(sinkFor);
    m_maxStreamedBody = maxBodySize;
}

// Makes the decoder ready for a new stream, even after an error. The limits, the version and the
// sink function stay; the sink of an unfinished body is let go without getting the rest.
void Decoder::reset() {
    m_sink.reset();
    m_bodyLeft = 0;
    m_bodyRead = 0;
    m_headerLines = 0;
    m_buffer.clear();
    m_start = m_scan = 0;
    m_state = State::BetweenFrames;
    m_frame = {};
    m_bodyStart = 0;
    m_contentLength = -1;
    m_error.clear();
}

// The message is stored before the throw, so that later calls to append() and next() refuse to go
// on in a stream whose frame borders are lost.
void Decoder::fail(QString message) {
    m_error = std::move(message);
    throw FrameError(m_error.toStdString());
}

void Decoder::checkSize(qsizetype frameBytes) {
    if (frameBytes > m_maxFrameSize)
        fail(QStringLiteral("STOMP frame larger than %1 bytes").arg(m_maxFrameSize));
}

void Decoder::append(QByteArrayView bytes) {
    if (failed())
        throw FrameError(m_error.toStdString());
    m_buffer.append(bytes);
}

void Decoder::append(QByteArray&& bytes) {
    if (failed())
        throw FrameError(m_error.toStdString());
    // With nothing pending, the new block can replace the buffer without a copy. The offsets
    // pointed into the old block and have to return to 0.
    if (pendingBytes() == 0) {
        m_buffer = std::move(bytes);
        m_start = m_scan = 0;
    } else {
        m_buffer.append(bytes);
    }
}

std::optional<Item> Decoder::next() {
    if (failed())
        throw FrameError(m_error.toStdString());
    std::optional<Item> out;
    try {
        // step() returns true for any progress, also without an item, so the loop ends on an item
        // or when more bytes are needed.
        while (!out && step(out)) {
        }
    } catch (const FrameError& e) {
        // unescape() throws without going through fail(), so its message is stored here to make
        // that error lasting too.
        if (m_error.isEmpty())
            m_error = QString::fromUtf8(e.what());
        throw;
    }
    // Consumed bytes are dropped once the input is used up, not after each item.
    if (!out)
        compact();
    return out;
}

// Returns what is complete so far and keeps a partial frame for the next call. If a later frame in
// the same bytes is malformed this throws, and the items before it are not returned; next() hands
// them out singly.
std::vector<Item> Decoder::feed(QByteArrayView bytes) {
    append(bytes);
    std::vector<Item> out;
    while (auto item = next())
        out.push_back(std::move(*item));
    return out;
}

std::vector<Item> Decoder::feed(QByteArray&& bytes) {
    append(std::move(bytes));
    std::vector<Item> out;
    while (auto item = next())
        out.push_back(std::move(*item));
    return out;
}

std::vector<Item> Decoder::feedText(const QString& text) {
    return feed(text.toUtf8());
}

void Decoder::compact() {
    // Drop consumed bytes; at the front this only moves the data pointer.
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_scan = m_bodyStart = m_start = 0;
    } else if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_scan -= m_start;
        // m_bodyStart may be left over from an earlier frame and lie before m_start, hence the
        // floor of 0. It is set again before it is next used.
        m_bodyStart = qMax<qsizetype>(0, m_bodyStart - m_start);
        m_start = 0;
    }
    // Give back the room of a large frame once it is gone.
    if (m_buffer.capacity() > (1 << 20) && m_buffer.capacity() > 4 * m_buffer.size() &&
        !(m_state == State::Body && m_contentLength > 0))
        m_buffer.squeeze();
}

// Takes the finished frame out and leaves the decoder between frames. `end` is the offset just
// after the NUL.
Frame Decoder::takeFrame(qsizetype bodyStart, qsizetype bodyLength, qsizetype end) {
    Frame frame = std::move(m_frame);
    m_frame = {};
    // Reusing the buffer avoids copying a large body. It works only if no bytes of a next frame
    // follow and no one else shares the data; small bodies are simply copied.
    if (end == m_buffer.size() && bodyLength > 4096 && m_buffer.isDetached()) {
        // The frame ends the buffer: hand the buffer itself over as the body.
        QByteArray body = std::move(m_buffer);
        // Cutting the tail first keeps bodyStart valid; it also removes the NUL.
        body.truncate(bodyStart + bodyLength);
        body.remove(0, bodyStart);
        frame.body = std::move(body);
        m_buffer = QByteArray();
        m_start = m_scan = m_bodyStart = 0;
    } else {
        frame.body = m_buffer.sliced(bodyStart, bodyLength);
        m_start = m_scan = end;
    }
    m_state = State::BetweenFrames;
    m_contentLength = -1;
    return frame;
}

// Called with m_start already past the NUL. The sink gets no closing call: the frame returned
// here, with an empty body and streamedBody set, marks the end.
void Decoder::endStreamedBody(std::optional<Item>& out) {
    m_scan = m_start;
    m_sink.reset();
    Frame frame = std::move(m_frame);
    m_frame = {};
    frame.streamedBody = true;
    m_state = State::BetweenFrames;
    m_contentLength = -1;
    out = std::move(frame);
}

// Makes one move: a state change, a header line, a piece of body or a finished item. It returns
// false when it can do no more without further bytes, and the offsets then let the next call
// continue where this one stopped.
bool Decoder::step(std::optional<Item>& out) {
    const qsizetype size = m_buffer.size();
    switch (m_state) {
    case State::BetweenFrames: {
        // A run of end-of-lines is one item that counts them.
        qint64 beats = 0;
        qsizetype i = m_start;
        while (i < size) {
            const char c = m_buffer[i];
            if (c == '\n') {
                ++i;
                ++beats;
            } else if (c == '\r') {
                // The line feed may arrive with the next chunk, so a carriage return at the end of
                // the buffer stays unread.
                if (i + 1 >= size)
                    break;
                if (m_buffer[i + 1] != '\n')
                    fail(QStringLiteral("Carriage return without line feed between frames"));
                i += 2;
                ++beats;
            } else {
                break;
            }
        }
        m_start = i;
        if (beats > 0) {
            // The bytes \n\r\n\n give one HeartBeat with a count of 3. End-of-lines that trail a
            // frame are counted the same way.
            out = HeartBeat{beats};
            return true;
        }
        // A waiting carriage return is half an end-of-line and must not be taken for the start of
        // a command.
        if (i >= size || m_buffer[i] == '\r')
            return false;
        m_state = State::Headers;
        m_frame = {};
        m_headerLines = 0;
        m_scan = m_start;
        return true;
    }
    case State::Headers: {
        // Starts at m_scan, so a long line arriving in pieces is not searched again from its
        // beginning.
        const qsizetype lf = m_buffer.indexOf('\n', m_scan);
        // Counts from the start of the frame and includes an unfinished line, so headers without
        // any line feed run into the limits as well.
        const qsizetype headerBytes = (lf < 0 ? size : lf + 1) - m_start;
        checkSize(headerBytes);
        if (headerBytes > zq::limits::kMaxStompHeaderBytes)
            fail(QStringLiteral("STOMP frame headers larger than %1 bytes")
                     .arg(zq::limits::kMaxStompHeaderBytes));
        if (lf < 0) {
            m_scan = size;
            return false;
        }
        // m_bodyStart marks where the current line starts while headers are read.
        const qsizetype lineStart = m_frame.command.isEmpty() ? m_start : m_bodyStart;
        qsizetype lineEnd = lf;
        // Drops the carriage return of a CR LF line end. The comparison with lineStart keeps an
        // empty line from looking at the byte before it.
        if (lineEnd > lineStart && m_buffer[lineEnd - 1] == '\r')
            --lineEnd;
        const QByteArrayView line(m_buffer.constData() + lineStart, lineEnd - lineStart);
        m_scan = m_bodyStart = lf + 1;
        if (m_frame.command.isEmpty()) {
            if (!isValidCommand(line))
                fail(QStringLiteral("Invalid STOMP command \"%1\"")
                         .arg(QString::fromUtf8(
                             line.first(qMin<qsizetype>(64, line.size())).toByteArray())));
            // A stored command also marks the first line as done. That works because
            // isValidCommand() refuses an empty one.
            m_frame.command = line.toByteArray();
            m_frame.type = parseCommand(line);
            return true;
        }
        if (!line.isEmpty()) {
            if (++m_headerLines > zq::limits::kMaxStompHeaderLines)
                fail(QStringLiteral("STOMP frame with more than %1 header lines")
                         .arg(zq::limits::kMaxStompHeaderLines));
            // The first colon separates, so destination:a:b has the value a:b. Blanks around it
            // are kept. Splitting comes before unescaping, or a colon written as \c in the name
            // would count as the separator.
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                fail(colon < 0 ? QStringLiteral("Header line without a colon")
                               : QStringLiteral("Header line without a name"));
            const bool escapes = hasEscapes(m_version, m_frame.type);
            QByteArray name =
                escapes ? unescape(line.first(colon), m_version) : line.first(colon).toByteArray();
            QByteArray value = escapes ? unescape(line.sliced(colon + 1), m_version)
                                       : line.sliced(colon + 1).toByteArray();
            m_frame.headers.emplace_back(std::move(name), std::move(value));
            return true;
        }
        // End of the headers.
        m_contentLength = -1;
        // Without this header m_contentLength stays -1, and the body runs to the first NUL.
        if (const auto length = m_frame.header(ContentLength)) {
            m_contentLength = parseDecimal(*length);
            if (m_contentLength < 0)
                fail(QStringLiteral("Invalid content-length \"%1\"")
                         .arg(QString::fromUtf8(length->left(64))));
        }
        // A length of -1 passes the check below; such a body is measured as it arrives.
        if (auto sink = m_sinkFor ? m_sinkFor(m_frame) : nullptr) {
            if (m_contentLength > m_maxStreamedBody)
                fail(
                    QStringLiteral("STOMP frame body larger than %1 bytes").arg(m_maxStreamedBody));
            m_sink = std::move(sink);
            m_bodyLeft = m_contentLength;
            m_bodyRead = 0;
            // The headers count as consumed from here on, so m_start now follows the body and each
            // piece can be dropped once the sink has it.
            m_start = m_scan = m_bodyStart;
            m_state = State::StreamedBody;
            m_sink->begin(m_frame, m_contentLength);
            return true;
        }
        if (m_contentLength >= 0) {
            if (m_contentLength > m_maxFrameSize)
                checkSize(m_contentLength);
            // The limit covers the whole frame: 30 bytes of headers and a body of 100 count as 131
            // with the NUL.
            checkSize(m_bodyStart - m_start + m_contentLength + 1);
            // Room for the whole body at once, so that a large body arriving
            // in pieces is not copied again each time the buffer grows.
            const qsizetype needed = m_bodyStart + m_contentLength + 1;
            if (m_buffer.capacity() < needed) {
                m_buffer.reserve(needed);
                zq::adviseHugePages(m_buffer.constData(), std::size_t(m_buffer.capacity()));
            }
        }
        m_state = State::Body;
        return true;
    }
    case State::StreamedBody: {
        if (m_bodyLeft < 0) {
            // No content-length: the body ends at the first NUL.
            if (m_start >= size)
                return false;
            const qsizetype nul = m_buffer.indexOf('\0', m_start);
            const qsizetype take = (nul < 0 ? size : nul) - m_start;
            // Compares with the room that is left: with a limit of 1000 and 900 read, a piece of
            // 101 fails. The check comes before the sink sees the piece.
            if (take > m_maxStreamedBody - m_bodyRead)
                fail(
                    QStringLiteral("STOMP frame body larger than %1 bytes").arg(m_maxStreamedBody));
            // A NUL at the very start gives an empty piece, which is not passed on.
            if (take > 0)
                m_sink->data(QByteArrayView(m_buffer.constData() + m_start, take));
            m_bodyRead += take;
            m_start += take;
            if (nul < 0)
                return false;
            ++m_start;
            endStreamedBody(out);
            return true;
        }
        if (m_bodyLeft > 0) {
            // Takes no more than the body still lacks. With 10 bytes left and 15 buffered, 10 go
            // to the sink and 5 stay for the NUL and what follows it.
            const qsizetype take = qsizetype(std::min<qint64>(m_bodyLeft, size - m_start));
            if (take == 0)
                return false;
            m_sink->data(QByteArrayView(m_buffer.constData() + m_start, take));
            m_start += take;
            m_bodyLeft -= take;
            return true;
        }
        if (m_start >= size)
            return false;
        // The length is used up, so this byte has to be the NUL; anything else means the length
        // and the data disagree.
        if (m_buffer[m_start] != '\0')
            fail(QStringLiteral("No NUL after a body of content-length %1").arg(m_contentLength));
        ++m_start;
        endStreamedBody(out);
        return true;
    }
    case State::Body: {
        if (m_contentLength >= 0) {
            // The length gives the position of the NUL, so NUL bytes inside the body are not
            // mistaken for its end.
            const qsizetype nul = m_bodyStart + m_contentLength;
            if (nul >= size)
                return false;
            if (m_buffer[nul] != '\0')
                fail(QStringLiteral("No NUL after a body of content-length %1")
                         .arg(m_contentLength));
            out = takeFrame(m_bodyStart, m_contentLength, nul + 1);
            return true;
        }
        const qsizetype nul = m_buffer.indexOf('\0', m_scan);
        if (nul < 0) {
            // The 1 stands for the NUL still to come: with a limit of 100, 100 bytes without one
            // are already too many.
            checkSize(size - m_start + 1);
            m_scan = size;
            return false;
        }
        checkSize(nul + 1 - m_start);
        // The body ends before the NUL, and the frame after it.
        out = takeFrame(m_bodyStart, nul - m_bodyStart, nul + 1);
        return true;
    }
    }
    return false;
}

} // namespace talvik::stomp
