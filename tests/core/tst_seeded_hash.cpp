// Tables keyed by texts that a server chooses hash them under a seed of the
// process's own: another process hashes the same texts differently, so no
// set of identifiers collides everywhere.

#include "core/json_value.h"
#include "core/seeded_hash.h"
#include "support/std_hash_collisions.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>

namespace {

const char* const kTexts[] = {"#40:1", "#40:2", "name", "userGroups", ""};

// One line: the hashes of kTexts in this process.
QByteArray hashesHere() {
    QByteArray line;
    for (const char* text : kTexts)
        line += QByteArray::number(quint64(zq::seededHash(text))) + ' ';
    return line;
}

} // namespace

class TestSeededHash : public QObject {
    Q_OBJECT
private slots:
    void differsFromProcessToProcess() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_HASH_SEED");
        QList<QByteArray> lines;
        for (int run = 0; run < 2; ++run) {
            QProcess child;
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {"--print-hashes"});
            QVERIFY(child.waitForFinished(10000));
            lines << child.readAllStandardOutput().trimmed();
        }
        QVERIFY(!lines[0].isEmpty());
        QVERIFY2(lines[0] != lines[1], lines[0].constData());
    }

    // A member name keeps the hash it was made with: map lookups by text
    // find it.
    void memberNamesUseIt() {
        for (const char* text : kTexts)
            QCOMPARE(zq::JsonKey(text).hash(), zq::seededHash(text));
        zq::JsonMap map;
        for (int i = 0; i < 100; ++i)
            map.set(zq::JsonKey("m" + std::to_string(i)), zq::JsonValue(std::int64_t(i)));
        for (int i = 0; i < 100; ++i)
            QCOMPARE(map.value("m" + std::to_string(i)).asInteger(), std::int64_t(i));
        QVERIFY(!map.contains("m100"));
    }

    // Texts that all share one std::hash (a table hashed with it holds them
    // in one chain, and each insert walks it) spread under the seeded hash:
    // the tables keyed by server text hold them in short chains.
    void textsThatCollideUnderStdHashSpread() {
        const std::vector<std::string> texts = zq::test::stdHashCollisions(14);
        std::unordered_set<std::size_t> stdHashes;
        std::unordered_set<std::size_t> seeded;
        for (const std::string& text : texts) {
            stdHashes.insert(std::hash<std::string_view>()(text));
            seeded.insert(zq::seededHash(text));
        }
        QCOMPARE(stdHashes.size(), std::size_t(1)); // the texts are what they claim
        QVERIFY2(seeded.size() >= texts.size() - 1, qPrintable(QString::number(seeded.size())));

        std::unordered_set<std::string, zq::SeededHash, std::equal_to<>> table(texts.begin(),
                                                                               texts.end());
        std::size_t longest = 0;
        for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket)
            longest = std::max(longest, table.bucket_size(bucket));
        QVERIFY2(longest <= 12, qPrintable(QString::number(longest)));
        // And member names: a map of them finds each one.
        zq::JsonMap map;
        for (std::size_t i = 0; i < 2000; ++i)
            map.set(zq::JsonKey(texts[i]), zq::JsonValue(std::int64_t(i)));
        for (std::size_t i = 0; i < 2000; ++i)
            QCOMPARE(map.value(texts[i]).asInteger(), std::int64_t(i));
    }
};

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-hashes") == 0) {
        std::puts(hashesHere().constData());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestSeededHash test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_seeded_hash.moc"
