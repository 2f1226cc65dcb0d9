#include "app/gui/my_app.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("ZELV - user-list exporter (tsv)");
    parser.addHelpOption();
    parser.addOption({"rest", "Development: the REST gateway for every host.", "url"});
    parser.addOption({"socket", "Development: the STOMP endpoint for every host.", "url"});
    parser.process(app);

    zelv::registerStartupServices();
    zelv::MyApp window(nullptr, parser.value("rest"), parser.value("socket"));
    window.show();
    return app.exec();
}
