#pragma once

#include "core/errors.h"

#include <string>

namespace talvik {

/// A request that failed because its connection was lost on the way: the
/// WebSocket ended or could not carry it, or the REST gateway's connection
/// broke, closed early or went silent. The same request may succeed once a
/// connection is there again.
class ConnectionLostError : public zq::Error {
public:
    using zq::Error::Error;
    bool lostConnection() const override { return true; }
};

/// A request that the event bus client did not put on the wire: the client is
/// not open, is held disconnected, runs in REST mode, or the transport has no
/// live session. It would never get a reply, so it fails at once.
class RequestNotSentError : public ConnectionLostError {
public:
    RequestNotSentError(const std::string& address, const std::string& reason)
        : ConnectionLostError("Request to " + address + " was not sent: " + reason),
          m_address(address), m_reason(reason) {}
    const std::string& address() const { return m_address; }
    /// Why it was not sent, in words ("the event bus is not open").
    const std::string& reason() const { return m_reason; }
    /// "The <request> request could not be sent to <server>: <reason>".
    std::string describe(const zq::FailureContext& context) const override;

private:
    std::string m_address;
    std::string m_reason;
};

/// A request that was still waiting for its reply when the event bus client
/// cleared its tables or disconnected; its reply, should it come, is dropped.
class RequestAbandonedError : public ConnectionLostError {
public:
    RequestAbandonedError(const std::string& address, const std::string& reason)
        : ConnectionLostError("Request to " + address + " got no reply: " + reason),
          m_address(address), m_reason(reason) {}
    const std::string& address() const { return m_address; }
    /// Why no reply will come, in words ("the WebSocket closed").
    const std::string& reason() const { return m_reason; }
    /// "No answer to the <request> request from <server>: <reason>".
    std::string describe(const zq::FailureContext& context) const override;

private:
    std::string m_address;
    std::string m_reason;
};

/// A request whose reply did not come within the event bus client's reply
/// time-out, counted from the request or from the last data of its own reply,
/// whichever is later.
class RequestTimeoutError : public zq::Error {
public:
    /// `connectionChecked`: whether heart-beats showed the connection alive
    /// meanwhile. Without them a silent connection may simply be gone.
    RequestTimeoutError(const std::string& address, long long seconds, bool connectionChecked)
        : zq::Error("Request to " + address + " got no reply within " + std::to_string(seconds) +
                    " s" + (connectionChecked ? "" : " (the connection sends no heart-beats)")),
          m_address(address), m_seconds(seconds), m_connectionChecked(connectionChecked) {}
    const std::string& address() const { return m_address; }
    /// The reply time-out that ran out, in seconds.
    long long seconds() const { return m_seconds; }
    bool connectionChecked() const { return m_connectionChecked; }
    /// "No answer to the <request> request from <server> within <seconds> s",
    /// and that the connection sends no heart-beats when nothing checked it.
    std::string describe(const zq::FailureContext& context) const override;
    /// Without heart-beats nothing showed the connection alive: it may be gone.
    bool lostConnection() const override { return !m_connectionChecked; }

private:
    std::string m_address;
    long long m_seconds;
    bool m_connectionChecked;
};

/// Whether `error` means that the connection was lost on the way (so that
/// the work may be tried again on a new one): a ConnectionLostError, or a
/// time-out on a connection whose liveness nothing checked. Each error says
/// it itself (zq::Error::lostConnection()).
using zq::isLostConnection;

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
