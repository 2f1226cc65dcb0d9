#pragma once

#include <string>

namespace talvik {

// The events of the local bus. They carry no data: the type is the message.

/// The event-bus client is connected (or works over the REST gateway).
struct WebSocketConnectedEvent {};
/// The event-bus client cleared its state, or gave up reconnecting.
struct WebSocketDisconnectedEvent {};
/// The event-bus client scheduled a reconnect.
struct WebSocketReconnectAttemptEvent {};
/// The event-bus client gave up reconnecting.
struct WebSocketReconnectFailedEvent {};
/// The WebSocket's server failed the TLS check (its certificate was refused,
/// or the handshake failed). The client stopped and, unlike after other
/// WebSocket errors, does not go on over the REST gateway: a server that is
/// not trusted is not used on any road. `message` names the server and the
/// problem.
struct WebSocketTlsFailedEvent {
    std::string message;
};
/// The WebSocket failed and requests go to the REST gateway from now on:
/// what went wrong, in words.
struct WebSocketFellBackEvent {
    std::string reason;
};
/// The event-bus client was disconnected: the user is signed out.
struct UserLoggedOutEvent {};
/// The number of requests waiting for a reply went from none to one, or back.
struct VertxEventBusWaitingEvent {};
/// A handler of an incoming message or reply failed; the failure was reported.
struct FatalErrorEvent {};

} // namespace talvik
