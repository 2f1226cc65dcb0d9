#include "app/exporter/export_workflow.h"
#include "app/exporter/hosts.h"
#include "app/exporter/interrupt_watch.h"
#include "app/exporter/network_setup.h"
#include "app/exporter/server_options.h"
#include "app/gui/my_app.h"
#include "app/gui/my_home_page.h"
#include "core/background_p.h"
#include "core/logger.h"
#include "core/platform_p.h"
#include "core/secret.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

void addOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription("ZELV - user-list exporter (tsv)");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({"rest", "Development: the REST gateway for every host.", "url"});
    parser.addOption({"socket", "Development: the STOMP endpoint for every host.", "url"});
    parser.addOption({"ca-file",
                      "Trust the certificate authorities in this PEM file too, beside the "
                      "system's and those of the file that SSL_CERT_FILE names.",
                      "file"});
    parser.addOption({"timeout",
                      "Give up an export that takes longer, signing out (default 1800; 0: no "
                      "limit; at most 2147483).",
                      "seconds"});
}

/// --help and --version print their text; they need no display.
bool asksForTextOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"-h", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], option) == 0)
                return true;
    return false;
}

void describe() {
    QCoreApplication::setApplicationName("zelv-exporter");
    QCoreApplication::setApplicationVersion(ZQ_VERSION);
}

/// Says what is wrong on standard error and, where there is a screen, in a
/// message box: started from a desktop menu, nobody reads standard error.
int startFailed(const QString& given) {
    const QString problem = zq::visibleText(given);
    std::fprintf(stderr, "Error: %s\n", qPrintable(problem));
    if (!QStringList{"offscreen", "minimal"}.contains(QGuiApplication::platformName()))
        QMessageBox::critical(nullptr, zelv::MyApp::kTitle, problem);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (asksForTextOnly(argc, argv)) {
        QCoreApplication app(argc, argv);
        describe();
        QCommandLineParser parser;
        addOptions(parser);
        parser.process(app); // prints and leaves
        return 0;
    }

    // A password is typed into this process: for its whole life, no core
    // dump and no other process of the user reading its memory.
    zq::setHoldingSecrets(true);
    // A log line to a reader that went away fails (EPIPE) rather than ending
    // the process, and with it a session that has yet to sign out.
    zq::platform::ignoreBrokenPipeSignal();
    QApplication app(argc, argv);
    describe();
    QGuiApplication::setDesktopFileName("zelv-exporter");
    QApplication::setWindowIcon(QIcon(":/icons/zelv-exporter.svg"));
    QCommandLineParser parser;
    addOptions(parser);
    parser.process(app);
    // The same checks as the command line's, so a typo is told at once.
    for (const auto& [option, problemOf] :
         {std::pair{QStringLiteral("rest"), &zelv::restUrlProblem},
          std::pair{QStringLiteral("socket"), &zelv::socketUrlProblem}}) {
        if (!parser.isSet(option))
            continue;
        const QString problem = problemOf(parser.value(option), "--" + option);
        if (!problem.isEmpty()) {
            return startFailed(problem);
        }
    }
    if (parser.isSet("rest") && parser.isSet("socket")) {
        if (QString problem = zelv::mixedPairProblem(parser.value("rest"), parser.value("socket"));
            !problem.isEmpty()) {
            return startFailed(problem);
        }
    } else if (parser.isSet("rest") || parser.isSet("socket")) {
        // One URL alone pairs with the other one of the host the window
        // starts with; a pair that mixes is refused all the same.
        const zelv::Host start =
            zelv::hostNamed(QStringLiteral("localhost")).value_or(zelv::builtInHosts().first());
        const bool rest = parser.isSet("rest");
        if (QString problem =
                zelv::mixedPairProblem(rest ? parser.value("rest") : start.restUrl,
                                       rest ? start.socketUrl : parser.value("socket"));
            !problem.isEmpty()) {
            return startFailed(problem + QStringLiteral(" (%1 alone pairs with the %2 URL of host "
                                                        "%3: give %4 too)")
                                             .arg(rest ? "--rest" : "--socket",
                                                  rest ? "socket" : "REST", start.name,
                                                  rest ? "--socket" : "--rest"));
        }
    }
    std::optional<int> timeoutSeconds = int(zelv::kDefaultSessionTimeout.count());
    if (parser.isSet("timeout")) {
        QString problem;
        timeoutSeconds = zelv::parseTimeoutSeconds(parser.value("timeout"), problem);
        if (!timeoutSeconds) {
            return startFailed(problem);
        }
    }
    if (QString problem = zelv::setUpNetwork(parser.value("ca-file")); !problem.isEmpty())
        return startFailed(problem);

    zelv::registerStartupServices();
    auto window = std::make_unique<zelv::MyApp>(nullptr, parser.value("rest"),
                                                parser.value("socket"));
    zelv::ExportWorkflow& workflow = window->homePage()->state().workflow();
    auto limits = workflow.limits();
    limits.sessionTimeout = std::chrono::seconds(*timeoutSeconds);
    workflow.setLimits(limits);

    // SIGTERM (the desktop logging out), SIGINT and SIGHUP close the window
    // like its close button; a second one ends the process at once.
    zelv::InterruptWatch interrupts;
    QObject::connect(&interrupts, &zelv::InterruptWatch::interrupted, &app,
                     [](int signal, int count) {
                         if (count > 1)
                             std::_Exit(128 + signal);
                         QApplication::closeAllWindows();
                         QApplication::quit();
                     });

    window->show();
    const int code = app.exec();
    // The window goes at once; a session under way was cancelled with it and
    // signs out before the process ends, within the session's own bounds
    // once cancelled (a sign-in still under way, the reports, the sign-out).
    // Then its writer, stopped by the cancel, is let end.
    const auto windDown = workflow.limits().windDown();
    window.reset();
    QCoro::waitFor(zelv::ExportWorkflow::waitForSessions(windDown + std::chrono::seconds(1)));
    zq::waitForBackgroundJobs(windDown);
    return code;
}
