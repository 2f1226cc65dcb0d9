#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace zq::platform {
class EndSignalWatch;
}

namespace zelv {

/// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop, so
/// that a program can wind down (cancel, sign out) instead of dying at once.
///
/// The signal handler itself does nothing else than pass the news on to the
/// event loop (zq::platform::EndSignalWatch, which says how, and what other
/// systems would use). While a watch lives it replaces the signals' previous
/// handlers; they come back when it goes. One watch at a time.
class InterruptWatch : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatch(QObject* parent = nullptr);
    ~InterruptWatch() override;

    /// Whether the handlers are in place.
    bool isWatching() const;

    /// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
    static QString nameOf(int signal);

signals:
    /// A watched signal came; `count` is how many have come so far.
    void interrupted(int signal, int count);

private:
    std::unique_ptr<zq::platform::EndSignalWatch> m_watch;
    int m_count = 0;
};

} // namespace zelv
