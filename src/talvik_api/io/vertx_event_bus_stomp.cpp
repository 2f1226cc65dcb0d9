#include "talvik_api/io/vertx_event_bus_stomp.h"

#include "core/limits.h"
#include "core/logger.h"
#include "core/tracer.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <source_location>

namespace talvik {

namespace {

// The bridge's bodies are UTF-8 JSON.
const QByteArray kBodyContentType = QByteArrayLiteral("application/json; charset=utf-8");

using zq::ZQTracerMixin;

QByteArray bytes(const std::string& s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}

// The body of an envelope as the compact JSON text of a SEND frame.
QByteArray sendBody(const EventBusEnvelope& envelope) {
    return envelope.body ? bytes(envelope.body->toString()) : QByteArrayLiteral("{}");
}

} // namespace

// Takes the body of a reply's MESSAGE as it arrives: into the request's reply
// stream when it has one, else into a buffer of its own (at most what a reply
// held whole may take, and the frame limit). Each piece tells the client that
// this reply is still coming, so its time-out counts from there. A reply
// subscription carries one reply: a second MESSAGE on it is ignored, even one
// that arrives in the same read as the first one's end.
class VertxEventBusSTOMP::ReplyBodySink : public stomp::BodySink {
public:
    /// `noteData`: tells the bus that data of the reply came (guarded: the
    /// sink may outlive the bus while the frame decoder still holds it).
    ReplyBodySink(std::function<void()> noteData, std::string address,
                  std::shared_ptr<ReplyStream> stream, qsizetype maxFrame)
        : m_noteData(std::move(noteData)), m_address(std::move(address)),
          m_stream(std::move(stream)), m_maxFrame(maxFrame),
          m_maxBuffered(std::min<qsizetype>(maxFrame, wholeReplyLimits(m_address).bodyBytes)) {}

    void begin(const stomp::Frame&, qsizetype length) override {
        if (m_begun)
            return;
        m_begun = true;
        m_noteData();
        if (m_stream)
            guarded([&] { m_stream->begin(length, kBodyContentType); });
        else if (length > m_maxBuffered)
            m_overflow = true;
        else if (length > 0)
            m_buffer.reserve(length);
    }
    void data(QByteArrayView bytes) override {
        if (m_ended)
            return;
        m_noteData();
        if (m_stream) {
            guarded([&] { m_stream->append(bytes); });
        } else if (!m_overflow) {
            if (m_buffer.size() + bytes.size() > m_maxBuffered) {
                m_overflow = true;
                m_buffer = QByteArray();
            } else {
                m_buffer.append(bytes);
            }
        }
    }
    /// The first message's body has come whole: what follows is not its.
    void end() { m_ended = true; }
    bool overflow() const { return m_overflow; }
    /// Why a body too large to hold was not kept.
    std::string overflowMessage() const {
        if (m_maxBuffered < m_maxFrame)
            return "The reply to " + m_address + " could not be read: a reply body larger than " +
                   zq::limits::sizeText(m_maxBuffered);
        return "The reply is larger than the STOMP frame limit of " +
               std::to_string(m_maxBuffered) + " bytes";
    }
    /// The reply object of a body that came through the sink: the stream's,
    /// or the buffered body's. Throws where readWholeReply() does.
    zq::JsonObjectV2 finish() {
        if (m_stream)
            return m_stream->finish();
        return readWholeReply(m_address, bodyText(stomp::Frame(stomp::Command::Message, {}, m_buffer)));
    }
    /// The reply object of a body that came whole in its frame (one without
    /// a content-length): read as it would have been through the sink.
    zq::JsonObjectV2 finishWhole(const stomp::Frame& frame) {
        if (!m_stream)
            return readWholeReply(m_address, bodyText(frame));
        guarded([&] {
            m_stream->begin(frame.body.size(), kBodyContentType);
            m_stream->append(frame.body);
        });
        return m_stream->finish();
    }

private:
    // A failure here must not unwind through the frame decoder: it is logged,
    // and the reply then ends as a body that is not JSON.
    template <class F> void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            VertxEventBusSTOMP::logger().severe("A streamed reply failed", e.what());
        }
    }

    std::function<void()> m_noteData;
    std::string m_address;
    std::shared_ptr<ReplyStream> m_stream;
    qsizetype m_maxFrame;
    qsizetype m_maxBuffered;
    QByteArray m_buffer;
    bool m_begun = false;
    bool m_ended = false;
    bool m_overflow = false;
};

VertxEventBusSTOMP::VertxEventBusSTOMP(const ClientContext& context,
                                       std::shared_ptr<zq::Scheduler> scheduler)
    : VertxEventBus(context, std::move(scheduler)) {}

VertxEventBusSTOMP::~VertxEventBusSTOMP() {
    endLife();
    this->scheduler().cancel(m_reportTimer);
}

zq::Logger& VertxEventBusSTOMP::logger() {
    return zq::Logger::named("VertxEventBusSTOMP");
}

std::string VertxEventBusSTOMP::replyAddress(const std::string& address) {
    return kReplyPrefix + address;
}

QString VertxEventBusSTOMP::rewriteSocketUrl(const QString& url) {
    const auto rest = [&url] { return url.mid(url.indexOf(QLatin1Char(':'))); };
    if (url.startsWith(QLatin1String("https"), Qt::CaseInsensitive))
        return QLatin1String("wss") + rest();
    if (url.startsWith(QLatin1String("http"), Qt::CaseInsensitive))
        return QLatin1String("ws") + rest();
    return url;
}

zq::JsonObjectV2 VertxEventBusSTOMP::frameToJson(const stomp::Frame& frame) {
    zq::JsonObjectV2 json;
    // An empty body is shown as null here, unlike in bodyText(), so a log tells it from a body
    // that really was "{}".
    if (frame.body.isEmpty())
        json.set("body", zq::JsonValue());
    else
        json.set("body", bodyText(frame).toStdString());
    json.set("command", frame.command.toStdString());
    zq::JsonObjectV2 headers;
    for (const auto& [name, value] : frame.headers)
        if (!headers.containsKey(name.toStdString())) // the first occurrence wins
            headers.set(name.toStdString(), value.toStdString());
    json.set("headers", headers);
    return json;
}

std::string VertxEventBusSTOMP::shortErrorMessage(const std::string& printable) {
    const auto question = printable.find('?');
    const auto hash = printable.find('#');
    // Both marks are needed for the cut; with only one of them the text is returned whole,
    // including anything before a ": ".
    if (question == std::string::npos || hash == std::string::npos)
        return printable;
    std::string message = printable.substr(0, question) + printable.substr(hash + 1);
    if (auto colon = message.find(": "); colon != std::string::npos)
        message = message.substr(colon + 2);
    return message;
}

QByteArray VertxEventBusSTOMP::bodyText(const stomp::Frame& frame) {
    if (frame.body.isEmpty())
        return QByteArrayLiteral("{}");
    // Read as a streamed body is, so that both give the same text.
    return rest::decodeBody(frame.body, kBodyContentType);
}

QByteArray VertxEventBusSTOMP::sessionIdBytes() const {
    // Without a session id the header is still sent, with an empty value.
    return sessionId() ? bytes(*sessionId()) : QByteArray("");
}

// Used for subscriptions and SEND frames alike. The session id is read at each call, so a frame
// carries the id that is current when it is made.
stomp::Headers VertxEventBusSTOMP::frameHeaders() const {
    return {{"proto", "stomp"}, {"sessionId", sessionIdBytes()}};
}

bool VertxEventBusSTOMP::isOpen() const {
    if (m_client && openFlag())
        return true;
    if (!useRestApi())
        return false;
    return userModel().isNotEmpty();
}

void VertxEventBusSTOMP::connect_(const QString& socketUrl) {
    const stomp::Headers session{{"sessionId", sessionIdBytes()}};
    stomp::StompConfig config;
    config.url = QUrl(rewriteSocketUrl(socketUrl));
    config.reconnect = reconnectPolicyPtr();
    config.heartbeatOutgoing = m_heartbeatOutgoing;
    config.heartbeatIncoming = m_heartbeatIncoming;
    config.connectionTimeout = m_connectionTimeout;
    config.connectHeaders = session;
    config.handshakeHeaders = session;
    config.scheduler = schedulerPtr();
    config.beforeConnect = [] {};
    using Frame = stomp::Frame;
    using Self = VertxEventBusSTOMP;
    const std::uint64_t number = ++m_clientNumber;
    config.onConnect = guard(number, [](Self& bus, const Frame& f) { bus.ON_Connect(f); });
    config.onDisconnect = guard(number, [](Self& bus, const Frame& f) { bus.ON_Disconnect(f); });
    config.onStompError = guard(number, [](Self& bus, const Frame& f) { bus.ON_StompError(f); });
    config.onUnhandledFrame =
        guard(number, [](Self& bus, const Frame& f) { bus.ON_UnhandledFrame(f); });
    config.onUnhandledMessage =
        guard(number, [](Self& bus, const Frame& f) { bus.ON_UnhandledMessage(f); });
    config.onUnhandledReceipt =
        guard(number, [](Self& bus, const Frame& f) { bus.ON_UnhandledReceipt(f); });
    config.onWebSocketError =
        guard(number, [](Self& bus, const stomp::WebSocketError& e) { bus.ON_WebSocketError(e); });
    config.onWebSocketDone =
        guard(number, [](Self& bus, const stomp::CloseInfo& i) { bus.ON_WebSocketDone(i); });
    config.onDebugMessage =
        guard(number, [](Self& bus, const QString& m) { bus.ON_DebugMessage(m); });
    // A client still here from an earlier connect is closed with its
    // replacement, so that it cannot reconnect behind our back.
    auto client = std::make_unique<stomp::StompClient>(std::move(config));
    client->activate();
    m_client = std::move(client);
}

bool VertxEventBusSTOMP::livenessChecked() const {
    // Without incoming heart-beats a silent connection cannot be told from a dead one, so being
    // connected is not enough.
    return m_client && m_client->connected() && m_client->incomingHeartbeatMs() > 0;
}

void VertxEventBusSTOMP::replyForgotten(const std::string& replyAddress) {
    const auto it = m_replies.find(replyAddress);
    if (it == m_replies.end())
        return;
    // The entry leaves the map before the call, so anything that comes back here for the same
    // address finds nothing and the subscription ends once. ON_Reply() keeps the same order.
    auto unsubscribe = std::move(it->second);
    m_replies.erase(it);
    unsubscribe();
}

void VertxEventBusSTOMP::ON_Reply(const std::string& replyAddress,
                                  const std::shared_ptr<ReplyBodySink>& sink,
                                  const stomp::Frame& frame) {
    const auto it = m_replies.find(replyAddress);
    if (it == m_replies.end())
        return; // a second message on the destination, or the request went
    auto unsubscribe = std::move(it->second);
    m_replies.erase(it);
    sink->end();
    unsubscribe();
    if (frame.streamedBody && sink->overflow()) {
        cancelRequest(replyAddress,
                      std::make_exception_ptr(stomp::FrameError(sink->overflowMessage())));
        return;
    }
    zq::JsonObjectV2 body;
    try {
        body = frame.streamedBody ? sink->finish() : sink->finishWhole(frame);
    } catch (const zq::Error&) {
        // A reply past a limit fails its request, naming the limit.
        cancelRequest(replyAddress, std::current_exception());
        return;
    }
    zq::JsonObjectV2 message;
    message.set("body", body);
    message.set("address", replyAddress);
    ON_Message(message);
}

bool VertxEventBusSTOMP::send(const EventBusEnvelope& envelope) {
    if (!m_client || !isOpen() || !m_client->connected())
        return false;
    using Type = EventBusEnvelope::Type;
    const std::string& address = envelope.address;

    if (envelope.type == Type::Register) {
        auto unsubscribe = m_client->subscribe(
            bytes(address),
            guard(m_clientNumber,
                  [](VertxEventBusSTOMP& bus, const stomp::Frame& frame) {
                      const zq::JsonObjectV2 body =
                          zq::JsonObjectV2::fromJsonBytes(bodyText(frame));
                      zq::JsonObjectV2 message;
                      message.set("body", body);
                      message.set("address", frame.headerValue("destination", "").toStdString());
                      bus.ON_Message(message);
                  }),
            frameHeaders());
        m_subscriptions.insert_or_assign(address, std::move(unsubscribe));
        return true;
    }
    if (envelope.type == Type::Unregister) {
        if (auto it = m_subscriptions.find(address); it != m_subscriptions.end()) {
            auto unsubscribe = std::move(it->second);
            m_subscriptions.erase(it);
            unsubscribe();
        }
        return true;
    }

    const std::string reply = envelope.replyAddress.value_or("");
    if (envelope.replyAddress && hasReplyHandler(reply)) {
        // The reply destination lives until its first message, and its body
        // goes to a sink as it arrives.
        auto sink = std::make_shared<ReplyBodySink>(
            guard(m_clientNumber, [reply](VertxEventBusSTOMP& bus) { bus.noteReplyData(reply); }),
            address, replyStream(reply), m_client->config().maxFrameSize);
        auto unsubscribe = m_client->subscribe(
            bytes(replyAddress(reply)),
            guard(m_clientNumber,
                  [reply, sink](VertxEventBusSTOMP& bus, const stomp::Frame& frame) {
                      bus.ON_Reply(reply, sink, frame);
                  }),
            frameHeaders(), sink);
        m_replies.insert_or_assign(reply, std::move(unsubscribe));
    }
    stomp::Headers headers = frameHeaders();
    headers.emplace_back("reply-address", bytes(replyAddress(reply)));
    m_client->publish(bytes(address), sendBody(envelope), headers);
    return true;
}

void VertxEventBusSTOMP::doClear() {
    VertxEventBus::doClear();
    // Emptying the member first keeps the loop valid if an unsubscribe function leads back to this
    // map. Reply subscriptions leave m_replies through ON_Reply() and replyForgotten() instead.
    auto subscriptions = std::exchange(m_subscriptions, {});
    for (auto& [address, unsubscribe] : subscriptions)
        unsubscribe();
}

void VertxEventBusSTOMP::disconnect() {
    VertxEventBus::disconnect();
    if (m_client)
        m_client->deactivate();
}

void VertxEventBusSTOMP::ON_Connect(const stomp::Frame&) {
    ZQTracerMixin::trace(logger());
    doClear(); // marks the bus open
}

namespace {

// A frame as a trace record quotes it: its command, header lines and the
// beginning of its body, made only when the record is kept, and never a copy
// of the whole body (a frame may be as large as the frame limit).
// `asJson`: as the members of frameToJson(), else in the frame's own
// one-line form.
void traceFrame(zq::Logger& logger, const stomp::Frame& frame, bool asJson,
                std::source_location caller = std::source_location::current()) {
    if (!logger.isLoggable(zq::Level::INFO))
        return;
    const qsizetype kept = qsizetype(zq::limits::kMaxQuotedBodyBytes) + 4;
    const stomp::Frame head(frame.command, frame.headers, frame.body.left(kept));
    const std::string text =
        asJson ? VertxEventBusSTOMP::frameToJson(head).toString(2) : head.toString().toStdString();
    const std::uint64_t size =
        std::uint64_t(text.size()) + std::uint64_t(frame.body.size() - head.body.size());
    ZQTracerMixin::trace(logger, zq::quoteForLog("Frame", text, size), caller);
}

} // namespace

void VertxEventBusSTOMP::ON_Disconnect(const stomp::Frame& frame) {
    traceFrame(logger(), frame, false);
    // Only a stop of ours sends DISCONNECT: the bus is held disconnected by
    // then, and a lost connection is the STOMP client's to reopen.
    ON_Closed();
}

void VertxEventBusSTOMP::ON_StompError(const stomp::Frame& frame) {
    traceFrame(logger(), frame, true);
}

void VertxEventBusSTOMP::ON_UnhandledFrame(const stomp::Frame& frame) {
    traceFrame(logger(), frame, false);
}

void VertxEventBusSTOMP::ON_UnhandledMessage(const stomp::Frame&) {}

void VertxEventBusSTOMP::ON_UnhandledReceipt(const stomp::Frame& frame) {
    ON_UnhandledFrame(frame);
}

void VertxEventBusSTOMP::ON_WebSocketError(const stomp::WebSocketError& error) {
    const std::string printable = error.toString().toStdString();
    ZQTracerMixin::trace(logger(), printable);
    disconnect();
    if (error.code == QAbstractSocket::SslHandshakeFailedError) {
        // A server that fails the TLS check is not used over REST either.
        localBus().fire(WebSocketTlsFailedEvent{error.message.toStdString()});
        return;
    }
    configuration().setUseRestApi(true);
    localBus().fire(WebSocketFellBackEvent{error.message.toStdString()});
    connect(sessionId().value_or(""));
    // Report once the switch has settled.
    scheduler().cancel(m_reportTimer);
    m_pendingReport = shortErrorMessage(printable);
    m_reportTimer = scheduler().singleShot(
        std::chrono::seconds(1), guard(std::nullopt, [](VertxEventBusSTOMP& bus) {
            bus.m_reportTimer = 0;
            bus.reportWebSocketError(std::exchange(bus.m_pendingReport, {}));
        }));
}

void VertxEventBusSTOMP::flushErrorReport() {
    if (m_reportTimer == 0)
        return;
    // Stops the timer before reporting, so the same error is not reported twice.
    scheduler().cancel(m_reportTimer);
    m_reportTimer = 0;
    reportWebSocketError(std::exchange(m_pendingReport, {}));
}

void VertxEventBusSTOMP::reportWebSocketError(const std::string& message) {
    localBus().errorEventHandling().FireFatalError(
        kWebSocketErrorTitle,
        "The WebSocket failed; requests go to the REST gateway from now on. " + message);
}

void VertxEventBusSTOMP::ON_WebSocketDone(const stomp::CloseInfo&) {
    // The open flag is not set here; send() notices the lost session through the client's
    // connected().
    ZQTracerMixin::trace(logger());
    // The reply subscriptions ended with the WebSocket: nothing will answer
    // the requests still waiting, so they fail now rather than at the next
    // session, and their callers can try again.
    if (outstandingReplies() > 0)
        cancelOutstanding("the WebSocket closed");
}

void VertxEventBusSTOMP::ON_DebugMessage(const QString&) {}

} // namespace talvik
