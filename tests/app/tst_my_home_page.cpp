// The desktop app's window and home page, headless.

#include "app/gui/my_app.h"
#include "app/gui/my_home_page.h"
#include "core/scheduler.h"
#include "core/service_registry.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using zelv::internal::Notification;

namespace {

class FakeOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void openUrl(const QUrl& url) { opened << url; }
};

} // namespace

class TestMyHomePage : public QObject {
    Q_OBJECT
    FakeOpener m_opener;
    std::unique_ptr<zelv::MyApp> m_app;
    std::shared_ptr<zq::ManualScheduler> m_clock;

    zelv::MyHomePage* page() { return m_app->homePage(); }
    zq::NotificationBar* bar() { return zq::NotificationBar::of(m_app.get()); }

private slots:
    void initTestCase() { QDesktopServices::setUrlHandler("file", &m_opener, "openUrl"); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }
    void init() {
        zq::ServiceRegistry::instance().resetForTesting();
        zelv::registerStartupServices();
        m_app = std::make_unique<zelv::MyApp>();
        m_app->show();
        m_clock = std::make_shared<zq::ManualScheduler>();
        bar()->setScheduler(m_clock);
        m_opener.opened.clear();
    }
    void cleanup() {
        m_app.reset();
        zq::ServiceRegistry::instance().resetForTesting();
    }

    void windowAndFields() {
        QCOMPARE(m_app->windowTitle(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(page()->title(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(zq::navigatorKey().currentContext(), m_app.get());
        QCOMPARE(page()->hostField()->count(), 3);
        QCOMPARE(page()->hostField()->currentText(), QString("localhost"));
        QCOMPARE(page()->passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(page()->usernameField()->echoMode(), QLineEdit::Normal);
        QCOMPARE(page()->generateButton()->toolTip(), QString("Generate ZELV user list"));
    }

    void buttonOnlyWhileBothFieldsHoldText() {
        QVERIFY(!page()->generateButton()->isVisible());
        QTest::keyClicks(page()->passwordField(), "pw");
        QVERIFY(!page()->generateButton()->isVisible());
        QTest::keyClicks(page()->usernameField(), "ann");
        QVERIFY(page()->generateButton()->isVisible());
        QCOMPARE(page()->state().usernameFieldController().text, QString("ann"));
        QCOMPARE(page()->state().passwordFieldController().text, QString("pw"));
        page()->passwordField()->clear();
        QVERIFY(!page()->generateButton()->isVisible());
    }

    void hostSelectionFollowsTheState() {
        page()->hostField()->setCurrentIndex(2);
        emit page()->hostField()->textActivated(page()->hostField()->itemText(2));
        QCOMPARE(page()->state().hostLabel(), QString("live"));
    }

    void busyDisablesTheInputsButNotTheButton() {
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        // Point the sign-in at a port nobody answers on, so it stays pending.
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton);
        QVERIFY(page()->state().busy());
        QVERIFY(!page()->hostField()->isEnabled());
        QVERIFY(!page()->usernameField()->isEnabled());
        QVERIFY(!page()->passwordField()->isEnabled());
        QVERIFY(page()->generateButton()->isVisible());
        QVERIFY(page()->generateButton()->isEnabled());
    }

    void errorNotificationHidesOnTap() {
        emit page()->state().notificationRequested(
            {Notification::Kind::Error, "Error: Access denied", {}});
        QCOMPARE(bar()->currentText(), QString("Error: Access denied"));
        QTest::mouseClick(bar(), Qt::LeftButton);
        QVERIFY(!bar()->isShowingMessage());
        QVERIFY(m_opener.opened.isEmpty());
    }

    void generatedNotificationOpensTheFileOnTap() {
        QTemporaryDir dir;
        QString path = dir.filePath("ZELV-users-test-2024-05-01.tsv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        emit page()->state().notificationRequested(
            {Notification::Kind::Generated, "Generated: " + path, path});
        QCOMPARE(bar()->currentText(), "Generated: " + path);
        QTest::mouseClick(bar(), Qt::LeftButton);
        QTRY_COMPARE(m_opener.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
        QTRY_VERIFY(!bar()->isShowingMessage());
    }

    void generatedNotificationStaysFifteenSeconds() {
        emit page()->state().notificationRequested(
            {Notification::Kind::Generated, "Generated: x.tsv", "x.tsv"});
        QVERIFY(bar()->isShowingMessage());
        m_clock->advance(std::chrono::milliseconds(14999));
        QVERIFY(bar()->isShowingMessage());
        m_clock->advance(std::chrono::milliseconds(1));
        QVERIFY(!bar()->isShowingMessage());
    }

    void pathOfTheWrittenFile_data() {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("local");
        QTest::newRow("plain name") << "ZELV-users-test-2024-05-01.tsv"
                                    << "ZELV-users-test-2024-05-01.tsv";
        QTest::newRow("file URL") << "file:///tmp/a%20b.tsv"
                                  << "/tmp/a b.tsv";
        QTest::newRow("host-less file URL") << "file://tmp/x.tsv"
                                            << "/tmp/x.tsv";
    }
    void pathOfTheWrittenFile() {
        QFETCH(QString, written);
        QFETCH(QString, local);
        QCOMPARE(zelv::localPathOfWrittenFile(written), local);
    }
};

QTEST_MAIN(TestMyHomePage)
#include "tst_my_home_page.moc"
