/*
 * Publishes connection, user, waiting and fatal-error events on the local bus; a fatal error first
 * goes to the reporter, if one is set, so that a failure there is logged and the event still
 * follows.
 */
#include "core/logger.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <exception>

namespace talvik {

void WebSocketEventHandling::FireWebSocketConnected() {
    m_bus.fire(WebSocketConnectedEvent{});
}

void WebSocketEventHandling::FireWebSocketDisconnected() {
    m_bus.fire(WebSocketDisconnectedEvent{});
}

void WebSocketEventHandling::FireWebSocketReconnectAttempt() {
    m_bus.fire(WebSocketReconnectAttemptEvent{});
}

void WebSocketEventHandling::FireWebSocketReconnectFailed() {
    m_bus.fire(WebSocketReconnectFailedEvent{});
}

void UserEventHandling::FireUserLoggedOut() {
    m_bus.fire(UserLoggedOutEvent{});
}

void VertxEventBusWaitingEventHandling::FireVertxEventBusWaiting() {
    m_bus.fire(VertxEventBusWaitingEvent{});
}

void ErrorEventHandling::FireFatalError(std::string_view /*title*/, std::string_view text) {
    if (m_reporter) {
        FatalErrorReport report;
        // Without a user model both ids stay empty and the report still goes out.
        if (m_user) {
            report.user = m_user->userId();
            report.customer = m_user->customerId();
        }
        std::string details(text);
        details.push_back('\n');
        report.message = safeString(details);
        try {
            m_reporter(report);
        } catch (const std::exception& error) {
            zq::Logger::named("LocalEventBus")
                .finest(std::string("Reporting failed: ") + error.what());
        } catch (...) {
            zq::Logger::named("LocalEventBus").finest("Reporting failed");
        }
    }
    m_bus.fire(FatalErrorEvent{});
}

std::string ErrorEventHandling::safeString(std::string_view text) {
    std::string result;
    // Each replaced bracket grows from one byte to two in UTF-8, so the spare 8 covers eight
    // brackets before the string must grow again. Going byte by byte is fine there, as no byte of
    // a multi-byte character equals an angle bracket.
    result.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '<')
            result += "\u00ab";
        else if (c == '>')
            result += "\u00bb";
        else
            result.push_back(c);
    }
    return result;
}

} // namespace talvik
