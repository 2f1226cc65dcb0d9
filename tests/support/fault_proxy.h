#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

namespace zq::test {

/// A TCP relay on a free loopback port in front of one server port, which
/// breaks the connections it carries on demand: after a given number of
/// bytes from the server it closes both sides (a cut), resets the client's
/// side (RST), or stops passing the server's bytes on while keeping the
/// connection open (a stall). The client's bytes always reach the server
/// while its connection there is open, so a request sent before a fault has
/// been taken by the server; only its answer is lost.
class FaultProxy : public QObject {
public:
    enum class Fault { None, Cut, Reset, Stall };
    struct Plan {
        Fault fault = Fault::None;
        qint64 afterBytes = 0; ///< bytes of the server's that reach the client first
    };
    /// Picks the plan of each new connection, given its number (from 0).
    using Planner = std::function<Plan(int connection)>;

    explicit FaultProxy(QObject* parent = nullptr);
    ~FaultProxy() override;

    bool listen(const QHostAddress& target, quint16 targetPort);
    quint16 port() const { return m_server.serverPort(); }
    void setPlanner(Planner planner) { m_planner = std::move(planner); }
    /// Every later connection gets this plan.
    void setPlan(Plan plan) {
        m_planner = [plan](int) { return plan; };
    }

    int connections() const { return m_connections; }
    /// The most server bytes one connection has carried to its client so far.
    qint64 largestConnection() const { return m_largest; }
    /// Connections whose fault has struck, of that kind.
    int struck(Fault fault) const { return m_struck.value(int(fault)); }
    /// Closes every connection it carries.
    void closeAll();

    static const char* nameOf(Fault fault);

private:
    struct Link;
    void onNewConnection();
    void forwardDown(Link* link);
    void strike(Link* link);
    void drop(Link* link);

    QTcpServer m_server;
    QHostAddress m_target;
    quint16 m_targetPort = 0;
    Planner m_planner;
    int m_connections = 0;
    qint64 m_largest = 0;
    QHash<int, int> m_struck;
    QHash<Link*, std::shared_ptr<Link>> m_links;
};

} // namespace zq::test
