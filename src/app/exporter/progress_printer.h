#pragma once

#include "app/exporter/export_progress.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace zelv {

class ExportWorkflow;

/// The progress of an export on the command line's standard error.
///
/// - Terminal: one line, redrawn in place: each step, and while the users
///   reply arrives the bytes received of the expected total and the rate,
///   while writing the rows written (at most ten redraws a second). Any other
///   line (a log record, an error) first ends it, so nothing is drawn over.
/// - Lines (not a terminal): one line per step, and while a large users
///   reply arrives one line every five seconds.
/// - Quiet: no progress; errors only.
class ProgressPrinter : public QObject {
    Q_OBJECT
public:
    enum class Mode { Quiet, Lines, Terminal };
    static constexpr qint64 kRedrawMs = 100;
    static constexpr qint64 kLineEveryMs = 5000;

    /// `nowMs` gives the time (a monotonic clock by default). The printer
    /// listens to the log records made while it lives, to end its line first.
    ProgressPrinter(std::FILE* stream, Mode mode, std::function<qint64()> nowMs = {});
    ~ProgressPrinter() override;

    /// Terminal when `stream` is a terminal, else Lines; Quiet when asked.
    static Mode modeFor(std::FILE* stream, bool quiet);

    /// Shows the workflow's steps and progress.
    void attach(ExportWorkflow& workflow);

    /// The width of the terminal line (the line is cut to fit); 80 unless set.
    void setColumns(int columns) { m_columns = columns; }

    /// A step line ("Signing out"): like a step, left out when quiet.
    void note(const QString& text);
    /// A line of its own, never drawn over (the progress line ends first);
    /// left out when quiet.
    void notice(const QString& text);
    /// A line that is always shown (an error); the progress line ends first.
    void error(const QString& text);
    /// Ends the progress line, if one is on display, before other output.
    void settle();

    // The workflow's signals.
    void onStep(const QString& line);
    void onProgress(const ExportProgress& progress);

private:
    void draw(const QString& text);
    void print(const QString& text);

    std::FILE* m_stream;
    Mode m_mode;
    std::function<qint64()> m_now;
    int m_columns = 80;
    bool m_lineShown = false; ///< a terminal line without its line end
    qint64 m_lastDraw = -1;   ///< when the terminal line was drawn for progress
    qint64 m_usersSince = -1; ///< when the users reply began
    qint64 m_lastLine = -1;   ///< when a reply line was printed (Lines)
    ExportProgress::Step m_step = ExportProgress::Step::SigningIn;
    std::uint64_t m_logListener = 0;
};

} // namespace zelv
