#pragma once

// A STOMP 1.2 client over a WebSocket (versions 1.0 and 1.1 are accepted
// from the server too). The WebSocket is our own small one (web_socket_p.h),
// which passes large UTF-8 messages through as bytes.
//
// Life of a client:
//   StompConfig cfg;                       // URL, headers, callbacks, timings
//   cfg.url = QUrl("ws://host:8182/stomp");
//   cfg.onConnect = [](const Frame& connected) { ... };
//   auto client = std::make_unique<StompClient>(std::move(cfg));
//   client->activate();                    // opens in the background
//   ... once onConnect has run and connected() is true:
//   auto unsubscribe = client->subscribe("/toStomp/x", [](const Frame& m) { ... });
//   client->publish("zq.some.address", body, {{"proto", "stomp"}});
//   unsubscribe();                         // UNSUBSCRIBE; later MESSAGEs are unhandled
//   client->deactivate();                  // DISCONNECT with a receipt, then close
//
// While active, a WebSocket that closes is opened again when the reconnect
// policy says (reconnect_policy.h: 5, 10, 20, 40 s, counted again from each
// session; the policy's listener hears of each decision); once it gives up,
// the activation ends and, unless the listener stopped the client on hearing
// it, that is reported through onWebSocketError. A WebSocket that cannot
// carry a session is reported through onWebSocketError too (and opened again
// the same way): one that could not be opened, that closed or broke before
// CONNECTED, whose CONNECT got an ERROR frame, or that gave no
// CONNECTED within connectionTimeout. Every new STOMP session starts without
// subscriptions: those of an ended session are gone, their unsubscribe
// functions do nothing.
//
// Everything runs on the thread's event loop; every timer goes through the
// given zq::Scheduler. Callbacks run one at a time, never from inside
// activate(), publish(), subscribe() or send(); deactivate() may report
// onWebSocketDone before it returns. A callback may call any method of the
// client, including deactivate(), and may destroy the client.

#include "core/limits.h"
#include "talvik_api/io/reconnect_policy.h"
#include "talvik_api/io/stomp/stomp_frame.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

namespace zq {
class Scheduler;
}

namespace talvik::stomp {

using talvik::ReconnectPolicy;

/// A failure of the WebSocket: it could not be opened (refused, handshake
/// rejected, no answer within the open time-out) or broke while open.
struct WebSocketError {
    /// The socket's error; QAbstractSocket::SocketTimeoutError for the open time-out.
    QAbstractSocket::SocketError code = QAbstractSocket::UnknownSocketError;
    QString message;
    /// "WebSocketError: " followed by the message.
    QString toString() const;
};

/// How a WebSocket ended. `code` is the close code of the close handshake
/// (1000 normal, 1006 when the connection was dropped without one).
struct CloseInfo {
    int code = 1006;
    QString reason;
    /// True when the STOMP session had been up on this WebSocket.
    bool hadSession = false;
};

/// Thrown by publish() and subscribe() when there is no live STOMP session.
class NotConnectedError : public zq::Error {
public:
    NotConnectedError() : zq::Error("There is no connected STOMP session") {}
};

struct StompConfig {
    using Duration = std::chrono::milliseconds;
    using FrameCallback = std::function<void(const Frame&)>;

    /// ws:// or wss:// URL of the STOMP endpoint (no SockJS).
    QUrl url;
    /// Extra headers of the CONNECT frame ("accept-version" and "heart-beat"
    /// are added unless given here).
    Headers connectHeaders;
    /// Extra HTTP headers of the WebSocket opening handshake.
    Headers handshakeHeaders;
    /// WebSocket subprotocols offered; a server that picks none is accepted.
    QStringList subprotocols{"v12.stomp", "v11.stomp", "v10.stomp"};

    /// Heart-beats offered in CONNECT (0 turns a direction off).
    Duration heartbeatOutgoing{15000};
    Duration heartbeatIncoming{15000};
    /// When a closed WebSocket is reopened while active, and when that is
    /// given up (one more close is then reported as an error and ends the
    /// activation). Shared with whoever owns the connection above; null
    /// means a policy of the client's own with the usual delays.
    std::shared_ptr<ReconnectPolicy> reconnect;
    /// Limit for the way to a session: TCP connect, handshake and CONNECTED.
    Duration connectionTimeout = zq::limits::kMaxStompConnectTime;
    /// How long deactivate() waits for the receipt of DISCONNECT before it closes anyway.
    Duration disconnectTimeout = zq::limits::kMaxStompDisconnectTime;

    /// Largest incoming frame (and WebSocket message) in bytes.
    qsizetype maxFrameSize = Decoder::DefaultMaxFrameSize;
    /// Largest body of a MESSAGE that goes to a subscription's BodySink as it
    /// arrives (it is never held whole, so it may be larger): a reply body's
    /// limit, the same on the REST road.
    qint64 maxStreamedBodySize = zq::limits::kMaxReplyBodyBytes;
    /// Send frames as binary WebSocket messages instead of text ones.
    bool binaryFrames = false;

    /// Timers; null means zq::Scheduler::system().
    std::shared_ptr<zq::Scheduler> scheduler;

    /// Runs before each attempt to open the WebSocket.
    std::function<void()> beforeConnect;
    /// A CONNECTED frame: the STOMP session is up.
    FrameCallback onConnect;
    /// The RECEIPT of the DISCONNECT sent by deactivate(): the session has ended.
    FrameCallback onDisconnect;
    /// An ERROR frame.
    FrameCallback onStompError;
    /// A frame with a command the client does not handle itself.
    FrameCallback onUnhandledFrame;
    /// A MESSAGE whose "subscription" names no live subscription.
    FrameCallback onUnhandledMessage;
    /// A RECEIPT that nobody waits for.
    FrameCallback onUnhandledReceipt;
    /// The WebSocket failed or could not carry a STOMP session (see above);
    /// onWebSocketDone follows.
    std::function<void(const WebSocketError&)> onWebSocketError;
    /// The WebSocket has ended (after a close, an error or a failed open).
    std::function<void(const CloseInfo&)> onWebSocketDone;
    /// Debug lines about what the client does.
    std::function<void(const QString&)> onDebugMessage;
};

class StompClient {
public:
    using MessageCallback = std::function<void(const Frame&)>;
    /// Ends a subscription; safe to call more than once and after the client is gone.
    using Unsubscribe = std::function<void()>;

    explicit StompClient(StompConfig config);
    /// Closes the WebSocket at once; no callback runs from here.
    ~StompClient();
    StompClient(const StompClient&) = delete;
    StompClient& operator=(const StompClient&) = delete;

    /// Starts: opens the WebSocket in the background and keeps it open.
    /// Does nothing while already active.
    void activate();
    /// Stops: no more reconnects. With a live session, sends DISCONNECT with a
    /// "receipt" and closes when the receipt comes (onDisconnect) or after
    /// disconnectTimeout; otherwise closes (or abandons the opening) at once.
    void deactivate();

    /// Where the connection is:
    ///  - Closed: no WebSocket (not active, or waiting to reopen one);
    ///  - Opening: the WebSocket is being opened;
    ///  - Open: it is open and CONNECT went out, CONNECTED is awaited;
    ///  - Connected: the STOMP session is up;
    ///  - Disconnecting: DISCONNECT went out, its receipt is awaited;
    ///  - Closing: the WebSocket's close handshake runs;
    ///  - Destroyed: the client is gone; events still queued are dropped.
    /// Closed → Opening → Open → Connected → Disconnecting → Closing → Closed;
    /// Open and Connected may go to Closing, and any state to Closed.
    enum class State { Closed, Opening, Open, Connected, Disconnecting, Closing, Destroyed };
    State state() const;

    bool isActive() const;
    /// True while a STOMP session is up (CONNECTED received, WebSocket open).
    bool connected() const;
    /// The session's version (from CONNECTED); meaningful while connected.
    Version version() const;
    /// The subprotocol the server picked, or empty.
    QString subprotocol() const;
    /// Negotiated heart-beat intervals of the session in ms (0: off).
    qint64 outgoingHeartbeatMs() const;
    qint64 incomingHeartbeatMs() const;
    /// When (on the scheduler's clock) the last bytes other than heart-beats
    /// arrived; 0 before any.
    std::int64_t lastFrameDataMs() const;

    /// Sends a SEND frame. Throws NotConnectedError without a session.
    void publish(const QByteArray& destination, const QByteArray& body = {},
                 const Headers& headers = {});
    /// Sends a SUBSCRIBE frame (with an "id" of its own unless `headers`
    /// has one) and routes each MESSAGE of that id to `onMessage`. Returns
    /// the function that sends UNSUBSCRIBE. Throws NotConnectedError without a session.
    /// With a `sink`, the body of each such MESSAGE that has a content-length
    /// goes to the sink as it arrives; `onMessage` then gets the frame at its
    /// end, without the body (streamedBody set).
    Unsubscribe subscribe(const QByteArray& destination, MessageCallback onMessage,
                          const Headers& headers = {}, std::shared_ptr<BodySink> sink = {});
    /// Sends any frame as it is (for ACK, BEGIN...). Throws NotConnectedError without a session.
    void send(const Frame& frame);

    const StompConfig& config() const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace talvik::stomp
