// The circular progress indicator: indeterminate (turning) until a value is
// set, then an arc over the part done, read back from what it paints.

#include "components/kit_style.h"
#include "components/zq_progress_indicator.h"

#include <QColor>
#include <QImage>
#include <QTest>

using zq::ZQCircularProgressIndicator;

namespace {

/// Pixels painted in the full primary colour (the arc, not its faint track).
int arcPixels(ZQCircularProgressIndicator& indicator) {
    const QImage image = indicator.grab().toImage();
    const QColor primary = zq::kit::primaryColor(&indicator);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255 && std::abs(c.red() - primary.red()) < 8 &&
                std::abs(c.green() - primary.green()) < 8 &&
                std::abs(c.blue() - primary.blue()) < 8)
                ++count;
        }
    return count;
}

} // namespace

class TestZQProgressIndicator : public QObject {
    Q_OBJECT
private slots:
    void indeterminateUntilAValueIsSet() {
        ZQCircularProgressIndicator indicator;
        indicator.show();
        QVERIFY(QTest::qWaitForWindowExposed(&indicator));
        QVERIFY(!indicator.value());
        QVERIFY(indicator.isAnimating());
        indicator.setValue(0.3);
        QVERIFY(!indicator.isAnimating());
        indicator.setValue(std::nullopt);
        QVERIFY(indicator.isAnimating());
        indicator.hide();
        QVERIFY(!indicator.isAnimating());
    }

    void valueIsClamped() {
        ZQCircularProgressIndicator indicator;
        indicator.setValue(1.7);
        QCOMPARE(*indicator.value(), 1.0);
        indicator.setValue(-0.2);
        QCOMPARE(*indicator.value(), 0.0);
    }

    // The arc grows with the value: none at 0, about half the circle at 0.5,
    // all of it at 1.
    void arcFollowsTheValue() {
        ZQCircularProgressIndicator indicator;
        indicator.resize(48, 48);
        indicator.setValue(0.0);
        const int none = arcPixels(indicator);
        indicator.setValue(0.5);
        const int half = arcPixels(indicator);
        indicator.setValue(1.0);
        const int full = arcPixels(indicator);
        QCOMPARE(none, 0);
        QVERIFY2(full > 100, qPrintable(QString::number(full)));
        QVERIFY2(std::abs(2 * half - full) < full / 10,
                 qPrintable(QString("%1 of %2").arg(half).arg(full)));
    }
};

QTEST_MAIN(TestZQProgressIndicator)
#include "tst_zq_progress_indicator.moc"
