/*
 * Exercises the naming, the checking and the atomic writing of an export file in real temporary
 * folders. Several tests run once for each way of making the temporary file: a data function walks
 * kWays, and TemporaryFiles switches the setting for the length of a test. The callback form of
 * writeFileAtomically() lets a test look at the folder in the middle of a write, through entries()
 * and modeOf(), and compare that with what is left afterwards. The umask, the file size limit, the
 * signal handlers and the effective user belong to the whole process, so each is changed around
 * the write and put back before the results are checked.
 */
#include "app/exporter/export_file.h"
#include "core/errors.h"
#include "core/platform_p.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

/// Everything in a folder, hidden files included.
QStringList entries(const QString& dir) {
    // The named temporary file starts with a dot, so a listing without hidden files would miss the
    // very leftovers the tests look for.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

// Uses lstat(), so a symbolic link is judged itself and not its target. The mask drops the file
// type and keeps the permissions with the set-user-ID, set-group-ID and sticky bits: a regular
// file of 0100640 gives 0640. A path that cannot be examined gives 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using Way = zelv::internal::TemporaryFileWay;

/// Runs a test with one way of making the temporary file, the usual one again after.
struct TemporaryFiles {
    // The setting holds for the whole process, other threads included, so two of these must not
    // overlap: the first to end would put the usual way back for both.
    explicit TemporaryFiles(Way way) { zelv::internal::setTemporaryFileWay(way); }
    ~TemporaryFiles() { zelv::internal::setTemporaryFileWay(Way::Unnamed); }
};

// The names serve as the tags of the data rows, so they have to differ from each other.
const std::initializer_list<std::pair<const char*, Way>> kWays{
    {"unnamed", Way::Unnamed}, {"unnamed, copied", Way::UnnamedCopied}, {"named", Way::Named}};

// The test's own SIGTERM handler: what a signal saw of the folder.
QString g_signalFolder;
// Filled by the handler. The test puts a marker in first, so that an empty list means that the
// handler ran and found the folder empty.
QStringList g_seenBySignal;
void onTerm(int) {
    g_seenBySignal = entries(g_signalFolder);
}

/// The user and group "nobody" (65534 on Debian), for files of others.
constexpr uid_t kNobody = 65534;

/// Runs as another effective user while alive (needs root).
class EffectiveUser {
public:
    // The group is changed first, since the right to change it is gone once the effective user is
    // no longer root. When the group fails, the user is left as it was.
    explicit EffectiveUser(uid_t user) : m_active(::setegid(user) == 0 && ::seteuid(user) == 0) {}
    ~EffectiveUser() {
        // The order is reversed here: becoming root again brings back the right to set the group.
        // A failure ends the process, as the remaining tests would otherwise run as the wrong
        // user.
        if (::seteuid(0) != 0 || ::setegid(0) != 0)
            qFatal("could not become root again");
    }
    // Has to be asked before relying on the change; the constructor reports a failure in no other
    // way.
    bool active() const { return m_active; }

private:
    bool m_active;
};

// The marker keeps a missing file apart from an empty one, which gives an empty array.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

} // namespace

// Makes the enumeration known to Qt's meta-type system, which addColumn() and QFETCH need to carry
// it through the data tables.
Q_DECLARE_METATYPE(Way)

class TestExportFile : public QObject {
    Q_OBJECT
private slots:
    void fileName_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("name");
        // A month or day of one digit is padded to two, so May 1 becomes 05-01.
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
        // Dots are allowed, as the row above shows, so it is the slash that makes this label
        // invalid; with it, a label could lead out of the output folder.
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
        // Longer than an ordinary short text on purpose: if the file were overwritten in place
        // without being cut, the end of this content would stay behind the new one.
        zelv::writeFileAtomically(path, "old content that is longer");
        std::string content = "Zoë\tHQ\t--\t\tactief\nB\tHQ\t--\t\tinactief";
        zelv::writeFileAtomically(path, content);
        QByteArray bytes = readAll(path);
        QCOMPARE(bytes, QByteArray::fromStdString(content)); // no BOM, no final line feed
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.tsv"});
    }

    void emptyContentGivesAnEmptyFile() {
        QTemporaryDir dir;
        QString path = dir.filePath("empty.tsv");
        zelv::writeFileAtomically(path, "");
        // The size alone would not do, as QFileInfo gives 0 for a missing file too.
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
        // Going over the limit raises SIGXFSZ, which by default ends the process. When it is
        // ignored, the write call returns an error instead, which is the case wanted here.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered. The hard one stays, so the saved value can be put back
        // without special rights.
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        QString message;
        try {
            // One MiB against a limit of 1024 bytes, so the failure comes after a part has been
            // written.
            zelv::writeFileAtomically(path, std::string(1 << 20, 'x'));
        } catch (const zq::Error& e) {
            message = e.what();
        }
        // Put back before the checks, because a failed check returns at once and would leave the
        // limit on the rest of the tests.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY2(message.startsWith("Cannot write " + path), qPrintable(message));
        QCOMPARE(readAll(path), QByteArray("earlier"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.tsv"});
    }

    // Every way of writing: a new file is for its owner only; an own
    // earlier file lends its permission bits but never set-user-ID,
    // set-group-ID or sticky, and its group's bits only with its group; a
    // file another user put there lends nothing. The data is for its owner
    // only while it has a temporary name.
    void modes_data() {
        QTest::addColumn<Way>("way");
        QTest::addColumn<int>("earlier");     // the mode of an earlier file; 0: none
        QTest::addColumn<bool>("others");     // the earlier file belongs to another user
        QTest::addColumn<bool>("otherGroup"); // ... or to the user, with another group
        QTest::addColumn<int>("expected");
        // Eleven cases for each of the three ways. For example, an own file of 06770 loses both
        // set-ID bits and gives 0770, while another user's 04777 counts for nothing and the result
        // is the 0600 of a new file.
        for (const auto& [name, way] : kWays) {
            QTest::addRow("%s, new file", name) << way << 0 << false << false << 0600;
            QTest::addRow("%s, own 0640", name) << way << 0640 << false << false << 0640;
            QTest::addRow("%s, own 0600", name) << way << 0600 << false << false << 0600;
            QTest::addRow("%s, own 0444", name) << way << 0444 << false << false << 0444;
            QTest::addRow("%s, own 4755", name) << way << 04755 << false << false << 0755;
            QTest::addRow("%s, own 6770", name) << way << 06770 << false << false << 0770;
            QTest::addRow("%s, own 1666", name) << way << 01666 << false << false << 0666;
            QTest::addRow("%s, own 0640 of another group", name)
                << way << 0640 << false << true << 0640;
            QTest::addRow("%s, another user's 4777", name) << way << 04777 << true << false << 0600;
            QTest::addRow("%s, another user's 0644", name) << way << 0644 << true << false << 0600;
            QTest::addRow("%s, another user's 0666", name) << way << 0666 << true << false << 0600;
        }
    }
    void modes() {
        QFETCH(Way, way);
        QFETCH(int, earlier);
        QFETCH(bool, others);
        QFETCH(bool, otherGroup);
        QFETCH(int, expected);
        TemporaryFiles temporary(way);
        QTemporaryDir dir;
        const QString path = dir.filePath("out.tsv");
        const QByteArray encoded = QFile::encodeName(path);
        if (earlier) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("earlier");
            f.close();
            // The value -1 leaves the owner as it is, so the "other group" case changes the group
            // alone. Giving a file away needs root, hence the skip instead of a failure.
            if ((others || otherGroup) &&
                ::chown(encoded.constData(), others ? kNobody : uid_t(-1), kNobody) != 0)
                QSKIP("planting a file of another user or group needs root");
            // Done after chown(), which may clear the set-user-ID and set-group-ID bits that some
            // rows need.
            QCOMPARE(::chmod(encoded.constData(), mode_t(earlier)), 0);
        }
        // A fixed mask makes the results independent of the caller's. It would also turn 0666 into
        // 0644, so the rows that expect 0666 show that the mode is set without regard to the mask.
        const mode_t savedMask = ::umask(022);
        QList<mode_t> temporaryModes;
        zelv::writeFileAtomically(path, [&](const auto& write) {
            // The rows are handed over in two pieces so that the folder can be looked at between
            // them, when the data exists but does not have its final name yet.
            write("ro");
            for (const QString& entry : entries(dir.path()))
                if (entry != "out.tsv")
                    temporaryModes.append(modeOf(dir.filePath(entry)));
            write("ws");
        });
        ::umask(savedMask);
        QCOMPARE(readAll(path), QByteArray("rows"));
        QCOMPARE(int(modeOf(path)), expected);
        QCOMPARE(entries(dir.path()), QStringList{"out.tsv"});
        struct stat st {};
        QCOMPARE(::stat(encoded.constData(), &st), 0);
        QCOMPARE(st.st_uid, ::geteuid());
        // An own file with another group passes that group on; in all the other rows, the one with
        // another user's file included, the new file has the group of the process.
        QCOMPARE(st.st_gid, otherGroup ? kNobody : ::getegid());
        // The named way shows exactly one extra entry during the write. The other two have nothing
        // in the folder to be seen.
        QCOMPARE(temporaryModes.size(), way == Way::Named ? 1 : 0);
        for (mode_t mode : temporaryModes)
            QCOMPARE(int(mode), 0600);
    }

    // In a shared folder with the sticky bit, a file another user put at the
    // name cannot be replaced: the write fails, and the rows were never
    // readable by others under the temporary name.
    void stickyFolderOfOthers_data() {
        QTest::addColumn<Way>("way");
        for (const auto& [name, way] : kWays)
            QTest::newRow(name) << way;
    }
    void stickyFolderOfOthers() {
        QFETCH(Way, way);
        if (::geteuid() != 0)
            QSKIP("becoming another user needs root");
        TemporaryFiles temporary(way);
        QTemporaryDir dir;
        const QString path = dir.filePath("out.tsv");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("planted");
        }
        // Everybody may write to the planted file itself, so the refusal below has to come from
        // the folder.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        // Everybody may create files here, but the sticky bit lets only the owner of a file, the
        // owner of the folder or root replace or remove it. The user of this write is none of
        // them.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
        QList<mode_t> temporaryModes;
        QString message;
        {
            // The scope ends before the checks, so those run as root again, and its end comes
            // after the exception has been handled.
            EffectiveUser nobody(kNobody);
            QVERIFY(nobody.active());
            try {
                zelv::writeFileAtomically(path, [&](const auto& write) {
                    write(std::string(100000, 'x'));
                    for (const QString& entry : entries(dir.path()))
                        if (entry != "out.tsv")
                            temporaryModes.append(modeOf(dir.filePath(entry)));
                });
            } catch (const zq::Error& e) {
                message = e.what();
            }
        }
        QCOMPARE(message, "Cannot write " + path + ": Operation not permitted");
        QCOMPARE(readAll(path), QByteArray("planted"));
        QCOMPARE(entries(dir.path()), QStringList{"out.tsv"});
        // The list may be empty where the temporary file has no name; there is then no mode to
        // check.
        for (mode_t mode : temporaryModes)
            QCOMPARE(int(mode), 0600);
    }

    void symbolicLinkIsRefused_data() {
        QTest::addColumn<Way>("way");
        QTest::addColumn<bool>("dangling");
        for (const auto& [name, way] : kWays)
            for (bool dangling : {false, true})
                QTest::addRow("%s, %s", name, dangling ? "dangling link" : "link to a file")
                    << way << dangling;
    }
    void symbolicLinkIsRefused() {
        QFETCH(Way, way);
        QFETCH(bool, dangling);
        TemporaryFiles temporary(way);
        // The target lies in a folder of its own, so the listing of `dir` at the end must hold the
        // link and nothing else.
        QTemporaryDir dir, elsewhere;
        const QString target = elsewhere.filePath("precious.txt");
        if (!dangling) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("precious");
        }
        const QString name = zelv::exportFileName("test", QDate(2024, 5, 1));
        const QString path = dir.filePath(name);
        QVERIFY(QFile::link(target, path));

        // The check made beforehand and the write itself must refuse the link with the same words.
        QCOMPARE(zelv::exportTargetProblem(dir.path(), "test", QDate(2024, 5, 1)),
                 path + " is a symbolic link");
        QString message;
        try {
            zelv::writeFileAtomically(path, "rows");
        } catch (const zq::Error& e) {
            message = e.what();
        }
        QCOMPARE(message, path + " is a symbolic link");
        QCOMPARE(QFileInfo(path).symLinkTarget(), target);
        // Following a dangling link would create the target, so its absence shows that the link
        // was not followed.
        if (dangling)
            QVERIFY(!QFileInfo::exists(target));
        else
            QCOMPARE(readAll(target), QByteArray("precious"));
        QCOMPARE(entries(dir.path()), QStringList{name});
    }

    void targetProblems_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("sub");     // a folder below the temporary one; "": itself
        QTest::addColumn<QString>("problem"); // the start of the message; "": none
        QTest::newRow("fine") << "test"
                              << ""
                              << "";
        // The fixed parts of the name take 26 bytes: 11 for "ZELV-users-" and 15 for
        // "-2024-05-01.tsv". With 221 letters the name has 247 bytes, which leaves 8 of 255; the
        // next row, with 222, is one too long.
        QTest::newRow("longest label that fits") << QString(255 - 8 - 26, 'a') << ""
                                                 << "";
        QTest::newRow("label one byte too long") << QString(255 - 8 - 25, 'a') << ""
                                                 << "The file name ZELV-users-aaa";
        QTest::newRow("missing folder") << "test"
                                        << "no/such"
                                        << "The output folder";
    }
    void targetProblems() {
        QFETCH(QString, label);
        QFETCH(QString, sub);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const QString folder = sub.isEmpty() ? dir.path() : dir.filePath(sub);
        const QString found = zelv::exportTargetProblem(folder, label, QDate(2024, 5, 1));
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.startsWith(problem), qPrintable(found));
        if (problem.contains("file name"))
            QVERIFY2(found.contains("is too long"), qPrintable(found));
        // The rest looks at the temporary folder itself, which is the output folder only when no
        // subfolder was given.
        if (!sub.isEmpty())
            return;
        // The check must not leave a trial file behind.
        QCOMPARE(entries(dir.path()), QStringList{});
        // What the check lets through can be written.
        if (problem.isEmpty()) {
            const QString path = dir.filePath(zelv::exportFileName(label, QDate(2024, 5, 1)));
            // Writing the longest name that was accepted in each way shows that the limit also
            // leaves room for the name of the temporary file.
            for (const auto& [name, way] : kWays) {
                TemporaryFiles temporary(way);
                zelv::writeFileAtomically(path, name);
                QCOMPARE(readAll(path), QByteArray(name));
            }
        }
    }

    // A failure while the rows are made leaves nothing behind, either way.
    void failureLeavesNothing_data() {
        QTest::addColumn<Way>("way");
        for (const auto& [name, way] : kWays)
            QTest::newRow(name) << way;
    }
    void failureLeavesNothing() {
        QFETCH(Way, way);
        TemporaryFiles temporary(way);
        QTemporaryDir dir;
        const QString path = dir.filePath("out.tsv");
        QStringList during;
        QVERIFY_THROWS_EXCEPTION(zq::Error, zelv::writeFileAtomically(path, [&](const auto& write) {
                                     // Enough data that the failure comes with rows already handed
                                     // over, and not before anything was written.
                                     write(std::string(100000, 'x'));
                                     during = entries(dir.path());
                                     throw zq::Error("a row failed");
                                 }));
        // Placed before the skip below, so the cleaning up is checked even where the unnamed way
        // was not available.
        QCOMPARE(entries(dir.path()), QStringList{});
        if (way == Way::Named)
            QCOMPARE(during.size(), 1);
        else if (!during.isEmpty())
            QSKIP("no O_TMPFILE on this file system: the unnamed way was not tried");
    }

    // A signal that ends the process while the named temporary file exists
    // removes it before the handler there was takes over, which stays the
    // handler afterwards.
    void signalRemovesTheNamedTemporaryFile() {
        TemporaryFiles temporary(Way::Named);
        QTemporaryDir dir;
        g_signalFolder = dir.path();
        // The marker is replaced only if the handler runs; without it, a signal that got lost
        // would look like an empty folder.
        g_seenBySignal = {"<no signal>"};
        auto previous = std::signal(SIGTERM, onTerm);
        QStringList beforeSignal;
        const QString path = dir.filePath("out.tsv");
        QString message;
        try {
            zelv::writeFileAtomically(path, [&](const auto& write) {
                write(std::string(100000, 'x'));
                beforeSignal = entries(dir.path());
                // raise() returns after the handler has run on this thread, so the removal happens
                // in the middle of the write. The write then goes on without its temporary file
                // and has to report a failure.
                std::raise(SIGTERM);
            });
        } catch (const zq::Error& e) {
            message = e.what();
        }
        // signal() returns the handler it replaces, so one call both restores the earlier one and
        // tells which was in place after the write.
        auto mine = std::signal(SIGTERM, previous);
        QCOMPARE(beforeSignal.size(), 1);
        QVERIFY2(beforeSignal[0].startsWith(".out.tsv."), qPrintable(beforeSignal[0]));
        QCOMPARE(g_seenBySignal, QStringList{});
        QVERIFY2(message.startsWith("Cannot write " + path), qPrintable(message));
        QCOMPARE(entries(dir.path()), QStringList{});
        QVERIFY(mine == onTerm);
    }

    // Signals in a tight loop while files are written one after another, each
    // with its removal's handlers put in place and taken away: the process
    // lives through them, every write either gives the whole file or fails
    // cleanly, no temporary file stays, and the interrupts reach the watch
    // below.
    void signalsInALoopWhileFilesAreWritten_data() {
        QTest::addColumn<Way>("way");
        for (const auto& [name, way] : kWays)
            QTest::newRow(name) << way;
    }
    void signalsInALoopWhileFilesAreWritten() {
        QFETCH(Way, way);
        TemporaryFiles temporary(way);
        QTemporaryDir dir;
        const QString path = dir.filePath("out.tsv");
        std::atomic<int> heard{0};
        // Has to exist before the first signal is sent: without it, SIGTERM or SIGINT arriving
        // between two writes would end the test.
        zq::platform::EndSignalWatch watch([&heard](int) { ++heard; });
        QVERIFY(watch.isWatching());
        constexpr int kFiles = 300;
        std::atomic<bool> writing{true};
        // These two counters and `wrong` are plain variables of the writing thread; the test reads
        // them only after join().
        int written = 0;
        int failed = 0;
        QStringList wrong;
        std::thread writer([&] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string content = "file " + std::to_string(i) + "\n";
                try {
                    zelv::writeFileAtomically(path, [&](const auto& write) {
                        // Twenty pieces give the signals many places to fall into. A whole file is
                        // therefore the line repeated 20 times, and anything else counts as wrong.
                        for (int piece = 0; piece < 20; ++piece)
                            write(content);
                    });
                    ++written;
                    if (readAll(path) != QByteArray::fromStdString(content).repeated(20))
                        wrong << QString::number(i);
                } catch (const zq::Error& e) {
                    // A write that was interrupted may fail, but only with the usual message;
                    // another text is kept and fails the test after join().
                    ++failed;
                    if (!QString::fromUtf8(e.what()).startsWith("Cannot write " + path))
                        wrong << QString::fromUtf8(e.what());
                }
            }
            writing = false;
        });
        long sent = 0;
        // Sends until the writer is done, two SIGINT for each SIGTERM, and gives up the processor
        // now and then so that the writer gets on.
        for (; writing; ++sent) {
            ::kill(::getpid(), sent % 3 == 0 ? SIGTERM : SIGINT);
            if (sent % 16 == 0)
                std::this_thread::yield();
        }
        writer.join();
        QCOMPARE(written + failed, kFiles);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
        const QStringList left = entries(dir.path());
        // Either result is right: the folder stays empty if no write succeeded, and otherwise
        // holds the last whole file.
        QVERIFY2(left.isEmpty() || left == QStringList{"out.tsv"}, qPrintable(left.join(", ")));
        QVERIFY(sent > 0);
        // Waits instead of checking once, as the watch may report a signal some time after it was
        // sent.
        QTRY_VERIFY(heard > 0);
    }

    void missingFolderFails() {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(zq::Error,
                                 zelv::writeFileAtomically(dir.filePath("no/such/x.tsv"), "a"));
    }
};

QTEST_GUILESS_MAIN(TestExportFile)
#include "tst_export_file.moc"
