/*
 * Draws a spinner whose look depends on whether a value is set. Without one, an endless animation
 * feeds `m_phase` from 0 to 1 and each step asks for a repaint; with one, the animation stops and
 * the paint uses the value alone. Showing, hiding and setValue together keep the animation running
 * only while the widget is visible and has no value.
 */
#include "components/zq_progress_indicator.h"

#include "components/kit_style.h"

#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

namespace zq {

ZQCircularProgressIndicator::ZQCircularProgressIndicator(QWidget* parent) : QWidget(parent) {
    setAccessibleName(tr("Loading"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(1333);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_phase = v.toReal();
        update();
    });
}

bool ZQCircularProgressIndicator::isAnimating() const {
    return m_animation->state() == QAbstractAnimation::Running;
}

void ZQCircularProgressIndicator::setValue(std::optional<qreal> value) {
    // Clamped before the comparison, so 1.5 after 1.0 counts as no change and causes no repaint.
    if (value)
        value = std::clamp(*value, 0.0, 1.0);
    if (value == m_value)
        return;
    m_value = value;
    // A hidden widget starts nothing here; showEvent does that once it appears.
    if (m_value)
        m_animation->stop();
    else if (isVisible())
        m_animation->start();
    update();
}

void ZQCircularProgressIndicator::showEvent(QShowEvent*) {
    if (!m_value)
        m_animation->start();
}
void ZQCircularProgressIndicator::hideEvent(QHideEvent*) {
    m_animation->stop();
}

void ZQCircularProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen straddles the path, so the box shrinks by a full stroke width to keep the ring's
    // outer edge inside the widget.
    const qreal side = std::min(width(), height()) - kStrokeWidth;
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    QPen pen(kit::primaryColor(this), kStrokeWidth);
    pen.setCapStyle(Qt::FlatCap);
    if (m_value) {
        QPen track = pen;
        track.setColor(kit::withOpacity(kit::primaryColor(this), 0.24));
        painter.setPen(track);
        painter.drawEllipse(box);
        painter.setPen(pen);
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock: 90 * 16
        // is the top, and 0.25 gives -1440, a clockwise quarter.
        painter.drawArc(box, 90 * 16, int(-*m_value * 360 * 16));
        return;
    }
    painter.setPen(pen);
    // The arc's length breathes between 20 and 270 degrees while it turns.
    const qreal breathe = (1 - std::cos(m_phase * 2 * M_PI)) / 2;
    const qreal span = 20 + 250 * breathe;
    // At phase 0.5 the span is 270 and the start -450; at phase 1 they are 20 and -720, the same
    // picture as phase 0, so the loop has no jump.
    const qreal start = -m_phase * 720 - breathe * 90;
    painter.drawArc(box, int(start * 16), int(-span * 16));
}

} // namespace zq
