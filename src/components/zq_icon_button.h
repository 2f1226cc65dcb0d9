#pragma once

#include "core/tracer.h"
#include "icons/zq_icons.h"

#include <QAbstractButton>
#include <QPointer>
#include <functional>

class QHBoxLayout;
class QVariantAnimation;

namespace zq {

class ZQDisabled;
class ZQIcon;

/// The words of an icon's name, as a screen reader says a button that shows
/// only the icon: "drop down" for dropDown. Owners that know what the button
/// does set a better accessible name.
QString spokenIconName(ZQIcons icon);

/// A press-able icon on a circular ink surface: hover and press overlays in
/// the theme's icon colour (0.08 and 0.01 opacity; the toolkit's defaults when
/// the theme has no icon colour), a splash from the pressed point, the hand
/// cursor, and keyboard focus (Tab reaches it; Space or Enter presses it).
/// The theme's ZQButtonThemeExtension decides whether the icon shows and the
/// gap between the button's parts.
class ZQIconButton : public QAbstractButton, public ZQTracerMixin {
    Q_OBJECT

public:
    static constexpr qreal kHoverOpacity = 0.08;
    static constexpr qreal kHighlightOpacity = 0.01;
    static constexpr int kSplashMs = 225;

    explicit ZQIconButton(ZQIcons icon, std::function<void()> onPressed = {},
                          QWidget* parent = nullptr);

    ZQIcons zqIcon() const { return m_icon; }
    void setZqIcon(ZQIcons icon);
    void setOnPressed(std::function<void()> onPressed) { m_onPressed = std::move(onPressed); }

    /// The overlay shown while the pointer is over the button.
    QColor hoverColor() const;
    /// The overlay shown while the button is held down.
    QColor highlightColor() const;
    /// Whether the icon is shown, as the button theme extension says.
    bool showsIcon() const;
    /// The gap between neighbouring parts, as the button theme extension says.
    qreal gap() const;
    /// The parts in their row (the icon, when shown).
    QList<QWidget*> parts() const;
    bool isHovered() const { return m_hovered; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hitButton(const QPoint& pos) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    void showIcon();
    void padding();
    QRectF inkCircle() const;

    ZQIcons m_icon;
    std::function<void()> m_onPressed;
    QHBoxLayout* m_row = nullptr;
    ZQDisabled* m_disabled = nullptr;
    QWidget* m_parts = nullptr;
    QPointer<ZQIcon> m_iconPart;
    QVariantAnimation* m_splash = nullptr;
    QPointF m_splashCentre;
    qreal m_splashRadius = 0;
    qreal m_splashOpacity = 0;
    bool m_hovered = false;
};

} // namespace zq
