/*
 * Turns the SVG text of a table row into tinted pixels. The static paint ties the steps together:
 * it settles stroke width and colour, has withStrokeWidth edit the text, and has render draw it at
 * the device's resolution. The drawing is rendered again on each paint, with no image kept between
 * them. Opacity is left to whoever calls paint: paintEvent sets it here, ZQIcon::paint does so for
 * its own icons.
 */
#include "icons/zq_svg_icon.h"

#include "icons/zq_icon_theme.h"

#include <QLocale>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

namespace zq {

// The row is kept as a plain pointer and not owned, so it must outlive the widget. With a null row
// the widget still takes its space but draws nothing.
ZQSvgIcon::ZQSvgIcon(const ZQLucideIconsSvg* svg, QWidget* parent) : QWidget(parent), m_svg(svg) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ZQSvgIcon::setSvg(const ZQLucideIconsSvg* svg) {
    m_svg = svg;
    update();
}

void ZQSvgIcon::setColor(const QColor& color) {
    m_color = color;
    update();
}

void ZQSvgIcon::setIconSize(double size) {
    m_size = size;
    updateGeometry();
    update();
}

QSize ZQSvgIcon::sizeHint() const {
    const int side = int(std::ceil(m_size));
    return {side, side};
}

QByteArray ZQSvgIcon::withStrokeWidth(std::string_view svg, double strokeWidth) {
    QByteArray text(svg.data(), qsizetype(svg.size()));
    if (strokeWidth == kWrittenStrokeWidth)
        return text;
    static const QByteArray written = "stroke-width=\"2\"";
    // Only the first match is changed, so 1.6 turns it into stroke-width="1.6" and leaves later
    // ones alone. Text without a match comes back as it was.
    const qsizetype at = text.indexOf(written);
    if (at < 0)
        return text;
    // QByteArray::number ignores the locale, so the decimal separator is a point, as SVG requires.
    const QByteArray width = QByteArray::number(strokeWidth, 'g', QLocale::FloatingPointShortest);
    return text.replace(at, written.size(), "stroke-width=\"" + width + "\"");
}

QImage ZQSvgIcon::render(std::string_view svg, const QColor& color, QSize pixels) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // An empty size makes a null image, which a QPainter cannot paint on.
    if (pixels.isEmpty())
        return image;
    QSvgRenderer renderer(QByteArray(svg.data(), qsizetype(svg.size())));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    // Source-in: keep the drawing's coverage, take the colour everywhere.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The colour's alpha is multiplied by the coverage: a half covered pixel under a half
    // transparent colour ends at a quarter.
    painter.fillRect(image.rect(), color);
    return image;
}

void ZQSvgIcon::paint(QPainter& painter, const QRectF& target, const ZQLucideIconsSvg& row,
                      const QColor& color, const QWidget* context) {
    const auto theme = ZQSvgIconTheme::of(context);
    const double strokeWidth = theme ? theme->strokeWidth : kDefaultStrokeWidth;
    QColor tint = color;
    if (!tint.isValid())
        tint = ZQIconThemeData::of(context).color;
    if (!tint.isValid())
        tint = Qt::black;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Rendered in device pixels to stay sharp: 24 units at a ratio of 1.5 make 36 pixels.
    // Fractions round up, and drawImage fits the result into the target.
    const QSize pixels(int(std::ceil(target.width() * ratio)),
                       int(std::ceil(target.height() * ratio)));
    const QByteArray svg = withStrokeWidth(row.svg, strokeWidth);
    // The view points into the local byte array, which must live until render returns.
    QImage image = render(std::string_view(svg.constData(), std::size_t(svg.size())), tint, pixels);
    image.setDevicePixelRatio(ratio);
    painter.drawImage(target, image);
}

void ZQSvgIcon::paintEvent(QPaintEvent*) {
    if (!m_svg)
        return;
    QPainter painter(this);
    if (const std::optional<double> opacity = ZQIconThemeData::opacityOf(this))
        painter.setOpacity(std::clamp(*opacity, 0.0, 1.0));
    QRectF square(0, 0, m_size, m_size);
    square.moveCenter(QRectF(rect()).center());
    paint(painter, square, *m_svg, m_color, this);
}

} // namespace zq
