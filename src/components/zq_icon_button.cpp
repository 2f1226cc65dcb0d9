/*
 * Paints the circular ink of an icon button itself and leaves the icon to a child row drawn on top
 * of it. Mouse handlers and two animations write the splash's centre, radius and opacity, then ask
 * for a repaint; paintEvent only reads that state together with hover, focus and down. A completed
 * click, by pointer or key, ends in the clicked signal, which runs the stored callback. Theme
 * values for the icon and gap are applied in the constructor and again from event(), so both
 * helpers must tolerate repeated calls.
 */
#include "components/zq_icon_button.h"

#include "components/kit_style.h"
#include "components/zq_button_theme.h"
#include "components/zq_disabled.h"
#include "core_ui/key_focus.h"
#include "icons/zq_icon.h"
#include "icons/zq_icon_theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

namespace zq {

QString spokenIconName(ZQIcons icon) {
    // "dropDown" -> "drop down": the words of the icon's name.
    const QString name = QString::fromLatin1(iconName(icon));
    QString spoken;
    for (QChar c : name) {
        // A capital at the very start gets no space before it; each later one does, so a run of
        // capitals splits into single letters.
        if (c.isUpper() && !spoken.isEmpty())
            spoken += QLatin1Char(' ');
        spoken += c.toLower();
    }
    return spoken;
}

ZQIconButton::ZQIconButton(ZQIcons icon, std::function<void()> onPressed, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_onPressed(std::move(onPressed)) {
    // Tab reaches the button but a mouse press does not give it focus, so clicking does not bring
    // up the focus overlay.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(spokenIconName(icon));
    // The callback is looked up at each click, so one set later through setOnPressed takes effect
    // without reconnecting, and an empty one is skipped.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onPressed)
            m_onPressed();
    });

    // The parts stand in a row, centred, inside a wrapper that is switched
    // off; the button itself takes every pointer event.
    m_parts = new QWidget;
    m_parts->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A disabled button dims through the ZQDisabled around it only: the
    // icon keeps its active colour, whatever palette it comes to inherit,
    // instead of greying a second time.
    kit::keepActiveColoursWhenDisabled(m_parts, {QPalette::WindowText});
    m_row = new QHBoxLayout(m_parts);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_disabled = new ZQDisabled(m_parts, false);
    m_disabled->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_disabled, 0, Qt::AlignCenter);

    m_splash = new QVariantAnimation(this);
    m_splash->setStartValue(0.0);
    m_splash->setEndValue(1.0);
    m_splash->setDuration(kSplashMs);
    m_splash->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_splash, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const QRectF circle = inkCircle();
        // Half the bounding square's diagonal plus the distance of the press from the centre,
        // enough to cover the circle from any point in it. For a 40 by 40 circle pressed 20 from
        // its centre this is about 28.3 + 20 = 48.3, while the farthest edge is 40 away.
        const qreal reach = std::hypot(circle.width(), circle.height()) / 2 +
                            QLineF(circle.center(), m_splashCentre).length();
        m_splashRadius = reach * v.toReal();
        update();
    });

    showIcon();
    padding();
}

void ZQIconButton::setZqIcon(ZQIcons icon) {
    m_icon = icon;
    setAccessibleName(spokenIconName(icon));
    if (m_iconPart)
        m_iconPart->setIcon(icon);
    else
        showIcon();
}

bool ZQIconButton::showsIcon() const {
    return buttonThemeOf(this).showIcon();
}

qreal ZQIconButton::gap() const {
    return buttonThemeOf(this).gap();
}

QList<QWidget*> ZQIconButton::parts() const {
    QList<QWidget*> out;
    for (int i = 0; i < m_row->count(); ++i)
        if (QWidget* w = m_row->itemAt(i)->widget())
            out.append(w);
    return out;
}

// Changes the row only when the theme's answer differs from what is there. m_iconPart is a
// QPointer, so deleting the icon also clears it, and a later call can build a new one from m_icon.
void ZQIconButton::showIcon() {
    const bool shown = showsIcon();
    if (shown && !m_iconPart) {
        m_iconPart = new ZQIcon(m_icon);
        m_row->addWidget(m_iconPart);
    } else if (!shown && m_iconPart) {
        delete m_iconPart;
    }
    updateGeometry();
}

void ZQIconButton::padding() {
    // The gap stands between neighbouring parts only, never at the ends.
    m_row->setSpacing(qRound(gap()));
}

QColor ZQIconButton::hoverColor() const {
    const QColor icon = themeIconColor(this);
    return icon.isValid() ? kit::withOpacity(icon, kHoverOpacity) : kit::defaultHoverColor(this);
}

QColor ZQIconButton::highlightColor() const {
    const QColor icon = themeIconColor(this);
    return icon.isValid() ? kit::withOpacity(icon, kHighlightOpacity)
                          : kit::defaultHighlightColor(this);
}

QSize ZQIconButton::sizeHint() const {
    // An invalid hint of -1 by -1 becomes 0 by 0; the button adds no padding of its own around the
    // parts.
    return m_disabled->sizeHint().expandedTo(QSize(0, 0));
}

QRectF ZQIconButton::inkCircle() const {
    // The ink is confined to a circle: the widest one the button holds.
    const qreal side = std::min(width(), height());
    // A 60 by 40 button gets a circle 40 wide starting at x = 10, y = 0.
    return QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side);
}

bool ZQIconButton::hitButton(const QPoint& pos) const {
    // The whole rectangle accepts presses, including the corners outside the ink circle.
    return rect().contains(pos);
}

void ZQIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(inkCircle());
    // The splash grows past the circle's edge, so this clip is what keeps it round and inside.
    painter.setClipPath(circle);
    if (m_hovered)
        painter.fillPath(circle, hoverColor());
    if (hasFocus())
        painter.fillPath(circle, kit::defaultFocusColor(this));
    if (isDown())
        painter.fillPath(circle, highlightColor());
    if (m_splashRadius > 0 && m_splashOpacity > 0) {
        // Set after the overlays are filled, so the fade affects the splash alone.
        painter.setOpacity(m_splashOpacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kit::defaultSplashColor(this));
        painter.drawEllipse(m_splashCentre, m_splashRadius, m_splashRadius);
    }
}

void ZQIconButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ZQIconButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ZQIconButton::mousePressEvent(QMouseEvent* event) {
    m_splashCentre = event->position();
    m_splashOpacity = 1;
    // Starting an animation that is already running does nothing, so a quick second press needs
    // the stop to grow from zero again.
    m_splash->stop();
    m_splash->start();
    QAbstractButton::mousePressEvent(event);
}

void ZQIconButton::mouseReleaseEvent(QMouseEvent* event) {
    QAbstractButton::mouseReleaseEvent(event);
    // The splash fades once the press ends.
    auto* fade = new QVariantAnimation(this);
    // Growth and fade run independently: released after 50 ms, the splash keeps growing for 175 ms
    // while it fades. The radius is never reset; zero opacity is what hides the finished splash.
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setDuration(200);
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_splashOpacity = v.toReal();
        update();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void ZQIconButton::keyPressEvent(QKeyEvent* event) {
    // Keys that clickOnEnter does not take go to the base class, which handles Space.
    if (!clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void ZQIconButton::focusInEvent(QFocusEvent* event) {
    update();
    QAbstractButton::focusInEvent(event);
}

void ZQIconButton::focusOutEvent(QFocusEvent* event) {
    update();
    QAbstractButton::focusOutEvent(event);
}

bool ZQIconButton::event(QEvent* event) {
    // The button theme extension in force is read again whenever the button
    // moves or is shown, and when one is installed on the button itself.
    if (event->type() == QEvent::DynamicPropertyChange || event->type() == QEvent::ParentChange ||
        event->type() == QEvent::Show) {
        showIcon();
        padding();
    }
    return QAbstractButton::event(event);
}

} // namespace zq
