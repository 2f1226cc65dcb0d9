#pragma once

class QAbstractButton;
class QFocusEvent;
class QKeyEvent;

namespace zq {

/// Enter (either key) presses `button` as Space does, showing the press
/// briefly. True when `event` was one of them; any other key is left to the
/// button's own handling.
bool clickOnEnter(QAbstractButton* button, const QKeyEvent* event);

/// True unless the focus came by a press of the pointer: focus rings show
/// only for focus that came by the keyboard (or from the program).
bool isKeyboardFocus(const QFocusEvent* event);

} // namespace zq
