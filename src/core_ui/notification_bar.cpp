#include "core_ui/notification_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>

namespace zq {

NotificationBar* NotificationBar::of(QWidget* window) {
    if (!window)
        return nullptr;
    if (auto* bar = window->findChild<NotificationBar*>(QString(), Qt::FindDirectChildrenOnly))
        return bar;
    return new NotificationBar(window);
}

NotificationBar::NotificationBar(QWidget* window)
    : QFrame(window), m_label(new QLabel(this)), m_scheduler(Scheduler::system()) {
    setObjectName("NotificationBar");
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x32, 0x32, 0x32));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    m_label->setWordWrap(true);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);
    m_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_label);
    window->installEventFilter(this);
    hide();
}

void NotificationBar::setScheduler(std::shared_ptr<Scheduler> scheduler) {
    if (m_timer)
        m_scheduler->cancel(m_timer);
    m_timer = 0;
    m_scheduler = std::move(scheduler);
    if (m_current)
        m_timer = m_scheduler->singleShot(m_current->duration, [this] { hideCurrent(); });
}

void NotificationBar::showMessage(const QString& text, TapHandler onTap,
                                  std::chrono::milliseconds duration) {
    if (!onTap)
        onTap = [](NotificationBar* bar) { bar->hideCurrent(); };
    m_queue.push_back(Message{text, std::move(onTap), duration});
    if (!m_current)
        showNext();
}

void NotificationBar::showNext() {
    if (m_queue.empty())
        return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    m_label->setText(m_current->text);
    place();
    show();
    raise();
    // The timer holds no strong reference: a bar that went away first is skipped.
    QPointer<NotificationBar> self(this);
    m_timer = m_scheduler->singleShot(m_current->duration, [self] {
        if (self) {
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
    QString text = m_current->text;
    m_current.reset();
    hide();
    emit messageHidden(text);
    showNext();
}

void NotificationBar::clearAll() {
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

void NotificationBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
    QFrame::mouseReleaseEvent(event);
}

bool NotificationBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QFrame::eventFilter(watched, event);
}

void NotificationBar::place() {
    auto* window = parentWidget();
    int width = window->width();
    int height = heightForWidth(width);
    if (height < 0)
        height = sizeHint().height();
    setGeometry(0, window->height() - height, width, height);
}

} // namespace zq
