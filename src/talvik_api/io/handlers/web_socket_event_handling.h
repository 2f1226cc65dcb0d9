#pragma once

#include "talvik_api/io/local_api_event_bus.h"

#include <string>
#include <utility>

namespace talvik {

/// The connection topic of the local bus.
class WebSocketEventHandling {
public:
    explicit WebSocketEventHandling(LocalApiEventBus& bus) : m_bus(bus) {}

    /// Subscribes (owner, handlerName) to WebSocketConnectedEvent; the same
    /// pair again replaces the earlier subscription.
    template <class Owner, class Handler>
    LocalApiEventBus::SubscriptionHandle OnWebSocketConnected(Owner* owner, std::string handlerName,
                                                              Handler handler) {
        return m_bus.connect<WebSocketConnectedEvent>(owner, std::move(handlerName),
                                                      std::move(handler));
    }

    /// Subscribes (owner, handlerName) to WebSocketDisconnectedEvent.
    template <class Owner, class Handler>
    LocalApiEventBus::SubscriptionHandle
    OnWebSocketDisconnected(Owner* owner, std::string handlerName, Handler handler) {
        return m_bus.connect<WebSocketDisconnectedEvent>(owner, std::move(handlerName),
                                                         std::move(handler));
    }

    void FireWebSocketConnected();
    void FireWebSocketDisconnected();
    void FireWebSocketReconnectAttempt();
    void FireWebSocketReconnectFailed();

private:
    LocalApiEventBus& m_bus;
};

} // namespace talvik
