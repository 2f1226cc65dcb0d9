/*
 * Accepts local clients, reads each one's request head, and turns a CONNECT into a two-way byte
 * pipe to the requested host. A client socket moves from collecting the head to tunnelling, and
 * the "tunnel" property on the socket marks that change. Each upstream socket is a child of its
 * client, so both go away together when the client disconnects. Everything runs on signals, so the
 * thread that owns the proxy must keep its event loop running.
 */
#include "connect_proxy.h"

#include <QTcpSocket>
#include <memory>

namespace zq::test {

namespace {

// Limit for a request head that has not ended yet; a client that passes it is cut off without an
// answer.
constexpr qsizetype kMaxHead = 16 * 1024;

/// Writes everything that arrives on `from` to `to`; closes `to` when `from` ends.
void pipe(QTcpSocket* from, QTcpSocket* to) {
    // The receiving socket is the context object, so the connection goes away with it and the
    // lambda never writes to a deleted socket.
    QObject::connect(from, &QIODevice::readyRead, to, [from, to] { to->write(from->readAll()); });
    QObject::connect(from, &QAbstractSocket::disconnected, to, [to] { to->disconnectFromHost(); });
}

} // namespace

ConnectProxy::ConnectProxy(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &ConnectProxy::onNewConnection);
}

bool ConnectProxy::listen() {
    // Port 0 lets the system choose a free port, so url() is meaningful only after this has
    // returned true.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl ConnectProxy::url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void ConnectProxy::onNewConnection() {
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
        // The head may arrive in several pieces. The buffer is shared with the lambda and lives as
        // long as that connection.
        auto head = std::make_shared<QByteArray>();
        connect(client, &QIODevice::readyRead, this, [this, client, head] {
            if (client->property("tunnel").toBool())
                return; // the pipe has taken over
            *head += client->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) {
                if (head->size() > kMaxHead)
                    client->abort();
                return;
            }
            const QList<QByteArray> request = head->left(head->indexOf("\r\n")).split(' ');
            // Bytes that came in the same read after the blank line already belong to the tunnel.
            // They are kept here and sent first once the upstream is connected.
            const QByteArray early = head->mid(end + 4);
            // Set for refused requests too, so whatever such a client still sends is not parsed as
            // a new head.
            client->setProperty("tunnel", true);
            if (request.size() != 3 || request[0] != "CONNECT") {
                ++m_refused;
                client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            const QString target = QString::fromLatin1(request[1]);
            // Splits at the last colon: "zelv.test:443" gives host "zelv.test" and port 443.
            const QString host = target.section(':', 0, -2);
            const quint16 port = target.section(':', -1).toUShort();
            auto* upstream = new QTcpSocket(client);
            connect(upstream, &QAbstractSocket::connected, this,
                    [this, client, upstream, target, early] {
                        m_tunnels << target;
                        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                        upstream->write(early);
                        pipe(client, upstream);
                        pipe(upstream, client);
                        // While the upstream was connecting, the handler above left new client
                        // data unread in the socket. readyRead will not fire again for those
                        // bytes, so they are passed on here, after the early ones.
                        if (client->bytesAvailable())
                            upstream->write(client->readAll());
                    });
            // Only a failure to connect gets the 502. Once the tunnel has been up, an HTTP answer
            // would land in the middle of the tunnelled bytes, so later errors are left to the
            // disconnect handling in pipe().
            connect(upstream, &QAbstractSocket::errorOccurred, this, [this, client, upstream] {
                if (upstream->state() == QAbstractSocket::ConnectedState ||
                    client->property("connected").toBool())
                    return;
                ++m_refused;
                client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
                client->disconnectFromHost();
            });
            connect(upstream, &QAbstractSocket::connected, client,
                    [client] { client->setProperty("connected", true); });
            if (m_aliases.contains(host))
                upstream->connectToHost(m_aliases.value(host), port);
            else
                upstream->connectToHost(host, port);
        });
    }
}

} // namespace zq::test
