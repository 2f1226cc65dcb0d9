#include "app/gui/my_app.h"

#include "app/gui/my_home_page.h"
#include "core/service_registry.h"
#include "core_ui/navigator_key.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"

#include <QLocale>
#include <QToolTip>

namespace zelv {

MyApp::MyApp(QWidget* parent, const QString& restUrl, const QString& socketUrl)
    : QMainWindow(parent) {
    setWindowTitle(kTitle);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The light theme whatever the desktop's: every colour of every group is
    // the window's own, so a dark desktop palette reaches no widget in it.
    // Tooltips are windows of their own and take it separately.
    setPalette(lightTheme());
    QToolTip::setPalette(lightTheme());
    m_home = new MyHomePage(kTitle, this, restUrl, socketUrl);
    setCentralWidget(m_home);
    resize(640, 480);
    zq::navigatorKey().attach(this);
}

QPalette lightTheme() {
    // A light look with a blue primary colour: near-white window, white
    // surfaces, near-black text, the primary as the highlight. The palette
    // made from the button and window colours sets every role of every group
    // (shades, links, bright text...); the roles below then take the theme's
    // values.
    const QColor primary(0x21, 0x96, 0xf3);
    const QColor text(0, 0, 0, 0xDE);
    QPalette pal(QColor(0xFA, 0xFA, 0xFA), QColor(0xFA, 0xFA, 0xFA));
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::AlternateBase, QColor(0xF5, 0xF5, 0xF5));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(role, text);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, QColor(0, 0, 0, 0x61));
    pal.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 0x99));
    pal.setColor(QPalette::Highlight, primary);
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::Link, primary);
    pal.setColor(QPalette::LinkVisited, primary.darker(130));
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
