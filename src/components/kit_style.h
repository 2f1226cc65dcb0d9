#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <functional>

class QPainter;
class QPainterPath;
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

/// Gives `widget` colours of its own that are worked out from the palette it
/// would otherwise inherit (from its parent, or the application), and works
/// them out again whenever that palette changes. `rule` is given the
/// inherited palette and writes into `own` only the colours it sets; every
/// other colour keeps following the parent.
///
///     followPalette(label, [](QPalette& own, const QPalette& inherited) {
///         own.setColor(QPalette::WindowText, inherited.color(QPalette::Highlight));
///     });
void followPalette(QWidget* widget,
                   std::function<void(QPalette& own, const QPalette& inherited)> rule);

/// Keeps the active colours of `roles` in the disabled group too, so that a
/// disabled widget dims only through ZQDisabled's opacity, whatever palette
/// it inherits later.
void keepActiveColoursWhenDisabled(QWidget* widget, QList<QPalette::ColorRole> roles);

/// The keyboard focus ring: a band drawn along `shape` (a closed outline),
/// `width` units wide, centred on the outline, in the primary colour.
constexpr qreal kFocusRingWidth = 2;
QColor focusRingColor(const QWidget* context);
void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QColor& color,
                    qreal width = kFocusRingWidth);

} // namespace zq::kit
