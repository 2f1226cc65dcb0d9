/*
 * Turns the state of an export run into display text and limits how often a display hears of it.
 * The text is built from the current field values alone, with line() drawing on stepText(),
 * megabytes() and fraction(). The throttle carries no state itself: its callback must read the
 * latest when called.
 */
#include "app/exporter/export_progress.h"

#include <QLocale>

namespace zelv {

QString megabytes(qint64 bytes) {
    // Rounds to the nearest kB: 1499 bytes give "1 kB", 1500 give "2 kB".
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg((bytes + 500) / 1000);
    return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
}

ProgressThrottle::ProgressThrottle(std::function<void()> report,
                                   std::chrono::milliseconds interval)
    : m_report(std::move(report)), m_interval(interval) {
    m_late.setSingleShot(true);
    m_late.setInterval(interval);
    QObject::connect(&m_late, &QTimer::timeout, &m_late, [this] { now(); });
}

void ProgressThrottle::now() {
    // A report held back is covered by this one, so its timer must not fire again for it.
    m_late.stop();
    m_since.start();
    m_report();
}

void ProgressThrottle::offer(bool news) {
    if (news || !m_since.isValid() || m_since.elapsed() >= m_interval.count())
        now();
    else if (!m_late.isActive())
        m_late.start();
}

void ProgressThrottle::drop() {
    m_late.stop();
}

QString ExportProgress::stepText() const {
    switch (step) {
    case Step::SigningIn:
        return QStringLiteral("Signing in");
    case Step::Customer:
        return QStringLiteral("Fetching the customer");
    case Step::Users:
        return QStringLiteral("Receiving the users");
    case Step::Definitions:
        return QStringLiteral("Fetching the metadata definitions");
    case Step::Groups:
        return QStringLiteral("Fetching the user groups");
    case Step::Writing:
        return QStringLiteral("Writing the file");
    case Step::SigningOut:
        return QStringLiteral("Signing out");
    case Step::Retrying:
        return QStringLiteral("Connection lost; trying again, %1 of %2").arg(attempt).arg(attempts);
    }
    return {};
}

std::optional<double> ExportProgress::fraction() const {
    // An expected size of -1 or 0 yields no fraction, which also avoids dividing by zero.
    if (step == Step::Users && expected > 0)
        return std::min(1.0, double(received) / double(expected));
    if (step == Step::Writing && rowTotal > 0)
        return std::min(1.0, double(rows) / double(rowTotal));
    return std::nullopt;
}

QString ExportProgress::line(double bytesPerSecond) const {
    QString text = stepText();
    if (step == Step::Users && received > 0) {
        text += QStringLiteral(": ") + megabytes(received);
        // This is the condition under which fraction() has a value here. The cast truncates: 999
        // of 1000 bytes show 99%.
        if (expected > 0)
            text +=
                QStringLiteral(" of %1 (%2%)").arg(megabytes(expected)).arg(int(*fraction() * 100));
        if (bytesPerSecond > 0)
            text += QStringLiteral(", %1/s").arg(megabytes(qint64(bytesPerSecond)));
    } else if (step == Step::Writing && rowTotal > 0) {
        const QLocale c = QLocale::c();
        text += QStringLiteral(": %1 of %2 rows").arg(c.toString(rows), c.toString(rowTotal));
    }
    return text;
}

} // namespace zelv
