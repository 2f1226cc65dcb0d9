// `cmake --install` into a staging folder: the files land in the usual
// places, the installed programs run from there, and a small program of
// someone else's builds against the installed client library alone and
// talks to the dev server. And the Debian packages that CPack makes.

#include "support/dev_server.h"
#include "support/keyring_session.h"
#include "support/run_program.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using zq::test::DevServer;
using zq::test::KeyringSession;
using zq::test::ProgramOutcome;

namespace {

/// This build tree and this checkout, as ctest's environment names them.
QString buildDir() {
    return qEnvironmentVariable("ZQ_BUILD_DIR");
}
QString sourceRoot() {
    return qEnvironmentVariable("ZQ_SOURCE_DIR");
}

/// Runs a program with five minutes for an install, a package or a build.
ProgramOutcome run(const QString& program, const QStringList& arguments,
                   const QByteArray& input = {}, int timeoutMs = 300000) {
    return zq::test::runProgram(program, arguments, input, {.timeoutMs = timeoutMs});
}

// Makes the text shown when a check fails. Only the last 3000 bytes of each stream are kept, as a
// failed build tells its reason near the end. The three strings go into one arg() call, so a "%3"
// inside a program's output is not taken for a placeholder.
QString describe(const ProgramOutcome& outcome) {
    return QStringLiteral("exit %1%2\n%3\n%4")
        .arg(outcome.exitCode)
        .arg(outcome.timedOut ? QStringLiteral(" (timed out)") : QString(),
             QString::fromUtf8(outcome.out.right(3000)),
             QString::fromUtf8(outcome.err.right(3000)));
}

// A file that cannot be opened gives the same empty result as an empty one, so callers compare the
// content with something that is not empty.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The lines of a unit file's key (`ExecStart=...`), in order.
QStringList unitValues(const QByteArray& unit, const QString& key) {
    QStringList values;
    // The '=' is part of the prefix looked for, so ExecStart does not pick up the ExecStartPre
    // lines. Sections are not told apart, and a key that is absent gives an empty list.
    for (const QByteArray& line : unit.split('\n'))
        if (line.startsWith(key.toUtf8() + '='))
            values.append(QString::fromUtf8(line.mid(key.size() + 1)).trimmed());
    return values;
}

/// What the user manager makes of a unit's specifiers.
struct Specifiers {
    QString instance; ///< %i
    QString home;     ///< %h
    QString user;     ///< %u
    QString config;   ///< %E
};

// Replaces the specifiers in one pass from left to right. Text put in is not looked at again, so
// "%%i" becomes "%i", and "%h/a-%i" with the home /x and the instance b becomes "/x/a-b".
QString expand(const QString& text, const Specifiers& with) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A '%' that ends the text is copied as it is; the switch below reads the character after
        // it and needs one to be there.
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i].unicode()) {
        case 'i':
            out += with.instance;
            break;
        case 'h':
            out += with.home;
            break;
        case 'u':
            out += with.user;
            break;
        case 'E':
            out += with.config;
            break;
        case '%':
            out += '%';
            break;
        default:
            out += '%' + text[i]; // left for the test to notice
        }
    }
    return out;
}

} // namespace

// The slots share one staged install, made once by initTestCase and only read afterwards, so they
// do not depend on each other's results. What they build goes into folders of its own beside it.
class TestInstall : public QObject {
    Q_OBJECT
    QTemporaryDir m_work;
    // Lies inside m_work and is removed together with it.
    QString m_prefix;

    QString staged(const QString& path) const { return QDir(m_prefix).filePath(path); }

private slots:
    void initTestCase() {
        QVERIFY(m_work.isValid());
        m_prefix = m_work.filePath("staging");
        // The prefix given here replaces the configured one, so the install needs no special
        // rights and leaves the system's own folders alone. When this fails, Qt Test runs none of
        // the other slots.
        const auto installed =
            run(ZQ_CMAKE_COMMAND, {"--install", buildDir(), "--prefix", m_prefix});
        QVERIFY2(installed.exitCode == 0, qPrintable(describe(installed)));
    }

    // Each path is its row's name as well, so a failure names the file at once.
    void layout_data() {
        QTest::addColumn<QString>("path");
        for (const char* path :
             {"bin/zelv-exporter", "bin/zelv-export", "bin/talvik-devserver",
              "share/talvik-devserver/zelv-sample.json", "share/applications/zelv-exporter.desktop",
              "share/icons/hicolor/scalable/apps/zelv-exporter.svg",
              "share/man/man1/zelv-export.1.gz", "include/talvik-client/talvik_api/api/talvik.h",
              "include/talvik-client/core/json_object_v2.h", "lib/libtalvik_api.a",
              "lib/libzq_core.a", "lib/cmake/TalvikClient/TalvikClientConfig.cmake",
              "lib/cmake/TalvikClient/TalvikClientConfigVersion.cmake",
              "share/systemd/user/zelv-export@.service", "share/systemd/user/zelv-export@.timer"})
            QTest::newRow(path) << path;
    }
    void layout() {
        QFETCH(QString, path);
        // GNUInstallDirs may put libraries under a multiarch folder.
        QString found = staged(path);
        // Looks for the bare file name anywhere below the prefix: lib/libzq_core.a may turn up as
        // lib/x86_64-linux-gnu/libzq_core.a. Without a hit the expected path is kept, and the
        // failure message shows that one.
        if (!QFile::exists(found) && path.startsWith("lib/")) {
            QDirIterator it(m_prefix, {QFileInfo(path).fileName()}, QDir::Files,
                            QDirIterator::Subdirectories);
            if (it.hasNext())
                found = it.next();
        }
        // The size of a missing file is 0, so this one check covers both a missing and an empty
        // file.
        QVERIFY2(QFileInfo(found).size() > 0, qPrintable(found));
        if (path.startsWith("bin/"))
            QVERIFY(QFileInfo(found).isExecutable());
    }

    /// Every header of the two libraries, from the source tree: a private one
    /// (named *_p.h) is not part of the package, every other one is, and no
    /// installed header includes a private one (the consumer below builds
    /// without them).
    void headersFollowTheirNames_data() {
        // The rows are read from the source folders at run time, so a new header is checked
        // without a change here.
        QTest::addColumn<QString>("path");
        const QDir src(sourceRoot() + "/src");
        int privateHeaders = 0;
        for (const char* library : {"core", "talvik_api"}) {
            QDirIterator it(src.filePath(library), {"*.h"}, QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                // Relative to src, which is also how the installed tree is laid out:
                // core/json_object_v2.h belongs at include/talvik-client/core/json_object_v2.h.
                const QString path = src.relativeFilePath(it.next());
                privateHeaders += path.endsWith("_p.h");
                QTest::newRow(qPrintable(path)) << path;
            }
        }
        // With a wrong source folder the loops would find nothing and no header would be checked.
        // Finding at least one private header shows that the folder was really read.
        QVERIFY(privateHeaders > 0);
    }
    void headersFollowTheirNames() {
        QFETCH(QString, path);
        const QString installed = staged("include/talvik-client/" + path);
        // For a private header, being absent is the whole test; there is no installed copy whose
        // includes could be read.
        if (path.endsWith("_p.h")) {
            QVERIFY2(!QFile::exists(installed), qPrintable(path));
            return;
        }
        QVERIFY2(QFile::exists(installed), qPrintable(path));
        // Multiline mode lets ^ match at every line, and only blanks may stand before the '#', so
        // an include behind "//" does not count. "# include <core/a_p.h>" matches, "#include
        // <core/map.h>" does not. Being static, the pattern is built once for all rows.
        static const QRegularExpression privateInclude(
            QStringLiteral("^\\s*#\\s*include\\s*[\"<][^\">]*_p\\.h[\">]"),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match =
            privateInclude.match(QString::fromUtf8(fileBytes(installed)));
        QVERIFY2(!match.hasMatch(), qPrintable(path + ": " + match.captured()));
    }

    void desktopEntryAndIcon() {
        const auto valid =
            run("desktop-file-validate", {staged("share/applications/zelv-exporter.desktop")});
        QVERIFY2(valid.exitCode == 0, qPrintable(describe(valid)));
        // Silence is required besides the exit code, so a mere warning fails the test too.
        QVERIFY2(valid.out.isEmpty() && valid.err.isEmpty(), qPrintable(describe(valid)));

        QFile icon(staged("share/icons/hicolor/scalable/apps/zelv-exporter.svg"));
        QVERIFY(icon.open(QIODevice::ReadOnly));
        QXmlStreamReader svg(&icon);
        // Skips what may come before the root element, such as the XML declaration or a comment.
        // The reader is also at its end after an error, so neither loop can run forever.
        while (!svg.atEnd() && !svg.isStartElement())
            svg.readNext();
        QCOMPARE(svg.name(), QStringLiteral("svg"));
        // Reads on to the end, because a syntax error further down only shows once the reader gets
        // there.
        while (!svg.atEnd())
            svg.readNext();
        QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));
    }

    void manPage() {
        // The path is passed as an argument after the script and reaches it as $0, so the shell
        // does not parse it and blanks in it do no harm. The page is unpacked to standard output
        // and the installed file stays as it is.
        const auto page =
            run("sh", {"-c", "gzip -dc \"$0\"", staged("share/man/man1/zelv-export.1.gz")});
        QCOMPARE(page.exitCode, 0);
        QVERIFY(page.out.startsWith(".TH ZELV-EXPORT 1"));
        QVERIFY(page.out.contains("zelv-exporter " ZQ_VERSION));
        // The page's source writes the hyphen as "\-", so the backslash belongs to the text looked
        // for.
        QVERIFY(page.out.contains("ca\\-file"));
    }

    // The expected text is a prefix. The version rows end it with a line break, so a longer
    // version that merely starts the same does not pass.
    void programs_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("expected"); // the start of stdout, or of stderr's last line
        QTest::newRow("zelv-export --help")
            << "zelv-export" << QStringList{"--help"} << 0 << QByteArray("Usage: zelv-export");
        QTest::newRow("zelv-export --version") << "zelv-export" << QStringList{"--version"} << 0
                                               << QByteArray("zelv-export " ZQ_VERSION "\n");
        QTest::newRow("zelv-exporter --version") << "zelv-exporter" << QStringList{"--version"} << 0
                                                 << QByteArray("zelv-exporter " ZQ_VERSION "\n");
        QTest::newRow("zelv-exporter --help")
            << "zelv-exporter" << QStringList{"--help"} << 0 << QByteArray("Usage: ");
        QTest::newRow("talvik-devserver --version")
            << "talvik-devserver" << QStringList{"--version"} << 0
            << QByteArray("talvik-devserver " ZQ_VERSION "\n");
        QTest::newRow("zelv-export, unreadable --ca-file")
            << "zelv-export"
            << QStringList{"--username", "demo", "--ca-file", "/nonexistent/ca.pem"} << 2
            << QByteArray("Error: Cannot read the certificate file /nonexistent/ca.pem");
        // /dev/null can be opened but is empty, so this row gets past the reading error of the row
        // above and reaches the check for a certificate.
        QTest::newRow("zelv-exporter, --ca-file without a certificate")
            << "zelv-exporter" << QStringList{"--ca-file", "/dev/null"} << 2
            << QByteArray("Error: The file /dev/null holds no PEM certificate");
    }
    void programs() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, expected);
        // A password line waits on standard input in each row, and 30 s take the place of the
        // usual five minutes, since these calls have little to do.
        const auto outcome = run(staged("bin/" + program), arguments, "secret\n", 30000);
        QVERIFY2(outcome.exitCode == exitCode, qPrintable(describe(outcome)));
        // For a failing call only the last line of standard error counts; whatever was printed
        // before it is left to the failure message.
        const QByteArray text = exitCode == 0 ? outcome.out : outcome.lastErrorLine();
        QVERIFY2(text.startsWith(expected), qPrintable(describe(outcome)));
    }

    /// The command line runs where no display is: it needs none of Qt's
    /// graphical libraries (the desktop app does).
    void commandLineNeedsNoGui_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("gui");
        QTest::newRow("zelv-export") << "zelv-export" << false;
        QTest::newRow("talvik-devserver") << "talvik-devserver" << false;
        QTest::newRow("zelv-exporter") << "zelv-exporter" << true;
    }
    void commandLineNeedsNoGui() {
        QFETCH(QString, program);
        QFETCH(bool, gui);
        // readelf lists the libraries that the program itself names as needed, not those that
        // these libraries need in turn.
        const auto dynamic = run("readelf", {"-d", staged("bin/" + program)});
        QVERIFY2(dynamic.exitCode == 0, qPrintable(describe(dynamic)));
        // Checked first: without it, output that names no Qt library at all would pass for a
        // program without a graphical part.
        QVERIFY2(dynamic.out.contains("[libQt6Core.so"), dynamic.out.constData());
        // Compared with gui rather than merely denied, so the desktop app has to name both
        // libraries. The names are left open at the end to match a version suffix, as in
        // "[libQt6Gui.so.6]".
        for (const char* library : {"[libQt6Gui.so", "[libQt6Widgets.so"})
            QVERIFY2(dynamic.out.contains(library) == gui, library);
    }

    // What scripts/package makes: the two Debian packages, with dependencies
    // taken from the linked shared libraries.
    void debianPackages() {
        const QString out = m_work.filePath("packages");
        const auto packed =
            run(ZQ_CPACK_COMMAND, {"--config", QDir(buildDir()).filePath("CPackConfig.cmake"),
                                   "-G", "DEB", "-B", out});
        QVERIFY2(packed.exitCode == 0, qPrintable(describe(packed)));
        // Sorted by name, because the checks below go by position: '-' comes before '_', so
        // zelv-exporter-dev_ is first and zelv-exporter_ second.
        const QStringList debs = QDir(out).entryList({"*.deb"}, QDir::Files, QDir::Name);
        QCOMPARE(debs.size(), 2);
        QVERIFY2(debs[0].startsWith("zelv-exporter-dev_" ZQ_VERSION "_"), qPrintable(debs[0]));
        QVERIFY2(debs[1].startsWith("zelv-exporter_" ZQ_VERSION "_"), qPrintable(debs[1]));
        const QString runtime = QDir(out).filePath(debs[1]);
        const QString dev = QDir(out).filePath(debs[0]);

        // The names are matched as parts of the field, so a version suffix does not matter:
        // libssl3t64 also satisfies libssl3.
        const auto depends = run("dpkg-deb", {"-f", runtime, "Depends"});
        for (const char* package : {"libqt6network6", "libqt6widgets6", "libsimdjson", "libssl3",
                                    "qt6-qpa-plugins", "libxlsxwriter4"})
            QVERIFY2(depends.out.contains(package), depends.out.constData());
        const auto runtimeFiles = run("dpkg-deb", {"-c", runtime});
        for (const char* file :
             {"./usr/bin/zelv-export", "./usr/bin/zelv-exporter", "./usr/bin/talvik-devserver",
              "./usr/share/applications/zelv-exporter.desktop",
              "./usr/share/man/man1/zelv-export.1.gz",
              "./usr/share/systemd/user/zelv-export@.service",
              "./usr/share/systemd/user/zelv-export@.timer"})
            QVERIFY2(runtimeFiles.out.contains(file), file);
        // The service names the program where the package puts it.
        const auto unit = run("sh", {"-c",
                                     "dpkg-deb --fsys-tarfile \"$0\" | tar -xO "
                                     "./usr/share/systemd/user/zelv-export@.service",
                                     runtime});
        // The line break before the key and the blank after the program make this a whole command
        // at the start of a line; /usr/bin/zelv-exporter would not match.
        QVERIFY2(unit.out.contains("\nExecStart=/usr/bin/zelv-export "), qPrintable(describe(unit)));
        QVERIFY2(depends.out.contains("libsecret-1-0"), depends.out.constData());
        const auto devFiles = run("dpkg-deb", {"-c", dev});
        QVERIFY(devFiles.out.contains("./usr/lib/cmake/TalvikClient/TalvikClientConfig.cmake"));
        QVERIFY(devFiles.out.contains("./usr/include/talvik-client/talvik_api/api/talvik.h"));
        // The development package must not bring the programs as well: dpkg refuses to install two
        // packages that hold the same file.
        QVERIFY(!devFiles.out.contains("./usr/bin/"));
    }

    // The weekly export's user units load as the user manager would load an
    // instance of them, and name the installed program.
    void systemdUnits() {
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList units;
        for (const QString type : {"service", "timer"}) {
            // A template is loaded under an instance name, so each link puts "acme-live" between
            // the '@' and the suffix. Both links are in one folder, where the timer's service is
            // found under the same instance name.
            const QString unit = dir.filePath("zelv-export@acme-live." + type);
            QVERIFY(QFile::link(staged("share/systemd/user/zelv-export@." + type), unit));
            units.append(unit);
        }
        const QByteArray service = fileBytes(staged("share/systemd/user/zelv-export@.service"));
        // The blank at the end of the staged path keeps zelv-exporter from passing for
        // zelv-export. Without an ExecStart line, value(0) is an empty string and the check fails.
        QVERIFY2(unitValues(service, "ExecStart").value(0).startsWith(staged("bin/zelv-export ")),
                 service.constData());

        // A user manager's runtime folder, and the installed manual page for
        // the units' documentation.
        QVERIFY(QDir(dir.path()).mkdir("run"));
        // Owner only, 0700, as a user's runtime folder has to be.
        QFile::setPermissions(dir.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
        env.insert("MANPATH", staged("share/man"));
        const auto verified = zq::test::runProgram(analyze, QStringList{"--user", "verify"} + units,
                                                   {}, {.env = env, .timeoutMs = 60000});
        QVERIFY2(verified.exitCode == 0, qPrintable(describe(verified)));
        // The verifier can complain and still end with 0, so its output has to be empty as well.
        QVERIFY2(verified.err.isEmpty() && verified.out.isEmpty(), qPrintable(describe(verified)));

        // Weekly, and a run missed while off is made up.
        const QByteArray timer = fileBytes(staged("share/systemd/user/zelv-export@.timer"));
        // Whole lists are compared, so a second line with the same key fails just as a wrong value
        // does.
        QCOMPARE(unitValues(timer, "OnCalendar"), QStringList{"weekly"});
        QCOMPARE(unitValues(timer, "Persistent"), QStringList{"true"});
        QCOMPARE(unitValues(timer, "WantedBy"), QStringList{"timers.target"});
    }

    // The service's commands, run as the user manager would run them for a
    // host of hosts.ini, export with the password of the keychain into the
    // folder that the README names.
    void serviceExportsAsTheUnitWould() {
        if (!KeyringSession::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        KeyringSession keyring;
        QVERIFY2(keyring.start(), qPrintable(keyring.errorString()));
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The configuration folder is beside the home folder, not inside it, so a unit that
        // spelled out %h/.config instead of using %E would miss the files written below.
        const Specifiers with{"acme-live", dir.filePath("home"),
                              QString::fromLocal8Bit(getpwuid(getuid())->pw_name),
                              dir.filePath("config")};
        QVERIFY(QDir().mkpath(with.home) && QDir().mkpath(with.config + "/zelv-exporter"));
        QFile hosts(with.config + "/zelv-exporter/hosts.ini");
        QVERIFY(hosts.open(QIODevice::WriteOnly));
        hosts.write("[acme-live]\nrest=" + server.restUrl().toEncoded() +
                    "\nsocket=" + server.socketUrl().toEncoded() + "\n");
        hosts.close();
        QFile userFile(with.config + "/zelv-exporter/acme-live.env");
        QVERIFY(userFile.open(QIODevice::WriteOnly));
        userFile.write("ZELV_USERNAME=demo\n");
        userFile.close();

        // Starts from the private keyring session's environment, then points home and
        // configuration at the temporary folder. XDG_CONFIG_DIRS names a folder that does not
        // exist, so that no system-wide settings come in.
        QProcessEnvironment env = keyring.environment();
        env.insert("HOME", with.home);
        env.insert("XDG_CONFIG_HOME", with.config);
        env.insert("XDG_CONFIG_DIRS", dir.filePath("none"));
        // Once by hand, as the README has it.
        const auto remembered =
            zq::test::runProgram(staged("bin/zelv-export"),
                                 {"--host", "acme-live", "--username", "demo",
                                  "--remember-password", "--output-dir", dir.path()},
                                 QByteArray(DevServer::kDemoPassword) + "\n", {.env = env});
        // This run leaves two things for later: the password in the keyring, and an export to
        // compare the unit's rows with. It wrote into the temporary folder itself, not the unit's
        // export folder, so the unit's first run still finds no earlier export.
        QVERIFY2(remembered.exitCode == 0, qPrintable(describe(remembered)));

        // The unit's environment: its defaults, then the host's file.
        const QByteArray service = fileBytes(staged("share/systemd/user/zelv-export@.service"));
        // Later entries replace earlier ones of the same name, which is why the defaults go in
        // before the file's lines.
        QMap<QString, QString> variables;
        for (const QString& setting : unitValues(service, "Environment")) {
            const QString expanded = expand(setting, with);
            // The first '=' parts the name from the value and later ones stay in the value:
            // "A=b=c" gives "A" and "b=c".
            variables[expanded.section('=', 0, 0)] = expanded.section('=', 1);
        }
        const QStringList files = unitValues(service, "EnvironmentFile");
        QCOMPARE(files.size(), 1);
        QString file = expand(files[0], with);
        // In a unit, a leading '-' means that the file may be missing; it is not part of the path.
        if (file.startsWith('-'))
            file.remove(0, 1);
        QCOMPARE(file, userFile.fileName());
        for (const QByteArray& line : fileBytes(file).split('\n'))
            if (line.contains('='))
                variables[QString::fromUtf8(line.left(line.indexOf('=')))] =
                    QString::fromUtf8(line.mid(line.indexOf('=') + 1));
        // The program gets the variables in its environment too, besides those filled into its
        // arguments below.
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            env.insert(it.key(), it.value());

        // ExecStartPre, then ExecStart; standard input is closed, as a unit's is.
        const QStringList commands =
            unitValues(service, "ExecStartPre") + unitValues(service, "ExecStart");
        QCOMPARE(commands.size(), 2);
        QList<QStringList> expanded;
        for (const QString& command : commands) {
            // Split into words before the variables are filled in, so a value with a blank in it
            // stays one argument, as systemd treats ${NAME}.
            QStringList words = expand(command, with).split(' ', Qt::SkipEmptyParts);
            for (QString& word : words)
                for (auto it = variables.cbegin(); it != variables.cend(); ++it)
                    word.replace("${" + it.key() + "}", it.value());
            // A specifier that expand() does not know, or a variable that nothing sets, still has
            // its '%' or '$' here. It fails now instead of reaching the program as literal text.
            for (const QString& word : words)
                QVERIFY2(!word.contains('%') && !word.contains('$'), qPrintable(command));
            expanded.append(words);
        }
        // Runs the commands in order and stops at the first that fails, so the outcome returned is
        // that of the failed command or else of the last one.
        const auto runUnit = [&]() {
            ProgramOutcome last;
            // A copy of each word list, since takeFirst() shortens it and the lists are needed
            // again for the second run.
            for (QStringList words : expanded) {
                const QString program = words.takeFirst();
                // A program named without a leading slash is looked up in PATH.
                last = zq::test::runProgram(program.startsWith('/')
                                                ? program
                                                : QStandardPaths::findExecutable(program),
                                            words, {}, {.env = env});
                if (last.exitCode != 0)
                    break;
            }
            return last;
        };
        const QDate today = QDate::currentDate();
        const QString folder = with.home + "/ZELV-exports/acme-live/";
        const QString written =
            folder + QStringLiteral("ZELV-users-acme-live-%1.tsv").arg(today.toString(Qt::ISODate));
        const QString changes =
            folder +
            QStringLiteral("ZELV-changes-acme-live-%1.tsv").arg(today.toString(Qt::ISODate));
        ProgramOutcome last = runUnit();
        QVERIFY2(last.exitCode == 0, qPrintable(describe(last)));
        // Standard output is the path of the file and nothing else, so a script can use it as it
        // is.
        QCOMPARE(last.out, written.toUtf8() + "\n");
        // The first run has nothing to compare with, and says so.
        QCOMPARE(last.err, QByteArray("No earlier export to compare with\n"));
        QVERIFY(!QFile::exists(changes));
        const QByteArray rows = fileBytes(written);
        // Makes the comparison below mean something: two files that could not be read would both
        // come back empty and be equal.
        QVERIFY(rows.count('\n') > 10);
        QCOMPARE(rows, fileBytes(QString::fromUtf8(remembered.out.trimmed())));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(written).constData(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: only the owner may read
        // the export.
        QCOMPARE(int(st.st_mode & 0777), 0600);

        // Last week's export, one user more than now: the next run finds it
        // and writes the change beside today's export.
        const QString lastWeek =
            folder +
            QStringLiteral("ZELV-users-acme-live-%1.tsv").arg(today.addDays(-7).toString(Qt::ISODate));
        // Moved, not copied: today's file is gone, so the next run has to write it anew and finds
        // only the older one to compare with.
        QVERIFY(QFile::rename(written, lastWeek));
        {
            QFile earlier(lastWeek);
            QVERIFY(earlier.open(QIODevice::Append));
            // Starts with a line break because an export does not end with one. The two tabs after
            // the address leave the groups empty, which makes five fields.
            earlier.write("\nGone Since\tHQ\tgone@example.invalid\t\tactief");
        }
        last = runUnit();
        QVERIFY2(last.exitCode == 0, qPrintable(describe(last)));
        // The added user was only in the older file, so today's export must equal the first one
        // byte for byte.
        QCOMPARE(fileBytes(written), rows);
        QVERIFY2(last.err.startsWith("Compared with " + lastWeek.toUtf8() + ": 0 new, 1 gone, "),
                 last.err.constData());
        // The columns are the kind of change and the changed fields, then the five of an export. A
        // user who is gone has no changed fields, hence the two tabs after "gone". Unlike an
        // export, this file ends with a line break.
        QCOMPARE(fileBytes(changes),
                 QByteArray("change\tfields\tname\tregion\temail\tgroups\tstatus\n"
                            "gone\t\tGone Since\tHQ\tgone@example.invalid\t\tactief\n"));
        // The list of changes holds names and addresses too, so it gets the same owner-only
        // permissions.
        QCOMPARE(::stat(QFile::encodeName(changes).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }

    // The installed dev server finds its installed sample data by itself.
    void installedDevServer() {
        const QByteArray built = qgetenv("ZQ_DEVSERVER");
        // Puts the variable back however the slot ends, also when a failed check returns early;
        // later slots start the dev server of the build tree again.
        const auto restore = qScopeGuard([&] { qputenv("ZQ_DEVSERVER", built); });
        qputenv("ZQ_DEVSERVER", staged("bin/talvik-devserver").toLocal8Bit());
        DevServer server;
        server.setDataSet({});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(!server.signIn().isEmpty());
    }

    void consumerBuild() {
        // Only the staging folder: no path of the source or build tree may
        // reach the consumer through the installed package files.
        QDirIterator configs(staged("lib"), {"*.cmake"}, QDir::Files, QDirIterator::Subdirectories);
        // Searches all of lib, so the package files are found below a multiarch folder as well.
        while (configs.hasNext()) {
            QFile f(configs.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray text = f.readAll();
            QVERIFY2(!text.contains(buildDir().toUtf8()), qPrintable(f.fileName()));
            QVERIFY2(!text.contains(sourceRoot().toUtf8()), qPrintable(f.fileName()));
        }

        const QString build = m_work.filePath("consumer-build");
        // The consumer is built with this build's compiler, to fit the static libraries it links.
        // The package is looked for in the staging folder, and the user's package registry is
        // turned off, so a build tree registered there cannot be picked instead.
        const auto configured =
            run(ZQ_CMAKE_COMMAND,
                {"-S", sourceRoot() + "/tests/install/consumer", "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DCMAKE_CXX_COMPILER=" ZQ_CXX_COMPILER, "-DCMAKE_PREFIX_PATH=" + m_prefix,
                 "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"});
        QVERIFY2(configured.exitCode == 0, qPrintable(describe(configured)));
        // It compiles against the staged headers, and nothing of this tree.
        QFile rules(QDir(build).filePath("build.ninja"));
        QVERIFY(rules.open(QIODevice::ReadOnly));
        const QByteArray ninja = rules.readAll();
        // The staged folder has to appear first of all; otherwise the two checks for absent paths
        // could pass on a file that names no include folders.
        QVERIFY(ninja.contains(staged("include/talvik-client").toUtf8()));
        // Only src is ruled out, not the whole checkout, because the consumer's own source is
        // compiled from the checkout.
        QVERIFY(!ninja.contains((sourceRoot() + "/src").toUtf8()));
        QVERIFY(!ninja.contains(buildDir().toUtf8()));
        const auto built = run(ZQ_CMAKE_COMMAND, {"--build", build});
        QVERIFY2(built.exitCode == 0, qPrintable(describe(built)));

        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // The 60 s are longer than the consumer's own limit of 30 s, so it can report a missing
        // answer itself before it is stopped from here.
        const auto fetched = run(QDir(build).filePath("talvik-consumer"),
                                 {server.restUrl().toString(), DevServer::kDemoUser},
                                 QByteArray(DevServer::kDemoPassword) + "\n", 60000);
        QVERIFY2(fetched.exitCode == 0, qPrintable(describe(fetched)));
        // The whole output is compared: sign-in, the customer request and the reading of the
        // record id must all have worked through the installed library.
        QCOMPARE(fetched.out, QByteArray("ZELV #12:0\n"));
    }
};

// Runs without a graphical application object, so the test needs no display.
QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
