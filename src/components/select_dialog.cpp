/*
 * Shows a filterable list of items, building its rows lazily and sizing itself to their measured
 * height. A filter pass picks items from the cache and stores them as the current data, then
 * render() drops the old rows and builds those near the view. Each new row registers a key, and
 * after a delay the heights behind the keys are summed and the layout is asked to fit the dialog
 * again. Delayed work goes through a shared scheduler or the event queue, so it checks that the
 * dialog still exists. A click closes the enclosing popup first and reports the item afterwards.
 */
#include "components/select_dialog.h"

#include "components/custom_popup_menu.h"
#include "components/kit_style.h"
#include "components/zq_progress_indicator.h"
#include "core_ui/key_focus.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

namespace zq {

// ---------------------------------------------------------- height measuring

HeightCalculatingState::HeightCalculatingState(QWidget* host, std::shared_ptr<Scheduler> scheduler)
    : m_host(host), m_scheduler(std::move(scheduler)) {}

HeightCalculatingState::~HeightCalculatingState() {
    *m_alive = false;
    // Only timers that have not fired are still listed, since each one removes its handle when it
    // runs.
    for (Scheduler::Handle h : m_timers)
        m_scheduler->cancel(h);
}

void HeightCalculatingState::later(Scheduler::Duration delay, std::function<void()> fn) {
    std::weak_ptr<bool> alive = m_alive;
    // The callback needs its own handle to take itself off m_timers, but the handle is known only
    // once singleShot() returns, hence the shared slot filled in afterwards.
    auto handle = std::make_shared<Scheduler::Handle>(0);
    *handle = m_scheduler->singleShot(delay, [this, alive, handle, fn = std::move(fn)] {
        // A timer that fires after the host is gone finds nothing to measure.
        if (alive.expired() || !*alive.lock() || !m_host)
            return;
        m_timers.removeOne(*handle);
        fn();
    });
    m_timers.append(*handle);
}

void HeightCalculatingState::startHeightCalculation() {
    later(kMeasureDelay, [this] { calculateHeight(); });
}

std::shared_ptr<HeightCalculatingState::RowKey> HeightCalculatingState::addKey() {
    // The caller attaches the row afterwards. Keys stay in the list for the host's lifetime; when
    // a row is deleted its QPointer turns null and the key stops counting.
    auto key = std::make_shared<RowKey>();
    m_keys.append(key);
    return key;
}

void HeightCalculatingState::calculateHeight() {
    // A known height, even 0, ends the call, so only recalculateHeight() can bring about a second
    // measurement.
    if (m_height)
        return;
    // Only rows built so far have keys, so this is the height of the built part of the list: three
    // visible rows of 48 give 144.
    qreal sum = 0;
    for (const auto& key : m_keys) {
        // A row that is gone, or not laid out, adds nothing.
        if (key->row && key->row->isVisible())
            sum += key->row->height();
    }
    m_height = sum;
    heightMeasured();
}

void HeightCalculatingState::recalculateHeight() {
    // The old height is forgotten inside the callback, not now, so sizeHint() keeps a usable value
    // during the delay instead of dropping to 0.
    later(kMeasureDelay, [this] {
        m_height.reset();
        calculateHeight();
    });
}

// ------------------------------------------------------------------- a row

SelectDialogRow::SelectDialogRow(const QString& title, bool selected, QWidget* parent)
    : QAbstractButton(parent), m_selected(selected) {
    setText(title);
    // Tab focus only: a mouse click chooses the row without moving the keyboard focus to it.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(title);
    if (selected)
        setAccessibleDescription(tr("selected"));
}

QSize SelectDialogRow::sizeHint() const {
    // Measured with the font paintEvent() uses, so a row of this width shows its text without
    // eliding. A text 100 wide gives 132 by 48.
    const QFontMetrics fm(kit::titleMedium(this));
    return {fm.horizontalAdvance(text()) + 2 * kHorizontalPadding, kHeight};
}

void SelectDialogRow::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SelectDialogRow::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SelectDialogRow::keyPressEvent(QKeyEvent* event) {
    // Space (the button's own key) and Enter choose the row; the arrow keys
    // are the list's (SelectDialogBase moves the focus between rows).
    if (!clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

// The overlays are translucent and painted one over another, so a row that is hovered, focused and
// pressed shows all three. The text comes last, to stay on top of them.
void SelectDialogRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect r = rect();
    if (m_hovered)
        painter.fillRect(r, kit::defaultHoverColor(this));
    if (hasFocus())
        painter.fillRect(r, kit::defaultFocusColor(this));
    if (isDown())
        painter.fillRect(r, kit::defaultHighlightColor(this));

    painter.setFont(kit::titleMedium(this));
    painter.setPen(m_selected ? kit::primaryColor(this) : kit::onSurface(this));
    const QRect textRect = r.adjusted(kHorizontalPadding, 0, -kHorizontalPadding, 0);
    const QString shown =
        painter.fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading, shown);
}

// ---------------------------------------------------------------- the dialog

SelectDialogBase::SelectDialogBase(Settings settings, QWidget* parent,
                                   std::shared_ptr<Scheduler> scheduler)
    : QWidget(parent), HeightCalculatingState(this, scheduler), m_settings(std::move(settings)) {
    // With a fixed vertical policy the layout gives the dialog exactly the height of sizeHint(),
    // which is how a new measurement takes effect.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The search area stays empty: nothing is typed into this dialog here, so
    // it takes no space. Filtering goes through manageItemsByFilter.

    m_body = new QWidget(this);
    // The list, message and loading layer overlap inside m_body and are in no layout;
    // eventFilter() gives them their geometry when the body is resized.
    m_body->installEventFilter(this);
    column->addWidget(m_body, 1);

    m_scroll = new QScrollArea(m_body);
    m_scroll->setFocusPolicy(Qt::NoFocus); // the rows take the focus, not their frame
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The host widget follows the viewport's size but never goes below its minimum height, which
    // render() sets to the full list height to get the right scroll range.
    m_scroll->setWidgetResizable(true);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->verticalScrollBar()->setObjectName(QStringLiteral("zqSelectDialogScrollBar"));
    m_scroll->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 2px 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(128,128,128,0.55); border-radius: 3px;"
        " min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    // Created without a parent because setWidget() below takes ownership.
    m_rowsHost = new QWidget;
    m_rowsHost->setAutoFillBackground(false);
    m_rowsHost->installEventFilter(this);
    m_scroll->setWidget(m_rowsHost);
    m_rowsHost->setAutoFillBackground(false); // setWidget turned it on
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { buildRowsInView(); });

    m_message = new QLabel(m_body);
    m_message->setWordWrap(true);
    m_message->setFont(kit::bodyMedium(this));

    m_loadingLayer = new QWidget(m_body);
    // The layer covers the whole body, so mouse events have to pass through it to reach the list
    // beneath.
    m_loadingLayer->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* loadingBox = new QVBoxLayout(m_loadingLayer);
    loadingBox->setContentsMargins(24, 24, 24, 24);
    m_progress = new ZQCircularProgressIndicator(m_loadingLayer);
    loadingBox->addWidget(m_progress, 0, Qt::AlignCenter);

    m_debouncer = std::make_unique<Debouncer>(std::chrono::milliseconds(300), schedulerPtr());

    // Without data this hides both the list and the message until the first load.
    render();
    // The first load runs as soon as the current work is done.
    QPointer<SelectDialogBase> self(this);
    // The explicit this-> is needed because the constructor parameter hides the method of the same
    // name. The QPointer covers a dialog deleted before the callback runs.
    this->scheduler().singleShot(std::chrono::milliseconds(0), [self] {
        if (self)
            self->manageItemsByFilter(QString(), true);
    });
}

SelectDialogBase::~SelectDialogBase() {
    // Lists a pending pass would still send are dropped.
    m_streamClosed = true;
}

// The limit applies to maxHeight as well as to the measured height. On a 400 by 800 screen it is
// 0.7 * 800 = 560: a measured 144 stays 144, while a maxHeight of 960 becomes 560. A square screen
// counts as portrait.
qreal SelectDialogBase::heightFor(std::optional<qreal> maxHeight, std::optional<qreal> measured,
                                  const QSizeF& screen) {
    const bool landscape = screen.width() > screen.height();
    const qreal limit =
        screen.height() * (landscape ? kLandscapeHeightFactor : kPortraitHeightFactor);
    const qreal height = maxHeight ? *maxHeight : measured.value_or(0);
    return std::min(height, limit);
}

qreal SelectDialogBase::widthFor(const QSizeF& screen) {
    const bool landscape = screen.width() > screen.height();
    return screen.width() * (landscape ? kLandscapeWidthFactor : kPortraitWidthFactor);
}

QSizeF SelectDialogBase::screenSize() const {
    const QWidget* top = window();
    // When the dialog is itself the window, its own size is no use as a reference, because
    // sizeHint() would then depend on its own result. The screen's available area is taken
    // instead, or 800 by 600 when there is no screen.
    if (top && top != this)
        return top->size();
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? QSizeF(s->availableSize()) : QSizeF(800, 600);
}

QSize SelectDialogBase::sizeHint() const {
    const QSizeF screen = screenSize();
    return QSize(qRound(widthFor(screen)),
                 qRound(heightFor(m_settings.maxHeight, measuredHeight(), screen)));
}

// The width may shrink to nothing in a narrow layout, but the height is held at the hinted one.
QSize SelectDialogBase::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void SelectDialogBase::heightMeasured() {
    updateGeometry();
}

QString SelectDialogBase::itemText(const QVariant& item) const {
    return m_settings.itemAsString ? m_settings.itemAsString(item) : item.toString();
}

// Strings and invalid items are compared directly, even if compareFn is set, so an invalid item
// matches an unset selection. Items of other types need compareFn: without it an int 3 is not
// selected even when selectedValue is 3.
bool SelectDialogBase::isSelectedItem(const QVariant& item) const {
    if (!item.isValid() || item.typeId() == QMetaType::QString)
        return item == m_settings.selectedValue;
    return m_settings.compareFn && m_settings.compareFn(item, m_settings.selectedValue);
}

void SelectDialogBase::manageItemsByFilter(const QString& filter, bool isFistLoad) {
    setLoading(true);
    // The items are appended, so a second first load would list each of them twice. Later passes
    // read only this cache.
    if (isFistLoad)
        m_cachedItems.append(m_settings.items);
    const QString needle = filter.toLower();
    QVariantList kept;
    for (const QVariant& item : std::as_const(m_cachedItems)) {
        // Both sides are lowercased: the filter "AN" keeps "Banana" and "Mango" and drops
        // "Cherry".
        if (itemText(item).toLower().contains(needle))
            kept.append(item);
    }
    addDataToStream(kept);
    // This has to follow addDataToStream(), because render() ends by showing the loading layer
    // again while the flag is still set.
    setLoading(false);
}

void SelectDialogBase::filterDebounced(const QString& filter) {
    QPointer<SelectDialogBase> self(this);
    m_debouncer->run([self, filter] {
        if (self)
            self->manageItemsByFilter(filter);
    });
}

void SelectDialogBase::addDataToStream(const QVariantList& items) {
    if (m_streamClosed)
        return;
    // A new list replaces an earlier error; otherwise render() would go on showing the error,
    // which it checks first.
    m_error.reset();
    m_data = items;
    render();
    // Measuring follows render(), which has just replaced the rows; the delay gives the layout
    // time to settle.
    recalculateHeight();
}

void SelectDialogBase::addErrorToStream(const QString& error) {
    if (m_streamClosed)
        return;
    // m_data is left alone, so hasData() keeps its answer, and the height is not measured again
    // for an error.
    m_error = error.isEmpty() ? tr("Error") : error;
    render();
}

void SelectDialogBase::setLoading(bool loading) {
    m_loading = loading;
    m_loadingLayer->setVisible(loading);
    if (loading)
        m_loadingLayer->raise();
}

QString SelectDialogBase::messageText() const {
    // isHidden() is false for a label that was not hidden explicitly, so the text is reported even
    // while the dialog itself is not on screen.
    return m_message->isVisible() || !m_message->isHidden() ? m_message->text() : QString();
}

bool SelectDialogBase::holdsKeyboardFocus() const {
    // The focus is the list's when it is on a row, or on the popup the list
    // stands in (which takes it while the list is still loading).
    const QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return false;
    return isAncestorOf(focus) || focus == this || focus == enclosingRoute(this);
}

// Searches only the items that passed the filter, so a selected item that was filtered out gives
// -1. With duplicates the first match wins.
int SelectDialogBase::selectedIndex() const {
    for (int i = 0; i < m_shown.size(); ++i)
        if (isSelectedItem(m_shown[i]))
            return i;
    return -1;
}

void SelectDialogBase::focusRow(int index) {
    if (m_shown.isEmpty() || m_scroll->isHidden())
        return;
    // Callers may pass positions outside the list: in a list of 10, -1 becomes 0 and 12 becomes 9.
    index = std::clamp(index, 0, int(m_shown.size()) - 1);
    // A row not built yet is scrolled into view first, which builds it.
    const int top = index * SelectDialogRow::kHeight;
    // Aims at the row's middle with half a row of margin, so the whole row comes into view: for
    // index 20 the point is 984 and the margin 24, covering 960 to 1008.
    m_scroll->ensureVisible(0, top + SelectDialogRow::kHeight / 2, 0, SelectDialogRow::kHeight / 2);
    // Called directly as well, because a scroll bar whose value did not change sends no signal. If
    // the row is still not built, the focus stays where it was.
    buildRowsInView();
    if (index >= m_rows.size())
        return;
    m_rows[index]->setFocus(Qt::OtherFocusReason);
    m_scroll->ensureWidgetVisible(m_rows[index], 0, 0);
}

int SelectDialogBase::focusedRow() const {
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->hasFocus())
            return i;
    return -1;
}

// Rebuilds the body from the stored state, checking in order: an error, no data yet, an empty
// list, a list with items. Rows are always made anew, never reused.
void SelectDialogBase::render() {
    // Asked before the rows are deleted, since a deleted row can no longer hold the focus.
    const bool hadFocus = holdsKeyboardFocus();
    qDeleteAll(m_rows);
    m_rows.clear();
    // Left empty in the error, waiting and no-data states, so that focusRow() and selectedIndex()
    // find nothing there.
    m_shown.clear();

    if (m_error) {
        m_scroll->hide();
        m_message->setText(*m_error);
        m_message->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        m_message->setContentsMargins(8, 8, 8, 8);
        m_message->show();
    } else if (!m_data) {
        // Nothing has arrived yet: only the loading layer may show.
        m_scroll->hide();
        m_message->hide();
    } else if (m_data->isEmpty()) {
        m_scroll->hide();
        m_message->setText(tr("No data found"));
        m_message->setAlignment(Qt::AlignCenter);
        m_message->setContentsMargins(0, 0, 0, 0);
        m_message->show();
    } else {
        m_message->hide();
        m_shown = *m_data;
        // Reserves the height of the full list before its rows exist, so the scroll bar covers it:
        // 100 items give 4800.
        m_rowsHost->setMinimumHeight(int(m_shown.size()) * SelectDialogRow::kHeight);
        // Back to the top before building: rows are built from the first one down, so an old
        // scroll position would build everything above it at once.
        m_scroll->verticalScrollBar()->setValue(0);
        // Must precede buildRowsInView(), which does nothing while the list is hidden.
        m_scroll->show();
        buildRowsInView();
        // The keyboard user lands on the selected row, or on the first.
        if (hadFocus)
            focusRow(std::max(selectedIndex(), 0));
    }
    // Applies the current flag again, which also raises the loading layer above the list while
    // loading.
    setLoading(m_loading);
}

void SelectDialogBase::buildRowsInView() {
    if (m_scroll->isHidden())
        return;
    // Rows are built as they come into view (and a little beyond).
    const int bottom =
        m_scroll->verticalScrollBar()->value() + m_scroll->viewport()->height() + kCacheExtent;
    // For a view 300 high at scroll position 0, bottom is 300 + 250 = 550, and 550 / 48 rounds up
    // to 12 rows, or fewer if the list is shorter.
    const int wanted =
        std::min<int>(int(m_shown.size()), qCeil(qreal(bottom) / SelectDialogRow::kHeight));
    // Rows are only appended, without gaps, and stay until the next render(). An index into m_rows
    // is therefore also the index into m_shown, and gives the row's place as index * 48.
    while (m_rows.size() < wanted) {
        const int i = int(m_rows.size());
        // A copy, which the click handler keeps, so it does not depend on m_shown staying
        // unchanged.
        const QVariant item = m_shown[i];
        auto key = addKey();
        auto* row = new SelectDialogRow(itemText(item), isSelectedItem(item), m_rowsHost);
        row->installEventFilter(this);
        key->row = row;
        row->setGeometry(0, i * SelectDialogRow::kHeight, m_rowsHost->width(),
                         SelectDialogRow::kHeight);
        connect(row, &QAbstractButton::clicked, this, [this, item] { handleSelectItem(item); });
        // A child added to a parent already on screen stays hidden until shown, and
        // calculateHeight() skips rows that are not visible.
        row->show();
        m_rows.append(row);
    }
}

// Closing the popup may delete this dialog and m_settings with it, so the callback runs only if
// the dialog survived.
void SelectDialogBase::handleSelectItem(const QVariant& item) {
    QPointer<SelectDialogBase> self(this);
    popEnclosingRoute(this, item);
    if (self && m_settings.onChanged)
        m_settings.onChanged(item);
}

void SelectDialogBase::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The flag keeps a later hide and show from starting another measurement.
    if (m_firstFrame) {
        // Measure once, after the first frame has been drawn. A dialog that is
        // still 0 high draws nothing, so this does not wait for a paint.
        m_firstFrame = false;
        QPointer<SelectDialogBase> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->startHeightCalculation();
            },
            Qt::QueuedConnection);
    }
}

void SelectDialogBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    buildRowsInView();
}

// Serves three kinds of watched objects: key presses on rows move the focus, a resize of m_body
// lays out its children, and a resize of m_rowsHost widens the rows. Other events pass through
// unchanged.
bool SelectDialogBase::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* row = qobject_cast<SelectDialogRow*>(watched);
        const int at = row ? int(m_rows.indexOf(row)) : -1;
        if (at >= 0) {
            // A page is the number of whole rows that fit, and at least 1 so that the key still
            // moves in a very low view. A view 480 high gives 10, so Page Down on row 3 goes to
            // row 13.
            const int page = std::max(1, m_scroll->viewport()->height() / SelectDialogRow::kHeight);
            std::optional<int> to;
            switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Down:
                to = at + 1;
                break;
            case Qt::Key_Up:
                to = at - 1;
                break;
            case Qt::Key_PageDown:
                to = at + page;
                break;
            case Qt::Key_PageUp:
                to = at - page;
                break;
            case Qt::Key_Home:
                to = 0;
                break;
            case Qt::Key_End:
                // Counts the shown items rather than m_rows, since the last row may not be built
                // yet; focusRow() builds it.
                to = int(m_shown.size()) - 1;
                break;
            default:
                break;
            }
            if (to) {
                focusRow(*to);
                // The key is consumed even at either end of the list, where focusRow() clamps the
                // target, so the row's own key handling does not see it.
                return true;
            }
        }
    }
    if (event->type() == QEvent::Resize) {
        if (watched == m_body) {
            const QRect r = m_body->rect();
            m_scroll->setGeometry(r);
            m_message->setGeometry(r);
            m_loadingLayer->setGeometry(r);
            buildRowsInView();
        } else if (watched == m_rowsHost) {
            // The rows are in no layout, so their width has to be adjusted here; their positions
            // depend only on their index and stay.
            for (SelectDialogRow* row : std::as_const(m_rows))
                row->resize(m_rowsHost->width(), SelectDialogRow::kHeight);
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zq
