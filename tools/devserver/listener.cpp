/*
 * Builds the listening server, plain or TLS, sets its limit and connects its signals; the caller
 * owns the result and still has to make it listen.
 */
#include "listener.h"

#include "core/logger.h"

#include <QSslServer>
#include <QSslSocket>

namespace talvik::devserver {

std::unique_ptr<QTcpServer> makeListener(const QSslConfiguration* tls, zq::Logger& log,
                                         QObject* context, std::function<void()> ready) {
    std::unique_ptr<QTcpServer> server;
    if (tls) {
        // Keeps its own type until errorOccurred is connected, as QTcpServer lacks that signal.
        auto sslServer = std::make_unique<QSslServer>();
        sslServer->setSslConfiguration(*tls);
        QObject::connect(sslServer.get(), &QSslServer::errorOccurred, context,
                         [&log](QSslSocket* socket, QAbstractSocket::SocketError) {
                             log.info("TLS connection failed: " +
                                      socket->errorString().toStdString());
                         });
        server = std::move(sslServer);
    } else {
        server = std::make_unique<QTcpServer>();
    }
    server->setMaxPendingConnections(64);
    // Tied to `context`: once that object is destroyed, `ready` is no longer called.
    QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, context,
                     std::move(ready));
    return server;
}

} // namespace talvik::devserver
