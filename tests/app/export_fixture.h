#pragma once

// Shared by the end-to-end tests of the export: data sets written for one
// test, a fresh set of registrations per case, and a workflow run watched
// through its signals.

#include "app/exporter/export_file.h"
#include "app/exporter/export_workflow.h"
#include "app/test_files.h"
#include "core/service_registry.h"
#include "support/dev_server.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"

#include <QCommandLineParser>
#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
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
    configuration->setParsedOptions(
        talvik::ui::Configuration::parseServerOptions(rest.toString(), socket.toString()));
    registry.registerSingleton<talvik::IConfiguration>(configuration);
    registry.registerSingleton<talvik::ui::ZQUserModel>(
        std::make_shared<talvik::ui::ZQUserModel>());
    return configuration;
}

/// One export workflow against a server, started as the app starts it: the
/// start-up registrations, an output folder of its own and a spy on each
/// outcome signal. Ending the run ends the workflow, then the registrations.
class WorkflowRun {
public:
    WorkflowRun(const QUrl& rest, const QUrl& socket, const QString& label, bool useRestApi = false)
        : configuration(registerStartup(rest, socket, useRestApi)),
          workflow(makeWorkflow(label, outDir.path())), m_label(label) {}
    WorkflowRun(const zq::test::DevServer& server, const QString& label, bool useRestApi = false)
        : WorkflowRun(server.restUrl(), server.socketUrl(), label, useRestApi) {}
    ~WorkflowRun() {
        workflow.reset();
        settle();
        zq::ServiceRegistry::instance().resetForTesting();
    }
    WorkflowRun(const WorkflowRun&) = delete;
    WorkflowRun& operator=(const WorkflowRun&) = delete;

    void signIn() {
        workflow->signIn(zq::test::DevServer::kDemoUser, zq::test::DevServer::kDemoPassword);
    }
    /// Lets every session and request still under way end (an abandoned
    /// session ends at its next step).
    static void settle() {
        (void)QTest::qWaitFor(
            [] {
                return zelv::ExportWorkflow::sessionsInFlight() == 0 &&
                       talvik::requestsInFlight() == 0;
            },
            5000);
    }
    /// Where the run writes today's file.
    QString outputPath() const {
        return outDir.filePath(zelv::exportFileName(m_label, QDate::currentDate()));
    }
    /// What the run has reported so far, for a failure message.
    QString events() const {
        QStringList out;
        auto add = [&](const char* name, const QSignalSpy& spy) {
            for (const auto& args : spy)
                out << QString("%1(%2)").arg(name, args.value(0).toString());
        };
        add("generated", generated);
        add("exportFailed", failed);
        add("signInFailed", signInFailed);
        add("signOutFailed", signOutFailed);
        out << QString("signedOut x%1").arg(signedOut.count());
        for (const auto& args : finished)
            out << QString("finished(%1, %2)")
                       .arg(args.value(0).toBool())
                       .arg(args.value(1).toString());
        return out.join("; ");
    }

    std::shared_ptr<talvik::ui::Configuration> configuration;
    QTemporaryDir outDir;
    std::unique_ptr<zelv::ExportWorkflow> workflow;
    QSignalSpy generated{workflow.get(), &zelv::ExportWorkflow::generated};
    QSignalSpy failed{workflow.get(), &zelv::ExportWorkflow::exportFailed};
    QSignalSpy signInFailed{workflow.get(), &zelv::ExportWorkflow::signInFailed};
    QSignalSpy signedOut{workflow.get(), &zelv::ExportWorkflow::signedOut};
    QSignalSpy finished{workflow.get(), &zelv::ExportWorkflow::finished};
    QSignalSpy signOutFailed{workflow.get(), &zelv::ExportWorkflow::signOutFailed};

private:
    static std::unique_ptr<zelv::ExportWorkflow> makeWorkflow(const QString& label,
                                                              const QString& outputDir) {
        auto client = zelv::ExportWorkflow::registerServices();
        // A lost connection is opened again at once, not after the real 5 s.
        if (auto bus =
                std::dynamic_pointer_cast<talvik::VertxEventBusSTOMP>(client->context().eventBus))
            bus->setReconnectDelay(std::chrono::milliseconds(50));
        auto workflow = std::make_unique<zelv::ExportWorkflow>(client);
        workflow->setHostLabel(label);
        workflow->setOutputDir(outputDir);
        workflow->subscribe();
        return workflow;
    }

    QString m_label;
};

/// The rows of one clean export of the dev server's sample data set, made
/// once per test process (empty when the run did not end within `timeoutMs`).
inline QByteArray sampleExportRows(int timeoutMs) {
    static QByteArray rows;
    if (rows.isEmpty()) {
        zq::test::DevServer server;
        if (!server.start())
            return {};
        WorkflowRun clean(server, "reference");
        clean.signIn();
        if (QTest::qWaitFor([&] { return clean.signedOut.count() == 1; }, timeoutMs))
            rows = readFile(clean.outputPath());
    }
    return rows;
}

} // namespace zelv::test
