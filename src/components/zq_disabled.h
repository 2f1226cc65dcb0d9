#pragma once

#include <QPointer>
#include <QWidget>

namespace zq {

/// Wraps one content widget. When switched on, the content ignores all pointer
/// input (presses, hovering) and leaves the keyboard focus chain, and is drawn
/// at half opacity. Only the outermost switched-on wrapper dims: a wrapper
/// inside another switched-on one leaves the opacity alone, so nested content
/// is drawn at 0.5, never 0.25.
class ZQDisabled : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY disabledChanged)

public:
    /// The opacity a switched-on wrapper draws its content at.
    static constexpr qreal kDimmedOpacity = 0.5;

    explicit ZQDisabled(QWidget* child = nullptr, bool disabled = false, QWidget* parent = nullptr);

    bool disabled() const { return m_disabled; }
    void setDisabled(bool disabled);

    QWidget* child() const { return m_child; }
    /// Replaces the content; the wrapper takes ownership and deletes the old one.
    void setChild(QWidget* child);

    /// The opacity of the nearest dimming wrapper above this one (the marker a
    /// dimming wrapper leaves for those inside it), or 1 when there is none.
    qreal inheritedOpacity() const;
    /// True while this wrapper itself draws its content dimmed.
    bool isDimming() const { return m_dimming; }
    /// The opacity the content ends up drawn at: the product of every dimming
    /// wrapper from here up to the window.
    qreal effectiveOpacity() const;

signals:
    void disabledChanged(bool disabled);

protected:
    bool event(QEvent* event) override;

private:
    void apply();
    void refreshNested();

    QPointer<QWidget> m_child;
    bool m_disabled = false;
    bool m_dimming = false;
};

} // namespace zq
