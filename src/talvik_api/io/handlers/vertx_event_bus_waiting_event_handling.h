#pragma once

namespace talvik {

class LocalApiEventBus;

/// The topic of requests waiting for replies.
class VertxEventBusWaitingEventHandling {
public:
    explicit VertxEventBusWaitingEventHandling(LocalApiEventBus& bus) : m_bus(bus) {}

    /// Publishes a VertxEventBusWaitingEvent.
    void FireVertxEventBusWaiting();

private:
    LocalApiEventBus& m_bus;
};

} // namespace talvik
