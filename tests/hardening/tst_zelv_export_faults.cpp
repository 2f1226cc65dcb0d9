// zelv-export against a dev server that misbehaves on purpose: every run
// ends on its own within its bound, with exit 0 and the whole file or exit 1
// and a last line "Error: ...", and a run that signed in signs out.

#include "app/export_fixture.h"
#include "app/exporter/export_file.h"
#include "app/run_export.h"
#include "support/dev_server.h"
#include "talvik_api/api/network_settings.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>

using zq::test::DevServer;

namespace {

// Runs the export program as a separate process against a local server started with fault
// switches, and judges each run from outside by its exit code, output, elapsed time, the file left
// behind and the server's log. One clean export is made first, and its bytes are the yardstick for
// later runs on the sample data that must succeed in spite of a fault. Tests that need a server
// start their own, with a fresh output folder, so rows do not affect one another. The interrupt
// tests also watch the server's log during the run, so a signal goes out only once the chosen
// request is known to be stalled.
const char* kAddressLogout = "zq.authentication.logout";
const char* kAddressUsers = "zq.user.persister.get.users";

/// Sends `signal` to the process each time the server has taken (and
/// stalled) one more of the requests in `stalledAddresses`, in their order.
void interruptOnStalls(QProcess& process, zq::test::DevServer& server, int signal,
                       QList<QByteArray> stalledAddresses) {
    // The process is both parent and context of the timer, so polling ends with the process at the
    // latest. The server is held by reference and must outlive it.
    auto* poll = new QTimer(&process);
    poll->setInterval(20);
    // The lambda is mutable because it shortens its own copy of the list. Each tick reads the log
    // from the start again, so an address listed twice would match the same old line twice; the
    // addresses have to differ.
    QObject::connect(poll, &QTimer::timeout, &process, [&process, &server, signal, poll,
                                                        stalledAddresses]() mutable {
        // Also guards first() below, which must not be called on an empty list.
        if (stalledAddresses.isEmpty()) {
            poll->stop();
            return;
        }
        for (const QByteArray& line : server.logLines()) {
            if (line.contains(stalledAddresses.first()) && line.contains("stalled")) {
                // Taken off before the signal goes out, so the next tick looks for the following
                // address and does not signal again for this one.
                stalledAddresses.removeFirst();
                ::kill(pid_t(process.processId()), signal);
                // Leaving here limits a tick to one signal. It also keeps the loop from calling
                // first() on a list that may just have become empty.
                return;
            }
        }
    });
    poll->start();
}

/// A customer whose users belong to 60,000 groups in all: the groups request
/// lists every one of them, well over what one event bus frame may carry.
QString writeManyGroupsDataSet(const QString& dir) {
    constexpr int kGroups = 60000;
    // Has to divide kGroups evenly: 60000 / 600 gives each user 100 groups. With a remainder, the
    // last groups would belong to no user. The line count checked in faults() depends on this
    // number too.
    constexpr int kUsers = 600;
    QByteArray groups = "[";
    // The comma goes before each element but the first, so the array has no trailing comma and
    // stays valid JSON.
    for (int g = 0; g < kGroups; ++g)
        groups += (g ? "," : "") + QByteArray(R"({"@rid":"#30:)") + QByteArray::number(g) +
                  R"(","@class":"UserGroup","name":"Groep )" + QByteArray::number(g) + "\"}";
    groups += "]";
    QByteArray users = "[";
    for (int u = 0; u < kUsers; ++u) {
        QByteArray memberships;
        // Each user gets the next slice of group numbers, without overlap: user 2 gets #30:200 to
        // #30:299, and user 599 ends at #30:59999. The comma depends on memberships being empty
        // and not on g, because g starts at 0 for the first user only.
        for (int g = u * (kGroups / kUsers); g < (u + 1) * (kGroups / kUsers); ++g)
            memberships +=
                (memberships.isEmpty() ? "\"#30:" : ",\"#30:") + QByteArray::number(g) + "\"";
        users +=
            (u ? "," : "") + QByteArray(R"({"@rid":"#40:)") + QByteArray::number(u) +
            R"(","customer":"#12:0","name":"Gebruiker )" + QByteArray::number(u) +
            R"(","regio":"noord","active":1,"metadataDefinitions":["#20:1","#20:2"],"userGroups":[)" +
            memberships + "]}";
    }
    users += "]";
    // The two rids are the ones each user above lists in metadataDefinitions, so they must be
    // changed together.
    const char* definitions = R"([{"@rid":"#20:1","@class":"MetadataDefinition","name":"regio"},
        {"@rid":"#20:2","@class":"MetadataDefinition","name":"email"}])";
    // The last argument is the rid of the first user built above, so the user numbering has to
    // keep starting at 0.
    return zelv::test::writeDataSet(dir, definitions, groups.constData(), users.constData(),
                                    "#40:0");
}

/// How the program runs in the tables of faults: its waits for the
/// connection and the sign-out shortened (the same code, shorter bounds).
zq::test::RunOptions shortWaits(int timeoutMs) {
    // The variable is added to a copy of this process's environment, so the program still inherits
    // everything else and the test process itself is unchanged. timeoutMs is the runner's own
    // limit and is separate from the program's --timeout option.
    zq::test::RunOptions options;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZELV_TEST_SHORT_WAITS", "1");
    options.env = env;
    options.timeoutMs = timeoutMs;
    return options;
}

} // namespace

// QTest runs initTestCase first, then each test slot once for each row of its _data slot. The
// members are filled there and only read afterwards, so the tests do not depend on one another's
// order.
class TestZelvExportFaults : public QObject {
    Q_OBJECT
    QTemporaryDir m_data;
    // Result of writeManyGroupsDataSet, handed to the server by the rows that name a data set. The
    // data is written under m_data, which removes its folder when the test object goes away.
    QString m_manyGroups;
    // The bytes a successful export of the sample must match exactly, whichever road the data took
    // and however many retries it needed.
    QByteArray m_sampleRows;

    // The path the program is expected to write to. It asks exportFileName for the name, so a
    // change to the naming rule reaches the tests without an edit here.
    QString fileIn(const QString& dir) const {
        return QDir(dir).filePath(zelv::exportFileName("localhost", QDate::currentDate()));
    }

private slots:
    // A failed check here makes QTest skip the other tests, so none of them runs without its
    // baseline.
    void initTestCase() {
        m_manyGroups = writeManyGroupsDataSet(m_data.path());
        // The rows of one clean export of the sample data set.
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir out;
        auto clean = zelv::test::runExport({"--rest", server.restUrl().toString(), "--socket",
                                            server.socketUrl().toString(), "--output-dir",
                                            out.path(), "--username", DevServer::kDemoUser},
                                           QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(clean.exitCode == 0, clean.err.constData());
        m_sampleRows = zelv::test::readFile(fileIn(out.path()));
        // An empty baseline would let an empty export pass the comparison in faults().
        QVERIFY(!m_sampleRows.isEmpty());
    }

    void faults_data() {
        // The values in each row below follow the order of these columns, and QFETCH finds them by
        // name and type. A new column therefore needs a value at the same place in every row.
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<QString>("dataSet");    ///< "" for the sample
        QTest::addColumn<QString>("socketPath"); ///< the path in --socket
        // Appended after the standard arguments, so an option repeated here overrides the standard
        // one.
        QTest::addColumn<QStringList>("cliArgs");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("file");    ///< the whole file was written
        // Independent of the exit code: a run that fails after signing in must still sign out. It
        // is false only in the rows where no sign-in succeeds: an unusable output folder, a wrong
        // password, or a server too slow to answer.
        QTest::addColumn<bool>("signOut"); ///< the server saw the sign-out
        // The time the run itself may take. The runner gets 30 s more, so an overrun is normally
        // caught by the elapsed-time check, with its full report.
        QTest::addColumn<int>("boundSeconds");
        // This column and the next two are plain substrings; an empty one switches its check off.
        QTest::addColumn<QString>("stderrHas");
        QTest::addColumn<QString>("serverLogHas");
        QTest::addColumn<QString>("serverLogLacks");

        const QByteArray demo = QByteArray(DevServer::kDemoPassword) + "\n";
        QTest::newRow("upgrade refused: REST, error reported")
            << QStringList{"--refuse-upgrade"} << ""
            << "/stomp" << QStringList{} << demo << 0 << true << true << 20 << ""
            << "client exception"
            << "";
        QTest::newRow("unknown socket path: closed after the upgrade")
            << QStringList{} << ""
            << "/other" << QStringList{} << demo << 0 << true << true << 20 << ""
            << "open /other"
            << "";
        // setPath gives the socket address an empty path, and the server is expected to log the
        // connection as opened on the root path.
        QTest::newRow("no socket path")
            << QStringList{} << ""
            << "" << QStringList{} << demo << 0 << true << true << 20 << ""
            << "open /"
            << "";
        QTest::newRow("closed right after the upgrade")
            << QStringList{"--close-after-upgrade"} << ""
            << "/stomp" << QStringList{} << demo << 0 << true << true << 20 << ""
            << "client exception"
            << "";
        QTest::newRow("CONNECT never answered: REST after the open time-out")
            << QStringList{"--ignore-connect"} << ""
            << "/stomp" << QStringList{} << demo << 0 << true << true << 20 << ""
            << "client exception"
            << "";
        QTest::newRow("CONNECT refused")
            << QStringList{"--refuse-connect"} << ""
            << "/stomp" << QStringList{} << demo << 0 << true << true << 20 << ""
            << "client exception"
            << "";
        QTest::newRow("dropped once at the users request")
            << QStringList{"--drop-on", "zq.user.persister.get.users"} << ""
            << "/stomp" << QStringList{} << demo << 0 << true << true << 30
            << "trying again (attempt 2 of 3)"
            << ""
            << "";
        // The number after the address says how often the fault strikes: none means once, as in
        // the row above, 2 means twice, and 0 means at each such request. With 0 no retry can
        // succeed, so the run uses up its three attempts.
        QTest::newRow("dropped at every users request: given up, signed out")
            << QStringList{"--drop-on", "zq.user.persister.get.users:0"} << ""
            << "/stomp" << QStringList{} << demo << 1 << false << true << 40
            << "(3 attempts)"
            << ""
            << "";
        // Two cuts use up attempts 1 and 2, and attempt 3 gets through. One cut more would turn
        // this row into the next one, which gives up.
        QTest::newRow("REST road cut twice at the users request: retried, one file")
            << QStringList{"--rest-cut-on", "zq.user.persister.get.users:2"} << ""
            << "/stomp" << QStringList{"--rest-only"} << demo << 0 << true << true << 30
            << "trying again (attempt 3 of 3)"
            << "cut short by the fault switch"
            << "";
        QTest::newRow("REST road cut at every users request: given up, signed out")
            << QStringList{"--rest-cut-on", "zq.user.persister.get.users:0"} << ""
            << "/stomp" << QStringList{"--rest-only"} << demo << 1 << false << true << 30
            << "(3 attempts)"
            << ""
            << "";
        // Combines two faults: the refused upgrade moves the run to REST, and the single cut then
        // costs one attempt there. The client exception in the log proves the fall-back, and
        // attempt 2 of 3 proves the retry.
        QTest::newRow("after a fall-back to REST, a cut is retried too")
            << QStringList{"--refuse-upgrade", "--rest-cut-on", "zq.user.persister.get.users"}
            << ""
            << "/stomp" << QStringList{} << demo << 0 << true << true << 30
            << "trying again (attempt 2 of 3)"
            << "client exception"
            << "";
        QTest::newRow("--timeout during the users request: one sign-out, said so")
            << QStringList{"--stall-on", "zq.user.persister.get.users"} << ""
            << "/stomp" << QStringList{"--timeout", "2"} << demo << 1 << false << true << 10
            << "Error: The export did not finish within 2 s; signed out"
            << "stalled (fault switch)"
            << "";
        // The server takes the sign-out but drops the connection in place of its reply. The
        // absence of any REST request in the log shows that the sign-out was not repeated over the
        // other road.
        QTest::newRow("--timeout, then the sign-out's answer lost: sent once, said so")
            << QStringList{"--stall-on", "zq.user.persister.get.users", "--drop-after-on",
                           "zq.authentication.logout"}
            << ""
            << "/stomp" << QStringList{"--timeout", "2"} << demo << 1 << false << true << 10
            << "Error: The export did not finish within 2 s; the sign-out was sent; no answer "
               "before the connection closed"
            << "in place of the reply (fault switch)"
            << "POST /rest/";
        QTest::newRow("--timeout during the users request over REST")
            << QStringList{"--stall-on", "zq.user.persister.get.users"} << ""
            << "/stomp" << QStringList{"--timeout", "2", "--rest-only"} << demo << 1 << false
            << true << 10 << "Error: The export did not finish within 2 s; signed out"
            << "stalled (fault switch)"
            << "";
        // The data set text is only a mark that is not empty; faults() then uses m_manyGroups. The
        // REST request in the log shows that the run left the socket, and the count on stderr
        // shows that no group was lost on the way.
        QTest::newRow("groups beyond the frame limit: over REST")
            << QStringList{} << "many groups"
            << "/stomp" << QStringList{} << demo << 0 << true << true << 30 << "User groups: 60000"
            << "POST /rest/"
            << "";
        // The log must hold no login, so the folder has to be checked before the program signs in.
        // The file column still refers to the temporary folder, which this run does not use.
        QTest::newRow("output folder missing: nothing signed in")
            << QStringList{} << ""
            << "/stomp" << QStringList{"--output-dir", "/nonexistent/zelv"} << demo << 1 << false
            << false << 10 << "does not exist"
            << ""
            << "authentication/login";
        QTest::newRow("output folder is a file: nothing signed in")
            << QStringList{} << ""
            << "/stomp" << QStringList{"--output-dir", "/etc/passwd"} << demo << 1 << false
            << false << 10 << "The output folder /etc/passwd is a file, not a folder"
            << ""
            << "authentication/login";
        QTest::newRow("bad password") << QStringList{} << ""
                                      << "/stomp" << QStringList{} << QByteArray("wrong\n") << 1
                                      << false << false << 10 << "Error: Access denied"
                                      << ""
                                      << "";
        // The server's delay of 30 s is far beyond the 2 s allowed, so time runs out before a
        // sign-in is answered and there is no session to sign out of.
        QTest::newRow("server slower than --timeout")
            << QStringList{"--delay", "30000"} << ""
            << "/stomp" << QStringList{"--timeout", "2"} << demo << 1 << false << false << 10
            << "Error: The export did not finish within 2 s"
            << ""
            << "";
    }
    void faults() {
        QFETCH(QStringList, serverArgs);
        QFETCH(QString, dataSet);
        QFETCH(QString, socketPath);
        QFETCH(QStringList, cliArgs);
        QFETCH(QByteArray, password);
        QFETCH(int, exitCode);
        QFETCH(bool, file);
        QFETCH(bool, signOut);
        QFETCH(int, boundSeconds);
        QFETCH(QString, stderrHas);
        QFETCH(QString, serverLogHas);
        QFETCH(QString, serverLogLacks);

        DevServer server;
        if (!dataSet.isEmpty())
            server.setDataSet(m_manyGroups);
        QVERIFY2(server.start(serverArgs), qPrintable(server.errorString()));
        QTemporaryDir out;
        QUrl socket = server.socketUrl();
        // Replaces the server's own path in each row, so even rows with an ordinary connection
        // must give the path in full.
        socket.setPath(socketPath);
        QStringList args{"--rest",       server.restUrl().toString(),
                         "--socket",     socket.toString(),
                         "--output-dir", out.path(),
                         "--username",   DevServer::kDemoUser};
        args += cliArgs; // a later --output-dir wins
        // With a bound of 20 s the runner's limit is (20 + 30) * 1000 = 50000 ms.
        const auto outcome =
            zelv::test::runExport(args, password, shortWaits((boundSeconds + 30) * 1000));
        const QByteArray log = server.log();
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + log);

        QVERIFY2(outcome.elapsedMs <= boundSeconds * 1000,
                 qPrintable(QString("took %1 ms\n").arg(outcome.elapsedMs) + report));
        QVERIFY2(outcome.exitCode == exitCode, qPrintable(report));
        const QList<QByteArray> lines = outcome.errLines();
        if (exitCode == 0) {
            // Standard output must be the path of the file and a line end, nothing else, so a
            // script can use it directly. A failed run must leave it empty.
            QCOMPARE(outcome.out, fileIn(out.path()).toUtf8() + "\n");
        } else {
            QCOMPARE(outcome.out, QByteArray());
            QVERIFY2(!lines.isEmpty() && lines.last().startsWith("Error: "), qPrintable(report));
        }
        // Compared for equality, so a file left behind by a failed run is an error just as a
        // missing one is after success.
        QCOMPARE(QFileInfo::exists(fileIn(out.path())), file);
        if (file && dataSet.isEmpty())
            QCOMPARE(zelv::test::readFile(fileIn(out.path())), m_sampleRows);
        // One line break fewer than the 600 users in the data set, so a lost or doubled row
        // changes the count.
        if (file && !dataSet.isEmpty())
            QCOMPARE(zelv::test::readFile(fileIn(out.path())).count('\n'), 599);
        // Tests both ways: rows without a sign-in fail if a sign-out shows up in the log.
        QVERIFY2(log.contains(kAddressLogout) == signOut, qPrintable(report));
        QVERIFY2(log.count(kAddressLogout) <= 1, qPrintable(report)); // one sign-out at most
        if (!stderrHas.isEmpty())
            QVERIFY2(outcome.err.contains(stderrHas.toUtf8()), qPrintable(report));
        if (!serverLogHas.isEmpty())
            QVERIFY2(log.contains(serverLogHas.toUtf8()), qPrintable(report));
        // The guard matters here because an empty text is found in any log, so rows that leave the
        // column empty would otherwise fail.
        if (!serverLogLacks.isEmpty())
            QVERIFY2(!log.contains(serverLogLacks.toUtf8()), qPrintable(report));
    }

    // Each kind of failure reads as words for people on the last line: the
    // step and the server's own message, or the server and what happened;
    // no JSON, no class names, and nothing said twice.
    void failureTexts_data() {
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<QStringList>("cliArgs");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("lastLine"); ///< %1: the WebSocket's server
        const QByteArray demo = QByteArray(DevServer::kDemoPassword) + "\n";
        QTest::newRow("refused sign-in")
            << QStringList{} << QStringList{} << QByteArray("wrong\n") << "Error: Access denied";
        QTest::newRow("refused request")
            << QStringList{"--error-on", "zq.customer.persister.get.customer.by.name"}
            << QStringList{} << demo
            << "Error: The server refused the customer request: Refused by the fault switch";
        // %1 stands for the server's address, which is not known until the server has started;
        // failureTexts() fills it in.
        QTest::newRow("lost connection")
            << QStringList{"--drop-on", "zq.user.persister.get.users:0"} << QStringList{} << demo
            << "Error: No answer to the users request from %1: the WebSocket closed (3 attempts)";
        QTest::newRow("time-out")
            << QStringList{"--stall-on", "zq.metadata.definition.persister.get."
                                         "metadatadefinitions.by.ids"}
            << QStringList{"--timeout", "2"} << demo
            << "Error: The export did not finish within 2 s; signed out";
        // The text in angle brackets is a mark for failureTexts() and never reaches the program.
        // %2 becomes the path of the export file.
        QTest::newRow("file that cannot be written")
            << QStringList{} << QStringList{"--output-dir", "<a folder at the file's name>"}
            << demo << "Error: %2 exists and is not a regular file";
    }
    void failureTexts() {
        QFETCH(QStringList, serverArgs);
        QFETCH(QStringList, cliArgs);
        QFETCH(QByteArray, password);
        QFETCH(QString, lastLine);
        DevServer server;
        QVERIFY2(server.start(serverArgs), qPrintable(server.errorString()));
        QTemporaryDir out;
        // Clearing the arguments drops the option along with the mark, so the run keeps the
        // temporary output folder. A directory is then made under the exact name the export would
        // use, which blocks the write.
        if (cliArgs.contains("<a folder at the file's name>")) {
            cliArgs.clear();
            QVERIFY(QDir(out.path()).mkdir(QFileInfo(fileIn(out.path())).fileName()));
        }
        const auto outcome = zelv::test::runExport(
            QStringList{"--rest", server.restUrl().toString(), "--socket",
                        server.socketUrl().toString(), "--output-dir", out.path(), "--username",
                        DevServer::kDemoUser} +
                cliArgs,
            password, shortWaits(60000));
        const QString report = QString::fromUtf8("stderr:\n" + outcome.err);
        QCOMPARE(outcome.exitCode, 1);
        const QString last = QString::fromUtf8(outcome.lastErrorLine());
        // A placeholder that a row does not use is simply not found, so the same two replacements
        // serve all rows.
        const QString expected =
            QString(lastLine)
                .replace("%1", talvik::NetworkSettings::serverOf(server.socketUrl()))
                .replace("%2", fileIn(out.path()));
        // Only the start is compared, so a row may leave out details that follow its text.
        QVERIFY2(last.startsWith(expected), qPrintable(last + "\n" + report));
        for (const char* internal : {"{", "ErrorResult", "Error: Error", "zq."})
            QVERIFY2(!last.contains(QLatin1String(internal)), qPrintable(report));
        // The reason is told once, on the last line.
        const QString reason = last.mid(int(qstrlen("Error: ")));
        // The count covers the whole of stderr, including the last line itself, so 1 means the
        // reason was not already printed earlier in the run.
        QVERIFY2(QString::fromUtf8(outcome.err).count(reason) == 1, qPrintable(report));
    }

    // An interrupt after the password was read stops the run the way
    // --timeout does: no file (an earlier one stays), one sign-out, a last
    // line naming the signal, and 128 + its number as the exit code.
    void interrupted_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("signalName");
        // Used twice: as the request the server stalls, and as the text looked for in its log
        // before the signal is sent.
        QTest::addColumn<QString>("stalledAddress");
        QTest::addColumn<bool>("restOnly");
        QTest::newRow("SIGINT during the users reply")
            << int(SIGINT) << "SIGINT" << kAddressUsers << false;
        QTest::newRow("SIGTERM during the users reply over REST")
            << int(SIGTERM) << "SIGTERM" << kAddressUsers << true;
        QTest::newRow("SIGHUP during the customer request")
            << int(SIGHUP) << "SIGHUP" << "zq.customer.persister.get.customer.by.name" << false;
    }
    void interrupted() {
        QFETCH(int, signal);
        QFETCH(QString, signalName);
        QFETCH(QString, stalledAddress);
        QFETCH(bool, restOnly);
        DevServer server;
        QVERIFY2(server.start({"--stall-on", stalledAddress}), qPrintable(server.errorString()));
        QTemporaryDir out;
        // Placed at the exact path this run would write to, so an overwrite or an early truncation
        // shows up in the comparison at the end.
        QFile earlier(fileIn(out.path()));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier export\n");
        earlier.close();
        QStringList args{"--rest",       server.restUrl().toString(),
                         "--socket",     server.socketUrl().toString(),
                         "--output-dir", out.path(),
                         "--username",   DevServer::kDemoUser};
        if (restOnly)
            args << "--rest-only";
        // No short waits here, so the program runs with its ordinary bounds.
        zq::test::RunOptions options;
        options.timeoutMs = 30000;
        options.whileRunning = [&server, signal, &stalledAddress](QProcess& process) {
            interruptOnStalls(process, server, signal, {stalledAddress.toUtf8()});
        };
        const auto outcome = zelv::test::runExport(
            args, QByteArray(DevServer::kDemoPassword) + "\n", options);
        const QByteArray log = server.log();
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + log);
        // SIGINT is 2, SIGTERM 15 and SIGHUP 1, which gives 130, 143 and 129.
        QVERIFY2(outcome.exitCode == 128 + signal, qPrintable(report));
        QCOMPARE(outcome.lastErrorLine(),
                 QStringLiteral("Error: interrupted (%1); signed out").arg(signalName).toUtf8());
        QCOMPARE(outcome.out, QByteArray());
        // Exactly one, where faults() allows none, because each of these runs is interrupted after
        // signing in.
        QVERIFY2(log.count(kAddressLogout) == 1, qPrintable(report));
        QVERIFY2(outcome.elapsedMs < 10000, qPrintable(report));
        QCOMPARE(zelv::test::readFile(fileIn(out.path())), QByteArray("an earlier export\n"));
        // Hidden files count as well, so a temporary file left by the interrupted export would
        // make this more than 1.
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // Asked twice, the program does not wait for the sign-out.
    void secondInterruptEndsAtOnce() {
        DevServer server;
        // Both stalls are needed: the first holds the run in the users request, and the second
        // keeps the sign-out that follows the first signal from finishing before the second signal
        // arrives.
        QVERIFY2(server.start({"--stall-on", kAddressUsers, "--stall-on", kAddressLogout}),
                 qPrintable(server.errorString()));
        QTemporaryDir out;
        zq::test::RunOptions options;
        options.timeoutMs = 30000;
        options.whileRunning = [&server](QProcess& process) {
            // The order follows the run: the sign-out can stall only after the first SIGINT has
            // caused it.
            interruptOnStalls(process, server, SIGINT, {kAddressUsers, kAddressLogout});
        };
        const auto outcome = zelv::test::runExport(
            {"--rest", server.restUrl().toString(), "--socket", server.socketUrl().toString(),
             "--output-dir", out.path(), "--username", DevServer::kDemoUser},
            QByteArray(DevServer::kDemoPassword) + "\n", options);
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + server.log());
        QVERIFY2(outcome.exitCode == 128 + SIGINT, qPrintable(report));
        QVERIFY2(outcome.lastErrorLine().startsWith("Error: interrupted again (SIGINT)"),
                 qPrintable(report));
        QVERIFY2(outcome.elapsedMs < 10000, qPrintable(report)); // not the 15 s sign-out bound
        QVERIFY(!QFileInfo::exists(fileIn(out.path())));
    }

    // The range of --timeout is what a timer holds.
    void timeoutRange_data() {
        QTest::addColumn<QString>("value");
        // The largest value accepted, 2147483 s, is 2147483000 ms and fits a signed 32-bit
        // integer, whose limit is 2147483647. One second more is 2147484000 ms and does not.
        QTest::newRow("one past the largest") << "2147484";
        // 4294968000 ms is past 4294967296, so cut to 32 bits it would come out as a
        // harmless-looking 704 ms. The check has to come before any such narrowing.
        QTest::newRow("past 32 bits of milliseconds") << "4294968";
        QTest::newRow("negative") << "-1";
        QTest::newRow("not a number") << "soon";
    }
    void timeoutRange() {
        QFETCH(QString, value);
        // No server is started: the value must be turned down while the arguments are read, before
        // any connection is tried.
        const auto outcome = zelv::test::runExport(
            {"--rest", "http://127.0.0.1:1", "--username", "demo", "--timeout", value},
            "secret\n");
        // A wrong argument has its own exit code, apart from the 1 of an export that failed.
        QCOMPARE(outcome.exitCode, 2);
        QVERIFY2(outcome.lastErrorLine().contains("from 0 (no limit) to 2147483"),
                 outcome.err.constData());
    }
};

// Supplies a main() with a core application and no GUI, so the test runs without a display. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestZelvExportFaults)
#include "tst_zelv_export_faults.moc"
