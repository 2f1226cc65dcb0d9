// What changed between two exports: who is the same user on both sides (by
// e-mail where it is present and unique on both sides, else by name and
// region), and the counts and the changes file that follow.

#include "app/exporter/export_compare.h"
#include "core/errors.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

/// Rows given as "name|region|email|groups|status" lines: '|' stands for the tab.
std::string tsv(const QStringList& rows) {
    return rows.join('\n').replace('|', '\t').toStdString();
}

QString compare(const std::string& earlierText, const std::string& laterText,
                std::string* changes = nullptr) {
    const auto earlier = zelv::ExportRows::fromTsv(earlierText);
    const auto later = zelv::ExportRows::fromTsv(laterText);
    const auto comparison = zelv::compareExports(earlier, later);
    if (changes)
        *changes = zelv::changesTsv(earlier, later, comparison);
    return zelv::comparisonLine("old.tsv", comparison);
}

} // namespace

class TestExportCompare : public QObject {
    Q_OBJECT
private slots:
    void matching_data() {
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QStringList>("later");
        QTest::addColumn<QString>("counts"); // new, gone, changed, unchanged
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("nothing on either side")
            << QStringList{} << QStringList{} << "0 0 0 0" << QStringList{};
        QTest::newRow("the same users, another order")
            << QStringList{"Ann|HQ|a@x|G|actief", "Bob|HQ|--|G|actief"}
            << QStringList{"Bob|HQ|--|G|actief", "Ann|HQ|a@x|G|actief"} << "0 0 0 2"
            << QStringList{};
        QTest::newRow("one joined, one left")
            << QStringList{"Ann|HQ|a@x|G|actief", "Bob|HQ|b@x|G|actief"}
            << QStringList{"Ann|HQ|a@x|G|actief", "Cas|HQ|c@x|G|actief"} << "1 1 0 1"
            << QStringList{"new|Cas|HQ|c@x|G|actief", "gone|Bob|HQ|b@x|G|actief"};
        QTest::newRow("renamed: the same e-mail")
            << QStringList{"Ann Jansen|NOORD|a@x|G|actief"}
            << QStringList{"Ann de Vries|ZUID|a@x|G|actief"} << "0 0 1 0"
            << QStringList{"changed|Ann de Vries|ZUID|a@x|G|actief",
                           "was|Ann Jansen|NOORD|a@x|G|actief"};
        QTest::newRow("new e-mail: the same name and region")
            << QStringList{"Ann|HQ|old@x|G|actief"} << QStringList{"Ann|HQ|new@x|G|inactief"}
            << "0 0 1 0"
            << QStringList{"changed|Ann|HQ|new@x|G|inactief", "was|Ann|HQ|old@x|G|actief"};
        QTest::newRow("e-mail before name and region")
            << QStringList{"Ann|HQ|ann@x|G|actief", "Ann|HQ|bob@x|G|actief"}
            << QStringList{"Ann|HQ|bob@x|G|inactief"} << "0 1 1 0"
            << QStringList{"changed|Ann|HQ|bob@x|G|inactief", "was|Ann|HQ|bob@x|G|actief",
                           "gone|Ann|HQ|ann@x|G|actief"};
        QTest::newRow("no e-mail: by name and region only")
            << QStringList{"Ann|HQ|--|G|actief"} << QStringList{"Bob|HQ|--|G|actief"} << "1 1 0 0"
            << QStringList{"new|Bob|HQ|--|G|actief", "gone|Ann|HQ|--|G|actief"};
        QTest::newRow("an empty e-mail is none")
            << QStringList{"Ann|HQ||G|actief"} << QStringList{"Bob|HQ||G|actief"} << "1 1 0 0"
            << QStringList{"new|Bob|HQ||G|actief", "gone|Ann|HQ||G|actief"};
        QTest::newRow("an e-mail twice on one side matches nobody by it")
            << QStringList{"Ann|HQ|team@x|G|actief", "Bob|HQ|team@x|G|actief"}
            << QStringList{"Ann B|HQ|team@x|G|actief", "Bob|HQ|team@x|H|actief"} << "1 1 1 0"
            << QStringList{"new|Ann B|HQ|team@x|G|actief", "changed|Bob|HQ|team@x|H|actief",
                           "was|Bob|HQ|team@x|G|actief", "gone|Ann|HQ|team@x|G|actief"};
        QTest::newRow("an e-mail only on one side")
            << QStringList{"Ann|HQ|--|G|actief"} << QStringList{"Ann|HQ|a@x|G|actief"} << "0 0 1 0"
            << QStringList{"changed|Ann|HQ|a@x|G|actief", "was|Ann|HQ|--|G|actief"};
        QTest::newRow("namesakes paired in row order")
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|B|actief", "Jan|HQ|--|C|actief"}
            << QStringList{"Jan|HQ|--|A|actief", "Jan|HQ|--|D|actief"} << "0 1 1 1"
            << QStringList{"changed|Jan|HQ|--|D|actief", "was|Jan|HQ|--|B|actief",
                           "gone|Jan|HQ|--|C|actief"};
        QTest::newRow("a user matched by e-mail is not matched again by name")
            << QStringList{"Ann|HQ|a@x|G|actief"}
            << QStringList{"Ann|HQ|a@x|G|actief", "Ann|HQ|--|G|actief"} << "1 0 0 1"
            << QStringList{"new|Ann|HQ|--|G|actief"};
        QTest::newRow("the region tells namesakes apart")
            << QStringList{"Jan|NOORD|--|G|actief"} << QStringList{"Jan|ZUID|--|G|actief"}
            << "1 1 0 0" << QStringList{"new|Jan|ZUID|--|G|actief", "gone|Jan|NOORD|--|G|actief"};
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
                 changes.isEmpty() ? QString() : QString::fromStdString(tsv(changes)) + "\n");
    }

    // The earlier file as this program writes it, and as an editor may have
    // saved it; anything else is refused with the line that is wrong.
    void reading_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("error");
        QTest::newRow("as written")
            << QByteArray("A\tHQ\t--\t\tactief\nB\tHQ\t--\t\tactief") << 2 << "";
        QTest::newRow("empty") << QByteArray() << 0 << "";
        QTest::newRow("line end after the last row, CRs, byte-order mark")
            << QByteArray("\xEF\xBB\xBF"
                          "A\tHQ\t--\t\tactief\r\nB\tHQ\t--\t\tactief\r\n")
            << 2 << "";
        QTest::newRow("four fields")
            << QByteArray("A\tHQ\t--\t\tactief\nB\tHQ\t--\tactief") << 0
            << "old.tsv: line 2 is not a row of an export (it has 4 fields, not five separated "
               "by tabs)";
        QTest::newRow("a CSV file")
            << QByteArray("name,region,email,groups,status\r\n") << 0
            << "old.tsv: line 1 is not a row of an export (it has 1 field, not five separated "
               "by tabs)";
        QTest::newRow("an empty line within")
            << QByteArray("A\tHQ\t--\t\tactief\n\nB\tHQ\t--\t\tactief") << 0
            << "old.tsv: line 2 is not a row of an export (it has 1 field, not five separated "
               "by tabs)";
    }
    void reading() {
        QFETCH(QByteArray, text);
        QFETCH(int, rows);
        QFETCH(QString, error);
        try {
            const auto read = zelv::ExportRows::fromTsv(text.toStdString(), "old.tsv");
            QVERIFY2(error.isEmpty(), "a wrong file was taken");
            QCOMPARE(int(read.size()), rows);
            for (std::size_t i = 0; i < read.size(); ++i) {
                QVERIFY(!read.row(i).ends_with('\r'));
                QCOMPARE(read.email(i), std::string_view("--"));
                QCOMPARE(read.nameAndRegion(i), std::string_view(i == 0 ? "A\tHQ" : "B\tHQ"));
            }
        } catch (const zq::Error& e) {
            QCOMPARE(QString(e.what()), error);
        }
    }

    void readsFiles() {
        QTemporaryDir dir;
        const QString path = dir.filePath("old.tsv");
        QVERIFY_THROWS_EXCEPTION(zq::Error, zelv::ExportRows::readFile(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Ann\tHQ\ta@x\tG\tactief");
        file.close();
        const auto rows = zelv::ExportRows::readFile(path);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows.email(0), std::string_view("a@x"));
    }

    // The rows heard while they are written, in pieces cut anywhere, kept
    // in blocks that end anywhere: the same rows as the whole text.
    void collectsRows_data() {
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
        const QStringList rows{"Ann|HQ|a@x|G|actief", "Bob|HQ|--|G|inactief",
                               "Cas de Vries|NOORD|c@x|G, H|actief", "D|E|F||actief"};
        const std::string text = tsv(rows);
        zelv::RowCollector collector{std::size_t(block)};
        if (piece > 0) {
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
        QCOMPARE(collector.take().size(), std::size_t(0));
    }

    void collectsEmptyLinesAsErrors() {
        zelv::RowCollector collector{4};
        collector.write("A\tHQ\t--\t\tactief\n");
        collector.write("\nB\tHQ\t--\t\tactief");
        QVERIFY_THROWS_EXCEPTION(zq::Error, collector.take());
    }
};

QTEST_GUILESS_MAIN(TestExportCompare)
#include "tst_export_compare.moc"
