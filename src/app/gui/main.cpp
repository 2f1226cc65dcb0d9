#include <QApplication>

#include "app/gui/my_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    zelv::registerStartupServices();
    zelv::MyApp window;
    window.show();
    return app.exec();
}
