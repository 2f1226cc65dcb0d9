#pragma once

#include <QString>

namespace talvik {

/// Where the Talvik server is and how requests reach it.
class IConfiguration {
public:
    virtual ~IConfiguration() = default;

    /// Base URL of the server's REST gateway.
    virtual QString restUrl() const = 0;
    /// URL of the server's STOMP endpoint on the WebSocket.
    virtual QString socketUrl() const = 0;
    /// True: every request goes to the REST gateway and no WebSocket is opened.
    virtual bool useRestApi() const = 0;
    virtual void setUseRestApi(bool useRestApi) = 0;
    /// True: a request too large for one event bus frame goes to the REST
    /// gateway instead of failing.
    virtual bool restForLargeRequests() const { return true; }
};

} // namespace talvik
