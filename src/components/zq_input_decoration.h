#pragma once

#include <QColor>
#include <QMarginsF>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QPainter;
class QVariantAnimation;

namespace zq {

/// An outline drawn on all four sides of a field, with a gap in its top edge
/// for a floating label.
struct ZQOutlineInputBorder {
    QColor color;
    qreal width = 1.0;
    qreal borderRadius = 5.0;
    qreal gapPadding = 4.0; ///< kept clear on either side of the floating label

    /// Strokes the outline just inside `rect`. The gap starts `gapStart` from
    /// the left edge and spans `gapExtent` plus the padding on either side,
    /// opened by `gapPercentage` (0: closed, 1: fully open, from its centre).
    void paint(QPainter& painter, const QRectF& rect, qreal gapStart = 0, qreal gapExtent = 0,
               qreal gapPercentage = 0) const;

    bool operator==(const ZQOutlineInputBorder&) const = default;
};

/// The ambient defaults a decoration falls back on for what it leaves unset.
struct ZQInputDecorationTheme {
    std::optional<ZQOutlineInputBorder> border;
    std::optional<QColor> labelColor;
    std::optional<qreal> labelFontSize;
    std::optional<QMarginsF> contentPadding;

    /// The defaults in force for `context`: set with setFor on the widget or
    /// an ancestor, else none.
    static ZQInputDecorationTheme of(const QWidget* context);
    static void setFor(QWidget* widget, const ZQInputDecorationTheme& theme);
};

/// The frame description of a field: outlines per state, the label and its
/// style, the content insets.
struct ZQInputDecoration {
    /// The general outline, used whenever no state-specific one applies.
    std::optional<ZQOutlineInputBorder> border;
    std::optional<ZQOutlineInputBorder> enabledBorder;
    std::optional<ZQOutlineInputBorder> focusedBorder;
    std::optional<ZQOutlineInputBorder> disabledBorder;
    QString labelText;
    std::optional<QColor> labelColor;
    std::optional<qreal> labelFontSize;
    std::optional<QMarginsF> contentPadding;
    bool enabled = true;

    /// Fills what this decoration leaves unset from `theme`.
    ZQInputDecoration applyDefaults(const ZQInputDecorationTheme& theme) const;
    /// The outline for a state: the state's own, else the general one.
    std::optional<ZQOutlineInputBorder> borderFor(bool focused) const;
};

/// An outline border of radius 5, 1 unit wide, in `color`, with a 4-unit gap
/// on either side of a floating label.
ZQOutlineInputBorder ZQRoundedBorderInput(const QColor& color);

/// The kit's framed-field decoration: outlines of `color` (the focused one
/// near white in a dark theme), the label in 14-unit text (light grey in a
/// dark theme), content inset 10 from the left and the top.
ZQInputDecoration ZQRoundedBorderInputDecoration(const QColor& color, const QWidget* context,
                                                 const QString& labelText);

/// A field frame: draws a decoration around one content widget. The label
/// sits inside the frame while the field is empty and not focused, and on the
/// frame's top edge otherwise; it moves between the two in a short animation.
class ZQInputDecorator : public QWidget {
    Q_OBJECT

public:
    static constexpr int kLabelAnimationMs = 167;
    static constexpr qreal kFloatingLabelScale = 0.75;

    explicit ZQInputDecorator(QWidget* parent = nullptr);

    void setDecoration(const ZQInputDecoration& decoration);
    const ZQInputDecoration& decoration() const { return m_decoration; }

    /// Draw the focused look.
    void setFocusedLook(bool focused);
    bool focusedLook() const { return m_focused; }
    /// Draws the keyboard focus ring: the outline wider, in the primary
    /// colour, with a soft band inside it. Shown while the field holds the
    /// keyboard focus, whatever the decoration's own focused look is.
    void setFocusRing(bool shown);
    bool focusRing() const { return m_focusRing; }

    /// The outline is at least this high (fields side by side in one column
    /// take one height).
    void setMinimumOutlineHeight(qreal height);
    /// The outline's height from the content, the label and the insets.
    qreal naturalOutlineHeight() const;

    /// An empty field that is not focused shows its label inside the frame.
    void setEmpty(bool empty);
    bool isEmpty() const { return m_empty; }
    /// True when the label is (or is moving to) the frame's top edge.
    bool labelFloats() const { return m_focused || !m_empty; }

    /// The content; the frame takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

    /// The outline rectangle within the widget.
    QRectF outlineRect() const;
    /// Where the label is drawn now, in widget coordinates.
    QRectF labelRect() const;
    /// The outline in force for the current state.
    std::optional<ZQOutlineInputBorder> currentBorder() const {
        return m_decoration.borderFor(m_focused);
    }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont labelFont() const;
    QColor labelColor() const;
    QMarginsF padding() const;
    qreal topReserve() const;
    void layoutContent();
    void animateLabel();

    ZQInputDecoration m_decoration;
    QPointer<QWidget> m_content;
    QVariantAnimation* m_labelAnimation = nullptr;
    qreal m_floatT = 0; ///< 0: label inside, 1: label on the top edge
    bool m_focused = false;
    bool m_empty = true;
    bool m_focusRing = false;
    qreal m_minOutlineHeight = 0;
};

} // namespace zq
