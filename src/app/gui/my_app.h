#pragma once

#include <QMainWindow>
#include <QPalette>

namespace zelv {

class MyHomePage;

/// The application's window: its title, the home page, and the navigator key
/// that code without a widget reaches it through.
class MyApp : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "ZELV - user-list exporter (tsv)";

    /// `restUrl`/`socketUrl`, when not empty, replace the URLs of every host
    /// (development against a local server).
    explicit MyApp(QWidget* parent = nullptr, const QString& restUrl = {},
                   const QString& socketUrl = {});
    MyHomePage* homePage() const { return m_home; }

private:
    MyHomePage* m_home;
};

/// The application's theme: light, with a blue primary colour.
QPalette lightTheme();

/// The start-up registrations: the configuration (REST switch off, no
/// options) under IConfiguration and an empty ZQUserModel.
void registerStartupServices();

} // namespace zelv
