/*
 * Nests one ZQDisabled inside another around a swatch or a button, and checks that content is
 * dimmed once and that input is blocked when either wrapper is on. The dimming tests compare what
 * the wrappers report with, in two of them, a grey level read from a grab of the shown window. The
 * input tests click or focus the button inside. State changes come through setDisabled or through
 * moving a wrapper to a new parent.
 */
#include "components/zq_disabled.h"

#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

/// Content that paints itself solid black, to read the drawn opacity back.
class Swatch : public QWidget {
public:
    Swatch() { setMinimumSize(40, 40); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

/// A white window holding `outer` at its top-left corner.
struct Scene {
    QWidget window;
    explicit Scene(QWidget* outer) {
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, Qt::white);
        window.setPalette(pal);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The layout reparents `outer` to the window, so the tests create wrappers with plain new
        // and the window deletes them when the Scene goes out of scope.
        layout->addWidget(outer);
        window.resize(100, 100);
        window.show();
    }
    // The grab paints the children over the white background, so dimming is included. Black and
    // white mix to equal channels, so red alone gives the grey: 0 for full black, 255 for white.
    int greyAt(QPoint p) { return window.grab().toImage().pixelColor(p).red(); }
};

} // namespace

class TestZQDisabled : public QObject {
    Q_OBJECT
private slots:
    void nestingDimsOnce_data() {
        QTest::addColumn<bool>("outer");
        QTest::addColumn<bool>("inner");
        QTest::addColumn<qreal>("opacity");
        QTest::addColumn<bool>("outerDims");
        QTest::addColumn<bool>("innerDims");
        QTest::newRow("both off") << false << false << 1.0 << false << false;
        QTest::newRow("outer only") << true << false << 0.5 << true << false;
        QTest::newRow("inner only") << false << true << 0.5 << false << true;
        // The outer wrapper dims and the inner one stands back, yet the inner effective opacity is
        // still 0.5 because it counts the ancestor's dimming. Dimming in both would give 0.5 * 0.5
        // = 0.25.
        QTest::newRow("both on: once, not twice") << true << true << 0.5 << true << false;
    }
    void nestingDimsOnce() {
        QFETCH(bool, outer);
        QFETCH(bool, inner);
        QFETCH(qreal, opacity);
        QFETCH(bool, outerDims);
        QFETCH(bool, innerDims);

        auto* swatch = new Swatch;
        auto* innerWrap = new zq::ZQDisabled(swatch, inner);
        auto* outerWrap = new zq::ZQDisabled(innerWrap, outer);
        Scene scene(outerWrap);

        QCOMPARE(innerWrap->effectiveOpacity(), opacity);
        QCOMPARE(outerWrap->isDimming(), outerDims);
        QCOMPARE(innerWrap->isDimming(), innerDims);
        // What reaches the screen: black at 0.5 over white is mid grey, at
        // 0.25 it would be light grey.
        const int grey = scene.greyAt(QPoint(20, 20));
        // At opacity 0.5 the expected grey is qRound(127.5) = 128, at 1.0 it is 0. The tolerance
        // of 3 absorbs rounding in the blend but still rejects about 191, the result of dimming
        // twice.
        QVERIFY2(qAbs(grey - qRound(255 * (1 - opacity))) <= 3, qPrintable(QString::number(grey)));
    }

    void innerTakesOverWhenOuterSwitchesOff() {
        auto* innerWrap = new zq::ZQDisabled(new Swatch, true);
        auto* outerWrap = new zq::ZQDisabled(innerWrap, true);
        Scene scene(outerWrap);
        QVERIFY(!innerWrap->isDimming());

        // Nothing is called on the inner wrapper: it has to react to its ancestor's change by
        // itself, or the content would jump to full opacity.
        outerWrap->setDisabled(false);
        QVERIFY(innerWrap->isDimming());
        QCOMPARE(innerWrap->effectiveOpacity(), 0.5);
        QVERIFY(qAbs(scene.greyAt(QPoint(20, 20)) - 128) <= 3);

        outerWrap->setDisabled(true);
        QVERIFY(outerWrap->isDimming());
        QVERIFY(!innerWrap->isDimming());
        QCOMPARE(innerWrap->effectiveOpacity(), 0.5);
    }

    void wrapperMovedUnderADimmingOneStopsDimming() {
        auto* inner = new zq::ZQDisabled(new Swatch, true);
        QVERIFY(inner->isDimming());
        auto* holder = new QWidget;
        new QVBoxLayout(holder);
        auto* outer = new zq::ZQDisabled(holder, true);
        Scene scene(outer);
        // Until this point inner has no dimming ancestor and dims for itself. addWidget reparents
        // it below outer, and that move alone must make it stop.
        holder->layout()->addWidget(inner);
        QVERIFY(!inner->isDimming());
        QCOMPARE(inner->effectiveOpacity(), 0.5);
    }

    void blocksPointerAndKeyboardInput_data() {
        QTest::addColumn<bool>("outer");
        QTest::addColumn<bool>("inner");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("off") << false << false << false;
        QTest::newRow("on") << true << false << true;
        QTest::newRow("nested on") << true << true << true;
        QTest::newRow("on inside off") << false << true << true;
    }
    void blocksPointerAndKeyboardInput() {
        QFETCH(bool, outer);
        QFETCH(bool, inner);
        QFETCH(bool, blocked);
        auto* button = new QPushButton("press");
        button->setFocusPolicy(Qt::StrongFocus);
        auto* outerWrap = new zq::ZQDisabled(new zq::ZQDisabled(button, inner), outer);
        Scene scene(outerWrap);
        QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
        QSignalSpy clicks(button, &QPushButton::clicked);

        QTest::mouseClick(button, Qt::LeftButton);
        // Through the window, as a pointer would arrive.
        const QPoint centre = button->mapTo(&scene.window, button->rect().center());
        QTest::mouseClick(scene.window.windowHandle(), Qt::LeftButton, {}, centre);
        // An enabled button hears both clicks, the one sent to it directly and the one routed
        // through the window, hence 2.
        QCOMPARE(clicks.size(), blocked ? 0 : 2);
        QCOMPARE(button->isEnabled(), !blocked);
        QCOMPARE(scene.window.childAt(centre) == button, !blocked);
    }

    void switchingOnDropsTheKeyboardFocusInside() {
        auto* button = new QPushButton("press");
        auto* wrap = new zq::ZQDisabled(button, false);
        Scene scene(wrap);
        scene.window.activateWindow();
        button->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&scene.window));
        // Without this check the loss of focus below would prove nothing, since a button in an
        // inactive window does not have the focus anyway.
        QVERIFY(button->hasFocus());
        wrap->setDisabled(true);
        QVERIFY(!button->hasFocus());
        wrap->setDisabled(false);
        QCOMPARE(wrap->effectiveOpacity(), 1.0);
        QVERIFY(button->isEnabled());
    }
};

QTEST_MAIN(TestZQDisabled)
#include "tst_zq_disabled.moc"
