#pragma once

#include "server_config.h"
#include "services.h"
#include "talvik_api/io/stomp/stomp_frame.h"
#include "web_socket_server.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

namespace talvik::devserver {

/// The event bus bridge: STOMP 1.0 to 1.2 over a WebSocket at "/stomp". A
/// reply goes out as one MESSAGE whose body is written as the socket drains,
/// from the pieces of the data set, as fast as the REST gateway writes it.
class StompBridge : public QObject {
    Q_OBJECT
public:
    StompBridge(Services& services, const ServerConfig& config, QObject* parent = nullptr);

    bool listen();
    QString errorString() const { return m_server.errorString(); }
    quint16 port() const { return m_server.serverPort(); }
    QHostAddress address() const { return m_server.serverAddress(); }

private:
    friend class StompConnection;
    void onNewConnection(WebSocketConnection* socket);

    Services& m_services;
    const ServerConfig& m_config;
    WebSocketServer m_server;
    int m_connections = 0;
    quint64 m_nextConnectionId = 1;
    int m_dropped = 0; ///< WebSockets dropped by the drop-after fault
    /// Drops done by the drop-on fault, by its index.
    QHash<qsizetype, int> m_droppedOn;
};

/// One WebSocket carrying one STOMP session.
class StompConnection : public QObject {
    Q_OBJECT
public:
    StompConnection(StompBridge& bridge, WebSocketConnection* socket, quint64 id);
    ~StompConnection() override;

private:
    void onBytes(QByteArray bytes);
    void onItems(std::vector<stomp::Item> items);
    void handleFrame(const stomp::Frame& frame);
    void handleConnect(const stomp::Frame& frame);
    void handleSubscribe(const stomp::Frame& frame);
    void handleSend(const stomp::Frame& frame);
    /// The drop-on fault: drops the WebSocket when it applies to a SEND to `destination`.
    bool dropOnSend(const QByteArray& destination);
    void reply(const QByteArray& destination, ServiceReply reply);
    void sendFrame(const stomp::Frame& frame);
    void sendRaw(const QByteArray& bytes);
    void sendPieces(std::vector<QByteArray> pieces);
    void sendReceiptIfAsked(const stomp::Frame& frame);
    /// Sends an ERROR frame, then closes the WebSocket.
    void fail(const QByteArray& message, const QByteArray& details = {});
    void failDecoding(const stomp::FrameError& error);
    void closeSocket(WebSocketConnection::CloseCode code, const QByteArray& reason = {});
    void checkClientHeartBeat();
    void logLine(const QByteArray& text);

    StompBridge& m_bridge;
    WebSocketConnection* m_socket;
    QByteArray m_tag;
    stomp::Decoder m_decoder;
    stomp::Version m_version = stomp::Version::V1_2;
    bool m_connected = false;
    bool m_closing = false;
    bool m_ignoring = false; ///< the ignore-connect fault: everything from the client is ignored
    QByteArray m_handshakeSessionId;
    QByteArray m_sessionId;
    QHash<QByteArray, QByteArray> m_subscriptions; ///< id -> destination
    quint64 m_nextMessageId = 1;
    int m_framesIn = 0;

    QTimer m_connectTimer;   ///< CONNECT must come soon after the upgrade
    QTimer m_heartBeatTimer; ///< sends heart-beats
    QTimer m_watchdog;       ///< checks that the client is not silent
    QElapsedTimer m_lastHeard;
    qint64 m_clientSilenceLimitMs = 0;
};

} // namespace talvik::devserver
