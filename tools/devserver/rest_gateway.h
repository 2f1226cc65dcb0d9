#pragma once

#include "http_head.h"
#include "server_config.h"
#include "services.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

namespace talvik::devserver {

/// The REST gateway: a small HTTP/1.1 server for the sign-in
/// (GET /authentication/login/<user>/<password>) and the service operations
/// (POST /rest/<sessionId> with the form fields "address" and "data"), over
/// HTTPS when the configuration is secure.
class RestGateway : public QObject {
    Q_OBJECT
public:
    RestGateway(Services& services, const ServerConfig& config, QObject* parent = nullptr);

    bool listen();
    QString errorString() const { return m_server->errorString(); }
    quint16 port() const { return m_server->serverPort(); }
    QHostAddress address() const { return m_server->serverAddress(); }

private:
    friend class HttpConnection;
    void onNewConnection();

    Services& m_services;
    const ServerConfig& m_config;
    std::unique_ptr<QTcpServer> m_server; ///< a QSslServer when secure
    int m_connections = 0;
    /// Cuts done by the rest-cut-on fault, by its index.
    QHash<qsizetype, int> m_cutOn;
};

/// An HTTP response about to be written.
struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json; charset=utf-8";
    ReplyBody body;
    bool close = false;
    QByteArray location; ///< a Location header, when not empty
};

/// One client connection: reads requests one after another (keep-alive),
/// answers each in turn, and streams large bodies as the socket drains.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(RestGateway& gateway, QTcpSocket* socket);
    ~HttpConnection() override;

private:
    struct Request : HttpHead {
        QByteArray body;
        qsizetype contentLength = 0;
        bool keepAlive = true;
    };

    void onReadyRead();
    void processBuffer();
    bool parseHead(qsizetype headEnd);
    void handle();
    HttpResponse route(QByteArray& logTarget, QByteArray& outcome);
    HttpResponse login(const QByteArray& rest, QByteArray& outcome);
    HttpResponse restCall(const QByteArray& sessionId, QByteArray& logTarget, QByteArray& outcome);
    void applyFaults(HttpResponse& response) const;
    void sendNow(HttpResponse response, const QByteArray& logTarget, const QByteArray& outcome);
    void sendError(int status, const QByteArray& message);
    void writeMore();
    bool morePieces();
    void beginHostile(Faults::HostileRest shape, const HttpResponse& response);
    void finishResponse();

    RestGateway& m_gateway;
    QTcpSocket* m_socket;
    QTimer m_idleTimer;
    QByteArray m_buffer;
    Request m_request;
    enum class State { Head, Body, Responding, Closing } m_state = State::Head;
    QElapsedTimer m_started;

    // The response being written.
    std::vector<QByteArray> m_pieces;
    std::size_t m_nextPiece = 0;
    QByteArray m_chunk;
    bool m_closeAfter = false;
    bool m_cutReply = false; ///< the rest-cut-on fault applies to this reply
    bool m_stalled = false;  ///< the stall-on fault took this request
    /// The hostile-rest fault's shape for this reply.
    Faults::HostileRest m_hostile = Faults::HostileRest::None;
    /// The pieces that follow the last of m_pieces, one at a time; an empty
    /// piece ends them.
    std::function<QByteArray()> m_more;
    /// Sends a byte at a time, for the slow-head shape.
    QTimer m_dribble;
};

} // namespace talvik::devserver
