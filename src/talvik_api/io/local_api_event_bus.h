#pragma once

#include "core/logger.h"
#include "talvik_api/io/local_api_events.h"

#include <QObject>
#include <compare>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace talvik {

class ErrorEventHandling;
class UserEventHandling;
class VertxEventBusWaitingEventHandling;
class WebSocketEventHandling;

/// One subscription to the local bus. Cancelling it (directly or through
/// LocalApiEventBus::disconnect) stops every delivery that has not run yet.
class LocalApiSubscription {
public:
    bool isActive() const { return m_active; }
    void cancel() { m_active = false; }

private:
    friend class LocalApiEventBus;
    std::string m_handlerName;
    std::function<void(const void*)> m_deliver;
    bool m_active = true;
};

/// The in-process publish/subscribe hub of the backend client.
///
/// A subscription names one event type and is keyed by its owner (the
/// subscribing object, by identity) and a handler name, such as
/// `bus.connect<WebSocketConnectedEvent>(this, "EB_WebSocketConnected", fn)`.
/// Subscribing the same (owner, handler name) pair again replaces the earlier
/// subscription. `fire` never calls a handler itself: each subscription alive
/// when the event is published receives it later, by a queued call on the
/// event loop, in the order of publication; a subscription cancelled before
/// that gets nothing. A handler's failure is logged and goes no further.
///
/// When the owner is a QObject, its subscriptions end with it.
/// Publishers and subscribers normally go through the four façades.
class LocalApiEventBus {
public:
    using SubscriptionHandle = std::shared_ptr<LocalApiSubscription>;

    LocalApiEventBus();
    ~LocalApiEventBus();
    LocalApiEventBus(const LocalApiEventBus&) = delete;
    LocalApiEventBus& operator=(const LocalApiEventBus&) = delete;

    /// Subscribes `handler` (callable with `const Event&`, or with nothing;
    /// its result is ignored) for events of type Event.
    template <class Event, class Owner, class Handler>
    SubscriptionHandle connect(Owner* owner, std::string handlerName, Handler handler) {
        static_assert(std::is_invocable_v<Handler&, const Event&> || std::is_invocable_v<Handler&>,
                      "the handler takes the event or nothing");
        std::function<void(const void*)> deliver =
            [h = std::move(handler)](const void* event) mutable {
                if constexpr (std::is_invocable_v<Handler&, const Event&>)
                    (void)h(*static_cast<const Event*>(event));
                else
                    (void)h();
            };
        const QObject* qobject = nullptr;
        if constexpr (std::is_base_of_v<QObject, Owner>)
            qobject = owner;
        return connectErased(std::type_index(typeid(Event)), identityOf(owner),
                             describeOwner(owner), std::move(handlerName), std::move(deliver),
                             qobject);
    }

    /// Ends the subscription of the (owner, handler name) pair, if there is one.
    template <class Owner> void disconnect(const Owner* owner, std::string_view handlerName) {
        disconnectErased(identityOf(owner), handlerName);
    }

    /// Publishes an event; returns at once.
    template <class Event> void fire(Event event) {
        fireErased(std::type_index(typeid(Event)), std::make_shared<const Event>(std::move(event)));
    }

    /// Number of live (owner, handler name) subscriptions.
    std::size_t listenerCount() const { return m_handlerMap.size(); }

    ErrorEventHandling& errorEventHandling() { return *m_errorEventHandling; }
    UserEventHandling& userEventHandling() { return *m_userEventHandling; }
    VertxEventBusWaitingEventHandling& vertxEventBusWaitingEventHandling() {
        return *m_vertxEventBusWaitingEventHandling;
    }
    WebSocketEventHandling& webSocketEventHandling() { return *m_webSocketEventHandling; }

private:
    struct Key {
        const void* owner;
        std::string handlerName;
        auto operator<=>(const Key&) const = default;
    };

    template <class Owner> static const void* identityOf(const Owner* owner) {
        if constexpr (std::is_polymorphic_v<Owner>)
            return owner ? dynamic_cast<const void*>(owner) : nullptr;
        else
            return owner;
    }
    template <class Owner> static std::string describeOwner(const Owner* owner) {
        if constexpr (std::is_polymorphic_v<Owner>)
            return owner ? describe(typeid(*owner), identityOf(owner)) : "null";
        else
            return describe(typeid(Owner), owner);
    }
    static std::string describe(const std::type_info& type, const void* address);
    static std::size_t printableKey(const void* owner, std::string_view handlerName);

    SubscriptionHandle connectErased(std::type_index type, const void* owner, std::string ownerText,
                                     std::string handlerName,
                                     std::function<void(const void*)> deliver,
                                     const QObject* qobjectOwner);
    void disconnectErased(const void* owner, std::string_view handlerName);
    void disconnectOwner(const void* owner);
    void fireErased(std::type_index type, std::shared_ptr<const void> event);

    std::map<Key, SubscriptionHandle> m_handlerMap;
    std::map<const void*, QMetaObject::Connection> m_ownerWatches; // QObject owners
    std::unordered_map<std::type_index, std::vector<SubscriptionHandle>> m_subscribers;
    std::unique_ptr<QObject> m_context; // queued deliveries die with the bus
    zq::Logger& m_logger;
    std::unique_ptr<ErrorEventHandling> m_errorEventHandling;
    std::unique_ptr<UserEventHandling> m_userEventHandling;
    std::unique_ptr<VertxEventBusWaitingEventHandling> m_vertxEventBusWaitingEventHandling;
    std::unique_ptr<WebSocketEventHandling> m_webSocketEventHandling;
};

} // namespace talvik

#include "talvik_api/io/handlers/error_event_handling.h"
#include "talvik_api/io/handlers/user_event_handling.h"
#include "talvik_api/io/handlers/vertx_event_bus_waiting_event_handling.h"
#include "talvik_api/io/handlers/web_socket_event_handling.h"
