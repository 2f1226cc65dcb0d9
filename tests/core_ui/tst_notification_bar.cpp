/*
 * Exercises the notification bar in a real window but with a clock that the tests move by hand.
 * Each test gets a new window, its bar and a manual scheduler; it shows messages, then advances
 * the clock or sends mouse and key events, and checks what is on display. Timer counts on the
 * scheduler show whether a hidden message left anything running. One further test checks that the
 * navigator key gives out a window only while it is visible.
 */
#include "core/scheduler.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

class TestNotificationBar : public QObject {
    Q_OBJECT
    std::unique_ptr<QMainWindow> m_window;
    // Shared with the bar through setScheduler. Time passes for the bar only when a test calls
    // advance, so fifteen seconds take no real time.
    std::shared_ptr<zq::ManualScheduler> m_clock;
    // A raw pointer that the fixture does not delete: cleanup only resets the window. One test
    // deletes the bar itself and must fetch a new one before going on.
    zq::NotificationBar* m_bar = nullptr;

private slots:
    void init() {
        m_window = std::make_unique<QMainWindow>();
        m_window->resize(400, 300);
        m_window->show();
        m_clock = std::make_shared<zq::ManualScheduler>();
        m_bar = zq::NotificationBar::of(m_window.get());
        // Must come before the first showMessage, so that the message's timer is counted on the
        // manual clock.
        m_bar->setScheduler(m_clock);
    }
    void cleanup() { m_window.reset(); }

    void oneBarPerWindow() {
        QCOMPARE(zq::NotificationBar::of(m_window.get()), m_bar);
        QCOMPARE(zq::NotificationBar::of(nullptr), nullptr);
    }

    void staysFifteenSecondsAtTheBottom() {
        m_bar->showMessage("Generated: x.tsv");
        QVERIFY(m_bar->isVisible());
        QCOMPARE(m_bar->currentText(), QString("Generated: x.tsv"));
        QCOMPARE(m_bar->geometry().bottom(), m_window->rect().bottom());
        QCOMPARE(m_bar->width(), m_window->width());
        // 14999 ms plus 1 ms is exactly fifteen seconds, so the two steps pin the moment of hiding
        // to the millisecond.
        m_clock->advance(14999ms);
        QVERIFY(m_bar->isShowingMessage());
        m_clock->advance(1ms);
        QVERIFY(!m_bar->isShowingMessage());
        QVERIFY(!m_bar->isVisible());

        // Follows the window's size.
        m_bar->showMessage("again");
        m_window->resize(500, 200);
        // Qt delivers the resize of a visible window to it directly, and the bar must have
        // followed by the time of this check, without a new message.
        QCOMPARE(m_bar->width(), 500);
        QCOMPARE(m_bar->geometry().bottom(), m_window->rect().bottom());
    }

    void clickWithoutHandlerHides() {
        m_bar->showMessage("Error: Access denied");
        QTest::mouseClick(m_bar, Qt::LeftButton);
        QVERIFY(!m_bar->isShowingMessage());
        QCOMPARE(m_clock->pendingCount(), 0u); // its timer is gone too
    }

    void clickRunsTheHandlerWhichDecidesWhetherToHide() {
        int taps = 0;
        m_bar->showMessage("Generated: y.tsv", [&](zq::NotificationBar*) { ++taps; });
        QTest::mouseClick(m_bar, Qt::LeftButton);
        QCOMPARE(taps, 1);
        QVERIFY(m_bar->isShowingMessage()); // the handler did not hide it
        m_clock->advance(15s);
        QVERIFY(!m_bar->isShowingMessage());
    }

    void laterMessagesWaitTheirTurn() {
        QSignalSpy shown(m_bar, &zq::NotificationBar::messageShown);
        m_bar->showMessage("first");
        // No handler, and a display time of its own: 5 s instead of the usual fifteen.
        m_bar->showMessage("second", {}, 5s);
        QCOMPARE(m_bar->currentText(), QString("first"));
        QCOMPARE(m_bar->pendingCount(), 1u);
        // This ends the first message only. The second one's 5 s begin when it appears; had they
        // begun when it was queued, it would be gone by now.
        m_clock->advance(15s);
        QCOMPARE(m_bar->currentText(), QString("second"));
        m_bar->tap();
        QVERIFY(!m_bar->isShowingMessage());
        // One signal for each message that came on display, and none for hiding.
        QCOMPARE(shown.count(), 2);
        QCOMPARE(m_clock->pendingCount(), 0u);
    }

    void actionByKeyboard_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("the action's key anywhere") << "key";
        QTest::newRow("Tab to the button, Space") << "space";
        QTest::newRow("Tab to the button, Enter") << "enter";
    }
    void actionByKeyboard() {
        QFETCH(QString, how);
        auto* field = new QLineEdit(m_window.get());
        // The window takes ownership of the field, so no test deletes it.
        m_window->setCentralWidget(field);
        m_window->activateWindow();
        // Keyboard focus and shortcuts need an active window, and activation may arrive later
        // through the event loop, so the test waits for it before it sends keys.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        field->setFocus();
        int taps = 0;
        m_bar->showMessage("Generated: y.tsv", {"Open", QKeySequence::Open},
                           [&](zq::NotificationBar* bar) {
                               ++taps;
                               // Running the handler does not hide the message by itself, so the
                               // handler must do it for the checks below to hold.
                               bar->hideCurrent();
                           });
        QVERIFY(m_bar->actionButton()->isVisible());
        QCOMPARE(m_bar->actionButton()->text(), QString("Open"));
        // The shortcut is sent to the field, away from the bar, while the other two rows first
        // move the focus to the button with Tab.
        if (how == "key") {
            QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
        } else {
            QTest::keyClick(field, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), m_bar->actionButton());
            QTest::keyClick(m_bar->actionButton(), how == "space" ? Qt::Key_Space : Qt::Key_Return);
        }
        // Polls for a while, so the handler may also run from a later turn of the event loop.
        QTRY_COMPARE(taps, 1);
        QVERIFY(!m_bar->isShowingMessage());
        // The focus is back where it was before it came to the bar.
        QCOMPARE(QApplication::focusWidget(), field);
        // Once the message is gone the key does nothing.
        QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(taps, 1);
    }

    void escapeHidesAndAMessageWithoutActionHasNoButton() {
        auto* field = new QLineEdit(m_window.get());
        m_window->setCentralWidget(field);
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        field->setFocus();
        m_bar->showMessage("Error: Access denied");
        QVERIFY(!m_bar->actionButton()->isVisible());
        // This message has no action, so the key that opens a file in the other tests must leave
        // it on display.
        QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
        QVERIFY(m_bar->isShowingMessage());
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!m_bar->isShowingMessage());
        QCOMPARE(m_clock->pendingCount(), 0u);
    }

    void aBarGoneLeavesNoKeyBehind() {
        // A bar deleted while it shows a message takes its action's key along:
        // the next bar of the window owns the key alone.
        auto* field = new QLineEdit(m_window.get());
        m_window->setCentralWidget(field);
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        field->setFocus();
        m_bar->showMessage("Generated: x.tsv", {"Open", QKeySequence::Open}, {});
        // Deleted in the middle of a message. If its key stayed registered as a Qt shortcut, the
        // same key would exist twice, Qt would call it ambiguous and run neither, and taps would
        // stay 0.
        delete m_bar;
        m_bar = zq::NotificationBar::of(m_window.get());
        m_bar->setScheduler(m_clock);
        int taps = 0;
        m_bar->showMessage("Generated: y.tsv", {"Open", QKeySequence::Open},
                           [&](zq::NotificationBar*) { ++taps; });
        QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(taps, 1);
    }

    void namedForScreenReaders() {
        // A screen reader finds the bar as a notification named by the
        // message on display (the bar also sends an alert event as the
        // message appears; headless there is no platform side to hear it).
        m_bar->showMessage("Generated: z.tsv", {"Open", QKeySequence::Open}, {});
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m_bar);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Notification);
        QCOMPARE(iface->text(QAccessible::Name), QString("Generated: z.tsv"));
        QAccessibleInterface* action = QAccessible::queryAccessibleInterface(m_bar->actionButton());
        QCOMPARE(action->role(), QAccessible::Button);
        QCOMPARE(action->text(QAccessible::Name), QString("Open"));
        m_bar->hideCurrent();
        // The interface fetched before hiding is asked again, so the name must follow the bar's
        // current state and become empty.
        QCOMPARE(iface->text(QAccessible::Name), QString());
    }

    void navigatorKeyReachesOnlyAWindowOnDisplay() {
        auto& key = zq::navigatorKey();
        key.attach(m_window.get());
        QCOMPARE(key.currentContext(), m_window.get());
        m_window->hide();
        QCOMPARE(key.currentContext(), nullptr);
        m_window->show();
        QCOMPARE(key.currentContext(), m_window.get());
        // Destroys the attached window; the key must then give null instead of a dangling pointer.
        // The reset in cleanup does nothing on the empty pointer.
        m_window.reset();
        QCOMPARE(key.currentContext(), nullptr);
        // The key is reached through a global function and outlives this test, so it is left with
        // no window attached.
        key.attach(nullptr);
    }
};

QTEST_MAIN(TestNotificationBar)
#include "tst_notification_bar.moc"
