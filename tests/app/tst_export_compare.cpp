// What changed between two exports: who is the same user on both sides (by
// e-mail where it is present and unique on both sides, else by name and
// region), the counts and the changes file that follow, and the earlier
// export read from any format this program writes.

#include "app/exporter/export_compare.h"
#include "app/exporter/row_formats.h"
#include "core/errors.h"
#include "core/limits.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

Q_DECLARE_METATYPE(zelv::ExportFormat)

namespace {

/// Rows given as "name|region|email|groups|status" lines: '|' stands for the tab.
std::string tsv(const QStringList& rows) {
    // The separators are replaced after the join, so no field of a test row may contain '|'. No
    // line feed follows the last row, which is also how the export writes its files.
    return rows.join('\n').replace('|', '\t').toStdString();
}

/// The rows read, one TSV line each: compared whole with tsvLines().
QStringList linesOf(const zelv::ExportRows& read) {
    QStringList lines;
    for (std::size_t i = 0; i < read.size(); ++i)
        lines << QString::fromStdString(std::string(read.row(i)));
    return lines;
}

/// Rows given as "name|region|email|groups|status", one TSV line each.
QStringList tsvLines(const QStringList& rows) {
    QStringList lines;
    for (const QString& row : rows)
        lines << QString::fromStdString(tsv({row}));
    return lines;
}

const QString kChangesHeader = "change|fields|name|region|email|groups|status";

QString compare(const std::string& earlierText, const std::string& laterText,
                std::string* changes = nullptr) {
    const auto earlier = zelv::ExportRows::fromTsv(earlierText);
    const auto later = zelv::ExportRows::fromTsv(laterText);
    const auto comparison = zelv::compareExports(earlier, later);
    if (changes)
        *changes = zelv::changesText(earlier, later, comparison, zelv::ChangesFormat::Tsv);
    return zelv::comparisonLine("old.tsv", comparison);
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

/// A zip archive of the given parts (name, content), as a workbook is.
QByteArray zipOf(const QList<std::pair<QByteArray, QByteArray>>& parts, const QString& path) {
    int error = 0;
    zip_t* archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return {};
    for (const auto& [name, content] : parts) {
        zip_source_t* source =
            zip_source_buffer(archive, content.constData(), zip_uint64_t(content.size()), 0);
        zip_file_add(archive, name.constData(), source, ZIP_FL_OVERWRITE);
    }
    zip_close(archive);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The parts of a workbook of one sheet whose `sheetData` is `rows`, and
/// the shared texts `shared` when given.
QList<std::pair<QByteArray, QByteArray>> workbookParts(const QByteArray& rows,
                                                       const QByteArray& shared = {}) {
    QByteArray relations =
        "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
        "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://"
        "schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/>";
    if (!shared.isEmpty())
        relations += "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
                     "officeDocument/2006/relationships/sharedStrings\" "
                     "Target=\"sharedStrings.xml\"/>";
    relations += "</Relationships>";
    QList<std::pair<QByteArray, QByteArray>> parts{
        {"xl/workbook.xml",
         "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
         "spreadsheetml/2006/main\" xmlns:r=\"http://schemas.openxmlformats.org/"
         "officeDocument/2006/relationships\"><sheets><sheet name=\"ZELV users\" sheetId=\"1\" "
         "r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", relations},
        {"xl/worksheets/sheet1.xml",
         "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
         "spreadsheetml/2006/main\"><sheetData>" +
             rows + "</sheetData></worksheet>"}};
    if (!shared.isEmpty())
        parts.append({"xl/sharedStrings.xml",
                      "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/"
                      "spreadsheetml/2006/main\">" +
                          shared + "</sst>"});
    return parts;
}

/// A row of inline texts in the XML of a sheet.
QByteArray inlineRow(int number, const QList<QByteArray>& cells) {
    QByteArray row = "<row r=\"" + QByteArray::number(number) + "\">";
    for (qsizetype c = 0; c < cells.size(); ++c)
        row += "<c r=\"" + QByteArray(1, char('A' + c)) + QByteArray::number(number) +
               "\" t=\"inlineStr\"><is><t>" + cells[c] + "</t></is></c>";
    return row + "</row>";
}

QByteArray headerRow() {
    return inlineRow(1, {"name", "region", "email", "groups", "status"});
}

} // namespace

class TestExportCompare : public QObject {
    Q_OBJECT
private slots:
    void matching_data() {
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QStringList>("later");
        QTest::addColumn<QString>("counts"); // new, gone, changed, unchanged
        QTest::addColumn<QStringList>("changes"); // change|fields|row, after the header
        QTest::newRow("nothing on either side")
            << QStringList{} << QStringList{} << "0 0 0 0" << QStringList{};
        QTest::newRow("the same users, another order")
            << QStringList{"Ann|HQ|a@x|G|actief", "Bob|HQ|--|G|actief"}
            << QStringList{"Bob|HQ|--|G|actief", "Ann|HQ|a@x|G|actief"} << "0 0 0 2"
            << QStringList{};
        QTest::newRow("one joined, one left")
            << QStringList{"Ann|HQ|a@x|G|actief", "Bob|HQ|b@x|G|actief"}
            << QStringList{"Ann|HQ|a@x|G|actief", "Cas|HQ|c@x|G|actief"} << "1 1 0 1"
            << QStringList{"new||Cas|HQ|c@x|G|actief", "gone||Bob|HQ|b@x|G|actief"};
        QTest::newRow("renamed: the same e-mail")
            << QStringList{"Ann Jansen|NOORD|a@x|G|actief"}
            << QStringList{"Ann de Vries|ZUID|a@x|G|actief"} << "0 0 1 0"
            << QStringList{"changed|name region|Ann de Vries|ZUID|a@x|G|actief",
                           "was|name region|Ann Jansen|NOORD|a@x|G|actief"};
        QTest::newRow("new e-mail: the same name and region")
            << QStringList{"Ann|HQ|old@x|G|actief"} << QStringList{"Ann|HQ|new@x|G|inactief"}
            << "0 0 1 0"
            << QStringList{"changed|email status|Ann|HQ|new@x|G|inactief",
                           "was|email status|Ann|HQ|old@x|G|actief"};
        QTest::newRow("e-mail before name and region")
            << QStringList{"Ann|HQ|ann@x|G|actief", "Ann|HQ|bob@x|G|actief"}
            << QStringList{"Ann|HQ|bob@x|G|inactief"} << "0 1 1 0"
            << QStringList{"changed|status|Ann|HQ|bob@x|G|inactief",
                           "was|status|Ann|HQ|bob@x|G|actief", "gone||Ann|HQ|ann@x|G|actief"};
        QTest::newRow("no e-mail: by name and region only")
            << QStringList{"Ann|HQ|--|G|actief"} << QStringList{"Bob|HQ|--|G|actief"} << "1 1 0 0"
            << QStringList{"new||Bob|HQ|--|G|actief", "gone||Ann|HQ|--|G|actief"};
        QTest::newRow("an empty e-mail is none")
            << QStringList{"Ann|HQ||G|actief"} << QStringList{"Bob|HQ||G|actief"} << "1 1 0 0"
            << QStringList{"new||Bob|HQ||G|actief", "gone||Ann|HQ||G|actief"};
        QTest::newRow("an e-mail twice on one side matches nobody by it")
            << QStringList{"Ann|HQ|team@x|G|actief", "Bob|HQ|team@x|G|actief"}
            << QStringList{"Ann B|HQ|team@x|G|actief", "Bob|HQ|team@x|H|actief"} << "1 1 1 0"
            << QStringList{"new||Ann B|HQ|team@x|G|actief", "changed|groups|Bob|HQ|team@x|H|actief",
                           "was|groups|Bob|HQ|team@x|G|actief", "gone||Ann|HQ|team@x|G|actief"};
        QTest::newRow("an e-mail only on one side")
            << QStringList{"Ann|HQ|--|G|actief"} << QStringList{"Ann|HQ|a@x|G|actief"} << "0 0 1 0"
            << QStringList{"changed|email|Ann|HQ|a@x|G|actief", "was|email|Ann|HQ|--|G|actief"};
        QTest::newRow("namesakes paired in row order")
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|B|actief", "Jan|HQ|--|C|actief"}
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|D|actief"} << "0 1 1 1"
            << QStringList{"changed|groups|Jan|HQ|--|D|actief", "was|groups|Jan|HQ|--|B|actief",
                           "gone||Jan|HQ|--|C|actief"};
        QTest::newRow("namesakes swapped: the same rows find each other")
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|B|inactief"}
            << QStringList{"Jan|HQ|--|B|inactief", "Jan|HQ|--|A|actief"} << "0 0 0 2"
            << QStringList{};
        QTest::newRow("namesakes: the same rows first, then the rest in order")
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|B|actief", "Jan|HQ|--|C|actief",
                           "Jan|HQ|--|D|actief"}
            << QStringList{"Jan|HQ|--|E|actief", "Jan|HQ|--|C|actief", "Jan|HQ|--|F|actief",
                           "Jan|HQ|--|A|actief"}
            << "0 0 2 2"
            << QStringList{"changed|groups|Jan|HQ|--|E|actief", "was|groups|Jan|HQ|--|B|actief",
                           "changed|groups|Jan|HQ|--|F|actief", "was|groups|Jan|HQ|--|D|actief"};
        QTest::newRow("a same row is taken once")
            << QStringList{"Jan|HQ|--|A|actief"}
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|A|actief"} << "1 0 0 1"
            << QStringList{"new||Jan|HQ|--|A|actief"};
        QTest::newRow("e-mails without case and blanks around them")
            << QStringList{"Ann|HQ|AM@X.example|G|actief", "Bob|HQ| bob@x |G|actief"}
            << QStringList{"Bob B|HQ|Bob@X|G|actief", "Ann A|HQ|am@x.EXAMPLE|G|actief"} << "0 0 2 0"
            << QStringList{"changed|name email|Bob B|HQ|Bob@X|G|actief",
                           "was|name email|Bob|HQ| bob@x |G|actief",
                           "changed|name email|Ann A|HQ|am@x.EXAMPLE|G|actief",
                           "was|name email|Ann|HQ|AM@X.example|G|actief"};
        QTest::newRow("e-mails without case beyond ASCII")
            << QStringList{"Ann|HQ|ÅSA@ÖRE.example|G|actief"}
            << QStringList{"Ann A|HQ|åsa@öre.example|G|actief"} << "0 0 1 0"
            << QStringList{"changed|name email|Ann A|HQ|åsa@öre.example|G|actief",
                           "was|name email|Ann|HQ|ÅSA@ÖRE.example|G|actief"};
        QTest::newRow("one e-mail in two cases is shared, not unique")
            << QStringList{"Ann|HQ|team@x|G|actief", "Bob|HQ|TEAM@x|G|actief"}
            << QStringList{"Ann A|HQ|team@x|G|actief"} << "1 2 0 0"
            << QStringList{"new||Ann A|HQ|team@x|G|actief", "gone||Ann|HQ|team@x|G|actief",
                           "gone||Bob|HQ|TEAM@x|G|actief"};
        QTest::newRow("blanks alone are no e-mail")
            << QStringList{"Ann|HQ|  |G|actief"} << QStringList{"Bob|HQ|  |G|actief"} << "1 1 0 0"
            << QStringList{"new||Bob|HQ|  |G|actief", "gone||Ann|HQ|  |G|actief"};
        QTest::newRow("a user matched by e-mail is not matched again by name")
            << QStringList{"Ann|HQ|a@x|G|actief"}
            << QStringList{"Ann|HQ|a@x|G|actief", "Ann|HQ|--|G|actief"} << "1 0 0 1"
            << QStringList{"new||Ann|HQ|--|G|actief"};
        QTest::newRow("the region tells namesakes apart")
            << QStringList{"Jan|NOORD|--|G|actief"} << QStringList{"Jan|ZUID|--|G|actief"}
            << "1 1 0 0" << QStringList{"new||Jan|ZUID|--|G|actief", "gone||Jan|NOORD|--|G|actief"};
    }
    void matching() {
        QFETCH(QStringList, earlier);
        QFETCH(QStringList, later);
        QFETCH(QString, counts);
        QFETCH(QStringList, changes);
        std::string written;
        const QStringList n = counts.split(' ');
        QCOMPARE(compare(tsv(earlier), tsv(later), &written),
                 QStringLiteral("Compared with old.tsv: %1 new, %2 gone, %3 changed, %4 unchanged")
                     .arg(n[0], n[1], n[2], n[3]));
        QCOMPARE(QString::fromStdString(written),
                 QString::fromStdString(tsv(QStringList{kChangesHeader} + changes)) + "\n");
    }

    // Exports of different columns compare the columns both have: a field
    // one side lacks is no change and tells nobody apart; without the e-mail
    // on both sides users match by name and region, without those only by
    // e-mail. The changes show the later export's columns. The rows are
    // given as the reader makes them: all five fields, those of a column
    // the export lacks empty.
    void matchingByCommonColumns_data() {
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QString>("earlierColumns"); // "": all five
        QTest::addColumn<QStringList>("later");
        QTest::addColumn<QString>("laterColumns");
        QTest::addColumn<QString>("counts"); // new, gone, changed, unchanged
        QTest::addColumn<QStringList>("changes"); // the header, then change|fields|row
        QTest::newRow("fields the earlier export lacks are no change")
            << QStringList{"Ann|HQ|a@x||", "Bob|HQ|--||"} << "email,name,region"
            << QStringList{"Ann|HQ|a@x|G|actief", "Bob|HQ|--|G|inactief"} << "" << "0 0 0 2"
            << QStringList{kChangesHeader};
        QTest::newRow("a change in a column both have, shown in the later's columns")
            << QStringList{"Ann|HQ|a@x|G|actief", "Bob|HQ|b@x|G|actief"} << ""
            << QStringList{"Ann|NOORD|a@x|H|inactief", "Bob|ZUID|b@x|H|actief"} << "status,email"
            << "0 0 1 1"
            << QStringList{"change|fields|status|email", "changed|status|inactief|a@x",
                           "was|status|actief|a@x"};
        QTest::newRow("without the e-mail on one side: by name and region")
            << QStringList{"Ann|HQ|||actief", "Ann|HQ|||inactief"} << "name,region,status"
            << QStringList{"Ann|HQ|b@x|G|inactief", "Ann|HQ|a@x|G|inactief"} << "" << "0 0 1 1"
            << QStringList{kChangesHeader, "changed|status|Ann|HQ|a@x|G|inactief",
                           "was|status|Ann|HQ|||actief"};
        QTest::newRow("without the region on one side: by e-mail alone")
            << QStringList{"Ann||--||", "Bob||b@x||"} << "name,email"
            << QStringList{"Ann|HQ|--|G|actief", "Bob|HQ|b@x|G|actief"} << "" << "1 1 0 1"
            << QStringList{kChangesHeader, "new||Ann|HQ|--|G|actief", "gone||Ann||--||"};
        QTest::newRow("the same columns in another order")
            << QStringList{"Ann|HQ|a@x||"} << "email,region,name" << QStringList{"Ann|HQ|a@x|G|x"}
            << "name,region,email" << "0 0 0 1" << QStringList{"change|fields|name|region|email"};
    }
    void matchingByCommonColumns() {
        QFETCH(QStringList, earlier);
        QFETCH(QString, earlierColumns);
        QFETCH(QStringList, later);
        QFETCH(QString, laterColumns);
        QFETCH(QString, counts);
        QFETCH(QStringList, changes);
        const auto columnsOf = [](const QString& names) {
            QString error;
            return names.isEmpty() ? zelv::ExportColumns{}
                                   : zelv::parseExportColumns(names, error).value();
        };
        auto earlierRows = zelv::ExportRows::fromTsv(tsv(earlier));
        earlierRows.setColumns(columnsOf(earlierColumns));
        auto laterRows = zelv::ExportRows::fromTsv(tsv(later));
        laterRows.setColumns(columnsOf(laterColumns));
        QVERIFY(zelv::comparisonKeysProblem(earlierRows.columns(), laterRows.columns()).isEmpty());
        const auto comparison = zelv::compareExports(earlierRows, laterRows);
        const QStringList n = counts.split(' ');
        QCOMPARE(zelv::comparisonLine("old.tsv", comparison),
                 QStringLiteral("Compared with old.tsv: %1 new, %2 gone, %3 changed, %4 unchanged")
                     .arg(n[0], n[1], n[2], n[3]));
        QCOMPARE(QString::fromStdString(zelv::changesText(earlierRows, laterRows, comparison,
                                                          zelv::ChangesFormat::Tsv)),
                 QString::fromStdString(tsv(changes)) + "\n");
    }

    // An earlier export of some columns is read by its header row, in any
    // order: CSV, TSV with a header, a workbook; the rows come out with all
    // five fields, those of the columns it lacks empty. Rows that do not fit
    // the header are refused, and so is a header that names a column twice.
    void readsColumnsByHeader_data() {
        QTest::addColumn<QByteArray>("text"); // a workbook's sheetData when it starts with <row
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("error"); // a part of the message; empty: read
        QTest::newRow("CSV of two columns")
            << QByteArray("\xEF\xBB\xBF"
                          "email,name\r\na@x,Ann\r\n--,\"Bob, B\"\r\n")
            << "email,name" << QStringList{"Ann||a@x||", "Bob, B||--||"} << "";
        QTest::newRow("CSV of one column") << QByteArray("status\nactief\n\n") << "status"
                                           << QStringList{"||||actief", "||||"} << "";
        QTest::newRow("CSV: more fields than the header")
            << QByteArray("email,name\r\na@x,Ann,HQ\r\n") << "" << QStringList{}
            << "old: record 2 is not a row of a CSV export (more than two fields)";
        QTest::newRow("CSV: fewer fields than the header")
            << QByteArray("email,name,status\r\na@x,Ann\r\n") << "" << QStringList{}
            << "old: record 2 is not a row of a CSV export (2 fields, not three)";
        QTest::newRow("CSV: a column twice") << QByteArray("email,name,email\r\na,b,c\r\n") << ""
                                            << QStringList{} << "its first line is neither";
        QTest::newRow("CSV: more than five names")
            << QByteArray("name,region,email,groups,status,name\r\n") << "" << QStringList{}
            << "its first line is neither";
        QTest::newRow("TSV with a header of some columns")
            << QByteArray("status\temail\r\nactief\ta@x\r\ninactief\t--\r\n") << "status,email"
            << QStringList{"||a@x||actief", "||--||inactief"} << "";
        QTest::newRow("TSV: a row that does not fit its header")
            << QByteArray("status\temail\nactief\ta@x\tHQ\n") << "" << QStringList{}
            << "old: line 2 is not a row of an export (it has 3 fields, not two separated by "
               "tabs as its header)";
        QTest::newRow("workbook of two columns")
            << inlineRow(1, {"email", "name"}) + inlineRow(2, {"a@x", "Ann"}) << "email,name"
            << QStringList{"Ann||a@x||"} << "";
        QTest::newRow("workbook: a cell beyond its header's columns")
            << inlineRow(1, {"email", "name"}) + inlineRow(2, {"a@x", "Ann", "HQ"}) << ""
            << QStringList{} << "a cell beyond the header's columns in row 2";
    }
    void readsColumnsByHeader() {
        QFETCH(QByteArray, text);
        QFETCH(QString, columns);
        QFETCH(QStringList, rows);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("old");
        if (text.startsWith("<row"))
            QVERIFY(!zipOf(workbookParts(text), path).isEmpty());
        else
            writeFile(path, text);
        try {
            const auto read = zelv::ExportRows::readFile(path);
            QVERIFY2(error.isEmpty(), "a wrong file was taken");
            QCOMPARE(QString::fromStdString(zelv::exportColumnList(read.columns())), columns);
            QCOMPARE(linesOf(read), tsvLines(rows));
        } catch (const zq::Error& e) {
            QVERIFY2(!error.isEmpty() && QString(e.what()).contains(error), e.what());
        }
    }

    // The earlier file's text, TSV or CSV, known by its content; anything
    // else is refused, saying what is wrong and what was expected.
    void reading_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("error"); // a part of the message; empty: read
        const QStringList two{"A|HQ|--||actief", "B|HQ|--||actief"};
        QTest::newRow("TSV as written")
            << QByteArray("A\tHQ\t--\t\tactief\nB\tHQ\t--\t\tactief") << two << "";
        QTest::newRow("TSV empty") << QByteArray() << QStringList{} << "";
        QTest::newRow("TSV: line end after the last row, CRs, byte-order mark")
            << QByteArray("\xEF\xBB\xBF"
                          "A\tHQ\t--\t\tactief\r\nB\tHQ\t--\t\tactief\r\n")
            << two << "";
        QTest::newRow("TSV with a header row")
            << QByteArray("name\tregion\temail\tgroups\tstatus\nA\tHQ\t--\t\tactief\n"
                          "B\tHQ\t--\t\tactief\n")
            << two << "";
        QTest::newRow("TSV keeps a NUL of a name")
            << QByteArray("A\0B\tHQ\t--\t\tactief", 17)
            << QStringList{QString("A") + QChar(0) + "B|HQ|--||actief"} << "";
        QTest::newRow("TSV: four fields")
            << QByteArray("A\tHQ\t--\t\tactief\nB\tHQ\t--\tactief") << QStringList{}
            << "old: line 2 is not a row of an export (it has 4 fields, not five separated "
               "by tabs)";
        QTest::newRow("TSV: an empty line within")
            << QByteArray("A\tHQ\t--\t\tactief\n\nB\tHQ\t--\t\tactief") << QStringList{}
            << "old: line 2 is not a row of an export (it has 1 field";
        QTest::newRow("CSV as written, with its byte-order mark")
            << QByteArray("\xEF\xBB\xBF"
                          "name,region,email,groups,status\r\nA,HQ,--,,actief\r\n"
                          "B,HQ,--,,actief\r\n")
            << two << "";
        QTest::newRow("CSV without the byte-order mark, LF, no last line end")
            << QByteArray("name,region,email,groups,status\nA,HQ,--,,actief\nB,HQ,--,,actief")
            << two << "";
        QTest::newRow("CSV header alone")
            << QByteArray("name,region,email,groups,status\r\n") << QStringList{} << "";
        QTest::newRow("CSV quotes, commas, doubled quotes")
            << QByteArray("name,region,email,groups,status\r\n\"de Vries, \"\"Jan\"\"\",HQ,"
                          "j@x,\"A, B\",actief\r\n")
            << QStringList{"de Vries, \"Jan\"|HQ|j@x|A, B|actief"} << "";
        QTest::newRow("CSV cells kept from being formulas")
            << QByteArray("name,region,email,groups,status\r\n'=HYPERLINK(1),'+1,'-x,'@SUM(1),"
                          "actief\r\n'plain,'',--,-5,actief\r\n")
            << QStringList{"=HYPERLINK(1)|+1|-x|@SUM(1)|actief", "'plain|''|--|-5|actief"} << "";
        QTest::newRow("CSV: four fields")
            << QByteArray("name,region,email,groups,status\r\nA,HQ,--,actief\r\n") << QStringList{}
            << "old: record 2 is not a row of a CSV export (4 fields, not five)";
        QTest::newRow("CSV: a quote within a bare field")
            << QByteArray("name,region,email,groups,status\r\nA\"B,HQ,--,,actief\r\n")
            << QStringList{} << "a double quote within a field that is not quoted";
        QTest::newRow("CSV: an unclosed quote")
            << QByteArray("name,region,email,groups,status\r\n\"A,HQ,--,,actief\r\n")
            << QStringList{} << "without its closing quote";
        QTest::newRow("CSV: a line break within a field")
            << QByteArray("name,region,email,groups,status\r\n\"A\r\nB\",HQ,--,,actief\r\n")
            << QStringList{} << "a tab or a line break within a field";
        const QString expected = "expected a TSV file (five fields separated by tabs), a CSV "
                                 "file with the header row name,region,email,groups,status or "
                                 "an XLSX workbook";
        QTest::newRow("UTF-16 with a byte-order mark")
            << QByteArray("\xFF\xFE"
                          "A\0\t\0",
                          6)
            << QStringList{} << "old is not an export of this program (UTF-16 text): " + expected;
        QByteArray utf16;
        for (char c : QByteArray("A\tHQ\t--\t\tactief\n"))
            utf16.append(c).append('\0');
        QTest::newRow("UTF-16 without one")
            << utf16 << QStringList{} << "(UTF-16 text or binary data)";
        QTest::newRow("not UTF-8")
            << QByteArray("A\xC3\tHQ\t--\t\tactief") << QStringList{} << "(not UTF-8 text)";
        QTest::newRow("another layout")
            << QByteArray("name;region;email\r\nA;HQ;--\r\n") << QStringList{}
            << "(its first line is neither a row of five fields separated by tabs nor the CSV "
               "header row): " +
                   expected;
        QTest::newRow("CSV of another header") << QByteArray("naam,regio,email,groepen,status\r\n")
                                               << QStringList{} << "(its first line is neither";
    }
    void reading() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, rows);
        QFETCH(QString, error);
        try {
            const auto read = zelv::ExportRows::fromText(text.toStdString(), "old");
            QVERIFY2(error.isEmpty(), "a wrong file was taken");
            QCOMPARE(linesOf(read), tsvLines(rows));
        } catch (const zq::Error& e) {
            QVERIFY2(!error.isEmpty() && QString(e.what()).contains(error), e.what());
        }
    }

    // A workbook this program writes reads back as the rows it was given,
    // over every sheet, whatever the name of the file; so do the TSV and CSV
    // files, under any name.
    void readsEveryFormat_data() {
        QTest::addColumn<zelv::ExportFormat>("format");
        QTest::newRow("tsv") << zelv::ExportFormat::Tsv;
        QTest::newRow("csv") << zelv::ExportFormat::Csv;
        QTest::newRow("xlsx") << zelv::ExportFormat::Xlsx;
    }
    void readsEveryFormat() {
        QFETCH(zelv::ExportFormat, format);
        const QStringList rows{"Ann|HQ|a@x|G, H|actief",
                               "\"Quoted\", with comma|NOORD|--||inactief",
                               "=HYPERLINK(\"x\")|+31|-|@SUM(1)|actief",
                               "_x0041_ literal|_x005F_x|--|Ω é 日本 😀|actief",
                               "||||actief",
                               "name|region|email|groups|status2"};
        std::string text = tsv(rows);
        QTemporaryDir dir;
        // A name that says nothing of the content.
        const QString path = dir.filePath("earlier.txt");
        zelv::RowTarget target;
        target.format = format;
        target.path = path;
        target.xlsxRowsPerSheet = 2; // three sheets
        zelv::writeExportRows(target, [&text](const auto& write) { write(text); });
        const auto read = zelv::ExportRows::readFile(path);
        QCOMPARE(linesOf(read), tsvLines(rows));
    }

    // Workbooks made otherwise than by this program's writer: read by the
    // format's rules (shared texts, runs, escapes), or refused with what is
    // wrong, before much is built.
    void workbooks_data() {
        QTest::addColumn<QByteArray>("sheet");  // the rows of sheetData
        QTest::addColumn<QByteArray>("shared"); // the shared texts, if any
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("error");
        const QByteArray user = inlineRow(2, {"Ann", "HQ", "a@x", "G", "actief"});
        QTest::newRow("inline texts under the header")
            << headerRow() + user << QByteArray() << QStringList{"Ann|HQ|a@x|G|actief"} << "";
        QTest::newRow("no header row; empty cells left out")
            << QByteArray("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Bo</t></is></c>"
                          "<c r=\"E1\" t=\"inlineStr\"><is><t>actief</t></is></c></row>")
            << QByteArray() << QStringList{"Bo||||actief"} << "";
        QTest::newRow("shared texts, runs, escapes")
            << headerRow() +
                   "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>1</v></c>"
                   "<c r=\"E2\" t=\"s\"><v>0</v></c></row>"
            << QByteArray("<si><t>A_x0009_</t></si><si><r><t>H</t></r><r><t>Q_x0001_</t></r>"
                          "<rPh><t>ignored</t></rPh></si>")
            << QStringList{} << "holds a tab or a line break";
        QTest::newRow("shared texts")
            << headerRow() +
                   "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>1</v></c>"
                   "<c r=\"E2\" t=\"s\"><v>0</v></c></row>"
            << QByteArray("<si><t>A_x0041_</t></si><si><r><t>H</t></r><r><t>Q_x0001_</t></r>"
                          "<rPh><t>ignored</t></rPh></si>")
            << QStringList{QString("AA|HQ") + QChar(1) + "|||AA"} << "";
        QTest::newRow("escapes of UTF-16 units, a pair and a lone half")
            << headerRow() + inlineRow(2, {"_x0000_A_xD83D__xDE00_", "_xD800_", "_xFFFF_",
                                           "_x005F_x0041_", "_x41_"})
            << QByteArray()
            << QStringList{QString(QChar(0)) + "A😀|\uFFFD|" + QChar(0xFFFF) + "|_x0041_|_x41_"}
            << "";
        QTest::newRow("a shared text that is not there")
            << headerRow() + "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>7</v></c></row>"
            << QByteArray("<si><t>A</t></si>") << QStringList{} << "cell A2 names no shared text";
        QTest::newRow("a cell beyond column E")
            << headerRow() + inlineRow(2, {"A", "B", "C", "D", "E", "F"}) << QByteArray()
            << QStringList{} << "a cell beyond column E in row 2";
        QTest::newRow("a cell twice")
            << headerRow() + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>x</t></is></c>"
                             "<c r=\"A2\" t=\"inlineStr\"><is><t>y</t></is></c></row>"
            << QByteArray() << QStringList{} << "cell A2 twice";
        QTest::newRow("a row missing") << headerRow() + inlineRow(5, {"A", "B", "C", "D", "E"})
                                       << QByteArray() << QStringList{} << "row 2 is missing";
        QTest::newRow("not well-formed") << headerRow() + "<row r=\"2\"><c>" << QByteArray()
                                         << QStringList{} << "not well-formed XML";
        QTest::newRow("a row far away")
            << QByteArray("<row r=\"1048576\"><c r=\"A1048576\"/></row>") << QByteArray()
            << QStringList{} << "row 1 is missing";
    }
    void workbooks() {
        QFETCH(QByteArray, sheet);
        QFETCH(QByteArray, shared);
        QFETCH(QStringList, rows);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("book.xlsx");
        QVERIFY(!zipOf(workbookParts(sheet, shared), path).isEmpty());
        try {
            const auto read = zelv::ExportRows::readFile(path);
            QVERIFY2(error.isEmpty(), "a wrong workbook was taken");
            QCOMPARE(linesOf(read), tsvLines(rows));
        } catch (const zq::Error& e) {
            QVERIFY2(!error.isEmpty() && QString(e.what()).contains(error), e.what());
        }
    }

    // A workbook is refused as it is read once it unpacks to more than its
    // bound, whatever its parts claim, or once its rows grow past theirs
    // (one shared text in many cells); here both are 1 MiB.
    void boundsWhatAWorkbookMakes_data() {
        QTest::addColumn<QByteArray>("sheet");
        QTest::addColumn<QByteArray>("shared");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("error"); // empty: read
        QByteArray small = headerRow();
        for (int r = 2; r < 1002; ++r)
            small += inlineRow(r, {"Ann", "HQ", "--", "G", "actief"});
        QTest::newRow("within") << small << QByteArray() << 1000 << "";
        QByteArray large = headerRow();
        for (int r = 2; r < 20002; ++r)
            large += inlineRow(r, {"Ann", "HQ", "--", "G", "actief"});
        QTest::newRow("unpacks beyond")
            << large << QByteArray() << 0 << "a workbook whose parts unpack to more than 1 MiB";
        QByteArray shared = headerRow();
        for (int r = 2; r < 102; ++r)
            shared += "<row r=\"" + QByteArray::number(r) + "\"><c t=\"s\"><v>0</v></c></row>";
        QTest::newRow("rows beyond") << shared << "<si><t>" + QByteArray(30000, 'x') + "</t></si>"
                                     << 0 << "an earlier export whose rows are larger than 1 MiB";
    }
    void boundsWhatAWorkbookMakes() {
        QFETCH(QByteArray, sheet);
        QFETCH(QByteArray, shared);
        QFETCH(int, rows);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("book.xlsx");
        QVERIFY(!zipOf(workbookParts(sheet, shared), path).isEmpty());
        zelv::internal::setEarlierExportLimits(std::int64_t(1) << 20, std::int64_t(1) << 20);
        const auto restore = qScopeGuard([] {
            zelv::internal::setEarlierExportLimits(zq::limits::kMaxWorkbookUnpackedBytes,
                                                   zq::limits::kMaxEarlierExportBytes);
        });
        try {
            const auto read = zelv::ExportRows::readFile(path);
            QVERIFY2(error.isEmpty(), "a workbook past its bound was taken");
            QCOMPARE(int(read.size()), rows);
        } catch (const zq::Error& e) {
            QCOMPARE(QString(e.what()), path + ": " + error);
        }
    }

    // Entities that would multiply what the reader holds, and archives that
    // are no workbook.
    void refusesArchives_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("a document type with entities")
            << QByteArray("xl/worksheets/sheet1.xml")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\">"
                          "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><worksheet>"
                          "<sheetData><row><c t=\"inlineStr\"><is><t>&b;</t></is></c></row>"
                          "</sheetData></worksheet>")
            << "a document type declaration";
        QTest::newRow("no workbook part")
            << QByteArray("xl/workbook.xml") << QByteArray() << "without xl/workbook.xml";
    }
    void refusesArchives() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        auto parts = workbookParts(headerRow());
        for (auto& part : parts)
            if (part.first == name)
                part = content.isEmpty() ? std::pair<QByteArray, QByteArray>{"other.xml", "<a/>"}
                                         : std::pair{name, content};
        QTemporaryDir dir;
        const QString path = dir.filePath("book.tsv");
        QVERIFY(!zipOf(parts, path).isEmpty());
        try {
            zelv::ExportRows::readFile(path);
            QFAIL("a wrong archive was taken");
        } catch (const zq::Error& e) {
            QVERIFY2(QString(e.what()).contains(error), e.what());
            QVERIFY2(QString(e.what()).contains("expected a TSV file"), e.what());
        }
        // A damaged one.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray damaged = file.readAll();
        file.close();
        damaged.truncate(damaged.size() / 2);
        writeFile(path, damaged);
        QVERIFY_THROWS_EXCEPTION(zq::Error, zelv::ExportRows::readFile(path));
    }

    // Only a regular file is read: the others are refused before a byte is
    // read, so that a FIFO does not block and a device does not run on.
    void readsRegularFilesOnly_data() {
        QTest::addColumn<QString>("path"); // "fifo", "dir", "missing": made here
        QTest::addColumn<QString>("error");
        QTest::newRow("a FIFO") << "fifo"
                                << "it is a FIFO, not a regular file";
        QTest::newRow("a folder") << "dir"
                                  << "it is a folder, not a regular file";
        QTest::newRow("a device") << "/dev/zero"
                                  << "it is a device, not a regular file";
        QTest::newRow("missing") << "missing"
                                 << "No such file or directory";
    }
    void readsRegularFilesOnly() {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QTemporaryDir dir;
        if (path == "fifo") {
            path = dir.filePath("fifo");
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (path == "dir") {
            path = dir.path();
        } else if (path == "missing") {
            path = dir.filePath("missing.tsv");
        }
        try {
            zelv::ExportRows::readFile(path);
            QFAIL("read");
        } catch (const zq::Error& e) {
            QCOMPARE(QString(e.what()), "Cannot read " + path + ": " + error);
        }
    }

    // A file larger than an export can be is refused by its size, before
    // it is read (a sparse file: no disk is spent); a workbook has a bound
    // of its own.
    void refusesLargeFiles_data() {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("error");
        QTest::newRow("text") << QByteArray("A\tHQ\t--\t\tactief\n")
                              << qint64(zq::limits::kMaxEarlierExportBytes + 1)
                              << "an earlier export larger than 2048 MiB";
        QTest::newRow("workbook") << QByteArray("PK\x03\x04")
                                  << qint64(zq::limits::kMaxEarlierWorkbookBytes + 1)
                                  << "an earlier workbook larger than 512 MiB";
    }
    void refusesLargeFiles() {
        QFETCH(QByteArray, start);
        QFETCH(qint64, size);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("large");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(start);
            QVERIFY(file.resize(size));
        }
        try {
            zelv::ExportRows::readFile(path);
            QFAIL("read");
        } catch (const zq::Error& e) {
            QVERIFY2(QString(e.what()).contains(error), e.what());
        }
    }

    // The changes file in either format: a header row, the change and the
    // fields that changed first; CSV quoted as the export's CSV.
    void changesFile_data() {
        QTest::addColumn<bool>("csv");
        QTest::addColumn<bool>("byteOrderMark");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("tsv") << false << false
                             << QByteArray("change\tfields\tname\tregion\temail\tgroups\tstatus\n"
                                           "new\t\tCas, C\tHQ\tc@x\tG\tactief\n"
                                           "changed\tgroups status\tAnn\tHQ\ta@x\tG, H\tinactief\n"
                                           "was\tgroups status\tAnn\tHQ\ta@x\tG\tactief\n"
                                           "gone\t\tBob\tHQ\tb@x\tG\tactief\n");
        QTest::newRow("csv") << true << true
                             << QByteArray("\xEF\xBB\xBF"
                                           "change,fields,name,region,email,groups,status\r\n"
                                           "new,,\"Cas, C\",HQ,c@x,G,actief\r\n"
                                           "changed,groups status,Ann,HQ,a@x,\"G, H\",inactief\r\n"
                                           "was,groups status,Ann,HQ,a@x,G,actief\r\n"
                                           "gone,,Bob,HQ,b@x,G,actief\r\n");
        QTest::newRow("csv to a pipe")
            << true << false
            << QByteArray("change,fields,name,region,email,groups,status\r\n"
                          "new,,\"Cas, C\",HQ,c@x,G,actief\r\n"
                          "changed,groups status,Ann,HQ,a@x,\"G, H\",inactief\r\n"
                          "was,groups status,Ann,HQ,a@x,G,actief\r\n"
                          "gone,,Bob,HQ,b@x,G,actief\r\n");
    }
    void changesFile() {
        QFETCH(bool, csv);
        QFETCH(bool, byteOrderMark);
        QFETCH(QByteArray, expected);
        const auto earlier =
            zelv::ExportRows::fromTsv(tsv({"Ann|HQ|a@x|G|actief", "Bob|HQ|b@x|G|actief"}));
        const auto later =
            zelv::ExportRows::fromTsv(tsv({"Cas, C|HQ|c@x|G|actief", "Ann|HQ|a@x|G, H|inactief"}));
        const auto comparison = zelv::compareExports(earlier, later);
        QVERIFY(comparison.anyChange());
        QCOMPARE(zelv::comparisonSummaryLine(comparison),
                 "changes new=1 gone=1 changed=1 unchanged=0");
        const std::string text = zelv::changesText(
            earlier, later, comparison, csv ? zelv::ChangesFormat::Csv : zelv::ChangesFormat::Tsv,
            byteOrderMark);
        QCOMPARE(QByteArray::fromStdString(text), expected);
    }

    // The changes in CSV are opened by the same spreadsheets as the export:
    // a planted formula is neutralised there too, unless asked for raw.
    void changesCsvNeutralisesFormulas_data() {
        QTest::addColumn<bool>("raw");
        QTest::addColumn<QByteArray>("newLine");
        QTest::newRow("neutralised") << false
                                     << QByteArray("new,,\"'=HYPERLINK(\"\"x\"\")\",HQ,'@x,G,actief\r\n");
        QTest::newRow("raw") << true
                             << QByteArray("new,,\"=HYPERLINK(\"\"x\"\")\",HQ,@x,G,actief\r\n");
    }
    void changesCsvNeutralisesFormulas() {
        QFETCH(bool, raw);
        QFETCH(QByteArray, newLine);
        const auto earlier = zelv::ExportRows::fromTsv(tsv({"Ann|HQ|a@x|G|actief"}));
        const auto later = zelv::ExportRows::fromTsv(
            tsv({"Ann|HQ|a@x|G|actief", "=HYPERLINK(\"x\")|HQ|@x|G|actief"}));
        const auto comparison = zelv::compareExports(earlier, later);
        const std::string text =
            zelv::changesText(earlier, later, comparison, zelv::ChangesFormat::Csv, false, raw);
        QCOMPARE(QByteArray::fromStdString(text),
                 "change,fields,name,region,email,groups,status\r\n" + newLine);
    }

    // Where the changes may go: never onto the export or the earlier file
    // (however the path is spelt), nor with the rows onto standard output;
    // and only where a file can be written.
    void changesTarget_data() {
        QTest::addColumn<QString>("changes"); // relative to the test's folder, but "-"
        QTest::addColumn<bool>("toStdout");   // the export goes to standard output
        QTest::addColumn<QString>("usage");   // a part of the usage error; empty: none
        QTest::addColumn<QString>("problem"); // a part of the problem; empty: none
        QTest::newRow("a new file") << "changes.tsv" << false << ""
                                    << "";
        QTest::newRow("standard output") << "-" << false << ""
                                         << "";
        QTest::newRow("standard output twice") << "-" << true << "cannot both write"
                                               << "";
        QTest::newRow("the export") << "export.tsv" << false << "is the file of the export"
                                    << "";
        QTest::newRow("the export, spelt another way")
            << "sub/../export.tsv" << false << "is the file of the export"
            << "";
        QTest::newRow("the export, but it goes to stdout") << "export.tsv" << true << ""
                                                           << "";
        QTest::newRow("the earlier export") << "earlier.tsv" << false << "is the earlier export"
                                            << "";
        QTest::newRow("the earlier export through a linked folder")
            << "link-to-here/earlier.tsv" << false << "is the earlier export"
            << "";
        QTest::newRow("a hard link to the earlier export")
            << "hard.tsv" << false << "is the earlier export"
            << "";
        QTest::newRow("a folder") << "sub" << false << ""
                                  << "is not a regular file";
        QTest::newRow("a symbolic link") << "link.tsv" << false << ""
                                         << "is a symbolic link";
        QTest::newRow("a missing folder") << "nowhere/changes.tsv" << false << ""
                                          << "does not exist";
        QTest::newRow("an unwritable folder") << "locked/changes.tsv" << false << ""
                                              << "Cannot write into";
    }
    void changesTarget() {
        QFETCH(QString, changes);
        QFETCH(bool, toStdout);
        QFETCH(QString, usage);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const QDir here(dir.path());
        writeFile(here.filePath("earlier.tsv"), "A\tHQ\t--\t\tactief");
        QVERIFY(here.mkdir("sub"));
        QVERIFY(here.mkdir("locked"));
        QFile::setPermissions(here.filePath("locked"), QFile::ReadOwner | QFile::ExeOwner);
        QVERIFY(QFile::link(here.filePath("elsewhere.tsv"), here.filePath("link.tsv")));
        QVERIFY(QFile::link(here.path(), here.filePath("link-to-here")));
        QCOMPARE(::link(QFile::encodeName(here.filePath("earlier.tsv")).constData(),
                        QFile::encodeName(here.filePath("hard.tsv")).constData()),
                 0);
        if (changes == "locked/changes.tsv" && ::geteuid() == 0)
            QSKIP("root writes into any folder");
        const QString path = changes == "-" ? changes : here.filePath(changes);
        const auto check = zelv::checkChangesTarget(
            path, toStdout ? QString() : here.filePath("export.tsv"), here.filePath("earlier.tsv"));
        QFile::setPermissions(here.filePath("locked"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY2(usage.isEmpty() ? check.usageError.isEmpty() : check.usageError.contains(usage),
                 qPrintable(check.usageError));
        QVERIFY2(problem.isEmpty() ? check.problem.isEmpty() : check.problem.contains(problem),
                 qPrintable(check.problem));
    }

    // The rows heard while they are written, in pieces cut anywhere, kept
    // in blocks that end anywhere: the same rows as the whole text.
    void collectsRows_data() {
        // `piece` is the number of bytes handed over at a time, with 0 for whole rows, and `block`
        // is the size given to the collector. The sizes are chosen so that rows, pieces and blocks
        // end at different places.
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("block");
        QTest::newRow("small pieces, one block") << 5 << (1 << 20);
        QTest::newRow("pieces larger than a block") << 50 << 8;
        QTest::newRow("a byte at a time, tiny blocks") << 1 << 3;
        QTest::newRow("the rows as the export hands them") << 0 << 30;
    }
    void collectsRows() {
        QFETCH(int, piece);
        QFETCH(int, block);
        // The last row has no groups, so two tabs follow each other and the empty field must be
        // kept.
        const QStringList rows{"Ann|HQ|a@x|G|actief", "Bob|HQ|--|G|inactief",
                               "Cas de Vries|NOORD|c@x|G, H|actief", "D|E|F||actief"};
        const std::string text = tsv(rows);
        zelv::RowCollector collector{std::size_t(block)};
        if (piece > 0) {
            // substr stops at the end of the text, so the last piece may be shorter than the
            // others.
            for (std::size_t at = 0; at < text.size(); at += std::size_t(piece))
                collector.write(std::string_view(text).substr(at, std::size_t(piece)));
        } else {
            // Each row as a piece, the line feed before it at its start.
            for (qsizetype r = 0; r < rows.size(); ++r)
                collector.write((r > 0 ? "\n" : "") + tsv({rows[r]}));
        }
        const auto collected = collector.take();
        QCOMPARE(collected.size(), std::size_t(rows.size()));
        for (qsizetype r = 0; r < rows.size(); ++r)
            QCOMPARE(collected.row(std::size_t(r)), std::string_view(tsv({rows[r]})));
        // The first take hands the rows over and leaves the collector empty, so a second one finds
        // nothing.
        QCOMPARE(collector.take().size(), std::size_t(0));
    }

    // The first piece ends with a line feed and the second begins with one, which makes an empty
    // second line across the border of two pieces. The error belongs to take: the writes stand
    // outside the macro, so an exception from them would fail the test.
    void collectsEmptyLinesAsErrors() {
        zelv::RowCollector collector{4};
        collector.write("A\tHQ\t--\t\tactief\n");
        collector.write("\nB\tHQ\t--\t\tactief");
        QVERIFY_THROWS_EXCEPTION(zq::Error, collector.take());
    }
};

QTEST_GUILESS_MAIN(TestExportCompare)
#include "tst_export_compare.moc"
