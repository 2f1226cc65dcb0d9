/*
 * Runs the file opener on present, missing and unreadable files and checks its result message, the
 * URLs passed on and the log lines. A fake opener takes over the "file" scheme for the whole run,
 * so no real program starts. Each test waits for the coroutine through runTask; init empties the
 * collected URLs and records first.
 */
#include "core/logger.h"
#include "core_ui/zq_file_open.h"
#include "support/fake_opener.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace {

// Turns a task into a plain call by running the event loop until a value or an error arrives, for
// 5 s at most. An error is thrown again as a runtime_error with the same text, so its original
// type is lost.
template <class T> T runTask(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    task.then([&](T v) { value = std::move(v); },
              [&](const std::exception& e) {
                  error = std::make_exception_ptr(std::runtime_error(e.what()));
              });
    // The wait processes events, which a suspended task may need to go on. A task that has already
    // finished ends it at once.
    if (!QTest::qWaitFor([&] { return value.has_value() || error; }, 5000))
        throw std::runtime_error("timed out");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

} // namespace

class TestZQFileOpen : public QObject {
    Q_OBJECT
    zq::test::FakeOpener m_opener;
    QTemporaryDir m_dir;
    std::vector<zq::LogRecord> m_records;
    zq::Logger::ListenerId m_listener = 0;

private slots:
    void initTestCase() {
        // Qt calls the slot by its name, so "openUrl" must match a slot of the fake opener. The
        // handler is removed in cleanupTestCase, while m_opener still exists.
        QDesktopServices::setUrlHandler("file", &m_opener, "openUrl");
        m_listener = zq::Logger::onRecord([this](const zq::LogRecord& r) {
            // The listener stays on for all tests and would see records of other loggers too, so
            // it keeps only those of the opener.
            if (r.loggerName == "ZQFileOpen")
                m_records.push_back(r);
        });
    }
    void cleanupTestCase() {
        QDesktopServices::unsetUrlHandler("file");
        zq::Logger::removeListener(m_listener);
    }
    void init() {
        m_opener.opened.clear();
        m_records.clear();
        zq::Logger::setRootLevel(zq::Level::INFO);
    }

    void existingFileIsHandedToTheOpener() {
        QString path = m_dir.filePath("list.tsv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        auto result = runTask(zq::ZQFileOpen::open(path));
        QCOMPARE(result.resultMessage, QString("done"));
        QCOMPARE(m_opener.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
    }

    void relativePathIsOpenedFromTheWorkingFolder() {
        QString old = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        QFile f("relative.tsv");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        auto result = runTask(zq::ZQFileOpen::open("relative.tsv"));
        // The working folder belongs to the whole process. It is put back before the checks,
        // because a failed QCOMPARE leaves the function at once.
        QDir::setCurrent(old);
        QCOMPARE(result.resultMessage, QString("done"));
        QCOMPARE(m_opener.opened, QList<QUrl>{QUrl::fromLocalFile(m_dir.filePath("relative.tsv"))});
    }

    void missingFileCompletesWithItsMessage() {
        QString path = m_dir.filePath("nothing-here.tsv");
        auto result = runTask(zq::ZQFileOpen::open(path));
        QCOMPARE(result.resultMessage, "File does not exist: " + path);
        QVERIFY(m_opener.opened.isEmpty());
    }

    void unreadableFileCompletesWithItsMessage() {
        QString path = m_dir.filePath("locked.tsv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::Permissions()));
        // Some accounts, such as root, can read a file with no permission bits at all; the case
        // cannot be produced there.
        if (QFileInfo(path).isReadable())
            QSKIP("running with rights that read every file");
        auto result = runTask(zq::ZQFileOpen::open(path));
        QCOMPARE(result.resultMessage, "Permission denied: " + path);
        QVERIFY(m_opener.opened.isEmpty());
    }

    void eachCallLogsItsOwnInfoLine() {
        // The result is ignored: the line is logged whether or not the file exists. Its text says
        // ZQOpenFile, while the logger's name is ZQFileOpen.
        runTask(zq::ZQFileOpen::open("a.tsv"));
        runTask(zq::ZQFileOpen::open("b.tsv"));
        QCOMPARE(m_records.size(), 2u);
        QCOMPARE(m_records[0].level, zq::Level::INFO);
        QCOMPARE(QString::fromStdString(m_records[0].message), QString("ZQOpenFile.open(a.tsv)"));
        QCOMPARE(QString::fromStdString(m_records[1].message), QString("ZQOpenFile.open(b.tsv)"));

        // Under the application's root level the line is dropped.
        m_records.clear();
        zq::Logger::setRootLevel(zq::Level::WARNING);
        runTask(zq::ZQFileOpen::open("c.tsv"));
        QVERIFY(m_records.empty());
    }
};

QTEST_MAIN(TestZQFileOpen)
#include "tst_zq_file_open.moc"
