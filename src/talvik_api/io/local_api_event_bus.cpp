/*
 * Keeps subscriptions in two indexes that share the same objects: by (owner, handler name) for
 * replacing and ending them, and by event type for publishing. Cancelling only clears a flag. The
 * per-type lists shed cancelled entries at the next connect or fire for that type, and a queued
 * delivery checks the flag again just before each handler. Deliveries and owner watches are tied
 * to the context object, so they stop when the bus goes.
 */
#include "talvik_api/io/local_api_event_bus.h"

#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>

namespace talvik {

LocalApiEventBus::LocalApiEventBus()
    : m_context(std::make_unique<QObject>()), m_logger(zq::Logger::named("LocalEventBus")),
      m_errorEventHandling(std::make_unique<ErrorEventHandling>(*this)),
      m_userEventHandling(std::make_unique<UserEventHandling>(*this)),
      m_vertxEventBusWaitingEventHandling(
          std::make_unique<VertxEventBusWaitingEventHandling>(*this)),
      m_webSocketEventHandling(std::make_unique<WebSocketEventHandling>(*this)) {}

// Cancelling marks handles that callers still hold as inactive. The owner watches go first because
// their lambdas capture this bus.
LocalApiEventBus::~LocalApiEventBus() {
    for (auto& [_, connection] : m_ownerWatches)
        QObject::disconnect(connection);
    for (auto& [_, subscription] : m_handlerMap)
        subscription->cancel();
}

// The demangled name is a malloc buffer that has to be freed, so it is copied into text first. If
// demangling fails, the raw type name is used.
std::string LocalApiEventBus::describe(const std::type_info& type, const void* address) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = status == 0 && readable ? readable : type.name();
    std::free(readable);
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "@%p", address);
    return text + pointer;
}

// Serves log lines only. The handler map compares the full Key, so two pairs with the same hash
// are never confused.
std::size_t LocalApiEventBus::printableKey(const void* owner, std::string_view handlerName) {
    std::size_t h = std::hash<const void*>{}(owner);
    return h ^ (std::hash<std::string_view>{}(handlerName) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                (h >> 2));
}

LocalApiEventBus::SubscriptionHandle
LocalApiEventBus::connectErased(std::type_index type, const void* owner, std::string ownerText,
                                std::string handlerName, std::function<void(const void*)> deliver,
                                const QObject* qobjectOwner) {
    // The key holds no event type, so reusing a handler name for a different event on the same
    // owner also ends the earlier subscription.
    if (m_handlerMap.contains(Key{owner, handlerName})) {
        m_logger.warning(ownerText + " already listens to " + handlerName);
        disconnectErased(owner, handlerName);
    }
    auto subscription = std::make_shared<LocalApiSubscription>();
    subscription->m_handlerName = handlerName;
    subscription->m_deliver = std::move(deliver);
    auto& list = m_subscribers[type];
    std::erase_if(list, [](const SubscriptionHandle& s) { return !s->isActive(); });
    list.push_back(subscription);
    m_handlerMap.emplace(Key{owner, handlerName}, subscription);

    // One watch per owner is enough, since it ends every subscription of that owner. The lambda
    // uses the captured address only as a key, because the owner is already being destroyed when
    // the signal arrives.
    if (qobjectOwner && !m_ownerWatches.contains(owner)) {
        m_ownerWatches.emplace(owner,
                               QObject::connect(qobjectOwner, &QObject::destroyed, m_context.get(),
                                                [this, owner] { disconnectOwner(owner); }));
    }
    if (m_logger.isLoggable(zq::Level::FINEST))
        m_logger.finest(ownerText + " listens to " + handlerName);
    return subscription;
}

void LocalApiEventBus::disconnectErased(const void* owner, std::string_view handlerName) {
    auto key = printableKey(owner, handlerName);
    auto it = m_handlerMap.find(Key{owner, std::string(handlerName)});
    if (it != m_handlerMap.end()) {
        // A subscription cancelled through its own handle still has its map entry, which is
        // removed here too.
        if (!it->second->isActive()) {
            m_logger.finest("## Not cancelling listener for " + std::to_string(key));
        } else {
            it->second->cancel();
            m_logger.finest("## Cancelling listener for " + std::to_string(key));
        }
        m_handlerMap.erase(it);
    } else {
        m_logger.finest("## No handler stored for " + std::to_string(key));
    }
    m_logger.finest("## listener count: " + std::to_string(m_handlerMap.size()));
}

void LocalApiEventBus::disconnectOwner(const void* owner) {
    m_ownerWatches.erase(owner);
    // Keys sort by owner and then by name, and the empty name sorts first, so this finds the
    // owner's first entry. The loop stops at the next owner.
    for (auto it = m_handlerMap.lower_bound(Key{owner, std::string()});
         it != m_handlerMap.end() && it->first.owner == owner;) {
        it->second->cancel();
        it = m_handlerMap.erase(it);
    }
}

void LocalApiEventBus::fireErased(std::type_index type, std::shared_ptr<const void> event) {
    auto found = m_subscribers.find(type);
    if (found == m_subscribers.end())
        return;
    auto& list = found->second;
    std::erase_if(list, [](const SubscriptionHandle& s) { return !s->isActive(); });
    // With no live subscriber nothing is queued, and someone who subscribes later does not get
    // this event.
    if (list.empty())
        return;
    // The subscriptions alive now receive the event after this step; one
    // queued call per event keeps the order of publication across types.
    QMetaObject::invokeMethod(
        m_context.get(),
        [receivers = list, event = std::move(event), logger = &m_logger] {
            // The list was copied when the event was published, so handlers may connect or
            // disconnect during this loop. The flag is read for each entry because an earlier
            // handler may have cancelled a later one.
            for (const auto& subscription : receivers) {
                if (!subscription->isActive())
                    continue;
                try {
                    subscription->m_deliver(event.get());
                } catch (const std::exception& error) {
                    logger->severe("Handler " + subscription->m_handlerName + " failed",
                                   error.what());
                } catch (...) {
                    logger->severe("Handler " + subscription->m_handlerName + " failed",
                                   "unknown failure");
                }
            }
        },
        Qt::QueuedConnection);
}

} // namespace talvik
