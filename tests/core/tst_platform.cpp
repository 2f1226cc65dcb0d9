// What the platform layer does on its own: the terminal's echo, and the end
// signals' handlers that stack on one another. The callers' behaviour is
// tested with them (tst_export_file, tst_cli_options, the export's runs).

#include "core/platform_p.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

/// A pseudo-terminal pair: what the user types goes into `master`, the
/// program reads at `slave`.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    PseudoTerminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal() {
        for (int fd : {slave, master})
            if (fd >= 0)
                ::close(fd);
    }
    bool echoes() const {
        termios settings{};
        return ::tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ECHO);
    }
    /// What the terminal shows within `ms`: the echo of what was typed.
    QByteArray shown(int ms) const {
        QByteArray out;
        pollfd wait{master, POLLIN, 0};
        char chunk[256];
        while (::poll(&wait, 1, ms) == 1) {
            const ssize_t got = ::read(master, chunk, sizeof chunk);
            if (got <= 0)
                break;
            out.append(chunk, got);
            ms = 50;
        }
        return out;
    }
    void type(const char* text) const {
        QVERIFY(::write(master, text, std::strlen(text)) == ssize_t(std::strlen(text)));
    }
    QByteArray readLine() const {
        char line[256];
        const ssize_t got = ::read(slave, line, sizeof line);
        return got > 0 ? QByteArray(line, got) : QByteArray();
    }
};

std::atomic<int> g_previousHandlerSaw{0};
extern "C" void previousHandler(int signal) {
    g_previousHandlerSaw = signal;
}

} // namespace

class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void echoIsOffWhileItLives() {
        PseudoTerminal terminal;
        QVERIFY(terminal.slave >= 0);
        QVERIFY(terminal.echoes());
        {
            zq::platform::TerminalEchoOff echoOff(terminal.slave);
            QVERIFY(echoOff.isActive());
            QVERIFY(!terminal.echoes());
            terminal.type("s3cret\n");
            QCOMPARE(terminal.readLine(), QByteArray("s3cret\n"));
            QCOMPARE(terminal.shown(0), QByteArray());
        }
        QVERIFY(terminal.echoes());
        terminal.type("seen\n");
        QCOMPARE(terminal.readLine(), QByteArray("seen\n"));
        QCOMPARE(terminal.shown(2000), QByteArray("seen\r\n"));
    }

    void echoOffLeavesOtherInputAlone() {
        int pipe[2];
        QCOMPARE(::pipe(pipe), 0);
        {
            zq::platform::TerminalEchoOff echoOff(pipe[0]);
            QVERIFY(!echoOff.isActive());
        }
        zq::platform::TerminalEchoOff closed(-1);
        QVERIFY(!closed.isActive());
        ::close(pipe[0]);
        ::close(pipe[1]);
    }

    // A signal at the prompt: the echo comes back, then the signal ends the
    // process as it would without the handler.
    void signalRestoresEchoThenEnds_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signalRestoresEchoThenEnds() {
        QFETCH(int, signal);
        PseudoTerminal terminal;
        QVERIFY(terminal.slave >= 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            zq::platform::TerminalEchoOff echoOff(terminal.slave);
            if (!echoOff.isActive() || terminal.echoes())
                ::_exit(3);
            ::raise(signal);
            ::_exit(4);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(WEXITSTATUS(status))));
        QCOMPARE(WTERMSIG(status), signal);
        QVERIFY(terminal.echoes());
    }

    // The watch hears the signal on the event loop, and the handler there was
    // comes back when it goes.
    void watchHearsEndSignalsOnTheEventLoop() {
        auto previous = std::signal(SIGHUP, previousHandler);
        g_previousHandlerSaw = 0;
        QList<int> heard;
        {
            zq::platform::EndSignalWatch watch([&heard](int signal) { heard.append(signal); });
            QVERIFY(watch.isWatching());
            zq::platform::EndSignalWatch second([](int) {});
            QVERIFY(!second.isWatching());
            std::raise(SIGHUP);
            std::raise(SIGTERM);
            QVERIFY(heard.isEmpty()); // not inside the handler
            QTRY_COMPARE(heard, QList<int>({SIGHUP, SIGTERM}));
            QCOMPARE(g_previousHandlerSaw.load(), 0);
        }
        std::raise(SIGHUP);
        QCOMPARE(g_previousHandlerSaw.load(), SIGHUP);
        std::signal(SIGHUP, previous);
    }

    // A receiver that ends the watch hears no more of the signals still on
    // their way.
    void watchEndedByItsReceiver() {
        std::optional<zq::platform::EndSignalWatch> watch;
        int heard = 0;
        watch.emplace([&](int) {
            ++heard;
            watch.reset();
        });
        std::raise(SIGINT);
        std::raise(SIGINT);
        QTRY_VERIFY(!watch);
        QTest::qWait(50);
        QCOMPARE(heard, 1);
    }

    // The file's removal sits on top of the handler there was, and hands the
    // signal on to it: to a watch, which keeps the process alive, or to an
    // ignored signal.
    void removalHandsTheSignalOn_data() {
        QTest::addColumn<bool>("watching");
        QTest::newRow("to the watch") << true;
        QTest::newRow("to an ignored signal") << false;
    }
    void removalHandsTheSignalOn() {
        QFETCH(bool, watching);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".pending"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto previous = std::signal(SIGINT, SIG_IGN);
        QList<int> heard;
        std::optional<zq::platform::EndSignalWatch> watch;
        if (watching)
            watch.emplace([&heard](int signal) { heard.append(signal); });
        {
            zq::platform::RemoveOnEndSignal removal(QFile::encodeName(path).toStdString());
            std::raise(SIGINT);
            QVERIFY(!QFile::exists(path));
            // Made again at that path (a library writing its file at the
            // end), it goes at the next signal too.
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            std::raise(SIGINT);
            QVERIFY(!QFile::exists(path));
        }
        if (watching)
            QTRY_COMPARE(heard, QList<int>({SIGINT, SIGINT}));
        watch.reset();
        std::signal(SIGINT, previous);
    }

    // Signals that come at any moment while another thread puts the removal's
    // handlers in place and takes them away (as a writer does for each file)
    // always find the table of the handlers below complete: the process
    // lives, and the watch below hears them.
    void signalsWhileRemovalsComeAndGo() {
        QTemporaryDir dir;
        std::atomic<int> heard{0};
        zq::platform::EndSignalWatch watch([&heard](int) { ++heard; });
        QVERIFY(watch.isWatching());
        std::atomic<bool> sending{true};
        std::atomic<long> removals{0};
        std::thread writer([&] {
            const std::string path = QFile::encodeName(dir.filePath("pending")).toStdString();
            while (sending.load()) {
                zq::platform::RemoveOnEndSignal removal(path);
                ++removals;
            }
        });
        for (int i = 0; i < 20000; ++i) {
            ::kill(::getpid(), i % 2 ? SIGINT : SIGTERM);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
        sending = false;
        writer.join();
        QVERIFY(removals > 0);
        QTRY_VERIFY(heard > 0);
    }

    // A write into a reader that does not read ends when it is woken, on each
    // kind of descriptor, and the descriptor's own flags stay as they were (a
    // pipe's or terminal's description is shared with other processes); with a
    // reader that reads, every byte arrives.
    void wakeableOutput_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("reading");
        for (const char* kind : {"pipe", "non-blocking pipe", "socket"}) {
            QTest::addRow("%s, stalled", kind) << kind << false;
            QTest::addRow("%s, read", kind) << kind << true;
        }
    }
    void wakeableOutput() {
        QFETCH(QString, kind);
        QFETCH(bool, reading);
        int ends[2] = {-1, -1};
        if (kind == "socket")
            QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        else
            QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
        if (kind == "non-blocking pipe")
            QVERIFY(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK) == 0);
        const int flagsBefore = ::fcntl(ends[1], F_GETFL);
        const std::string bytes(4 << 20, 'x');
        zq::platform::WakeUp wake;
        QVERIFY(wake.descriptor() >= 0);
        std::size_t written = 0;
        auto result = std::async(std::launch::async, [&] {
            zq::platform::WakeableOutput output(ends[1], wake);
            return output.writeAll(bytes, &written);
        });
        std::string received;
        if (reading) {
            char chunk[1 << 16];
            while (received.size() < bytes.size()) {
                const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
                if (got <= 0)
                    break;
                received.append(chunk, std::size_t(got));
            }
            QCOMPARE(received.size(), bytes.size());
        } else {
            // Stalled once the buffer is full and nothing moves.
            int queued = -1;
            for (int last = -2; queued != last;) {
                last = queued;
                QTest::qWait(50);
                QVERIFY(::ioctl(ends[0], FIONREAD, &queued) == 0);
            }
            QVERIFY(result.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout);
            wake.raise();
        }
        QVERIFY(result.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        QCOMPARE(result.get(), reading ? 0 : ECANCELED);
        QCOMPARE(written == bytes.size(), reading);
        QCOMPARE(::fcntl(ends[1], F_GETFL), flagsBefore);
        for (int fd : ends)
            ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
