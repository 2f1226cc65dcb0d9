#pragma once

// The listening socket of both servers of the dev server.

#include <QSslConfiguration>
#include <QTcpServer>
#include <functional>
#include <memory>

namespace zq {
class Logger;
}

namespace talvik::devserver {

/// A server for plain connections or, given `tls` (its certificate and key),
/// for TLS ones. Up to 64 connections wait to be taken; `ready` is called in
/// `context` when some are ready for use: for TLS, once their handshake is
/// done. A failed TLS handshake is logged to `log`.
std::unique_ptr<QTcpServer> makeListener(const QSslConfiguration* tls, zq::Logger& log,
                                         QObject* context, std::function<void()> ready);

} // namespace talvik::devserver
