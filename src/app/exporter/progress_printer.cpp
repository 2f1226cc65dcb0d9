/*
 * Turns an export's steps and progress into text on one stream, in the manner that the mode sets.
 * The workflow's signals arrive in onStep and onProgress, and what they show leaves through print,
 * which flushes at once. In a terminal the progress line stays open without a line end, and
 * m_lineShown remembers this so that settle can end it before a notice, an error or a log record.
 * The times of the last draw, the last line and the start of the users reply hold redraws back and
 * give the rate.
 */
#include "app/exporter/progress_printer.h"

#include "app/exporter/export_workflow.h"
#include "core/logger.h"
#include "core/platform_p.h"

#include <QElapsedTimer>

namespace zelv {

namespace {

// The clock starts at the first call, so the times count from there and have a meaning as
// differences alone.
qint64 monotonicMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

} // namespace

ProgressPrinter::ProgressPrinter(std::FILE* stream, Mode mode, std::function<qint64()> nowMs)
    : m_stream(stream), m_mode(mode), m_now(nowMs ? std::move(nowMs) : monotonicMs) {
    if (mode == Mode::Terminal) {
        if (const int columns = zq::platform::terminalColumns(stream); columns > 0)
            m_columns = columns;
        m_logListener = zq::Logger::onRecord([this](const zq::LogRecord&) { settle(); });
    }
}

ProgressPrinter::~ProgressPrinter() {
    settle();
    if (m_logListener)
        zq::Logger::removeListener(m_logListener);
}

ProgressPrinter::Mode ProgressPrinter::modeFor(std::FILE* stream, bool quiet) {
    if (quiet)
        return Mode::Quiet;
    return zq::platform::isTerminal(stream) ? Mode::Terminal : Mode::Lines;
}

void ProgressPrinter::attach(ExportWorkflow& workflow) {
    connect(&workflow, &ExportWorkflow::progress, this, &ProgressPrinter::onStep);
    connect(&workflow, &ExportWorkflow::progressChanged, this, &ProgressPrinter::onProgress);
    connect(&workflow, &ExportWorkflow::notice, this, &ProgressPrinter::notice);
}

void ProgressPrinter::notice(const QString& text) {
    if (m_mode == Mode::Quiet)
        return;
    settle();
    print(zq::visibleText(text) + QLatin1Char('\n'));
}

void ProgressPrinter::note(const QString& text) {
    onStep(text);
}

void ProgressPrinter::error(const QString& text) {
    settle();
    print(zq::visibleText(text) + QLatin1Char('\n'));
}

void ProgressPrinter::settle() {
    if (!m_lineShown)
        return;
    m_lineShown = false;
    print(QStringLiteral("\n"));
}

void ProgressPrinter::onStep(const QString& line) {
    switch (m_mode) {
    case Mode::Quiet:
        return;
    case Mode::Lines:
        print(zq::visibleText(line) + QLatin1Char('\n'));
        return;
    case Mode::Terminal:
        draw(line);
        // Forgetting the last draw lets the first progress after a step show at once instead of
        // waiting out kRedrawMs.
        m_lastDraw = -1;
        return;
    }
}

void ProgressPrinter::onProgress(const ExportProgress& progress) {
    if (m_mode == Mode::Quiet)
        return;
    const qint64 now = m_now();
    if (progress.step != m_step) {
        m_step = progress.step;
        m_usersSince = progress.step == ExportProgress::Step::Users ? now : -1;
        // The wait for a reply line runs from the step's start: with a start at 1000 ms the first
        // line can come at 6000 ms, and a faster reply gets none.
        m_lastLine = now;
    }
    const bool receiving = progress.step == ExportProgress::Step::Users && progress.received > 0;
    const bool writing = progress.step == ExportProgress::Step::Writing && progress.rowTotal > 0;
    if (!receiving && !writing)
        return;
    const double seconds = m_usersSince >= 0 ? double(now - m_usersSince) / 1000 : 0;
    const double rate = receiving && seconds > 0 ? double(progress.received) / seconds : 0;
    if (m_mode == Mode::Lines) {
        // Only a reply that takes a while gets lines of its own.
        if (receiving && now - m_lastLine >= kLineEveryMs) {
            m_lastLine = now;
            print(zq::visibleText(progress.line(rate)) + QLatin1Char('\n'));
        }
        return;
    }
    const std::optional<double> fraction = progress.fraction();
    // The final state skips the redraw limit, or the line could stop short of the full amount.
    const bool done = fraction && *fraction >= 1.0;
    if (m_lastDraw >= 0 && now - m_lastDraw < kRedrawMs && !done)
        return;
    m_lastDraw = now;
    draw(progress.line(rate));
}

void ProgressPrinter::draw(const QString& text) {
    QString shown = text;
    shown.replace(QLatin1Char('\t'), QLatin1Char(' '));
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Cut after this call, since it can change the length. At 80 columns a longer text keeps 78
    // characters and the ellipsis, which leaves the last column free.
    shown = zq::visibleText(shown);
    // A line that wraps could not be redrawn in place.
    if (m_columns > 1 && shown.size() >= m_columns)
        shown = shown.left(m_columns - 2) + QChar(0x2026);
    // The carriage return goes back to the line's start, and the escape sequence clears what a
    // longer earlier text left behind.
    print(QStringLiteral("\r") + shown + QStringLiteral("\x1b[K"));
    m_lineShown = true;
}

void ProgressPrinter::print(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), m_stream);
    std::fflush(m_stream);
}

} // namespace zelv
