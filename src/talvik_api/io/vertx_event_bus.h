#pragma once

#include "core/json_object_v2.h"
#include "core/limits.h"
#include "core/scheduler.h"
#include "talvik_api/api/client_context.h"
#include "talvik_api/io/reconnect_policy.h"

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq {
class Logger;
class ZQUuidFactory;
} // namespace zq

namespace talvik {

class ReplyHandler;
class ReplyStream;

/// Answers one incoming message: sends `body` to the message's reply address,
/// with an optional handler for the answer's own reply.
using ReplyFunction = std::function<void(const zq::JsonObjectV2& body, ReplyHandler handler)>;

/// What waits for the reply of one request sent with VertxEventBus::sendOrPub.
///
/// `onReply` is called once, when the reply arrives, with its body (nullopt
/// when the message carried none) and a function for answering it (empty when
/// the message names no reply address). `onLost` is called instead when the
/// request will get no reply because the client cleared its tables or
/// disconnected while the request was outstanding; it gets a
/// RequestAbandonedError. Both run inside the client's own step: `onReply`
/// may end the client (nothing of it runs after), `onLost` must not (the
/// client may fail more requests after it); a coroutine that waits on either
/// resumes on a later step anyway (zq::Completer).
class ReplyHandler {
public:
    using OnReply =
        std::function<void(std::optional<zq::JsonObjectV2> body, const ReplyFunction& reply)>;
    using OnLost = std::function<void(std::exception_ptr error)>;

    ReplyHandler() = default;
    ReplyHandler(OnReply onReply, OnLost onLost = {})
        : m_onReply(std::move(onReply)), m_onLost(std::move(onLost)) {}

    explicit operator bool() const { return bool(m_onReply); }
    void reply(std::optional<zq::JsonObjectV2> body, const ReplyFunction& answer) const {
        m_onReply(std::move(body), answer);
    }
    void lost(std::exception_ptr error) const {
        if (m_onLost)
            m_onLost(std::move(error));
    }

    /// Where the transport may put the reply's body as it arrives; the body
    /// given to reply() is then what the stream's finish() gave.
    const std::shared_ptr<ReplyStream>& stream() const { return m_stream; }
    void setStream(std::shared_ptr<ReplyStream> stream) { m_stream = std::move(stream); }

private:
    OnReply m_onReply;
    OnLost m_onLost;
    std::shared_ptr<ReplyStream> m_stream;
};

/// One message to the bridge as it crosses the client: a typed value, made
/// into JSON text only where it is measured or goes on the wire.
struct EventBusEnvelope {
    enum class Type { Send, Register, Unregister };

    Type type = Type::Send;
    std::string address;
    std::optional<zq::JsonObjectV2> body;    ///< none: the envelope has no "body"
    std::optional<std::string> sessionId;    ///< none: "sessionId" is null
    std::optional<std::string> replyAddress; ///< only when a reply is awaited

    /// "send", "register", "unregister".
    static const char* typeName(Type type);
    /// {"type", "address", "body" (if any), "sessionId", "replyAddress" (if any)}.
    std::string toJson() const;
};

/// The client side of the server's event bus bridge.
///
/// Every request becomes one JSON envelope ("type", "address", "body",
/// "sessionId" and, when a reply is expected, a fresh "replyAddress"),
/// checked against the bridge's size limit and handed to the transport. The
/// client keeps the reply handlers of outstanding requests under their reply
/// addresses, hands incoming messages to them or to the handlers registered
/// for an address, reconnects after a lost session as its ReconnectPolicy
/// says (5, 10, 20, 40 seconds, then it gives up; the transport's own
/// reconnects follow the same policy object), and announces connection
/// changes on the local bus: each reconnect the policy decides, whichever
/// layer asked, as WebSocketReconnectAttemptEvent; giving up as
/// WebSocketDisconnectedEvent, WebSocketReconnectFailedEvent and, through
/// disconnect(), UserLoggedOutEvent. A request waits at most replyTimeout() for its reply, counted
/// from the request or from the last data of its own reply that the transport
/// received (noteReplyData), whichever is later, so a large reply that is
/// still arriving is not cut off while other traffic does not keep a dead
/// request alive; it fails with RequestTimeoutError after that. With the
/// configuration's REST switch on it opens nothing: `connect` announces the
/// connection at once and sending is off.
///
/// The transport (VertxEventBusSTOMP) supplies isOpen(), connect_() and
/// send(), and calls doClear() when a session comes up, ON_Close() when it was
/// lost, ON_Closed() when it ended because the client asked it to, and
/// ON_Message() for every incoming message. Everything runs on the
/// event-loop thread.
///
/// It is given what it reads by its maker, from a ClientContext: the
/// configuration (the socket URL, the REST switch), the local bus it
/// announces on and the session's user model; reply addresses come from a
/// UUID factory (ZQUuidFactory::instance() unless set). It looks nothing up.
class VertxEventBus {
public:
    /// Largest envelope, in UTF-8 bytes, that the bridge accepts.
    static constexpr std::size_t kMaxFrameBytes = zq::limits::kMaxEventBusEnvelopeBytes;
    /// How long a request waits for its reply while nothing arrives.
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout =
        zq::limits::kMaxEventBusReplyTime;

    /// Where the connection is; every "is it up?" reads it.
    ///  - Closed: no session and none asked for (before connect, or a lost
    ///    session of a transport that reconnects by itself);
    ///  - Connecting: the transport was told to connect;
    ///  - Open: the transport reported a session up;
    ///  - Reconnecting: the session was lost; the reconnect timer runs;
    ///  - Disconnecting: held disconnected while the transport's session still
    ///    winds down (it still counts as open until the transport says it ended);
    ///  - Held: held disconnected: after a disconnect, or when reconnecting
    ///    was given up. Only connect() leaves it.
    enum class ConnectionState { Closed, Connecting, Open, Reconnecting, Disconnecting, Held };

    using HandlerId = std::uint64_t;
    /// Gets the message's body, or the converter's value for it, and a reply function.
    using MessageHandler =
        std::function<void(const zq::JsonValue& value, const ReplyFunction& reply)>;
    using Converter = std::function<zq::JsonValue(const zq::JsonValue& value)>;

    /// Reads `context`'s configuration, local bus and user model (each
    /// required; throws std::invalid_argument without one); the context's
    /// own event bus and transport are not used. Timers (the reconnect delay)
    /// run on `scheduler`; the system one by default.
    explicit VertxEventBus(const ClientContext& context,
                           std::shared_ptr<zq::Scheduler> scheduler = {});
    virtual ~VertxEventBus();

    VertxEventBus(const VertxEventBus&) = delete;
    VertxEventBus& operator=(const VertxEventBus&) = delete;

    /// Starts the connection for `sessionId`; in REST mode logs the banner and
    /// publishes WebSocketConnectedEvent at once. Leaves "held disconnected".
    void connect(const std::string& sessionId);
    /// When open: sends the close envelope, clears (failing outstanding
    /// requests), holds the client disconnected and forgets the session.
    /// Publishes UserLoggedOutEvent unless it was open in REST mode.
    virtual void disconnect();
    /// Unregisters every registered address, empties the tables (outstanding
    /// requests fail with RequestAbandonedError), marks the client open,
    /// starts the reconnect policy's count again and publishes WebSocketDisconnectedEvent
    /// and then WebSocketConnectedEvent.
    virtual void doClear();

    /// Sends `body` to `address`. With a reply handler the envelope gets a
    /// fresh reply address and the handler waits for the reply.
    ///
    /// Throws WebsocketFrameTooLargeException for an envelope over 512 KiB and,
    /// when a reply handler is given, RequestNotSentError when the envelope
    /// did not go out (not open, held disconnected, REST mode, or no live
    /// transport session); the handler is then not kept. Without a reply
    /// handler an envelope that cannot go out is dropped silently.
    ///
    /// Returns the reply address under which the handler waits (for
    /// cancelRequest), or an empty text without a handler.
    std::string sendOrPub(const std::string& address, const zq::JsonObjectV2& body,
                          ReplyHandler replyHandler = {});
    /// Ends the wait of the request under `replyAddress`: its handler gets
    /// `error` (through onLost) and its reply, should it come, is dropped.
    /// Nothing happens when no request waits there.
    void cancelRequest(const std::string& replyAddress, std::exception_ptr error);

    /// Every incoming message: {"address", "body", optional "replyAddress" or "sender"}.
    void ON_Message(zq::JsonObjectV2 message);
    /// The transport lost its session: marks the client closed and
    /// schedules a reconnect, or gives up, as the reconnect policy says.
    void ON_Close();
    /// The transport's session ended because the client stopped it: marks
    /// the client closed; nothing reconnects.
    void ON_Closed();

    /// Registers a handler for messages to `address` and asks the transport to
    /// subscribe to it. Returns an id for unregisterHandler().
    HandlerId registerHandler(const std::string& address, MessageHandler handler);
    /// Removes one handler; with the last one of the address, the address is unregistered.
    void unregisterHandler(const std::string& address, HandlerId id);
    /// Sets the converter of `address`; it also serves addresses one more
    /// dotted word long that have none of their own.
    void setConverter(const std::string& address, Converter converter);

    /// Whether envelopes can be sent now.
    virtual bool isOpen() const = 0;
    /// Sends at once a failure report that the transport holds back for a
    /// moment (the WebSocket-error report), if one is pending.
    virtual void flushErrorReport() {}
    /// Whether a request sent now would go out over the event bus: open, not
    /// held disconnected, not in REST mode, and the transport has a live session.
    bool canSend() const {
        return isOpen() && !keepDisconnected() && !useRestApi() && transportLive();
    }

    const std::optional<std::string>& sessionId() const { return m_sessionId; }
    ConnectionState state() const { return m_state; }
    bool keepDisconnected() const {
        return m_state == ConnectionState::Disconnecting || m_state == ConnectionState::Held;
    }
    /// When a lost session is opened again; shared with the transport.
    const ReconnectPolicy& reconnectPolicy() const { return *m_reconnect; }
    /// The first reconnect delay (5 s unless set otherwise; tests set it
    /// short); the later ones double it.
    void setReconnectDelay(std::chrono::milliseconds delay) { m_reconnect->setFirstDelay(delay); }
    /// How many attempts may bring no session before the next loss gives up
    /// (4 unless set otherwise).
    void setMaxReconnectAttempts(int attempts) { m_reconnect->setMaxAttempts(attempts); }
    bool reconnectPending() const { return m_state == ConnectionState::Reconnecting; }
    std::size_t outstandingReplies() const { return m_replyHandlers.size(); }

    /// Where reply addresses come from.
    void setUuidFactory(std::shared_ptr<zq::ZQUuidFactory> uuids);

    std::chrono::milliseconds replyTimeout() const { return m_replyTimeout; }
    void setReplyTimeout(std::chrono::milliseconds timeout) { m_replyTimeout = timeout; }
    /// Fails every request still waiting for its reply with
    /// RequestAbandonedError(`reason`); their replies, should they come, are dropped.
    void cancelOutstanding(const std::string& reason);

    static zq::Logger& logger();

protected:
    /// Transport: start connecting to `socketUrl` and return at once.
    virtual void connect_(const QString& socketUrl) = 0;
    /// Transport: put one envelope on the wire; false when it was dropped.
    virtual bool send(const EventBusEnvelope& envelope) = 0;

    /// Whether the transport reported a session up (and no close since).
    bool openFlag() const {
        return m_state == ConnectionState::Open || m_state == ConnectionState::Disconnecting;
    }
    bool hasReplyHandler(const std::string& replyAddress) const {
        return m_replyHandlers.contains(replyAddress);
    }
    /// The stream of the request waiting under `replyAddress`, if it has one.
    std::shared_ptr<ReplyStream> replyStream(const std::string& replyAddress) const {
        const auto it = m_replyHandlers.find(replyAddress);
        return it == m_replyHandlers.end() ? nullptr : it->second.handler.stream();
    }
    zq::Scheduler& scheduler() const { return *m_scheduler; }
    const std::shared_ptr<zq::Scheduler>& schedulerPtr() const { return m_scheduler; }
    bool useRestApi() const;
    IConfiguration& configuration() const { return *m_configuration; }
    LocalApiEventBus& localBus() const { return *m_localBus; }
    const ZQApiUserModel& userModel() const { return *m_userModel; }
    /// The policy object, for handing to the transport's own client.
    const std::shared_ptr<ReconnectPolicy>& reconnectPolicyPtr() const { return m_reconnect; }
    /// Transport: data of the reply awaited under `replyAddress` arrived, so
    /// its time-out counts from now.
    void noteReplyData(const std::string& replyAddress);
    /// Transport: whether it has a live session to send on.
    virtual bool transportLive() const { return true; }
    /// Transport: whether heart-beats check that the connection is alive, so
    /// that a request without a reply means a silent server, not a lost link.
    virtual bool livenessChecked() const { return false; }
    /// Transport: the request under `replyAddress` no longer waits (answered,
    /// cancelled, timed out or cleared); whatever the transport keeps for its
    /// reply can go.
    virtual void replyForgotten(const std::string& replyAddress) { (void)replyAddress; }

    /// Wraps `fn` so that it runs only while this client lives: it holds a
    /// weak pointer to the client's life token, so a call after the client
    /// is gone does nothing. Everything this class and its transports hand
    /// out to run later (timers, reply functions, the transport's callbacks)
    /// goes through it; `fn` gets the client first, then the call's arguments.
    template <class F> auto guard(F fn) const {
        return [life = std::weak_ptr<VertxEventBus* const>(m_life),
                fn = std::move(fn)](auto&&... args) {
            if (const auto self = life.lock())
                fn(**self, std::forward<decltype(args)>(args)...);
        };
    }
    /// Ends the life token: guarded functions do nothing from here on. The
    /// first step of every destructor down the hierarchy.
    void endLife() { m_life.reset(); }

    void initWebSocket();
    /// A lost session of the transport's, reported through ON_Close: asks
    /// the policy and, unless it gives up, starts the reconnect timer.
    void scheduleReconnect();
    /// Checks the size of the envelope's text and hands the envelope to the
    /// transport; false when dropped.
    bool sendString(const EventBusEnvelope& envelope);
    void unregister(const std::string& address);
    void sendCommand(const std::string& address);
    void sendEventBusWaiting();

private:
    struct Registered {
        HandlerId id;
        MessageHandler handler;
    };
    /// A request waiting for its reply.
    struct Pending {
        ReplyHandler handler;
        std::string address; ///< where the request went, for the failure log
        std::int64_t sentMs = 0;
        std::int64_t lastDataMs = 0; ///< the last data of its reply; 0: none yet
        zq::Scheduler::Handle timer = 0;
    };

    EventBusEnvelope envelope(EventBusEnvelope::Type type, const std::string& address) const;
    ReplyFunction replyFunctionFor(const std::string& replyAddress);
    void dispatchToHandlers(const std::string& address, const zq::JsonObjectV2& body,
                            const ReplyFunction& reply, const std::vector<Registered>& handlers);
    void forgetReplyHandler(const std::string& replyAddress);
    /// The one place the state changes.
    void transition(ConnectionState to);
    /// The policy decided a reconnect (this client's or the transport's
    /// own): publishes WebSocketReconnectAttemptEvent.
    void reconnectDecided();
    /// The policy gave up: publishes WebSocketDisconnectedEvent and then
    /// WebSocketReconnectFailedEvent, holds the client disconnected and runs
    /// the transport's disconnect() (UserLoggedOutEvent).
    void reconnectGivenUp();
    void armReplyTimer(const std::string& replyAddress, std::chrono::milliseconds delay);
    void onReplyTimer(const std::string& replyAddress);

    std::shared_ptr<VertxEventBus* const> m_life = std::make_shared<VertxEventBus* const>(this);
    std::shared_ptr<zq::Scheduler> m_scheduler;
    const std::shared_ptr<IConfiguration> m_configuration;
    const std::shared_ptr<LocalApiEventBus> m_localBus;
    const std::shared_ptr<ZQApiUserModel> m_userModel;
    std::shared_ptr<zq::ZQUuidFactory> m_uuids;
    std::optional<std::string> m_sessionId;
    zq::Scheduler::Handle m_reconnectTimer = 0;
    ConnectionState m_state = ConnectionState::Closed;
    std::shared_ptr<ReconnectPolicy> m_reconnect = std::make_shared<ReconnectPolicy>();
    std::map<std::string, std::vector<Registered>> m_handlers;
    std::map<std::string, Converter> m_converters;
    std::unordered_map<std::string, Pending> m_replyHandlers;
    std::chrono::milliseconds m_replyTimeout = kDefaultReplyTimeout;
    HandlerId m_nextHandlerId = 1;
};

} // namespace talvik
