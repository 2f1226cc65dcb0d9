/*
 * Signs a user in over the REST gateway in two steps that the caller joins: doLogin sends one GET
 * to the address from loginUrl and hands back the raw reply, and readLoginReply turns that reply
 * into a result or a refusal. Neither step looks at the HTTP status code. No state stays here
 * between calls, so the caller has to store the session.
 */
#include "talvik_api/services/authentication_service.h"

#include "core/errors.h"
#include "core/json_parser.h"
#include "core/limits.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/interfaces/i_configuration.h"

#include <QString>

namespace talvik {

QUrl AuthenticationService::loginUrl(const std::string& restUrl, const std::string& userName,
                                     const std::string& password) {
    std::string user = rest::encodeCredential(userName);
    std::string secret = rest::encodeCredential(password);
    static constexpr std::string_view kPath = "/authentication/login/";
    // One buffer, sized first, so that it never moves.
    std::string text;
    // Growing the string would copy it to a new block and free the old one unwiped, with the
    // encoded password in it. The 1 is for the slash between the credentials.
    text.reserve(restUrl.size() + kPath.size() + user.size() + 1 + secret.size());
    text.append(restUrl).append(kPath).append(user).append(1, '/').append(secret);
    zq::wipe(secret);
    QString wide = QString::fromStdString(text);
    zq::wipe(text);
    QUrl url(wide);
    zq::wipe(wide);
    return url;
}

QCoro::Task<HttpResponse> AuthenticationService::doLogin(ClientContext context,
                                                         std::string userName, zq::Secret password,
                                                         zq::CancelToken cancel) {
    detail::RequestInFlight counted;
    if (!context.configuration)
        throw zq::Error("The sign-in needs a context with a configuration");
    // Held in the coroutine frame so that the transport outlives the wait for the reply.
    const std::shared_ptr<HttpTransport> http = context.transport();
    const std::string restUrl = context.configuration->restUrl().toStdString();
    // The URL is built while the arguments are evaluated, so the password must still be whole here
    // and can be cleared only afterwards.
    QCoro::Task<HttpResponse> reply =
        http->get(loginUrl(restUrl, userName, password.utf8()), std::move(cancel),
                  zq::limits::kMaxSmallReplyBodyBytes);
    // The request is on its way: this frame's copy goes now.
    password.clear();
    HttpResponse response = co_await std::move(reply);
    // A reply without a length ends where its connection did: one whose JSON
    // text stops unfinished was cut on the way.
    if (!response.framed && endsInsideJsonValue(response.body, response.contentType))
        throw ConnectionLostError(
            "HTTP request to " +
            NetworkSettings::serverOf(QUrl(QString::fromStdString(restUrl))).toStdString() +
            " failed: the server closed the connection before the reply "
            "was complete");
    co_return response;
}

std::optional<AuthenticationLoginResult>
AuthenticationService::readLoginReply(const HttpResponse& reply) {
    const QByteArray body = reply.text();
    zq::JsonValue parsed;
    try {
        parsed = zq::json::parse(body.constData(), std::size_t(body.size()));
    } catch (const zq::json::JsonParseError& e) {
        // A body that breaks a parser limit may still be valid JSON, so it gets a message of its
        // own.
        if (zq::json::isLimitFailure(e.what()))
            throw zq::Error(std::string("The sign-in reply could not be read: ") + e.what());
        throw zq::Error(std::string("The sign-in reply is not JSON: ") + e.what());
    }
    if (!parsed.isMap())
        throw zq::Error("The sign-in reply is not a JSON object");
    const auto json = zq::JsonObjectV2::fromMap(parsed);
    const zq::JsonValue status = json.get("status");
    // A status of another type, such as the number 200, is a refusal just as "denied" is. The
    // match is case-sensitive, so "OK" is refused too.
    if (!status.isString() || status.asString() != "ok")
        return std::nullopt;
    return AuthenticationLoginResult::fromJson(json.getJsonObject("result"));
}

} // namespace talvik
