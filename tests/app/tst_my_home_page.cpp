// The desktop app's window and home page, headless: what the page shows, its
// handlers driven through its widgets, the notifications, and one export
// from the dev server through the page.

#include "app/exporter/export_file.h"
#include "app/exporter/hosts.h"
#include "app/gui/my_app.h"
#include "app/gui/my_home_page.h"
#include "components/custom_popup_menu.h"
#include "components/select_dialog.h"
#include "components/zq_disabled.h"
#include "components/zq_input_decoration.h"
#include "core/scheduler.h"
#include "core/service_registry.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"
#include "export_fixture.h"
#include "support/fake_opener.h"
#include "talvik_api/interfaces/i_configuration.h"

#include <QDate>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using zelv::internal::Notification;
using zq::test::DevServer;

namespace {

QString restHost() {
    auto configuration = zq::ServiceRegistry::instance().get<talvik::IConfiguration>();
    return QUrl(configuration->restUrl()).host();
}

} // namespace

class TestMyHomePage : public QObject {
    Q_OBJECT
    zq::test::FakeOpener m_opener;
    std::unique_ptr<zelv::MyApp> m_app;
    std::shared_ptr<zq::ManualScheduler> m_clock;

    zelv::MyHomePage* page() { return m_app->homePage(); }
    zq::NotificationBar* bar() { return zq::NotificationBar::of(m_app.get()); }
    bool buttonShown() { return page()->generateButton()->isVisible(); }

    void openApp(const QString& rest = {}, const QString& socket = {}) {
        m_app = std::make_unique<zelv::MyApp>(nullptr, rest, socket);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        m_clock = std::make_shared<zq::ManualScheduler>();
        bar()->setScheduler(m_clock);
    }

    /// Opens the host menu with a click on the field and picks entry `row`.
    void chooseHost(int row) {
        QTest::mouseClick(page()->hostField()->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        auto* route = m_app->findChild<zq::popup::Route*>();
        QVERIFY(route);
        route->finishAnimation();
        auto* dialog = route->findChild<zq::SelectDialogBase*>();
        QVERIFY(dialog);
        QTRY_COMPARE(dialog->rows().size(), 3);
        QTest::mouseClick(dialog->rows()[row], Qt::LeftButton);
        QTRY_VERIFY(m_app->findChild<zq::popup::Route*>() == nullptr);
    }

private slots:
    void initTestCase() { QDesktopServices::setUrlHandler("file", &m_opener, "openUrl"); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }
    void init() {
        zq::ServiceRegistry::instance().resetForTesting();
        zelv::registerStartupServices();
        m_opener.opened.clear();
    }
    void cleanup() {
        m_app.reset();
        zelv::test::WorkflowRun::settle();
        zq::ServiceRegistry::instance().resetForTesting();
    }

    void layoutAtStart() {
        openApp();
        QCOMPARE(m_app->windowTitle(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(page()->title(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(page()->titleBar()->text(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(zq::navigatorKey().currentContext(), m_app.get());

        // The column: 320 wide, centred, its three parts 10 apart, top to bottom.
        QWidget* column = page()->column();
        QCOMPARE(column->width(), 320);
        const QRect inPage(column->mapTo(page(), QPoint(0, 0)), column->size());
        QVERIFY(std::abs(inPage.center().x() - page()->width() / 2) <= 1);
        const int bodyMiddle = (page()->titleBar()->geometry().bottom() + page()->height()) / 2;
        QVERIFY2(std::abs(inPage.center().y() - bodyMiddle) <= 2,
                 qPrintable(QString::number(inPage.center().y())));
        const QList<QWidget*> parts{page()->hostField(), page()->usernameFrame(),
                                    page()->passwordFrame()};
        for (int i = 1; i < parts.size(); ++i)
            QCOMPARE(parts[i]->geometry().top() - parts[i - 1]->geometry().bottom() - 1, 10);
        for (QWidget* part : parts)
            QCOMPARE(part->width(), 320);

        // The host selector.
        const auto& host = page()->hostField()->settings();
        QCOMPARE(host.label, QString("Host"));
        QCOMPARE(host.items.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(host.items[i].toString(), zelv::hostEntries()[i]);
        QVERIFY(host.mode == zq::Mode::MENU);
        QCOMPARE(page()->hostField()->value().value_or(""), QString("localhost"));
        QCOMPARE(page()->hostField()->textLabel()->text(), QString("localhost"));
        QVERIFY(host.compareFn(QString("localhost"), QString("localhost")));
        QVERIFY(!host.compareFn(zelv::hostEntries()[1], zelv::hostEntries()[1].split(' ')[0]));
        QVERIFY(!host.disabled);

        // The fields: outlined, labelled, empty and enabled; no button yet.
        QCOMPARE(page()->usernameFrame()->decoration().labelText, QString("Username"));
        QCOMPARE(page()->passwordFrame()->decoration().labelText, QString("Password"));
        for (auto* frame : {page()->usernameFrame(), page()->passwordFrame()}) {
            QVERIFY(frame->currentBorder().has_value());
            QVERIFY(frame->isEmpty());
            QVERIFY(!frame->labelFloats());
        }
        QVERIFY(page()->usernameField()->isEnabled());
        QVERIFY(page()->passwordField()->isEnabled());
        QVERIFY(!buttonShown());
        QCOMPARE(page()->generateButton()->toolTip(), QString("Generate ZELV user list"));
    }

    void passwordShownAsDots() {
        openApp();
        QTest::keyClicks(page()->usernameField(), "ann b");
        QTest::keyClicks(page()->passwordField(), "s3cret");
        QCOMPARE(page()->usernameField()->displayText(), QString("ann b"));
        QCOMPARE(page()->passwordField()->displayText(), QString(6, QChar(0x2022)));
        QCOMPARE(page()->state().passwordFieldController().text, QString("s3cret"));
        // Text lifts the labels onto the outline.
        QVERIFY(page()->usernameFrame()->labelFloats());
        QVERIFY(page()->passwordFrame()->labelFloats());
    }

    void focusedFieldDrawsItsOutlineInThePrimaryColour() {
        openApp();
        m_app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app.get()));
        auto* frame = page()->usernameFrame();
        const qreal idleWidth = frame->currentBorder()->width;
        // A press on the frame's edge puts the cursor into the field.
        QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(4, frame->height() / 2));
        QVERIFY(page()->usernameField()->hasFocus());
        QVERIFY(frame->focusedLook());
        QVERIFY(frame->labelFloats());
        QCOMPARE(frame->currentBorder()->color, m_app->palette().color(QPalette::Highlight));
        QVERIFY(frame->currentBorder()->width > idleWidth);
        page()->passwordField()->setFocus();
        QVERIFY(!frame->focusedLook());
        QVERIFY(!frame->labelFloats()); // empty again once it loses the focus
        QVERIFY(page()->passwordFrame()->focusedLook());
    }

    void buttonOnlyWhileBothFieldsHoldText_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("shown");
        QTest::newRow("both") << "ann"
                              << "pw" << true;
        QTest::newRow("only the password") << ""
                                           << "pw" << false;
        QTest::newRow("only the user name") << "ann"
                                            << "" << false;
        QTest::newRow("blanks count as text") << "  "
                                              << " " << true;
        QTest::newRow("neither") << ""
                                 << "" << false;
    }
    void buttonOnlyWhileBothFieldsHoldText() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, shown);
        openApp();
        QTest::keyClicks(page()->passwordField(), password);
        QTest::keyClicks(page()->usernameField(), username);
        QCOMPARE(buttonShown(), shown);
        QCOMPARE(page()->state().usernameFieldController().text, username);
        QCOMPARE(page()->state().passwordFieldController().text, password);
        if (shown) {
            // Emptying either field takes the button away again.
            page()->usernameField()->clear();
            QVERIFY(!buttonShown());
            QTest::keyClicks(page()->usernameField(), "x");
            QVERIFY(buttonShown());
            page()->passwordField()->clear();
            QVERIFY(!buttonShown());
        }
    }

    void buttonFloatsAtTheBottomRight() {
        openApp();
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        QVERIFY(buttonShown());
        m_app->resize(700, 520);
        QTRY_COMPARE(page()->size(), m_app->centralWidget()->size());
        auto* button = page()->generateButton();
        const QPoint centre = button->geometry().center();
        const int radius = zelv::GenerateButton::kDiameter / 2;
        QVERIFY(std::abs(page()->width() - 16 - radius - centre.x()) <= 1);
        QVERIFY(std::abs(page()->height() - 16 - radius - centre.y()) <= 2);
        // Only the circle presses.
        QVERIFY(button->hitButton(button->rect().center()));
        QVERIFY(!button->hitButton(QPoint(0, 0)));

        // A notification pushes it up, clear of the bar, and lets it down again.
        emit page()->state().notificationRequested(
            {Notification::Kind::Error, "Error: Access denied", {}});
        QVERIFY(bar()->isVisible());
        const int barTop = page()->mapFrom(m_app.get(), bar()->pos()).y();
        QVERIFY(std::abs(barTop - 16 - radius - button->geometry().center().y()) <= 2);
        bar()->hideCurrent();
        QCOMPARE(button->geometry().center(), centre);
    }

    void hostChosenFromTheMenu_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("label");
        QTest::newRow("test server") << 1 << "test";
        QTest::newRow("live server") << 2 << "live";
        QTest::newRow("localhost") << 0 << "localhost";
    }
    void hostChosenFromTheMenu() {
        QFETCH(int, row);
        QFETCH(QString, label);
        openApp();
        if (row == 0)
            chooseHost(1); // away from the start value first
        chooseHost(row);
        const QString address = zelv::hostEntries()[row].split(' ').first();
        QCOMPARE(page()->state().host(), address);
        QCOMPARE(page()->state().hostLabel(), label);
        // The selector shows the address without its label, and the
        // configuration already points there.
        QCOMPARE(page()->hostField()->value().value_or(""), address);
        QCOMPARE(page()->hostField()->textLabel()->text(), address);
        QCOMPARE(restHost(), address);
        QCOMPARE(
            QUrl(zq::ServiceRegistry::instance().get<talvik::IConfiguration>()->restUrl()).port(),
            8181);
    }

    void dismissedMenuChangesNothing() {
        openApp();
        QTest::mouseClick(page()->hostField()->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        auto* route = m_app->findChild<zq::popup::Route*>();
        QVERIFY(route);
        route->pop(std::nullopt);
        QTRY_VERIFY(m_app->findChild<zq::popup::Route*>() == nullptr);
        QCOMPARE(page()->state().host(), QString("localhost"));
        QCOMPARE(page()->hostField()->value().value_or(""), QString("localhost"));
    }

    void busyDisablesTheInputsButNotTheButton() {
        // A port nobody answers on keeps the sign-in pending.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        int connections = 0;
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (auto* socket = silent.nextPendingConnection()) {
                held << socket;
                ++connections;
            }
        });
        const QString rest = QString("http://127.0.0.1:%1").arg(silent.serverPort());
        const QString socket = QString("ws://127.0.0.1:%1/stomp").arg(silent.serverPort());
        openApp(rest, socket);
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QVERIFY(page()->state().busy());
        QVERIFY(page()->hostField()->isDisabled());
        QVERIFY(page()->hostField()->disabledWrapper()->disabled());
        QVERIFY(!page()->usernameField()->isEnabled());
        QVERIFY(!page()->passwordField()->isEnabled());
        QVERIFY(!page()->usernameFrame()->decoration().enabled);
        QVERIFY(!page()->passwordFrame()->decoration().enabled);
        // A click on the disabled host field opens no menu.
        QTest::mouseClick(page()->hostField()->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        QVERIFY(m_app->findChild<zq::popup::Route*>() == nullptr);
        // The button stays, pressable; the texts stay as typed.
        QVERIFY(buttonShown());
        QVERIFY(page()->generateButton()->isEnabled());
        QCOMPARE(page()->usernameField()->text(), QString("ann"));
        // A second press while busy starts nothing: one export at a time.
        QTRY_VERIFY(connections >= 1);
        QTest::qWait(100);
        const int afterFirst = connections;
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QTest::qWait(300);
        QCOMPARE(connections, afterFirst);
        QVERIFY(page()->state().busy());
        // The server goes away: the failed sign-in frees the inputs and says why.
        silent.close();
        qDeleteAll(held);
        QTRY_VERIFY_WITH_TIMEOUT(!page()->state().busy(), 10000);
        QVERIFY(bar()->currentText().startsWith("Error: "));
        QVERIFY(!page()->hostField()->isDisabled());
        QVERIFY(page()->usernameField()->isEnabled());
        QVERIFY(page()->passwordFrame()->decoration().enabled);
    }

    void errorNotificationHidesOnTap() {
        openApp();
        emit page()->state().notificationRequested(
            {Notification::Kind::Error, "Error: Access denied", {}});
        QCOMPARE(bar()->currentText(), QString("Error: Access denied"));
        QVERIFY(bar()->isVisible());
        QVERIFY(bar()->geometry().bottom() >= m_app->height() - 30);
        QTest::mouseClick(bar(), Qt::LeftButton);
        QVERIFY(!bar()->isShowingMessage());
        QVERIFY(m_opener.opened.isEmpty());
    }

    void generatedNotificationOpensTheFileOnTap() {
        openApp();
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

    void notificationStaysFifteenSeconds_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("generated") << int(Notification::Kind::Generated);
        QTest::newRow("error") << int(Notification::Kind::Error);
    }
    void notificationStaysFifteenSeconds() {
        QFETCH(int, kind);
        openApp();
        emit page()->state().notificationRequested(
            {Notification::Kind(kind), "Generated: x.tsv", "x.tsv"});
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

    /// Types the demo account's credentials, presses the button and finds the
    /// file the dev server's users were written to, named in the notification.
    void typedCredentialsExportFromTheDevServer() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        openApp(server.restUrl().toString(), server.socketUrl().toString());
        QTemporaryDir out;
        page()->state().workflow().setOutputDir(out.path());

        QTest::keyClicks(page()->usernameField(), DevServer::kDemoUser);
        QTest::keyClicks(page()->passwordField(), DevServer::kDemoPassword);
        QVERIFY(buttonShown());
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QVERIFY(page()->state().busy());

        const QString path =
            QDir(out.path()).filePath(zelv::exportFileName("localhost", QDate::currentDate()));
        QTRY_COMPARE_WITH_TIMEOUT(bar()->currentText(), "Generated: " + path, 20000);
        const QByteArray rows = zelv::test::readFile(path);
        QVERIFY2(!rows.isEmpty() && rows != "<missing>", rows.constData());
        QVERIFY(!rows.contains('\r'));
        QVERIFY(rows.count('\t') > 0);
        // The run freed the inputs again.
        QTRY_VERIFY(!page()->state().busy());
        QVERIFY(page()->usernameField()->isEnabled());
        QVERIFY(!page()->hostField()->isDisabled());
    }
};

QTEST_MAIN(TestMyHomePage)
#include "tst_my_home_page.moc"
