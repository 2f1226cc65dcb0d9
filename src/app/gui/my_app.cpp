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
    setPalette(lightTheme());
    m_home = new MyHomePage(kTitle, this, restUrl, socketUrl);
    setCentralWidget(m_home);
    resize(640, 480);
    zq::navigatorKey().attach(this);
}

QPalette lightTheme() {
    // A light look with a blue primary colour: near-white window, white
    // surfaces, near-black text, the primary as the highlight.
    const QColor primary(0x21, 0x96, 0xf3);
    const QColor text(0, 0, 0, 0xDE);
    QPalette pal;
    pal.setColor(QPalette::Window, QColor(0xFA, 0xFA, 0xFA));
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::AlternateBase, QColor(0xF5, 0xF5, 0xF5));
    pal.setColor(QPalette::Button, QColor(0xFA, 0xFA, 0xFA));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(role, text);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, QColor(0, 0, 0, 0x61));
    pal.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 0x99));
    pal.setColor(QPalette::Highlight, primary);
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::ToolTipBase, QColor(0x61, 0x61, 0x61));
    pal.setColor(QPalette::ToolTipText, Qt::white);
    return pal;
}

void registerStartupServices() {
    auto& registry = zq::ServiceRegistry::instance();
    registry.registerSingleton<talvik::IConfiguration>(
        std::make_shared<talvik::ui::Configuration>(false));
    registry.registerSingleton<talvik::ui::ZQUserModel>(
        std::make_shared<talvik::ui::ZQUserModel>());
}

} // namespace zelv
