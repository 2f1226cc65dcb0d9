// The password in the system keychain, against a real Secret Service (a
// gnome-keyring-daemon on a session bus of the test's own): kept, read and
// removed by the library, and zelv-export's --remember-password, --keychain
// and --forget-password as a script uses them.

#include "app/exporter/export_file.h"
#include "app/exporter/password_keychain.h"
#include "run_export.h"
#include "support/dev_server.h"
#include "support/keyring_session.h"

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using zelv::KeychainEntry;
using zelv::KeychainOutcome;
using zelv::PasswordKeychain;
using zelv::test::readFile;
using zelv::test::runExport;
using zq::test::DevServer;
using zq::test::KeyringSession;

namespace {

// The limit given to each library call here, so that a keychain that does not answer fails a test
// instead of hanging it.
constexpr std::chrono::milliseconds kWait{10000};

/// The keychain's answer, waited for here.
KeychainOutcome now(QCoro::Task<KeychainOutcome> call) {
    // Runs an event loop until the task is done, so the tests can call the asynchronous library
    // line by line. The task is moved because it cannot be copied.
    return QCoro::waitFor(std::move(call));
}

// Builds the line that a --keychain run ends with when it gets no password. With "none is stored"
// it reads "... in the keychain (none is stored); run once with --remember-password".
QString missingLine(const QString& reason) {
    return QStringLiteral("Error: No password for demo at localhost in the keychain (%1); run "
                          "once with --remember-password")
        .arg(reason);
}

} // namespace

// Two kinds of test share one keyring and one server: some call the library in this process, the
// others run zelv-export as a child pointed at the same keyring. Tests that lock, stop or pause a
// keyring start their own. Those on the shared one must remove what they store, as later tests
// expect to find nothing.
class TestKeychain : public QObject {
    Q_OBJECT
    KeyringSession m_keyring;
    // Its log also serves as proof that a run never connected: the length before and after must
    // then be equal.
    DevServer m_server;
    QTemporaryDir m_out;

    // Gives no label, so the file name and the messages use the host, "localhost". With --quiet, a
    // failing run is expected to write its error line and nothing else, which
    // failsBeforeConnecting() counts on.
    QStringList serverArguments() const {
        return {"--rest",       m_server.restUrl().toString(),
                "--socket",     m_server.socketUrl().toString(),
                "--output-dir", m_out.path(),
                "--username",   DevServer::kDemoUser,
                "--quiet"};
    }
    // The environment is what leads the child to the given keyring; without it the run would use
    // the keychain of whoever runs the tests.
    zq::test::RunOptions inKeyring(const KeyringSession& keyring) const {
        zq::test::RunOptions options;
        options.env = keyring.environment();
        return options;
    }
    // All tests export to this one path, so a test that checks the file removes an older one
    // first.
    QString exportPath() const {
        return m_out.filePath(zelv::exportFileName("localhost", QDate::currentDate()));
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase() skips every test of the class, so a machine without these
        // programs reports no failure.
        if (!KeyringSession::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        QVERIFY2(m_keyring.start(), qPrintable(m_keyring.errorString()));
        // Needs the started session. The library tests run in this process, which would otherwise
        // talk to the user's own session bus.
        m_keyring.useInThisProcess();
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }
    void cleanupTestCase() {
        m_server.stop();
        m_keyring.stop();
    }

    // --- The library's calls.

    void keepsReadsAndForgets_data() {
        // The values must come back unchanged, so the rows hold what encoding or quoting could
        // damage: text outside ASCII, spaces, both kinds of quotes, backslashes and a dollar sign.
        QTest::addColumn<QString>("password");
        QTest::newRow("ascii") << "zelv-demo-2024";
        QTest::newRow("non-ascii and spaces") << QString::fromUtf8("pässwörd € 密码 x");
        QTest::newRow("quotes and backslashes") << "a\"b'c\\d$e";
    }
    void keepsReadsAndForgets() {
        QFETCH(QString, password);
        // All rows use this same entry. Each one ends by forgetting it, so the next starts from an
        // empty keychain.
        const KeychainEntry entry{"acme", "https://talvik.acme.example:8443", "jdoe"};
        QVERIFY(now(PasswordKeychain::store(entry, zq::Secret(password), kWait)).ok());
        KeychainOutcome read = now(PasswordKeychain::read(entry, kWait));
        QVERIFY2(read.ok(), qPrintable(read.problem));
        QCOMPARE(QString::fromStdString(read.secret.utf8()), password);

        // Another password replaces the first.
        QVERIFY(now(PasswordKeychain::store(entry, zq::Secret("second"), kWait)).ok());
        // Also shows that storing again does not leave two items, of which a read might find the
        // older.
        QCOMPARE(now(PasswordKeychain::read(entry, kWait)).secret.utf8(), std::string("second"));

        QVERIFY(now(PasswordKeychain::forget(entry, kWait)).ok());
        // Compares the status and not just ok(), because a locked or silent keychain would fail as
        // well; only NotFound proves that the entry is gone.
        QCOMPARE(now(PasswordKeychain::read(entry, kWait)).status,
                 KeychainOutcome::Status::NotFound);
        // Forgetting what is not there is no failure.
        QVERIFY(now(PasswordKeychain::forget(entry, kWait)).ok());
    }

    void entriesAreKeptApart() {
        // A password is only ever found for the server and user it was kept for.
        const KeychainEntry kept{"acme", "https://a.example:8443", "jdoe"};
        QVERIFY(now(PasswordKeychain::store(kept, zq::Secret("for-a"), kWait)).ok());
        // Each entry differs from the kept one in a single respect, so a match would show which
        // part the lookup ignores.
        const KeychainEntry others[] = {
            {"acme", "https://b.example:8443", "jdoe"},  // another server
            {"acme", "https://a.example:8443", "jdoe2"}, // another user
            {"acme", "https://a.example:8443", "JDOE"},  // user names are exact
            {"acme", "http://a.example:8443", "jdoe"},   // another scheme
        };
        for (const KeychainEntry& other : others)
            QCOMPARE(now(PasswordKeychain::read(other, kWait)).status,
                     KeychainOutcome::Status::NotFound);
        // The host's name is only what messages call it.
        const KeychainEntry renamed{"acme-renamed", "https://a.example:8443/", "jdoe"};
        QCOMPARE(now(PasswordKeychain::read(renamed, kWait)).secret.utf8(), std::string("for-a"));
        QVERIFY(now(PasswordKeychain::forget(kept, kWait)).ok());
    }

    // --- zelv-export.

    void remembersThenExportsFromTheKeychain() {
        // Clears what an earlier test may have left. The result is ignored, since there may be no
        // such file.
        QFile::remove(exportPath());
        // Once with the typed password.
        const auto remembered =
            runExport(serverArguments() + QStringList{"--remember-password"},
                      QByteArray(DevServer::kDemoPassword) + "\n", inKeyring(m_keyring));
        QVERIFY2(remembered.exitCode == 0, remembered.err.constData());
        QCOMPARE(remembered.out, exportPath().toUtf8() + "\n");
        // Keeps the content for comparison before the file is removed, so the second run has to
        // write it anew to pass.
        const QByteArray rows = readFile(exportPath());
        QVERIFY(rows.count('\n') > 10);
        QVERIFY(QFile::remove(exportPath()));

        // Then from the keychain: what standard input holds is not read (a
        // wrong password there would fail the sign-in).
        const qsizetype logBefore = m_server.log().size();
        const auto fromKeychain = runExport(serverArguments() + QStringList{"--keychain"},
                                            "not-the-password\n", inKeyring(m_keyring));
        QVERIFY2(fromKeychain.exitCode == 0, fromKeychain.err.constData());
        QCOMPARE(fromKeychain.out, exportPath().toUtf8() + "\n");
        QCOMPARE(readFile(exportPath()), rows);
        // The keychain only supplies the password; the run still signs in to the server with it.
        QVERIFY(m_server.log().mid(logBefore).contains("authentication/login"));

        // Forgotten: the next run fails before any connection.
        const auto forgotten = runExport({"--rest", m_server.restUrl().toString(), "--username",
                                          DevServer::kDemoUser, "--forget-password"},
                                         {}, inKeyring(m_keyring));
        // Forgetting is a success with nothing on standard output, and the confirmation goes to
        // the error stream, so a script reading the output gets no stray text.
        QVERIFY2(forgotten.exitCode == 0, forgotten.err.constData());
        QCOMPARE(forgotten.out, QByteArray());
        QCOMPARE(forgotten.lastErrorLine(),
                 QByteArray("The keychain holds no password for demo at localhost"));
        // Measured again here because the export above has added to the log.
        const qsizetype logAfter = m_server.log().size();
        // Standard input holds the right password this time. Since the run is still refused,
        // --keychain does not fall back to it.
        const auto refused =
            runExport(serverArguments() + QStringList{"--keychain"},
                      QByteArray(DevServer::kDemoPassword) + "\n", inKeyring(m_keyring));
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.out, QByteArray());
        QCOMPARE(refused.lastErrorLine(), missingLine("none is stored").toUtf8());
        QCOMPARE(m_server.log().size(), logAfter);
    }

    // The password may be kept only after the server has accepted it; otherwise later --keychain
    // runs would keep failing with a wrong one. This relies on the shared keyring holding nothing
    // for this server and user, which the test before sees to with --forget-password.
    void keepsOnlyAnAcceptedPassword() {
        const auto refused = runExport(serverArguments() + QStringList{"--remember-password"},
                                       "wrong-password\n", inKeyring(m_keyring));
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(!refused.err.contains("keychain"), refused.err.constData());
        // Built from the same REST URL and user that the run was given, so it is the entry a
        // wrongly kept password would be found under.
        const KeychainEntry entry{"localhost", m_server.restUrl().toString(), DevServer::kDemoUser};
        QCOMPARE(now(PasswordKeychain::read(entry, kWait)).status,
                 KeychainOutcome::Status::NotFound);
    }

    // In each row the run must end with the keychain's reason before the server hears from it.
    void failsBeforeConnecting_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("reason");
        QTest::newRow("nothing kept") << "empty"
                                      << "none is stored";
        QTest::newRow("locked") << "locked"
                                << "the keychain is locked";
        QTest::newRow("no keychain service") << "no service"
                                             << "no keychain service is running";
        QTest::newRow("no session bus") << "no bus"
                                        << "no session bus, so no keychain service: ";
        // The 2 s belong to the shortened waits that this state turns on through
        // ZELV_TEST_SHORT_WAITS, so the text and that setting go together.
        QTest::newRow("keychain does not answer") << "paused"
                                                  << "the keychain did not answer within 2 s";
    }
    void failsBeforeConnecting() {
        QFETCH(QString, state);
        QFETCH(QString, reason);
        // A keyring of its own, so that what the row does to it stays there;
        // the password is kept in it first, where it is to be found at all.
        KeyringSession keyring;
        QVERIFY2(keyring.start(), qPrintable(keyring.errorString()));
        zq::test::RunOptions options = inKeyring(keyring);
        // Has to happen while the keyring still works. Without a kept password, the other rows
        // could fail merely because nothing is stored, and would not show their own reason.
        if (state != "empty") {
            const auto remembered =
                runExport(serverArguments() + QStringList{"--remember-password"},
                          QByteArray(DevServer::kDemoPassword) + "\n", options);
            QVERIFY2(remembered.exitCode == 0, remembered.err.constData());
        }
        if (state == "locked")
            QVERIFY(keyring.lock());
        if (state == "no service")
            keyring.stopKeyring();
        // Points only the child's copy of the environment at a socket that does not exist; the
        // test's own bus keeps running.
        if (state == "no bus")
            options.env->insert("DBUS_SESSION_BUS_ADDRESS",
                                "unix:path=" + m_out.filePath("no-such-bus"));
        // Paused only after the password was kept, since a paused daemon could not have stored it.
        // The daemon still exists but gives no answer, unlike in "no service", where it is gone.
        if (state == "paused") {
            keyring.pause();
            options.env->insert("ZELV_TEST_SHORT_WAITS", "1");
        }

        // Taken after the remembering run, which did connect, so only the --keychain run is
        // measured.
        const qsizetype logBefore = m_server.log().size();
        const auto outcome = runExport(serverArguments() + QStringList{"--keychain"},
                                       QByteArray(DevServer::kDemoPassword) + "\n", options);
        // Done before the checks because a failing QCOMPARE returns from the function at once, and
        // the daemon would then still be paused when the keyring is torn down.
        keyring.resume();
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.out, QByteArray());
        const QByteArray expected = missingLine(reason).toUtf8();
        if (reason.endsWith(": ")) {
            // The bus's own words follow.
            const QByteArray head = expected.left(expected.indexOf(": ") + 2);
            QVERIFY2(outcome.lastErrorLine().startsWith(head), outcome.err.constData());
            QVERIFY(outcome.lastErrorLine().endsWith("); run once with --remember-password"));
        } else {
            QCOMPARE(outcome.lastErrorLine(), expected);
        }
        // One line for one cause: a script's log gets no second message about the same failure.
        QCOMPARE(outcome.errLines().size(), 1);
        QCOMPARE(m_server.log().size(), logBefore);
    }

    // Failing to keep the password is only a warning, so the exit code stays 0 and the path is
    // still printed.
    void exportsWhenTheKeychainCannotKeepThePassword() {
        // The export still counts; the line says why the next --keychain run
        // will not find the password.
        KeyringSession keyring;
        QVERIFY2(keyring.start(), qPrintable(keyring.errorString()));
        keyring.stopKeyring();
        // Keeps a file from an earlier test from being taken for this run's export.
        QFile::remove(exportPath());
        const auto outcome =
            runExport(serverArguments() + QStringList{"--remember-password"},
                      QByteArray(DevServer::kDemoPassword) + "\n", inKeyring(keyring));
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out, exportPath().toUtf8() + "\n");
        // Looks for the line anywhere in the error output, as its place among other lines is not
        // part of what is promised.
        QVERIFY(outcome.errLines().contains(
            "Warning: The password for demo at localhost was not kept in the keychain: no "
            "keychain service is running"));
    }

    // A keychain that cannot be reached differs from one that holds nothing: the first ends with
    // exit code 1, the second with 0, as the forget step in remembersThenExportsFromTheKeychain()
    // shows.
    void forgetFailsWithoutAKeychain() {
        KeyringSession keyring;
        QVERIFY2(keyring.start(), qPrintable(keyring.errorString()));
        keyring.stopKeyring();
        // Gives no --rest, and the expected message still says localhost, so that is the host when
        // none is named.
        const auto outcome =
            runExport({"--username", "demo", "--forget-password"}, {}, inKeyring(keyring));
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.lastErrorLine(),
                 QByteArray("Error: Cannot remove the password for demo at localhost from the "
                            "keychain: no keychain service is running"));
    }
};

// The QCoreApplication made here provides the event handling that now() needs to wait for a task.
QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
