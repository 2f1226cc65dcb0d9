// zelv-export as a script sees it: arguments, the password on standard
// input, progress on stderr, the path on stdout and the exit code.

#include "app/exporter/export_file.h"
#include "run_export.h"
#include "support/dev_server.h"

#include <QDate>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using zq::test::DevServer;

namespace {

using Outcome = zelv::test::ExportOutcome;
using zelv::test::runExport;

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QList<QByteArray> lines(const QByteArray& text) {
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

} // namespace

class TestZelvExportCli : public QObject {
    Q_OBJECT
    DevServer m_server;
    QTemporaryDir m_out;

    QStringList serverArguments() const {
        return {"--rest",       m_server.restUrl().toString(),
                "--socket",     m_server.socketUrl().toString(),
                "--output-dir", m_out.path(),
                "--username",   DevServer::kDemoUser};
    }

private slots:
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
        QFile::remove(expected);
        auto outcome =
            runExport(serverArguments() + extra, QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out, expected.toUtf8() + "\n");

        // One progress line per step, in order.
        QList<QByteArray> err = lines(outcome.err);
        QStringList prefixes{"Signing in as demo",     "Customer ZELV: ", "Users: ",
                             "Metadata definitions: ", "User groups: ",   "Writing "};
        int at = 0;
        for (const QByteArray& line : err)
            if (at < prefixes.size() && line.startsWith(prefixes[at].toUtf8()))
                ++at;
        QVERIFY2(at == prefixes.size(), outcome.err.constData());
        QVERIFY(!outcome.err.contains(DevServer::kDemoPassword));

        QByteArray content = readFile(expected);
        int users = 0;
        for (const QByteArray& line : err)
            if (line.startsWith("Users: "))
                users = line.mid(7).toInt();
        QVERIFY(users > 0);
        QCOMPARE(int(content.count('\n')), users - 1);
        QVERIFY(!content.endsWith('\n'));
        QVERIFY(!content.startsWith("\xEF\xBB\xBF"));
        for (const QByteArray& row : content.split('\n'))
            QCOMPARE(row.count('\t'), 4);
    }

    void quietLeavesOutTheProgress() {
        auto outcome = runExport(serverArguments() + QStringList{"--quiet", "--label", "quiet"},
                                 QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err, QByteArray());
        QVERIFY(outcome.out.endsWith(".tsv\n"));
    }

    void failures_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("lastLine");
        QTest::newRow("bad password")
            << QStringList{} << QByteArray("wrong\n") << 1 << QByteArray("Error: Access denied");
        QTest::newRow("no password") << QStringList{} << QByteArray() << 2
                                     << QByteArray("Error: No password on standard input");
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
        QCOMPARE(outcome.out, QByteArray());
        QList<QByteArray> err = lines(outcome.err);
        QVERIFY(!err.isEmpty());
        QCOMPARE(err.last(), lastLine);
    }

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
        QProcess process;
        process.setStandardOutputFile("/dev/full");
        process.start(ZELV_EXPORT_BINARY, serverArguments());
        QVERIFY(process.waitForStarted(10000));
        process.write(QByteArray(DevServer::kDemoPassword) + "\n");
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
    void textThatCannotBeWritten() {
        QFETCH(QString, option);
        QProcess process;
        process.setStandardOutputFile("/dev/full");
        process.start(ZELV_EXPORT_BINARY, {option});
        QVERIFY(process.waitForStarted(10000));
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 1);
    }

    void help() {
        auto outcome = runExport({"--help"}, {});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(outcome.out.startsWith("Usage: zelv-export"));
        QVERIFY(outcome.out.contains("--rest-only"));
    }
};

QTEST_GUILESS_MAIN(TestZelvExportCli)
#include "tst_zelv_export_cli.moc"
