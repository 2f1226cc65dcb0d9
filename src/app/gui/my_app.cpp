#include "app/gui/my_app.h"

#include "app/gui/my_home_page.h"
#include "core/service_registry.h"
#include "core_ui/navigator_key.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"

#include <QLocale>

namespace zelv {

MyApp::MyApp(QWidget* parent, const QString& restUrl, const QString& socketUrl)
    : QMainWindow(parent) {
    setWindowTitle(kTitle);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QPalette pal = palette();
    pal.setColor(QPalette::Highlight, QColor(0x21, 0x96, 0xf3));
    setPalette(pal);
    m_home = new MyHomePage(kTitle, this, restUrl, socketUrl);
    setCentralWidget(m_home);
    resize(640, 480);
    zq::navigatorKey().attach(this);
}

void registerStartupServices() {
    auto& registry = zq::ServiceRegistry::instance();
    registry.registerSingleton<talvik::IConfiguration>(
        std::make_shared<talvik::ui::Configuration>(false));
    registry.registerSingleton<talvik::ui::ZQUserModel>(
        std::make_shared<talvik::ui::ZQUserModel>());
}

} // namespace zelv
