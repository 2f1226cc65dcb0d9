#include "app/exporter/export_file.h"
#include "core/errors.h"

#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

} // namespace

class TestExportFile : public QObject {
    Q_OBJECT
private slots:
    void fileName_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("name");
        QTest::newRow("test") << "test" << QDate(2024, 5, 1) << "ZELV-users-test-2024-05-01.tsv";
        QTest::newRow("localhost")
            << "localhost" << QDate(2025, 12, 31) << "ZELV-users-localhost-2025-12-31.tsv";
    }
    void fileName() {
        QFETCH(QString, label);
        QFETCH(QDate, date);
        QFETCH(QString, name);
        QCOMPARE(zelv::exportFileName(label, date), name);
    }

    void labels_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("valid");
        QTest::newRow("live") << "live" << true;
        QTest::newRow("dots and dashes") << "acc-2.x_y" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("slash") << "../etc" << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
    }
    void labels() {
        QFETCH(QString, label);
        QFETCH(bool, valid);
        QCOMPARE(zelv::isValidHostLabel(label), valid);
    }

    void writesExactlyTheBytesAndReplacesAnEarlierFile() {
        QTemporaryDir dir;
        QString path = dir.filePath("out.tsv");
        zelv::writeFileAtomically(path, "old content that is longer");
        std::string content = "Zoë\tHQ\t--\t\tactief\nB\tHQ\t--\t\tinactief";
        zelv::writeFileAtomically(path, content);
        QByteArray bytes = readAll(path);
        QCOMPARE(bytes, QByteArray::fromStdString(content)); // no BOM, no final line feed
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.tsv"});
    }

    void emptyContentGivesAnEmptyFile() {
        QTemporaryDir dir;
        QString path = dir.filePath("empty.tsv");
        zelv::writeFileAtomically(path, "");
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(QFileInfo(path).size(), 0);
    }

    void failedWriteLeavesTheEarlierFileIntact() {
        QTemporaryDir dir;
        QString path = dir.filePath("keep.tsv");
        zelv::writeFileAtomically(path, "earlier");

        // A file size limit makes the write fail part-way, whatever our rights.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        QString message;
        try {
            zelv::writeFileAtomically(path, std::string(1 << 20, 'x'));
        } catch (const zq::Error& e) {
            message = e.what();
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY2(message.startsWith("Cannot write " + path), qPrintable(message));
        QCOMPARE(readAll(path), QByteArray("earlier"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.tsv"});
    }

    void missingFolderFails() {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(zq::Error,
                                 zelv::writeFileAtomically(dir.filePath("no/such/x.tsv"), "a"));
    }
};

QTEST_GUILESS_MAIN(TestExportFile)
#include "tst_export_file.moc"
