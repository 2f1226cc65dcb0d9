#pragma once

#include <QByteArray>
#include <QUrl>
#include <string>
#include <string_view>

namespace talvik {

/// The pieces of the REST gateway's wire format, kept free of sockets so that
/// they can be checked byte for byte.
namespace rest {

/// One form field name or value: letters, digits and "-._~" stay, a space
/// becomes "+", every other byte of the UTF-8 text becomes "%XX" (upper-case hex).
std::string formEncode(std::string_view utf8);

/// "base64:" followed by the standard Base64 (with padding, no line breaks)
/// of the given bytes.
std::string base64Data(std::string_view bytes);

/// The body of a gateway POST: "address=<address>&data=<base64:...>", both
/// form-encoded, in that order.
QByteArray formBody(std::string_view address, std::string_view jsonText);

/// The gateway URL: `restUrl` + "/rest/" + `sessionId`, parsed as a URL.
QUrl gatewayUrl(const std::string& restUrl, const std::string& sessionId);

/// The value of the Content-Type header that every gateway POST carries.
inline constexpr const char* kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";

/// The text of a reply body as UTF-8, by the charset that the Content-Type
/// header names (UTF-8, ISO-8859-1 or US-ASCII under their registered names
/// and aliases). Without a charset: UTF-8 for application/json, ISO-8859-1
/// for any other media type or a missing header; an unknown charset also
/// gives ISO-8859-1. Malformed input is decoded with U+FFFD in its place.
/// A UTF-8 byte-order mark (EF BB BF) at the start of the body is dropped,
/// whatever the charset; U+FEFF anywhere else is a character like any other.
/// A body that is already valid UTF-8 in a UTF-8 reply is shared, not copied.
QByteArray decodeBody(const QByteArray& body, const QByteArray& contentType);

/// decodeBody for a body that arrives in pieces: the texts it gives, one
/// after the other, are decodeBody of the whole body. A character split
/// between pieces is held back until its end comes.
class BodyDecoder {
public:
    explicit BodyDecoder(const QByteArray& contentType);

    /// The text of the next piece, valid until the next call. A piece that
    /// is already valid UTF-8 in a UTF-8 reply is given back as it is.
    QByteArrayView decode(QByteArrayView bytes);
    /// The text of what was held back at the end of the body.
    QByteArrayView finish();

private:
    int m_charset;
    bool m_start = true; ///< the body's first 3 bytes have not been seen yet
    QByteArray m_held;   ///< the start of a character cut off by the last piece
    QByteArray m_text;
    QByteArray m_first; ///< the body's first bytes, without a byte-order mark
};

/// encodeURIComponent: letters, digits and "-_.!~*'()" stay, every other
/// byte of the UTF-8 text becomes "%XX".
std::string uriComponentEncode(std::string_view utf8);

/// A sign-in credential as it travels in the path: URI-component encoded,
/// then Base64 of those bytes.
std::string encodeCredential(std::string_view utf8);

} // namespace rest
} // namespace talvik
