#include "talvik_api/io/vertx_event_bus_stomp.h"

#include "core/logger.h"
#include "core/service_registry.h"
#include "core/tracer.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

namespace talvik {

namespace {

// The bridge's bodies are UTF-8 JSON.
const QByteArray kBodyContentType = QByteArrayLiteral("application/json; charset=utf-8");

using zq::ZQTracerMixin;

QByteArray bytes(const std::string& s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}

// The "body" member of an envelope as the compact JSON text of a SEND frame.
QByteArray sendBody(const zq::JsonObjectV2& envelope) {
    if (!envelope.containsKey("body"))
        return QByteArrayLiteral("{}");
    const zq::JsonValue body = envelope.get("body");
    if (body.isString())
        return bytes(zq::JsonObjectV2::fromJsonString(body.asString()).toString());
    if (body.isJsonObject())
        return bytes(body.asJsonObject().toString());
    return bytes(zq::JsonObjectV2(body).toString());
}

// Puts the body of a reply's MESSAGE into the request's reply stream as it
// arrives. The body is UTF-8, as bodyText() reads it.
class ReplyBodySink : public stomp::BodySink {
public:
    explicit ReplyBodySink(std::shared_ptr<ReplyStream> stream) : m_stream(std::move(stream)) {}
    void begin(const stomp::Frame&, qsizetype length) override {
        guarded([&] { m_stream->begin(length, kBodyContentType); });
    }
    void data(QByteArrayView bytes) override {
        guarded([&] { m_stream->append(bytes); });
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
    std::shared_ptr<ReplyStream> m_stream;
};

} // namespace

VertxEventBusSTOMP::VertxEventBusSTOMP(std::shared_ptr<zq::Scheduler> scheduler)
    : VertxEventBus(std::move(scheduler)) {}

VertxEventBusSTOMP::~VertxEventBusSTOMP() {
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
    return sessionId() ? bytes(*sessionId()) : QByteArray("");
}

stomp::Headers VertxEventBusSTOMP::frameHeaders() const {
    return {{"proto", "stomp"}, {"sessionId", sessionIdBytes()}};
}

bool VertxEventBusSTOMP::isOpen() const {
    if (m_client && openFlag())
        return true;
    if (!useRestApi())
        return false;
    return zq::ServiceRegistry::instance().get<ZQApiUserModel>()->isNotEmpty();
}

void VertxEventBusSTOMP::connect_(const QString& socketUrl) {
    const stomp::Headers session{{"sessionId", sessionIdBytes()}};
    stomp::StompConfig config;
    config.url = QUrl(rewriteSocketUrl(socketUrl));
    config.reconnectDelay = std::chrono::seconds(5);
    config.heartbeatOutgoing = std::chrono::seconds(15);
    config.heartbeatIncoming = std::chrono::seconds(15);
    config.connectionTimeout = std::chrono::seconds(15);
    config.connectHeaders = session;
    config.handshakeHeaders = session;
    config.scheduler = schedulerPtr();
    config.beforeConnect = [] {};
    config.onConnect = [this](const stomp::Frame& f) { ON_Connect(f); };
    config.onDisconnect = [this](const stomp::Frame& f) { ON_Disconnect(f); };
    config.onStompError = [this](const stomp::Frame& f) { ON_StompError(f); };
    config.onUnhandledFrame = [this](const stomp::Frame& f) { ON_UnhandledFrame(f); };
    config.onUnhandledMessage = [this](const stomp::Frame& f) { ON_UnhandledMessage(f); };
    config.onUnhandledReceipt = [this](const stomp::Frame& f) { ON_UnhandledReceipt(f); };
    config.onWebSocketError = [this](const stomp::WebSocketError& e) { ON_WebSocketError(e); };
    config.onWebSocketDone = [this](const stomp::CloseInfo& i) { ON_WebSocketDone(i); };
    config.onDebugMessage = [this](const QString& m) { ON_DebugMessage(m); };
    // A client still here from an earlier connect is closed with its
    // replacement, so that it cannot reconnect behind our back.
    auto client = std::make_unique<stomp::StompClient>(std::move(config));
    client->activate();
    m_client = std::move(client);
}

std::optional<std::int64_t> VertxEventBusSTOMP::lastIncomingDataMs() const {
    if (!m_client)
        return std::nullopt;
    return m_client->lastFrameDataMs();
}

bool VertxEventBusSTOMP::send(const std::string& envelopeText) {
    if (!m_client || !isOpen() || !m_client->connected())
        return false;
    const zq::JsonObjectV2 envelope = zq::JsonObjectV2::fromJsonString(envelopeText);
    const std::string type = envelope.getString("type");
    const std::string address = envelope.getString("address");

    if (type == "register") {
        auto unsubscribe = m_client->subscribe(
            bytes(address),
            [this](const stomp::Frame& frame) {
                const zq::JsonObjectV2 body = zq::JsonObjectV2::fromJsonBytes(bodyText(frame));
                zq::JsonObjectV2 message;
                message.set("body", body);
                message.set("address", frame.headerValue("destination", "").toStdString());
                ON_Message(message);
            },
            frameHeaders());
        m_subscriptions.insert_or_assign(address, std::move(unsubscribe));
        return true;
    }
    if (type == "unregister") {
        if (auto it = m_subscriptions.find(address); it != m_subscriptions.end()) {
            auto unsubscribe = std::move(it->second);
            m_subscriptions.erase(it);
            unsubscribe();
        }
        return true;
    }

    const std::string reply = envelope.getString("replyAddress");
    if (type == "send" && envelope.containsKey("replyAddress") && hasReplyHandler(reply)) {
        // The reply destination lives until its first message. A request
        // with a reply stream has the body go there as it arrives.
        std::shared_ptr<ReplyStream> stream = replyStream(reply);
        auto unsubscribe = std::make_shared<stomp::StompClient::Unsubscribe>();
        *unsubscribe = m_client->subscribe(
            bytes(replyAddress(reply)),
            [this, reply, unsubscribe, stream](const stomp::Frame& frame) {
                if (!*unsubscribe)
                    return; // a second message on the same destination
                const QByteArray text = frame.streamedBody ? QByteArray() : bodyText(frame);
                auto end = std::exchange(*unsubscribe, nullptr);
                end();
                const zq::JsonObjectV2 body =
                    frame.streamedBody ? stream->finish() : zq::JsonObjectV2::fromJsonBytes(text);
                zq::JsonObjectV2 message;
                message.set("body", body);
                message.set("address", reply);
                ON_Message(message);
            },
            frameHeaders(), stream ? std::make_shared<ReplyBodySink>(stream) : nullptr);
    }
    stomp::Headers headers = frameHeaders();
    headers.emplace_back("reply-address", bytes(replyAddress(reply)));
    m_client->publish(bytes(address), sendBody(envelope), headers);
    return true;
}

void VertxEventBusSTOMP::doClear() {
    VertxEventBus::doClear();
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
    setOpenFlag(true);
    doClear();
}

void VertxEventBusSTOMP::ON_Disconnect(const stomp::Frame& frame) {
    ZQTracerMixin::trace(logger(), zq::quoteForLog("Frame", frame.toString().toStdString()));
    ON_Close();
}

void VertxEventBusSTOMP::ON_StompError(const stomp::Frame& frame) {
    if (logger().isLoggable(zq::Level::INFO))
        ZQTracerMixin::trace(logger(), zq::quoteForLog("Frame", frameToJson(frame).toString(2)));
}

void VertxEventBusSTOMP::ON_UnhandledFrame(const stomp::Frame& frame) {
    if (logger().isLoggable(zq::Level::INFO))
        ZQTracerMixin::trace(logger(), zq::quoteForLog("Frame", frame.toString().toStdString()));
}

void VertxEventBusSTOMP::ON_UnhandledMessage(const stomp::Frame&) {}

void VertxEventBusSTOMP::ON_UnhandledReceipt(const stomp::Frame& frame) {
    ON_UnhandledFrame(frame);
}

void VertxEventBusSTOMP::ON_WebSocketError(const stomp::WebSocketError& error) {
    const std::string printable = error.toString().toStdString();
    ZQTracerMixin::trace(logger(), printable);
    disconnect();
    auto& registry = zq::ServiceRegistry::instance();
    if (error.code == QAbstractSocket::SslHandshakeFailedError) {
        // A server that fails the TLS check is not used over REST either.
        if (registry.isRegistered<LocalApiEventBus>())
            registry.get<LocalApiEventBus>()->fire(
                WebSocketTlsFailedEvent{error.message.toStdString()});
        return;
    }
    registry.get<IConfiguration>()->setUseRestApi(true);
    VertxEventBus* bus =
        registry.isRegistered<VertxEventBus>() ? registry.get<VertxEventBus>().get() : this;
    bus->connect(bus->sessionId().value_or(""));
    // Report once the switch has settled.
    scheduler().cancel(m_reportTimer);
    m_pendingReport = shortErrorMessage(printable);
    m_reportTimer = scheduler().singleShot(std::chrono::seconds(1), [this] {
        m_reportTimer = 0;
        reportWebSocketError(std::exchange(m_pendingReport, {}));
    });
}

void VertxEventBusSTOMP::flushErrorReport() {
    if (m_reportTimer == 0)
        return;
    scheduler().cancel(m_reportTimer);
    m_reportTimer = 0;
    reportWebSocketError(std::exchange(m_pendingReport, {}));
}

void VertxEventBusSTOMP::reportWebSocketError(const std::string& message) {
    auto& registry = zq::ServiceRegistry::instance();
    if (!registry.isRegistered<LocalApiEventBus>())
        return;
    registry.get<LocalApiEventBus>()->errorEventHandling().FireFatalError(
        kWebSocketErrorTitle,
        "The WebSocket failed; requests go to the REST gateway from now on. " + message);
}

void VertxEventBusSTOMP::ON_WebSocketDone(const stomp::CloseInfo&) {
    ZQTracerMixin::trace(logger());
    // The reply subscriptions ended with the WebSocket: nothing will answer
    // the requests still waiting, so they fail now rather than at the next
    // session, and their callers can try again.
    if (outstandingReplies() > 0)
        cancelOutstanding("the WebSocket closed");
}

void VertxEventBusSTOMP::ON_DebugMessage(const QString&) {}

} // namespace talvik
