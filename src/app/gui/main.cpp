#include "app/exporter/cli_options.h"
#include "app/gui/my_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <utility>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("ZELV - user-list exporter (tsv)");
    parser.addHelpOption();
    parser.addOption({"rest", "Development: the REST gateway for every host.", "url"});
    parser.addOption({"socket", "Development: the STOMP endpoint for every host.", "url"});
    parser.process(app);
    // The same checks as the command line's, so a typo is told at once.
    for (const auto& [option, schemes] :
         {std::pair{QStringLiteral("rest"), QStringList{"http", "https"}},
          std::pair{QStringLiteral("socket"), QStringList{"ws", "wss"}}}) {
        if (!parser.isSet(option))
            continue;
        const QString problem =
            zelv::serverUrlProblem("--" + option, parser.value(option), schemes);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "Error: %s\n", qPrintable(problem));
            return 2;
        }
    }

    zelv::registerStartupServices();
    zelv::MyApp window(nullptr, parser.value("rest"), parser.value("socket"));
    window.show();
    return app.exec();
}
