#pragma once

#include <QByteArray>
#include <QCryptographicHash>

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

} // namespace zq::test
