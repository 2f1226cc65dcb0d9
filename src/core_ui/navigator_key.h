#pragma once

#include <QPointer>
#include <QWidget>

namespace zq {

/// The process-wide key of the application's navigator: the shell attaches
/// its main window, and code that holds no widget reaches through it the
/// window on display (for example to hide its notification).
class NavigatorKey {
public:
    static NavigatorKey& instance();

    /// Makes `window` the navigator's window; a later call replaces it.
    void attach(QWidget* window);
    /// The attached window while it exists and is shown; nullptr otherwise.
    QWidget* currentContext() const;

private:
    NavigatorKey() = default;
    QPointer<QWidget> m_window;
};

/// The application's navigator key.
inline NavigatorKey& navigatorKey() {
    return NavigatorKey::instance();
}

} // namespace zq
