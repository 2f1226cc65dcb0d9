#pragma once

// Runs a program to its end as a script would: what goes to its standard
// input, then what it printed and how it ended.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <optional>

namespace zq::test {

struct ProgramOutcome {
    int exitCode = -1; ///< -1: it did not start, crashed or had to be killed
    bool timedOut = false;
    QByteArray out;
    QByteArray err; ///< standard error; why it did not start, when it did not
    qint64 elapsedMs = 0;
    /// The program's peak resident memory in KiB, when RunOptions::peakMemory
    /// asked for it; else -1.
    qint64 peakRssKiB = -1;

    /// Standard error's lines, without the empty one after the last line end.
    QList<QByteArray> errLines() const {
        QList<QByteArray> lines = err.split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    /// The last line on standard error, without the white space around it.
    QByteArray lastErrorLine() const { return err.trimmed().split('\n').last(); }
};

/// Whether the programs under test carry AddressSanitizer, whose shadow
/// memory and quarantine make their peak memory say nothing of the code's.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

struct RunOptions {
    std::optional<QProcessEnvironment> env = {}; ///< this process's environment when not set
    QString workingDirectory = {};               ///< this process's when empty
    int timeoutMs = 120000;                      ///< then it is killed
    /// Samples the program's peak resident memory (VmHWM, which the kernel
    /// keeps as its ru_maxrss) every 10 ms while it runs. The peak of its
    /// last few milliseconds may be missed: the kernel keeps it only in the
    /// usage that QProcess reaps without handing it over.
    bool peakMemory = false;
    /// Runs once the program has started and has its input, to act on it
    /// while it runs (send it a signal, say).
    std::function<void(QProcess&)> whileRunning = {};
    /// Set: standard output goes into this file (a FIFO, say) instead of
    /// `out`.
    QString standardOutputFile = {};
};

/// The peak resident memory of a running process in KiB, or -1.
inline qint64 peakRssKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

/// Starts `program` with `arguments`, writes `input` to its standard input
/// and closes it, and waits for its end. The event loop runs meanwhile, so
/// that servers in this process can answer it.
inline ProgramOutcome runProgram(const QString& program, const QStringList& arguments,
                                 const QByteArray& input = {}, const RunOptions& options = {}) {
    QProcess process;
    if (options.env)
        process.setProcessEnvironment(*options.env);
    if (!options.workingDirectory.isEmpty())
        process.setWorkingDirectory(options.workingDirectory);
    if (!options.standardOutputFile.isEmpty())
        process.setStandardOutputFile(options.standardOutputFile);
    ProgramOutcome outcome;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        outcome.err = process.errorString().toUtf8();
        return outcome;
    }
    process.write(input);
    process.closeWriteChannel();
    QTimer sampler;
    if (options.peakMemory) {
        QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
            outcome.peakRssKiB = std::max(outcome.peakRssKiB, peakRssKiB(process.processId()));
        });
        sampler.start(10);
    }
    if (options.whileRunning)
        options.whileRunning(process);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(options.timeoutMs, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    if (process.state() != QProcess::NotRunning) {
        outcome.timedOut = true;
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        outcome.exitCode = process.exitCode();
    }
    outcome.elapsedMs = clock.elapsed();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

} // namespace zq::test
