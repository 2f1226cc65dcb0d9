#pragma once

#include "talvik_api/api/http.h"

#include <QUrl>
#include <qcoro/qcorotask.h>
#include <string>

namespace talvik {

/// The sign-in request: the one request that bypasses the request dispatch.
class AuthenticationService {
public:
    /// GET `restUrl` + "/authentication/login/" + user + "/" + password, each
    /// credential URI-component encoded and then Base64 encoded. Completes
    /// with the HTTP reply whatever its status code (read it with
    /// HttpResponse::text()); fails only when no HTTP reply came. The
    /// credentials are neither logged nor kept. A cancel through `cancel`
    /// fails it with zq::CancelledError.
    static QCoro::Task<HttpResponse> doLogin(std::string userName, std::string password,
                                             zq::CancelToken cancel = {});

    /// The sign-in URL for the configured REST gateway.
    static QUrl loginUrl(const std::string& restUrl, const std::string& userName,
                         const std::string& password);
};

} // namespace talvik
