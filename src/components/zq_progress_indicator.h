#pragma once

#include <QWidget>

class QVariantAnimation;

namespace zq {

/// An indeterminate circular progress indicator: an arc in the primary colour
/// that grows, shrinks and turns.
class ZQCircularProgressIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSize = 36;
    static constexpr qreal kStrokeWidth = 4;

    explicit ZQCircularProgressIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {kSize, kSize}; }
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* m_animation;
    qreal m_phase = 0;
};

} // namespace zq
