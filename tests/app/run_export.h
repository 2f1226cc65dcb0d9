#pragma once

// Runs the built zelv-export (ZELV_EXPORT_BINARY) as a script would: the
// password on standard input, then what it printed and how it ended.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QStringList>

namespace zelv::test {

struct ExportOutcome {
    int exitCode = -1; ///< -1: it crashed or had to be killed
    QByteArray out;
    QByteArray err;
    qint64 elapsedMs = 0;

    /// Standard error's lines, without the empty one after the last line end.
    QList<QByteArray> errLines() const {
        QList<QByteArray> lines = err.split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
};

inline ExportOutcome runExport(const QStringList& arguments, const QByteArray& input,
                               int timeoutMs = 120000) {
    QProcess process;
    ExportOutcome outcome;
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(ZELV_EXPORT_BINARY), arguments);
    if (!process.waitForStarted(10000))
        return outcome;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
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

} // namespace zelv::test
