#include "talvik_api/api/vertx_request.h"

#include "core/completer.h"
#include "core/in_flight.h"
#include "core/limits.h"
#include "core/logger.h"
#include "talvik_api/api/http.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/exceptions/websocket_frame_too_large_exception.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/vertx_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <memory>
#include <optional>

namespace talvik {

namespace {

// The reply as its report quotes it: its status and message only, so that
// whatever else a server puts in an error reply is neither copied nor shown.
std::string errorQuote(const zq::JsonObjectV2& reply) {
    zq::JsonObjectV2 known;
    for (const char* name : {"status", "message"})
        if (reply.containsKey(name))
            known.set(name, reply.get(name));
    return zq::quoteForLog("ErrorResult", known.toString());
}

} // namespace

ErrorResult::ErrorResult(zq::JsonObjectV2 object) : Result(object), zq::Error(errorQuote(object)) {}

std::string ErrorResult::describe(const zq::FailureContext& context) const {
    std::string reason = json.getString("message");
    if (reason.empty())
        reason = json.isEmpty() ? "no answer" : "no reason given";
    return "The server refused the " + context.request + " request: " + zq::visibleText(reason);
}

// A missing reply gives an error with an empty object, so callers can read its json without a null
// check.
ErrorResult ErrorResult::fromJson(const std::optional<zq::JsonObjectV2>& reply) {
    zq::JsonObjectV2 object;
    if (reply)
        object.addAll(*reply);
    return ErrorResult(object);
}

zq::Logger& talvikLogger() {
    return zq::Logger::named("Talvik");
}

namespace {

/// The requests (and sign-ins) whose outcome is still to come.
zq::InFlight& requests() {
    static zq::InFlight counter;
    return counter;
}

// The match is exact: a missing status, a non-string one or "OK" all count as failure.
bool isOk(const zq::JsonObjectV2& reply) {
    const zq::JsonValue status = reply.get("status");
    return status.isString() && status.asString() == "ok";
}

// A streamed reply that could not be read fails with the reason, which
// names the limit it ran into, if any.
void checkStream(const std::string& address, const std::shared_ptr<ReplyStream>& stream) {
    if (!stream)
        return;
    if (const std::string failure = stream->failure(); !failure.empty())
        throw zq::Error("The reply to " + address + " could not be read: " + failure);
}

// Copies an "ok" reply's "result" members into `result`, or throws the
// failure the reply stands for.
void takeReply(const std::string& address, const zq::JsonObjectV2& reply,
               zq::JsonObjectV2& result) {
    // The order of the checks picks the exception: {"status":"error"} throws ErrorResult although
    // it has no "result" either, while {"status":"ok"} gets as far as MissingResultError.
    if (!reply.isMapHolding())
        throw zq::JsonTypeError("Reply to " + address + " is not a JSON object");
    if (!isOk(reply))
        throw ErrorResult::fromJson(reply);
    const zq::JsonValue member = reply.get("result");
    if (!member.isJsonObject() && !member.isMap())
        throw MissingResultError(address);
    result.addAll(member);
}

// Whether the reply's JSON text stopped inside its value: as the stream saw
// it, or, read whole, as a second reading of the body shows.
bool endedInsideValue(const HttpResponse& response, const std::shared_ptr<ReplyStream>& stream) {
    return stream ? stream->endedInsideValue()
                  : endsInsideJsonValue(response.body, response.contentType);
}

QCoro::Task<void> overEventBus(std::shared_ptr<VertxEventBus> bus, std::string address,
                               zq::JsonObjectV2 parameters, std::string parametersClass,
                               zq::JsonObjectV2 result, std::shared_ptr<ReplyStream> stream,
                               zq::CancelToken cancel) {
    zq::Completer<void> done;
    ReplyHandler handler(
        [done, address, parametersClass, result, stream](std::optional<zq::JsonObjectV2> body,
                                                         const ReplyFunction&) mutable {
            if (!body) {
                auto& log = talvikLogger();
                log.severe("error: " + address + " resulted in a NULL response");
                log.severe("param: Instance of '" + parametersClass + "'");
                done.fail(ErrorResult::fromJson(std::nullopt));
                return;
            }
            try {
                checkStream(address, stream);
                takeReply(address, *body, result);
                done.complete();
            } catch (...) {
                done.fail(std::current_exception());
            }
        },
        [done](std::exception_ptr error) mutable { done.fail(std::move(error)); });
    handler.setStream(std::move(stream));
    if (!bus)
        throw RequestNotSentError(address, "no event bus client was given");
    const std::string replyAddress = bus->sendOrPub(address, parameters, std::move(handler));
    // The wait ends with the cancel; the completion resumes this coroutine
    // on a later step, not inside the cancel.
    const zq::CancelToken::Registration cancelling =
        cancel.onCancel([bus, replyAddress](const std::string& reason) {
            bus->cancelRequest(replyAddress, std::make_exception_ptr(zq::CancelledError(reason)));
        });
    co_await done.future();
}

QCoro::Task<void> overRest(ClientContext context, std::string address, zq::JsonObjectV2 parameters,
                           zq::JsonObjectV2 result, std::shared_ptr<ReplyStream> stream,
                           zq::CancelToken cancel) {
    const std::shared_ptr<HttpTransport> http = context.transport();
    const std::string restUrl = context.configuration->restUrl().toStdString();
    const std::string sessionId = context.userModel->sessionId();
    const QUrl url = rest::gatewayUrl(restUrl, sessionId);
    QByteArray body = rest::formBody(address, parameters.toString());
    // A reply read as it arrives may be as large as any; one held whole has
    // the bounds of its kind. The transport sends a request once and never
    // again by itself: a sign-out whose answer was lost is not repeated.
    const qint64 maxBody =
        stream ? zq::limits::kMaxReplyBodyBytes : wholeReplyLimits(address).bodyBytes;
    const HttpResponse response =
        co_await http->post(url, QByteArray(rest::kFormContentType), std::move(body), stream,
                            std::move(cancel), maxBody);
    // A body without a length ends where its connection did: one whose JSON
    // text stops unfinished was cut on the way, not sent so.
    const auto throwIfCut = [&response, &stream, &url] {
        if (!response.framed && endedInsideValue(response, stream))
            throw ConnectionLostError("HTTP request to " +
                                      NetworkSettings::serverOf(url).toStdString() +
                                      " failed: the server closed the connection before the "
                                      "reply was complete");
    };
    if (!stream)
        throwIfCut();
    const zq::JsonObjectV2 reply =
        stream ? stream->finish() : readWholeReply(address, response.text());
    if (stream)
        throwIfCut();
    checkStream(address, stream);
    takeReply(address, reply, result);
}

} // namespace

namespace detail {

RequestInFlight::RequestInFlight() : m_counted(requests()) {}

QCoro::Task<void> vertxRequest(ClientContext context, std::string address,
                               zq::JsonObjectV2 parameters, std::string parametersClass,
                               zq::JsonObjectV2 result, bool forceRest,
                               std::shared_ptr<ReplyStream> stream, zq::CancelToken cancel) {
    RequestInFlight counted;
    cancel.throwIfCancelled();
    if (!context.configuration || !context.userModel)
        throw zq::Error("A request to " + address +
                        " needs a context with a configuration and a user model");
    const std::shared_ptr<IConfiguration> configuration = context.configuration;
    if (!forceRest && !configuration->useRestApi()) {
        try {
            co_await overEventBus(context.eventBus, address, parameters, std::move(parametersClass),
                                  result, stream, cancel);
            co_return;
        } catch (const WebsocketFrameTooLargeException& tooLarge) {
            if (!configuration->restForLargeRequests())
                throw;
            // The bridge cannot take it in one frame; the gateway can.
            talvikLogger().info(std::string(tooLarge.what()) + "; sending " + address +
                                " to the REST gateway");
        }
    }
    co_await overRest(std::move(context), std::move(address), std::move(parameters),
                      std::move(result), std::move(stream), std::move(cancel));
}

} // namespace detail

void cancelAllRequests(const ClientContext& context, const std::string& reason) {
    context.transport()->cancelAll();
    if (context.eventBus)
        context.eventBus->cancelOutstanding(reason);
}

int requestsInFlight() {
    return requests().count();
}

} // namespace talvik
