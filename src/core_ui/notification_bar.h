#pragma once

#include "core/scheduler.h"

#include <QAbstractButton>
#include <QFrame>
#include <QKeySequence>
#include <QPointer>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QShortcut;

namespace zq {

/// The action button at the end of a notification: its text in a light
/// colour on the dark bar, a wash while hovered or held, and a ring while it
/// holds the keyboard focus.
class NotificationAction : public QAbstractButton {
    Q_OBJECT
public:
    explicit NotificationAction(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool m_ringVisible = false;
};

/// A transient notification along the bottom of a window. One message is on
/// display at a time; messages shown meanwhile wait their turn. Each stays for
/// its duration unless tapped; a tap runs the message's handler, which by
/// default hides it.
///
/// From the keyboard: a message with an action shows it as a button at the
/// bar's end (Tab reaches it; Space or Enter presses it) and the action's key
/// runs it from anywhere in the window, as a tap does; Escape hides the
/// message on display. A screen reader announces each message as it appears.
class NotificationBar : public QFrame {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultDuration{15000};

    /// Runs when the message is tapped; it is given the bar that shows it.
    using TapHandler = std::function<void(NotificationBar*)>;

    /// What a message offers besides its text: a button with `text`, and
    /// `key` anywhere in the window, both doing what a tap does.
    struct Action {
        QString text;
        QKeySequence key;
    };

    /// The bar of `window`, made on first use. nullptr for a null window.
    static NotificationBar* of(QWidget* window);

    /// Shows `text` now, or after the messages before it. Without a handler
    /// a tap hides the message.
    void showMessage(const QString& text, TapHandler onTap = {},
                     std::chrono::milliseconds duration = kDefaultDuration);
    /// The same with an action that the keyboard reaches too.
    void showMessage(const QString& text, const Action& action, TapHandler onTap,
                     std::chrono::milliseconds duration = kDefaultDuration);
    /// Hides the message on display, if any, and shows the next one.
    void hideCurrent();
    /// Drops the waiting messages and hides the one on display.
    void clearAll();

    /// The text on display, or empty when nothing is shown.
    QString currentText() const;
    bool isShowingMessage() const { return m_current.has_value(); }
    std::size_t pendingCount() const { return m_queue.size(); }
    /// The button of the message's action (hidden while it has none).
    NotificationAction* actionButton() const { return m_action; }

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
        std::optional<Action> action;
    };
    void enqueue(Message message);
    void showNext();
    void place();
    void rememberFocus(QWidget* old, QWidget* now);

    QLabel* m_label;
    NotificationAction* m_action;
    QShortcut* m_actionKey;
    std::deque<Message> m_queue;
    std::optional<Message> m_current;
    std::shared_ptr<Scheduler> m_scheduler;
    Scheduler::Handle m_timer = 0;
    QPointer<QWidget> m_focusBefore; ///< where the focus was before it came to the bar
};

} // namespace zq
