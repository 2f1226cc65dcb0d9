#pragma once

#include <chrono>

#include "core/json_object_v2.h"
#include "talvik_api/io/stomp/stomp_client.h"
#include "talvik_api/io/vertx_event_bus.h"

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvik {

/// The event bus client over STOMP frames on a WebSocket.
///
/// A request that expects a reply first subscribes to "/toStomp/<reply
/// address>", then sends SEND to the service address with the headers
/// "proto" = "stomp", "sessionId" and "reply-address"; the first MESSAGE on
/// the reply destination ends that subscription and goes to ON_Message as
/// {"body", "address" = reply address}. "register" envelopes subscribe to an
/// address, "unregister" ones end that subscription.
///
/// The STOMP client reopens a WebSocket that closed by itself, when the
/// event bus's reconnect policy says (it gets the bus's policy object, whose
/// decisions the bus announces: WebSocketReconnectAttemptEvent for each
/// reconnect; on giving up, the disconnected and reconnect-failed events, the
/// client held disconnected and stopped); each new session runs doClear().
/// Requests still waiting for a reply when the WebSocket ends fail at once
/// (their reply subscriptions ended with it).
/// A WebSocket error disconnects, switches the process to the REST gateway
/// for good, connects again in REST mode and, one second later, reports the
/// error through the local bus's error topic. A WebSocket that cannot carry a
/// STOMP session counts as an error too: one that could not be opened, that
/// closed before CONNECTED, whose CONNECT was answered by ERROR, or that gave
/// no CONNECTED within the 15 s open time-out. A WebSocket that fails the
/// TLS check (refused certificate, failed handshake) is the exception: the
/// client disconnects, stays off the REST gateway and publishes
/// WebSocketTlsFailedEvent.
class VertxEventBusSTOMP : public VertxEventBus {
public:
    /// Path prefix of reply destinations.
    static constexpr const char* kReplyPrefix = "/toStomp/";
    /// How long the WebSocket and its STOMP session may take to come up.
    static constexpr std::chrono::milliseconds kConnectionTimeout =
        zq::limits::kMaxStompConnectTime;
    /// Title of the fatal-error report made one second after a WebSocket error.
    static constexpr const char* kWebSocketErrorTitle = "WebSocket error";

    /// Reads `context` as VertxEventBus does.
    explicit VertxEventBusSTOMP(const ClientContext& context,
                                std::shared_ptr<zq::Scheduler> scheduler = {});
    ~VertxEventBusSTOMP() override;

    /// True while a STOMP session is up and not closed since; in REST mode,
    /// true exactly while its user model has a signed-in user.
    bool isOpen() const override;
    /// The base clear, then every address subscription ends.
    void doClear() override;
    /// The base disconnect, then the STOMP client, if any, is stopped.
    void disconnect() override;

    /// "/toStomp/" + replyAddress.
    static std::string replyAddress(const std::string& address);
    /// https → wss and http → ws (scheme in any case); other URLs unchanged.
    static QString rewriteSocketUrl(const QString& url);
    /// {"body": text or null, "command", "headers": {...}}.
    static zq::JsonObjectV2 frameToJson(const stomp::Frame& frame);
    /// The short message reported for a WebSocket error: with both "?" and
    /// "#", what precedes the first "?" joined to what follows the first "#",
    /// and of that only what follows its first ": ", if any.
    static std::string shortErrorMessage(const std::string& printable);
    /// The frame's body as UTF-8 text ("{}" when it has none), malformed
    /// sequences replaced by U+FFFD.
    static QByteArray bodyText(const stomp::Frame& frame);

    /// The current STOMP client, or null before the first connect.
    stomp::StompClient* client() const { return m_client.get(); }
    std::size_t addressSubscriptionCount() const { return m_subscriptions.size(); }
    /// Whether the report of a WebSocket error is still waiting for its second.
    bool errorReportPending() const { return m_reportTimer != 0; }
    /// Makes a pending WebSocket-error report now, instead of at its second.
    void flushErrorReport() override;

    /// The heart-beats offered in the next CONNECT (15 s each way unless set
    /// otherwise; 0 turns a direction off).
    void setHeartbeats(std::chrono::milliseconds outgoing, std::chrono::milliseconds incoming) {
        m_heartbeatOutgoing = outgoing;
        m_heartbeatIncoming = incoming;
    }

    /// How long the WebSocket and its STOMP session may take to come up:
    /// kConnectionTimeout unless set otherwise. Taken at the next connect.
    void setConnectionTimeout(std::chrono::milliseconds timeout) { m_connectionTimeout = timeout; }

    static zq::Logger& logger();

protected:
    void connect_(const QString& socketUrl) override;
    bool send(const EventBusEnvelope& envelope) override;
    bool transportLive() const override { return m_client && m_client->connected(); }
    bool livenessChecked() const override;
    void replyForgotten(const std::string& replyAddress) override;

private:
    class ReplyBodySink;
    void ON_Reply(const std::string& replyAddress, const std::shared_ptr<ReplyBodySink>& sink,
                  const stomp::Frame& frame);
    void ON_Connect(const stomp::Frame& frame);
    void ON_Disconnect(const stomp::Frame& frame);
    void ON_StompError(const stomp::Frame& frame);
    void ON_UnhandledFrame(const stomp::Frame& frame);
    void ON_UnhandledMessage(const stomp::Frame& frame);
    void ON_UnhandledReceipt(const stomp::Frame& frame);
    void ON_WebSocketError(const stomp::WebSocketError& error);
    void ON_WebSocketDone(const stomp::CloseInfo& info);
    void ON_DebugMessage(const QString& message);

    /// The guard of everything this class hands out to run later: `fn`
    /// runs only while this bus lives (VertxEventBus::guard) and, given the
    /// number of a STOMP client (m_clientNumber when it was made), only while
    /// that client is still the current one.
    template <class F> auto guard(std::optional<std::uint64_t> client, F fn) const {
        return VertxEventBus::guard(
            [client, fn = std::move(fn)](VertxEventBus& bus, auto&&... args) {
                auto& self = static_cast<VertxEventBusSTOMP&>(bus);
                if (!client || *client == self.m_clientNumber)
                    fn(self, std::forward<decltype(args)>(args)...);
            });
    }

    void reportWebSocketError(const std::string& message);
    stomp::Headers frameHeaders() const;
    QByteArray sessionIdBytes() const;

    std::unique_ptr<stomp::StompClient> m_client;
    /// Counts the STOMP clients made, so that a call from an earlier one is ignored.
    std::uint64_t m_clientNumber = 0;
    std::map<std::string, stomp::StompClient::Unsubscribe> m_subscriptions;
    /// The reply subscriptions of requests still waiting, by reply address.
    std::map<std::string, stomp::StompClient::Unsubscribe> m_replies;
    zq::Scheduler::Handle m_reportTimer = 0;
    std::string m_pendingReport;
    std::chrono::milliseconds m_heartbeatOutgoing{15'000};
    std::chrono::milliseconds m_heartbeatIncoming{15'000};
    std::chrono::milliseconds m_connectionTimeout{kConnectionTimeout};
};

} // namespace talvik
