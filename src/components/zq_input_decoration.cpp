/*
 * Draws the frame of an input field: a rounded outline, a label that moves between resting inside
 * it and floating on its top edge, and one content widget placed within. A ZQInputDecoration
 * carries the look as optional values; setDecoration() stores it as given, and applyDefaults() is
 * the step that fills unset values from a theme found through widget properties. The label's
 * position, its scale and the gap it cuts in the outline all derive from m_floatT, which runs from
 * 0 at rest to 1 when floating and is moved by animateLabel(). Setters that affect size also call
 * updateGeometry() and layoutContent(), so the size hint and the content stay in step with the
 * frame.
 */
#include "components/zq_input_decoration.h"

#include "components/kit_style.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

namespace zq {

namespace {

// The dynamic property that setFor() writes and of() reads; both have to use the same key.
constexpr const char* kDecorationThemeProperty = "zqInputDecorationTheme";
// Lower limit, in pixels, for the natural height of the outline, not counting the room reserved
// above it for the label.
constexpr qreal kMinOutlineHeight = 40;

} // namespace

// ---------------------------------------------------------------- the border

void ZQOutlineInputBorder::paint(QPainter& painter, const QRectF& rect, qreal gapStart,
                                 qreal gapExtent, qreal gapPercentage) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, width, Qt::SolidLine);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    // The gapped path below is left open, and a brush would fill it as though it were closed.
    painter.setBrush(Qt::NoBrush);

    // Stroke inside the field's edge.
    const QRectF r = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    // Capped at half of each side so that opposite corners never overlap. The cap also keeps the
    // lower bound of the clamps below from passing the upper one.
    const qreal radius = std::min({borderRadius, r.width() / 2, r.height() / 2});
    if (gapPercentage <= 0 || gapExtent <= 0) {
        painter.drawRoundedRect(r, radius, radius);
        painter.restore();
        return;
    }

    // gapStart is an offset from the outline's left edge, and the padding widens the gap on both
    // sides. With r.left() 0.5, gapStart 10, gapExtent 40 and padding 4, the full gap runs from
    // 6.5 to 54.5.
    const qreal from = r.left() + gapStart - gapPadding;
    const qreal to = r.left() + gapStart + gapExtent + gapPadding;
    const qreal centre = (from + to) / 2;
    // The gap opens from its centre outwards. In a full gap of 48 centred at 30.5, a percentage of
    // 0.5 gives a half width of 12 and a gap from 18.5 to 42.5.
    const qreal half = (to - from) / 2 * std::min<qreal>(gapPercentage, 1);
    // The clamps keep both ends on the straight part of the top edge, so the gap never cuts into a
    // corner arc.
    const qreal gapLeft = std::clamp(centre - half, r.left() + radius, r.right() - radius);
    const qreal gapRight = std::clamp(centre + half, r.left() + radius, r.right() - radius);
    const qreal d = radius * 2;

    // Goes clockwise from the gap's right end round to its left end. Qt measures arc angles
    // counter-clockwise from three o'clock, hence the negative sweeps.
    QPainterPath path;
    path.moveTo(gapRight, r.top());
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - d, r.top(), d, d), 90, -90);
    path.lineTo(r.right(), r.bottom() - radius);
    path.arcTo(QRectF(r.right() - d, r.bottom() - d, d, d), 0, -90);
    path.lineTo(r.left() + radius, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - d, d, d), 270, -90);
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), d, d), 180, -90);
    path.lineTo(gapLeft, r.top());
    painter.drawPath(path);
    painter.restore();
}

ZQOutlineInputBorder ZQRoundedBorderInput(const QColor& color) {
    ZQOutlineInputBorder border;
    border.color = color;
    border.width = 1.0;
    border.borderRadius = 5.0;
    border.gapPadding = 4.0;
    return border;
}

// ------------------------------------------------------------ the decoration

ZQInputDecorationTheme ZQInputDecorationTheme::of(const QWidget* context) {
    // The search starts at the context widget itself and stops at the nearest theme. Themes
    // further up are not merged in, so values missing from the nearest one stay unset.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        const QVariant v = w->property(kDecorationThemeProperty);
        if (v.isValid())
            return v.value<ZQInputDecorationTheme>();
    }
    return {};
}

void ZQInputDecorationTheme::setFor(QWidget* widget, const ZQInputDecorationTheme& theme) {
    widget->setProperty(kDecorationThemeProperty, QVariant::fromValue(theme));
}

ZQInputDecoration ZQInputDecoration::applyDefaults(const ZQInputDecorationTheme& theme) const {
    // Works on a copy and fills only what is unset, so the decoration's own values win over the
    // theme's. The borders for single states are not touched; borderFor() falls back to the
    // general border when they are missing.
    ZQInputDecoration d = *this;
    if (!d.border)
        d.border = theme.border;
    if (!d.labelColor)
        d.labelColor = theme.labelColor;
    if (!d.labelFontSize)
        d.labelFontSize = theme.labelFontSize;
    if (!d.contentPadding)
        d.contentPadding = theme.contentPadding;
    return d;
}

std::optional<ZQOutlineInputBorder> ZQInputDecoration::borderFor(bool focused) const {
    // The disabled state is checked before focus, so a disabled field never gets the focused
    // border. The result is empty when neither the state's border nor the general one is set.
    if (!enabled)
        return disabledBorder ? disabledBorder : border;
    if (focused)
        return focusedBorder ? focusedBorder : border;
    return enabledBorder ? enabledBorder : border;
}

ZQInputDecoration ZQRoundedBorderInputDecoration(const QColor& color, const QWidget* context,
                                                 const QString& labelText) {
    const bool dark = kit::isDark(context);
    ZQInputDecoration d;
    // In a dark theme the general border is near white while the enabled one keeps the given
    // colour. borderFor() therefore returns the light one for a focused field that has no
    // focusedBorder.
    d.border = ZQRoundedBorderInput(dark ? QColor::fromRgba(0xFFFAFAFA) : color);
    d.enabledBorder = ZQRoundedBorderInput(color);
    d.labelText = labelText;
    d.labelFontSize = 14;
    d.labelColor = dark ? QColor::fromRgba(0xFFDCDCDC) : color;
    // The order is left, top, right, bottom. The zero bottom does not make the field lopsided,
    // because naturalOutlineHeight() repeats the top inset below and layoutContent() centres the
    // content.
    d.contentPadding = QMarginsF(10, 10, 0, 0);
    d.enabled = true;
    return d;
}

// ---------------------------------------------------------- the field frame

ZQInputDecorator::ZQInputDecorator(QWidget* parent) : QWidget(parent) {
    m_labelAnimation = new QVariantAnimation(this);
    m_labelAnimation->setDuration(kLabelAnimationMs);
    m_labelAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_labelAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_floatT = v.toReal();
        update();
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ZQInputDecorator::setDecoration(const ZQInputDecoration& decoration) {
    m_decoration = decoration;
    updateGeometry();
    // A changed decoration may leave the widget's size as it was, in which case no resize event
    // would come to place the content again.
    layoutContent();
    update();
}

void ZQInputDecorator::setFocusedLook(bool focused) {
    if (focused == m_focused)
        return;
    m_focused = focused;
    animateLabel();
}

void ZQInputDecorator::setFocusRing(bool shown) {
    if (shown == m_focusRing)
        return;
    m_focusRing = shown;
    update();
}

void ZQInputDecorator::setMinimumOutlineHeight(qreal height) {
    m_minOutlineHeight = height;
    updateGeometry();
    layoutContent();
}

qreal ZQInputDecorator::naturalOutlineHeight() const {
    const QMarginsF pad = padding();
    const QSize content = m_content ? m_content->sizeHint() : QSize(0, 0);
    const qreal labelH = QFontMetricsF(labelFont()).height();
    // The taller of content and label decides. With a top inset of 16, a bottom of 16 and an inner
    // height of 20, the outline is 52; with 10, 0 and 15 the sum is 35 and the minimum applies.
    const qreal inner = std::max<qreal>(content.height(), labelH);
    // The content is centred in the outline; the top inset is kept below it too.
    return std::max(kMinOutlineHeight, pad.top() + inner + std::max(pad.top(), pad.bottom()));
}

void ZQInputDecorator::setEmpty(bool empty) {
    if (empty == m_empty)
        return;
    m_empty = empty;
    animateLabel();
}

// Moves the label to where labelFloats() now puts it. A hidden field jumps straight there, so it
// does not play the movement when it is shown.
void ZQInputDecorator::animateLabel() {
    const qreal target = labelFloats() ? 1.0 : 0.0;
    m_labelAnimation->stop();
    if (!isVisible()) {
        m_floatT = target;
    } else if (!qFuzzyCompare(m_floatT + 1, target + 1)) {
        // Starts from the current position, so a change of direction halfway, say at 0.4, runs
        // back from 0.4 without a jump.
        m_labelAnimation->setStartValue(m_floatT);
        m_labelAnimation->setEndValue(target);
        m_labelAnimation->start();
    }
    update();
}

void ZQInputDecorator::setContent(QWidget* content) {
    if (content == m_content)
        return;
    // The decorator owns its content, so replacing it destroys the old widget, and passing null
    // just removes it.
    delete m_content;
    m_content = content;
    if (m_content) {
        m_content->setParent(this);
        // setParent() hides a widget, so it has to be shown again.
        m_content->show();
    }
    updateGeometry();
    layoutContent();
}

QFont ZQInputDecorator::labelFont() const {
    QFont font = kit::bodyMedium(this);
    font.setPixelSize(qRound(m_decoration.labelFontSize.value_or(16)));
    return font;
}

QColor ZQInputDecorator::labelColor() const {
    if (m_decoration.labelColor)
        return *m_decoration.labelColor;
    QColor c = kit::onSurface(this);
    c.setAlphaF(0.6f);
    return c;
}

QMarginsF ZQInputDecorator::padding() const {
    return m_decoration.contentPadding.value_or(QMarginsF(12, 16, 12, 16));
}

qreal ZQInputDecorator::topReserve() const {
    // Room above the outline for the upper half of the floating label.
    if (m_decoration.labelText.isEmpty())
        return 0;
    // Half of the scaled label height sticks out above the outline. A height of 20 at a scale of
    // 0.75 would give 7.5, rounded up to 8 so the text is not cut off.
    return std::ceil(QFontMetricsF(labelFont()).height() * kFloatingLabelScale / 2);
}

QRectF ZQInputDecorator::outlineRect() const {
    const qreal top = topReserve();
    return QRectF(0, top, width(), height() - top);
}

// Interpolates between two places by m_floatT: at 0 the full-size label is centred vertically in
// the outline, at 1 the scaled label is centred on its top edge. paintEvent() also takes the width
// of the gap from this rectangle.
QRectF ZQInputDecorator::labelRect() const {
    const QFontMetricsF fm(labelFont());
    const QRectF outline = outlineRect();
    const qreal x = outline.left() + padding().left();
    const qreal insideY = outline.center().y() - fm.height() / 2;
    const qreal floatingY = outline.top() - fm.height() * kFloatingLabelScale / 2;
    const qreal scale = 1 + (kFloatingLabelScale - 1) * m_floatT;
    const qreal y = insideY + (floatingY - insideY) * m_floatT;
    return QRectF(x, y, fm.horizontalAdvance(m_decoration.labelText) * scale, fm.height() * scale);
}

QSize ZQInputDecorator::sizeHint() const {
    const QMarginsF pad = padding();
    const QSize content = m_content ? m_content->sizeHint() : QSize(0, 0);
    const qreal outlineH = std::max(naturalOutlineHeight(), m_minOutlineHeight);
    const qreal labelW = QFontMetricsF(labelFont()).horizontalAdvance(m_decoration.labelText);
    const qreal w = pad.left() + std::max<qreal>(content.width(), labelW) + pad.right();
    return QSize(qCeil(w), qCeil(outlineH + topReserve()));
}

QSize ZQInputDecorator::minimumSizeHint() const {
    // Only the width may shrink, down to the side insets; the height stays at the full hint so
    // that outline and label still fit.
    return QSize(qCeil(padding().left() + padding().right()), sizeHint().height());
}

void ZQInputDecorator::resizeEvent(QResizeEvent*) {
    layoutContent();
}

void ZQInputDecorator::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        updateGeometry();
        layoutContent();
        update();
    }
    QWidget::changeEvent(event);
}

void ZQInputDecorator::layoutContent() {
    if (!m_content)
        return;
    const QMarginsF pad = padding();
    const QRectF outline = outlineRect();
    const qreal borderW = currentBorder() ? currentBorder()->width : 0;
    const qreal left = outline.left() + pad.left();
    // The right inset is at least the border's width, so content with no right padding still stops
    // short of the stroke.
    const qreal right = outline.right() - std::max(pad.right(), borderW);
    const qreal available = outline.height() - 2 * borderW;
    // Content taller than the space between the borders is squeezed to fit rather than painted
    // over the outline. The vertical insets play no part here; they count only in the size hint.
    const qreal h = std::min<qreal>(m_content->sizeHint().height(), available);
    const qreal top = outline.center().y() - h / 2;
    m_content->setGeometry(QRectF(left, top, std::max<qreal>(0, right - left), h).toRect());
}

void ZQInputDecorator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const QRectF label = labelRect();
    const qreal gapStart = label.left() - outlineRect().left();
    const bool hasLabel = !m_decoration.labelText.isEmpty();
    const qreal gapExtent = hasLabel ? label.width() : 0;
    // The gap opens in step with the label's rise. With no label both values are 0 and the border
    // is drawn closed.
    const qreal gap = hasLabel ? m_floatT : 0;
    const auto border = currentBorder();
    if (border && !m_focusRing)
        border->paint(painter, outlineRect(), gapStart, gapExtent, gap);
    if (m_focusRing) {
        // The outline, drawn wider in the ring colour, with a soft band of
        // the same colour just inside it.
        const QColor color = kit::focusRingColor(this);
        // Without a border the ring still needs a shape, so a default one lends its radius and gap
        // padding; its colour and width are replaced below.
        ZQOutlineInputBorder ring = border ? *border : ZQRoundedBorderInput(color);
        ZQOutlineInputBorder band = ring;
        ring.color = color;
        ring.width = kit::kFocusRingWidth;
        ring.paint(painter, outlineRect(), gapStart, gapExtent, gap);
        band.color = kit::withOpacity(color, 0.3);
        band.width = kit::kFocusRingWidth;
        // The band lies one ring width further in, so its radius shrinks by the same amount to
        // keep the corners concentric.
        band.borderRadius = std::max<qreal>(0, ring.borderRadius - kit::kFocusRingWidth);
        const qreal inset = kit::kFocusRingWidth;
        // The band's rectangle starts further right by the inset, so the offset drops by as much
        // to keep both gaps aligned: with an inset of 2, a gap at 10 becomes 2 + 8.
        band.paint(painter, outlineRect().adjusted(inset, inset, -inset, -inset), gapStart - inset,
                   gapExtent, gap);
    }
    if (!m_decoration.labelText.isEmpty()) {
        painter.save();
        painter.setFont(labelFont());
        painter.setPen(labelColor());
        const qreal scale = 1 + (kFloatingLabelScale - 1) * m_floatT;
        // Moving the origin to the label's corner first makes the scaling grow from that corner.
        // The baseline offset below is then given in unscaled font units.
        painter.translate(label.topLeft());
        painter.scale(scale, scale);
        painter.drawText(QPointF(0, QFontMetricsF(labelFont()).ascent()), m_decoration.labelText);
        painter.restore();
    }
}

} // namespace zq
