#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

namespace zq::test {

/// A small HTTP proxy on a free loopback port that serves CONNECT only: it
/// opens a tunnel to the host and port asked for, answers "200", and then
/// passes bytes both ways. Any other request gets "405". It counts the
/// tunnels it opened.
///
/// Host names given to addAlias() are reached at their address, so a test
/// can name a server that no resolver knows: only a client that really goes
/// through the proxy reaches it.
class ConnectProxy : public QObject {
    Q_OBJECT
public:
    explicit ConnectProxy(QObject* parent = nullptr);

    bool listen();
    /// "http://127.0.0.1:<port>", for https_proxy and http_proxy.
    QUrl url() const;
    void addAlias(const QString& host, const QHostAddress& address) { m_aliases[host] = address; }

    /// The tunnels opened so far, as asked for ("host:port"), in order.
    QStringList tunnels() const { return m_tunnels; }
    /// Requests that were not CONNECT, or whose target could not be reached.
    int refused() const { return m_refused; }

private:
    void onNewConnection();

    QTcpServer m_server;
    QHash<QString, QHostAddress> m_aliases;
    QStringList m_tunnels;
    int m_refused = 0;
};

} // namespace zq::test
