#include "components/kit_style.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace zq::kit {

namespace {

QPalette paletteOf(const QWidget* context) {
    return context ? context->palette() : QGuiApplication::palette();
}

} // namespace

QColor primaryColor(const QWidget* context) {
    return paletteOf(context).color(QPalette::Active, QPalette::Highlight);
}

bool isDark(const QWidget* context) {
    return paletteOf(context).color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
}

QColor onSurface(const QWidget* context) {
    return paletteOf(context).color(QPalette::Active, QPalette::WindowText);
}

QColor surface(const QWidget* context) {
    return isDark(context) ? QColor(0xFF424242) : QColor(Qt::white);
}

QColor withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(float(opacity));
    return color;
}

QColor defaultHoverColor(const QWidget* context) {
    return isDark(context) ? withOpacity(Qt::white, 0.04) : withOpacity(Qt::black, 0.04);
}

QColor defaultFocusColor(const QWidget* context) {
    return isDark(context) ? withOpacity(Qt::white, 0.12) : withOpacity(Qt::black, 0.12);
}

QColor defaultHighlightColor(const QWidget* context) {
    return isDark(context) ? QColor::fromRgba(0x40CCCCCC) : QColor::fromRgba(0x66BCBCBC);
}

QColor defaultSplashColor(const QWidget* context) {
    return isDark(context) ? QColor::fromRgba(0x40CCCCCC) : QColor::fromRgba(0x66C8C8C8);
}

QFont bodyMedium(const QWidget* context) {
    QFont font = context ? context->font() : QApplication::font();
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    return font;
}

QFont titleMedium(const QWidget* context) {
    QFont font = context ? context->font() : QApplication::font();
    font.setPixelSize(16);
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace zq::kit
