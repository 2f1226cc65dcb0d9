#pragma once

#include "core/cancellation.h"
#include "core/in_flight.h"
#include "talvik_api/api/client_context.h"
#include "talvik_api/api/parameters.h"

#include <concepts>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace zq {
class Logger;
}

namespace talvik {

class HttpTransport;
class ReplyStream;

namespace detail {
/// Counts a request (or sign-in) from its start to its end, however it ends.
struct RequestInFlight {
    RequestInFlight();

private:
    zq::InFlight::Scope m_counted;
};

QCoro::Task<void> vertxRequest(ClientContext context, std::string address,
                               zq::JsonObjectV2 parameters, std::string parametersClass,
                               zq::JsonObjectV2 result, bool forceRest,
                               std::shared_ptr<ReplyStream> stream = {},
                               zq::CancelToken cancel = {});
} // namespace detail

/// Sends `parameters` to the service `address` and completes with `result`
/// (the same object), filled with the members of the reply's "result".
///
/// Everything it goes through comes from `context`, which the caller gives
/// (the Talvik facade gives its own) and the request keeps until it ends.
/// The road: the context's event bus client while the context's
/// configuration's useRestApi is false and `forceRest` is false; otherwise
/// one form POST to the REST gateway, `restUrl` + "/rest/" + the session id
/// of the context's user model. A request too large for one event bus
/// frame goes to the REST gateway too, unless the configuration turns that
/// off (IConfiguration::restForLargeRequests), when it fails with
/// WebsocketFrameTooLargeException.
///
/// Fails with:
///  - ErrorResult, when the reply's "status" is not exactly "ok" (its json
///    holds the reply's members; empty for a missing reply or a REST body
///    that is not JSON; its message quotes the reply as zq::quoteForLog does);
///  - zq::Error "The reply to <address> could not be read: <why>", for a
///    streamed reply that is not JSON or runs into a limit, and for a reply
///    held whole that runs into one (wholeReplyLimits(): its body, the tree
///    made of it, nesting, the length of a value); the message names the
///    limit, on either road;
///  - MissingResultError, for an "ok" reply without a "result" object;
///  - zq::JsonTypeError, for a REST reply that is JSON but not an object;
///  - zq::Error, when the REST transport got no HTTP reply at all;
///  - WebsocketFrameTooLargeException, for an envelope over 512 KiB when large
///    requests may not go to the REST gateway;
///  - RequestNotSentError, when the event bus client did not send it (or the
///    context has none);
///  - RequestAbandonedError, when the WebSocket ended, the event bus client
///    cleared its tables or disconnected before the reply came, or
///    cancelAllRequests() ran;
///  - RequestTimeoutError, when no reply came over the event bus within its
///    reply time-out (2 minutes without data of its reply);
///  - ConnectionLostError, when the REST gateway's connection broke, closed
///    before the reply was complete or moved no data for the transport's
///    stall time-out (2 minutes unless set otherwise; the first two above
///    derive from it too);
///  - zq::CancelledError, with the reason, once `cancel` is cancelled (on
///    either road; the caller resumes on a later step of the event loop).
/// isLostConnection() tells the failures after which the request may succeed
/// on a new connection.
///
/// With a `stream`, the reply's body goes to it as it arrives, on either road,
/// and the reply object is what its finish() gives.
///
/// The REST road goes through the context's transport (HttpTransport::shared()
/// when it has none); its settings (the stall and head time-outs) bound it.
template <class P, class R>
requires std::derived_from<P, Parameters> && std::derived_from<R, Result> QCoro::Task<R>
vertxRequest(ClientContext context, std::string address, P parameters, R result, bool forceRest,
             std::shared_ptr<ReplyStream> stream = {}, zq::CancelToken cancel = {}) {
    std::string parametersClass = parameters.className();
    co_await detail::vertxRequest(std::move(context), std::move(address), parameters.json,
                                  std::move(parametersClass), result.json, forceRest,
                                  std::move(stream), std::move(cancel));
    co_return result;
}

/// The "Talvik" logger of the request dispatch.
zq::Logger& talvikLogger();

/// Ends every request in flight on both roads of `context` (all of its
/// transport's, and those waiting on its event bus client): each fails
/// with a cancellation error carrying `reason` (their coroutines then
/// finish). To end the requests of one piece of work only, give them a
/// zq::CancelToken instead.
void cancelAllRequests(const ClientContext& context, const std::string& reason);
/// The number of requests (and sign-ins) whose outcome is still to come.
int requestsInFlight();

} // namespace talvik
