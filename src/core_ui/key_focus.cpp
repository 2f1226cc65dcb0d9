/*
 * Decides from Qt events whether a key presses a button and whether a focus change counts as
 * keyboard focus.
 */
#include "core_ui/key_focus.h"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QKeyEvent>

namespace zq {

bool clickOnEnter(QAbstractButton* button, const QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    // The clicked signal comes a moment later, not inside this call.
    button->animateClick();
    return true;
}

bool isKeyboardFocus(const QFocusEvent* event) {
    return event->reason() != Qt::MouseFocusReason;
}

} // namespace zq
