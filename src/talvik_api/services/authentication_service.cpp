#include "talvik_api/services/authentication_service.h"

#include "core/service_registry.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/interfaces/i_configuration.h"

#include <QString>

namespace talvik {

QUrl AuthenticationService::loginUrl(const std::string& restUrl, const std::string& userName,
                                     const std::string& password) {
    const std::string path = "authentication/login/" + rest::encodeCredential(userName) + "/" +
                             rest::encodeCredential(password);
    return QUrl(QString::fromStdString(restUrl + "/" + path));
}

QCoro::Task<HttpResponse> AuthenticationService::doLogin(std::string userName,
                                                         std::string password,
                                                         zq::CancelToken cancel) {
    detail::RequestInFlight counted;
    const std::string restUrl =
        zq::ServiceRegistry::instance().get<IConfiguration>()->restUrl().toStdString();
    const QUrl url = loginUrl(restUrl, userName, password);
    co_return co_await httpGet(url, std::move(cancel));
}

} // namespace talvik
