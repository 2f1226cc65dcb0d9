/*
 * Keeps one process-wide pointer to a window that it does not own.
 */
#include "core_ui/navigator_key.h"

namespace zq {

NavigatorKey& NavigatorKey::instance() {
    static NavigatorKey key;
    return key;
}

void NavigatorKey::attach(QWidget* window) {
    m_window = window;
}

QWidget* NavigatorKey::currentContext() const {
    // QPointer turns null when the window is destroyed, so this covers a deleted window too.
    if (!m_window || !m_window->isVisible())
        return nullptr;
    return m_window.data();
}

} // namespace zq
