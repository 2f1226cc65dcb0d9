#pragma once

namespace talvik {

class LocalApiEventBus;

/// The user topic of the local bus.
class UserEventHandling {
public:
    explicit UserEventHandling(LocalApiEventBus& bus) : m_bus(bus) {}

    /// Publishes a UserLoggedOutEvent.
    void FireUserLoggedOut();

private:
    LocalApiEventBus& m_bus;
};

} // namespace talvik
