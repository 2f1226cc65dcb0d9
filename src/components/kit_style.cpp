/*
 * Turns the palette and font of a context widget into the colours and text styles the kit paints
 * with, falling back to the application's when the context is null. The colour helpers read the
 * active group, and the overlay and surface colours branch on one test of the window colour. For
 * widgets that need colours of their own, an event filter object recomputes them from the parent's
 * palette each time the widget's palette or parent changes. The last function strokes a focus
 * outline with a painter the caller supplies.
 */
#include "components/kit_style.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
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

// The window colour's lightness decides: #202020 has 32/255, about 0.13, and is dark, while a
// lightness of exactly 0.5 counts as light.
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
    // fromRgba is needed here because the QColor(QRgb) constructor drops the alpha byte. 0x40 is
    // 64/255, about 25% opacity, and 0x66 is 102/255, or 40%.
    return isDark(context) ? QColor::fromRgba(0x40CCCCCC) : QColor::fromRgba(0x66BCBCBC);
}

QColor defaultSplashColor(const QWidget* context) {
    return isDark(context) ? QColor::fromRgba(0x40CCCCCC) : QColor::fromRgba(0x66C8C8C8);
}

QFont bodyMedium(const QWidget* context) {
    QFont font = context ? context->font() : QApplication::font();
    // A pixel size replaces whatever size the inherited font had, so only family and style details
    // carry over from the context.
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

namespace {

/// Watches one widget and sets its own colours from the palette it inherits.
class PaletteFollower : public QObject {
public:
    PaletteFollower(QWidget* widget,
                    std::function<void(QPalette& own, const QPalette& inherited)> rule)
        : QObject(widget), m_widget(widget), m_rule(std::move(rule)) {
        // Being a child of the widget, the filter is destroyed with it. The first apply() runs at
        // once, since no palette change may ever follow.
        widget->installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // setPalette() in apply() sends a PaletteChange to this same widget before it returns;
        // without the m_applying test the filter would call itself again.
        if (watched == m_widget && !m_applying &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange))
            apply();
        return false;
    }

private:
    void apply() {
        const QWidget* parent = m_widget->parentWidget();
        // The rule must see the parent's colours, not the widget's palette, which already holds
        // what an earlier run wrote. A window does not take its parent's palette, so it starts
        // from the application's.
        const QPalette inherited =
            parent && !m_widget->isWindow() ? parent->palette() : QApplication::palette(m_widget);
        // A fresh palette sets nothing: only what the rule writes becomes the
        // widget's own, the rest keeps following the parent.
        QPalette own;
        own.setResolveMask(0);
        m_rule(own, inherited);
        const QPalette current = m_widget->palette();
        // Only entries the rule wrote are compared, along with the set of entries written last
        // time. If nothing differs, setPalette() is skipped and no further change events go out.
        bool differs = own.resolveMask() != m_lastMask;
        for (int g = 0; g < QPalette::NColorGroups && !differs; ++g) {
            for (int r = 0; r < QPalette::NColorRoles && !differs; ++r) {
                const auto group = QPalette::ColorGroup(g);
                const auto role = QPalette::ColorRole(r);
                if (own.isBrushSet(group, role) &&
                    own.brush(group, role) != current.brush(group, role))
                    differs = true;
            }
        }
        if (!differs)
            return;
        m_applying = true;
        m_lastMask = own.resolveMask();
        // This replaces the widget's earlier own palette as a whole, so a rule has to write all
        // the colours it wants on each run.
        m_widget->setPalette(own);
        m_applying = false;
    }

    QWidget* m_widget;
    std::function<void(QPalette&, const QPalette&)> m_rule;
    QPalette::ResolveMask m_lastMask = 0;
    bool m_applying = false;
};

} // namespace

void followPalette(QWidget* widget,
                   std::function<void(QPalette& own, const QPalette& inherited)> rule) {
    new PaletteFollower(widget, std::move(rule));
}

void keepActiveColoursWhenDisabled(QWidget* widget, QList<QPalette::ColorRole> roles) {
    // The roles are captured by copy because the rule outlives this call and runs again on later
    // palette changes.
    followPalette(widget, [roles](QPalette& own, const QPalette& inherited) {
        for (QPalette::ColorRole role : roles)
            own.setBrush(QPalette::Disabled, role, inherited.brush(QPalette::Active, role));
    });
}

QColor focusRingColor(const QWidget* context) {
    return primaryColor(context);
}

void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QColor& color,
                    qreal width) {
    // Save and restore keep the caller's pen, brush and render hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // Half the width falls outside the shape: at the default width of 2 that is 1 unit, which is
    // clipped if the shape touches the widget's edge.
    QPen pen(color, width);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPath(shape);
    painter.restore();
}

} // namespace zq::kit
