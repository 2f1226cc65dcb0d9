// zelv-export as a script sees it: arguments, the password on standard
// input, progress on stderr, the path on stdout and the exit code.

#include "app/exporter/export_file.h"
#include "run_export.h"
#include "support/dev_server.h"

#include <QAbstractSocket>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <sys/stat.h>

using zq::test::DevServer;

namespace {

using Outcome = zelv::test::ExportOutcome;
using zelv::test::runExport;

using zelv::test::lines;
using zelv::test::readFile;

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask drops the
// file type and keeps the permission bits: 0100600 becomes 0600. A path that cannot be examined
// gives 0, which no expected mode equals.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/// A host name other than "localhost" that resolves to loopback addresses
/// only, or an empty text.
QString loopbackAlias() {
    // The machine's own name is tried first, then two names that hosts files often carry.
    // "localhost" is passed over because the program treats that name itself as loopback, and the
    // tests need a name that isn't.
    for (const QString& name : {QHostInfo::localHostName(), QStringLiteral("localhost.localdomain"),
                                QStringLiteral("ip6-localhost")}) {
        if (name.isEmpty() || name == QLatin1String("localhost"))
            continue;
        const QHostInfo info = QHostInfo::fromName(name);
        // Starts as false for a name without addresses; otherwise a failed lookup would go through
        // the loop below untouched and count as loopback.
        bool loopback = !info.addresses().isEmpty();
        for (const QHostAddress& address : info.addresses())
            loopback = loopback && address.isLoopback() &&
                       address.protocol() == QAbstractSocket::IPv4Protocol;
        if (loopback)
            return name;
    }
    return {};
}

/// An environment whose configuration folders are `configHome` and nothing
/// system-wide.
QProcessEnvironment configEnvironment(const QString& configHome) {
    // Starts from the full environment so that the program still finds what else it needs.
    // XDG_CONFIG_DIRS is set to a folder that isn't created here, because leaving it unset would
    // mean the default /etc/xdg, and a hosts file there could change the result.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", configHome);
    env.insert("XDG_CONFIG_DIRS", configHome + "/none");
    return env;
}

} // namespace

// Runs the real program against one development server that lives as long as the class. The
// server's log keeps growing from test to test, so a test that reads it first notes the size and
// looks only at what came after.
class TestZelvExportCli : public QObject {
    Q_OBJECT
    DevServer m_server;
    // Shared by the tests that use serverArguments() and deleted with its content at the end.
    // Files stay in it between tests, so tests that write here use a label of their own or remove
    // the old file first.
    QTemporaryDir m_out;

    // Gives no label, so the file is named after the default host. Tests append their own options
    // to this list.
    QStringList serverArguments() const {
        return {"--rest",       m_server.restUrl().toString(),
                "--socket",     m_server.socketUrl().toString(),
                "--output-dir", m_out.path(),
                "--username",   DevServer::kDemoUser};
    }

private slots:
    // When this fails, Qt Test runs none of the other tests, so they can count on a running
    // server.
    void initTestCase() { QVERIFY2(m_server.start(), qPrintable(m_server.errorString())); }

    void exports_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("label");
        QTest::newRow("websocket") << QStringList{} << "localhost";
        QTest::newRow("rest only, own label")
            << QStringList{"--rest-only", "--label", "ci"} << "ci";
    }
    void exports() {
        QFETCH(QStringList, extra);
        QFETCH(QString, label);
        QString expected = m_out.filePath(zelv::exportFileName(label, QDate::currentDate()));
        // A file left by an earlier run would let the checks below pass without anything being
        // written.
        QFile::remove(expected);
        auto outcome =
            runExport(serverArguments() + extra, QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        // Standard output carries the path and a line break and nothing else, so a script can use
        // it as it is.
        QCOMPARE(outcome.out, expected.toUtf8() + "\n");

        // One progress line per step, in order.
        QList<QByteArray> err = lines(outcome.err);
        QStringList prefixes{"Signing in as demo",     "Customer ZELV: ", "Users: ",
                             "Metadata definitions: ", "User groups: ",   "Writing "};
        // Steps to the next prefix only when a line starts with the current one, so other lines
        // may come in between but the order must hold. If "Users: " came before "Customer ZELV: ",
        // it would be passed over, the count would stop at 2 and the check against 6 would fail.
        int at = 0;
        for (const QByteArray& line : err)
            if (at < prefixes.size() && line.startsWith(prefixes[at].toUtf8()))
                ++at;
        QVERIFY2(at == prefixes.size(), outcome.err.constData());
        QVERIFY(!outcome.err.contains(DevServer::kDemoPassword));
        QVERIFY(!outcome.err.contains("Warning"));
        QCOMPARE(int(modeOf(expected)), 0600); // names and e-mail addresses: the owner's only

        QByteArray content = readFile(expected);
        // Takes the number after the seven characters of "Users: ". Text that is no number gives
        // 0, which the check after the loop rejects, so the row count is never compared with a
        // number that wasn't read.
        int users = 0;
        for (const QByteArray& line : err)
            if (line.startsWith("Users: "))
                users = line.mid(7).toInt();
        QVERIFY(users > 0);
        // Line breaks separate the rows and do not end them: three users give two line breaks, and
        // the last row has none after it.
        QCOMPARE(int(content.count('\n')), users - 1);
        QVERIFY(!content.endsWith('\n'));
        // These three bytes are the UTF-8 byte order mark, which would otherwise become part of
        // the first user's name.
        QVERIFY(!content.startsWith("\xEF\xBB\xBF"));
        for (const QByteArray& row : content.split('\n'))
            QCOMPARE(row.count('\t'), 4);
    }

    // Quiet silences standard error completely on success, but the path still goes to standard
    // output. The label keeps this file apart from those of the other tests.
    void quietLeavesOutTheProgress() {
        auto outcome = runExport(serverArguments() + QStringList{"--quiet", "--label", "quiet"},
                                 QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err, QByteArray());
        QVERIFY(outcome.out.endsWith(".tsv\n"));
    }

    // Exit code 1 stands for an export that was tried and failed, 2 for a call that could not be
    // used as given, such as a missing password or an unknown host.
    void failures_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("lastLine");
        QTest::newRow("bad password")
            << QStringList{} << QByteArray("wrong\n") << 1 << QByteArray("Error: Access denied");
        QTest::newRow("no password") << QStringList{} << QByteArray() << 2
                                     << QByteArray("Error: No password on standard input");
        // The arguments before it already give both URLs, yet a wrong --host is still refused and
        // not ignored.
        QTest::newRow("unknown host")
            << QStringList{"--host", "elsewhere"} << QByteArray("x\n") << 2
            << QByteArray("Error: Unknown host \"elsewhere\" (use localhost, test or "
                          "live) (see zelv-export --help)");
    }
    void failures() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, lastLine);
        auto outcome = runExport(serverArguments() + arguments, input);
        QCOMPARE(outcome.exitCode, exitCode);
        // A script that reads the path must get nothing on failure, so standard output stays empty
        // and the reason comes last on standard error.
        QCOMPARE(outcome.out, QByteArray());
        QList<QByteArray> err = lines(outcome.err);
        QVERIFY(!err.isEmpty());
        QCOMPARE(err.last(), lastLine);
    }

    // Starting and stopping a server gives an address that was just in use and where that server
    // no longer answers. The URL is read before the stop.
    void serverGone() {
        DevServer gone;
        QVERIFY2(gone.start(), qPrintable(gone.errorString()));
        QStringList arguments{"--rest", gone.restUrl().toString(), "--username", "demo"};
        gone.stop();
        auto outcome = runExport(arguments, "secret\n");
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY(lines(outcome.err).last().startsWith("Error: "));
    }

    // A path that cannot be written to standard output is a failure, not
    // a success nobody hears of.
    void pathThatCannotBeWritten() {
        // Uses QProcess directly because standard output has to go to a device of the test's
        // choice. On Linux /dev/full opens normally and fails each write for lack of space, so the
        // export itself succeeds and only the last step goes wrong.
        QProcess process;
        process.setStandardOutputFile("/dev/full");
        process.start(zelv::test::exportBinary(), serverArguments());
        QVERIFY(process.waitForStarted(10000));
        process.write(QByteArray(DevServer::kDemoPassword) + "\n");
        // Ends the program's input, so it cannot wait for more after the password line.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(lines(process.readAllStandardError())
                    .last()
                    .startsWith("Error: Cannot write the file's path to standard output"));
    }

    // --help and --version that cannot be written fail, like the path does.
    void textThatCannotBeWritten_data() {
        QTest::addColumn<QString>("option");
        QTest::newRow("help") << "--help";
        QTest::newRow("version") << "--version";
    }
    // Needs neither a server nor a password, hence no input and a shorter wait than for a whole
    // export.
    void textThatCannotBeWritten() {
        QFETCH(QString, option);
        QProcess process;
        process.setStandardOutputFile("/dev/full");
        process.start(zelv::test::exportBinary(), {option});
        QVERIFY(process.waitForStarted(10000));
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 1);
    }

    // What the file name and folder cannot take is told before the sign-in,
    // and a link at the file's name is left as it is, its target too.
    void refusedBeforeSigningIn_data() {
        // "link" puts an existing file behind the link, "dangling" leaves the target missing, and
        // an empty text makes no link at all.
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("lastLine"); // %1: the file's path
        QTest::newRow("link to a file") << "link"
                                        << "linked"
                                        << "Error: %1 is a symbolic link";
        QTest::newRow("dangling link") << "dangling"
                                       << "dangling"
                                       << "Error: %1 is a symbolic link";
        // "ZELV-users-" and 240 letters make 251 characters and ".tsv" brings them to 255, the
        // usual limit for a file name on Linux, so the date takes the name past it.
        QTest::newRow("label too long")
            << "" << QString(240, 'a') << "Error: The file name ZELV-users-aaaa";
    }
    void refusedBeforeSigningIn() {
        QFETCH(QString, setUp);
        QFETCH(QString, label);
        QFETCH(QString, lastLine);
        QTemporaryDir out, elsewhere;
        const QString path = out.filePath(zelv::exportFileName(label, QDate::currentDate()));
        const QString target = elsewhere.filePath("precious.tsv");
        // The file object ends with this block, which closes it and writes its content out before
        // the program runs.
        if (setUp == "link") {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("precious");
        }
        if (!setUp.isEmpty())
            QVERIFY(QFile::link(target, path));
        const qsizetype logBefore = m_server.log().size();
        auto outcome = runExport({"--rest", m_server.restUrl().toString(), "--socket",
                                  m_server.socketUrl().toString(), "--output-dir", out.path(),
                                  "--label", label, "--username", DevServer::kDemoUser},
                                 QByteArray(DevServer::kDemoPassword) + "\n");
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.out, QByteArray());
        // The row for the long label has no %1, and calling arg() on a text without a place marker
        // gives a warning from Qt.
        if (lastLine.contains("%1"))
            lastLine = lastLine.arg(path);
        QVERIFY2(outcome.lastErrorLine().startsWith(lastLine.toUtf8()), outcome.err.constData());
        QVERIFY2(!outcome.err.contains("Signing in"), outcome.err.constData());
        // The server's own log confirms what the client's output suggests: no sign-in request
        // arrived during this run.
        QVERIFY(!m_server.log().mid(logBefore).contains("authentication/login"));
        if (setUp == "link")
            QCOMPARE(readFile(target), QByteArray("precious"));
        if (setUp == "dangling")
            QVERIFY(!QFileInfo::exists(target));
        // An intact target is not enough: replacing the link by a new file would spare the target
        // too, but the link would be gone.
        if (!setUp.isEmpty())
            QCOMPARE(QFileInfo(path).symLinkTarget(), target);
    }

    // The password and the session go unencrypted only to a host that is
    // loopback by its name or address; anywhere else it is said before the
    // sign-in, and --require-tls refuses it. A name that merely resolves to
    // a loopback address counts as anywhere else.
    void plainText_data() {
        QTest::addColumn<bool>("alias"); // the loopback alias in place of 127.0.0.1
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("warned");
        QTest::newRow("loopback address") << false << QStringList{} << 0 << false;
        QTest::newRow("loopback address, TLS required")
            << false << QStringList{"--require-tls"} << 0 << false;
        QTest::newRow("alias") << true << QStringList{} << 0 << true;
        QTest::newRow("alias, REST only") << true << QStringList{"--rest-only"} << 0 << true;
        // With TLS required, the text that would be a warning becomes the error itself, so no
        // separate warning is expected.
        QTest::newRow("alias, TLS required") << true << QStringList{"--require-tls"} << 1 << false;
    }
    void plainText() {
        QFETCH(bool, alias);
        QFETCH(QStringList, extra);
        QFETCH(int, exitCode);
        QFETCH(bool, warned);
        QString host = QStringLiteral("127.0.0.1");
        if (alias) {
            host = loopbackAlias();
            if (host.isEmpty())
                QSKIP("No name here resolves to a loopback address only");
        }
        // Only the host's name differs between the cases; the ports belong to the same server. A
        // difference in outcome thus comes from how the name is judged, not from where the
        // connection goes.
        const QString rest = QStringLiteral("http://%1:%2").arg(host).arg(m_server.restPort());
        const QString socket =
            QStringLiteral("ws://%1:%2/stomp").arg(host).arg(m_server.stompPort());
        QTemporaryDir out;
        auto outcome = runExport(QStringList{"--rest", rest, "--socket", socket, "--output-dir",
                                             out.path(), "--username", DevServer::kDemoUser} +
                                     extra,
                                 QByteArray(DevServer::kDemoPassword) + "\n");
        QCOMPARE(outcome.exitCode, exitCode);
        const QList<QByteArray> err = outcome.errLines();
        // The message names only the URLs in use, so with --rest-only the socket URL must be
        // missing from it although it was given.
        const QByteArray urls =
            extra.contains("--rest-only") ? rest.toUtf8() : (rest + ", " + socket).toUtf8();
        const QByteArray message = "The connection to " + host.toUtf8() + " is not encrypted (" +
                                   urls +
                                   "): the password and the session identifier travel in "
                                   "plain text";
        if (warned) {
            QVERIFY(!err.isEmpty());
            // As the first line, the warning comes before "Signing in", while the user can still
            // stop.
            QCOMPARE(err.first(), "Warning: " + message);
        } else {
            QVERIFY2(!outcome.err.contains("Warning"), outcome.err.constData());
        }
        if (exitCode == 1 && alias) {
            QCOMPARE(outcome.lastErrorLine(), "Error: " + message + " (TLS is required)");
            QVERIFY(!outcome.err.contains("Signing in"));
        }
    }

    // A mixed pair counts as a wrong call, hence exit code 2. The names lie in the reserved
    // .example domain, so the result doesn't depend on a host that answers.
    void mixedPairIsAUsageError() {
        auto outcome =
            runExport({"--rest", "https://talvik.example:8443", "--socket",
                       "ws://talvik.example:8182/stomp", "--username", DevServer::kDemoUser},
                      "x\n");
        QCOMPARE(outcome.exitCode, 2);
        QVERIFY2(outcome.lastErrorLine().startsWith(
                     "Error: The REST URL https://talvik.example:8443 and the socket URL "
                     "ws://talvik.example:8182/stomp mix an encrypted and a plain connection"),
                 outcome.err.constData());
    }

    // A host of one's own from hosts.ini, named by --host, names the file;
    // a bad host beside it is reported and left out.
    void hostsFile() {
        QTemporaryDir config, out;
        QVERIFY(QDir(config.path()).mkpath("zelv-exporter"));
        const QString file = config.filePath("zelv-exporter/hosts.ini");
        QFile ini(file);
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[mine]\nrest=%1\nsocket=%2\nrequire-tls=false\n"
                                 "[broken]\nsocket=ws://h:8182/stomp\n")
                      .arg(m_server.restUrl().toString(), m_server.socketUrl().toString())
                      .toUtf8());
        // Closing writes the buffered text to disk; without it the program could read an empty or
        // partial file.
        ini.close();
        zq::test::RunOptions options;
        options.env = configEnvironment(config.path());
        const QString expected = out.filePath(zelv::exportFileName("mine", QDate::currentDate()));
        // Neither --rest nor --socket is given, so success shows that the URLs came from the file.
        auto outcome = runExport(
            {"--host", "mine", "--output-dir", out.path(), "--username", DevServer::kDemoUser},
            QByteArray(DevServer::kDemoPassword) + "\n", options);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out, expected.toUtf8() + "\n");
        // The broken entry is reported even though another host was chosen, and the export goes on
        // all the same.
        QCOMPARE(outcome.errLines().first(),
                 "Warning: " + file.toUtf8() + ": host [broken]: it has no rest URL");

        // An entry that was left out is treated like a name that never existed: it is refused as
        // unknown, and the list of choices has "mine" after the three built-in names but not
        // "broken".
        auto unknown =
            runExport({"--host", "broken", "--username", DevServer::kDemoUser}, "x\n", options);
        QCOMPARE(unknown.exitCode, 2);
        QCOMPARE(unknown.lastErrorLine(),
                 QByteArray("Error: Unknown host \"broken\" (use localhost, test, live or mine) "
                            "(see zelv-export --help)"));
    }

    // Whatever the log level, no record carries the password (in any of its
    // forms on the wire) or the session identifier. The server logs a
    // session only by a tag, the start of the SHA-256 of its identifier: no
    // 32-character run of the client's output may have a tag that the
    // server gave out.
    void noSecretInTheFinestLog_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("websocket") << QStringList{};
        QTest::newRow("rest only") << QStringList{"--rest-only"};
    }
    void noSecretInTheFinestLog() {
        QFETCH(QStringList, extra);
        QTemporaryDir out;
        zq::test::RunOptions options;
        options.env = QProcessEnvironment::systemEnvironment();
        options.env->insert("ZELV_LOG_LEVEL", "FINEST");
        const qsizetype logBefore = m_server.log().size();
        auto outcome = runExport(QStringList{"--rest", m_server.restUrl().toString(), "--socket",
                                             m_server.socketUrl().toString(), "--output-dir",
                                             out.path(), "--username", DevServer::kDemoUser} +
                                     extra,
                                 QByteArray(DevServer::kDemoPassword) + "\n", options);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        // Without this check the test would prove nothing if the level were ignored, since a quiet
        // run has no secrets to find.
        QVERIFY2(outcome.err.contains("FINEST: "), "the level did not take effect");
        const QByteArray printed = outcome.out + outcome.err;
        const QByteArray password(DevServer::kDemoPassword);
        // The password is looked for as typed, as the server's helper encodes credentials, in
        // Base64 and percent-encoded, because a logged request could hold it in a form that a
        // search for the plain text misses.
        for (const QByteArray& form :
             {password, DevServer::encodeCredential(password), password.toBase64(),
              QUrl::toPercentEncoding(QString::fromUtf8(password))})
            QVERIFY2(!printed.contains(form), form.constData());

        QSet<QByteArray> tags;
        static const QRegularExpression tag("s:[0-9a-f]{8}");
        const QString serverLog = QString::fromUtf8(m_server.log().mid(logBefore));
        for (auto it = tag.globalMatch(serverLog); it.hasNext();)
            tags.insert(it.next().captured().toUtf8());
        tags.remove("s:none");
        // An empty set of tags would let the search below pass whatever the client printed.
        QVERIFY2(!tags.isEmpty(), "the server logged no session");
        static const QRegularExpression run("[A-Za-z0-9_-]{32,}");
        for (auto it = run.globalMatch(QString::fromUtf8(printed)); it.hasNext();) {
            const QByteArray text = it.next().captured().toUtf8();
            // Slides a window of 32 characters over the run, because an identifier may be joined
            // to neighbouring letters or dashes. A run of 34 characters gives three candidates, at
            // 0, 1 and 2.
            for (qsizetype at = 0; at + 32 <= text.size(); ++at) {
                const QByteArray candidate = text.mid(at, 32);
                // Built just like the server's tag: "s:" and the first eight hexadecimal digits of
                // the hash, which are its first four bytes.
                const QByteArray itsTag =
                    "s:" +
                    QCryptographicHash::hash(candidate, QCryptographicHash::Sha256).toHex().left(8);
                QVERIFY2(!tags.contains(itsTag), candidate.constData());
            }
        }
    }

    // Help goes to standard output with exit code 0 and needs no password. The sample section
    // checked last shows users how to write an entry of hosts.ini.
    void help() {
        auto outcome = runExport({"--help"}, {});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(outcome.out.startsWith("Usage: zelv-export"));
        QVERIFY(outcome.out.contains("--rest-only"));
        QVERIFY(outcome.out.contains("--require-tls"));
        QVERIFY(outcome.out.contains("[acme-live]\n  rest=https://talvik.acme.example:8443\n"));
    }
};

// Creates the QCoreApplication before the test object, so the server held as a member is
// constructed with an application in place. No display is needed.
QTEST_GUILESS_MAIN(TestZelvExportCli)
#include "tst_zelv_export_cli.moc"
