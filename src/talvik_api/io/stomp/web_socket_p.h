#pragma once

// A small client WebSocket (RFC 6455) over QTcpSocket or QSslSocket.
//
// QWebSocket of Qt 6.4 decodes each frame of a text message as UTF-8 on its
// own and closes the connection (1007) when a multi-byte character straddles
// two frames, which servers produce when they split a large message. It also
// hands text over only as a whole QString. This one delivers message payload
// as raw bytes as they arrive, so large UTF-8 messages stay bytes, and it
// checks nothing in them: the STOMP layer decides what the bytes mean.

#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <QAbstractSocket>
#include <QObject>
#include <QSslError>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <utility>
#include <vector>

namespace talvik::stomp {

class WebSocket : public QObject {
public:
    /// HTTP header lines (name, value), in the order they are sent.
    using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

    struct Options {
        QStringList subprotocols;  ///< offered in the handshake, in order
        HttpHeaders headers;       ///< extra HTTP headers of the handshake
        qint64 maxMessageSize = 0; ///< largest incoming message in bytes (0: no limit)
    };

    /// How the connection ended; reported once.
    struct End {
        bool failed = false; ///< it never opened, or broke in a way other than a close
        QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
        QString message;                              ///< what went wrong, when failed
        ws::CloseCode code = ws::CloseCode::Abnormal; ///< Abnormal: no close frame
        QString reason;                               ///< reason of the close frame
        bool wasOpen = false;
    };

    explicit WebSocket(Options options, QObject* parent = nullptr);
    ~WebSocket() override;

    /// Connects to a ws:// or wss:// URL and performs the opening handshake,
    /// with the TLS trust and the proxy of talvik::NetworkSettings. A refused
    /// certificate ends it with QAbstractSocket::SslHandshakeFailedError and a
    /// message that names the server and the certificate's problem.
    void open(const QUrl& url);
    bool isOpen() const { return m_state == State::Open; }
    /// The subprotocol the server picked, or empty.
    QString subprotocol() const { return m_subprotocol; }

    /// Sends one unfragmented text (UTF-8) or binary message; ignored unless open.
    void sendText(QByteArrayView utf8);
    void sendBinary(QByteArrayView bytes);
    /// Starts the closing handshake; onEnded follows when the server has answered
    /// and the connection is down.
    void close(ws::CloseCode code = ws::CloseCode::Normal, const QByteArray& reason = {});
    /// Drops the connection at once, without a callback.
    void abort();

    std::function<void()> onOpen;
    /// Payload bytes of a data message, as they arrive (a message may come in
    /// several calls); `text` tells a text message from a binary one.
    std::function<void(QByteArray&& bytes, bool text)> onData;
    std::function<void(const End&)> onEnded;

private:
    enum class State { Idle, Connecting, Handshake, Open, Closing, Closed };

    void sendHandshake();
    /// Reads what has arrived, for a slice of time; the rest on a later step.
    void readSome();
    /// Reads all that waits, when the connection ended; false when that
    /// closed or ended this object.
    bool readRest();
    bool readHandshake();
    bool readFrames();
    void handleClose(ws::CloseCode code, const QByteArray& reason);
    void writeFrame(ws::Opcode opcode, QByteArrayView payload);
    void fail(QAbstractSocket::SocketError error, const QString& message, ws::CloseCode closeCode);
    void finish(End end);

    Options m_options;
    QUrl m_url;
    QAbstractSocket* m_socket = nullptr;
    State m_state = State::Idle;
    QByteArray m_key;
    QByteArray m_in;           ///< the handshake answer, until it is complete
    bool m_readPosted = false; ///< a read of what is left waits for its step
    QString m_subprotocol;
    QList<QSslError> m_sslErrors; ///< the certificate's problems, when it was refused
    ws::FrameReader m_reader;
    bool m_closeSent = false;
    ws::CloseCode m_closeCode = ws::CloseCode::Abnormal;
    QString m_closeReason;
};

} // namespace talvik::stomp
