// The desktop app's "Remember the password" against a real Secret Service (a
// gnome-keyring-daemon on a session bus of the test's own): the password is
// kept only when asked and once the server accepted it, fills the field when
// host and user name match, and can be forgotten.

#include "app/exporter/password_keychain.h"
#include "app/gui/my_app.h"
#include "app/gui/my_home_page.h"
#include "core/service_registry.h"
#include "export_fixture.h"
#include "run_export.h"
#include "support/dev_server.h"
#include "support/keyring_session.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using zelv::KeychainEntry;
using zelv::KeychainOutcome;
using zelv::PasswordKeychain;
using zq::test::DevServer;
using zq::test::KeyringSession;

namespace {
// Serves both as the limit handed to each direct keychain call and as the time enterUser() waits
// for the page's answer.
constexpr std::chrono::milliseconds kWait{10000};

/// The keychain's answer, waited for here.
KeychainOutcome now(QCoro::Task<KeychainOutcome> call) {
    // waitFor() spins an event loop until the coroutine is done, so a test can call the keychain
    // in a straight line. The task is moved because it has a single owner.
    return QCoro::waitFor(std::move(call));
}
} // namespace

// One keyring and one server last for the whole run, while the window is built anew by each test.
// What a test stores therefore outlives it, and init() has to clear it.
class TestMyHomePageKeychain : public QObject {
    Q_OBJECT
    KeyringSession m_keyring;
    DevServer m_server;
    QTemporaryDir m_out;
    // Empty between tests: openApp() fills it and cleanup() destroys it, so page() may be called
    // only after openApp().
    std::unique_ptr<zelv::MyApp> m_app;

    zelv::MyHomePage* page() { return m_app->homePage(); }
    // The key under which the tests look past the page into the keychain. It has to equal the one
    // the page builds from its own host and user name, or read() would miss what the app stored.
    KeychainEntry demoEntry() const {
        return {"localhost", m_server.restUrl().toString(), DevServer::kDemoUser};
    }
    void openApp() {
        m_app = std::make_unique<zelv::MyApp>(nullptr, m_server.restUrl().toString(),
                                              m_server.socketUrl().toString());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        page()->state().workflow().setOutputDir(m_out.path());
    }
    /// Types the user name and leaves the field, as a person does; waits for
    /// the keychain's answer.
    void enterUser(const QString& name) {
        // Set up before typing, since the Tab below is what starts the lookup.
        QSignalSpy answered(&page()->state(), &zelv::internal::MyHomePageState::keychainAnswered);
        page()->usernameField()->setFocus();
        // Typing then replaces the earlier name; without it "someone-else" would be added to the
        // demo user's name.
        page()->usernameField()->selectAll();
        QTest::keyClicks(page()->usernameField(), name);
        QTest::keyClick(page()->usernameField(), Qt::Key_Tab);
        // wait() counts only signals emitted while it runs, so the answer has to come through the
        // event loop and not from within the key click.
        QVERIFY(answered.wait(int(kWait.count())));
    }

private slots:
    void initTestCase() {
        if (!KeyringSession::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        QVERIFY2(m_keyring.start(), qPrintable(m_keyring.errorString()));
        // Needs the started daemon, and comes before the first keychain call, which init() makes.
        m_keyring.useInThisProcess();
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }
    void init() {
        zq::ServiceRegistry::instance().resetForTesting();
        zelv::registerStartupServices();
        // A password kept by the "asked" row would otherwise still be found in the "not asked"
        // row. After forgets() the entry is already gone, so forgetting an absent entry has to
        // count as ok.
        QVERIFY(now(PasswordKeychain::forget(demoEntry(), kWait)).ok());
    }
    void cleanup() {
        // The window goes first, while the services registered in init() still exist.
        m_app.reset();
        zelv::test::WorkflowRun::settle();
        zq::ServiceRegistry::instance().resetForTesting();
    }
    void cleanupTestCase() {
        m_server.stop();
        m_keyring.stop();
    }

    // Each of the last two rows takes away one of the two conditions, so a password kept for the
    // wrong reason shows up in one of them.
    void keepsOnlyWhenAskedAndAccepted_data() {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("kept");
        QTest::newRow("asked") << true << DevServer::kDemoPassword << true;
        QTest::newRow("not asked") << false << DevServer::kDemoPassword << false;
        QTest::newRow("asked, refused by the server") << true << "wrong-password" << false;
    }
    void keepsOnlyWhenAskedAndAccepted() {
        QFETCH(bool, remember);
        QFETCH(QString, password);
        QFETCH(bool, kept);
        openApp();
        // Off at first.
        QVERIFY(!page()->rememberBox()->isChecked());
        QVERIFY(!page()->forgetButton()->isVisible());
        enterUser(DevServer::kDemoUser);
        QVERIFY(page()->passwordField()->text().isEmpty());
        QTest::keyClicks(page()->passwordField(), password);
        // The click lands 8 pixels from the left edge, on the box itself: the widget can be wider
        // than its text, and a click in its middle could miss.
        if (remember)
            QTest::mouseClick(page()->rememberBox(), Qt::LeftButton, {},
                              QPoint(8, page()->rememberBox()->height() / 2));
        QCOMPARE(page()->rememberBox()->isChecked(), remember);

        // Created after enterUser(), so the lookup's answer is not counted and the single answer
        // expected below is the store's.
        QSignalSpy answered(&page()->state(), &zelv::internal::MyHomePageState::keychainAnswered);
        QSignalSpy finished(&page()->state().workflow(), &zelv::ExportWorkflow::finished);
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        // The export can finish before the keychain has stored the password, so the read below
        // waits for that answer.
        if (kept)
            QTRY_COMPARE(answered.count(), 1);
        const KeychainOutcome stored = now(PasswordKeychain::read(demoEntry(), kWait));
        QCOMPARE(stored.ok(), kept);
        if (kept) {
            QCOMPARE(QString::fromStdString(stored.secret.utf8()), password);
            QTRY_VERIFY(page()->forgetButton()->isVisible());
        }
    }

    void fillsWhenHostAndUserMatch() {
        // Stored directly, not through the page, so the fill depends on the entry alone.
        QVERIFY(now(PasswordKeychain::store(demoEntry(), zq::Secret("kept-secret"), kWait)).ok());
        openApp();
        enterUser(DevServer::kDemoUser);
        QCOMPARE(page()->passwordField()->text(), QString("kept-secret"));
        QVERIFY(page()->rememberBox()->isChecked());
        QVERIFY(page()->forgetButton()->isVisible());

        // Another user: the password filled for the first one goes.
        enterUser("someone-else");
        QCOMPARE(page()->passwordField()->text(), QString());
        QVERIFY(!page()->forgetButton()->isVisible());
        enterUser(DevServer::kDemoUser);
        QCOMPARE(page()->passwordField()->text(), QString("kept-secret"));

        // A password typed by hand stays whatever the keychain holds.
        page()->passwordField()->clear();
        // The keychain still holds "kept-secret" for this user, so the next lookup finds a match
        // and must leave the field alone.
        QTest::keyClicks(page()->passwordField(), "typed");
        enterUser(DevServer::kDemoUser);
        QCOMPARE(page()->passwordField()->text(), QString("typed"));
    }

    void forgets() {
        QVERIFY(now(PasswordKeychain::store(demoEntry(), zq::Secret("kept-secret"), kWait)).ok());
        openApp();
        enterUser(DevServer::kDemoUser);
        QVERIFY(page()->forgetButton()->isVisible());
        QSignalSpy answered(&page()->state(), &zelv::internal::MyHomePageState::keychainAnswered);
        QTest::mouseClick(page()->forgetButton(), Qt::LeftButton);
        QVERIFY(answered.wait(int(kWait.count())));
        // Compares the status and not just ok(), which would also be false if the read had failed
        // for another reason.
        QCOMPARE(now(PasswordKeychain::read(demoEntry(), kWait)).status,
                 KeychainOutcome::Status::NotFound);
        QCOMPARE(page()->passwordField()->text(), QString());
        QVERIFY(!page()->rememberBox()->isChecked());
        QVERIFY(!page()->forgetButton()->isVisible());
    }

    // The window closes while the keychain has not answered: once the
    // lookup's wait is over, its outcome reaches nothing of the page.
    void anAnswerAfterThePageWentAwayIsDropped() {
        openApp();
        // Set before the lookup starts, and short enough for the 400 ms below to outlast it.
        page()->state().setKeychainWait(std::chrono::milliseconds(200));
        m_keyring.pause();
        // Resumes the keyring however the test ends; the next init() needs its answer.
        const auto resume = qScopeGuard([this] { m_keyring.resume(); });
        // enterUser() is not used here, as it would wait for the answer and the window has to go
        // before that.
        page()->usernameField()->setFocus();
        QTest::keyClicks(page()->usernameField(), DevServer::kDemoUser);
        QTest::keyClick(page()->usernameField(), Qt::Key_Tab); // the lookup starts
        m_app.reset();
        // Keeps the event loop running so that the late outcome is really delivered. There is
        // nothing to compare: the test passes if this does no harm.
        QTest::qWait(400); // past the lookup's wait
    }

    // What the app keeps, zelv-export --keychain takes: one entry for both.
    void theCommandLineFindsWhatTheAppKept() {
        openApp();
        enterUser(DevServer::kDemoUser);
        QTest::keyClicks(page()->passwordField(), DevServer::kDemoPassword);
        page()->rememberBox()->click();
        QSignalSpy answered(&page()->state(), &zelv::internal::MyHomePageState::keychainAnswered);
        QSignalSpy finished(&page()->state().workflow(), &zelv::ExportWorkflow::finished);
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        // The entry has to be in the keychain before the other process looks for it.
        QTRY_COMPARE(answered.count(), 1);
        QVERIFY(now(PasswordKeychain::read(demoEntry(), kWait)).ok());

        zq::test::RunOptions options;
        // Leads the child process to the test's keyring instead of the user's own.
        options.env = m_keyring.environment();
        // No password is among the arguments, and the REST address is the one the entry was kept
        // under, so a zero exit code shows that the entry was found.
        const auto outcome = zelv::test::runExport(
            {"--rest", m_server.restUrl().toString(), "--socket", m_server.socketUrl().toString(),
             "--output-dir", m_out.path(), "--username", DevServer::kDemoUser, "--keychain",
             "--quiet", "--label", "cli"},
            {}, options);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    }
};

QTEST_MAIN(TestMyHomePageKeychain)
#include "tst_my_home_page_keychain.moc"
