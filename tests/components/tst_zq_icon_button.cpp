/*
 * Checks the colours, the activation and the themed parts of ZQIconButton. Each test or data row
 * gets a fresh shown window from init, and addButton places a button in it. Theme values are set
 * on the window or on the application and read back through the button. Most of them are in place
 * before the button is created; the last test changes one while the button is hidden.
 */
#include "components/zq_button_theme.h"
#include "components/zq_icon_button.h"
#include "icons/zq_icon.h"
#include "icons/zq_icon_theme.h"

#include <QApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QTest>
#include <QWidget>

using zq::ZQIconButton;
using zq::ZQIcons;

class TestZQIconButton : public QObject {
    Q_OBJECT

    QWidget* m_window = nullptr;

    ZQIconButton* addButton(std::function<void()> onPressed = {}) {
        auto* button = new ZQIconButton(ZQIcons::dropDown, std::move(onPressed), m_window);
        button->move(20, 20);
        // A child added to a window that is already visible stays hidden until it is shown itself,
        // and the hover, click and key tests need a visible button.
        button->show();
        return button;
    }

private slots:
    void init() {
        m_window = new QWidget;
        m_window->resize(200, 100);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }
    void cleanup() {
        delete m_window;
        // The extension sits on the application, which outlives the window, so without this a row
        // with a hidden icon would affect the rows and tests after it. It also runs when nothing
        // was installed.
        zq::removeThemeExtension<zq::ZQButtonThemeExtension>(qApp);
    }

    void inkColours_data() {
        QTest::addColumn<QColor>("iconColour");
        QTest::addColumn<QColor>("hover");
        QTest::addColumn<QColor>("highlight");
        QTest::newRow("theme icon colour")
            << QColor(200, 0, 0) << QColor(200, 0, 0, 20) << QColor(200, 0, 0, 3);
        // No icon colour: the toolkit's defaults, still visible.
        QTest::newRow("no icon colour")
            << QColor() << QColor(0, 0, 0, 10) << QColor::fromRgba(0x66BCBCBC);
    }
    void inkColours() {
        QFETCH(QColor, iconColour);
        QFETCH(QColor, hover);
        QFETCH(QColor, highlight);
        zq::setThemeIconColor(m_window, iconColour);
        auto* button = addButton();
        // rgb() leaves out the alpha, so the colour must match exactly while the alpha is compared
        // on its own with a tolerance of 1 for rounding.
        QCOMPARE(button->hoverColor().rgb(), hover.rgb());
        QVERIFY(qAbs(button->hoverColor().alpha() - hover.alpha()) <= 1);
        QCOMPARE(button->highlightColor().rgb(), highlight.rgb());
        QVERIFY(qAbs(button->highlightColor().alpha() - highlight.alpha()) <= 1);
        QVERIFY(button->hoverColor().alpha() > 0);
    }

    void pressedByPointerAndKeyboard() {
        int presses = 0;
        auto* button = addButton([&presses] { ++presses; });
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(button->size(), QSize(24, 24));

        QTest::mouseMove(button, QPoint(12, 12));
        // Hover follows from an event that may arrive later, so the check is retried instead of
        // made once.
        QTRY_VERIFY(button->isHovered());
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(12, 12));
        QCOMPARE(presses, 1);
        // A click does not take the keyboard focus; Tab does.
        QVERIFY(!button->hasFocus());
        QCOMPARE(button->focusPolicy(), Qt::TabFocus);

        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        QTest::keyClick(button, Qt::Key_Return);
        // One press from the mouse click above plus one each for Space and Return makes 3. The
        // retry leaves room for a key press that is reported late.
        QTRY_COMPARE(presses, 3);
    }

    void themeExtensionDecidesTheParts_data() {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("showIcon");
        QTest::addColumn<int>("gap");
        QTest::addColumn<int>("parts");
        QTest::newRow("none installed: icon, gap 15") << false << true << 15 << 1;
        QTest::newRow("icon hidden") << true << false << 8 << 0;
        QTest::newRow("icon shown, own gap") << true << true << 6 << 1;
    }
    void themeExtensionDecidesTheParts() {
        QFETCH(bool, installed);
        QFETCH(bool, showIcon);
        QFETCH(int, gap);
        QFETCH(int, parts);
        // The extension goes in before the button is made, so the button meets it from the start.
        // The first row skips this and expects the defaults: the icon shown and a gap of 15.
        if (installed)
            zq::installThemeExtension(qApp, zq::ZQButtonThemeExtension(showIcon, gap));
        auto* button = addButton();
        QCOMPARE(button->showsIcon(), showIcon);
        QCOMPARE(button->gap(), qreal(gap));
        QCOMPARE(button->parts().size(), parts);
        if (parts == 1)
            QVERIFY(qobject_cast<zq::ZQIcon*>(button->parts().first()));
    }

    void extensionOnAnAncestorIsReadWhenShown() {
        auto* button = addButton();
        QCOMPARE(button->parts().size(), 1);
        button->hide();
        // Installed while the button is hidden, and on its parent instead of the application:
        // showing the button again must look up the ancestors and drop the icon it had.
        zq::installThemeExtension(m_window, zq::ZQButtonThemeExtension(false, 15));
        button->show();
        QCOMPARE(button->parts().size(), 0);
    }
};

QTEST_MAIN(TestZQIconButton)
#include "tst_zq_icon_button.moc"
