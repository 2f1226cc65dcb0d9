/*
 * Shows queued messages one at a time in a bar laid over the bottom of a window. showMessage puts
 * a message in m_queue, showNext moves the front one to m_current, fills the widgets and starts
 * the timer, and hideCurrent clears it and calls showNext again. A click on the bar, the action
 * button and the action's key all end in tap, while the timer and Escape go straight to
 * hideCurrent. m_current is the state the rest hangs on: while it holds a value a new message only
 * waits, and without one tap and hideCurrent do nothing.
 */
#include "core_ui/notification_bar.h"

#include "core_ui/key_focus.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>

namespace zq {

namespace {

const QColor kBarColour(0x32, 0x32, 0x32);
const QColor kActionColour(0x90, 0xCA, 0xF9); // a light blue that reads on the dark bar

/// What a screen reader is told of the bar: a notification whose name is
/// the message on display.
class NotificationBarAccessible : public QAccessibleWidget {
public:
    explicit NotificationBarAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override {
        // Read afresh on each query, so the name follows m_current without being stored here.
        if (t == QAccessible::Name)
            return static_cast<NotificationBar*>(widget())->currentText();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* barAccessibleFactory(const QString& className, QObject* object) {
    // Only the bar's own class name gets this interface; nullptr leaves other objects to Qt's
    // other factories.
    if (className == QLatin1String(NotificationBar::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new NotificationBarAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

// ------------------------------------------------------------- the action

NotificationAction::NotificationAction(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    setFont(f);
}

QSize NotificationAction::sizeHint() const {
    const QFontMetrics fm(font());
    // Leaves 12 pixels at each side of the centred text and is at least 36 high: a font 17 high
    // gives 36, one 24 high gives 40.
    return {fm.horizontalAdvance(text()) + 24, std::max(36, fm.height() + 16)};
}

void NotificationAction::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(Qt::NoPen);
    // Held is tested before hovered, because a button pressed with the mouse is usually under the
    // pointer too.
    if (isDown())
        p.setBrush(QColor(255, 255, 255, 40));
    else if (underMouse())
        p.setBrush(QColor(255, 255, 255, 20));
    else
        p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 4, 4);
    if (hasFocus() && m_ringVisible) {
        p.setPen(QPen(kActionColour, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 4, 4);
    }
    p.setPen(kActionColour);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

void NotificationAction::keyPressEvent(QKeyEvent* event) {
    if (!clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void NotificationAction::focusInEvent(QFocusEvent* event) {
    m_ringVisible = isKeyboardFocus(event);
    QAbstractButton::focusInEvent(event);
}

// ---------------------------------------------------------------- the bar

NotificationBar* NotificationBar::of(QWidget* window) {
    if (!window)
        return nullptr;
    // Direct children only, so a bar that belongs to a nested widget is not taken for this
    // window's.
    if (auto* bar = window->findChild<NotificationBar*>(QString(), Qt::FindDirectChildrenOnly))
        return bar;
    return new NotificationBar(window);
}

NotificationBar::NotificationBar(QWidget* window)
    : QFrame(window), m_label(new QLabel(this)), m_action(new NotificationAction(this)),
      m_scheduler(Scheduler::system()) {
    // A static initialiser runs once, so later bars do not register the factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(barAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    setObjectName("NotificationBar");
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    // The bar's own two colours; everything else follows the window.
    QPalette pal;
    pal.setColor(QPalette::Window, kBarColour);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 8, 6);
    m_label->setWordWrap(true);
    // Without text interaction the label leaves mouse events to its parent, so a click on the
    // message reaches the bar's mouseReleaseEvent.
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setMinimumHeight(36);
    layout->addWidget(m_label, 1);
    m_action->setObjectName("NotificationAction");
    m_action->hide();
    connect(m_action, &QAbstractButton::clicked, this, &NotificationBar::tap);
    layout->addWidget(m_action, 0, Qt::AlignVCenter);

    // The action's key works anywhere in the window while a message shows.
    // The bar owns it, so that a bar gone leaves no key behind; the bar is
    // on display exactly while the key is enabled.
    m_actionKey = new QShortcut(this);
    m_actionKey->setContext(Qt::WindowShortcut);
    m_actionKey->setEnabled(false);
    connect(m_actionKey, &QShortcut::activated, this, &NotificationBar::tap);
    connect(qApp, &QApplication::focusChanged, this, &NotificationBar::rememberFocus);

    window->installEventFilter(this);
    hide();
}

void NotificationBar::setScheduler(std::shared_ptr<Scheduler> scheduler) {
    // The handle belongs to the old scheduler, so it has to be cancelled before m_scheduler is
    // replaced.
    if (m_timer)
        m_scheduler->cancel(m_timer);
    m_timer = 0;
    m_scheduler = std::move(scheduler);
    if (m_current)
        m_timer = m_scheduler->singleShot(m_current->duration, [this] { hideCurrent(); });
}

void NotificationBar::showMessage(const QString& text, TapHandler onTap,
                                  std::chrono::milliseconds duration) {
    enqueue(Message{text, std::move(onTap), duration, std::nullopt});
}

void NotificationBar::showMessage(const QString& text, const Action& action, TapHandler onTap,
                                  std::chrono::milliseconds duration) {
    enqueue(Message{text, std::move(onTap), duration, action});
}

void NotificationBar::enqueue(Message message) {
    // Filling in a handler here lets tap call onTap without testing it.
    if (!message.onTap)
        message.onTap = [](NotificationBar* bar) { bar->hideCurrent(); };
    m_queue.push_back(std::move(message));
    if (!m_current)
        showNext();
}

void NotificationBar::showNext() {
    if (m_queue.empty())
        return;
    // Set before the accessibility events below, because the bar's accessible name is read from
    // m_current.
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    m_label->setText(m_current->text);
    const bool hasAction = m_current->action.has_value();
    if (hasAction) {
        const Action& action = *m_current->action;
        m_action->setText(action.text);
        const QString key = action.key.toString(QKeySequence::NativeText);
        m_action->setToolTip(key.isEmpty() ? action.text
                                           : QStringLiteral("%1 (%2)").arg(action.text, key));
        m_action->setAccessibleName(action.text);
        m_actionKey->setKey(action.key);
    }
    m_action->setVisible(hasAction);
    // hasAction comes first because the optional action is empty without it; an action with no key
    // keeps only its button.
    m_actionKey->setEnabled(hasAction && !m_current->action->key.isEmpty());
    // Placed only now, since the height depends on the new text and on whether the button shows.
    place();
    show();
    raise();
    // A screen reader says the message as it appears.
    QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    // The timer holds no strong reference: a bar that went away first is skipped.
    QPointer<NotificationBar> self(this);
    m_timer = m_scheduler->singleShot(m_current->duration, [self] {
        if (self) {
            // The timer has fired, so its handle is cleared and hideCurrent does not try to cancel
            // it.
            self->m_timer = 0;
            self->hideCurrent();
        }
    });
    emit messageShown(m_current->text);
}

void NotificationBar::hideCurrent() {
    if (!m_current)
        return;
    if (m_timer)
        m_scheduler->cancel(m_timer);
    m_timer = 0;
    // Copied out because reset destroys the message, and messageHidden still needs the text.
    QString text = m_current->text;
    m_current.reset();
    m_actionKey->setEnabled(false);
    // The keyboard focus goes back to where it was before it came to the bar.
    if (isAncestorOf(QApplication::focusWidget()) && m_focusBefore && m_focusBefore->isVisible() &&
        m_focusBefore->isEnabled() && m_focusBefore->window() == window())
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    hide();
    emit messageHidden(text);
    showNext();
}

void NotificationBar::clearAll() {
    // Emptied first, or hideCurrent would bring up the next waiting message.
    m_queue.clear();
    hideCurrent();
}

QString NotificationBar::currentText() const {
    return m_current ? m_current->text : QString();
}

void NotificationBar::tap() {
    if (!m_current)
        return;
    // The handler may hide this message and show the next; keep it alive meanwhile.
    TapHandler handler = m_current->onTap;
    handler(this);
}

void NotificationBar::rememberFocus(QWidget* old, QWidget* now) {
    // Only a move from outside the bar counts; a move between widgets inside it keeps the earlier
    // memory. If no widget had the focus, old is null and hideCurrent gives nothing back.
    if (now && isAncestorOf(now) && !(old && isAncestorOf(old)))
        m_focusBefore = old;
}

void NotificationBar::mouseReleaseEvent(QMouseEvent* event) {
    // A press dragged off the bar before the release does nothing, as with a button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
    QFrame::mouseReleaseEvent(event);
}

bool NotificationBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != parentWidget())
        return QFrame::eventFilter(watched, event);
    if (event->type() == QEvent::Resize) {
        place();
    } else if (event->type() == QEvent::KeyPress && m_current) {
        // A key reaches the window only when no widget in it took the key:
        // an open menu, for one, closes on Escape itself.
        const auto* key = static_cast<QKeyEvent*>(event);
        // Escape with a modifier such as Shift passes on; plain Escape is consumed, so the window
        // does not act on it as well.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            hideCurrent();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void NotificationBar::place() {
    auto* window = parentWidget();
    int width = window->width();
    int height = heightForWidth(width);
    // A negative value means the layout has no height that depends on the width, so the size hint
    // serves instead.
    if (height < 0)
        height = sizeHint().height();
    // Full width against the lower edge: in a window 600 high, a bar of 48 starts at y 552.
    setGeometry(0, window->height() - height, width, height);
}

} // namespace zq
