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
#include <optional>

namespace zq::test {

struct ProgramOutcome {
    int exitCode = -1; ///< -1: it did not start, crashed or had to be killed
    bool timedOut = false;
    QByteArray out;
    QByteArray err; ///< standard error; why it did not start, when it did not
    qint64 elapsedMs = 0;
    /// The most memory it held at once (its peak resident set, VmHWM, in
    /// KiB), as last read while it ran (every few milliseconds); -1 unknown.
    qint64 peakRssKb = -1;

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

struct RunOptions {
    std::optional<QProcessEnvironment> env = {}; ///< this process's environment when not set
    QString workingDirectory = {};               ///< this process's when empty
    int timeoutMs = 120000;                      ///< then it is killed
};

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
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // The kernel keeps the high-water mark: reading it often enough misses
    // at most what the last few milliseconds before the end added.
    const QString status = QStringLiteral("/proc/%1/status").arg(process.processId());
    QTimer peak;
    QObject::connect(&peak, &QTimer::timeout, &peak, [&] {
        QFile file(status);
        if (!file.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                outcome.peakRssKb = std::max(outcome.peakRssKb,
                                             line.mid(6).trimmed().split(' ').first().toLongLong());
    });
    peak.start(5);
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
