#pragma once

#include <QElapsedTimer>
#include <QMetaType>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace zelv {

/// Where a run of the export is, for a progress display.
struct ExportProgress {
    enum class Step {
        SigningIn,
        Customer,
        Users,
        Definitions,
        Groups,
        Writing,
        SigningOut,
        /// The connection was lost; the export runs again once it is back.
        Retrying
    };

    Step step = Step::SigningIn;
    qint64 received = 0;  ///< bytes of the users reply received so far
    qint64 expected = -1; ///< the users reply's size, once known
    qint64 rows = 0;      ///< rows written so far
    qint64 rowTotal = 0;  ///< rows to write
    int attempt = 1;      ///< the run of the export under way, from 1
    int attempts = 1;     ///< the runs it may take in all

    /// The step in words: "Signing in", "Fetching the customer", "Receiving
    /// the users", ..., "Connection lost; trying again, 2 of 3".
    QString stepText() const;
    /// The part of the step done, from 0 to 1, while it can be told: the
    /// users reply received of its size, the rows written of all of them.
    std::optional<double> fraction() const;
    /// One line for a terminal: the step, and while the users arrive the
    /// bytes received of the expected total and the rate (`bytesPerSecond`
    /// when above 0); while writing, the rows written of all.
    QString line(double bytesPerSecond = 0) const;
};

/// Keeps a display from being flooded: news goes out at once, other reports
/// at most once per interval, and one held back goes out when its interval
/// ends, so that the last state is always shown.
class ProgressThrottle {
public:
    explicit ProgressThrottle(std::function<void()> report,
                              std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    /// Reports now; the interval starts again.
    void now();
    /// Reports now when `news`, or when the interval is over; otherwise later.
    void offer(bool news);
    /// Drops a report held back.
    void drop();

private:
    std::function<void()> m_report;
    std::chrono::milliseconds m_interval;
    QElapsedTimer m_since;
    QTimer m_late;
};

/// "12.3 MB" (decimal megabytes, one decimal) or "512 kB" for smaller sizes.
QString megabytes(qint64 bytes);

} // namespace zelv

Q_DECLARE_METATYPE(zelv::ExportProgress)
