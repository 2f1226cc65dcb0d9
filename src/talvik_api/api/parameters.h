#pragma once

#include "core/errors.h"
#include "core/json_object_v2.h"

#include <optional>
#include <string>

namespace talvik {

/// Base of every operation's parameters: a typed view over one JSON object,
/// `json`, which is exactly what is sent. Copies share the same object.
class Parameters {
public:
    virtual ~Parameters() = default;

    zq::JsonObjectV2 json;

    /// The name of the concrete parameters class, for log lines.
    virtual const char* className() const = 0;
    /// "Instance of '<class name>'".
    std::string toString() const { return std::string("Instance of '") + className() + "'"; }

protected:
    Parameters() = default;
    explicit Parameters(zq::JsonObjectV2 object) : json(std::move(object)) {}
    Parameters(const Parameters&) = default;
    Parameters& operator=(const Parameters&) = default;
};

/// Base of every operation's result: a typed view over one JSON object,
/// `json`, into which the members of the reply's "result" are copied.
/// Copies share the same object, so the result a request completes with is
/// the very one the caller passed in.
class Result {
public:
    virtual ~Result() = default;

    zq::JsonObjectV2 json;

protected:
    Result() = default;
    explicit Result(zq::JsonObjectV2 object) : json(std::move(object)) {}
    Result(const Result&) = default;
    Result& operator=(const Result&) = default;
};

/// The failure of an operation whose reply was not "ok". It is thrown as the
/// operation's exception; `json` holds the reply's top-level members (such
/// as "status" and "message"), or nothing when there was no reply.
class ErrorResult : public Result, public zq::Error {
public:
    /// A new ErrorResult over a new object with `reply`'s top-level members.
    static ErrorResult fromJson(const std::optional<zq::JsonObjectV2>& reply);

    ErrorResult(const ErrorResult&) = default;

    /// "The server refused the <request> request: <the reply's message>", or
    /// "no reason given" for a reply without one, "no answer" for none.
    std::string describe(const zq::FailureContext& context) const override;

private:
    explicit ErrorResult(zq::JsonObjectV2 object);
};

} // namespace talvik
