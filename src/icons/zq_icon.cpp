/*
 * Paints one icon, either as a widget or with the painter of another widget that calls the static
 * paint. Size, colour and opacity are worked out anew at each paint from the widget's own values
 * and the ambient themes, so a changed theme shows at the next repaint. paint chooses the road: a
 * row in the SVG table goes to ZQSvgIcon, anything else to paintGlyph.
 */
#include "icons/zq_icon.h"

#include "icons/zq_icon_data.h"
#include "icons/zq_icon_fonts.h"
#include "icons/zq_icon_theme.h"
#include "icons/zq_lucide_icons_svg.h"
#include "icons/zq_svg_icon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>

namespace zq {

namespace {
constexpr double kDefaultIconSize = 24;
}

ZQIcon::ZQIcon(ZQIcons icon, QWidget* parent) : QWidget(parent), m_icon(icon) {
    setAttribute(Qt::WA_TranslucentBackground);
    // With a fixed policy a layout gives the widget exactly its sizeHint, which is why setIconSize
    // must call updateGeometry.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ZQIcon::setIcon(ZQIcons icon) {
    m_icon = icon;
    update();
}

void ZQIcon::setIconSize(std::optional<double> size) {
    m_size = size;
    updateGeometry();
    update();
}

void ZQIcon::setColor(const QColor& color) {
    m_color = color;
    update();
}

double ZQIcon::resolvedSize(const QWidget* context, std::optional<double> size) {
    if (size)
        return *size;
    return ZQIconThemeData::of(context).size.value_or(kDefaultIconSize);
}

void ZQIcon::paint(QPainter& painter, const QRectF& target, ZQIcons icon, const QWidget* context,
                   const QColor& color) {
    const std::optional<double> opacity = ZQIconThemeData::opacityOf(context);
    painter.save();
    // Multiplied with the painter's own opacity: 0.5 on the painter and 0.5 from the theme draw at
    // 0.25.
    if (opacity)
        painter.setOpacity(painter.opacity() * std::clamp(*opacity, 0.0, 1.0));
    // Pairs with the save above on both ways out, the early return for SVG icons included.
    const auto restore = qScopeGuard([&painter] { painter.restore(); });
    // May stay invalid here: ZQSvgIcon::paint has its own fallbacks, ending in black, while the
    // glyph's follow below.
    QColor tint = color.isValid() ? color : themeIconColor(context);
    if (const ZQLucideIconsSvg* svg = lucideSvgFor(icon)) {
        ZQSvgIcon::paint(painter, target, *svg, tint, context);
        return;
    }
    if (!tint.isValid())
        tint = ZQIconThemeData::of(context).color;
    if (!tint.isValid())
        tint = context ? context->palette().color(QPalette::WindowText)
                       : QGuiApplication::palette().color(QPalette::WindowText);
    const Qt::LayoutDirection direction =
        context ? context->layoutDirection() : QGuiApplication::layoutDirection();
    paintGlyph(painter, target, icon, tint, direction);
}

void ZQIcon::paintGlyph(QPainter& painter, const QRectF& target, ZQIcons icon, const QColor& color,
                        Qt::LayoutDirection direction) {
    const ZQIconGlyph& glyph = iconGlyph(icon);
    const char32_t codePoint = glyph.codePoint;
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    // With the centre at 12, a point at x = 4 lands at 20.
    if (direction == Qt::RightToLeft && iconData(icon).mirrored) {
        // Mirror about the vertical axis through the square's centre.
        painter.translate(target.center().x(), 0);
        painter.scale(-1, 1);
        painter.translate(-target.center().x(), 0);
    }
    // Fonts take whole pixel sizes, so a height of 20.4 gives a 20 pixel glyph, centred in the
    // unrounded square.
    painter.setFont(iconFont(glyph.font, int(std::lround(target.height()))));
    painter.setPen(color);
    painter.drawText(target, Qt::AlignCenter, QString::fromUcs4(&codePoint, 1));
    painter.restore();
}

QSize ZQIcon::sizeHint() const {
    // Rounded up so that the square fits: a size of 20.4 asks for 21.
    const int side = int(std::ceil(resolvedSize(this, m_size)));
    return {side, side};
}

void ZQIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double side = resolvedSize(this, m_size);
    QRectF square(0, 0, side, side);
    square.moveCenter(QRectF(rect()).center());
    paint(painter, square, m_icon, this, m_color);
}

} // namespace zq
