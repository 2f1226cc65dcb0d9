#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

namespace zelv {

/// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop, so
/// that a program can wind down (cancel, sign out) instead of dying at once.
///
/// The handler itself only writes the signal's number into a socket pair (a
/// self-pipe); a QSocketNotifier reads it on the event loop. Nothing else
/// runs inside the handler. While a watch lives it replaces the signals'
/// previous handlers; they come back when it goes. One watch at a time.
///
/// POSIX only (sigaction, socketpair). On Windows the console control handler
/// (SetConsoleCtrlHandler) would post the same news; on macOS this code works
/// as it is.
class InterruptWatch : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatch(QObject* parent = nullptr);
    ~InterruptWatch() override;

    /// Whether the handlers are in place.
    bool isWatching() const { return m_notifier != nullptr; }

    /// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
    static QString nameOf(int signal);

signals:
    /// A watched signal came; `count` is how many have come so far.
    void interrupted(int signal, int count);

private:
    void readPending();

    QSocketNotifier* m_notifier = nullptr;
    int m_count = 0;
};

} // namespace zelv
