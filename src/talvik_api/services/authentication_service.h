#pragma once

#include "core/secret.h"
#include "talvik_api/api/client_context.h"
#include "talvik_api/api/http.h"
#include "talvik_api/services/authentication_login_result.h"

#include <QUrl>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace talvik {

/// The sign-in request: the one request that bypasses the request dispatch.
class AuthenticationService {
public:
    /// GET the REST gateway of `context`'s configuration, `restUrl` +
    /// "/authentication/login/" + user + "/" + password, each
    /// credential URI-component encoded and then Base64 encoded. Completes
    /// with the HTTP reply whatever its status code (read it with
    /// HttpResponse::text()); fails only when no HTTP reply came. The
    /// credentials are neither logged nor kept: the password and its encoded
    /// forms are wiped once the request is sent (what Qt's network objects
    /// keep of the URL until the reply is done is theirs). A cancel through
    /// `cancel` fails it with zq::CancelledError. It goes through the
    /// context's transport (HttpTransport::shared() when it has none). The
    /// session it opens is the caller's to keep (in the context's user model).
    static QCoro::Task<HttpResponse> doLogin(ClientContext context, std::string userName,
                                             zq::Secret password, zq::CancelToken cancel = {});

    /// The sign-in URL for the configured REST gateway; the buffers that held
    /// the encoded password on the way are wiped.
    static QUrl loginUrl(const std::string& restUrl, const std::string& userName,
                         const std::string& password);

    /// Reads a sign-in reply (its body in its charset): the result when its
    /// "status" is "ok", nullopt when the server refused (any other status).
    /// Throws zq::Error when the body is not a JSON object.
    static std::optional<AuthenticationLoginResult> readLoginReply(const HttpResponse& reply);
};

} // namespace talvik
