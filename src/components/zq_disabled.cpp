#include "components/zq_disabled.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>

namespace zq {

namespace {

// The inherited marker: a dimming wrapper carries this property so that the
// wrappers inside it can see that their content is already drawn dimmed.
constexpr const char* kOpacityMarker = "zqInheritedOpacity";

} // namespace

ZQDisabled::ZQDisabled(QWidget* child, bool disabled, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_disabled = disabled;
    setChild(child);
}

void ZQDisabled::setChild(QWidget* child) {
    if (child == m_child)
        return;
    if (m_child) {
        m_child->setGraphicsEffect(nullptr);
        delete m_child;
    }
    m_child = child;
    if (m_child)
        layout()->addWidget(m_child);
    apply();
}

void ZQDisabled::setDisabled(bool disabled) {
    if (disabled == m_disabled)
        return;
    m_disabled = disabled;
    apply();
    emit disabledChanged(disabled);
}

qreal ZQDisabled::inheritedOpacity() const {
    for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        const QVariant marker = w->property(kOpacityMarker);
        if (marker.isValid())
            return marker.toReal();
    }
    return 1.0;
}

qreal ZQDisabled::effectiveOpacity() const {
    qreal opacity = m_dimming ? kDimmedOpacity : 1.0;
    for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        const QVariant marker = w->property(kOpacityMarker);
        if (marker.isValid())
            opacity *= marker.toReal();
    }
    return opacity;
}

void ZQDisabled::apply() {
    const qreal current = inheritedOpacity();
    const qreal target = m_disabled ? kDimmedOpacity : 1.0;
    const bool markerAbove = !qFuzzyCompare(current, 1.0);
    const bool dim = m_disabled && !qFuzzyCompare(current, target) && !markerAbove;

    if (dim != m_dimming) {
        m_dimming = dim;
        if (dim) {
            setProperty(kOpacityMarker, kDimmedOpacity);
            if (m_child) {
                auto* effect = new QGraphicsOpacityEffect(m_child);
                effect->setOpacity(kDimmedOpacity);
                m_child->setGraphicsEffect(effect);
            }
        } else {
            setProperty(kOpacityMarker, QVariant());
            if (m_child)
                m_child->setGraphicsEffect(nullptr);
        }
    } else if (dim && m_child && !m_child->graphicsEffect()) {
        // A new child under a wrapper that already dims.
        auto* effect = new QGraphicsOpacityEffect(m_child);
        effect->setOpacity(kDimmedOpacity);
        m_child->setGraphicsEffect(effect);
    }

    // Pointer input falls through to whatever lies behind the wrapper, as if
    // the content were not there; keyboard focus skips the content.
    setAttribute(Qt::WA_TransparentForMouseEvents, m_disabled);
    if (m_child) {
        if (m_disabled && m_child->isAncestorOf(QWidget::focusWidget()))
            QWidget::focusWidget()->clearFocus();
        m_child->setEnabled(!m_disabled);
    }
    refreshNested();
    update();
}

void ZQDisabled::refreshNested() {
    // Wrappers further down depend on the marker: tell them it changed. Each
    // one refreshes its own subtree, so only the direct ones are visited here.
    const auto nested = findChildren<ZQDisabled*>();
    for (ZQDisabled* inner : nested) {
        const ZQDisabled* up = nullptr;
        for (QWidget* w = inner->parentWidget(); w && w != this; w = w->parentWidget())
            if ((up = qobject_cast<ZQDisabled*>(w)))
                break;
        if (!up)
            inner->apply();
    }
}

bool ZQDisabled::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange)
        apply();
    return QWidget::event(event);
}

} // namespace zq
