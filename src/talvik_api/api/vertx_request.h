#pragma once

#include "talvik_api/api/parameters.h"

#include <concepts>
#include <qcoro/qcorotask.h>
#include <string>

namespace zq {
class Logger;
}

namespace talvik {

namespace detail {
QCoro::Task<void> vertxRequest(std::string address, zq::JsonObjectV2 parameters,
                               std::string parametersClass, zq::JsonObjectV2 result,
                               bool forceRest);
}

/// Sends `parameters` to the service `address` and completes with `result`
/// (the same object), filled with the members of the reply's "result".
///
/// The road: the event bus client (registered under VertxEventBus) while the
/// configuration's useRestApi is false and `forceRest` is false; otherwise
/// one form POST to the REST gateway, `restUrl` + "/rest/" + the session id
/// of the registered ZQApiUserModel.
///
/// Fails with:
///  - ErrorResult, when the reply's "status" is not exactly "ok" (its json
///    holds the reply's members; empty for a missing reply or a REST body
///    that is not JSON);
///  - MissingResultError, for an "ok" reply without a "result" object;
///  - zq::JsonTypeError, for a REST reply that is JSON but not an object;
///  - zq::Error, when the REST transport got no HTTP reply at all;
///  - WebsocketFrameTooLargeException, for an envelope over 512 KiB;
///  - RequestNotSentError, when the event bus client did not send it;
///  - RequestAbandonedError, when the event bus client cleared its tables or
///    disconnected before the reply came.
/// There is no time-out of its own.
template <class P, class R>
requires std::derived_from<P, Parameters> && std::derived_from<R, Result> QCoro::Task<R>
vertxRequest(std::string address, P parameters, R result, bool forceRest) {
    std::string parametersClass = parameters.className();
    co_await detail::vertxRequest(std::move(address), parameters.json, std::move(parametersClass),
                                  result.json, forceRest);
    co_return result;
}

/// The "Talvik" logger of the request dispatch.
zq::Logger& talvikLogger();

} // namespace talvik
