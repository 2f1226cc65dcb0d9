#pragma once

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
/// The event-bus client was disconnected: the user is signed out.
struct UserLoggedOutEvent {};
/// The number of requests waiting for a reply went from none to one, or back.
struct VertxEventBusWaitingEvent {};
/// A handler of an incoming message or reply failed; the failure was reported.
struct FatalErrorEvent {};

} // namespace talvik
