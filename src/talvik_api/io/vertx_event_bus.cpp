/*
 * Sends JSON envelopes to an event bus bridge and routes what comes back. A request goes from
 * sendOrPub(), which files its handler under a fresh reply address, through the size check in
 * sendString() to the transport's send(). ON_Message() looks an incoming address up among the
 * registered handlers first and among the waiting replies second. A waiting request leaves the
 * table by a reply, a time-out, a cancel, a failed send or a clearing of the tables. Whether
 * anything may be sent or reconnected depends on the connection state, which changes through
 * transition(). The tables have no lock, so calls belong on one thread.
 */
#include "talvik_api/io/vertx_event_bus.h"

#include "core/logger.h"
#include "core/uuid_factory.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/exceptions/websocket_frame_too_large_exception.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <stdexcept>

namespace talvik {

namespace {

// One of the parts the client cannot do without.
template <class T> std::shared_ptr<T> required(std::shared_ptr<T> part, const char* name) {
    if (!part)
        throw std::invalid_argument(std::string("The event bus client needs ") + name);
    return part;
}

// Empty text counts as blank. The range '\t' to '\r' covers tab, line feed, vertical tab, form
// feed and carriage return, whatever the locale: " \t\n" is blank, " a" is not.
bool isBlank(const std::string& s) {
    for (unsigned char c : s)
        if (!(c == ' ' || (c >= '\t' && c <= '\r')))
            return false;
    return true;
}

// A body handed over as JSON text is parsed; a missing body is none.
std::optional<zq::JsonObjectV2> bodyOf(const zq::JsonValue& value) {
    if (value.isNull())
        return std::nullopt;
    if (value.isString())
        return zq::JsonObjectV2::fromJsonString(value.asString());
    if (value.isJsonObject())
        return value.asJsonObject();
    return zq::JsonObjectV2(value);
}

// Only for log and error text: a message without a body shows up there as null.
std::string bodyText(const std::optional<zq::JsonObjectV2>& body) {
    return body ? body->toString() : std::string("null");
}

} // namespace

// The members are initialised before the body runs, so the policy and the life token already exist
// when the listener is set. The policy is shared with the transport and can outlive this client;
// guard() keeps its late calls from reaching a destroyed object.
VertxEventBus::VertxEventBus(const ClientContext& context, std::shared_ptr<zq::Scheduler> scheduler)
    : m_scheduler(scheduler ? std::move(scheduler) : zq::Scheduler::system()),
      m_configuration(required(context.configuration, "a configuration")),
      m_localBus(required(context.localBus, "a local bus")),
      m_userModel(required(context.userModel, "a user model")),
      m_uuids(zq::ZQUuidFactory::instance()) {
    // Every decision of the policy, the transport's own reconnects included,
    // is announced from here.
    m_reconnect->setListener(
        {guard([](VertxEventBus& bus, ReconnectPolicy::Duration) { bus.reconnectDecided(); }),
         guard([](VertxEventBus& bus) { bus.reconnectGivenUp(); })});
}

void VertxEventBus::setUuidFactory(std::shared_ptr<zq::ZQUuidFactory> uuids) {
    m_uuids = uuids ? std::move(uuids) : zq::ZQUuidFactory::instance();
}

// The life token goes first, so no guarded timer or reply function can enter a half-destroyed
// client. The derived transport is already gone here, so replyForgotten() reaches the empty base
// version; a transport has to release its own reply data in its own destructor.
VertxEventBus::~VertxEventBus() {
    endLife();
    m_scheduler->cancel(m_reconnectTimer);
    // Nothing will answer the requests still waiting: end them.
    cancelOutstanding("the event bus client was destroyed");
}

zq::Logger& VertxEventBus::logger() {
    return zq::Logger::named("VertxEventBus");
}

bool VertxEventBus::useRestApi() const {
    return configuration().useRestApi();
}

void VertxEventBus::transition(ConnectionState to) {
    // Asking for the current state does nothing at all, so going from Reconnecting to Reconnecting
    // would not cancel the running timer.
    if (m_state == to)
        return;
    if (m_state == ConnectionState::Reconnecting) {
        m_scheduler->cancel(m_reconnectTimer);
        m_reconnectTimer = 0;
    }
    m_state = to;
}

void VertxEventBus::connect(const std::string& sessionId) {
    m_sessionId = sessionId;
    // A session still winding down is taken up again as Open, while Held starts over from Closed.
    // This has to come before initWebSocket(), which returns at once while the client is held.
    if (keepDisconnected())
        transition(m_state == ConnectionState::Disconnecting ? ConnectionState::Open
                                                              : ConnectionState::Closed);
    if (useRestApi()) {
        auto& log = logger();
        log.info("**************************************");
        log.info("**          USING REST API          **");
        log.info("** websocket connection is disabled **");
        log.info("**************************************");
        localBus().webSocketEventHandling().FireWebSocketConnected();
        return;
    }
    initWebSocket();
}

void VertxEventBus::initWebSocket() {
    if (keepDisconnected())
        return;
    // An open session keeps its state, so isOpen-style checks on the state do not turn false while
    // the transport is asked to connect again.
    if (m_state != ConnectionState::Open)
        transition(ConnectionState::Connecting);
    connect_(configuration().socketUrl());
}

const char* EventBusEnvelope::typeName(Type type) {
    // There is no default label, so a compiler can warn when a new type is left out here. Send
    // shares the final return, which also covers a value outside the enum.
    switch (type) {
    case Type::Register:
        return "register";
    case Type::Unregister:
        return "unregister";
    case Type::Send:
        break;
    }
    return "send";
}

// A register envelope for "a.b" without a session has three keys: type, address and a null
// sessionId. The absent body and replyAddress are left out instead of being written as null.
std::string EventBusEnvelope::toJson() const {
    zq::JsonObjectV2 e;
    e.set("type", typeName(type));
    e.set("address", address);
    if (body)
        e.set("body", *body);
    e.set("sessionId", sessionId ? zq::JsonValue(*sessionId) : zq::JsonValue());
    if (replyAddress)
        e.set("replyAddress", *replyAddress);
    return e.toString();
}

// Copies the session id as it is now, so an envelope built after disconnect() has reset it carries
// none. Body and reply address are left for the caller to fill in.
EventBusEnvelope VertxEventBus::envelope(EventBusEnvelope::Type type,
                                         const std::string& address) const {
    EventBusEnvelope e;
    e.type = type;
    e.address = address;
    e.sessionId = m_sessionId;
    return e;
}

std::string VertxEventBus::sendOrPub(const std::string& address, const zq::JsonObjectV2& body,
                                     ReplyHandler replyHandler) {
    if (!isOpen() || keepDisconnected() || useRestApi()) {
        if (!replyHandler)
            return {};
        // Several of these can hold at once; the most lasting cause is named first, so REST mode
        // is reported even though the bus is also not open.
        const char* reason = useRestApi()         ? "the event bus is off in REST mode"
                             : keepDisconnected() ? "the event bus client is held disconnected"
                                                  : "the event bus is not open";
        throw RequestNotSentError(address, reason);
    }
    EventBusEnvelope e = envelope(EventBusEnvelope::Type::Send, address);
    e.body = body;
    std::string replyAddress;
    if (replyHandler) {
        replyAddress = m_uuids->newUuid();
        e.replyAddress = replyAddress;
        forgetReplyHandler(replyAddress); // a UUID is never reused, but be exact
        // The handler is filed before the envelope is sent, because a transport may deliver the
        // reply from within send(). The two zeros mean no reply data yet and no timer yet.
        m_replyHandlers.insert_or_assign(
            replyAddress, Pending{std::move(replyHandler), address, m_scheduler->nowMs(), 0, 0});
        // Announces the step from none to one outstanding request; forgetReplyHandler() announces
        // the step back to none. Further requests in between are not announced here.
        if (m_replyHandlers.size() == 1)
            sendEventBusWaiting();
    }
    bool sent = false;
    try {
        sent = sendString(e);
    } catch (...) {
        // Nothing went out, so nothing will answer: do not keep the handler.
        if (!replyAddress.empty())
            forgetReplyHandler(replyAddress);
        throw;
    }
    if (!sent && !replyAddress.empty()) {
        forgetReplyHandler(replyAddress);
        throw RequestNotSentError(address, "the transport has no live session");
    }
    // The reply may already have been handled during the send, and then no timer must be started
    // for it.
    if (!replyAddress.empty() && m_replyHandlers.contains(replyAddress))
        armReplyTimer(replyAddress, m_replyTimeout);
    return replyAddress;
}

void VertxEventBus::forgetReplyHandler(const std::string& replyAddress) {
    auto it = m_replyHandlers.find(replyAddress);
    if (it == m_replyHandlers.end())
        return;
    m_scheduler->cancel(it->second.timer);
    m_replyHandlers.erase(it);
    replyForgotten(replyAddress);
    if (m_replyHandlers.empty())
        sendEventBusWaiting(); // back to none outstanding
}

// The handler is moved out and its entry removed before it is told, so it may send a new request
// at once, and a second cancel for the same address finds nothing.
void VertxEventBus::cancelRequest(const std::string& replyAddress, std::exception_ptr error) {
    auto it = m_replyHandlers.find(replyAddress);
    if (it == m_replyHandlers.end())
        return;
    ReplyHandler handler = std::move(it->second.handler);
    forgetReplyHandler(replyAddress);
    handler.lost(std::move(error));
}

void VertxEventBus::noteReplyData(const std::string& replyAddress) {
    if (auto it = m_replyHandlers.find(replyAddress); it != m_replyHandlers.end())
        it->second.lastDataMs = m_scheduler->nowMs();
}

void VertxEventBus::armReplyTimer(const std::string& replyAddress,
                                  std::chrono::milliseconds delay) {
    auto it = m_replyHandlers.find(replyAddress);
    if (it == m_replyHandlers.end())
        return;
    it->second.timer = m_scheduler->singleShot(
        delay, guard([replyAddress](VertxEventBus& bus) { bus.onReplyTimer(replyAddress); }));
}

void VertxEventBus::onReplyTimer(const std::string& replyAddress) {
    auto it = m_replyHandlers.find(replyAddress);
    if (it == m_replyHandlers.end())
        return;
    // This timer has fired, so its handle is dropped before anything could try to cancel it.
    it->second.timer = 0;
    // Data of its reply still arriving (a large reply) extends the wait.
    const std::int64_t since = std::max(it->second.sentMs, it->second.lastDataMs);
    const std::int64_t idle = m_scheduler->nowMs() - since;
    // With a time-out of 60000 ms, a request sent at 0 and last data at 45000, the timer firing at
    // 60000 finds 15000 ms idle and is set again for 45000 ms. It then fires at 105000, exactly
    // 60000 ms after that data. Noting data therefore never has to touch the timer.
    if (idle < m_replyTimeout.count()) {
        armReplyTimer(replyAddress, std::chrono::milliseconds(m_replyTimeout.count() - idle));
        return;
    }
    // The entry is taken out before the handler hears of the failure, so the outstanding count is
    // already right and a retry from inside the handler starts cleanly.
    Pending pending = std::move(it->second);
    m_replyHandlers.erase(it);
    replyForgotten(replyAddress);
    logger().warning("No reply from " + pending.address + " within " +
                     std::to_string(m_replyTimeout.count() / 1000) + " s");
    if (m_replyHandlers.empty())
        sendEventBusWaiting();
    pending.handler.lost(std::make_exception_ptr(RequestTimeoutError(
        pending.address, m_replyTimeout.count() / 1000, livenessChecked())));
}

// The text is built here only to be measured; the transport receives the typed envelope. An
// envelope of exactly kMaxFrameBytes passes, one byte more throws before anything is sent.
bool VertxEventBus::sendString(const EventBusEnvelope& envelope) {
    const std::size_t size = envelope.toJson().size(); // UTF-8 bytes
    if (size > kMaxFrameBytes)
        throw WebsocketFrameTooLargeException("Message is " + std::to_string(size) +
                                              " bytes. Max length is " +
                                              std::to_string(kMaxFrameBytes) + ".");
    return send(envelope);
}

void VertxEventBus::sendEventBusWaiting() {
    localBus().vertxEventBusWaitingEventHandling().FireVertxEventBusWaiting();
}

// An answer is an ordinary send to the reply address, so it follows the rules of sendOrPub(): when
// the bus is not open it is dropped silently, or throws if a handler for a further reply was
// given.
ReplyFunction VertxEventBus::replyFunctionFor(const std::string& replyAddress) {
    // A handler may keep it: once the client is gone, it sends nothing.
    return guard(
        [replyAddress](VertxEventBus& bus, const zq::JsonObjectV2& body, ReplyHandler handler) {
            bus.sendOrPub(replyAddress, body, std::move(handler));
        });
}

void VertxEventBus::ON_Message(zq::JsonObjectV2 message) {
    if (useRestApi())
        return;
    const zq::JsonValue rawBody = message.get("body");
    const std::optional<zq::JsonObjectV2> body = bodyOf(rawBody);
    if (rawBody.isString())
        message.set("body", *body);
    const std::string address = message.getString("address");
    // "sender" is read only when the "replyAddress" key is absent. A blank address leaves the
    // reply function empty, which tells handlers that no answer is expected.
    std::string replyAddress = message.containsKey("replyAddress")
                                   ? message.getString("replyAddress")
                                   : message.getString("sender");
    ReplyFunction reply;
    if (!isBlank(replyAddress))
        reply = replyFunctionFor(replyAddress);

    // Registered handlers take precedence: a message to an address with handlers is never treated
    // as a reply.
    if (auto it = m_handlers.find(address); it != m_handlers.end()) {
        const std::vector<Registered> handlers = it->second; // a handler may change the set
        dispatchToHandlers(address, body.value_or(zq::JsonObjectV2()), reply, handlers);
        return;
    }

    // A reply to one of our requests.
    if (m_replyHandlers.size() == 1)
        sendEventBusWaiting();
    ReplyHandler handler;
    std::string requestAddress;
    if (auto it = m_replyHandlers.find(address); it != m_replyHandlers.end()) {
        m_scheduler->cancel(it->second.timer);
        // Handler and address are moved out and the entry erased before the call, so the handler
        // may send, cancel or clear without disturbing an entry in use, and a second reply finds
        // nothing.
        handler = std::move(it->second.handler);
        requestAddress = std::move(it->second.address);
        m_replyHandlers.erase(it);
        replyForgotten(address);
    }
    if (!handler)
        return; // a late or second reply, or one after a clear
    try {
        handler.reply(body, reply);
    } catch (const std::runtime_error& e) {
        const std::string fail = "[FAIL] " + requestAddress;
        const std::string bodyLine = zq::quoteForLog("[BODY]", bodyText(body));
        logger().severe(e.what());
        logger().finest(fail);
        logger().finest(bodyLine);
        // The "#2" marks a failure in a reply handler, while dispatchToHandlers() uses "#1" for
        // registered handlers. Only std::runtime_error is reported this way; other exceptions pass
        // on to the caller.
        localBus().errorEventHandling().FireFatalError(e.what(),
                                                       "#2\n\n\n" + fail + "\n\n\n" + bodyLine);
    }
}

void VertxEventBus::dispatchToHandlers(const std::string& address, const zq::JsonObjectV2& body,
                                       const ReplyFunction& reply,
                                       const std::vector<Registered>& handlers) {
    const Converter* converter = nullptr;
    if (auto it = m_converters.find(address); it != m_converters.end()) {
        converter = &it->second;
    } else if (auto dot = address.rfind('.'); dot != std::string::npos) {
        // Only one level is tried: for "a.b.c" the converter of "a.b" serves, that of "a" does
        // not.
        if (auto parent = m_converters.find(address.substr(0, dot)); parent != m_converters.end())
            converter = &parent->second;
    }
    // A copy, because a handler may replace or clear the converters while the loop is still
    // running.
    const Converter convert = converter ? *converter : Converter();
    for (const auto& registered : handlers) {
        // The try sits inside the loop, so a std::runtime_error from one handler does not keep the
        // message from the next.
        try {
            if (!convert) {
                registered.handler(zq::JsonValue(body), reply);
                continue;
            }
            // A body whose "result" and "status" are both null is converted whole. Otherwise only
            // "result" is converted: {"result": 5} gives 5, and a body with just a status gives
            // null.
            const bool plain = body.get("result").isNull() && body.get("status").isNull();
            const zq::JsonValue value = convert(plain ? zq::JsonValue(body) : body.get("result"));
            // With a converter the handler can call its reply function without testing it; without
            // one it may get an empty function.
            static const ReplyFunction ignore = [](const zq::JsonObjectV2&, ReplyHandler) {};
            registered.handler(value, reply ? reply : ignore);
        } catch (const std::runtime_error& e) {
            const std::string text = body.toString();
            logger().severe(zq::quoteForLog("[BODY]", text), e.what());
            localBus().errorEventHandling().FireFatalError(
                e.what(), "#1\n\n\n" + zq::quoteForLog("Body", text));
        }
    }
}

void VertxEventBus::ON_Close() {
    // Losing a session that was being closed on purpose ends in Held, and scheduleReconnect() then
    // returns without asking the policy.
    if (openFlag())
        transition(m_state == ConnectionState::Disconnecting ? ConnectionState::Held
                                                              : ConnectionState::Closed);
    scheduleReconnect();
}

void VertxEventBus::ON_Closed() {
    if (openFlag())
        transition(m_state == ConnectionState::Disconnecting ? ConnectionState::Held
                                                              : ConnectionState::Closed);
}

void VertxEventBus::scheduleReconnect() {
    if (keepDisconnected() || useRestApi())
        return;
    // The policy's listener announces the attempt, or gives up.
    const auto delay = m_reconnect->nextAttempt();
    if (!delay)
        return;
    transition(ConnectionState::Closed); // ends a pending timer
    transition(ConnectionState::Reconnecting);
    m_reconnectTimer = m_scheduler->singleShot(*delay, guard([](VertxEventBus& bus) {
        bus.m_reconnectTimer = 0; // spent
        // The handle is already 0, so leaving Reconnecting does not cancel the timer whose
        // callback is running.
        bus.transition(ConnectionState::Closed);
        bus.initWebSocket();
    }));
}

void VertxEventBus::reconnectDecided() {
    localBus().webSocketEventHandling().FireWebSocketReconnectAttempt();
}

void VertxEventBus::reconnectGivenUp() {
    auto& sockets = localBus().webSocketEventHandling();
    sockets.FireWebSocketDisconnected();
    sockets.FireWebSocketReconnectFailed();
    // The disconnect() of this class changes the state only when isOpen() holds, so Held is set
    // here to cover a session that is already gone.
    transition(ConnectionState::Held);
    disconnect(); // the transport's: it stops its own client too
}

void VertxEventBus::doClear() {
    // Walks the live table, so a transport's send() must not remove handlers from within this
    // loop. When the bus is not open, nothing is sent for these addresses.
    for (const auto& [address, handlers] : m_handlers)
        unregister(address);
    m_handlers.clear();
    m_converters.clear();
    cancelOutstanding("the event bus client cleared its tables");
    // The state is Open and the tables are empty before the events go out, so a listener of the
    // connected event can register its handlers afresh. Earlier handlers and converters do not
    // survive.
    transition(ConnectionState::Open);
    m_reconnect->reset();
    auto& sockets = localBus().webSocketEventHandling();
    sockets.FireWebSocketDisconnected();
    sockets.FireWebSocketConnected();
}

void VertxEventBus::cancelOutstanding(const std::string& reason) {
    // The table is emptied before any handler is told, so a request sent from within one lands in
    // the new table and is not failed along with the old ones.
    auto pending = std::exchange(m_replyHandlers, {});
    for (auto& [replyAddress, request] : pending) {
        m_scheduler->cancel(request.timer);
        replyForgotten(replyAddress);
        request.handler.lost(
            std::make_exception_ptr(RequestAbandonedError(request.address, reason)));
    }
}

void VertxEventBus::unregister(const std::string& address) {
    sendCommand(address);
}

// Sends an unregister envelope and no other kind; when the bus is not open or is held, it is
// skipped silently.
void VertxEventBus::sendCommand(const std::string& address) {
    if (!isOpen() || keepDisconnected())
        return;
    sendString(envelope(EventBusEnvelope::Type::Unregister, address));
}

void VertxEventBus::disconnect() {
    // Read once at the start, because the steps below can change the answer and the last check
    // needs the original one.
    const bool wasOpen = isOpen();
    if (wasOpen) {
        sendString(envelope(EventBusEnvelope::Type::Send, "/close/"));
        // This leaves the state Open, so Disconnecting can only follow it. The session id is reset
        // later still, since the unregister envelopes sent here carry it.
        doClear();
        transition(ConnectionState::Disconnecting); // ends a pending reconnect
        m_sessionId.reset();
        // Listeners of the events published by doClear() may have registered or sent again
        // meanwhile, so the tables are emptied a second time.
        m_handlers.clear();
        m_converters.clear();
        cancelOutstanding("the event bus client disconnected");
    }
    if (wasOpen && useRestApi())
        return;
    localBus().userEventHandling().FireUserLoggedOut();
}

VertxEventBus::HandlerId VertxEventBus::registerHandler(const std::string& address,
                                                        MessageHandler handler) {
    // Ids start at 1 and are shared by all addresses, so an id is not handed out twice.
    const HandlerId id = m_nextHandlerId++;
    auto& list = m_handlers[address];
    const bool first = list.empty();
    list.push_back({id, std::move(handler)});
    // Only the first handler of an address subscribes; later ones share that subscription. While
    // the bus is not open the handler is just kept in the table.
    if (first && isOpen() && !keepDisconnected() && !useRestApi()) {
        sendString(envelope(EventBusEnvelope::Type::Register, address));
    }
    return id;
}

void VertxEventBus::unregisterHandler(const std::string& address, HandlerId id) {
    auto it = m_handlers.find(address);
    if (it == m_handlers.end())
        return;
    // An id not found here removes nothing, and the address stays registered as long as another
    // handler remains.
    std::erase_if(it->second, [id](const Registered& r) { return r.id == id; });
    if (it->second.empty()) {
        m_handlers.erase(it);
        unregister(address);
    }
}

// Replaces an earlier converter of the address. An empty converter still hides the one of the
// parent address, so bodies then arrive unconverted.
void VertxEventBus::setConverter(const std::string& address, Converter converter) {
    m_converters.insert_or_assign(address, std::move(converter));
}

} // namespace talvik
