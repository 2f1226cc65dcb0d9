#pragma once

#include <QColor>
#include <QFont>

class QWidget;

namespace zq::kit {

/// What the kit's widgets read from the application's look. The palette is
/// the theme here: its highlight is the primary colour, and a dark window
/// colour makes a dark theme. The kit paints from the active colour group so
/// that a disabled widget dims only through ZQDisabled's opacity.

/// The theme's primary colour.
QColor primaryColor(const QWidget* context);
/// True unless the theme is light.
bool isDark(const QWidget* context);
/// The colour of ordinary text on the window.
QColor onSurface(const QWidget* context);
/// The surface of cards and menus.
QColor surface(const QWidget* context);
/// Toolkit defaults for ink: the hover and focus overlays and the splash.
QColor defaultHoverColor(const QWidget* context);
QColor defaultFocusColor(const QWidget* context);
QColor defaultHighlightColor(const QWidget* context);
QColor defaultSplashColor(const QWidget* context);

/// `color` with its opacity set to `opacity` (not multiplied).
QColor withOpacity(QColor color, qreal opacity);

/// The medium body text style (14 units) and the medium title style (16).
QFont bodyMedium(const QWidget* context);
QFont titleMedium(const QWidget* context);

} // namespace zq::kit
