/*
 * Runs the command-line parser, the hosts file readers, the loopback check and the password reader
 * through Qt Test, mostly as tables: a _data slot fills rows and the slot of the same name runs
 * once for each of them. The hosts file tests write an INI file below a temporary folder that the
 * XDG variables point to, so the machine's own configuration has no say; the file is removed
 * between rows, and what a test changes beyond it is put back by a scope guard. A parse is judged
 * by which parts of its result are set: options when it is taken, an error when it is refused,
 * neither but a help text for --help. Warnings about a hosts file come beside either of the first
 * two.
 */
#include "app/cli/cli_options.h"
#include "app/exporter/hosts.h"
#include "support/test_pki.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Writes the user's hosts.ini below `configHome`; its path.
QString writeHostsFile(const QString& configHome, const QByteArray& text) {
    // mkpath also makes configHome itself when it is not there yet, as with the system folder of
    // replacedHostsAreTold.
    QDir(configHome).mkpath("zelv-exporter");
    // The warnings of the parser are compared with this string letter for letter, so it has to be
    // spelled the way the program builds the path from the XDG variable.
    const QString path = configHome + "/zelv-exporter/hosts.ini";
    QFile file(path);
    // Truncate drops what an earlier call left. The file object closes, and so flushes, at the
    // return: the caller can parse at once.
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return path;
}

} // namespace

class TestCliOptions : public QObject {
    Q_OBJECT
    QTemporaryDir m_config; ///< the configuration folders: no hosts file unless a test writes one

private slots:
    // Runs once, before the first parse. Both variables are needed: with XDG_CONFIG_DIRS unset the
    // standard falls back to /etc/xdg, where a hosts file of the machine could add hosts and
    // warnings that the tests count.
    void initTestCase() {
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        qputenv("XDG_CONFIG_DIRS", (m_config.path() + "/system").toUtf8());
    }
    // Runs after each row, also after a failed one, since a failing QVERIFY returns from the test
    // slot alone. It removes the user's file but neither the system-wide one nor a folder of that
    // name; the tests that make those have a guard for it.
    void cleanup() { QFile::remove(m_config.path() + "/zelv-exporter/hosts.ini"); }

    // The options are flattened into a list of strings so that one column can hold them, with the
    // booleans as "1" and "0". The order of the list must stay that of the list built in parses().
    void parses_data() {
        QTest::addColumn<QStringList>("args");
        // rest, socket, label, restOnly, dir, user, quiet
        QTest::addColumn<QStringList>("expected");
        // Without --host the localhost pair is used, and the label is the host's name.
        QTest::newRow("defaults: localhost")
            << QStringList{"--username", "ann"} << QStringList{"http://localhost:8181",
                                                               "ws://localhost:8182/stomp",
                                                               "localhost",
                                                               "0",
                                                               "",
                                                               "ann",
                                                               "0"};
        // The macro is joined with its neighbours as string literals at compile time, so it must
        // expand to a quoted literal. The row also takes --username=bob, where the row before has
        // the value as an argument of its own.
        QTest::newRow("test host") << QStringList{"--host", "test", "--username=bob"}
                                   << QStringList{"http://" ZQ_TEST_SERVER_HOST ":8181",
                                                  "ws://" ZQ_TEST_SERVER_HOST ":8182/stomp",
                                                  "test",
                                                  "0",
                                                  "",
                                                  "bob",
                                                  "0"};
        // The single options win over what --host=live brings: both URLs and the label are those
        // given here, and nothing of the live host is left. The blank inside the user name is
        // kept.
        QTest::newRow("overrides") << QStringList{"--host=live",
                                                  "--rest",
                                                  "http://127.0.0.1:4000",
                                                  "--socket",
                                                  "ws://127.0.0.1:4001/stomp",
                                                  "--label",
                                                  "demo",
                                                  "--rest-only",
                                                  "--output-dir",
                                                  "/tmp/out",
                                                  "--username",
                                                  "a b",
                                                  "--quiet"}
                                   << QStringList{"http://127.0.0.1:4000",
                                                  "ws://127.0.0.1:4001/stomp",
                                                  "demo",
                                                  "1",
                                                  "/tmp/out",
                                                  "a b",
                                                  "1"};
    }
    void parses() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, expected);
        // The list stands for the whole argv, so the program name goes first; without it the first
        // option would sit in the place of the name.
        args.prepend("zelv-export");
        auto result = zelv::parseCliOptions(args);
        // The message is shown on failure. Checking it before the options tells why a row was
        // refused, not just that it was.
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        // A failed QVERIFY returns from the slot, so the dereference below is not reached with
        // empty options.
        QVERIFY(result.options);
        const auto& o = *result.options;
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of the macro's arguments.
        QCOMPARE((QStringList{o.restUrl, o.socketUrl, o.label, o.restOnly ? "1" : "0", o.outputDir,
                              o.username, o.quiet ? "1" : "0"}),
                 expected);
    }

    // The error column holds a piece of the message, not the whole, so the wording around it can
    // change without touching the rows. Where the full text matters, see refusesFormatAndOutput().
    void rejects_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("no user") << QStringList{} << "Missing --username";
        QTest::newRow("unknown host")
            << QStringList{"--host", "prod", "--username", "a"} << "Unknown host";
        // The refusal has to point to the way that works, hence the piece "standard input".
        QTest::newRow("password on the command line")
            << QStringList{"--username", "a", "--password=x"} << "standard input";
        // The label becomes part of the export's file name, as the names in compareWithLast_data
        // show, so a slash in it would lead to another folder.
        QTest::newRow("label with a slash")
            << QStringList{"--username", "a", "--label", "../x"} << "Bad label";
        QTest::newRow("rest URL of another scheme")
            << QStringList{"--username", "a", "--rest", "ftp://h"} << "Bad --rest";
        QTest::newRow("socket URL without host")
            << QStringList{"--username", "a", "--socket", "ws://"} << "Bad --socket";
        QTest::newRow("socket URL with a query")
            << QStringList{"--username", "a", "--socket", "ws://h:8182/stomp?s=1"}
            << "must not have a query";
        QTest::newRow("rest URL with a fragment")
            << QStringList{"--username", "a", "--rest", "http://h:8181/#x"}
            << "must not have a fragment";
        // 81810 is above 65535, the highest port. The message must quote the number as it was
        // typed, not one cut down to 16 bits.
        QTest::newRow("port out of range")
            << QStringList{"--username", "a", "--rest", "http://h:81810"}
            << "the port 81810 is not a number from 1 to 65535";
        // Zero fits into 16 bits, so the lower bound needs a row of its own.
        QTest::newRow("port zero")
            << QStringList{"--username", "a", "--socket", "ws://h:0/stomp"} << "the port 0 is not";
        QTest::newRow("bad timeout")
            << QStringList{"--username", "a", "--timeout", "soon"} << "Bad --timeout";
        // --username is the last argument here, so there is nothing after it to take as its value.
        QTest::newRow("value missing") << QStringList{"--username"} << "Missing value";
        QTest::newRow("stray argument") << QStringList{"--username", "a", "x"} << "Unknown";
        QTest::newRow("keychain and remember")
            << QStringList{"--username", "a", "--remember-password", "--keychain"}
            << "--keychain and --remember-password exclude each other";
        QTest::newRow("remember and forget")
            << QStringList{"--username", "a", "--forget-password", "--remember-password"}
            << "--remember-password and --forget-password exclude each other";
    }
    void rejects() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        args.prepend("zelv-export");
        auto result = zelv::parseCliOptions(args);
        // A refused command line gives no options at all, not partly filled ones.
        QVERIFY(!result.options);
        QVERIFY2(result.error.startsWith(error) || result.error.contains(error),
                 qPrintable(result.error));
    }

    // A user name or password in a server URL is refused without the URL
    // (or any part of it) in the message.
    void userInfoIsNeverEchoed_data() {
        // Both URL options get a row, as the message must keep quiet for either of them.
        QTest::addColumn<QString>("option");
        QTest::newRow("rest") << "--rest";
        QTest::newRow("socket") << "--socket";
    }
    void userInfoIsNeverEchoed() {
        QFETCH(QString, option);
        const QString url =
            option == "--rest" ? "http://ann:s3cr3t@h:8181" : "ws://ann:s3cr3t@h:8182/stomp";
        // The --username is "a", unlike the "ann" of the URL, so that a hit for "ann" below cannot
        // come from the legitimate option.
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a", option, url});
        QVERIFY(!result.options);
        QVERIFY2(result.error.contains("user name or password"), qPrintable(result.error));
        // The search is for plain substrings: even the word "cannot" in the message would fail it,
        // because "ann" is inside it.
        QVERIFY2(!result.error.contains("s3cr3t") && !result.error.contains("ann"),
                 qPrintable(result.error));
    }

    void timeout() {
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a"});
        QCOMPARE(result.options->timeoutSeconds, int(zelv::kDefaultSessionTimeout.count()));
        result = zelv::parseCliOptions({"zelv-export", "--username", "a", "--timeout=0"});
        QCOMPARE(result.options->timeoutSeconds, 0);
    }

    // The expected text is four fields joined by single blanks, and an empty field still leaves
    // its blank. "tsv 0  " is thus tsv, not to stdout, no file to compare with, no changes file:
    // the two blanks at the end count.
    void formatAndOutput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected"); // format, stdout, compare-with, changes
        QTest::newRow("defaults") << QStringList{} << "tsv 0  ";
        QTest::newRow("csv to stdout")
            << QStringList{"--format", "csv", "--output", "-"} << "csv 1  ";
        QTest::newRow("xlsx to a file") << QStringList{"--format=xlsx"} << "xlsx 0  ";
        QTest::newRow("ndjson to stdout")
            << QStringList{"--format", "ndjson", "--output", "-"} << "ndjson 1  ";
        // The earlier file may be of another format than the export. One blank is left at the end
        // because only the changes file is empty.
        QTest::newRow("ndjson, compared with a tsv file")
            << QStringList{"--format", "ndjson", "--compare-with", "old.tsv"}
            << "ndjson 0 old.tsv ";
        QTest::newRow("comparison")
            << QStringList{"--compare-with", "old.tsv", "--changes=d.tsv"} << "tsv 0 old.tsv d.tsv";
    }
    void formatAndOutput() {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        // The user name is given in front of each row's arguments, since "Missing --username"
        // would otherwise hide what the row is about.
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a"} + args);
        QVERIFY2(result.options, qPrintable(result.error));
        const auto& o = *result.options;
        QCOMPARE(QStringList({zelv::formatName(o.format), o.toStdout ? "1" : "0", o.compareWith,
                              o.changesFile})
                     .join(' '),
                 expected);
    }

    // These messages are compared as a whole, unlike those of rejects(), so a change of wording in
    // the parser has to be repeated here.
    void refusesFormatAndOutput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown format")
            << QStringList{"--format", "ods"}
            << "Bad --format \"ods\": use tsv, csv, xlsx or ndjson";
        QTest::newRow("output to a path")
            << QStringList{"--output", "x.tsv"}
            << "Bad --output \"x.tsv\": only - (standard output) is taken; the file's folder is "
               "--output-dir";
        QTest::newRow("stdout and a folder") << QStringList{"--output", "-", "--output-dir", "/tmp"}
                                             << "--output - and --output-dir exclude each other";
        QTest::newRow("workbook to stdout")
            << QStringList{"--output=-", "--format", "xlsx"}
            << "--format xlsx cannot go to standard output: a workbook is written whole";
        QTest::newRow("changes alone")
            << QStringList{"--changes", "d.tsv"}
            << "--changes needs --compare-with or --compare-with-last";
        QTest::newRow("both comparisons")
            << QStringList{"--compare-with", "old.tsv", "--compare-with-last"}
            << "--compare-with and --compare-with-last exclude each other";
        QTest::newRow("last, to stdout")
            << QStringList{"--compare-with-last", "--output", "-"}
            << "--compare-with-last looks for the earlier export beside the file; it does not "
               "go with --output -";
        QTest::newRow("last ndjson")
            << QStringList{"--format", "ndjson", "--compare-with-last"}
            << "--compare-with-last does not go with --format ndjson: the comparison does not "
               "read ndjson files";
        // The ending is recognised without regard to case, while the message quotes the name as it
        // was given.
        QTest::newRow("compare with ndjson")
            << QStringList{"--compare-with", "old.NDJSON"}
            << "--compare-with does not read ndjson files: old.NDJSON";
        // A changes file, dated or not, needs something to compare with, and so does the summary
        // further down.
        QTest::newRow("dated changes alone")
            << QStringList{"--dated-changes"}
            << "--dated-changes needs --compare-with or --compare-with-last";
        QTest::newRow("both changes")
            << QStringList{"--compare-with", "old.tsv", "--changes", "d.tsv", "--dated-changes"}
            << "--changes and --dated-changes exclude each other";
        QTest::newRow("dated changes to stdout")
            << QStringList{"--compare-with", "old.tsv", "--dated-changes", "--output=-"}
            << "--dated-changes writes beside the file; it does not go with --output -";
        QTest::newRow("summary alone")
            << QStringList{"--changes-summary"}
            << "--changes-summary needs --compare-with or --compare-with-last";
        // Standard output can carry one thing at a time. The two rows below reach the same message
        // from either side: the exported rows, or the changes sent there with "-".
        const QString summaryOnStdout =
            "--changes-summary goes to standard output, which --output - or --changes - takes";
        QTest::newRow("summary and rows on stdout")
            << QStringList{"--compare-with", "e.tsv", "--changes-summary", "--output", "-"}
            << summaryOnStdout;
        QTest::newRow("summary and changes on stdout")
            << QStringList{"--compare-with", "e.tsv", "--changes-summary", "--changes", "-"}
            << summaryOnStdout;
    }
    void refusesFormatAndOutput() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a"} + args);
        QVERIFY(!result.options);
        QCOMPARE(result.error, error);
    }

    // --compare-with-last takes the newest earlier export of the label and
    // format: by the date in the name, a regular file only, never today's
    // (the one this run writes) nor one of another label or format.
    // "NAME@N": a file dated N days from today; a kind before ":" makes a
    // link to a real export, a FIFO or a folder of that name instead.
    void compareWithLast_data() {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("picked"); // "": none
        // The argument is the day offset: tsv.arg(-7) gives "ZELV-users-localhost-@-7.tsv", which
        // named() in compareWithLast() turns into the name dated a week ago.
        const QString tsv = QStringLiteral("ZELV-users-localhost-@%1.tsv");
        // The entries are out of date order on purpose: neither the first nor the last one is
        // right, just the one with the latest date in its name.
        QTest::newRow("yesterday over last week")
            << QStringList{tsv.arg(-7), tsv.arg(-1), tsv.arg(-30)} << QStringList{}
            << tsv.arg(-1);
        // The file for tomorrow has the latest date and would win if the rule were simply the
        // highest one.
        QTest::newRow("not today's, nor a later one")
            << QStringList{tsv.arg(0), tsv.arg(1), tsv.arg(-7)} << QStringList{} << tsv.arg(-7);
        QTest::newRow("only today's") << QStringList{tsv.arg(0)} << QStringList{} << "";
        QTest::newRow("none") << QStringList{} << QStringList{} << "";
        // The link, the FIFO and the folder are all newer than the regular file of nine days ago,
        // so each would be picked if its type did not rule it out.
        QTest::newRow("regular files only")
            << QStringList{"link:" + tsv.arg(-1), "fifo:" + tsv.arg(-2), "dir:" + tsv.arg(-3),
                           tsv.arg(-9)}
            << QStringList{} << tsv.arg(-9);
        QTest::newRow("the format's own")
            << QStringList{"ZELV-users-localhost-@-1.csv", tsv.arg(-5)}
            << QStringList{"--format", "csv"} << "ZELV-users-localhost-@-1.csv";
        // Four near misses stand before the right one: label "a-b", which also starts with "a-";
        // label "b"; a name going on after .tsv; and a 30 February, which is no date. Without an
        // "@" the last goes through named() unchanged.
        QTest::newRow("the label's own")
            << QStringList{"ZELV-users-a-b-@-1.tsv", "ZELV-users-b-@-1.tsv",
                           "ZELV-users-a-@-1.tsv.tmp", "ZELV-users-a-2026-02-30.tsv",
                           "ZELV-users-a-@-4.tsv"}
            << QStringList{"--label", "a"} << "ZELV-users-a-@-4.tsv";
        // The other way round: the file of label "a" is newer, but the dash belongs to the label
        // asked for, so the older one of "a-b" is right.
        QTest::newRow("a label with a dash")
            << QStringList{"ZELV-users-a-@-1.tsv", "ZELV-users-a-b-@-2.tsv"}
            << QStringList{"--label", "a-b"} << "ZELV-users-a-b-@-2.tsv";
    }
    void compareWithLast() {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, args);
        QFETCH(QString, picked);
        QTemporaryDir dir;
        const QDate today = QDate::currentDate();
        // Turns the "@N" of a name into a date. For "ZELV-users-a-@-4.tsv" the "@" is at 13 and
        // the dot at 16, so mid(14, 2) gives "-4"; the result is the 13 characters before the "@",
        // the date four days ago and ".tsv". A name without "@" comes back as it is.
        const auto named = [&today](QString name) {
            const qsizetype at = name.indexOf('@');
            if (at < 0)
                return name;
            // The search starts at the "@", so the first dot after the number is found and
            // everything from there on is kept, two endings included.
            const qsizetype dot = name.indexOf('.', at);
            const int days = name.mid(at + 1, dot - at - 1).toInt();
            return name.left(at) + today.addDays(days).toString("yyyy-MM-dd") + name.mid(dot);
        };
        // The link's target exists and is a regular file, so nothing but being a link can rule the
        // link out. Its own name does not have the form of an export, so it cannot be picked
        // itself.
        QFile real(dir.filePath("elsewhere.tsv"));
        QVERIFY(real.open(QIODevice::WriteOnly));
        real.close();
        for (const QString& entry : entries) {
            // Without a colon indexOf gives -1, the kind is empty and mid(0) below takes the whole
            // entry.
            const qsizetype colon = entry.indexOf(':');
            const QString kind = colon < 0 ? QString() : entry.left(colon);
            const QString path = dir.filePath(named(entry.mid(colon + 1)));
            // mkfifo takes bytes, in the encoding the file system uses for names.
            const QByteArray encoded = QFile::encodeName(path);
            // The regular files are left empty, so the choice has to be made by name and type,
            // without looking into them.
            if (kind == "link")
                QVERIFY(QFile::link(real.fileName(), path));
            else if (kind == "fifo")
                QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
            else if (kind == "dir")
                QVERIFY(QDir().mkdir(path));
            else
                QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        }
        // The row's arguments come last and may set the label and the format, both of which decide
        // which names count as earlier exports.
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a",
                                                        "--output-dir", dir.path(),
                                                        "--compare-with-last"} +
                                            args);
        QVERIFY2(result.options, qPrintable(result.error));
        QVERIFY(result.options->compareWithLast);
        // Finding no earlier export is not a usage error: the options are there, compareWithLast
        // stays set and compareWith is empty. That pair is how the caller can tell it from a run
        // without a comparison.
        QCOMPARE(result.options->compareWith,
                 picked.isEmpty() ? QString() : dir.filePath(named(picked)));

        // The changes of the run beside its export, named for today.
        result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a",
                                                   "--output-dir", dir.path(),
                                                   "--compare-with-last", "--dated-changes"} +
                                       args);
        QVERIFY2(result.options, qPrintable(result.error));
        // The label is taken from the result, so the rows with --label are covered too. The ending
        // is .tsv whatever the export's format, as the csv row shows.
        QCOMPARE(result.options->changesFile,
                 dir.filePath("ZELV-changes-" + result.options->label + "-" +
                              today.toString("yyyy-MM-dd") + ".tsv"));
    }

    // --columns picks and orders the columns: the names of the CSV header,
    // each once; the five in their own order are what a run without it
    // writes. A wrong list is a usage error naming what is wrong, and so is
    // a list that leaves out what a comparison matches users by.
    void columns_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("columns"); // the names taken, joined by ","
        QTest::addColumn<QString>("error");   // "": taken
        // The tail that most messages about a wrong list share; the column names in it are the
        // whole choice.
        const QString known = ": use name, region, email, groups or status, separated by commas";
        QTest::newRow("two, reordered") << QStringList{"--columns", "email,name"} << "email,name"
                                        << "";
        QTest::newRow("blanks around the names")
            << QStringList{"--columns= status , email"} << "status,email" << "";
        // The empty columns field means more than "not looked at": columns() then expects the list
        // in the options to be empty, as if --columns had not been given.
        QTest::newRow("all five in their order: as without it")
            << QStringList{"--columns", "name,region,email,groups,status"} << "" << "";
        // The same five names in another order are a real choice and must be kept, not folded into
        // the default.
        QTest::newRow("all five, another order")
            << QStringList{"--columns", "status,groups,email,region,name", "--format", "xlsx"}
            << "status,groups,email,region,name" << "";
        QTest::newRow("empty") << QStringList{"--columns", ""} << ""
                               << "No columns in --columns" + known;
        QTest::newRow("an empty name")
            << QStringList{"--columns", "email,,name"} << ""
            << "An empty column name in --columns \"email,,name\"" + known;
        QTest::newRow("unknown") << QStringList{"--columns", "email,mail"} << ""
                                 << "Unknown column \"mail\" in --columns" + known;
        // The names are matched with case, unlike the ending of a file to compare with.
        QTest::newRow("a header of another case")
            << QStringList{"--columns", "Email"} << ""
            << "Unknown column \"Email\" in --columns" + known;
        QTest::newRow("twice") << QStringList{"--columns", "email,name,email"} << ""
                               << "The column \"email\" is twice in --columns";
        // The e-mail alone is enough to match users; the next row does without it by having the
        // name and the region, in either order.
        QTest::newRow("a comparison by e-mail")
            << QStringList{"--columns", "email,status", "--compare-with", "old.tsv"}
            << "email,status" << "";
        QTest::newRow("a comparison by name and region")
            << QStringList{"--columns", "region,name", "--compare-with", "old.tsv"}
            << "region,name" << "";
        // The name without the region does not identify a user, so half of the second key is
        // refused.
        QTest::newRow("a comparison without either")
            << QStringList{"--columns", "name,groups", "--compare-with", "old.tsv"} << ""
            << "--columns name,groups leaves out what the comparison matches users by: the "
               "email, or the name and the region";
        QTest::newRow("the last of some columns in tsv")
            << QStringList{"--columns", "email,name", "--compare-with-last"} << ""
            << "--compare-with-last does not go with --columns in tsv: a TSV file has no header "
               "row to tell its columns by, so the earlier exports of such runs cannot be read "
               "(use --format csv or xlsx)";
        // The same columns as in the row before, now taken, because a CSV export carries the
        // header that tells its columns.
        QTest::newRow("the last of some columns in csv")
            << QStringList{"--columns", "email,name", "--compare-with-last", "--format", "csv"}
            << "email,name" << "";
    }
    void columns() {
        QFETCH(QStringList, args);
        QFETCH(QString, columns);
        QFETCH(QString, error);
        // A fresh, empty folder: the rows with --compare-with-last find no earlier export in it,
        // and the outcome does not hang on the folder the test is started from.
        QTemporaryDir dir;
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a",
                                                        "--output-dir", dir.path()} +
                                            args);
        QCOMPARE(result.error, error);
        // Options and error exclude each other here: a row that expects a message must get no
        // options, and the other way round.
        QCOMPARE(bool(result.options), error.isEmpty());
        // exportColumnList names the five columns in their own order for an empty list, which is
        // why an empty field is compared with the full text first. The check after it then makes
        // sure that the list itself was left empty and not filled with all five.
        if (result.options)
            QCOMPARE(QString::fromStdString(zelv::exportColumnList(result.options->columns)),
                     columns.isEmpty() ? QStringLiteral("name,region,email,groups,status")
                                       : columns);
        if (result.options && columns.isEmpty())
            QVERIFY(result.options->columns.empty());
    }

    // CSV cells that look like formulas are neutralised unless --csv-raw,
    // which is for CSV only; the help says both.
    void csvRaw_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // "": taken
        QTest::addColumn<bool>("raw");
        QTest::newRow("csv") << QStringList{"--format", "csv"} << "" << false;
        QTest::newRow("csv, raw") << QStringList{"--format", "csv", "--csv-raw"} << "" << true;
        // --csv-raw stands before the --format it depends on, so the parser can judge the pair
        // only after reading all the arguments.
        QTest::newRow("raw first, to standard output")
            << QStringList{"--csv-raw", "--output=-", "--format=csv"} << "" << true;
        // No format is given, so the default tsv applies and the option is refused just as with
        // xlsx.
        QTest::newRow("tsv") << QStringList{"--csv-raw"} << "--csv-raw goes with --format csv only"
                             << false;
        QTest::newRow("xlsx") << QStringList{"--format", "xlsx", "--csv-raw"}
                              << "--csv-raw goes with --format csv only" << false;
    }
    void csvRaw() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QFETCH(bool, raw);
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a"} + args);
        QCOMPARE(result.error, error);
        QCOMPARE(bool(result.options), error.isEmpty());
        // The raw column counts for the rows that are taken; in the refused ones its false is a
        // filler.
        if (result.options)
            QCOMPARE(result.options->csvRaw, raw);
        const QString help = zelv::cliHelpText();
        // The first two words are two places in the help: the bracketed one does not match the one
        // with blanks around it, so both have to be there.
        for (const char* word : {"[--csv-raw]", "  --csv-raw ", "gets an apostrophe before it"})
            QVERIFY2(help.contains(word), word);
    }

    // The third outcome of a parse: no options, so the caller does not go on to export, but no
    // error either. The command line is otherwise complete, which shows that --help takes
    // precedence.
    void help() {
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a", "--help"});
        QVERIFY(!result.options);
        QVERIFY(result.error.isEmpty());
        // Some of the pieces contain a line break and the indent after it, so wrapping the help
        // text differently breaks this test even if no word changes.
        for (const char* word :
             {"--host", "--rest", "--socket", "--label", "--rest-only", "--output-dir", "--timeout",
              "--username", "standard input", "Error: ", "ends on its own", "--format",
              "--output -", "--compare-with", "--changes", "unique on both sides", "without case",
              "--changes-summary", "changes new=N gone=N changed=N unchanged=N",
              "--compare-with-last", "No earlier export to\n                     compare with",
              "--dated-changes", "ndjson", "\"email\": null", "| jq ", "--columns LIST",
              "compares\n                     only the columns both exports have"})
            QVERIFY2(result.helpText.contains(word), word);
    }

    // A host of the file: its URLs, its name as the label, its authorities
    // beside --ca-file's and its TLS requirement; one with a built-in name
    // takes that one's place; a relative ca-file is found beside the file.
    void hostsFileHosts() {
        zq::test::TestPki pki;
        QVERIFY2(pki.make(), qPrintable(pki.errorString()));
        // Put one level above the hosts file, so that "../acme-ca.pem" in it leads here. The
        // parser must read it relative to the file and not to the working folder.
        QFile::copy(pki.caFile(), m_config.path() + "/acme-ca.pem");
        // The value of ca-file is followed by blanks and a comment, which must not become part of
        // the path. The [test] group leaves out the socket, which is then derived from its REST
        // URL.
        const QString path =
            writeHostsFile(m_config.path(), "[acme-live]\n"
                                            "rest=https://talvik.acme.example:8443\n"
                                            "socket=wss://talvik.acme.example:8443/stomp\n"
                                            "ca-file=../acme-ca.pem        ; optional\n"
                                            "require-tls=true\n"
                                            "[test]\n"
                                            "rest=https://t.acme.example\n");
        auto result = zelv::parseCliOptions(
            {"zelv-export", "--host", "acme-live", "--ca-file", "/x.pem", "--username", "a"});
        QVERIFY2(result.options, qPrintable(result.error));
        // The warning is about [test] although the run asks for acme-live: replacements are told
        // whichever host is used.
        QCOMPARE(result.warnings,
                 QStringList{path + ": host [test] takes the place of the built-in one"});
        const auto& o = *result.options;
        QCOMPARE(o.restUrl, QString("https://talvik.acme.example:8443"));
        QCOMPARE(o.socketUrl, QString("wss://talvik.acme.example:8443/stomp"));
        QCOMPARE(o.label, QString("acme-live"));
        // The authority from --ca-file comes first, then the host's own. The latter is a clean
        // path without the "..". The file /x.pem is not made here, and the parse takes its name
        // all the same.
        QCOMPARE(o.caFiles, (QStringList{"/x.pem", m_config.path() + "/acme-ca.pem"}));
        QVERIFY(o.requireTls);
        QCOMPARE(o.notEncrypted, QString());

        result = zelv::parseCliOptions({"zelv-export", "--host", "test", "--username", "a"});
        QVERIFY2(result.options, qPrintable(result.error));
        QCOMPARE(result.options->restUrl, QString("https://t.acme.example"));
        QCOMPARE(result.options->socketUrl, QString("wss://t.acme.example/stomp"));
        // require-tls belongs to the host that sets it and does not spread to others in the same
        // file.
        QVERIFY(!result.options->requireTls);
        // An entry is the host of the URL, a blank and the name; localhost, where both are the
        // same, shows once. The replaced test host keeps its second place, and the new one goes to
        // the end.
        QCOMPARE(zelv::hostEntries(),
                 (QStringList{"localhost", "t.acme.example test", "live.talvik.example live",
                              "talvik.acme.example acme-live"}));
    }

    // A bad host is reported with the file, the host and the problem, and
    // left out; the good ones and the built-in hosts still work.
    void badHostsFile_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("problem"); // after "<file>: "
        QTest::newRow("no rest") << QByteArray("[a]\nsocket=wss://h/stomp\n")
                                 << "host [a]: it has no rest URL";
        QTest::newRow("bad rest") << QByteArray("[a]\nrest=ftp://h\n")
                                  << "host [a]: Bad rest URL \"ftp://h\": use http:// or https://";
        // The message names the key but not the URL, unlike the row before, which quotes it: here
        // the URL holds a password.
        QTest::newRow("user in socket")
            << QByteArray("[a]\nrest=https://h\nsocket=wss://u:pw@h/stomp\n")
            << "host [a]: Bad socket URL: it must not carry a user name or password";
        QTest::newRow("mixed pair")
            << QByteArray("[a]\nrest=https://h\nsocket=ws://h:8182/stomp\n")
            << "host [a]: The REST URL https://h and the socket URL ws://h:8182/stomp mix an "
               "encrypted and a plain connection: use https:// with wss://, or http:// with ws://";
        // An unknown key costs the host its place in the list. If it were passed over, a misspelt
        // require-tls would silently leave the host without its requirement.
        QTest::newRow("unknown key (a typo)")
            << QByteArray("[a]\nrest=https://h\nrequire-tsl=true\n")
            << "host [a]: unknown key \"require-tsl\" (use rest, socket, ca-file and require-tls)";
        QTest::newRow("require-tls not a yes or no")
            << QByteArray("[a]\nrest=https://h\nrequire-tls=maybe\n")
            << "host [a]: require-tls is \"maybe\": use true or false";
        // Just the start is given: the message must name the host, while its remaining text is
        // left open.
        QTest::newRow("missing ca-file")
            << QByteArray("[a]\nrest=https://h\nca-file=/no/such.pem\n") << "host [a]: ";
        QTest::newRow("name not for a file name")
            << QByteArray("[a b]\nrest=https://h\n") << "host [a b]: the name is not usable";
    }
    void badHostsFile() {
        QFETCH(QByteArray, text);
        QFETCH(QString, problem);
        // Each row's text ends in a line feed, so the [good] group starts on a line of its own
        // after the bad one and shows that reading goes on.
        const QString path =
            writeHostsFile(m_config.path(), text + "[good]\nrest=https://good.example\n");
        auto result = zelv::parseCliOptions({"zelv-export", "--host", "good", "--username", "a"});
        QVERIFY2(result.options, qPrintable(result.error));
        // One problem, one warning: the good host and the built-in ones must add none.
        QCOMPARE(result.warnings.size(), 1);
        QVERIFY2(result.warnings[0].startsWith(path + ": " + problem),
                 qPrintable(result.warnings[0]));
        result = zelv::parseCliOptions({"zelv-export", "--host", "live", "--username", "a"});
        QVERIFY2(result.options, qPrintable(result.error));
        // Asking for the bad host finds nothing under that name, so it was left out and not kept
        // half filled. In the row of [a b] a host "a" was not defined to begin with, and the
        // answer is the same.
        result = zelv::parseCliOptions({"zelv-export", "--host", "a", "--username", "a"});
        QVERIFY(!result.options);
        QVERIFY2(result.error.startsWith("Unknown host \"a\""), qPrintable(result.error));
    }

    void unreadableHostsFile() {
        // Permission bits do not hold root back: the file would be read and there would be no
        // warning to look for.
        if (::geteuid() == 0)
            QSKIP("root reads every file");
        const QString path = writeHostsFile(m_config.path(), "[a]\nrest=https://h\n");
        // The owner's write bit alone: nobody can read the file, and it is not writable by group
        // or others, which would be refused for another reason. cleanup() can still remove it, as
        // that depends on the folder's permissions.
        QFile::setPermissions(path, QFileDevice::WriteOwner);
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a"});
        // No --host is given, so the built-in localhost serves the run; an unreadable file is a
        // warning, not an error.
        QVERIFY(result.options);
        QCOMPARE(result.warnings.size(), 1);
        QVERIFY2(result.warnings[0].startsWith(path + ": cannot be read"),
                 qPrintable(result.warnings[0]));
    }

    // A hosts file that others could change, or that is not a plain file, is
    // refused with the reason, before anything is read from it (a FIFO would
    // block for ever, a link to a device would read without end); the
    // built-in hosts still work.
    void refusedHostsFile_data() {
        // The shape is a keyword that refusedHostsFile() turns into a mode, a kind of file or a
        // size.
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("problem"); // after "<file>: "
        // In 0646 the last digit is 6 = 4 + 2, read and write for others. The group has 4, read
        // alone, so the message can name just the others.
        QTest::newRow("writable by others") << "o+w"
                                            << "refused: it is writable by others (mode 0646)";
        QTest::newRow("writable by its group")
            << "g+w"
            << "refused: it is writable by its group (mode 0664)";
        QTest::newRow("folder writable by others")
            << "folder o+w"
            << "refused: its folder " + m_config.path() + "/zelv-exporter is writable by others";
        // The check goes further up than the file's own folder: whoever can write to the
        // configuration folder could put another zelv-exporter in its place.
        QTest::newRow("configuration folder writable by others")
            << "config o+w"
            << "refused: its folder " + m_config.path() + " is writable by others";
        QTest::newRow("FIFO") << "fifo"
                              << "refused: it is a FIFO, not a regular file";
        // The link is followed and the target judged, so the message speaks of a device, not of a
        // link.
        QTest::newRow("link to /dev/zero") << "device"
                                           << "refused: it is a device, not a regular file";
        QTest::newRow("folder") << "folder"
                                << "refused: it is a folder, not a regular file";
        QTest::newRow("too large") << "large"
                                   << "refused: it is larger than 4096 KiB";
        // The hosts file itself is in order here, so the message names the host whose ca-file is
        // at fault, and that host alone is left out.
        QTest::newRow("ca-file writable by others")
            << "ca o+w"
            << "host [a]: ca-file " + m_config.path() +
                   "/zelv-exporter/ca.pem: refused: it is writable by others";
    }
    void refusedHostsFile() {
        QFETCH(QString, shape);
        QFETCH(QString, problem);
        const QString folder = m_config.path() + "/zelv-exporter";
        const QString path = folder + "/hosts.ini";
        // Set up before the first change, because a failing QVERIFY returns early and the modes
        // would otherwise stay for the tests to come. The folder goes back to 0755 and m_config to
        // 0700. The strings it uses are declared earlier and so outlive it.
        const auto restore = qScopeGuard([&] {
            ::chmod(QFile::encodeName(m_config.path()).constData(), 0700);
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);
            // Takes away a file, a FIFO or the link itself but not a folder, which is left to the
            // next line. A folder remaining at this path would keep later tests from writing their
            // hosts.ini.
            QFile::remove(path);
            QDir(path).removeRecursively();
            QFile::remove(folder + "/ca.pem");
        });
        // A well-formed host, so that the shape of the file is the one reason for it to be
        // missing.
        QByteArray text = "[a]\nrest=https://a.example\n";
        if (shape == "ca o+w") {
            zq::test::TestPki pki;
            QVERIFY2(pki.make(), qPrintable(pki.errorString()));
            // The folder may not exist yet if this row runs alone; writeHostsFile() makes it only
            // further down.
            QDir().mkpath(folder);
            QVERIFY(QFile::copy(pki.caFile(), folder + "/ca.pem"));
            QVERIFY(::chmod(QFile::encodeName(folder + "/ca.pem").constData(), 0646) == 0);
            text += "ca-file=ca.pem\n";
        }
        // One long comment line, valid in an INI file, so just the size can be objected to: 4 *
        // 1024 * 1024 = 4194304 bytes are exactly 4096 KiB, and the 27 bytes of the group before
        // them go over it.
        if (shape == "large")
            text += QByteArray(4 * 1024 * 1024, ';');
        // Comes before the modes are set, for chmod needs an existing file, and it fixes the bits
        // exactly whatever the umask gave.
        writeHostsFile(m_config.path(), text);
        const QByteArray name = QFile::encodeName(path);
        if (shape == "o+w")
            QVERIFY(::chmod(name.constData(), 0646) == 0);
        else if (shape == "g+w")
            QVERIFY(::chmod(name.constData(), 0664) == 0);
        else if (shape == "folder o+w")
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        else if (shape == "config o+w")
            QVERIFY(::chmod(QFile::encodeName(m_config.path()).constData(), 0707) == 0);
        else if (shape == "fifo" || shape == "device" || shape == "folder") {
            // mkfifo, link and mkdir fail on a name that is taken, so the regular file just
            // written has to go first.
            QVERIFY(QFile::remove(path));
            if (shape == "fifo")
                QVERIFY(::mkfifo(name.constData(), 0600) == 0);
            else if (shape == "device")
                QVERIFY(QFile::link("/dev/zero", path));
            else
                QVERIFY(QDir().mkdir(path));
        }
        auto result = zelv::parseCliOptions({"zelv-export", "--host", "a", "--username", "u"});
        QVERIFY(!result.options);
        // The parse has to come back at all: opening the FIFO for reading would wait for a writer
        // that does not exist.
        QVERIFY2(result.error.startsWith("Unknown host \"a\""), qPrintable(result.error));
        QCOMPARE(result.warnings.size(), 1);
        QVERIFY2(result.warnings[0].startsWith(path + ": " + problem),
                 qPrintable(result.warnings[0]));
        result = zelv::parseCliOptions({"zelv-export", "--host", "live", "--username", "u"});
        QVERIFY2(result.options, qPrintable(result.error));
    }

    // A host of a later file in the place of a built-in one or of one of an
    // earlier file is told, once; a system-wide require-tls cannot be
    // dropped by the user's file.
    void replacedHostsAreTold() {
        // The folder named in XDG_CONFIG_DIRS. Its file is read before the user's, so the user's
        // is the later one, which wins.
        const QString system = m_config.path() + "/system";
        writeHostsFile(system, "[acme]\nrest=https://acme.example\nrequire-tls=true\n");
        const QString user =
            writeHostsFile(m_config.path(), "[acme]\nrest=https://mine.example\n"
                                            "require-tls=false\n[live]\nrest=https://l.example\n");
        // cleanup() does not know of the system-wide file. Left behind, its host would turn up in
        // later tests, such as manyHosts, which counts the hosts.
        const auto restore =
            qScopeGuard([&system] { QFile::remove(system + "/zelv-exporter/hosts.ini"); });
        auto result = zelv::parseCliOptions({"zelv-export", "--host", "acme", "--username", "u"});
        QVERIFY2(result.options, qPrintable(result.error));
        // The two keys go different ways: the URL is the user's, while require-tls stays true
        // against the false in the user's file.
        QCOMPARE(result.options->restUrl, QString("https://mine.example"));
        QVERIFY(result.options->requireTls);
        // The warnings follow the order of the groups in the user's file, and each is there once.
        // That require-tls was kept is told in the same line as the replacement.
        QCOMPARE(result.warnings,
                 (QStringList{user + ": host [acme] takes the place of the one in " + system +
                                  "/zelv-exporter/hosts.ini; require-tls stays true, as " + system +
                                  "/zelv-exporter/hosts.ini sets it",
                              user + ": host [live] takes the place of the built-in one"}));
        // In the menu the host keeps the place of the one it replaces.
        QCOMPARE(zelv::hostEntries(), (QStringList{"localhost", "test.talvik.example test",
                                                   "l.example live", "mine.example acme"}));
    }

    // What editors write: a byte-order mark, CRLF line ends, blanks around
    // "=", comments, quotes; a line that is none of these is reported.
    void hostsFileAsEditorsWriteIt() {
        // The semicolon inside the quotes belongs to the URL, the one after them starts a comment.
        // The hex escapes end at the "#"; a character that is a hex digit right after \xBF would
        // be drawn into the escape.
        const QString path = writeHostsFile(
            m_config.path(), "\xEF\xBB\xBF# hosts\r\n[a]\r\n  rest = "
                             "\"https://a.example/p;x\"  ; quoted\r\n\r\nnonsense\r\n");
        // Reads this one file without the built-in hosts, hence a single host in the list.
        const zelv::HostList hosts = zelv::readHostsFile(path);
        QVERIFY2(hosts.hosts.size() == 1, qPrintable(hosts.problems.join('|')));
        QCOMPARE(hosts.hosts[0].restUrl, QString("https://a.example/p;x"));
        // The lines are the comment, [a], rest, an empty one and "nonsense", so the number is 5 if
        // CR LF counts as one line end. The host read before the bad line is kept.
        QCOMPARE(hosts.problems, QStringList{path + ": not in the INI format (line 5)"});
    }

    // The file is read in one pass: many hosts, each in the list once.
    void manyHosts() {
        QByteArray text;
        // A host takes at most 37 bytes, about 740 kB for 20000 of them, well below the 4096 KiB
        // above which the file would be refused.
        for (int i = 0; i < 20000; ++i)
            text += "[h" + QByteArray::number(i) + "]\nrest=https://h" + QByteArray::number(i) +
                    ".example\n";
        text += "[h5]\nsocket=wss://other.example/stomp\n"; // the same group again: one host
        writeHostsFile(m_config.path(), text);
        const zelv::HostList hosts = zelv::availableHosts();
        QCOMPARE(hosts.problems, QStringList{});
        // Three built-in hosts come first, then those of the file. The repeated [h5] must not
        // raise the count.
        QCOMPARE(hosts.hosts.size(), 3 + 20000);
        QCOMPARE(hosts.hosts[3 + 5].socketUrl, QString("wss://other.example/stomp"));
        // The last one is still h19999, so the second [h5] was not put at the end either.
        QCOMPARE(hosts.hosts.last().name, QString("h19999"));
    }

    void loopback_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("LOCALHOST") << "LOCALHOST" << true;
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.45.6.7") << "127.45.6.7" << true;
        QTest::newRow("::1") << "::1" << true;
        QTest::newRow("[::1]") << "[::1]" << true;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
        QTest::newRow("::2") << "::2" << false;
        // A name is judged by its spelling, not by the address it may stand for: apart from
        // "localhost" in whatever case, names are taken as remote.
        QTest::newRow("a name for loopback") << "localhost.localdomain" << false;
        QTest::newRow("localhost as a prefix") << "localhost.example.com" << false;
        QTest::newRow("remote") << "talvik.example" << false;
    }
    void loopback() {
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        QCOMPARE(zelv::isLoopbackHost(host), loopback);
    }

    // Which runs are told that their connection is not encrypted, and which
    // pairs are refused.
    void encryption_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("notEncrypted"); // "": none; else its start
        QTest::addColumn<bool>("requireTls");
        QTest::newRow("localhost") << QStringList{} << "" << false;
        QTest::newRow("built-in test host")
            << QStringList{"--host", "test"}
            << "The connection to test.talvik.example is not encrypted (http://"
               "test.talvik.example:8181, ws://test.talvik.example:8182/stomp): the password and "
               "the session identifier travel in plain text"
            << false;
        // Requiring TLS on a plain connection is still parsed: the options carry both facts, the
        // notice and the requirement. With --rest-only the notice lists the REST URL alone.
        QTest::newRow("remote, REST only")
            << QStringList{"--rest", "http://h.example:1", "--rest-only", "--require-tls"}
            << "The connection to h.example is not encrypted (http://h.example:1):" << true;
        QTest::newRow("encrypted")
            << QStringList{"--rest", "https://h.example", "--socket", "wss://h.example/stomp"} << ""
            << false;
        // The plain socket is not used, so it causes neither a notice nor the refusal of a mixed
        // pair that the same two URLs would get without --rest-only.
        QTest::newRow("REST only: the socket does not count")
            << QStringList{"--rest", "https://h.example", "--socket", "ws://h.example/stomp",
                           "--rest-only"}
            << "" << false;
        // Loopback traffic stays on the machine, so plain URLs to it bring no notice, even with
        // TLS required.
        QTest::newRow("loopback by address, TLS required")
            << QStringList{"--rest", "http://127.0.0.2:1", "--socket", "ws://[::1]:2/stomp",
                           "--require-tls"}
            << "" << true;
    }
    void encryption() {
        QFETCH(QStringList, args);
        QFETCH(QString, notEncrypted);
        QFETCH(bool, requireTls);
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a"} + args);
        QVERIFY2(result.options, qPrintable(result.error));
        // Every string starts with the empty one, so startsWith would pass whatever notice came;
        // the rows without a notice need an exact comparison.
        if (notEncrypted.isEmpty())
            QCOMPARE(result.options->notEncrypted, QString());
        else
            QVERIFY2(result.options->notEncrypted.startsWith(notEncrypted),
                     qPrintable(result.options->notEncrypted));
        QCOMPARE(result.options->requireTls, requireTls);
    }

    void mixedPairs_data() {
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("socket");
        QTest::newRow("https with ws") << "https://h"
                                       << "ws://h:8182/stomp";
        QTest::newRow("http with wss") << "http://h:8181"
                                       << "wss://h/stomp";
        QTest::newRow("https with the default socket") << "https://h"
                                                       << "";
    }
    void mixedPairs() {
        QFETCH(QString, rest);
        QFETCH(QString, socket);
        QStringList args{"zelv-export", "--username", "a", "--rest", rest};
        // "--socket" with an empty value would be a bad URL, another error than the one looked
        // for.
        if (!socket.isEmpty())
            args << "--socket" << socket;
        auto result = zelv::parseCliOptions(args);
        QVERIFY(!result.options);
        QVERIFY2(result.error.contains("mix an encrypted and a plain connection"),
                 qPrintable(result.error));
    }

    // The password is read without a stdio buffer: what follows its line
    // stays unread, for nobody's buffer to keep.
    void passwordLeavesTheRestUnread() {
        std::FILE* in = std::tmpfile();
        std::fputs("s3cret\nmore input", in);
        // Writes the buffered text out to the file and sets the position back to the start; the
        // reader goes past the stdio buffer and would otherwise find nothing.
        std::rewind(in);
        std::FILE* prompt = std::tmpfile();
        auto read = zelv::readPassword(in, prompt, "Password: ");
        QCOMPARE(read.value_or("<none>"), QString("s3cret"));
        // "s3cret" and its line feed are 7 bytes. lseek asks for the position of the descriptor
        // itself: a read through a stdio buffer would have taken the whole text and left it at 17.
        QCOMPARE(::lseek(fileno(in), 0, SEEK_CUR), off_t(7));
        std::fclose(in);
        std::fclose(prompt);
    }

    // The present column tells an empty password, which a lone line feed gives, from no input at
    // all.
    void password_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("present");
        QTest::newRow("line feed") << QByteArray("s3cret\nnext line\n") << "s3cret" << true;
        QTest::newRow("CR LF") << QByteArray("s3cret\r\n") << "s3cret" << true;
        // The end of the input ends the password too, and its blanks are kept at both ends, as
        // they may belong to it.
        QTest::newRow("no line end") << QByteArray(" pass word ") << " pass word " << true;
        QTest::newRow("UTF-8") << QByteArray("wachtwoörd\n") << "wachtwoörd" << true;
        QTest::newRow("empty line") << QByteArray("\n") << "" << true;
        QTest::newRow("nothing") << QByteArray() << "" << false;
    }
    void password() {
        QFETCH(QByteArray, input);
        QFETCH(QString, password);
        QFETCH(bool, present);
        std::FILE* in = std::tmpfile();
        // The length is passed along, so the row without input writes nothing and the reader meets
        // the end of the file at once.
        std::fwrite(input.constData(), 1, input.size(), in);
        std::rewind(in);
        std::FILE* prompt = std::tmpfile();
        auto read = zelv::readPassword(in, prompt, "Password: ");
        QCOMPARE(read.has_value(), present);
        // Without a password there is nothing to dereference; the row's password field is then a
        // filler.
        if (present)
            QCOMPARE(*read, password);
        QCOMPARE(std::ftell(prompt), 0L); // not a terminal: no prompt
        std::fclose(in);
        std::fclose(prompt);
    }
};

// Runs the class with a QCoreApplication, so no display is needed. The .moc file has to be
// included here because a class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestCliOptions)
#include "tst_cli_options.moc"
