#pragma once

#include "icons/zq_lucide_icons_svg.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QWidget>
#include <string_view>

class QPainter;

namespace zq {

/// Draws one line drawing of the SVG table, tinted with one colour.
///
/// As a widget it takes a square of `iconSize()` units. Other widgets that
/// paint an icon themselves call the static paint().
class ZQSvgIcon : public QWidget {
    Q_OBJECT
public:
    /// The stroke width every drawing is written with.
    static constexpr double kWrittenStrokeWidth = 2;
    /// The stroke width drawings are drawn with unless an SVG icon theme
    /// says otherwise.
    static constexpr double kDefaultStrokeWidth = 1.6;

    explicit ZQSvgIcon(const ZQLucideIconsSvg* svg = nullptr, QWidget* parent = nullptr);

    const ZQLucideIconsSvg* svg() const { return m_svg; }
    void setSvg(const ZQLucideIconsSvg* svg);

    /// The colour; invalid (the default) takes the ambient icon theme's
    /// colour, else black.
    QColor color() const { return m_color; }
    void setColor(const QColor& color);

    /// Width and height of the drawing, in device-independent pixels.
    double iconSize() const { return m_size; }
    void setIconSize(double size);

    QSize sizeHint() const override;

    /// `svg` with the first stroke-width="2" replaced by the given width in
    /// its shortest decimal form; unchanged when the width is 2.
    static QByteArray withStrokeWidth(std::string_view svg, double strokeWidth);

    /// `svg` drawn into a transparent image of `pixels` and tinted: every
    /// drawn pixel takes `color` and keeps the drawing's coverage.
    static QImage render(std::string_view svg, const QColor& color, QSize pixels);

    /// Paints `row` into `target` the way the widget does: stroke width from
    /// the SVG icon theme of `context` (1.6 without one), colour `color`, else
    /// the ambient icon theme's colour of `context`, else black.
    static void paint(QPainter& painter, const QRectF& target, const ZQLucideIconsSvg& row,
                      const QColor& color, const QWidget* context);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const ZQLucideIconsSvg* m_svg;
    QColor m_color;
    double m_size = 24;
};

} // namespace zq
