// zelv-export stopped wherever the run is: while its standard output has a
// reader that does not read, while the rows are written, while a workbook is
// closed. Every stop ends the run within the sign-out's bound, signed out,
// never with exit 0, and leaves either the complete file (said so) or no new
// file and no temporary one. A second interrupt ends it at once, and still
// leaves no temporary file.

#include "app/exporter/export_file.h"
#include "app/exporter/row_formats.h"
#include "app/run_export.h"
#include "support/dev_server.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using zq::test::DevServer;

namespace {

const char* kAddressLogout = "zq.authentication.logout";

/// A FIFO held open for reading and never read, its buffer one page: a
/// reader of standard output that stalls.
class StalledReader {
public:
    explicit StalledReader(const QString& dir) : m_path(QDir(dir).filePath("stalled")) {
        const QByteArray name = QFile::encodeName(m_path);
        if (::mkfifo(name.constData(), 0600) != 0)
            return;
        m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd >= 0)
            m_capacity = ::fcntl(m_fd, F_SETPIPE_SZ, 4096);
    }
    ~StalledReader() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;

    bool isOpen() const { return m_fd >= 0 && m_capacity > 0; }
    QString path() const { return m_path; }
    /// Whether the writer filled the buffer.
    bool isFull() const {
        int queued = 0;
        return ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued >= m_capacity;
    }

private:
    QString m_path;
    int m_fd = -1;
    int m_capacity = -1;
};

/// Whether the process has a file open in `dir` (an unnamed temporary file
/// shows there as "<dir>/#<inode> (deleted)").
bool writesInto(qint64 pid, const QString& dir) {
    const QString prefix = QFileInfo(dir).canonicalFilePath() + QLatin1Char('/');
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(prefix))
            return true;
    return false;
}

/// Whether a workbook is being closed in `dir`: its temporary file holds
/// bytes (the library writes it only when the workbook is closed). The
/// temporary file has no name ("<dir>/#<inode> (deleted)" among the
/// process's descriptors) or a hidden one beside the export.
bool closesWorkbookIn(qint64 pid, const QString& dir) {
    const QString prefix = QFileInfo(dir).canonicalFilePath() + QLatin1Char('/');
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (!target.startsWith(prefix + QLatin1Char('#')) &&
            !target.startsWith(prefix + QLatin1String(".ZELV-users-")))
            continue;
        struct stat status {};
        if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &status) == 0 &&
            status.st_size > 0)
            return true;
    }
    return false;
}

/// Calls `act` once, as soon as `ready` holds (checked every 2 ms), and
/// starts `clock` (if given) then.
void onceReady(QProcess& process, std::function<bool(QProcess&)> ready,
               std::function<void(QProcess&)> act, QElapsedTimer* clock) {
    auto* poll = new QTimer(&process);
    poll->setInterval(2);
    QObject::connect(poll, &QTimer::timeout, &process, [&process, poll, ready, act, clock] {
        if (process.state() != QProcess::Running || !ready(process))
            return;
        poll->stop();
        if (clock)
            clock->start();
        act(process);
    });
    poll->start();
}

/// The run's environment: the waits of the connection and the sign-out
/// shortened (the same code, shorter bounds).
QProcessEnvironment shortWaits() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZELV_TEST_SHORT_WAITS", "1");
    return env;
}

/// Users enough that closing their workbook takes a while (1.5 s for
/// 500,000, 0.9 s for 300,000). The workbook library is not instrumented by
/// the address sanitizer, so its close takes as long there, while the export
/// before it is several times slower: that build takes fewer users.
constexpr int kCloseUsers = zq::test::kAddressSanitizer ? 300000 : 500000;

/// The longest a stopped run may take with the short waits: the pending
/// reports (1 s) and the sign-out (2 s), and room for a loaded machine.
constexpr qint64 kStopBoundMs = 1000 + 2000 + 3000;

} // namespace

class TestZelvExportInterrupts : public QObject {
    Q_OBJECT
    QTemporaryDir m_data;
    QString m_lean;  ///< 20,000 users: rows well over a pipe's buffer
    QString m_medium; ///< 150,000 users: rows that take a while to write
    QString m_large;  ///< a workbook whose close takes a while (kCloseUsers)

    QString generate(const QString& name, int users) {
        const QString path = m_data.filePath(name);
        const auto generated = zq::test::runProgram(
            DevServer::binary(), {"generate", "--out", path, "--users", QString::number(users),
                                  "--groups", "50", "--shape", "lean"});
        return generated.exitCode == 0 ? path : QString();
    }

    static QStringList exportArguments(const DevServer& server) {
        return {"--rest",     server.restUrl().toString(), "--socket", server.socketUrl().toString(),
                "--username", DevServer::kDemoUser};
    }

private slots:
    void initTestCase() {
        if (DevServer::binary().isEmpty())
            QSKIP("ZQ_DEVSERVER is not set");
        m_lean = generate("lean.json", 20000);
        QVERIFY(!m_lean.isEmpty());
    }

    // The rows go to a reader that stops reading: the writer waits for it,
    // and a stop still ends the run at once, signed out, the writer joined.
    void stopWhileTheReaderStalls_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("signal"); // 0: --timeout
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("tsv, SIGINT") << "tsv" << int(SIGINT)
                                     << "Error: interrupted (SIGINT); signed out";
        QTest::newRow("csv, SIGINT") << "csv" << int(SIGINT)
                                     << "Error: interrupted (SIGINT); signed out";
        QTest::newRow("tsv, SIGTERM") << "tsv" << int(SIGTERM)
                                      << "Error: interrupted (SIGTERM); signed out";
        QTest::newRow("csv, --timeout")
            << "csv" << 0 << "Error: The export did not finish within 3 s; signed out";
    }
    void stopWhileTheReaderStalls() {
        QFETCH(QString, format);
        QFETCH(int, signal);
        QFETCH(QString, lastLine);
        DevServer server;
        server.setDataSet(m_lean);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir dir;
        StalledReader reader(dir.path());
        QVERIFY(reader.isOpen());
        QStringList args = exportArguments(server);
        args << "--output" << "-" << "--format" << format;
        if (signal == 0)
            args << "--timeout" << "3";
        zq::test::RunOptions options;
        options.env = shortWaits();
        options.timeoutMs = 30000;
        options.standardOutputFile = reader.path();
        QElapsedTimer sinceStop;
        options.whileRunning = [&](QProcess& process) {
            onceReady(
                process, [&reader](QProcess&) { return reader.isFull(); },
                [signal](QProcess& p) {
                    if (signal)
                        ::kill(pid_t(p.processId()), signal);
                },
                &sinceStop);
        };
        const auto outcome =
            zelv::test::runExport(args, QByteArray(DevServer::kDemoPassword) + "\n", options);
        const qint64 afterStop = sinceStop.isValid() ? sinceStop.elapsed() : -1;
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + server.log());
        QVERIFY2(!outcome.timedOut, qPrintable(report));
        QVERIFY2(afterStop >= 0, qPrintable("the reader never filled up\n" + report));
        QVERIFY2(outcome.exitCode == (signal ? 128 + signal : 1), qPrintable(report));
        QCOMPARE(QString::fromUtf8(outcome.lastErrorLine()), lastLine);
        QVERIFY2(server.log().count(kAddressLogout) == 1, qPrintable(report));
        // A timeout's own wait comes before its stop.
        const qint64 bound = kStopBoundMs + (signal ? 0 : 3000);
        QVERIFY2(afterStop < bound, qPrintable(QString::number(afterStop) + " ms\n" + report));
        if (signal)
            QCOMPARE(outcome.err.count("Stopping ("), 1);
    }

    // A signal once the rows are all out (here while the sign-out goes
    // unanswered) keeps the run from ending as a success: the file stays, and
    // the last line says that it was written.
    void interruptAfterTheRowsWereWritten_data() {
        QTest::addColumn<bool>("toStdout");
        QTest::newRow("into the file") << false;
        QTest::newRow("to standard output") << true;
    }
    void interruptAfterTheRowsWereWritten() {
        QFETCH(bool, toStdout);
        DevServer server;
        server.setDataSet(m_lean);
        QVERIFY2(server.start({"--stall-on", kAddressLogout}), qPrintable(server.errorString()));
        QTemporaryDir out;
        QStringList args = exportArguments(server);
        if (toStdout)
            args << "--output" << "-";
        else
            args << "--output-dir" << out.path();
        zq::test::RunOptions options;
        options.env = shortWaits();
        options.timeoutMs = 30000;
        options.whileRunning = [&server](QProcess& process) {
            onceReady(
                process,
                [&server](QProcess&) {
                    for (const QByteArray& line : server.logLines())
                        if (line.contains(kAddressLogout) && line.contains("stalled"))
                            return true;
                    return false;
                },
                [](QProcess& p) { ::kill(pid_t(p.processId()), SIGINT); }, nullptr);
        };
        const auto outcome =
            zelv::test::runExport(args, QByteArray(DevServer::kDemoPassword) + "\n", options);
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + server.log());
        QVERIFY2(outcome.exitCode == 128 + SIGINT, qPrintable(report));
        const QString path = QDir(out.path()).filePath(
            zelv::exportFileName("localhost", QDate::currentDate(), zelv::ExportFormat::Tsv));
        const QString written = toStdout ? QStringLiteral("the rows were written to standard output")
                                         : "the file was written: " + path;
        const QString last = QString::fromUtf8(outcome.lastErrorLine());
        QVERIFY2(last.startsWith("Error: interrupted (SIGINT) after " + written +
                                 "; the sign-out failed: "),
                 qPrintable(report));
        if (toStdout) {
            QCOMPARE(outcome.out.count('\n'), 20000);
        } else {
            QCOMPARE(zelv::test::readFile(path).count('\n'), 20000 - 1);
            QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
                     QStringList{QFileInfo(path).fileName()});
        }
    }

    // Stopped while the file is written, in any format, at any moment up to
    // the rename (for a workbook: while the library closes it): the run ends
    // with 128 + the signal, signed out; the file is there complete and said
    // so, or there is no new file; never a temporary one.
    void stopWhileTheFileIsWritten_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("duringClose");
        QTest::addColumn<bool>("twice");
        QTest::newRow("tsv, while the rows are written") << "tsv" << false << false;
        QTest::newRow("csv, while the rows are written") << "csv" << false << false;
        QTest::newRow("xlsx, while the rows are written") << "xlsx" << false << false;
        QTest::newRow("xlsx of many users, while the workbook is closed")
            << "xlsx" << true << false;
        QTest::newRow("xlsx of many users, twice while the workbook is closed")
            << "xlsx" << true << true;
    }
    void stopWhileTheFileIsWritten() {
        QFETCH(QString, format);
        QFETCH(bool, duringClose);
        QFETCH(bool, twice);
        // Enough rows that writing them takes a while; for a workbook's
        // close, over a second.
        QString& dataSet = duringClose ? m_large : m_medium;
        if (dataSet.isEmpty()) {
            dataSet = duringClose ? generate("large.json", kCloseUsers)
                                  : generate("medium.json", 150000);
            QVERIFY(!dataSet.isEmpty());
        }
        DevServer server;
        server.setDataSet(dataSet);
        QVERIFY2(server.start({}, 60000), qPrintable(server.errorString()));
        QTemporaryDir out;
        QStringList args = exportArguments(server);
        args << "--output-dir" << out.path() << "--format" << format;
        zq::test::RunOptions options;
        options.env = shortWaits();
        options.timeoutMs = 50000;
        QElapsedTimer sinceStop;
        const QString dir = out.path();
        options.whileRunning = [&](QProcess& process) {
            onceReady(
                process,
                [duringClose, dir](QProcess& p) {
                    return duringClose ? closesWorkbookIn(p.processId(), dir)
                                       : writesInto(p.processId(), dir);
                },
                [twice, &server](QProcess& p) {
                    ::kill(pid_t(p.processId()), SIGINT);
                    // Again once the session signed out, while the workbook
                    // is still being closed.
                    if (twice)
                        onceReady(
                            p, [&server](QProcess&) { return server.log().contains(kAddressLogout); },
                            [](QProcess& q) { ::kill(pid_t(q.processId()), SIGINT); }, nullptr);
                },
                &sinceStop);
        };
        const auto outcome =
            zelv::test::runExport(args, QByteArray(DevServer::kDemoPassword) + "\n", options);
        const QString report =
            QString::fromUtf8("stderr:\n" + outcome.err + "\nserver log:\n" + server.log());
        QVERIFY2(!outcome.timedOut, qPrintable(report));
        QVERIFY2(sinceStop.isValid(), qPrintable("never interrupted\n" + report));
        QVERIFY2(outcome.exitCode == 128 + SIGINT, qPrintable(report));
        const QStringList left = QDir(out.path()).entryList(QDir::Files | QDir::Hidden);
        if (twice) {
            // Ended at once, without the sign-out, but nothing left behind.
            QVERIFY2(outcome.lastErrorLine().startsWith("Error: interrupted again (SIGINT)"),
                     qPrintable(report));
            QVERIFY2(left.isEmpty(), qPrintable(left.join(", ") + "\n" + report));
            return;
        }
        QVERIFY2(server.log().count(kAddressLogout) == 1, qPrintable(report));
        const QString path = QDir(out.path()).filePath(zelv::exportFileName(
            "localhost", QDate::currentDate(), *zelv::parseExportFormat(format)));
        const QString last = QString::fromUtf8(outcome.lastErrorLine());
        if (last == "Error: interrupted (SIGINT); signed out") {
            QVERIFY2(left.isEmpty(), qPrintable(left.join(", ") + "\n" + report));
        } else {
            QCOMPARE(last,
                     "Error: interrupted (SIGINT) after the file was written: " + path +
                         "; signed out");
            QCOMPARE(left, QStringList{QFileInfo(path).fileName()});
            QVERIFY(QFileInfo(path).size() > 0);
        }
        QVERIFY2(sinceStop.elapsed() < kStopBoundMs + 2000,
                 qPrintable(QString::number(sinceStop.elapsed()) + " ms\n" + report));
    }
};

QTEST_GUILESS_MAIN(TestZelvExportInterrupts)
#include "tst_zelv_export_interrupts.moc"
