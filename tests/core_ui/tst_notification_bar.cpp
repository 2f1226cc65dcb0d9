#include "core/scheduler.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"

#include <QMainWindow>
#include <QtTest>

using namespace std::chrono_literals;

class TestNotificationBar : public QObject {
    Q_OBJECT
    std::unique_ptr<QMainWindow> m_window;
    std::shared_ptr<zq::ManualScheduler> m_clock;
    zq::NotificationBar* m_bar = nullptr;

private slots:
    void init() {
        m_window = std::make_unique<QMainWindow>();
        m_window->resize(400, 300);
        m_window->show();
        m_clock = std::make_shared<zq::ManualScheduler>();
        m_bar = zq::NotificationBar::of(m_window.get());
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
        m_clock->advance(14999ms);
        QVERIFY(m_bar->isShowingMessage());
        m_clock->advance(1ms);
        QVERIFY(!m_bar->isShowingMessage());
        QVERIFY(!m_bar->isVisible());

        // Follows the window's size.
        m_bar->showMessage("again");
        m_window->resize(500, 200);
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
        m_bar->showMessage("second", {}, 5s);
        QCOMPARE(m_bar->currentText(), QString("first"));
        QCOMPARE(m_bar->pendingCount(), 1u);
        m_clock->advance(15s);
        QCOMPARE(m_bar->currentText(), QString("second"));
        m_bar->tap();
        QVERIFY(!m_bar->isShowingMessage());
        QCOMPARE(shown.count(), 2);
        QCOMPARE(m_clock->pendingCount(), 0u);
    }

    void navigatorKeyReachesOnlyAWindowOnDisplay() {
        auto& key = zq::navigatorKey();
        key.attach(m_window.get());
        QCOMPARE(key.currentContext(), m_window.get());
        m_window->hide();
        QCOMPARE(key.currentContext(), nullptr);
        m_window->show();
        QCOMPARE(key.currentContext(), m_window.get());
        m_window.reset();
        QCOMPARE(key.currentContext(), nullptr);
        key.attach(nullptr);
    }
};

QTEST_MAIN(TestNotificationBar)
#include "tst_notification_bar.moc"
