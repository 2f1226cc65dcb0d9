// talvik-consumer REST_URL USER: signs in with the password read from
// standard input, fetches the customer ZELV over the REST gateway and prints
// "ZELV <record id>".

#include "core/json_object_v2.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/models/zq_api_user_model.h"
#include "talvik_api/services/authentication_service.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

// A fixed configuration for a client that only speaks REST. The socket URL stays empty and the
// setter does nothing, so useRestApi() is true for the whole run.
class RestConfiguration : public talvik::IConfiguration {
public:
    explicit RestConfiguration(QString restUrl) : m_restUrl(std::move(restUrl)) {}
    QString restUrl() const override { return m_restUrl; }
    QString socketUrl() const override { return {}; }
    bool useRestApi() const override { return true; }
    void setUseRestApi(bool) override {}

private:
    QString m_restUrl;
};

// The client and both strings are taken by value: the coroutine frame keeps its own copies, which
// stay valid while it is suspended and main has moved on. The result becomes the exit code; an
// exception passes to the handler in main.
QCoro::Task<int> fetchCustomer(std::shared_ptr<talvik::Talvik> client, std::string user,
                               std::string password) {
    auto reply = co_await talvik::AuthenticationService::doLogin(client->context(), user, password);
    const auto signIn = zq::JsonObjectV2::fromJsonBytes(reply.text());
    if (signIn.getString("status") != "ok") {
        std::fprintf(stderr, "sign-in refused\n");
        co_return 1;
    }
    // Stored before the customer is asked for, so the second request is made with a session in the
    // user model.
    client->context().userModel->setSessionId(
        signIn.getJsonObject("result").getString("sessionId"));
    talvik::CustomerPersisterGetCustomerByNameParameters parameters;
    parameters.setName("ZELV");
    auto customer = co_await client->CustomerPersister().GetCustomerByName(parameters);
    std::printf("ZELV %s\n", customer.recordId().c_str());
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Wrong usage ends with 2, apart from the 1 of a run that failed.
    if (argc != 3) {
        std::fprintf(stderr, "usage: talvik-consumer REST_URL USER < password\n");
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    // Every request goes to the REST gateway: no event bus client is needed.
    talvik::ClientContext context;
    context.configuration = std::make_shared<RestConfiguration>(QString::fromLocal8Bit(argv[1]));
    context.userModel = std::make_shared<talvik::ZQApiUserModel>();
    auto client = std::make_shared<talvik::Talvik>(context);

    // Starts the work before the event loop runs; the replies arrive once exec() turns. Both
    // handlers end the loop with a code.
    fetchCustomer(client, argv[2], password)
        .then([](int code) { QCoreApplication::exit(code); },
              [](const std::exception& e) {
                  std::fprintf(stderr, "failed: %s\n", e.what());
                  QCoreApplication::exit(1);
              });
    // Bounds the whole run, so a gateway that never answers gives 1 rather than a hang.
    QTimer::singleShot(30000, &app, [] {
        std::fprintf(stderr, "no answer within 30 s\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}
