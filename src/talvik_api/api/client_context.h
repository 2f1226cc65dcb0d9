#pragma once

#include <memory>

namespace talvik {

class HttpTransport;
class IConfiguration;
class LocalApiEventBus;
class VertxEventBus;
class ZQApiUserModel;

/// What a request needs to reach one server: handed to each request by its
/// caller, never looked up. The Talvik facade owns one and gives it to its
/// operations; the sign-in, vertxRequest() and the event bus client are given
/// one by whoever calls them. Two contexts share nothing they are not given
/// in common, so two of them in one process talk to two servers, each request
/// over its own context's bus and with its own context's session.
///
/// A cheap value (shared pointers); a request keeps a copy until it ends.
struct ClientContext {
    /// Where the server is and which road requests take. Needed by every request.
    std::shared_ptr<IConfiguration> configuration;
    /// The session: its identifier goes into every REST request's URL; its
    /// user and customer into fatal-error reports. Needed by every request.
    std::shared_ptr<ZQApiUserModel> userModel;
    /// Where the event bus client announces connection changes and failures.
    std::shared_ptr<LocalApiEventBus> localBus;
    /// The event bus client, for requests that do not go to the REST gateway;
    /// may be empty when every request does (useRestApi, or forced).
    std::shared_ptr<VertxEventBus> eventBus;
    /// The REST road; HttpTransport::shared() when empty.
    std::shared_ptr<HttpTransport> http;

    /// A context for `configuration` with a new user model, a new local bus
    /// and a new STOMP event bus client reading them (on the system
    /// scheduler), over `http` (HttpTransport::shared() when none).
    static ClientContext create(std::shared_ptr<IConfiguration> configuration,
                                std::shared_ptr<HttpTransport> http = {});

    /// The REST road: `http`, or HttpTransport::shared() when it is empty.
    std::shared_ptr<HttpTransport> transport() const;
};

} // namespace talvik
