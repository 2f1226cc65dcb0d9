#pragma once

// What a WebSocket server writes, made by hand for the tests of the client:
// the accept value of its handshake answer and its frames.

#include <QByteArray>
#include <QCryptographicHash>
#include <QtEndian>

namespace zq::test {

/// The Sec-WebSocket-Accept value a server answers to an upgrade request,
/// worked out from the request's Sec-WebSocket-Key as RFC 6455 says.
inline QByteArray webSocketAccept(const QByteArray& request) {
    const qsizetype at = request.indexOf("Sec-WebSocket-Key: ") + 19;
    const QByteArray key = request.mid(at, request.indexOf("\r\n", at) - at);
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

/// One WebSocket frame as a server writes it: unmasked unless asked, with
/// the shortest length field that holds the payload's size and `rsv` in the
/// three reserved bits.
inline QByteArray wsFrame(int opcode, const QByteArray& payload, bool fin = true, bool mask = false,
                          int rsv = 0) {
    QByteArray out;
    out += char((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const qsizetype n = payload.size();
    const char maskBit = mask ? char(0x80) : char(0);
    if (n < 126) {
        out += char(maskBit | n);
    } else if (n < 65536) {
        out += char(maskBit | 126);
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        out += char(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            out += char((quint64(n) >> (8 * i)) & 0xff);
    }
    QByteArray body = payload;
    if (mask) {
        const QByteArray key("\x01\x02\x03\x04", 4);
        out += key;
        for (qsizetype i = 0; i < body.size(); ++i)
            body[i] = char(body[i] ^ key[i & 3]);
    }
    return out + body;
}

/// The payload of a close frame: the code, then the reason.
inline QByteArray closePayload(int code, const QByteArray& reason = {}) {
    QByteArray p(2, '\0');
    qToBigEndian<quint16>(quint16(code), p.data());
    return p + reason;
}

} // namespace zq::test
