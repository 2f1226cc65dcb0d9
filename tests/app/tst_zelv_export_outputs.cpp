// zelv-export's other outputs as a script sees them: the rows on standard
// output (and a reader that goes away), the CSV and XLSX files, and the
// comparison with an earlier export (named, or the newest earlier one), and
// ndjson as jq reads it.

#include "app/export_fixture.h"
#include "app/exporter/row_formats.h"
#include "app/spreadsheet_files.h"
#include "run_export.h"
#include "support/dev_server.h"

#include <QDate>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using zelv::test::runExport;
using zq::test::DevServer;

// QTest::addColumn and QFETCH carry the format through a QVariant, which needs the type declared
// as a metatype. The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(zelv::ExportFormat)

namespace {

using zelv::test::lines;
using zelv::test::readFile;

// The newline ends the password as a line on standard input. standardOutputFails writes these
// bytes to the process itself; the other tests hand them to runExport.
const QByteArray kPassword = QByteArray(DevServer::kDemoPassword) + "\n";

// The users below point at these definitions by @rid. The property called regio here comes out as
// the column named region, so the tests look for its values in the second field of a row. User
// #40:2 lists just #20:1 and has no e-mail.
const char* kAwkwardDefinitions = R"([
    {"@rid": "#20:1", "@class": "MetadataDefinition", "name": "regio"},
    {"@rid": "#20:2", "@class": "MetadataDefinition", "name": "email"}])";
// Names that broke readers: characters XML cannot hold, astral ones, texts
// that look like escapes or formulas.
const char* kAwkwardUsers = R"([
    {"@rid": "#40:0", "customer": "#12:0", "name": "Nul\u0000Byte", "regio": "\uffff",
     "email": "a@x\ufffe", "active": 1, "metadataDefinitions": ["#20:1", "#20:2"]},
    {"@rid": "#40:1", "customer": "#12:0", "name": "=cmd|\u0027 /C calc\u0027!A0",
     "regio": "@SUM(A1:A2)*2", "email": "+31 6 12345678", "active": 0,
     "metadataDefinitions": ["#20:1", "#20:2"]},
    {"@rid": "#40:2", "customer": "#12:0", "name": "\ud83d\ude00 \u0001\u001f _x0041_",
     "regio": "-3", "active": 1, "metadataDefinitions": ["#20:1"]},
    {"@rid": "#40:3", "customer": "#12:0", "name": "\u0027=1", "regio": "-", "email": "\ufffd@x",
     "active": 1, "metadataDefinitions": ["#20:1", "#20:2"]}])";

// Groups whose names hold what a joined text cannot be cut at again.
const char* kGroupDefinitions = R"([
    {"@rid": "#20:1", "@class": "MetadataDefinition", "name": "regio"},
    {"@rid": "#20:2", "@class": "MetadataDefinition", "name": "email"}])";
// Joined with ", ", the groups of the first user give "Sales, EMEA, Ops", which cut at ", " would
// yield three names instead of two. The tab in the third name comes out of the export as a space,
// so ndjson() expects "Tab here".
const char* kCommaGroups = R"([
    {"@rid": "#30:0", "@class": "UserGroup", "name": "Sales, EMEA"},
    {"@rid": "#30:1", "@class": "UserGroup", "name": "Ops"},
    {"@rid": "#30:2", "@class": "UserGroup", "name": "Tab\u0009here"}])";
const char* kGroupUsers = R"([
    {"@rid": "#40:0", "customer": "#12:0", "name": "Anna \u0022A\u0022 \u005c", "regio": "noord",
     "email": "anna@zelv.example", "active": 1, "metadataDefinitions": ["#20:1", "#20:2"],
     "userGroups": ["#30:0", "#30:1"]},
    {"@rid": "#40:1", "customer": "#12:0", "name": "Bert\u000aB", "active": 0,
     "metadataDefinitions": ["#20:1"], "userGroups": []},
    {"@rid": "#40:2", "customer": "#12:0", "name": "Zo\u00eb", "email": "--", "active": 1,
     "metadataDefinitions": ["#20:2"], "userGroups": ["#30:2", "#30:0"]}])";

/// Each line of `ndjson` as jq -c . gives it back; empty when jq refused one.
QList<QByteArray> throughJq(const QByteArray& ndjson) {
    // The filter "." passes each value through unchanged and -c prints it on one line, so the
    // number of lines returned equals the number of values jq parsed. jq has to be on the PATH; if
    // it does not start, the result is empty and the callers' size checks fail.
    QProcess jq;
    jq.start("jq", {"-c", "."});
    if (!jq.waitForStarted(10000))
        return {};
    jq.write(ndjson);
    // jq reads until its input ends, so without this close it would keep waiting and
    // waitForFinished would run into its timeout.
    jq.closeWriteChannel();
    // A timeout and a parse error are treated alike: what jq managed to print before the bad line
    // is dropped, so a partly valid output cannot pass for a shorter valid one.
    if (!jq.waitForFinished(30000) || jq.exitCode() != 0) {
        qWarning() << jq.readAllStandardError();
        return {};
    }
    return lines(jq.readAllStandardOutput());
}

/// Renames an export of today into one of `days` from today, and dates it
/// `days` days back too.
QString redate(const QString& path, int days) {
    // The path must carry today's date in its file name, as exportFileName writes it. With days =
    // -7 that date text is replaced by the one a week earlier; the rest of the name and the folder
    // stay the same, so the file still looks like an export of the same label.
    const QDate today = QDate::currentDate();
    QString name = QFileInfo(path).fileName();
    name.replace(today.toString("yyyy-MM-dd"), today.addDays(days).toString("yyyy-MM-dd"));
    const QString to = QFileInfo(path).dir().filePath(name);
    // QFile::rename does not overwrite, so a file already at the target would make it fail.
    QFile::remove(to);
    QFile::rename(path, to);
    QFile file(to);
    // setFileTime works on an open file. ReadWrite keeps the content, where WriteOnly alone would
    // truncate it.
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::currentDateTime().addDays(days),
                         QFileDevice::FileModificationTime);
    // The new path is handed back because the tests look for it in the program's "Compared with"
    // message and check that the file is still there.
    return to;
}

} // namespace

/// A dev server whose users belong to groups with ", " in their names, and
/// zelv-export's arguments for it.
struct CommaGroupsServer {
    // Declared before the server so that it is destroyed after it: members go in reverse order,
    // and the folder with the data set outlives the server that was given it.
    QTemporaryDir data;
    DevServer server;

    // Writes the data set into the temporary folder and hands it to the server before starting it.
    // On false the callers print server.errorString().
    bool start() {
        server.setDataSet(zelv::test::writeDataSet(data.path(), kGroupDefinitions, kCommaGroups,
                                                   kGroupUsers, "#40:0"));
        return server.start();
    }
    // Leaves the destination open: callers append --output-dir or "--output -", and a format or
    // columns if they want them. --quiet is included, which is why ndjson() can demand an empty
    // standard error.
    QStringList arguments(const QString& label) const {
        return {"--rest",     server.restUrl().toString(),
                "--socket",   server.socketUrl().toString(),
                "--username", DevServer::kDemoUser,
                "--label",    label,
                "--quiet"};
    }
};

// The tests run zelv-export as a process against a dev server and judge its exit code, standard
// output, standard error and files. Most expected values are not spelled out: a plain TSV export
// is taken first, and the other formats and comparisons are measured against its rows. m_server
// serves the sample data to the tests that need no special users; the others start a server of
// their own. Exit code 1 stands for a run that failed, 2 for wrong usage.
class TestZelvExportOutputs : public QObject {
    Q_OBJECT
    DevServer m_server;
    // Shared by the tests and kept until the object goes, so files from one test are still there
    // in the next. Distinct labels such as "piped", "sheet" and "awkward" keep them from
    // overwriting each other; tests that depend on what else lies in the folder make their own.
    QTemporaryDir m_out;

    // --quiet is left out on purpose for the tests that look for progress lines such as "Signing
    // out"; tests that want a silent run add it themselves.
    QStringList serverArguments() const {
        return {"--rest",     m_server.restUrl().toString(),
                "--socket",   m_server.socketUrl().toString(),
                "--username", DevServer::kDemoUser};
    }
    // Builds the name with the program's own exportFileName and today's date, so the expected path
    // follows the naming pattern instead of repeating it here.
    QString fileOf(const QString& label, zelv::ExportFormat format) const {
        return m_out.filePath(zelv::exportFileName(label, QDate::currentDate(), format));
    }
    /// A TSV export into the folder; its content.
    QByteArray exportFile(const QString& label) {
        // A failed run is just warned about, since QVERIFY leaves through a bare return and does
        // not fit a method that gives back a value. Callers that depend on the content check the
        // number of rows.
        auto outcome = runExport(serverArguments() +
                                     QStringList{"--output-dir", m_out.path(), "--label", label},
                                 kPassword);
        if (outcome.exitCode != 0)
            qWarning() << outcome.err;
        return readFile(fileOf(label, zelv::ExportFormat::Tsv));
    }

private slots:
    // QTest runs this once before the other slots and skips them if it fails, so they can take a
    // running m_server for granted.
    void initTestCase() { QVERIFY2(m_server.start(), qPrintable(m_server.errorString())); }

    // The rows of the file, each as a line, and nothing else; progress stays
    // on stderr.
    void rowsToStandardOutput() {
        const QByteArray file = exportFile("piped");
        // Rows are separated by newlines with none after the last, so n rows hold n - 1 of them.
        // More than 2 means at least 4 rows.
        QVERIFY(file.count('\n') > 2);
        auto outcome = runExport(serverArguments() + QStringList{"--output", "-"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        // The one difference between the two outputs: on standard output the last row ends in a
        // newline as well, so that line-based tools see it as complete.
        QCOMPARE(outcome.out, file + "\n");
        QVERIFY2(outcome.err.contains("Writing to standard output: "), outcome.err.constData());

        // Also covers the spelling with an equals sign. With --quiet nothing at all may appear on
        // standard error.
        outcome = runExport(
            serverArguments() + QStringList{"--output=-", "--quiet", "--format", "csv"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err, QByteArray());
        // The header starts at the first byte: on standard output the CSV has no byte order mark,
        // unlike the CSV file that spreadsheetFiles checks.
        QVERIFY(outcome.out.startsWith("name,region,email,groups,status\r\n"));
        // The TSV of n rows holds n - 1 newlines, the CSV n + 1 line ends: one for the header and
        // one per row. With 5 rows that is 4 against 6, hence the + 2.
        QCOMPARE(outcome.out.count("\r\n"), file.count('\n') + 2);
    }

    // A reader that is gone, or an output that takes nothing: the run fails,
    // says so last, and still signs out; no signal ends it.
    void standardOutputFails_data() {
        QTest::addColumn<bool>("closed"); // else /dev/full
        QTest::addColumn<QByteArray>("reason");
        // These reasons are the system's texts for EPIPE and ENOSPC, which the program passes on
        // in its last line.
        QTest::newRow("reader gone") << true << QByteArray("Broken pipe");
        QTest::newRow("device full") << false << QByteArray("No space left on device");
    }
    void standardOutputFails() {
        QFETCH(bool, closed);
        QFETCH(QByteArray, reason);
        // A QProcess of its own instead of runExport, because the child's standard output has to
        // be replaced before the program starts.
        QProcess process;
        // Standard output a pipe whose reader is gone before the first row.
        int ends[2] = {-1, -1};
        if (closed) {
            // The read end is closed before the child exists, so the child cannot inherit it
            // either. An open copy anywhere would count as a reader, and the writes would then
            // succeed until the pipe filled.
            QCOMPARE(::pipe(ends), 0);
            ::close(ends[0]);
            // Runs in the child between fork and exec, after QProcess has set up its own channels,
            // so the broken pipe replaces the standard output QProcess made. Code here should stay
            // limited to async-signal-safe calls such as dup2.
            process.setChildProcessModifier([end = ends[1]] { ::dup2(end, STDOUT_FILENO); });
        } else {
            // Writes to /dev/full fail with ENOSPC, which gives a full disk without having to fill
            // one.
            process.setStandardOutputFile("/dev/full");
        }
        process.start(zelv::test::exportBinary(), serverArguments() + QStringList{"--output", "-"});
        if (closed)
            ::close(ends[1]);
        QVERIFY(process.waitForStarted(10000));
        process.write(kPassword);
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        // A process ended by SIGPIPE would show up as CrashExit. A normal exit proves that the
        // failed write came back to the program as an error it could handle.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray err = process.readAllStandardError();
        // The failure comes after the sign-in, so the session must still be closed although no row
        // could be delivered.
        QVERIFY2(err.contains("Signing out"), err.constData());
        // The message has to be the very last line, after the sign-out, where a script or a person
        // looks first. Zero bytes, because not even the first write got through.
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
        // Standard output carries nothing but the path of the file written, so a script can take
        // it as it is.
        QCOMPARE(outcome.out, path.toUtf8() + "\n");
        const QByteArray content = readFile(path);
        if (format == zelv::ExportFormat::Csv) {
            // The file starts with the UTF-8 byte order mark, by which spreadsheet apps recognise
            // the encoding. The header must follow it directly.
            QVERIFY(content.startsWith("\xEF\xBB\xBF"
                                       "name,region,email,groups,status\r\n"));
        } else {
            // An XLSX file is a ZIP archive, and those start with the letters PK. unzip -t then
            // reads the entries and checks their checksums, with exit code 0 when they hold.
            QVERIFY(content.startsWith("PK"));
            QProcess unzip;
            unzip.start("unzip", {"-tq", path});
            QVERIFY(unzip.waitForFinished(60000));
            QCOMPARE(unzip.exitCode(), 0);
        }
    }

    // Users with names no reader expects, in every format: the workbook is
    // well-formed and its cells decode to the TSV fields; CSV cells that a
    // spreadsheet app would run are neutralised and read back as the fields,
    // and --csv-raw writes the fields as they are.
    void awkwardNamesInEveryFormat() {
        QTemporaryDir data;
        DevServer server;
        server.setDataSet(zelv::test::writeDataSet(data.path(), kAwkwardDefinitions, "[]",
                                                   kAwkwardUsers, "#40:0"));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // The same label and folder serve the four runs below. The two CSV runs write to the same
        // path, which works because run() reads the file back before the next run replaces it.
        const QStringList common{"--rest",       server.restUrl().toString(),
                                 "--socket",     server.socketUrl().toString(),
                                 "--username",   DevServer::kDemoUser,
                                 "--output-dir", m_out.path(),
                                 "--label",      "awkward",
                                 "--quiet"};
        // Runs the export and returns the file it should have written. The format is passed apart
        // from the arguments because it decides the extension to look for; it has to agree with
        // the --format in `more`.
        const auto run = [&](const QStringList& more, zelv::ExportFormat format) {
            auto outcome = runExport(common + more, kPassword);
            if (outcome.exitCode != 0)
                qWarning() << outcome.err;
            return readFile(fileOf("awkward", format));
        };
        const QByteArray tsv = run({}, zelv::ExportFormat::Tsv);
        // The TSV is the yardstick for the other formats, so first make sure the odd characters
        // got into it unharmed. The explicit length 8 is needed because the name holds a NUL, at
        // which a plain literal would end. U+FFFF is EF BF BF in UTF-8, U+FFFE is EF BF BE, and
        // the surrogate pair d83d de00 becomes the four bytes F0 9F 98 80.
        for (const QByteArray& awkward :
             {QByteArray("Nul\0Byte", 8), QByteArray("\xEF\xBF\xBF"), QByteArray("\xEF\xBF\xBE"),
              QByteArray("\xF0\x9F\x98\x80 \x01\x1f _x0041_"), QByteArray("=cmd|")})
            QVERIFY2(tsv.contains(awkward), tsv.constData());
        zelv::test::Rows fields;
        for (const QByteArray& line : tsv.split('\n'))
            fields.append(line.split('\t'));
        // Four users, four rows: no control character in a name was taken for a row separator.
        QCOMPARE(fields.size(), 4);
        // The TSV file has no header row, whereas CSV and XLSX do, so it is put in front here.
        const zelv::test::Rows expected =
            zelv::test::Rows{{"name", "region", "email", "groups", "status"}} + fields;

        for (bool raw : {false, true}) {
            const QByteArray csv = run(raw ? QStringList{"--format", "csv", "--csv-raw"}
                                           : QStringList{"--format", "csv"},
                                       zelv::ExportFormat::Csv);
            QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
            QString error;
            // mid(3) skips the three bytes of the byte order mark, which would otherwise end up in
            // the first header cell.
            zelv::test::Rows cells = zelv::test::readCsv(csv.mid(3), error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            if (!raw)
                for (auto& row : cells)
                    for (auto& cell : row) {
                        // Checked on the cell as it stands in the file, before csvCellValue undoes
                        // the protection: the decoded name "=cmd|..." is a formula again and would
                        // fail here.
                        QVERIFY2(!zelv::test::runsAsFormula(cell), cell.constData());
                        cell = QByteArray::fromStdString(
                            std::string(zelv::csvCellValue(cell.toStdString())));
                    }
            // After decoding, or directly with --csv-raw, the cells must equal the TSV fields.
            // That includes the name '=1, whose apostrophe belongs to the user's name and may not
            // be lost as if it were protection.
            QCOMPARE(cells, expected);
        }

        // The returned bytes are not needed, as readWorkbook opens the file itself.
        run({"--format", "xlsx"}, zelv::ExportFormat::Xlsx);
        const QList<zelv::test::Sheet> sheets =
            zelv::test::readWorkbook(fileOf("awkward", zelv::ExportFormat::Xlsx));
        QCOMPARE(sheets.size(), 1);
        QVERIFY2(sheets[0].problems.isEmpty(), qPrintable(sheets[0].problems));
        // Covers the escaping both ways: the control characters must survive the XML, and the
        // literal text _x0041_ must come back as it is and not as the letter A it would decode to.
        QCOMPARE(sheets[0].rows, expected);
    }

    // The earlier export with one user less, one user more and one changed.
    void comparison() {
        const QList<QByteArray> rows = lines(exportFile("now"));
        QVERIFY(rows.size() > 3);
        // Dropping rows[0] from the earlier file is what makes that user new to this run.
        QList<QByteArray> earlierRows = rows.mid(1);
        QByteArray& changed = earlierRows[0];
        // Flips the status of one user. The tab is part of the match because "inactief" itself
        // ends in "actief"; it makes the lengths 9 and 7.
        changed = changed.endsWith("\tinactief") ? changed.chopped(9) + "\tactief"
                                                 : changed.chopped(7) + "\tinactief";
        earlierRows.append("Nobody In Particular\tHQ\tnobody@example.invalid\t\tactief");
        const QString earlier = m_out.filePath("earlier.tsv");
        const QString changes = m_out.filePath("changes.tsv");
        {
            // The inner block closes the file, and so flushes it, before the program reads it. The
            // other tests that write an earlier export do the same.
            QFile file(earlier);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlierRows.join('\n'));
        }
        auto outcome =
            runExport(serverArguments() + QStringList{"--output", "-", "--quiet", "--compare-with",
                                                      earlier, "--changes", changes},
                      kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        // The comparison leaves the rows on standard output alone; the counts go to standard
        // error, and do so despite --quiet.
        QCOMPARE(outcome.out, rows.join('\n') + "\n");
        // Of the rows of this run one is new and one is changed, which leaves size - 2 unchanged:
        // with 5 rows, 3. The user who is gone is not among them.
        QCOMPARE(outcome.err, QStringLiteral("Compared with %1: 1 new, 1 gone, 1 changed, %2 "
                                             "unchanged\n")
                                  .arg(earlier)
                                  .arg(rows.size() - 2)
                                  .toUtf8());
        // The changes file names the kind of change and the differing fields before the columns of
        // the user. A changed user takes two lines, the present row and then the former one marked
        // "was". The fields column is empty for new and gone users.
        QCOMPARE(lines(readFile(changes)),
                 (QList<QByteArray>{"change\tfields\tname\tregion\temail\tgroups\tstatus",
                                    "new\t\t" + rows[0], "changed\tstatus\t" + rows[1],
                                    "was\tstatus\t" + changed, "gone\t\t" + earlierRows.last()}));
    }

    // The same users served in the reverse order, namesakes among them,
    // against an earlier export in each format: nobody new, gone or changed.
    void reverseOrderComparesEqual_data() {
        QTest::addColumn<zelv::ExportFormat>("format");
        QTest::newRow("tsv") << zelv::ExportFormat::Tsv;
        QTest::newRow("csv") << zelv::ExportFormat::Csv;
        QTest::newRow("xlsx") << zelv::ExportFormat::Xlsx;
    }
    void reverseOrderComparesEqual() {
        QFETCH(zelv::ExportFormat, format);
        // Starts from the sample data so that ordinary users are compared too, and adds the
        // difficult ones to them.
        QJsonObject data = QJsonDocument::fromJson(readFile(DevServer::sampleDataSet())).object();
        QJsonArray users = data.value("users").toArray();
        // The @rid stays unique because users grows with each call and its size is part of the
        // number. The e-mail's definition is listed just when there is an e-mail, so the others
        // count as users without one.
        const auto add = [&users](const QString& name, const QString& regio, const QString& email,
                                  const QString& group) {
            QJsonObject user{{"@rid", QString("#40:%1").arg(1000 + users.size())},
                             {"@class", "User"},
                             {"customer", "#12:0"},
                             {"name", name},
                             {"regio", regio},
                             {"active", 1},
                             {"userGroups", QJsonArray{group}}};
            QJsonArray definitions{"#20:0"};
            if (!email.isEmpty()) {
                user.insert("email", email);
                definitions.append("#20:1");
            }
            user.insert("metadataDefinitions", definitions);
            users.append(user);
        };
        // Three users with the same name and region and no e-mail, differing in their group alone.
        // Name and region cannot tell them apart, so a comparison that paired them in the order
        // served would report changes once the order is reversed.
        for (const char* group : {"#30:0", "#30:1", "#30:2"})
            add("Jan Jansen", "noord", {}, group);                   // namesakes without an e-mail
        add("Jan Jansen", "noord", "gedeeld@zelv.example", "#30:0"); // one e-mail, two users
        // The same address as the line above in capitals, and again the group is what differs:
        // pairing these two wrongly would show up as a change.
        add("Jan Jansen", "noord", "GEDEELD@zelv.example", "#30:1");
        // Values that CSV writes in a protected form and XLSX has to escape. If reading the
        // earlier file did not undo that, these users would be reported as changed.
        add("=HYPERLINK(\"http://x\")", "+31 6", "@SUM(1)", "#30:0");
        add("-min, \"komma\"", "_x0041_", "x@zelv.example", "#30:1");
        data.insert("users", users);
        const QString forward = m_out.filePath("forward.json");
        QFile(forward).remove();
        {
            QFile file(forward);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(data).toJson());
        }
        QJsonArray reversed;
        // The condition tests i and then lowers it, so the body sees size - 1 down to 0, and an
        // empty array gives no pass at all.
        for (qsizetype i = users.size(); i-- > 0;)
            reversed.append(users[i]);
        data.insert("users", reversed);
        const QString backward = m_out.filePath("backward.json");
        {
            QFile file(backward);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(data).toJson());
        }

        // formatName is found without its namespace because its argument is of a type from zelv.
        const QString name = formatName(format);
        const QString earlier = m_out.filePath("forward-" + name);
        QString rows;
        {
            // This server lives in a block of its own, so it is gone before the one with the
            // reversed users starts.
            DevServer server;
            server.setDataSet(forward);
            QVERIFY2(server.start(), qPrintable(server.errorString()));
            const QStringList arguments{"--rest",       server.restUrl().toString(),
                                        "--socket",     server.socketUrl().toString(),
                                        "--label",      "fwd",
                                        "--output-dir", m_out.path(),
                                        "--format",     name,
                                        "--username",   DevServer::kDemoUser,
                                        "--quiet"};
            auto outcome = runExport(arguments, kPassword);
            QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
            // Under a name that says nothing of its format.
            QFile::remove(earlier);
            // The rename also takes the file away from the name the program gave it, so it must
            // tell TSV, CSV and XLSX apart by the content.
            QVERIFY(QFile::rename(fileOf("fwd", format), earlier));
        }
        DevServer server;
        server.setDataSet(backward);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QString changes = m_out.filePath("changes-" + name);
        auto outcome =
            runExport({"--rest", server.restUrl().toString(), "--socket",
                       server.socketUrl().toString(), "--username", DevServer::kDemoUser,
                       "--output", "-", "--quiet", "--compare-with", earlier, "--changes", changes},
                      kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        const qsizetype count = lines(outcome.out).size();
        QCOMPARE(count, users.size() - 1); // the ACME user is another customer's
        // Unchanged equals the number of rows written: each user found a partner, namesakes
        // included.
        QCOMPARE(outcome.err,
                 QStringLiteral("Compared with %1: 0 new, 0 gone, 0 changed, %2 unchanged\n")
                     .arg(earlier)
                     .arg(count)
                     .toUtf8());
        // With nothing to report the changes file is still written and holds just its header. Its
        // name has no extension, and it is TSV whichever format the earlier export has;
        // comparisonWithColumns gets CSV from a name ending in .csv.
        QCOMPARE(readFile(changes), "change\tfields\tname\tregion\temail\tgroups\tstatus\n");
    }

    // ndjson, on standard output and in its file: jq reads every line, one
    // object per user, field for field the TSV row, the groups as the array
    // of their names (one holding ", " stays one) and null for no e-mail.
    void ndjson() {
        CommaGroupsServer commaGroups;
        QVERIFY2(commaGroups.start(), qPrintable(commaGroups.server.errorString()));
        const QStringList common = commaGroups.arguments("json");
        // A TSV run over the same users supplies the values the objects are checked against.
        auto outcome = runExport(common + QStringList{"--output-dir", m_out.path()}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        const QList<QByteArray> tsv = lines(readFile(fileOf("json", zelv::ExportFormat::Tsv)));
        // Three rows for three users: the line break in Bert's name did not become a row break.
        QCOMPARE(tsv.size(), 3);

        outcome = runExport(common + QStringList{"--format", "ndjson", "--output", "-"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err, QByteArray());
        const QByteArray piped = outcome.out;
        const QList<QByteArray> objects = throughJq(piped);
        QCOMPARE(objects.size(), tsv.size());
        // Counted in the raw output, because jq would also accept an object spread over several
        // lines. One newline per user means one line each, the last one ended as well.
        QCOMPARE(piped.count('\n'), tsv.size());
        // In the order of the rows. The second user has an empty array, not one that holds an
        // empty name.
        const QList<QStringList> groups{{"Sales, EMEA", "Ops"}, {}, {"Tab here", "Sales, EMEA"}};
        for (qsizetype i = 0; i < objects.size(); ++i) {
            const QJsonObject user = QJsonDocument::fromJson(objects[i]).object();
            QCOMPARE(user.keys().size(), 5);
            const QList<QByteArray> row = tsv[i].split('\t');
            QCOMPARE(user["name"].toString().toUtf8(), row[0]);
            QCOMPARE(user["region"].toString().toUtf8(), row[1]);
            // A TSV row shows "--" for no e-mail, where ndjson has null. The user at index 2
            // really has "--" as e-mail and must keep it as a string, which the TSV row alone
            // could not show.
            if (row[2] == "--" && i != 2)
                QVERIFY(user["email"].isNull());
            else
                QCOMPARE(user["email"].toString().toUtf8(), row[2]);
            QStringList names;
            for (const QJsonValue& name : user["groups"].toArray())
                names.append(name.toString());
            QCOMPARE(names, groups[i]);
            // Ties the array to the TSV, whose groups field is the same names joined with ", ".
            QCOMPARE(names.join(", ").toUtf8(), row[3]);
            QCOMPARE(user["status"].toString().toUtf8(), row[4]);
        }

        // The file: named like the others, the same lines.
        outcome = runExport(
            common + QStringList{"--format", "ndjson", "--output-dir", m_out.path()}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        const QString path = fileOf("json", zelv::ExportFormat::Ndjson);
        QVERIFY(path.endsWith(".ndjson"));
        QCOMPARE(outcome.out, path.toUtf8() + "\n");
        // Byte for byte what was piped, so the ndjson file ends in a newline, which the TSV file
        // does not.
        QCOMPARE(readFile(path), piped);
    }

    // --columns email,name writes those two columns, in that order, in every
    // format: no header in TSV, the header row and autofilter of the two in
    // CSV and XLSX, objects of those two keys in ndjson.
    void columnsInEveryFormat_data() {
        QTest::addColumn<zelv::ExportFormat>("format");
        QTest::newRow("tsv") << zelv::ExportFormat::Tsv;
        QTest::newRow("csv") << zelv::ExportFormat::Csv;
        QTest::newRow("xlsx") << zelv::ExportFormat::Xlsx;
        QTest::newRow("ndjson") << zelv::ExportFormat::Ndjson;
    }
    void columnsInEveryFormat() {
        QFETCH(zelv::ExportFormat, format);
        QTemporaryDir folder;
        CommaGroupsServer groups;
        QVERIFY2(groups.start(), qPrintable(groups.server.errorString()));
        const QStringList common =
            groups.arguments("columns") + QStringList{"--output-dir", folder.path()};
        // A full TSV run comes first; the expected rows are cut from it and so do not depend on
        // --columns.
        auto outcome = runExport(common, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        const QString tsvPath =
            folder.filePath(zelv::exportFileName("columns", QDate::currentDate(),
                                                 zelv::ExportFormat::Tsv));
        zelv::test::Rows expected;
        for (const QByteArray& line : lines(readFile(tsvPath))) {
            const QList<QByteArray> fields = line.split('\t');
            // The full row is name, region, email, groups, status, so index 2 is the e-mail and 0
            // the name, here in the order asked for.
            expected.append({fields[2], fields[0]});
        }
        QCOMPARE(expected.size(), 3);
        // In the TSV case the next run writes to this same path. With the old file gone, a run
        // that wrote nothing cannot pass on its content.
        QFile::remove(tsvPath);

        outcome = runExport(common + QStringList{"--format", zelv::formatName(format),
                                                 "--columns", "email,name"},
                            kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        const QString path =
            folder.filePath(zelv::exportFileName("columns", QDate::currentDate(), format));
        const QByteArray content = readFile(path);
        const zelv::test::Rows header{{"email", "name"}};
        switch (format) {
        case zelv::ExportFormat::Tsv: {
            zelv::test::Rows rows;
            // Splitting without dropping a last empty piece also proves that there is neither a
            // header nor a newline after the last row: either would give a fourth row.
            for (const QByteArray& line : content.split('\n'))
                rows.append(line.split('\t'));
            QCOMPARE(rows, expected);
            break;
        }
        case zelv::ExportFormat::Csv: {
            QVERIFY(content.startsWith("\xEF\xBB\xBF"));
            QString error;
            const zelv::test::Rows rows = zelv::test::readCsv(content.mid(3), error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(rows, header + expected);
            break;
        }
        case zelv::ExportFormat::Xlsx: {
            const QList<zelv::test::Sheet> sheets = zelv::test::readWorkbook(path);
            QCOMPARE(sheets.size(), 1);
            const zelv::test::Sheet& sheet = sheets[0];
            QVERIFY2(sheet.problems.isEmpty(), qPrintable(sheet.problems));
            zelv::test::Rows rows;
            for (const QList<QByteArray>& row : sheet.rows) {
                // A row may come back with more cells than the two columns asked for. Those must
                // be empty, and are cut off so the rest compares with the two expected fields.
                for (qsizetype c = 2; c < row.size(); ++c)
                    QVERIFY2(row[c].isEmpty(), row[c].constData());
                rows.append(row.mid(0, 2));
            }
            QCOMPARE(rows, header + expected);
            // Two columns make A to B; the header and three users make rows 1 to 4.
            QCOMPARE(sheet.autoFilter, QStringLiteral("A1:B4"));
            QCOMPARE(sheet.columnsWithWidth, 2);
            QCOMPARE(sheet.pane, QStringLiteral("1 frozen"));
            break;
        }
        case zelv::ExportFormat::Ndjson: {
            const QList<QByteArray> objects = throughJq(content);
            QCOMPARE(objects.size(), expected.size());
            for (qsizetype i = 0; i < objects.size(); ++i) {
                // jq keeps the keys in the order of the line.
                QVERIFY2(objects[i].startsWith("{\"email\":"), objects[i].constData());
                const QJsonObject user = QJsonDocument::fromJson(objects[i]).object();
                QCOMPARE(user.keys(), (QStringList{"email", "name"}));
                // Bert's expected field is the "--" of the TSV row, which ndjson writes as null.
                // The third user's e-mail is "--" itself and goes through the comparison below.
                if (i == 1) // Bert has no e-mail
                    QVERIFY(user["email"].isNull());
                else
                    QCOMPARE(user["email"].toString().toUtf8(), expected[i][0]);
                QCOMPARE(user["name"].toString().toUtf8(), expected[i][1]);
            }
            break;
        }
        }
    }

    // A comparison between exports of different columns compares the
    // columns both have; the changes file shows the columns of this run's
    // file. A full earlier export with one status changed against a CSV run
    // of name, region and status finds that change; an earlier export of
    // some columns against a full run sees no change in the columns it lacks.
    void comparisonWithColumns() {
        QTemporaryDir folder;
        CommaGroupsServer groups;
        QVERIFY2(groups.start(), qPrintable(groups.server.errorString()));
        const QStringList common =
            groups.arguments("cols") + QStringList{"--output-dir", folder.path()};
        const auto file = [&folder](zelv::ExportFormat format) {
            return folder.filePath(zelv::exportFileName("cols", QDate::currentDate(), format));
        };
        auto outcome = runExport(common, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        const QList<QByteArray> rows = lines(readFile(file(zelv::ExportFormat::Tsv)));
        QCOMPARE(rows.size(), 3);
        const QList<QByteArray> anna = rows[0].split('\t');
        // The status Anna does not have now, so that the earlier file differs from this run in
        // that one field.
        const QByteArray oldStatus = anna[4] == "actief" ? "inactief" : "actief";

        const QString earlier = folder.filePath("earlier.tsv");
        {
            QList<QByteArray> earlierRows = rows;
            // Her name holds quotes and a backslash, which TSV leaves as they are, so the fields
            // can be joined again without any quoting.
            earlierRows[0] = QList<QByteArray>{anna[0], anna[1], anna[2], anna[3], oldStatus}.join('\t');
            QFile out(earlier);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(earlierRows.join('\n'));
        }
        const QString changes = folder.filePath("changes.csv");
        // This run has no e-mail column, so the users have to be matched by name and region, which
        // the two sides share.
        outcome = runExport(common + QStringList{"--format", "csv", "--columns",
                                                 "name,region,status", "--compare-with", earlier,
                                                 "--changes", changes},
                            kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        // Three users in total: Anna changed, the other two the same. The e-mails and groups
        // missing from this run's columns do not count as a difference.
        QCOMPARE(outcome.err,
                 QStringLiteral("Compared with %1: 0 new, 0 gone, 1 changed, 2 unchanged\n")
                     .arg(earlier)
                     .toUtf8());
        const QByteArray text = readFile(changes);
        QVERIFY(text.startsWith("\xEF\xBB\xBF"));
        QString error;
        // The name changes.csv makes it a CSV file with its byte order mark. The "changed" line
        // has the present status and the "was" line the earlier one, and both show the three
        // columns of this run, not the five of the earlier export.
        QCOMPARE(zelv::test::readCsv(text.mid(3), error),
                 (zelv::test::Rows{{"change", "fields", "name", "region", "status"},
                                   {"changed", "status", anna[0], anna[1], anna[4]},
                                   {"was", "status", anna[0], anna[1], oldStatus}}));
        QVERIFY2(error.isEmpty(), qPrintable(error));

        // The CSV of those columns as the earlier export of a full run: the
        // e-mails and groups it lacks are no change.
        const QString partial = folder.filePath("partial.csv");
        // Moves the CSV of three columns out of the way and makes it the earlier side. It has no
        // e-mail either, so name and region do the matching again.
        QVERIFY(QFile::rename(file(zelv::ExportFormat::Csv), partial));
        const QString tsvChanges = folder.filePath("changes.tsv");
        outcome = runExport(common + QStringList{"--compare-with", partial, "--changes",
                                                 tsvChanges},
                            kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err,
                 QStringLiteral("Compared with %1: 0 new, 0 gone, 0 changed, 3 unchanged\n")
                     .arg(partial)
                     .toUtf8());
        // The columns follow this run's file, so all five are in the header although the earlier
        // export has three.
        QCOMPARE(lines(readFile(tsvChanges)),
                 QList<QByteArray>{"change\tfields\tname\tregion\temail\tgroups\tstatus"});
    }

    // --compare-with-last compares with yesterday's export rather than last
    // week's, writes the changes beside today's; without an earlier export
    // the run goes on and says so. Both comparisons at once are wrong usage.
    void comparisonWithTheLast() {
        // A folder of its own matters here: --compare-with-last picks its file from what lies in
        // the output folder, so exports left by other tests must not be there.
        QTemporaryDir folder;
        const QStringList arguments =
            serverArguments() + QStringList{"--output-dir", folder.path(), "--label", "weekly",
                                            "--quiet", "--compare-with-last", "--dated-changes",
                                            "--changes-summary"};
        const QString today = folder.filePath(
            zelv::exportFileName("weekly", QDate::currentDate(), zelv::ExportFormat::Tsv));
        const QString changes = folder.filePath(
            "ZELV-changes-weekly-" + QDate::currentDate().toString("yyyy-MM-dd") + ".tsv");

        // The first run meets an empty folder. Having nothing to compare with is not an error, so
        // the exit code stays 0 and the export is written.
        auto outcome = runExport(arguments, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err, QByteArray("No earlier export to compare with\n"));
        // Nothing compared: no counts, only the path.
        QCOMPARE(outcome.out, today.toUtf8() + "\n");
        QVERIFY(!QFile::exists(changes));
        const QList<QByteArray> rows = lines(readFile(today));
        QVERIFY(rows.size() > 3);

        // Last week's file has one user less, yesterday's one user more.
        {
            // Reuses the real export as material: without its first row it becomes last week's
            // file once redate has moved it.
            QFile file(today);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(rows.mid(1).join('\n'));
        }
        const QString lastWeek = redate(today, -7);
        {
            QFile file(today);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Yesterday's file holds the present rows plus one user called Extra, with "--" for no
            // e-mail and an empty groups field.
            file.write((rows + QList<QByteArray>{"Extra\tHQ\t--\t\tactief"}).join('\n'));
        }
        const QString yesterday = redate(today, -1);
        // Today's own earlier file is what this run replaces: not compared with.
        {
            QFile file(today);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("Only\tHQ\t--\t\tactief");
        }
        // The counts tell which file was chosen. Yesterday's gives 0 new and 1 gone; last week's
        // would give 1 new and 0 gone; today's old file would make "Only" the one that is gone.
        outcome = runExport(arguments, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.err,
                 QStringLiteral("Compared with %1: 0 new, 1 gone, 0 changed, %2 unchanged\n")
                     .arg(yesterday)
                     .arg(rows.size())
                     .toUtf8());
        // A script reads two lines: the path first, then the counts in a fixed key=value form.
        QCOMPARE(outcome.out, today.toUtf8() + "\n" +
                                  QStringLiteral("changes new=0 gone=1 changed=0 unchanged=%1\n")
                                      .arg(rows.size())
                                      .toUtf8());
        QCOMPARE(lines(readFile(changes)),
                 (QList<QByteArray>{"change\tfields\tname\tregion\temail\tgroups\tstatus",
                                    "gone\t\tExtra\tHQ\t--\t\tactief"}));
        // The run has replaced the made-up file of today with the real rows, and left last week's
        // where it was.
        QCOMPARE(lines(readFile(today)), rows);
        QVERIFY(QFile::exists(lastWeek));

        outcome = runExport(serverArguments() + QStringList{"--compare-with", lastWeek,
                                                            "--compare-with-last"},
                            kPassword);
        // Wrong usage ends with 2, where a run that fails ends with 1.
        QCOMPARE(outcome.exitCode, 2);
        QVERIFY2(lines(outcome.err).last().startsWith(
                     "Error: --compare-with and --compare-with-last exclude each other"),
                 outcome.err.constData());
    }

    // A file that is no export, or a changes file that cannot be written, is
    // refused before anyone signs in.
    void comparisonRefused_data() {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("missing") << QByteArray() << QString()
                                 << QByteArray("No such file or directory");
        // The bytes are a UTF-16 byte order mark and two characters, A and a tab. The explicit
        // length 6 is needed because of the zero bytes among them.
        QTest::newRow("UTF-16") << QByteArray("\xFF\xFE\x41\x00\x09\x00", 6) << QString()
                                << QByteArray("is not an export of this program (UTF-16 text): "
                                              "expected a TSV file");
        QTest::newRow("a FIFO, which would block")
            << QByteArray("FIFO") << QString() << QByteArray("it is a FIFO, not a regular file");
        QTest::newRow("changes into a missing folder")
            << QByteArray("A\tHQ\t--\t\tactief") << "/nonexistent/changes.tsv"
            << QByteArray("Error: Cannot write the changes to /nonexistent/changes.tsv: The "
                          "output folder /nonexistent does not exist");
        // The "." stands for the output folder and is replaced by its path in comparisonRefused.
        QTest::newRow("changes onto a folder")
            << QByteArray("A\tHQ\t--\t\tactief") << "." << QByteArray("is not a regular file");
        // The header is recognised, so this is an export of chosen columns, but groups and status
        // cannot identify a user.
        QTest::newRow("columns without what users are matched by")
            << QByteArray("groups,status\r\nOps,actief\r\n") << QString()
            << QByteArray("has the columns groups, status and this one name, region, email, "
                          "groups, status: a comparison needs the email, or the name and the "
                          "region, on both sides");
        // Without a header the meaning of two fields cannot be known, so a TSV file is accepted
        // headerless just when its rows have the full five fields.
        QTest::newRow("a TSV file of some columns without a header")
            << QByteArray("a@x\tAnn\n") << QString()
            << QByteArray("its first line is neither a row of five fields");
    }
    void comparisonRefused() {
        QFETCH(QByteArray, content);
        QFETCH(QString, changes);
        QFETCH(QByteArray, error);
        const QString path = m_out.filePath("no-export.tsv");
        // The data rows share this path. Removing what the row before left, the FIFO included,
        // also makes sure that "missing" finds nothing there.
        QFile::remove(path);
        if (content == "FIFO") {
            // Opening a FIFO for reading blocks until a writer comes, and here none does. The
            // program therefore has to look at the kind of file first, or this run would hang.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QStringList arguments{"--compare-with", path};
        if (!changes.isEmpty())
            arguments << "--changes" << (changes == "." ? m_out.path() : changes);
        auto outcome = runExport(serverArguments() + arguments, kPassword);
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.out, QByteArray());
        // The refusal has to come before the server is contacted: a sign-in for a run that cannot
        // finish would be wasted.
        QVERIFY2(!outcome.err.contains("Signing in"), outcome.err.constData());
        QVERIFY2(lines(outcome.err).last().startsWith("Error: "), outcome.err.constData());
        QVERIFY2(outcome.err.contains(error), outcome.err.constData());
    }

    // Arguments that contradict each other are usage errors, found before
    // the password is asked for: the changes file onto the earlier export or
    // today's export, two outputs onto standard output.
    void comparisonUsageErrors_data() {
        QTest::addColumn<QStringList>("arguments"); // EARLIER and TODAY stand for the files
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("changes onto the earlier export")
            << QStringList{"--changes", "EARLIER"} << QByteArray("is the earlier export");
        QTest::newRow("changes onto today's export")
            << QStringList{"--changes", "TODAY"} << QByteArray("is the file of the export itself");
        // The format decides the extension of today's file, so TODAY must become the .csv path
        // here, or the two paths would not clash.
        QTest::newRow("changes onto today's export, as csv")
            << QStringList{"--format", "csv", "--changes", "TODAY"}
            << QByteArray("is the file of the export itself");
        QTest::newRow("changes and rows onto standard output")
            << QStringList{"--output", "-", "--changes", "-"}
            << QByteArray("cannot both write to standard output");
        QTest::newRow("a summary with the rows on standard output")
            << QStringList{"--output", "-", "--changes-summary"}
            << QByteArray("--changes-summary goes to standard output");
        // Known from the arguments alone and hence wrong usage, while the same lack in the earlier
        // file, tested in comparisonRefused, shows up on reading it.
        QTest::newRow("columns without what users are matched by")
            << QStringList{"--columns", "region,groups"}
            << QByteArray("--columns region,groups leaves out what the comparison matches "
                          "users by");
    }
    void comparisonUsageErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, error);
        const QString earlier = m_out.filePath("usage-earlier.tsv");
        {
            QFile file(earlier);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("A\tHQ\t--\t\tactief");
        }
        // Decided before the loop, since it selects which of today's paths replaces TODAY.
        const bool csv = arguments.contains("csv");
        for (QString& argument : arguments) {
            if (argument == "EARLIER")
                argument = earlier;
            else if (argument == "TODAY")
                argument = fileOf("usage", csv ? zelv::ExportFormat::Csv : zelv::ExportFormat::Tsv);
        }
        const QStringList base{"--label", "usage", "--compare-with", earlier};
        // --output-dir is added just for the rows that do not name an --output, so the run has one
        // destination and the usage error found is the one under test.
        auto outcome = runExport(serverArguments() + base +
                                     (arguments.contains("--output")
                                          ? QStringList{}
                                          : QStringList{"--output-dir", m_out.path()}) +
                                     arguments,
                                 kPassword);
        QCOMPARE(outcome.exitCode, 2);
        QCOMPARE(outcome.out, QByteArray());
        // This run is not quiet, so a password prompt or a sign-in would leave its trace on
        // standard error.
        QVERIFY2(!outcome.err.contains("Signing in") && !outcome.err.contains("Password"),
                 outcome.err.constData());
        QVERIFY2(lines(outcome.err).last().contains(error), outcome.err.constData());
        // The earlier export is still intact, above all in the row that names it as the changes
        // file, where opening it for writing would have emptied it.
        QCOMPARE(readFile(earlier), "A\tHQ\t--\t\tactief");
    }

    // For scripts: the changes alone on standard output, or the counts as
    // the last line after the path.
    void comparisonForScripts() {
        const QList<QByteArray> rows = lines(exportFile("scripts"));
        const QString earlier = m_out.filePath("scripts-earlier.tsv");
        {
            QFile file(earlier);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Without the first row in the earlier file, that user is the one new one and the
            // others are unchanged.
            file.write(rows.mid(1).join('\n'));
        }
        const QString path = fileOf("scripts", zelv::ExportFormat::Tsv);
        const QStringList base =
            serverArguments() + QStringList{"--output-dir", m_out.path(),     "--label", "scripts",
                                            "--quiet",      "--compare-with", earlier};
        // The changes have standard output to themselves, so the path that normally goes there
        // moves to standard error, and is reported despite --quiet.
        auto outcome = runExport(base + QStringList{"--changes", "-"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(outcome.out,
                 "change\tfields\tname\tregion\temail\tgroups\tstatus\nnew\t\t" + rows[0] + "\n");
        QCOMPARE(lines(outcome.err).last(), "Wrote " + path.toUtf8());

        outcome = runExport(base + QStringList{"--changes-summary"}, kPassword);
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        // The path stays the first line and the counts follow. One of the rows is new, so
        // unchanged is size - 1.
        QCOMPARE(lines(outcome.out),
                 (QList<QByteArray>{path.toUtf8(),
                                    QStringLiteral("changes new=1 gone=0 changed=0 unchanged=%1")
                                        .arg(rows.size() - 1)
                                        .toUtf8()}));
    }
};

// A main function with a QCoreApplication, so the tests need no display. The moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestZelvExportOutputs)
#include "tst_zelv_export_outputs.moc"
