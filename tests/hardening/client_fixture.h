#pragma once

// A backend client made of the parts the application makes (configuration,
// local bus, API user model and the STOMP event bus client, in one
// ClientContext), pointed at a running dev server.

#include "support/dev_server.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/bus_test_env.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_api/services/authentication_login_result.h"
#include "talvik_api/services/authentication_service.h"

#include <QElapsedTimer>
#include <QTest>
#include <algorithm>

namespace hardening {

/// Signs in through the client's own sign-in request. Fails with zq::Error
/// when the reply's "status" is not "ok".
inline QCoro::Task<talvik::AuthenticationLoginResult>
signIn(talvik::ClientContext context, std::string user, std::string password) {
    const talvik::HttpResponse response = co_await talvik::AuthenticationService::doLogin(
        std::move(context), std::move(user), std::move(password));
    const zq::JsonObjectV2 reply = zq::JsonObjectV2::fromJsonBytes(response.text());
    if (!reply.isMapHolding() || reply.getString("status") != "ok")
        throw zq::Error("sign-in refused: " + response.text().left(200).toStdString());
    co_return talvik::AuthenticationLoginResult::fromJson(reply.getJsonObject("result"));
}

class Client {
public:
    bustest::Env env;
    std::shared_ptr<talvik::VertxEventBusSTOMP> bus =
        std::make_shared<talvik::VertxEventBusSTOMP>(env.context());
    std::shared_ptr<talvik::Talvik> facade = std::make_shared<talvik::Talvik>(env.context(bus));

    Client(const zq::test::DevServer& server, bool restMode) {
        env.config->rest = server.restUrl().toString();
        env.config->socket = server.socketUrl().toString();
        env.config->restMode = restMode;
        // A lost connection is opened again at once, not after the real 5 s.
        bus->setReconnectDelay(std::chrono::milliseconds(50));
    }
    ~Client() { bus->disconnect(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    talvik::Talvik& talvik() { return *facade; }

    /// Signs in as the demo account and keeps the session in the user model;
    /// false (with `error` set) when the sign-in failed or took over 20 s.
    bool signIn(std::string* error = nullptr) {
        auto run = bustest::start(hardening::signIn(
            facade->context(), zq::test::DevServer::kDemoUser, zq::test::DevServer::kDemoPassword));
        if (!QTest::qWaitFor([&] { return run->done; }, 20000)) {
            if (error)
                *error = "sign-in timed out";
            return false;
        }
        if (!run->value) {
            if (error)
                *error = run->errorText();
            return false;
        }
        env.user->setUserId(run->value->user());
        env.user->setCustomerId(run->value->customer());
        env.user->setSessionId(run->value->sessionId());
        return true;
    }

    /// Connects the event bus client with the session and waits for its
    /// connected event; false after 20 s.
    bool connect() {
        env.takeEvents();
        bus->connect(env.user->sessionId());
        return waitForEvent("connected", 20000);
    }

    /// Waits for a local-bus event by its short name (see bustest::Env),
    /// counting those recorded since the last takeEvents().
    bool waitForEvent(const std::string& name, int timeoutMs, int count = 1) {
        return QTest::qWaitFor(
            [&] {
                QCoreApplication::processEvents();
                return std::count(env.events.begin(), env.events.end(), name) >= count;
            },
            timeoutMs);
    }

    /// GetCustomerByName for `name`, started at once.
    auto customer(const std::string& name = zq::test::DevServer::kCustomerName) {
        talvik::CustomerPersisterGetCustomerByNameParameters p;
        p.setName(name);
        return bustest::start(talvik().CustomerPersister().GetCustomerByName(p));
    }
};

} // namespace hardening
