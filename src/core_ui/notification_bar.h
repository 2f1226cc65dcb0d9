#pragma once

#include "core/scheduler.h"

#include <QFrame>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace zq {

/// A transient notification along the bottom of a window. One message is on
/// display at a time; messages shown meanwhile wait their turn. Each stays for
/// its duration unless tapped; a tap runs the message's handler, which by
/// default hides it.
class NotificationBar : public QFrame {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultDuration{15000};

    /// Runs when the message is tapped; it is given the bar that shows it.
    using TapHandler = std::function<void(NotificationBar*)>;

    /// The bar of `window`, made on first use. nullptr for a null window.
    static NotificationBar* of(QWidget* window);

    /// Shows `text` now, or after the messages before it. Without a handler
    /// a tap hides the message.
    void showMessage(const QString& text, TapHandler onTap = {},
                     std::chrono::milliseconds duration = kDefaultDuration);
    /// Hides the message on display, if any, and shows the next one.
    void hideCurrent();
    /// Drops the waiting messages and hides the one on display.
    void clearAll();

    /// The text on display, or empty when nothing is shown.
    QString currentText() const;
    bool isShowingMessage() const { return m_current.has_value(); }
    std::size_t pendingCount() const { return m_queue.size(); }

    /// Replaces the clock of the display time (tests use a manual one).
    void setScheduler(std::shared_ptr<Scheduler> scheduler);

    /// What a click on the bar does.
    void tap();

signals:
    void messageShown(const QString& text);
    void messageHidden(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    explicit NotificationBar(QWidget* window);
    struct Message {
        QString text;
        TapHandler onTap;
        std::chrono::milliseconds duration;
    };
    void showNext();
    void place();

    QLabel* m_label;
    std::deque<Message> m_queue;
    std::optional<Message> m_current;
    std::shared_ptr<Scheduler> m_scheduler;
    Scheduler::Handle m_timer = 0;
};

} // namespace zq
