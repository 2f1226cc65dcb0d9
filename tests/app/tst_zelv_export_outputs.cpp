// zelv-export's other outputs as a script sees them: the rows on standard
// output (and a reader that goes away), the CSV and XLSX files, and the
// comparison with an earlier export.

#include "app/exporter/row_formats.h"
#include "run_export.h"
#include "support/dev_server.h"

#include <QDate>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using zelv::test::runExport;
using zq::test::DevServer;

Q_DECLARE_METATYPE(zelv::ExportFormat)

namespace {

using zelv::test::lines;
using zelv::test::readFile;

const QByteArray kPassword = QByteArray(DevServer::kDemoPassword) + "\n";

} // namespace

class TestZelvExportOutputs : public QObject {
    Q_OBJECT
    DevServer m_server;
    QTemporaryDir m_out;

    QStringList serverArguments() const {
        return {"--rest",     m_server.restUrl().toString(),
                "--socket",   m_server.socketUrl().toString(),
                "--username", DevServer::kDemoUser};
    }
    QString fileOf(const QString& label, zelv::ExportFormat format) const {
        return m_out.filePath(zelv::exportFileName(label, QDate::currentDate(), format));
    }
    /// A TSV export into the folder; its content.
    QByteArray exportFile(const QString& label) {
        auto outcome = runExport(serverArguments() +
                                     QStringList{"--output-dir", m_out.path(), "--label", label},
                                 kPassword);
        if (outcome.exitCode != 0)
            qWarning() << outcome.err;
        return readFile(fileOf(label, zelv::ExportFormat::Tsv));
    }

private slots:
    void initTestCase() { QVERIFY2(m_server.start(), qPrintable(m_server.errorString())); }

    // The rows of the file, each as a line, and nothing else; progress stays
    // on stderr.
    void rowsToStandardOutput() {
        const QByteArray file = exportFile("piped");
        QVERIFY(file.count('\n') > 2);
        auto outcome = runExport(serverArguments() + QStringList{"--output", "-"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out, file + "\n");
        QVERIFY2(outcome.err.contains("Writing to standard output: "), outcome.err.constData());

        outcome = runExport(
            serverArguments() + QStringList{"--output=-", "--quiet", "--format", "csv"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err, QByteArray());
        QVERIFY(outcome.out.startsWith("name,region,email,groups,status\r\n"));
        QCOMPARE(outcome.out.count("\r\n"), file.count('\n') + 2);
    }

    // A reader that is gone, or an output that takes nothing: the run fails,
    // says so last, and still signs out; no signal ends it.
    void standardOutputFails_data() {
        QTest::addColumn<bool>("closed"); // else /dev/full
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("reader gone") << true << QByteArray("Broken pipe");
        QTest::newRow("device full") << false << QByteArray("No space left on device");
    }
    void standardOutputFails() {
        QFETCH(bool, closed);
        QFETCH(QByteArray, reason);
        QProcess process;
        // Standard output a pipe whose reader is gone before the first row.
        int ends[2] = {-1, -1};
        if (closed) {
            QCOMPARE(::pipe(ends), 0);
            ::close(ends[0]);
            process.setChildProcessModifier([end = ends[1]] { ::dup2(end, STDOUT_FILENO); });
        } else {
            process.setStandardOutputFile("/dev/full");
        }
        process.start(zelv::test::exportBinary(), serverArguments() + QStringList{"--output", "-"});
        if (closed)
            ::close(ends[1]);
        QVERIFY(process.waitForStarted(10000));
        process.write(kPassword);
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.contains("Signing out"), err.constData());
        QCOMPARE(lines(err).last(), "Error: Cannot write to standard output: " + reason +
                                        " (after 0 bytes; the rows there are incomplete)");
    }

    // The file name keeps its pattern with the format's extension.
    void spreadsheetFiles_data() {
        QTest::addColumn<zelv::ExportFormat>("format");
        QTest::newRow("csv") << zelv::ExportFormat::Csv;
        QTest::newRow("xlsx") << zelv::ExportFormat::Xlsx;
    }
    void spreadsheetFiles() {
        QFETCH(zelv::ExportFormat, format);
        const QString path = fileOf("sheet", format);
        auto outcome = runExport(serverArguments() + QStringList{"--output-dir", m_out.path(),
                                                                 "--label", "sheet", "--format",
                                                                 zelv::formatName(format)},
                                 kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out, path.toUtf8() + "\n");
        const QByteArray content = readFile(path);
        if (format == zelv::ExportFormat::Csv) {
            QVERIFY(content.startsWith("\xEF\xBB\xBF"
                                       "name,region,email,groups,status\r\n"));
        } else {
            QVERIFY(content.startsWith("PK"));
            QProcess unzip;
            unzip.start("unzip", {"-tq", path});
            QVERIFY(unzip.waitForFinished(60000));
            QCOMPARE(unzip.exitCode(), 0);
        }
    }

    // The earlier export with one user less, one user more and one changed.
    void comparison() {
        const QList<QByteArray> rows = lines(exportFile("now"));
        QVERIFY(rows.size() > 3);
        QList<QByteArray> earlierRows = rows.mid(1);
        QByteArray& changed = earlierRows[0];
        changed = changed.endsWith("\tinactief") ? changed.chopped(9) + "\tactief"
                                                 : changed.chopped(7) + "\tinactief";
        earlierRows.append("Nobody In Particular\tHQ\tnobody@example.invalid\t\tactief");
        const QString earlier = m_out.filePath("earlier.tsv");
        const QString changes = m_out.filePath("changes.tsv");
        {
            QFile file(earlier);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlierRows.join('\n'));
        }
        auto outcome =
            runExport(serverArguments() + QStringList{"--output", "-", "--quiet", "--compare-with",
                                                      earlier, "--changes", changes},
                      kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out, rows.join('\n') + "\n");
        QCOMPARE(outcome.err, QStringLiteral("Compared with %1: 1 new, 1 gone, 1 changed, %2 "
                                             "unchanged\n")
                                  .arg(earlier)
                                  .arg(rows.size() - 2)
                                  .toUtf8());
        QCOMPARE(lines(readFile(changes)),
                 (QList<QByteArray>{"new\t" + rows[0], "changed\t" + rows[1], "was\t" + changed,
                                    "gone\t" + earlierRows.last()}));
    }

    // A file that is no export, or a changes file that cannot be written, is
    // refused before anyone signs in.
    void comparisonRefused_data() {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("missing") << QByteArray() << QString()
                                 << QByteArray("No such file or directory");
        QTest::newRow("CSV") << QByteArray("name,region,email,groups,status\r\n") << QString()
                             << QByteArray("line 1 is not a row of an export");
        QTest::newRow("changes into a missing folder")
            << QByteArray("A\tHQ\t--\t\tactief") << "/nonexistent/changes.tsv"
            << QByteArray("Error: The folder of /nonexistent/changes.tsv does not exist");
    }
    void comparisonRefused() {
        QFETCH(QByteArray, content);
        QFETCH(QString, changes);
        QFETCH(QByteArray, error);
        const QString path = m_out.filePath("no-export.tsv");
        QFile::remove(path);
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QStringList arguments{"--compare-with", path};
        if (!changes.isEmpty())
            arguments << "--changes" << changes;
        auto outcome = runExport(serverArguments() + arguments, kPassword);
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.out, QByteArray());
        QVERIFY2(!outcome.err.contains("Signing in"), outcome.err.constData());
        QVERIFY2(lines(outcome.err).last().startsWith("Error: "), outcome.err.constData());
        QVERIFY2(outcome.err.contains(error), outcome.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestZelvExportOutputs)
#include "tst_zelv_export_outputs.moc"
