// zelv-export: the export of the desktop app for scripted use. Same workflow,
// configuration and logging; no display needed. See --help.

#include "app/exporter/cli_options.h"
#include "app/exporter/export_workflow.h"
#include "core/logger.h"
#include "core/service_registry.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
/// How long to wait for the sign-out's answer once the file is written.
constexpr int kSignOutWaitMs = 30000;

void printLine(std::FILE* stream, const QString& line) {
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

/// Only warnings and worse of Qt's own messages reach stderr; the sign-in
/// result that the app prints on the debug output is left out.
void qtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    printLine(stderr, message);
}

std::shared_ptr<const QCommandLineParser> serverOptions(const zelv::CliOptions& options) {
    auto parser = std::make_shared<QCommandLineParser>();
    parser->addOption(QCommandLineOption({"r", "rest"}, "REST gateway", "url"));
    parser->addOption(QCommandLineOption({"s", "socket"}, "STOMP endpoint", "url"));
    parser->parse({"zelv-export", "--rest=" + options.restUrl, "--socket=" + options.socketUrl});
    return parser;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto parsed = zelv::parseCliOptions(app.arguments());
    if (!parsed.helpText.isEmpty()) {
        std::fputs(parsed.helpText.toUtf8().constData(), stdout);
        return 0;
    }
    if (!parsed.options) {
        printLine(stderr, "Error: " + parsed.error + " (see zelv-export --help)");
        return kUsage;
    }
    const zelv::CliOptions& options = *parsed.options;

    auto password = zelv::readPassword(stdin, stderr, "Password: ");
    if (!password || password->isEmpty()) {
        printLine(stderr, "Error: No password on standard input");
        return kUsage;
    }

    qInstallMessageHandler(qtMessages);
    zq::installLogPrinter(stderr);

    auto& registry = zq::ServiceRegistry::instance();
    auto configuration = std::make_shared<talvik::ui::Configuration>(options.restOnly);
    configuration->setParsedOptions(serverOptions(options));
    registry.registerSingleton<talvik::IConfiguration>(configuration);
    registry.registerSingleton<talvik::ui::ZQUserModel>(
        std::make_shared<talvik::ui::ZQUserModel>());
    zelv::ExportWorkflow::registerServices();

    zelv::ExportWorkflow workflow;
    workflow.setHostLabel(options.label);
    workflow.setOutputDir(options.outputDir);
    workflow.subscribe();

    bool written = false;
    auto fail = [&](const QString& message) {
        printLine(stderr, "Error: " + message);
        app.exit(kFailure);
    };
    QObject::connect(&workflow, &zelv::ExportWorkflow::progress, &app,
                     [](const QString& line) { printLine(stderr, line); });
    QObject::connect(&workflow, &zelv::ExportWorkflow::signInFailed, &app, fail);
    QObject::connect(&workflow, &zelv::ExportWorkflow::exportFailed, &app, fail);
    QObject::connect(&workflow, &zelv::ExportWorkflow::generated, &app, [&](const QString& path) {
        written = true;
        printLine(stdout, path);
        printLine(stderr, "Signing out");
        QTimer::singleShot(kSignOutWaitMs, &app, [&] {
            printLine(stderr, "The sign-out got no answer; leaving");
            app.exit(0);
        });
    });
    QObject::connect(&workflow, &zelv::ExportWorkflow::signedOut, &app, [&] { app.exit(0); });
    QObject::connect(&workflow, &zelv::ExportWorkflow::signOutFailed, &app,
                     [&](const QString& message) {
                         printLine(stderr, "The sign-out failed: " + message);
                         app.exit(0);
                     });

    // Without a working WebSocket the client falls back to the REST gateway
    // by itself; only when it gives up reconnecting is there nothing to wait for.
    auto bus = registry.get<talvik::LocalApiEventBus>();
    bus->connect<talvik::WebSocketReconnectFailedEvent>(&workflow, "ReconnectFailed", [&] {
        if (!written)
            fail("Cannot connect to the event bus at " + options.socketUrl);
    });

    workflow.signIn(options.username, *password);
    password->fill(QChar(0));
    return app.exec();
}
