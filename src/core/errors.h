#pragma once

#include <stdexcept>
#include <string>

namespace zq {

/// What the words for a failed request may name besides the failure itself.
struct FailureContext {
    std::string request; ///< the request, as the operator knows it ("users")
    std::string server;  ///< the server the event bus goes to
    int attempts = 1;    ///< the runs that ended this way

    /// " (3 attempts)" after more than one run; empty after one.
    std::string attemptsText() const;
};

/// Base of the failures that the project's own code raises.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    /// The failure in words for the operator, in the request `context`
    /// names: the server's own message or what happened on the wire; no
    /// JSON, no class names. Each kind of failure says it its own way; this
    /// one says "The <request> request failed: <message>".
    virtual std::string describe(const FailureContext& context) const;

    /// Whether the connection was lost on the way, so that the same work may
    /// succeed on a new one. No, unless a kind of failure says otherwise.
    virtual bool lostConnection() const { return false; }
};

/// The message of `error`; "Unknown failure" when it has none.
std::string messageOf(const std::exception& error);

/// `error` in words for the operator: Error::describe() for the project's
/// own failures, the words of a plain Error for any other exception.
std::string describeFailure(const std::exception& error, const FailureContext& context);

/// Error::lostConnection() for the project's own failures; false for any
/// other exception.
inline bool isLostConnection(const std::exception& error) {
    const auto* own = dynamic_cast<const Error*>(&error);
    return own && own->lostConnection();
}

/// A value had another JSON type than the operation needs.
class JsonTypeError : public Error {
public:
    using Error::Error;

    /// "The answer to the <request> request could not be read: <message>".
    std::string describe(const FailureContext& context) const override;
};

/// The data given cannot be taken as a map ("Incompatible data").
class IncompatibleDataError : public Error {
public:
    IncompatibleDataError() : Error("Incompatible data") {}
};

/// The service registry has no object of that type.
class NotRegisteredError : public Error {
public:
    using Error::Error;
};

/// The service registry already has an object of that type.
class AlreadyRegisteredError : public Error {
public:
    using Error::Error;
};

} // namespace zq
