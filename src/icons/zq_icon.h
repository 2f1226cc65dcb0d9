#pragma once

#include "icons/zq_icons.h"

#include <QColor>
#include <QWidget>
#include <optional>

class QPainter;

namespace zq {

/// Draws one ZQIcons value: its line drawing when the SVG table has one
/// (through ZQSvgIcon), else its icon-font glyph, mirrored in right-to-left
/// layouts when the row says so.
///
/// Size: the widget's own size when set, else the ambient icon theme's size
/// (ZQIconThemeData), else 24. Colour: the widget's own colour when set, else
/// the icon colour of the application's theme (themeIconColor). An SVG icon
/// without a colour takes the ambient icon theme's colour, else black; a
/// glyph without one takes the ambient icon theme's colour, else the
/// palette's window text colour. Opacity: the ambient icon theme's, if any.
///
/// Widgets that need an icon either embed a ZQIcon or, when they paint
/// themselves (an icon button), call ZQIcon::paint with their own painter.
class ZQIcon : public QWidget {
    Q_OBJECT
public:
    explicit ZQIcon(ZQIcons icon, QWidget* parent = nullptr);

    ZQIcons icon() const { return m_icon; }
    void setIcon(ZQIcons icon);

    /// Overrides the size (nothing: the ambient icon theme's size, else 24).
    std::optional<double> iconSize() const { return m_size; }
    void setIconSize(std::optional<double> size);

    /// Overrides the colour (invalid: the theme's icon colour).
    QColor color() const { return m_color; }
    void setColor(const QColor& color);

    /// The size an icon takes in `context`: `size` when given, else the
    /// ambient icon theme's size, else 24.
    static double resolvedSize(const QWidget* context, std::optional<double> size = std::nullopt);

    /// Paints `icon` into the square `target` with the rules above; `color`
    /// overrides the theme's icon colour when valid. `context` (may be null)
    /// provides the themes and the layout direction.
    static void paint(QPainter& painter, const QRectF& target, ZQIcons icon, const QWidget* context,
                      const QColor& color = QColor());

    /// Paints only the glyph of `icon` from its icon font, mirrored when
    /// `direction` is right-to-left and the row says so.
    static void paintGlyph(QPainter& painter, const QRectF& target, ZQIcons icon,
                           const QColor& color, Qt::LayoutDirection direction);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ZQIcons m_icon;
    std::optional<double> m_size;
    QColor m_color;
};

} // namespace zq
