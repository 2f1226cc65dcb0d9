/*
 * Tests a popup menu at three levels. The formulas of Animation and RouteLayout are checked as
 * plain arithmetic, single entries are put straight into a window to see how they follow its
 * palette, and whole menus are opened over that window and driven by set animation values, clicks
 * and keys. The menu tests mostly go through OpenMenu, which holds the route for inspection and
 * the result that arrives later through a continuation. Since results, layout and closing need the
 * event loop, such checks poll with QTRY_VERIFY. Positions rely on the 600 x 400 window that
 * init() makes.
 */
#include "components/custom_popup_menu.h"
#include "icons/zq_icon.h"
#include "icons/zq_icon_theme.h"

#include <QApplication>
#include <QPainter>
#include <QImage>
#include <QVariantAnimation>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorotask.h>

using zq::CustomPopupMenuItem;
using zq::RelativeRect;
using zq::popup::Animation;
using zq::popup::Route;
using zq::popup::RouteLayout;

// Lets RelativeRect be the type of a test data column, for addColumn and QFETCH in placement. The
// macro has to stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(RelativeRect)

namespace {

/// A palette with a dark or a light window, as a theme makes it.
QPalette themePalette(bool dark, const QColor& disabledText) {
    // Starts from the application's palette, so roles other than Window and the disabled
    // WindowText stay as they are there.
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xfa, 0xfa, 0xfa));
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    return p;
}

/// The highest alpha of an icon painted in `context`, in black.
int paintedAlpha(const QWidget* context) {
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read, so that painting on the
        // image is finished by then.
        QPainter painter(&image);
        zq::ZQIcon::paint(painter, QRectF(0, 0, 48, 48), zq::ZQIcons::add, context, Qt::black);
    }
    // The maximum is taken because the edges of a shape are antialiased and have lower alpha; a
    // fully covered pixel shows the opacity itself, e.g. about 127 for 0.5 and 97 for 0.38.
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            most = std::max(most, qAlpha(image.pixel(x, y)));
    return most;
}

/// A fixed-size block as an entry's content.
QWidget* block(int w, int h) {
    auto* b = new QWidget;
    b->setFixedSize(w, h);
    return b;
}

/// Opens a menu over `window` and keeps its result once it arrives.
struct OpenMenu {
    // Shared with the continuation, which may run after the test has ended.
    std::shared_ptr<std::optional<std::optional<QVariant>>> outcome =
        std::make_shared<std::optional<std::optional<QVariant>>>();
    // Two levels of optional: the outer one is empty until the menu has reported, the inner one is
    // empty if it closed without a value. So result.has_value() means "closed", and
    // result->has_value() means "closed with a value". It must be declared after outcome, which it
    // refers to.
    std::optional<std::optional<QVariant>>& result = *outcome;
    // Becomes null by itself once the route is destroyed, which lets a test wait for the end of
    // the closing animation.
    QPointer<Route> route;

    OpenMenu(QWidget& window, RelativeRect position, QList<CustomPopupMenuItem*> items) {
        zq::customShowMenu(&window, position, std::move(items))
            .then([outcome = outcome](std::optional<QVariant> value) {
                *outcome = std::move(value);
            });
        // Looked up at once, without running the event loop, so customShowMenu must have put the
        // route under the window before it returns. With several routes under one window the
        // search would not tell them apart; open one at a time.
        route = window.findChild<Route*>();
    }
};

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, also for
// each data row. A slot ending in _data supplies the rows for the slot of the same name.
class TestCustomPopupMenu : public QObject {
    Q_OBJECT

    QWidget* m_window = nullptr;

private slots:
    void init() {
        m_window = new QWidget;
        m_window->resize(600, 400);
        m_window->show();
        // The window has to be on screen before a test sends clicks through its window handle or
        // expects focus.
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }
    // Deleting null is harmless, so a test may destroy the window itself if it also resets
    // m_window.
    void cleanup() { delete m_window; }

    // The rows follow a unit of 1 / (n + 1.5): 0.4 for one entry, 1 / 4.5 for three. Entry i fades
    // in from (i + 1) units over 1.5 units, so the last of three runs from 3 / 4.5 to 4.5 / 4.5 =
    // 1. The width is full after one unit, the height after n units.
    void entryFadesAndSurfaceGrowth_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("entry");
        QTest::addColumn<qreal>("fadeStart");
        QTest::addColumn<qreal>("fadeEnd");
        QTest::addColumn<qreal>("widthFull");
        QTest::addColumn<qreal>("heightFull");
        QTest::newRow("one entry") << 1 << 0 << 0.4 << 1.0 << 0.4 << 0.4;
        QTest::newRow("three, first") << 3 << 0 << 1 / 4.5 << 2.5 / 4.5 << 1 / 4.5 << 3 / 4.5;
        QTest::newRow("three, last ends at 1") << 3 << 2 << 3 / 4.5 << 1.0 << 1 / 4.5 << 3 / 4.5;
    }
    void entryFadesAndSurfaceGrowth() {
        QFETCH(int, n);
        QFETCH(int, entry);
        QFETCH(qreal, fadeStart);
        QFETCH(qreal, fadeEnd);
        QFETCH(qreal, widthFull);
        QFETCH(qreal, heightFull);
        // QCOMPARE's tolerance for floating point is relative, so an expected 0.0 must be met
        // exactly.
        QCOMPARE(Animation::entryOpacity(fadeStart, entry, n), 0.0);
        QCOMPARE(Animation::entryOpacity((fadeStart + fadeEnd) / 2, entry, n), 0.5);
        QCOMPARE(Animation::entryOpacity(fadeEnd, entry, n), 1.0);
        // Just before the end the value must still be below 1; without this, a fade that finishes
        // too early would pass. The checks at 0.9 below do the same for width and height.
        QVERIFY(Animation::entryOpacity(fadeEnd - 0.01, entry, n) < 1.0);
        QCOMPARE(Animation::widthFactor(widthFull, n), 1.0);
        QVERIFY(Animation::widthFactor(widthFull * 0.9, n) < 1.0);
        QCOMPARE(Animation::heightFactor(heightFull, n), 1.0);
        QVERIFY(Animation::heightFactor(heightFull * 0.9, n) < 1.0);
    }

    void openingAndClosingCurves() {
        // The surface's opacity rises evenly over the first third of the animation, so half of
        // that third, 1/6, gives 0.5.
        QCOMPARE(Animation::menuOpacity(0), 0.0);
        QCOMPARE(Animation::menuOpacity(1.0 / 6), 0.5);
        QCOMPARE(Animation::menuOpacity(1.0 / 3), 1.0);
        QCOMPARE(Animation::openingValue(150), 0.5);
        QCOMPARE(Animation::openingValue(300), 1.0);
        // Closing runs back in the first two thirds of its 300 ms.
        QCOMPARE(Animation::closingValue(0), 1.0);
        // The way back takes 200 of the 300 ms, so 100 ms is its middle; from 200 ms on the value
        // stays at 0.
        QCOMPARE(Animation::closingValue(100), 0.5);
        QCOMPARE(Animation::closingValue(200), 0.0);
        QCOMPARE(Animation::closingValue(300), 0.0);
    }

    // The four numbers of an anchor are distances from the left, top, right and bottom edges of
    // the overlay. If the left distance is smaller, the menu starts at it; if the right one is
    // smaller, the menu's right edge meets it: 600 - 20 - 250 = 330. If they are equal, the text
    // direction decides: right to left gives 600 - 200 - 100 = 300. The result is then kept inside
    // the overlay: 300 + 224 exceeds 400, so the top moves to 400 - 224 = 176, and negative
    // positions become 0.
    void placement_data() {
        QTest::addColumn<RelativeRect>("anchor");
        QTest::addColumn<QSizeF>("menu");
        QTest::addColumn<bool>("rtl");
        QTest::addColumn<QPointF>("topLeft");
        // Overlay 600 x 400 throughout.
        QTest::newRow("left-aligned under the anchor")
            << RelativeRect{50, 100, 350, 300} << QSizeF(200, 150) << false << QPointF(50, 100);
        QTest::newRow("nearer the right edge: right edges meet")
            << RelativeRect{380, 100, 20, 300} << QSizeF(200, 150) << false << QPointF(380, 100);
        QTest::newRow("right-aligned and wider than the anchor")
            << RelativeRect{400, 100, 20, 300} << QSizeF(250, 150) << false << QPointF(330, 100);
        QTest::newRow("centred anchor, left to right")
            << RelativeRect{200, 50, 200, 350} << QSizeF(100, 50) << false << QPointF(200, 50);
        QTest::newRow("centred anchor, right to left")
            << RelativeRect{200, 50, 200, 350} << QSizeF(100, 50) << true << QPointF(300, 50);
        QTest::newRow("runs off the bottom: moved up")
            << RelativeRect{50, 300, 350, 100} << QSizeF(200, 224) << false << QPointF(50, 176);
        QTest::newRow("taller than the overlay: at the top")
            << RelativeRect{50, 300, 350, 100} << QSizeF(200, 400) << false << QPointF(50, 0);
        QTest::newRow("off the left edge")
            << RelativeRect{-30, 10, 430, 390} << QSizeF(200, 50) << false << QPointF(0, 10);
        QTest::newRow("right-aligned menu wider than the space on the left")
            << RelativeRect{500, 10, 50, 390} << QSizeF(580, 50) << false << QPointF(0, 10);
    }
    void placement() {
        QFETCH(RelativeRect, anchor);
        QFETCH(QSizeF, menu);
        QFETCH(bool, rtl);
        QFETCH(QPointF, topLeft);
        RouteLayout layout{anchor, {}, rtl ? Qt::RightToLeft : Qt::LeftToRight};
        QCOMPARE(layout.menuPosition(QSizeF(600, 400), menu), topLeft);
    }

    void relayoutWhenAnchorOrSizesChange() {
        // One entry whose size is not known yet. Each case below changes a single thing in a copy
        // of this: the anchor, a size, or the number of entries.
        const RouteLayout base{RelativeRect{1, 2, 3, 4}, {std::nullopt}, Qt::LeftToRight};
        RouteLayout same = base;
        QVERIFY(!same.shouldRelayout(base));
        RouteLayout moved = base;
        moved.position.bottom = 5;
        QVERIFY(moved.shouldRelayout(base));
        RouteLayout sized = base;
        sized.itemSizes[0] = QSizeF(10, 48);
        QVERIFY(sized.shouldRelayout(base));
        RouteLayout longer = base;
        longer.itemSizes.append(std::nullopt);
        QVERIFY(longer.shouldRelayout(base));
    }

    // Icons in an entry are dimmed, more on a light theme than on a dark
    // one, and follow a change of theme; icons elsewhere are not.
    void entryIconsAreDimmed_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<double>("opacity");
        QTest::newRow("dark theme") << true << 0.5;
        QTest::newRow("light theme") << false << 0.38;
    }
    void entryIconsAreDimmed() {
        QFETCH(bool, dark);
        QFETCH(double, opacity);
        // The entry is built under the opposite theme first, so the expected opacity can only come
        // from following the change made after it is shown.
        m_window->setPalette(themePalette(!dark, Qt::gray));
        auto* content = new QWidget;
        auto* icon = new zq::ZQIcon(zq::ZQIcons::add, content);
        auto* entry = new CustomPopupMenuItem(content, 48, false, m_window);
        entry->show();
        m_window->setPalette(themePalette(dark, Qt::gray));
        QCOMPARE(zq::ZQIconThemeData::opacityOf(icon), std::optional<double>(opacity));
        // The window itself lies outside any entry, so an icon painted for it shows that the
        // dimming does not leak out, and that full strength is 255.
        const int full = paintedAlpha(m_window);
        QCOMPARE(full, 255);
        // Painting goes through 8-bit alpha, hence the tolerance: 0.5 * 255 is 127.5 and 0.38 *
        // 255 is 96.9.
        QVERIFY2(std::abs(paintedAlpha(icon) - opacity * 255) <= 2,
                 qPrintable(QString::number(paintedAlpha(icon))));
    }

    // Plain text takes the disabled colour of the theme; a change of theme
    // while the entry is shown moves it there over 200 ms, one before at once.
    void entryTextStyleAnimates() {
        m_window->setPalette(themePalette(false, QColor(255, 0, 0)));
        auto* label = new QLabel("Choose");
        auto* entry = new CustomPopupMenuItem(label, 48, false, m_window);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        // The entry has not been shown yet, so the new colour must be there immediately and no
        // animation may start.
        m_window->setPalette(themePalette(false, QColor(0, 0, 254)));
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0, 0, 254));
        QVERIFY(entry->textStyleAnimation()->state() != QAbstractAnimation::Running);

        entry->show();
        m_window->setPalette(themePalette(true, QColor(0, 254, 0)));
        QVariantAnimation* animation = entry->textStyleAnimation();
        QCOMPARE(animation->state(), QAbstractAnimation::Running);
        QCOMPARE(animation->duration(), CustomPopupMenuItem::kTextStyleAnimationMs);
        QCOMPARE(CustomPopupMenuItem::kTextStyleAnimationMs, 200);
        // Paused so that the clock cannot move it on; the test then sets the time itself. Halfway
        // from (0, 0, 254) to (0, 254, 0), both green and blue are near 127.
        animation->pause();
        animation->setCurrentTime(100);
        const QColor half = label->palette().color(QPalette::WindowText);
        QVERIFY2(std::abs(half.green() - 127) <= 2 && std::abs(half.blue() - 127) <= 2,
                 qPrintable(half.name()));
        animation->setCurrentTime(200);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0, 254, 0));
        QCOMPARE(entry->textStyle().pointSize, label->font().pointSizeF());
    }

    void menuSitsUnderTheAnchorWithItsEntriesSized() {
        // The anchor leaves 40 on the left and 360 on the right, so the menu is aligned to its
        // left edge at x = 40.
        OpenMenu menu(
            *m_window, RelativeRect{40, 60, 360, 340},
            {new CustomPopupMenuItem(block(150, 20)), new CustomPopupMenuItem(block(199, 70))});
        QVERIFY(menu.route);
        menu.route->finishAnimation();
        QCOMPARE(menu.route->geometry(), m_window->rect());
        // Entries are at least 48 high; the menu is as wide as the widest.
        QCOMPARE(menu.route->menuRect(), QRectF(40, 60, 199, 48 + 70));
        QCOMPARE(menu.route->layout().itemSizes.size(), 2);
        // The measured sizes may arrive only after the event loop has run, so the first is polled.
        // The second is read without waiting and has to be there by then.
        QTRY_VERIFY(menu.route->layout().itemSizes[0].has_value());
        QCOMPARE(menu.route->layout().itemSizes[0]->height(), 48.0);
        QCOMPARE(menu.route->layout().itemSizes[1]->height(), 70.0);
        QCOMPARE(Route::kElevation, 8.0);
        QVERIFY(menu.route->hasFocus());
#ifndef Q_OS_MACOS
        QCOMPARE(menu.route->semanticsLabel(), QStringLiteral("Popup menu"));
#endif
        QCOMPARE(menu.route->accessibleName(), QStringLiteral("Dismiss"));
    }

    void surfaceGrowsFromTheAnchorWhileOpening() {
        OpenMenu menu(*m_window, RelativeRect{40, 60, 360, 340},
                      {new CustomPopupMenuItem(block(200, 100))});
        // The event loop does not run between setting a value and checking it, so the opening
        // animation cannot overwrite the value. At 0.2 width and height are both at half: 100 of
        // 200 and 50 of 100.
        menu.route->setAnimationValue(0.2); // half of the growing part (unit 0.4)
        QCOMPARE(menu.route->menuRect(), QRectF(40, 60, 100, 50));
        QCOMPARE(menu.route->entry(0)->fade(), 0.0); // fades in from 0.4 on
        // The single entry fades from 0.4 to 1, so 0.7 is (0.7 - 0.4) / 0.6 = 0.5.
        menu.route->setAnimationValue(0.7);
        QCOMPARE(menu.route->entry(0)->fade(), 0.5);
        menu.route->setAnimationValue(1);
        QCOMPARE(menu.route->entry(0)->fade(), 1.0);
        QCOMPARE(menu.route->menuRect(), QRectF(40, 60, 200, 100));
    }

    void tallMenuIsLimitedToTheWindowAndScrolls() {
        // The content is 700 high in a window of 400, so the menu takes the full height, moves
        // from the anchor's 300 up to 0 and leaves the rest to scrolling.
        OpenMenu menu(*m_window, RelativeRect{40, 300, 360, 100},
                      {new CustomPopupMenuItem(block(200, 700))});
        menu.route->finishAnimation();
        const QRectF rect = menu.route->menuRect();
        QCOMPARE(rect.top(), 0.0);
        QCOMPARE(rect.height(), 400.0);
        QTRY_VERIFY(menu.route->scrollArea()->verticalScrollBar()->maximum() > 0);
    }

    void clickOutsideClosesWithNoValue() {
        auto* behind = new QPushButton("behind", m_window);
        behind->setGeometry(450, 300, 100, 40);
        behind->show();
        QSignalSpy behindClicks(behind, &QPushButton::clicked);
        OpenMenu menu(*m_window, RelativeRect{40, 60, 360, 340},
                      {new CustomPopupMenuItem(block(100, 48))});
        menu.route->finishAnimation();

        // Sent to the window handle, not to a widget, so that Qt itself picks the receiver. The
        // point is inside the button (450 to 550, 300 to 340) and well outside the menu, so only a
        // covering route can keep the click from the button.
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, QPoint(500, 320));
        QTRY_VERIFY(menu.result.has_value());
        QVERIFY(!menu.result->has_value());
        // The barrier took the click: nothing behind the menu was pressed.
        QCOMPARE(behindClicks.size(), 0);
        // The result arrives while the closing animation still runs, so the route must still exist
        // here.
        QVERIFY(menu.route->isClosing());
        QTRY_VERIFY(menu.route.isNull()); // gone after the closing animation
    }

    void clickOnTheCardKeepsTheMenuOpen() {
        OpenMenu menu(*m_window, RelativeRect{40, 60, 360, 340},
                      {new CustomPopupMenuItem(block(100, 10))});
        menu.route->finishAnimation();
        // The entry's empty area below its 10-unit content.
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, QPoint(60, 100));
        // That nothing happens cannot be polled for, so a wrong close gets a short time to show
        // up. The clicked y of 100 is within the entry, which spans 60 to 108 thanks to its
        // minimum height of 48.
        QTest::qWait(20);
        QVERIFY(!menu.result.has_value());
        QVERIFY(!menu.route->isClosing());
    }

    void contentClosesWithItsValue() {
        auto* button = new QPushButton("choose");
        // The content knows only itself: popEnclosingRoute finds the menu from the button's place
        // in the widget tree.
        QObject::connect(button, &QPushButton::clicked, button,
                         [button] { zq::popEnclosingRoute(button, QStringLiteral("chosen")); });
        OpenMenu menu(*m_window, RelativeRect{40, 60, 360, 340}, {new CustomPopupMenuItem(button)});
        menu.route->finishAnimation();
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(menu.result.has_value());
        QCOMPARE(menu.result->value_or(QVariant()).toString(), QStringLiteral("chosen"));
        // A second close changes nothing.
        menu.route->pop(QStringLiteral("late"));
        QCOMPARE(menu.result->value_or(QVariant()).toString(), QStringLiteral("chosen"));
    }

    void escapeDismisses() {
        OpenMenu menu(*m_window, RelativeRect{40, 60, 360, 340},
                      {new CustomPopupMenuItem(new QLabel("text"))});
        // The opening animation is not finished first, so Escape also has to work while the menu
        // is still opening.
        QTest::keyClick(menu.route, Qt::Key_Escape);
        QTRY_VERIFY(menu.result.has_value());
        QVERIFY(!menu.result->has_value());
    }

    void typedResultAndWindowTornDown() {
        std::optional<std::optional<int>> typed;
        zq::customShowMenuOf<int>(m_window, RelativeRect{},
                                  {new CustomPopupMenuItem(block(10, 10))})
            .then([&typed](std::optional<int> v) { typed = v; });
        // The value travels as a QVariant and customShowMenuOf turns it back into an int for the
        // continuation.
        zq::popEnclosingRoute(m_window->findChild<Route*>()->entry(0), 42);
        QTRY_VERIFY(typed.has_value());
        QCOMPARE(typed->value_or(-1), 42);

        std::optional<std::optional<QVariant>> dismissed;
        zq::customShowMenu(m_window, RelativeRect{}, {new CustomPopupMenuItem(block(10, 10))})
            .then([&dismissed](std::optional<QVariant> v) { dismissed = v; });
        // Destroying the window under an open menu must still complete the wait, with no value;
        // otherwise the caller's continuation would never run.
        delete m_window;
        // Keeps cleanup() from deleting the window a second time.
        m_window = nullptr;
        QTRY_VERIFY(dismissed.has_value());
        QVERIFY(!dismissed->has_value());
    }
};

// Supplies main() with the application object. The moc include after it is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestCustomPopupMenu)
#include "tst_custom_popup_menu.moc"
