#include "app/exporter/cli_options.h"

#include <QtTest>
#include <cstdio>

class TestCliOptions : public QObject {
    Q_OBJECT
private slots:
    void parses_data() {
        QTest::addColumn<QStringList>("args");
        // rest, socket, label, restOnly, dir, user, quiet
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("defaults: localhost")
            << QStringList{"--username", "ann"} << QStringList{"http://localhost:8181",
                                                               "ws://localhost:8182/stomp",
                                                               "localhost",
                                                               "0",
                                                               "",
                                                               "ann",
                                                               "0"};
        QTest::newRow("test host") << QStringList{"--host", "test", "--username=bob"}
                                   << QStringList{"http://" ZQ_TEST_SERVER_HOST ":8181",
                                                  "ws://" ZQ_TEST_SERVER_HOST ":8182/stomp",
                                                  "test",
                                                  "0",
                                                  "",
                                                  "bob",
                                                  "0"};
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
        args.prepend("zelv-export");
        auto result = zelv::parseCliOptions(args);
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QVERIFY(result.options);
        const auto& o = *result.options;
        QCOMPARE((QStringList{o.restUrl, o.socketUrl, o.label, o.restOnly ? "1" : "0", o.outputDir,
                              o.username, o.quiet ? "1" : "0"}),
                 expected);
    }

    void rejects_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("no user") << QStringList{} << "Missing --username";
        QTest::newRow("unknown host")
            << QStringList{"--host", "prod", "--username", "a"} << "Unknown host";
        QTest::newRow("password on the command line")
            << QStringList{"--username", "a", "--password=x"} << "standard input";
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
        QTest::newRow("port out of range")
            << QStringList{"--username", "a", "--rest", "http://h:81810"}
            << "the port 81810 is not a number from 1 to 65535";
        QTest::newRow("port zero")
            << QStringList{"--username", "a", "--socket", "ws://h:0/stomp"} << "the port 0 is not";
        QTest::newRow("bad timeout")
            << QStringList{"--username", "a", "--timeout", "soon"} << "Bad --timeout";
        QTest::newRow("value missing") << QStringList{"--username"} << "Missing value";
        QTest::newRow("stray argument") << QStringList{"--username", "a", "x"} << "Unknown";
    }
    void rejects() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        args.prepend("zelv-export");
        auto result = zelv::parseCliOptions(args);
        QVERIFY(!result.options);
        QVERIFY2(result.error.startsWith(error) || result.error.contains(error),
                 qPrintable(result.error));
    }

    // A user name or password in a server URL is refused without the URL
    // (or any part of it) in the message.
    void userInfoIsNeverEchoed_data() {
        QTest::addColumn<QString>("option");
        QTest::newRow("rest") << "--rest";
        QTest::newRow("socket") << "--socket";
    }
    void userInfoIsNeverEchoed() {
        QFETCH(QString, option);
        const QString url =
            option == "--rest" ? "http://ann:s3cr3t@h:8181" : "ws://ann:s3cr3t@h:8182/stomp";
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a", option, url});
        QVERIFY(!result.options);
        QVERIFY2(result.error.contains("user name or password"), qPrintable(result.error));
        QVERIFY2(!result.error.contains("s3cr3t") && !result.error.contains("ann"),
                 qPrintable(result.error));
    }

    void timeout() {
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a"});
        QCOMPARE(result.options->timeoutSeconds, int(zelv::kDefaultSessionTimeout.count()));
        result = zelv::parseCliOptions({"zelv-export", "--username", "a", "--timeout=0"});
        QCOMPARE(result.options->timeoutSeconds, 0);
    }

    void formatAndOutput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected"); // format, stdout, compare-with, changes
        QTest::newRow("defaults") << QStringList{} << "tsv 0  ";
        QTest::newRow("csv to stdout")
            << QStringList{"--format", "csv", "--output", "-"} << "csv 1  ";
        QTest::newRow("xlsx to a file") << QStringList{"--format=xlsx"} << "xlsx 0  ";
        QTest::newRow("comparison")
            << QStringList{"--compare-with", "old.tsv", "--changes=d.tsv"} << "tsv 0 old.tsv d.tsv";
    }
    void formatAndOutput() {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a"} + args);
        QVERIFY2(result.options, qPrintable(result.error));
        const auto& o = *result.options;
        QCOMPARE(QStringList({zelv::formatName(o.format), o.toStdout ? "1" : "0", o.compareWith,
                              o.changesFile})
                     .join(' '),
                 expected);
    }

    void refusesFormatAndOutput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown format")
            << QStringList{"--format", "ods"} << "Bad --format \"ods\": use tsv, csv or xlsx";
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
            << QStringList{"--changes", "d.tsv"} << "--changes needs --compare-with";
    }
    void refusesFormatAndOutput() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        auto result = zelv::parseCliOptions(QStringList{"zelv-export", "--username", "a"} + args);
        QVERIFY(!result.options);
        QCOMPARE(result.error, error);
    }

    void help() {
        auto result = zelv::parseCliOptions({"zelv-export", "--username", "a", "--help"});
        QVERIFY(!result.options);
        QVERIFY(result.error.isEmpty());
        for (const char* word :
             {"--host", "--rest", "--socket", "--label", "--rest-only", "--output-dir", "--timeout",
              "--username", "standard input", "Error: ", "ends on its own", "--format",
              "--output -", "--compare-with", "--changes", "unique on both sides"})
            QVERIFY2(result.helpText.contains(word), word);
    }

    void password_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("present");
        QTest::newRow("line feed") << QByteArray("s3cret\nnext line\n") << "s3cret" << true;
        QTest::newRow("CR LF") << QByteArray("s3cret\r\n") << "s3cret" << true;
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
        std::fwrite(input.constData(), 1, input.size(), in);
        std::rewind(in);
        std::FILE* prompt = std::tmpfile();
        auto read = zelv::readPassword(in, prompt, "Password: ");
        QCOMPARE(read.has_value(), present);
        if (present)
            QCOMPARE(*read, password);
        QCOMPARE(std::ftell(prompt), 0L); // not a terminal: no prompt
        std::fclose(in);
        std::fclose(prompt);
    }
};

QTEST_GUILESS_MAIN(TestCliOptions)
#include "tst_cli_options.moc"
