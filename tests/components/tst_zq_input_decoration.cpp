/*
 * Checks the rounded input decoration at three levels: the values it picks for a light or dark
 * context, the pixels its border paints, and the label position in a ZQInputDecorator. The context
 * is a widget whose palette decides the colours. The decorator takes the decoration first and is
 * then told whether it is empty or looks focused, and its border and label geometry follow from
 * that.
 */
#include "components/zq_input_decoration.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QTest>
#include <QWidget>

using zq::ZQInputDecoration;
using zq::ZQInputDecorator;

namespace {

const QColor kPrimary(0x21, 0x96, 0xF3);

/// A widget with a light or a dark palette, as the decoration's context.
QWidget* contextWidget(bool dark) {
    // The widget has no parent, so the caller owns it and has to delete it.
    auto* w = new QWidget;
    QPalette pal = w->palette();
    // Only the Window role differs between the two contexts, so the different colours expected in
    // the rows below come from this background alone.
    pal.setColor(QPalette::Window, dark ? QColor(0x30, 0x30, 0x30) : QColor(0xFA, 0xFA, 0xFA));
    w->setPalette(pal);
    return w;
}

} // namespace

class TestZQInputDecoration : public QObject {
    Q_OBJECT
private slots:
    void lightAndDarkRules_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("focused");
        QTest::addColumn<QColor>("unfocused");
        QTest::addColumn<QColor>("label");
        QTest::newRow("light") << false << kPrimary << kPrimary << kPrimary;
        // In the dark the focused outline and the label turn light while the unfocused outline
        // keeps the primary colour.
        QTest::newRow("dark") << true << QColor::fromRgba(0xFFFAFAFA) << kPrimary
                              << QColor::fromRgba(0xFFDCDCDC);
    }
    void lightAndDarkRules() {
        QFETCH(bool, dark);
        QFETCH(QColor, focused);
        QFETCH(QColor, unfocused);
        QFETCH(QColor, label);
        std::unique_ptr<QWidget> context(contextWidget(dark));
        const ZQInputDecoration d =
            zq::ZQRoundedBorderInputDecoration(kPrimary, context.get(), "Host");
        QCOMPARE(d.borderFor(true)->color, focused);
        QCOMPARE(d.borderFor(false)->color, unfocused);
        // The fallback is an invalid colour, so a label colour that was not set fails the
        // comparison instead of reading an empty optional.
        QCOMPARE(d.labelColor.value_or(QColor()), label);
        QCOMPARE(d.labelFontSize.value_or(0), 14.0);
        QCOMPARE(d.labelText, QStringLiteral("Host"));
        QCOMPARE(d.contentPadding.value_or(QMarginsF()), QMarginsF(10, 10, 0, 0));
        QVERIFY(d.enabled);
        // Disabled or in error, the general outline applies.
        ZQInputDecoration off = d;
        off.enabled = false;
        // Although this asks for the unfocused border, the focused colour is expected. Only the
        // dark row can tell the two apart, as both are kPrimary in the light one.
        QCOMPARE(off.borderFor(false)->color, focused);

        // Declared after the context, so it is destroyed before the widget it was given.
        ZQInputDecorator frame(context.get());
        frame.setDecoration(d);
        QCOMPARE(frame.currentBorder()->color, unfocused);
        frame.setFocusedLook(true);
        QCOMPARE(frame.currentBorder()->color, focused);
    }

    void roundedBorder() {
        const auto border = zq::ZQRoundedBorderInput(Qt::red);
        QCOMPARE(border.width, 1.0);
        QCOMPARE(border.borderRadius, 5.0);
        QCOMPARE(border.gapPadding, 4.0);

        QImage image(100, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image's pixels are read.
            QPainter painter(&image);
            // A 30-unit label starting 10 units in, fully floated.
            border.paint(painter, QRectF(0, 0, 100, 40), 10, 30, 1.0);
        }
        auto alphaAt = [&image](int x, int y) { return qAlpha(image.pixel(x, y)); };
        QVERIFY(alphaAt(70, 0) > 200);  // top edge, right of the gap
        QVERIFY(alphaAt(50, 39) > 200); // bottom edge
        QVERIFY(alphaAt(0, 20) > 200);  // left edge
        QCOMPARE(alphaAt(0, 0), 0);     // rounded corner
        // The label covers x from 10 to 40, and 4 units of padding on both sides widen the gap to
        // 6 to 44. So 25 and 7 are clear while 70, tested above, is on the line.
        QCOMPARE(alphaAt(25, 0), 0);    // the label's gap
        QCOMPARE(alphaAt(7, 0), 0);     // 4 units of padding before the label
        QVERIFY(alphaAt(50, 20) == 0);  // the inside stays clear
    }

    void labelFloatsUnlessEmptyAndUnfocused_data() {
        QTest::addColumn<bool>("empty");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<bool>("floats");
        QTest::newRow("empty, unfocused: inside") << true << false << false;
        QTest::newRow("empty, focused: on the frame") << true << true << true;
        QTest::newRow("value: on the frame") << false << false << true;
    }
    void labelFloatsUnlessEmptyAndUnfocused() {
        QFETCH(bool, empty);
        QFETCH(bool, focused);
        QFETCH(bool, floats);
        ZQInputDecorator frame;
        frame.setDecoration(zq::ZQRoundedBorderInputDecoration(kPrimary, &frame, "Host"));
        // The height is taken after the decoration is set, so the size hint can take the label and
        // padding into account.
        frame.resize(320, frame.sizeHint().height());
        frame.setEmpty(empty);
        frame.setFocusedLook(focused);
        QCOMPARE(frame.labelFloats(), floats);
        // Hidden frames skip the animation, so the label is already in place.
        const QRectF label = frame.labelRect();
        const QRectF outline = frame.outlineRect();
        if (floats)
            QCOMPARE(label.center().y(), outline.top());
        else
            QVERIFY(qAbs(label.center().y() - outline.center().y()) < 1);
        // The label starts 10 units inside the outline in both positions, matching the left
        // content padding of 10 checked above.
        QCOMPARE(label.left(), outline.left() + 10);
    }
};

QTEST_MAIN(TestZQInputDecoration)
#include "tst_zq_input_decoration.moc"
