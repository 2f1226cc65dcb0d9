#pragma once

#include <QWidget>
#include <optional>

class QVariantAnimation;

namespace zq {

/// A circular progress indicator in the primary colour. Indeterminate (the
/// default): an arc that grows, shrinks and turns. Determinate, once a value
/// is set: a faint full circle with an arc over the part done, from the top,
/// clockwise.
class ZQCircularProgressIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSize = 36;
    static constexpr qreal kStrokeWidth = 4;

    explicit ZQCircularProgressIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {kSize, kSize}; }
    bool isAnimating() const;

    /// The part done, from 0 to 1 (clamped); nothing makes it indeterminate.
    void setValue(std::optional<qreal> value);
    std::optional<qreal> value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* m_animation;
    qreal m_phase = 0;
    std::optional<qreal> m_value;
};

} // namespace zq
