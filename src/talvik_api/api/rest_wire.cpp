/*
 * Builds the text of gateway requests and turns reply bodies into UTF-8. On the way out, the JSON
 * text is Base64-encoded and then form-encoded, while credentials are URI-encoded first and
 * Base64-encoded after. On the way in, the Content-Type picks one of three charsets, and
 * decodeBody() handles a whole body where BodyDecoder handles pieces. BodyDecoder carries state
 * from piece to piece, so one object serves one body: decode() for each piece in order, then
 * finish() once.
 */
#include "talvik_api/api/rest_wire.h"

#include "core/json_parser.h"
#include "core/secret.h"

#include <QString>
#include <QStringDecoder>
#include <utility>

namespace talvik::rest {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The high half of the byte comes first: 0xE9 gives index 14 and then 9, so "%E9". The parameter
// is unsigned because a negative char would index outside kHex.
void appendEscape(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

enum class Charset { Utf8, Latin1, Ascii };

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Registered names and aliases of the three charsets the gateway may name
// (csUTF8 is UTF-8's one registered alias; the "unicode-…" names are
// labels in common use).
bool charsetByName(const std::string& name, Charset& out) {
    static const char* const utf8[] = {"utf-8", "csutf8", "unicode-1-1-utf-8", "unicode-2-0-utf-8"};
    static const char* const latin1[] = {"iso-8859-1", "iso_8859-1:1987", "iso-ir-100",
                                         "iso_8859-1", "latin1",          "l1",
                                         "ibm819",     "cp819",           "csisolatin1"};
    static const char* const ascii[] = {
        "us-ascii",  "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986", "iso_646.irv:1991",
        "iso646-us", "us",       "ibm367",         "cp367",          "csascii",
        "ascii"};
    // The comma sets `out` and then returns true. When no name matches, `out` stays untouched, so
    // a caller must test the result before reading it.
    for (auto* n : utf8)
        if (name == n)
            return out = Charset::Utf8, true;
    for (auto* n : latin1)
        if (name == n)
            return out = Charset::Latin1, true;
    for (auto* n : ascii)
        if (name == n)
            return out = Charset::Ascii, true;
    return false;
}

// Splits the header at semicolons: the first part is the media type, the others are parameters.
// `text/html; Charset="UTF-8"` gives the media type "text/html" and, once unquoted and lowered,
// the charset "utf-8". If charset appears twice, the later one counts.
Charset charsetOf(const QByteArray& header) {
    if (header.isEmpty())
        return Charset::Latin1;
    std::string_view h(header.constData(), size_t(header.size()));
    std::string mediaType;
    std::string charset;
    bool first = true;
    while (true) {
        auto semi = h.find(';');
        auto part = trim(h.substr(0, semi));
        if (first) {
            mediaType = lower(part);
            first = false;
        } else if (auto eq = part.find('='); eq != std::string_view::npos) {
            if (lower(trim(part.substr(0, eq))) == "charset") {
                auto value = trim(part.substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                charset = lower(value);
            }
        }
        if (semi == std::string_view::npos)
            break;
        h.remove_prefix(semi + 1);
    }
    // An empty value, as in `charset=""`, counts as no charset.
    if (charset.empty())
        return mediaType == "application/json" ? Charset::Utf8 : Charset::Latin1;
    Charset c;
    return charsetByName(charset, c) ? c : Charset::Latin1;
}

} // namespace

std::string formEncode(std::string_view utf8) {
    std::string out;
    // A quarter extra is an estimate; the string grows when more bytes need escaping.
    out.reserve(utf8.size() + utf8.size() / 4);
    for (unsigned char c : utf8) {
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            appendEscape(out, c);
    }
    return out;
}

std::string base64Data(std::string_view bytes) {
    // fromRawData borrows the bytes instead of copying them, which is enough because toBase64 is
    // done before this statement ends.
    QByteArray b64 = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())).toBase64();
    std::string out = "base64:";
    out.append(b64.constData(), size_t(b64.size()));
    return out;
}

// The Base64 text needs the form encoding too, since its "+", "/" and "=" have meanings of their
// own in a form. For the JSON text "{}" the data field is "base64%3Ae30%3D".
QByteArray formBody(std::string_view address, std::string_view jsonText) {
    std::string body =
        "address=" + formEncode(address) + "&data=" + formEncode(base64Data(jsonText));
    return QByteArray(body.data(), qsizetype(body.size()));
}

// The parts are joined as they are, with no escaping, so restUrl is expected without a trailing
// slash.
QUrl gatewayUrl(const std::string& restUrl, const std::string& sessionId) {
    return QUrl(QString::fromStdString(restUrl + "/rest/" + sessionId));
}

namespace {

constexpr QByteArrayView kByteOrderMark("\xEF\xBB\xBF");

// UTF-8 text with each malformed sequence as U+FFFD. Every character stays,
// U+FEFF at the start included: where a piece begins says nothing about it.
QByteArray replaceMalformed(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end count as malformed instead of being kept for a
    // later call. ConvertInitialBom keeps a leading U+FEFF, which the decoder would otherwise
    // drop.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return QString(decoder.decode(bytes)).toUtf8();
}

QByteArray decodeAs(Charset charset, const QByteArray& body) {
    const auto* data = reinterpret_cast<const unsigned char*>(body.constData());
    const auto size = body.size();
    switch (charset) {
    case Charset::Utf8:
        if (zq::json::isValidUtf8(body.constData(), size_t(size)))
            return body;
        return replaceMalformed(body);
    case Charset::Latin1: {
        // Each byte from 0x80 up takes two bytes in UTF-8, so size + high is the exact length.
        // With none, the body is returned as it is, which BodyDecoder::decode() detects by
        // comparing pointers.
        qsizetype high = 0;
        for (qsizetype i = 0; i < size; ++i)
            high += data[i] >= 0x80;
        if (high == 0)
            return body;
        QByteArray out;
        out.reserve(size + high);
        for (qsizetype i = 0; i < size; ++i) {
            if (data[i] < 0x80) {
                out += char(data[i]);
            } else {
                // The two top bits go into the lead byte and the six low bits into the next: 0xE9
                // becomes 0xC3 0xA9.
                out += char(0xC0 | (data[i] >> 6));
                out += char(0x80 | (data[i] & 0x3F));
            }
        }
        return out;
    }
    case Charset::Ascii: {
        QByteArray out;
        out.reserve(size);
        for (qsizetype i = 0; i < size; ++i) {
            if (data[i] < 0x80)
                out += char(data[i]);
            else
                out += "\xEF\xBF\xBD";
        }
        return out;
    }
    }
    return body;
}

} // namespace

QByteArray decodeBody(const QByteArray& body, const QByteArray& contentType) {
    // The mark goes before the charset is applied; ISO-8859-1 would otherwise turn its three bytes
    // into three characters.
    if (body.startsWith(kByteOrderMark))
        return decodeAs(charsetOf(contentType), body.sliced(kByteOrderMark.size()));
    return decodeAs(charsetOf(contentType), body);
}

namespace {

// The length of the longest prefix of `bytes` that does not end inside a
// UTF-8 sequence that more bytes could complete.
qsizetype completePrefix(QByteArrayView bytes) {
    // Looks back at most three bytes, since a sequence of four can lack its end with three
    // present. For a piece ending in E2 82, the second step back finds the lead E2, which needs 3
    // bytes but has 2, so both are left out. With AC after them the sequence is complete and the
    // whole size is returned.
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(bytes[size - back]);
        if (c < 0x80)
            return size;
        if (c >= 0xC0) {
            const qsizetype length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return length > back ? size - back : size;
        }
    }
    // No lead byte within reach means that no later byte can complete this, so it is passed on for
    // replacement.
    return size;
}

} // namespace

// The charset is fixed here for the whole body. It is kept as an int because the enum is local to
// this source file.
BodyDecoder::BodyDecoder(const QByteArray& contentType) : m_charset(int(charsetOf(contentType))) {}

// The view returned may point into m_text, into m_first or into the caller's own bytes, so the
// caller must keep its buffer alive while using the text.
QByteArrayView BodyDecoder::decode(QByteArrayView bytes) {
    if (m_start) {
        // The first bytes wait until they show whether they are a
        // byte-order mark, which is dropped.
        m_held.append(bytes);
        // EF BB alone waits for a third byte, whereas EF 41 cannot become the mark and is released
        // at once.
        if (m_held.size() < kByteOrderMark.size() &&
            kByteOrderMark.startsWith(QByteArrayView(m_held)))
            return {};
        m_start = false;
        m_text = std::exchange(m_held, {});
        if (m_text.startsWith(kByteOrderMark))
            m_text.remove(0, kByteOrderMark.size());
        // m_first keeps these bytes alive, because the nested call overwrites m_text while its
        // argument still points at them. With m_start now false, the nesting goes one level deep.
        m_first = std::move(m_text);
        return decode(m_first);
    }
    const auto charset = Charset(m_charset);
    if (charset != Charset::Utf8) {
        // One byte is one character: every piece stands on its own.
        m_text = decodeAs(charset, QByteArray::fromRawData(bytes.data(), bytes.size()));
        // Equal pointers mean nothing was converted and m_text merely borrows the caller's buffer.
        // It is cleared so that it does not outlive that buffer.
        if (m_text.constData() == bytes.data()) {
            m_text = QByteArray();
            return bytes;
        }
        return m_text;
    }
    // A character cut off at the end of the last piece is completed here.
    QByteArrayView piece = bytes;
    if (!m_held.isEmpty()) {
        m_text = std::exchange(m_held, {});
        m_text.append(bytes);
        piece = m_text;
    }
    const qsizetype complete = completePrefix(piece);
    // The tail is copied out first: `piece` may be a view of m_text, which the replacement below
    // overwrites.
    QByteArray tail = piece.sliced(complete).toByteArray();
    QByteArrayView text = piece.first(complete);
    if (!zq::json::isValidUtf8(text.data(), size_t(text.size()))) {
        m_text = replaceMalformed(text);
        text = m_text;
    }
    m_held = std::move(tail);
    return text;
}

// Must follow the last decode(), or a character cut off at the end of the body would vanish
// instead of showing as U+FFFD.
QByteArrayView BodyDecoder::finish() {
    if (m_start) {
        // Fewer bytes than a byte-order mark, all of them its beginning.
        m_start = false;
        m_first = std::exchange(m_held, {});
        m_text = decodeAs(Charset(m_charset), m_first);
        return m_text;
    }
    // Bytes are held past the start for UTF-8 alone, so the UTF-8 replacement below fits whatever
    // remains.
    if (m_held.isEmpty())
        return {};
    m_text = replaceMalformed(m_held);
    m_held.clear();
    return m_text;
}

// Differs from formEncode in that a space becomes "%20" and "!*'()" stay as they are.
std::string uriComponentEncode(std::string_view utf8) {
    std::string out;
    // Room for every byte escaped: the buffer is never moved, so no copy of
    // a credential is left behind in freed memory.
    out.reserve(utf8.size() * 3);
    for (unsigned char c : utf8) {
        if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
            c == '\'' || c == '(' || c == ')')
            out += char(c);
        else
            appendEscape(out, c);
    }
    return out;
}

// For example, "a b" becomes "a%20b" and then "YSUyMGI=".
std::string encodeCredential(std::string_view utf8) {
    // A credential may be the password: the intermediate forms are wiped.
    std::string encoded = uriComponentEncode(utf8);
    QByteArray b64 = QByteArray::fromRawData(encoded.data(), qsizetype(encoded.size())).toBase64();
    std::string out(b64.constData(), size_t(b64.size()));
    // Wiped after `out` has its copy. The returned string still carries the credential in
    // reversible form, so its handling is up to the caller.
    zq::wipe(b64);
    zq::wipe(encoded);
    return out;
}

} // namespace talvik::rest
