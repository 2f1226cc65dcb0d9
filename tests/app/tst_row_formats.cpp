// The rows of an export in each format carry the TSV rows field for field:
// CSV read back with a strict RFC 4180 reader, XLSX read back through its
// XML (unpacked with the unzip program, an independent reader that also
// checks the archive). And the targets: a file replaced only when complete,
// standard output as the rows come, a reader that went away.

#include "app/exporter/export_file.h"
#include "app/exporter/row_formats.h"
#include "app/exporter/user.h"
#include "app/spreadsheet_files.h"
#include "core/errors.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QXmlStreamReader>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using zelv::ExportFormat;
using zelv::RowTarget;

Q_DECLARE_METATYPE(zelv::ExportFormat)
Q_DECLARE_METATYPE(zelv::internal::TemporaryFileWay)

namespace {

using zelv::test::readCsv;
using zelv::test::readSheet;
using zelv::test::readWorkbook;
using zelv::test::Rows;
using zelv::test::runsAsFormula;
using zelv::test::Sheet;

/// The export's TSV rows of raw values, as the export makes them (a tab, CR
/// or LF inside a value becomes a space), joined by line feeds.
std::string tsvOf(const Rows& values) {
    std::string out;
    for (qsizetype r = 0; r < values.size(); ++r) {
        if (r > 0)
            out.push_back('\n');
        for (qsizetype f = 0; f < values[r].size(); ++f) {
            if (f > 0)
                out.push_back('\t');
            zelv::internal::appendField(out, values[r][f].toStdString());
        }
    }
    return out;
}

/// The fields of the TSV rows: what every format must carry.
Rows fieldsOf(const std::string& tsv) {
    Rows rows;
    if (tsv.empty())
        return rows;
    for (const QByteArray& line : QByteArray::fromStdString(tsv).split('\n'))
        rows.append(line.split('\t'));
    return rows;
}

/// Hands `tsv` on in pieces of `piece` bytes, so that rows are cut anywhere.
zelv::RowProducer producerOf(const std::string& tsv, std::size_t piece = 7) {
    return [tsv, piece](const std::function<void(std::string_view)>& write) {
        for (std::size_t at = 0; at < tsv.size(); at += piece)
            write(std::string_view(tsv).substr(at, piece));
    };
}

const QList<QByteArray> kHeader{"name", "region", "email", "groups", "status"};

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden);
}

/// Everything in a folder, links and hidden files included.
QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

struct stat statusOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_mode = 0;
    return st;
}

using Way = zelv::internal::TemporaryFileWay;

/// One way of making the temporary file for a test, the usual one again after.
struct TemporaryFiles {
    explicit TemporaryFiles(Way way) { zelv::internal::setTemporaryFileWay(way); }
    ~TemporaryFiles() { zelv::internal::setTemporaryFileWay(Way::Unnamed); }
};

/// Whether the file is what `format` writes: the rows, a byte-order mark, a
/// zip archive.
bool looksLike(const QByteArray& bytes, ExportFormat format) {
    switch (format) {
    case ExportFormat::Tsv:
        return bytes.startsWith("Ann\t");
    case ExportFormat::Csv:
        return bytes.startsWith("\xEF\xBB\xBFname,");
    case ExportFormat::Xlsx:
        return bytes.startsWith("PK\x03\x04");
    case ExportFormat::Ndjson:
        return bytes.startsWith("{\"name\":\"Ann\",");
    }
    return false;
}

/// Writes the rows that `produce` makes as TSV in any format; for ndjson as
/// records, the groups cut at ", " (no group name of these rows holds one).
void writeRows(const RowTarget& target, const zelv::RowProducer& produce) {
    if (target.format != ExportFormat::Ndjson) {
        zelv::writeExportRows(target, produce);
        return;
    }
    zelv::writeExportRecords(target, [&](const auto& record) {
        zelv::TsvRowSplitter rows([&record](const zelv::RowFields& fields) {
            std::vector<std::string_view> groups;
            for (std::string_view rest = fields[3]; !rest.empty();) {
                const std::size_t comma = rest.find(", ");
                groups.push_back(rest.substr(0, comma));
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 2);
            }
            zelv::ExportRecord row;
            row.name = fields[0];
            row.region = fields[1];
            if (fields[2] != "--")
                row.email = fields[2];
            row.groups = groups;
            row.status = fields[4];
            record(row);
        });
        produce([&rows](std::string_view piece) { rows.write(piece); });
        rows.finish();
    });
}

} // namespace

class TestRowFormats : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY2(!QStandardPaths::findExecutable("unzip").isEmpty(),
                 "the unzip program (Debian package unzip) reads the workbooks back");
        // A closed pipe must end a write with EPIPE here, as in zelv-export.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void fileNames() {
        const QDate day(2026, 12, 16);
        QCOMPARE(zelv::exportFileName("live", day, ExportFormat::Tsv),
                 "ZELV-users-live-2026-12-16.tsv");
        QCOMPARE(zelv::exportFileName("a.b", day, ExportFormat::Csv),
                 "ZELV-users-a.b-2026-12-16.csv");
        QCOMPARE(zelv::exportFileName("live", day, ExportFormat::Xlsx),
                 "ZELV-users-live-2026-12-16.xlsx");
    }

    void csvField_data() {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("plain") << QByteArray("Ann de Vries") << QByteArray("Ann de Vries");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("comma") << QByteArray("Beheer, Zoë") << QByteArray("\"Beheer, Zoë\"");
        QTest::newRow("quotes") << QByteArray("say \"hi\"") << QByteArray("\"say \"\"hi\"\"\"");
        QTest::newRow("line feed") << QByteArray("a\nb") << QByteArray("\"a\nb\"");
        QTest::newRow("carriage return") << QByteArray("a\rb") << QByteArray("\"a\rb\"");
        QTest::newRow("formula as it is") << QByteArray("=1+2") << QByteArray("=1+2");
    }
    void csvField() {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, written);
        std::string out;
        zelv::appendCsvField(out, field.toStdString());
        QCOMPARE(QByteArray::fromStdString(out), written);
    }

    // A CSV value that a spreadsheet app would run as a formula gets an
    // apostrophe, which reading the cell takes off again; "--", plain
    // numbers and everything else stay as they are, and raw writes all as
    // they are.
    void csvCell_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("formula") << QByteArray("=1+2") << QByteArray("'=1+2");
        QTest::newRow("link") << QByteArray("=HYPERLINK(\"http://x\",\"y\")")
                              << QByteArray("\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"");
        QTest::newRow("at") << QByteArray("@SUM(A1:A2)") << QByteArray("'@SUM(A1:A2)");
        QTest::newRow("plus") << QByteArray("+cmd|' /C calc'!A0")
                              << QByteArray("'+cmd|' /C calc'!A0");
        QTest::newRow("minus") << QByteArray("-2+3") << QByteArray("'-2+3");
        QTest::newRow("tab") << QByteArray("\t=1") << QByteArray("'\t=1");
        QTest::newRow("carriage return") << QByteArray("\r=1") << QByteArray("\"'\r=1\"");
        QTest::newRow("lone equals sign") << QByteArray("=") << QByteArray("'=");
        QTest::newRow("lone minus") << QByteArray("-") << QByteArray("'-");
        QTest::newRow("three dashes") << QByteArray("---") << QByteArray("'---");
        QTest::newRow("phone number")
            << QByteArray("+31 6 12345678") << QByteArray("'+31 6 12345678");
        QTest::newRow("placeholder") << QByteArray("--") << QByteArray("--");
        QTest::newRow("negative number") << QByteArray("-3") << QByteArray("-3");
        QTest::newRow("signed number") << QByteArray("+31") << QByteArray("+31");
        QTest::newRow("fraction") << QByteArray("-0.5") << QByteArray("-0.5");
        QTest::newRow("not a number: no digits after the point")
            << QByteArray("-1.") << QByteArray("'-1.");
        QTest::newRow("not a number: exponent") << QByteArray("-1e5") << QByteArray("'-1e5");
        QTest::newRow("formula with a comma")
            << QByteArray("=SUM(1,2)") << QByteArray("\"'=SUM(1,2)\"");
        QTest::newRow("equals sign inside") << QByteArray("a=b") << QByteArray("a=b");
        QTest::newRow("plain") << QByteArray("Ann") << QByteArray("Ann");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // A value's own apostrophes before such a character get one more,
        // so that reading takes off only the one added.
        QTest::newRow("own apostrophe before a formula") << QByteArray("'=1") << QByteArray("''=1");
        QTest::newRow("own apostrophe before a number") << QByteArray("'-3") << QByteArray("''-3");
        QTest::newRow("own apostrophe before the placeholder")
            << QByteArray("'--") << QByteArray("''--");
        QTest::newRow("own apostrophe before text")
            << QByteArray("'t Hoen") << QByteArray("'t Hoen");
        QTest::newRow("apostrophes only") << QByteArray("''") << QByteArray("''");
    }
    void csvCell() {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, written);
        std::string out;
        zelv::appendCsvCell(out, value.toStdString());
        QCOMPARE(QByteArray::fromStdString(out), written);

        QString error;
        const Rows read = readCsv(QByteArray::fromStdString(out) + "\r\n", error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(read.size(), 1);
        QCOMPARE(read[0].size(), 1);
        QCOMPARE(
            QByteArray::fromStdString(std::string(zelv::csvCellValue(read[0][0].toStdString()))),
            value);

        std::string raw;
        zelv::appendCsvCell(raw, value.toStdString(), true);
        std::string plain;
        zelv::appendCsvField(plain, value.toStdString());
        QCOMPARE(raw, plain);
    }

    // Each data set through each format: the same fields as the TSV rows.
    void sameFieldsAsTsv_data() {
        QTest::addColumn<Rows>("values");
        QTest::newRow("no users") << Rows{};
        QTest::newRow("plain") << Rows{{"Ann", "NOORD", "ann@example.org", "Beheer", "actief"},
                                       {"Bob", "HQ", "--", "", "inactief"}};
        QTest::newRow("tabs and line ends")
            << Rows{{"Ann\tde\tVries", "NO\nORD", "a@x\r\n", "Tab\there, B", "actief"},
                    {"trailing\n", "HQ", "--", "\r", "inactief"}};
        QTest::newRow("quotes and commas")
            << Rows{{"\"Ann\"", "HQ", "\"q\"@x.org", "Beheer, \"Zoë\", ÅB", "actief"},
                    {"a,b", ",", "\"", "\"\"", "inactief"}};
        QTest::newRow("formulas") << Rows{
            {"=1+2", "=A1", "=HYPERLINK(\"http://x\",\"y\")", "+1, -1", "actief"},
            {"@SUM(A1:A2)", "-3", "=cmd|'/c calc'!A0", "0042", "inactief"}};
        QTest::newRow("non-ASCII")
            << Rows{{"Zoë Ærøskøbing", "ÎLE", "zoë@exämple.org", "日本語, Ελληνικά", "actief"},
                    {"😀 smile", "HQ", "--", "Ünïcødé", "inactief"}};
        QTest::newRow("empty values") << Rows{{"", "", "", "", "actief"}};
        QTest::newRow("control characters and escapes")
            << Rows{{"a\x01b\x1f", "_x0041_", "_x005F_", "\x7f", "actief"}};
        QTest::newRow("spaces kept") << Rows{{"  Ann  ", " HQ", "a@x ", " ", "actief"}};
        // Characters XML 1.0 cannot hold, which the workbook must escape.
        QTest::newRow("NUL") << Rows{
            {QByteArray("a\0b", 3), QByteArray("\0", 1), QByteArray("x@y\0", 4), "", "actief"}};
        QTest::newRow("U+FFFE and U+FFFF")
            << Rows{{"\xEF\xBF\xBF", "a\xEF\xBF\xBE", "\xEF\xBF\xBE\xEF\xBF\xBF@x", "\xEF\xBF\xBD",
                     "actief"}};
        QTest::newRow("every C0 control")
            << Rows{{QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c", 10),
                     QByteArray("\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17", 10),
                     QByteArray("\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", 8), "", "actief"}};
        QTest::newRow("astral characters")
            << Rows{{"\xF0\x9F\x98\x80\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x92\xA9@x",
                     "", "actief"}};
        QTest::newRow("texts that look like escapes")
            << Rows{{"_x0000_", "_xFFFF__x0041_", "__x0041__", "_x00_ _x004G_ _X0041_", "actief"},
                    {"_x0041", "x0041_", "_x005F_x0041_", "_x1234_\x01", "inactief"}};
        QTest::newRow("awkward names on two sheets")
            << Rows{{QByteArray("\0", 1), "\xEF\xBF\xBF", "=1", "\xF0\x9F\x98\x80", "actief"},
                    {"_x0001_", "\x01", "@x", "", "inactief"},
                    {"\xEF\xBF\xBE", "--", "--", "", "actief"}};
    }
    void sameFieldsAsTsv() {
        QFETCH(Rows, values);
        const std::string tsv = tsvOf(values);
        const Rows expected = fieldsOf(tsv);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');

        // TSV: the bytes as they were made.
        RowTarget target;
        target.path = m_dir.filePath(tag + ".tsv");
        zelv::writeExportRows(target, producerOf(tsv));
        QCOMPARE(readFile(target.path), QByteArray::fromStdString(tsv));

        // CSV: a byte-order mark, then RFC 4180 records, the header first;
        // no cell that a spreadsheet app would run, each cell read back the
        // field. Raw: the fields as they are.
        target.format = ExportFormat::Csv;
        for (bool raw : {false, true}) {
            target.csvFormulasRaw = raw;
            target.path = m_dir.filePath(tag + (raw ? "-raw" : "") + ".csv");
            zelv::writeExportRows(target, producerOf(tsv));
            const QByteArray csv = readFile(target.path);
            QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
            QString error;
            Rows csvRows = readCsv(csv.mid(3), error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            if (!raw) {
                for (auto& row : csvRows)
                    for (auto& cell : row) {
                        QVERIFY2(!runsAsFormula(cell), cell.constData());
                        cell = QByteArray::fromStdString(
                            std::string(zelv::csvCellValue(cell.toStdString())));
                    }
            }
            QCOMPARE(csvRows, Rows{kHeader} + expected);
        }
        target.csvFormulasRaw = false;

        // XLSX: one sheet, every cell a text.
        // XLSX: every cell a text, two rows a sheet; every sheet well-formed.
        target.format = ExportFormat::Xlsx;
        target.path = m_dir.filePath(tag + ".xlsx");
        target.xlsxRowsPerSheet = 2;
        zelv::writeExportRows(target, producerOf(tsv));
        const QList<Sheet> sheets = readWorkbook(target.path);
        QCOMPARE(sheets.size(), std::max<qsizetype>(1, (expected.size() + 1) / 2));
        QCOMPARE(sheets[0].name, "ZELV users");
        Rows cells;
        for (const Sheet& sheet : sheets) {
            QVERIFY2(sheet.problems.isEmpty(), qPrintable(sheet.name + ": " + sheet.problems));
            QVERIFY(!sheet.rows.isEmpty());
            QCOMPARE(sheet.rows[0], kHeader);
            cells += sheet.rows.mid(1);
        }
        QCOMPARE(cells, expected);
    }

    // The reader above is as strict as the readers that refused such
    // workbooks: the characters XML cannot hold are errors to it.
    void xmlReaderIsStrict_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("U+FFFF") << QByteArray("\xEF\xBF\xBF");
        QTest::newRow("U+FFFE") << QByteArray("\xEF\xBF\xBE");
        QTest::newRow("control") << QByteArray("\x01");
        QTest::newRow("character reference to NUL") << QByteArray("&#0;");
    }
    void xmlReaderIsStrict() {
        QFETCH(QByteArray, text);
        const QByteArray sheet =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet><sheetData><row r=\"1\">"
            "<c r=\"A1\" t=\"inlineStr\"><is><t>a" +
            text + "b</t></is></c></row></sheetData></worksheet>";
        QVERIFY(!readSheet(sheet, {}).problems.isEmpty());
    }

    // A cell holds 32,767 characters as a spreadsheet counts them: UTF-16
    // units, an escape being the one character it stands for.
    void cellLength_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("fits");
        const int max = int(zelv::XlsxWriter::kMaxCellCharacters);
        const QByteArray smile("\xF0\x9F\x98\x80");
        QTest::newRow("ASCII at the limit") << QByteArray(max, 'x') << true;
        QTest::newRow("ASCII past it") << QByteArray(max + 1, 'x') << false;
        QTest::newRow("two-byte characters at the limit")
            << QByteArray("\xC3\xAB").repeated(max) << true;
        QTest::newRow("astral characters at the limit") << smile.repeated(max / 2) + "x" << true;
        QTest::newRow("astral characters past it") << smile.repeated(max / 2 + 1) << false;
        QTest::newRow("escaped characters, well within")
            << QByteArray("\x01\xEF\xBF\xBF").repeated(2000) << true;
    }
    void cellLength() {
        QFETCH(QByteArray, value);
        QFETCH(bool, fits);
        QTemporaryDir dir;
        RowTarget target;
        target.format = ExportFormat::Xlsx;
        target.path = dir.filePath("long.xlsx");
        const std::string tsv = "Ann\tHQ\t--\t" + value.toStdString() + "\tactief";
        if (!fits) {
            try {
                zelv::writeExportRows(target, producerOf(tsv, 4096));
                QFAIL("a value longer than a cell holds was written");
            } catch (const zq::Error& e) {
                QCOMPARE(QString(e.what()),
                         "Cannot write " + target.path +
                             ": the groups of row 1 is longer than the 32767 characters a "
                             "spreadsheet cell holds");
            }
            QCOMPARE(filesIn(dir.path()), QStringList{});
            return;
        }
        zelv::writeExportRows(target, producerOf(tsv, 4096));
        const QList<Sheet> sheets = readWorkbook(target.path);
        QCOMPARE(sheets.size(), 1);
        QVERIFY2(sheets[0].problems.isEmpty(), qPrintable(sheets[0].problems));
        QCOMPARE(sheets[0].rows.size(), 2);
        QCOMPARE(sheets[0].rows[1][3], value);
    }

    void cellText_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("units");
        QTest::newRow("plain") << QByteArray("Zoë") << QByteArray("Zoë") << 3;
        QTest::newRow("controls") << QByteArray("a\0\r\x1f\tb\n", 7)
                                  << QByteArray("a_x0000__x000D__x001F_\tb\n") << 7;
        QTest::newRow("noncharacters")
            << QByteArray("\xEF\xBF\xBE\xEF\xBF\xBF") << QByteArray("_xFFFE__xFFFF_") << 2;
        QTest::newRow("astral") << QByteArray("\xF0\x9F\x98\x80") << QByteArray("\xF0\x9F\x98\x80")
                                << 2;
        QTest::newRow("escape-like")
            << QByteArray("_x0041_ _x41_") << QByteArray("_x005F_x0041_ _x41_") << 13;
        // Not UTF-8 (the server's text is checked, so only a caller's slip
        // could bring these): the replacement character, never raw bytes.
        QTest::newRow("stray bytes")
            << QByteArray("a\xFF\xC3") << QByteArray("a\xEF\xBF\xBD\xEF\xBF\xBD") << 3;
        QTest::newRow("encoded surrogate")
            << QByteArray("\xED\xA0\x80") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")
            << 3;
        QTest::newRow("overlong") << QByteArray("\xC0\x80")
                                  << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD") << 2;
    }
    void cellText() {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, text);
        QFETCH(int, units);
        std::string out;
        QCOMPARE(zelv::internal::assignCellText(out, value.toStdString()), std::size_t(units));
        QCOMPARE(QByteArray::fromStdString(out), text);
    }

    // Past the rows a sheet holds the rows go on in the next sheet, each with
    // the bold frozen header row, the column widths and an autofilter over
    // its own rows.
    void sheetsSplit() {
        Rows values;
        for (int i = 1; i <= 7; ++i)
            values.append({"user " + QByteArray::number(i), "HQ", "--", "", "actief"});
        const std::string tsv = tsvOf(values);
        const Rows all = fieldsOf(tsv);
        RowTarget target;
        target.format = ExportFormat::Xlsx;
        target.path = m_dir.filePath("split.xlsx");
        target.xlsxRowsPerSheet = 3;
        zelv::writeExportRows(target, producerOf(tsv, 100));
        QList<bool> bold;
        const QList<Sheet> sheets = readWorkbook(target.path, &bold);
        QCOMPARE(sheets.size(), 3);
        const QStringList names{"ZELV users", "ZELV users (2)", "ZELV users (3)"};
        const QStringList filters{"A1:E4", "A1:E4", "A1:E2"};
        for (int s = 0; s < 3; ++s) {
            const Sheet& sheet = sheets[s];
            QCOMPARE(sheet.name, names[s]);
            QVERIFY2(sheet.problems.isEmpty(), qPrintable(sheet.problems));
            QCOMPARE(sheet.rows, Rows{kHeader} + all.mid(3 * s, 3));
            QCOMPARE(sheet.pane, "1 frozen");
            QCOMPARE(sheet.autoFilter, filters[s]);
            QCOMPARE(sheet.columnsWithWidth, 5);
            QCOMPARE(sheet.headerStyles.size(), 5);
            for (int style : sheet.headerStyles)
                QVERIFY2(bold.value(style), "the header is bold");
        }
        // The real limit: a sheet holds 1,048,576 rows, the header among them.
        QCOMPARE(zelv::XlsxWriter::kMaxRowsPerSheet, std::size_t(1'048'575));
    }

    // A failure while the rows are made leaves an earlier file as it was
    // and no temporary file behind, in every format.
    void failureKeepsTheEarlierFile_data() {
        QTest::addColumn<ExportFormat>("format");
        QTest::newRow("tsv") << ExportFormat::Tsv;
        QTest::newRow("csv") << ExportFormat::Csv;
        QTest::newRow("xlsx") << ExportFormat::Xlsx;
        QTest::newRow("ndjson") << ExportFormat::Ndjson;
    }
    void failureKeepsTheEarlierFile() {
        QFETCH(ExportFormat, format);
        QTemporaryDir dir;
        RowTarget target;
        target.format = format;
        target.path = dir.filePath("export." + zelv::formatName(format));
        {
            QFile earlier(target.path);
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier");
        }
        const auto failing = [](const std::function<void(std::string_view)>& write) {
            write("Ann\tHQ\t--\t\tactief\nBob\tHQ");
            throw std::runtime_error("the server went away");
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, writeRows(target, failing));
        QCOMPARE(readFile(target.path), QByteArray("earlier"));
        QCOMPARE(filesIn(dir.path()), QStringList{"export." + zelv::formatName(format)});

        // A row the library cannot hold is a failure too, with its reason.
        if (format != ExportFormat::Xlsx)
            return;
        const std::string tooLong = std::string(zelv::XlsxWriter::kMaxCellCharacters + 1, 'x');
        try {
            zelv::writeExportRows(target, producerOf("Ann\tHQ\t--\t" + tooLong + "\tactief"));
            QFAIL("a value longer than a cell holds was written");
        } catch (const zq::Error& e) {
            QCOMPARE(QString(e.what()),
                     "Cannot write " + target.path +
                         ": the groups of row 1 is longer than the 32767 characters a "
                         "spreadsheet cell holds");
        }
        QCOMPARE(readFile(target.path), QByteArray("earlier"));
        QCOMPARE(filesIn(dir.path()), QStringList{"export.xlsx"});

        // So is one that fits a cell but not the library once escaped.
        const std::string controls(5000, '\x01');
        try {
            zelv::writeExportRows(target, producerOf("Ann\t" + controls + "\t--\t\tactief"));
            QFAIL("a value the library cannot take was written");
        } catch (const zq::Error& e) {
            QVERIFY2(QString(e.what()).startsWith("Cannot write " + target.path +
                                                  ": the region of row 1 is longer than a "
                                                  "workbook can hold"),
                     e.what());
        }
        QCOMPARE(readFile(target.path), QByteArray("earlier"));
        QCOMPARE(filesIn(dir.path()), QStringList{"export.xlsx"});
    }

    // Every format is written by the same careful path: nothing under a
    // name anyone else can open while the rows are written, a link put at
    // the name meanwhile refused with its target untouched, an own earlier
    // file's mode kept.
    void everyFormatWrittenCarefully_data() {
        QTest::addColumn<ExportFormat>("format");
        QTest::addColumn<Way>("way");
        const std::initializer_list<std::pair<const char*, Way>> ways{
            {"unnamed", Way::Unnamed},
            {"unnamed, copied", Way::UnnamedCopied},
            {"named", Way::Named}};
        for (ExportFormat format :
             {ExportFormat::Tsv, ExportFormat::Csv, ExportFormat::Xlsx, ExportFormat::Ndjson})
            for (const auto& [name, way] : ways)
                QTest::addRow("%s, %s", qPrintable(zelv::formatName(format)), name)
                    << format << way;
    }
    void everyFormatWrittenCarefully() {
        QFETCH(ExportFormat, format);
        QFETCH(Way, way);
        TemporaryFiles temporaryFiles(way);
        QTemporaryDir dir, elsewhere;
        const QString name = "export." + zelv::formatName(format);
        RowTarget target;
        target.format = format;
        target.path = dir.filePath(name);
        {
            QFile earlier(target.path);
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier");
        }
        QCOMPARE(::chmod(QFile::encodeName(target.path).constData(), 0644), 0);

        QStringList during;
        QList<unsigned> duringModes;
        const auto rows = [&](const std::function<void(std::string_view)>& write) {
            write("Ann\tHQ\t--\t\tactief\n");
            during = entriesOf(dir.path());
            for (const QString& entry : during)
                duringModes.append(statusOf(dir.filePath(entry)).st_mode & 07777);
            write("Bob\tHQ\t--\t\tinactief");
        };
        writeRows(target, rows);
        QVERIFY(looksLike(readFile(target.path), format));
        QCOMPARE(statusOf(target.path).st_mode & 07777, 0644u);
        QCOMPARE(entriesOf(dir.path()), QStringList{name});
        if (way == Way::Named) {
            QCOMPARE(during.size(), 2);
            QCOMPARE(during.indexOf(name) >= 0, true);
            for (qsizetype i = 0; i < during.size(); ++i)
                if (during[i] != name)
                    QCOMPARE(duringModes[i], 0600u);
        } else {
            QCOMPARE(during, QStringList{name});
        }

        // A set-user-ID, world-writable file another user put there lends
        // the export nothing.
        const QByteArray encoded = QFile::encodeName(target.path);
        if (::chown(encoded.constData(), 65534, 65534) == 0) {
            QCOMPARE(::chmod(encoded.constData(), 04777), 0);
            writeRows(target, rows);
            QVERIFY(looksLike(readFile(target.path), format));
            QCOMPARE(statusOf(target.path).st_mode & 07777, 0600u);
            QCOMPARE(statusOf(target.path).st_uid, ::geteuid());
        } else {
            qInfo("planting a file of another user needs root: not tried");
        }

        // A link put at the name while the rows are written is refused.
        const QString precious = elsewhere.filePath("precious.txt");
        {
            QFile f(precious);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("precious");
        }
        const auto swapping = [&](const std::function<void(std::string_view)>& write) {
            write("Ann\tHQ\t--\t\tactief\n");
            QFile::remove(target.path);
            QFile::link(precious, target.path);
            write("Bob\tHQ\t--\t\tinactief");
        };
        try {
            writeRows(target, swapping);
            QFAIL("the export replaced a symbolic link");
        } catch (const zq::Error& e) {
            QCOMPARE(QString(e.what()), target.path + " is a symbolic link");
        }
        QCOMPARE(readFile(precious), QByteArray("precious"));
        QCOMPARE(QFileInfo(target.path).symLinkTarget(), precious);
        QCOMPARE(entriesOf(dir.path()), QStringList{name});
    }

    // Standard output: the rows as they come, each ending in a line feed for
    // TSV, CSV without the byte-order mark; no workbook.
    void toDescriptor_data() {
        QTest::addColumn<ExportFormat>("format");
        QTest::addColumn<QByteArray>("tsv");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("tsv") << ExportFormat::Tsv
                             << QByteArray("Ann\tHQ\t--\t\tactief\nBob\tÅ\t"
                                           "b@x\tG, H\tinactief")
                             << QByteArray("Ann\tHQ\t--\t\tactief\nBob\tÅ\tb@x\tG, H\tinactief\n");
        QTest::newRow("tsv, no users") << ExportFormat::Tsv << QByteArray() << QByteArray();
        QTest::newRow("csv") << ExportFormat::Csv << QByteArray("Bob\tÅ\tb@x\tG, H\tinactief")
                             << QByteArray("name,region,email,groups,status\r\n"
                                           "Bob,Å,b@x,\"G, H\",inactief\r\n");
    }
    void toDescriptor() {
        QFETCH(ExportFormat, format);
        QFETCH(QByteArray, tsv);
        QFETCH(QByteArray, out);
        QTemporaryFile file;
        QVERIFY(file.open());
        RowTarget target;
        target.format = format;
        target.descriptor = int(file.handle());
        std::string tapped;
        target.tap = [&tapped](std::string_view piece) { tapped.append(piece); };
        zelv::writeExportRows(target, producerOf(tsv.toStdString()));
        file.seek(0);
        QCOMPARE(file.readAll(), out);
        QCOMPARE(QByteArray::fromStdString(tapped), tsv);
    }

    // ndjson: one object per record and line that jq reads back field for
    // field, the groups as the array they were (a name with ", " in it
    // stays one), null for no e-mail; the tap hears the same rows as TSV.
    void ndjsonRecords_data() {
        QTest::addColumn<QList<QStringList>>("records"); // name, region, email ("" null), status, groups...
        QTest::addColumn<QByteArray>("jq");              // jq -c . of the output
        QTest::addColumn<QByteArray>("tsv");             // what the tap hears
        QTest::newRow("no users") << QList<QStringList>{} << QByteArray() << QByteArray();
        QTest::newRow("plain and without e-mail or groups")
            << QList<QStringList>{{"Ann", "HQ", "a@x", "actief", "G", "H"},
                                  {"Bob", "NOORD", "", "inactief"}}
            << QByteArray("{\"name\":\"Ann\",\"region\":\"HQ\",\"email\":\"a@x\","
                          "\"groups\":[\"G\",\"H\"],\"status\":\"actief\"}\n"
                          "{\"name\":\"Bob\",\"region\":\"NOORD\",\"email\":null,"
                          "\"groups\":[],\"status\":\"inactief\"}\n")
            << QByteArray("Ann\tHQ\ta@x\tG, H\tactief\nBob\tNOORD\t--\t\tinactief");
        QTest::newRow("awkward texts")
            << QList<QStringList>{{"\"Q\" \\ \x01 \u00C5\U0001F600", "HQ", "--", "actief",
                                   "Sales, EMEA", "", "{}"}}
            << QByteArray("{\"name\":\"\\\"Q\\\" \\\\ \\u0001 \xC3\x85\xF0\x9F\x98\x80\","
                          "\"region\":\"HQ\",\"email\":\"--\","
                          "\"groups\":[\"Sales, EMEA\",\"\",\"{}\"],\"status\":\"actief\"}\n")
            << QByteArray("\"Q\" \\ \x01 \xC3\x85\xF0\x9F\x98\x80\tHQ\t--\tSales, EMEA, , {}\tactief");
    }
    void ndjsonRecords() {
        QFETCH(QList<QStringList>, records);
        QFETCH(QByteArray, jq);
        QFETCH(QByteArray, tsv);
        std::vector<std::vector<std::string>> texts;
        for (const QStringList& r : records) {
            texts.emplace_back();
            for (const QString& field : r)
                texts.back().push_back(field.toStdString());
        }
        const zelv::RecordProducer produce = [&texts](const auto& record) {
            for (const auto& r : texts) {
                std::vector<std::string_view> groups(r.begin() + 4, r.end());
                zelv::ExportRecord row;
                row.name = r[0];
                row.region = r[1];
                if (!r[2].empty())
                    row.email = r[2];
                row.status = r[3];
                row.groups = groups;
                record(row);
            }
        };
        const auto jqOf = [](const QByteArray& ndjson) {
            QProcess jqProcess;
            jqProcess.start("jq", {"-c", "."});
            jqProcess.write(ndjson);
            jqProcess.closeWriteChannel();
            if (!jqProcess.waitForFinished(10000) || jqProcess.exitCode() != 0)
                return QByteArray("<jq failed: ") + jqProcess.readAllStandardError() + ">";
            return jqProcess.readAllStandardOutput();
        };

        // To standard output, and into a file, through the careful writer.
        QTemporaryFile out;
        QVERIFY(out.open());
        RowTarget target;
        target.format = ExportFormat::Ndjson;
        target.descriptor = int(out.handle());
        std::string tapped;
        target.tap = [&tapped](std::string_view piece) { tapped.append(piece); };
        zelv::writeExportRecords(target, produce);
        out.seek(0);
        const QByteArray written = out.readAll();
        QCOMPARE(jqOf(written), jq);
        QCOMPARE(written.count('\n'), records.size());
        QCOMPARE(QByteArray::fromStdString(tapped), tsv);

        QTemporaryDir dir;
        target.path = dir.filePath("export.ndjson");
        target.tap = {};
        zelv::writeExportRecords(target, produce);
        QCOMPARE(readFile(target.path), written);
        QCOMPARE(statusOf(target.path).st_mode & 07777, 0600u);

        // The other formats from records: the TSV text they are written from.
        target.format = ExportFormat::Tsv;
        zelv::writeExportRecords(target, produce);
        QCOMPARE(readFile(target.path), tsv);
        // ndjson from TSV text would have to cut the groups: refused.
        target.format = ExportFormat::Ndjson;
        QVERIFY_THROWS_EXCEPTION(zq::Error, zelv::writeExportRows(target, producerOf("")));
    }

    void noWorkbookToDescriptor() {
        RowTarget target;
        target.format = ExportFormat::Xlsx;
        QVERIFY_THROWS_EXCEPTION(zq::Error, zelv::writeExportRows(target, producerOf("")));
    }

    // A reader that went away ends the writing with a failure that says how
    // much went out; nothing hangs and no signal ends the process.
    void readerGone() {
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        ::close(ends[0]);
        RowTarget target;
        target.descriptor = ends[1];
        try {
            zelv::writeExportRows(target, producerOf("Ann\tHQ\t--\t\tactief", 100));
            QFAIL("the write to a closed pipe succeeded");
        } catch (const zq::Error& e) {
            QCOMPARE(QString(e.what()), "Cannot write to standard output: Broken pipe (after 0 "
                                        "bytes; the rows there are incomplete)");
        }
        ::close(ends[1]);
    }

    void rowsWithoutFiveFieldsAreRefused() {
        zelv::TsvRowSplitter splitter([](const zelv::RowFields&) {});
        splitter.write("a\tb\tc\td\te\n");
        QVERIFY_THROWS_EXCEPTION(zq::Error, splitter.write("a\tb\tc\td\n"));
        zelv::TsvRowSplitter longer([](const zelv::RowFields&) {});
        longer.write("a\tb\tc\td\te\tf");
        QVERIFY_THROWS_EXCEPTION(zq::Error, longer.finish());
    }
};

QTEST_GUILESS_MAIN(TestRowFormats)
#include "tst_row_formats.moc"
