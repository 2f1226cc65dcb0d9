/*
 * Accepts each client on a loopback port, pairs it with a fresh socket to the target server, and
 * relays bytes until a side closes or the planned fault strikes. Client bytes go straight up, or
 * wait until the upstream connects; server bytes go through forwardDown(), which counts them and
 * calls strike() at the limit. Sockets can emit signals in the middle of a call, so the link map
 * decides whether a pair is still live, and drop() is the one place that takes a pair apart.
 */
#include "fault_proxy.h"

#include <QTcpSocket>
#include <algorithm>
#include <sys/socket.h>

namespace zq::test {

// The map's shared pointer owns the link but not its sockets, which drop() hands to deleteLater().
struct FaultProxy::Link {
    QTcpSocket* client = nullptr;
    QTcpSocket* upstream = nullptr;
    Plan plan;
    qint64 passedDown = 0; ///< server bytes handed to the client
    bool struck = false;
    QByteArray early; ///< client bytes before the server's side is up
};

FaultProxy::FaultProxy(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &FaultProxy::onNewConnection);
}

FaultProxy::~FaultProxy() {
    closeAll();
}

const char* FaultProxy::nameOf(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Cut:
        return "cut";
    case Fault::Reset:
        return "reset";
    case Fault::Stall:
        return "stall";
    }
    return "?";
}

// The target is only stored here; it is first contacted when a client connects.
bool FaultProxy::listen(const QHostAddress& target, quint16 targetPort) {
    m_target = target;
    m_targetPort = targetPort;
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void FaultProxy::closeAll() {
    // Iterates over a copy, because drop() erases from m_links.
    const auto links = m_links;
    for (const auto& link : links)
        drop(link.get());
}

void FaultProxy::onNewConnection() {
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        auto link = std::make_shared<Link>();
        Link* raw = link.get();
        link->client = client;
        link->upstream = new QTcpSocket;
        // Without a planner the default plan applies, which has no fault. The count rises
        // afterwards, so the first connection is number 0.
        link->plan = m_planner ? m_planner(m_connections) : Plan{};
        ++m_connections;
        m_links.insert(raw, link);
        QTcpSocket* upstream = link->upstream;

        connect(client, &QIODevice::readyRead, this, [raw] {
            const QByteArray bytes = raw->client->readAll();
            if (raw->upstream->state() == QAbstractSocket::ConnectedState)
                raw->upstream->write(bytes);
            else
                raw->early += bytes;
        });
        connect(upstream, &QAbstractSocket::connected, this,
                [raw] { raw->upstream->write(std::exchange(raw->early, {})); });
        connect(upstream, &QIODevice::readyRead, this, [this, raw] { forwardDown(raw); });
        // Either side going away ends the pair; a stalled pair lives until
        // the client gives up on it.
        connect(client, &QAbstractSocket::disconnected, this, [this, raw] { drop(raw); });
        connect(upstream, &QAbstractSocket::disconnected, this, [this, raw] {
            if (raw->struck && raw->plan.fault == Fault::Stall)
                return;
            // Passes on what the server sent just before closing. This can reach the limit and
            // drop the pair, hence the map lookup before raw is used again.
            forwardDown(raw);
            if (m_links.contains(raw) && !raw->struck)
                raw->client->disconnectFromHost();
        });
        // Covers a failed connect. An error while still connected is left to the disconnected
        // handler, which forwards the remaining bytes first.
        connect(upstream, &QAbstractSocket::errorOccurred, this, [this, raw] {
            if (raw->upstream->state() != QAbstractSocket::ConnectedState &&
                !(raw->struck && raw->plan.fault == Fault::Stall))
                drop(raw);
        });
        upstream->connectToHost(m_target, m_targetPort);
        // A limit of zero strikes at once, without waiting for server bytes.
        if (link->plan.fault != Fault::None && link->plan.afterBytes <= 0)
            strike(raw);
    }
}

void FaultProxy::forwardDown(Link* link) {
    // A socket call below may end the pair at once (its disconnected signal
    // comes inside the call): the link is kept until this returns.
    const std::shared_ptr<Link> keep = m_links.value(link);
    if (!keep)
        return;
    if (link->struck) {
        link->upstream->readAll(); // a stalled connection swallows the rest
        return;
    }
    QByteArray bytes = link->upstream->readAll();
    if (link->plan.fault != Fault::None &&
        link->passedDown + bytes.size() >= link->plan.afterBytes) {
        // With a limit of 100, 80 bytes passed and 50 arriving, only 20 go on, so the client gets
        // exactly 100.
        bytes.truncate(qsizetype(link->plan.afterBytes - link->passedDown));
        link->passedDown += bytes.size();
        link->client->write(bytes);
        strike(link);
        return;
    }
    link->passedDown += bytes.size();
    m_largest = std::max(m_largest, link->passedDown);
    link->client->write(bytes);
}

void FaultProxy::strike(Link* link) {
    const std::shared_ptr<Link> keep = m_links.value(link);
    if (!keep)
        return;
    // Set before any socket is closed, so that handlers run by the calls below see the fault as
    // struck.
    link->struck = true;
    m_struck[int(link->plan.fault)] += 1;
    switch (link->plan.fault) {
    case Fault::None:
        break;
    case Fault::Stall:
        // Nothing more goes down; what the client sends still goes up.
        break;
    case Fault::Cut:
        link->client->flush();
        link->client->disconnectFromHost();
        link->upstream->abort();
        break;
    case Fault::Reset: {
        // Hands the buffered bytes to the kernel first, as the abort() in drop() discards what Qt
        // still holds.
        link->client->flush();
        // A zero linger time makes the close a reset.
        const qintptr fd = link->client->socketDescriptor();
        if (fd >= 0) {
            const linger hard{1, 0};
            ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        drop(link);
        break;
    }
    }
}

void FaultProxy::drop(Link* link) {
    const auto it = m_links.find(link);
    if (it == m_links.end())
        return;
    const std::shared_ptr<Link> keep = it.value();
    // Erased first, so a nested or repeated call finds nothing and returns.
    m_links.erase(it);
    // Must precede abort(), which emits disconnected. Deletion is deferred because drop() may be
    // running inside a signal of one of these sockets.
    link->client->disconnect(this);
    link->upstream->disconnect(this);
    link->client->abort();
    link->upstream->abort();
    link->client->deleteLater();
    link->upstream->deleteLater();
}

} // namespace zq::test
