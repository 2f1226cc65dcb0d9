#pragma once

// The server side of a WebSocket (RFC 6455) over QTcpServer, enough for the
// event bus bridge: the opening handshake, data messages in (fragments put
// together), ping, pong and close, and messages out.
//
// QWebSocketServer, which the bridge used before, copies an outgoing message
// into its socket's buffer whole and, for text, through UTF-16; a 100 MB
// reply then costs about a second before its first byte leaves. Here a
// message is a list of pieces that may share the bytes of the data set; it
// goes out in fragments as the socket drains, the way the REST gateway
// writes its bodies.

#include "http_head.h"
#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace talvik::devserver {

/// The opening handshake of one connection.
struct WebSocketRequest : HttpHead {
    QByteArray path; ///< the request target up to any "?"
};

class WebSocketConnection;

class WebSocketServer : public QObject {
    Q_OBJECT
public:
    /// Serves wss:// with `tls` (its certificate and key) when given.
    explicit WebSocketServer(const QSslConfiguration* tls = nullptr, QObject* parent = nullptr);

    /// Offered in the handshake, in the order of preference.
    void setSubprotocols(const QStringList& subprotocols) { m_subprotocols = subprotocols; }
    /// Asked for every handshake; false refuses it with HTTP 403.
    void setAcceptUpgrade(std::function<bool(const WebSocketRequest&)> accept) {
        m_accept = std::move(accept);
    }

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return m_server->errorString(); }
    quint16 serverPort() const { return m_server->serverPort(); }
    QHostAddress serverAddress() const { return m_server->serverAddress(); }

signals:
    /// An upgraded connection; its parent is the server until taken over.
    void newConnection(talvik::devserver::WebSocketConnection* connection);

private:
    friend class WebSocketConnection;
    void onNewConnection();

    std::unique_ptr<QTcpServer> m_server; ///< a QSslServer for wss://
    QStringList m_subprotocols;
    std::function<bool(const WebSocketRequest&)> m_accept;
};

class WebSocketConnection : public QObject {
    Q_OBJECT
public:
    using CloseCode = talvik::stomp::ws::CloseCode;
    using Opcode = talvik::stomp::ws::Opcode;

    const WebSocketRequest& request() const { return m_request; }
    QString subprotocol() const { return m_subprotocol; }
    bool isOpen() const { return m_state == State::Open; }

    /// Largest incoming message; a larger one closes the connection (1009).
    void setMaxMessageSize(qint64 bytes) { m_maxMessageSize = bytes; }

    /// Queues a binary message made of `pieces`, which are not copied; it is
    /// written after the messages queued before it, in fragments, as the
    /// socket drains. Ignored once closing.
    void sendBinary(std::vector<QByteArray> pieces);
    void sendBinary(QByteArray bytes) { sendBinary(std::vector<QByteArray>{std::move(bytes)}); }
    /// Bytes waiting to go out, not counting the message being written.
    qint64 backlog() const;

    /// Stops reading from the client and queues pings of 125 bytes, `bytes`
    /// of them in all, written as the socket drains (a fault for tests).
    void floodPings(qint64 bytes);

    /// Queues a close frame after the messages waiting; the connection ends
    /// once it is written, without waiting for the peer's answer.
    void close(CloseCode code, const QByteArray& reason = {});
    /// Drops the connection at once.
    void abort();

signals:
    void binaryMessageReceived(const QByteArray& bytes);
    /// A text message, as its UTF-8 bytes (checked to be valid UTF-8).
    void textMessageReceived(const QByteArray& utf8);
    void disconnected();

private:
    friend class WebSocketServer;
    enum class State { Handshake, Open, Closing, Closed };

    /// A message on its way out.
    struct Outgoing {
        std::optional<Opcode> opcode; ///< nothing: the pieces are whole frames, written as they are
        std::vector<QByteArray> pieces;
        qint64 size = 0;
        qint64 written = 0;   ///< payload bytes written so far
        std::size_t next = 0; ///< the piece to write from
        qsizetype offset = 0; ///< how far into that piece
    };

    WebSocketConnection(WebSocketServer& server, QTcpSocket* socket);
    void onReadyRead();
    bool readHandshake();
    void refuse(const QByteArray& status);
    void readFrames();
    void handleControl(Opcode opcode, const QByteArray& payload);
    void queue(std::optional<Opcode> opcode, std::vector<QByteArray> pieces);
    void writeMore();
    void fail(CloseCode code);

    WebSocketServer& m_server;
    QTcpSocket* m_socket;
    State m_state = State::Handshake;
    WebSocketRequest m_request;
    QString m_subprotocol;
    QByteArray m_in;
    QTimer m_handshakeTimer;
    qint64 m_maxMessageSize = qint64(1) << 30;
    std::optional<Opcode> m_messageOpcode; ///< Text or Binary while a fragmented message comes in
    QByteArray m_message;
    std::deque<Outgoing> m_out;
    bool m_closeQueued = false;
    /// Handed to the server's listener; until then the connection deletes itself when it ends.
    bool m_upgraded = false;
};

} // namespace talvik::devserver
