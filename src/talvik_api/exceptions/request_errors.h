#pragma once

#include "core/errors.h"

#include <string>

namespace talvik {

/// A request that the event bus client did not put on the wire: the client is
/// not open, is held disconnected, runs in REST mode, or the transport has no
/// live session. It would never get a reply, so it fails at once.
class RequestNotSentError : public zq::Error {
public:
    RequestNotSentError(const std::string& address, const std::string& reason)
        : zq::Error("Request to " + address + " was not sent: " + reason), m_address(address) {}
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
};

/// A request that was still waiting for its reply when the event bus client
/// cleared its tables or disconnected; its reply, should it come, is dropped.
class RequestAbandonedError : public zq::Error {
public:
    RequestAbandonedError(const std::string& address, const std::string& reason)
        : zq::Error("Request to " + address + " got no reply: " + reason), m_address(address) {}
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
};

/// A request whose reply did not come within the event bus client's reply
/// time-out, counted from the request or from the last data the connection
/// delivered, whichever is later.
class RequestTimeoutError : public zq::Error {
public:
    RequestTimeoutError(const std::string& address, long long seconds)
        : zq::Error("Request to " + address + " got no reply within " + std::to_string(seconds) +
                    " s"),
          m_address(address) {}
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
};

/// An "ok" reply whose "result" member is missing or not a JSON object.
class MissingResultError : public zq::JsonTypeError {
public:
    explicit MissingResultError(const std::string& address)
        : zq::JsonTypeError("Reply to " + address + " has status \"ok\" but no \"result\" object"),
          m_address(address) {}
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
};

} // namespace talvik
