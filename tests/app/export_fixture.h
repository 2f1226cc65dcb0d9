#pragma once

// Shared by the end-to-end tests of the export: data sets written for one
// test, and a fresh set of registrations per case.

#include "core/service_registry.h"
#include "support/dev_server.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace zelv::test {

/// The demo account's stored password hash, taken from the bundled sample.
inline QString demoPasswordHash() {
    QFile f(zq::test::DevServer::sampleDataSet());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    auto accounts = QJsonDocument::fromJson(f.readAll()).object().value("accounts").toArray();
    for (const auto& a : accounts)
        if (a.toObject().value("login").toString() == zq::test::DevServer::kDemoUser)
            return a.toObject().value("password").toString();
    return {};
}

/// A data set with the customers ZELV (#12:0) and ACME (#12:1), the given
/// definitions, groups and users, and the account "demo" (the sample's
/// password) signed in as `demoUserRid`.
inline QString writeDataSet(const QString& dir, const char* definitions, const char* groups,
                            const char* users, const char* demoUserRid) {
    QByteArray json = QByteArray(R"({"customers": [
            {"@rid": "#12:0", "@class": "Customer", "name": "ZELV"},
            {"@rid": "#12:1", "@class": "Customer", "name": "ACME"}],
        "metadataDefinitions": )") +
                      definitions + R"(, "userGroups": )" + groups + R"(, "users": )" + users +
                      R"(, "accounts": [{"login": "demo", "user": ")" + demoUserRid +
                      R"(", "password": ")" + demoPasswordHash().toUtf8() + "\"}]}";
    QString path = dir + "/data.json";
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(json);
    return path;
}

/// Empties the registry and makes the start-up registrations for a server.
inline std::shared_ptr<talvik::ui::Configuration>
registerStartup(const QUrl& rest, const QUrl& socket, bool useRestApi) {
    auto& registry = zq::ServiceRegistry::instance();
    registry.resetForTesting();
    auto configuration = std::make_shared<talvik::ui::Configuration>(useRestApi);
    auto parser = std::make_shared<QCommandLineParser>();
    parser->addOption(QCommandLineOption({"r", "rest"}, "rest", "url"));
    parser->addOption(QCommandLineOption({"s", "socket"}, "socket", "url"));
    parser->parse({"test", "--rest=" + rest.toString(), "--socket=" + socket.toString()});
    configuration->setParsedOptions(parser);
    registry.registerSingleton<talvik::IConfiguration>(configuration);
    registry.registerSingleton<talvik::ui::ZQUserModel>(
        std::make_shared<talvik::ui::ZQUserModel>());
    return configuration;
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

} // namespace zelv::test
