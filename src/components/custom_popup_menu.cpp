/*
 * Shows a modal popup menu inside a window and hands back the value it was closed with.
 * customShowMenu() lays a popup::Route over the context's window; the route wraps the entries in
 * MenuItem widgets, puts them in a scrolling card and runs one animation for opening and closing.
 * Each animation value sets the entries' fades and then recomputes the geometry, which also
 * follows entry sizes, content changes and resizes of the window. pop() completes the result
 * before the closing animation starts; the route deletes itself when that animation ends. Code
 * inside an entry reaches its menu through popEnclosingRoute().
 */
#include "components/custom_popup_menu.h"

#include "components/kit_style.h"
#include "icons/zq_icon_theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

namespace zq {

// The four values are distances from the matching container edges, so right and bottom are not
// coordinates. In a 400 x 300 container, a 100 x 30 rectangle at (10, 20) gives left 10, top 20,
// right 290 and bottom 250.
RelativeRect RelativeRect::fromRect(const QRectF& rect, const QSizeF& container) {
    return RelativeRect{rect.left(), rect.top(), container.width() - rect.right(),
                        container.height() - rect.bottom()};
}

// ------------------------------------------------------------------ an entry

CustomPopupMenuItem::CustomPopupMenuItem(QWidget* child, int height, bool keepOpen, QWidget* parent)
    : QWidget(parent), m_child(child), m_height(height), m_keepOpen(keepOpen) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // Reparenting makes the entry the owner of its content, so both are destroyed together.
    if (m_child)
        m_child->setParent(this);
    // Runs a fraction from 0 to 1; the handler mixes m_textFrom and m_textTo by it. From 14 to 16
    // points, a fraction of 0.25 shows 14.5.
    m_textAnimation = new QVariantAnimation(this);
    m_textAnimation->setDuration(kTextStyleAnimationMs);
    m_textAnimation->setStartValue(0.0);
    m_textAnimation->setEndValue(1.0);
    connect(m_textAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& t) {
        const qreal f = t.toReal();
        auto mix = [f](qreal a, qreal b) { return a + (b - a) * f; };
        showTextStyle(
            {QColor::fromRgbF(float(mix(m_textFrom.color.redF(), m_textTo.color.redF())),
                              float(mix(m_textFrom.color.greenF(), m_textTo.color.greenF())),
                              float(mix(m_textFrom.color.blueF(), m_textTo.color.blueF())),
                              float(mix(m_textFrom.color.alphaF(), m_textTo.color.alphaF()))),
             mix(m_textFrom.pointSize, m_textTo.pointSize)});
    });
    // Has to come after the animation is made, because followTheme() asks for its state. Without
    // animation, a text entry has its style before it is first shown.
    followTheme(false);
}

CustomPopupMenuItem::TextStyle CustomPopupMenuItem::themeTextStyle() const {
    return {palette().color(QPalette::Disabled, QPalette::WindowText),
            kit::titleMedium(this).pointSizeF()};
}

// Applies a style to a text entry and records it in m_textShown, from which the next transition
// starts. It is recorded even when the content is no label.
void CustomPopupMenuItem::showTextStyle(const TextStyle& style) {
    m_textShown = style;
    auto* label = qobject_cast<QLabel*>(m_child.data());
    if (!label)
        return;
    QFont font = kit::titleMedium(this);
    // A font sized in pixels reports a point size of -1; the theme font's own size then stays.
    if (style.pointSize > 0)
        font.setPointSizeF(style.pointSize);
    label->setFont(font);
    // The colour goes into the label's palette, not the entry's: themeTextStyle() reads the
    // entry's palette and would otherwise pick up its own mixed colours. Setting all three groups
    // keeps the text the same in an inactive window or a disabled entry.
    QPalette own = label->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        own.setColor(group, QPalette::WindowText, style.color);
    label->setPalette(own);
}

void CustomPopupMenuItem::followTheme(bool animate) {
    // Icons in the entry are dimmed, more so on a light theme.
    ZQIconThemeData::installOpacity(this, iconOpacity(kit::isDark(this)));
    // Plain text as the entry's content takes the medium title style in the
    // disabled colour; richer content (the selection list) styles itself.
    if (!qobject_cast<QLabel*>(m_child.data()))
        return;
    const TextStyle target = themeTextStyle();
    // A running animation is compared by its goal, a resting one by what is shown. Repeated
    // palette or font events for the same theme therefore don't restart the transition.
    if (m_textAnimation->state() == QAbstractAnimation::Running ? target == m_textTo
                                                                : target == m_textShown)
        return;
    m_textAnimation->stop();
    // A change of the theme while the entry is on display moves the text to
    // its new style over a short time; before that, it takes it at once.
    if (!animate || !isVisible()) {
        m_textTo = target;
        showTextStyle(target);
        return;
    }
    // Starting from the style on display, which may be halfway through an interrupted animation,
    // avoids a jump when the theme changes again.
    m_textFrom = m_textShown;
    m_textTo = target;
    m_textAnimation->start();
}

namespace {

// A widget's size hint within its own minimum and maximum size.
QSize boundedHint(const QWidget* w) {
    // The maximum is applied last and wins over the minimum: a hint of 80 with minimum 100 and
    // maximum 90 gives 90. No widget counts as 0 x 0.
    return w ? w->sizeHint().expandedTo(w->minimumSize()).boundedTo(w->maximumSize()) : QSize(0, 0);
}

} // namespace

// The entry's height is a lower bound, not a fixed size: with m_height 48, content 20 high gives
// 48 and content 60 high gives 60.
QSize CustomPopupMenuItem::sizeHint() const {
    const QSize child = boundedHint(m_child);
    return QSize(child.width(), std::max(m_height, child.height()));
}

QSize CustomPopupMenuItem::minimumSizeHint() const {
    // The content is never squeezed below its own height; a menu too tall for
    // the window scrolls instead.
    const int w =
        m_child ? m_child->minimumSizeHint().expandedTo(m_child->minimumSize()).width() : 0;
    // The height equals that of sizeHint(), so a layout can narrow the entry down to the content's
    // minimum width but has no room to flatten it.
    return QSize(std::max(w, 0), std::max(m_height, boundedHint(m_child).height()));
}

// Places the content by hand, as the entry has no layout. event() calls this with a null pointer,
// so the argument must stay unused. Content 20 high in an entry of 48 lands at y = 14.
void CustomPopupMenuItem::resizeEvent(QResizeEvent*) {
    if (!m_child)
        return;
    // Start edge, centred vertically, no inner margin.
    const QSize hint = boundedHint(m_child);
    const int w = std::min(width(), std::max(hint.width(), 0));
    const int h = std::min(height(), std::max(hint.height(), 0));
    const int x = layoutDirection() == Qt::RightToLeft ? width() - w : 0;
    m_child->setGeometry(x, (height() - h) / 2, w, h);
}

bool CustomPopupMenuItem::event(QEvent* event) {
    // The content's size hint has changed. updateGeometry() passes this on to the enclosing
    // layout, and the direct call places the content anew even if the entry keeps its size and
    // gets no resize event.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        resizeEvent(nullptr);
    }
    const bool handled = QWidget::event(event);
    // A new parent can bring another palette or font, so it counts as a theme change too.
    // followTheme() applies the style at once while the entry is hidden.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange ||
        event->type() == QEvent::ParentChange)
        followTheme(true);
    return handled;
}

// The entry swallows presses on its own area: they neither reach the
// content's neighbours nor close the menu.
void CustomPopupMenuItem::mousePressEvent(QMouseEvent* event) {
    event->accept();
}
void CustomPopupMenuItem::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

namespace popup {

// ----------------------------------------------------------------- animation

qreal Animation::unit(int n) {
    // The time step that staggers the entries. The 1.5 extra steps are the length of one entry's
    // fade, so the last of n entries, starting at n steps, ends exactly at 1.
    return 1.0 / (n + 1.5);
}

// Progress of t through the part from begin to end, held within 0 and 1. An empty part acts as a
// step at end, which avoids a division by zero.
qreal Animation::interval(qreal t, qreal begin, qreal end) {
    if (end <= begin)
        return t >= end ? 1.0 : 0.0;
    return std::clamp((t - begin) / (end - begin), 0.0, 1.0);
}

// Entries fade in one after another with overlap. With two entries the step is about 0.286: the
// first fades from 0.286 to 0.714, the second from 0.571 to 1.
qreal Animation::entryOpacity(qreal t, int i, int n) {
    const qreal u = unit(n);
    const qreal start = (i + 1) * u;
    const qreal end = std::clamp(start + 1.5 * u, 0.0, 1.0);
    return interval(t, start, end);
}

qreal Animation::menuOpacity(qreal t) {
    return interval(t, 0, 1.0 / 3.0);
}

qreal Animation::widthFactor(qreal t, int n) {
    return interval(t, 0, unit(n));
}

// The height takes n steps where the width takes one. With two entries the menu is at full width
// at about 0.286 and at full height at about 0.571.
qreal Animation::heightFactor(qreal t, int n) {
    return interval(t, 0, unit(n) * n);
}

qreal Animation::openingValue(qreal elapsedMs) {
    return std::clamp(elapsedMs / kDurationMs, 0.0, 1.0);
}

// Runs from 1 back to 0 within the first two thirds of the duration: a third of the way in, the
// value is 0.5. For the last third it rests at 0, so the route is removed a little after the menu
// has vanished.
qreal Animation::closingValue(qreal elapsedMs) {
    const qreal fraction = std::clamp(elapsedMs / kDurationMs, 0.0, 1.0);
    return std::clamp(1.0 - fraction / (2.0 / 3.0), 0.0, 1.0);
}

// -------------------------------------------------------------------- layout

QPointF RouteLayout::menuPosition(const QSizeF& overlay, const QSizeF& menu) const {
    qreal y = position.top;
    qreal x = position.left;
    // The menu hangs from the nearer side: with more space on the left than on the right, its
    // right edge is anchored. In an overlay 400 wide with left 300 and right 20, a menu 120 wide
    // starts at 400 - 20 - 120 = 260. Equal distances follow the text direction; the + 1 is there
    // because qFuzzyCompare() is unreliable near zero.
    if (position.left > position.right ||
        (qFuzzyCompare(position.left + 1, position.right + 1) && textDirection == Qt::RightToLeft))
        x = overlay.width() - position.right - menu.width();

    // Shifts a menu that would cross an edge back inside the overlay.
    if (x < 0)
        x = 0;
    else if (x + menu.width() > overlay.width())
        x = overlay.width() - menu.width();
    if (y < 0)
        y = 0;
    else if (y + menu.height() > overlay.height())
        y = overlay.height() - menu.height();
    return {x, y};
}

bool RouteLayout::shouldRelayout(const RouteLayout& previous) const {
    if (!(position == previous.position))
        return true;
    return itemSizes != previous.itemSizes;
}

// ------------------------------------------------------------- wrapped entry

MenuItem::MenuItem(QWidget* child, std::function<void(QSizeF)> onLayout, QWidget* parent)
    : QWidget(parent), m_child(child), m_onLayout(std::move(onLayout)) {
    // Adding the entry to the layout makes this wrapper its parent, so it is destroyed with the
    // route.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_child)
        layout->addWidget(m_child);
}

// Stores the value without repainting; the veil reads it when it paints, and Route::relayout()
// asks for that.
void MenuItem::setFade(qreal opacity) {
    m_fade = std::clamp(opacity, 0.0, 1.0);
}

QSize MenuItem::sizeHint() const {
    return boundedHint(m_child);
}

void MenuItem::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Reports the laid-out size to the route, where it ends up in storeItemSize().
    if (m_onLayout)
        m_onLayout(QSizeF(size()));
}

// --------------------------------------------------------------------- route

namespace {

QString popupSemanticsLabel() {
#ifdef Q_OS_MACOS
    return {};
#else
    return QObject::tr("Popup menu");
#endif
}

/// Fades the entries in: lies over the list and covers each entry with the
/// card's colour at 1 - the entry's opacity. (An opacity effect per entry
/// would fade them too, but breaks the window's partial repaints.)
class Veil : public QWidget {
public:
    Veil(QWidget* parent, const QList<MenuItem*>& items) : QWidget(parent), m_items(items) {
        // The veil lies above the entries, so without this it would take their clicks during the
        // fade.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()), Route::kCardRadius, Route::kCardRadius);
        // Clipping to the card's rounded shape keeps the fills out of the corners, where the
        // window behind shows.
        painter.setClipPath(card);
        const QColor surface = kit::surface(this);
        for (const MenuItem* item : m_items) {
            if (item->fade() >= 1.0)
                continue;
            // Maps the entry into the card and from there into the veil, which takes the scroll
            // position into account. An entry at opacity 0.25 is covered with the surface colour
            // at 0.75.
            const QRect r(item->mapTo(parentWidget(), QPoint(0, 0)) - pos(), item->size());
            painter.fillRect(r, kit::withOpacity(surface, 1.0 - item->fade()));
        }
    }

private:
    QList<MenuItem*> m_items;
};

/// The card's own area takes presses so that they do not reach the barrier.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

} // namespace

// Builds the menu, shows it and starts the opening animation. The overlay must not be null, while
// the context may be. The entries pass into the route's widget tree and are destroyed with it.
Route::Route(QWidget* overlay, QWidget* context, const RelativeRect& position,
             const QList<CustomPopupMenuItem*>& items, const PopupSafeArea& safeArea)
    : QWidget(overlay), m_overlay(overlay), m_safeArea(safeArea),
      m_semanticsLabel(popupSemanticsLabel()) {
    setObjectName(QStringLiteral("zqPopupMenuRoute"));
    setAccessibleName(tr("Dismiss"));
    setFocusPolicy(Qt::StrongFocus);
    if (context) {
        // The menu takes on the look of the widget it was opened from, and
        // follows it while it is open.
        m_context = context;
        // Comes before the layout data is filled in, because textDirection is read from the
        // route's own layout direction.
        takeLookOfContext();
        context->installEventFilter(this);
    }

    m_layout.position = position;
    m_layout.textDirection = layoutDirection();
    // No size is known yet, so an entry's first report differs from its slot and brings a
    // relayout.
    m_layout.itemSizes = QList<std::optional<QSizeF>>(items.size(), std::nullopt);

    m_card = new Card(this);
    m_card->setObjectName(QStringLiteral("zqPopupMenuCard"));
    m_scroll = new QScrollArea(m_card);
    m_scroll->setFocusPolicy(Qt::NoFocus); // the entries take the focus, not their frame
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);

    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    m_list->setAccessibleName(m_semanticsLabel);
    auto* column = new QVBoxLayout(m_list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (int i = 0; i < items.size(); ++i) {
        auto* item = new MenuItem(items[i], [this, i](QSizeF size) { storeItemSize(i, size); });
        m_items.append(item);
        column->addWidget(item);
    }
    m_scroll->setWidget(m_list);
    m_list->setAutoFillBackground(false); // setWidget turned it on; the card shows through
    m_veil = new Veil(m_card, m_items);
    // An entry whose content changes its size hint moves the menu.
    m_list->installEventFilter(this);

    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    // The animated value is the elapsed time in milliseconds. Opening and closing share the
    // animation; m_closing picks the curve that turns time into the menu's value.
    m_animation->setEndValue(qreal(Animation::kDurationMs));
    m_animation->setDuration(Animation::kDurationMs);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const qreal elapsed = v.toReal();
        setAnimationValue(m_closing ? Animation::closingValue(elapsed)
                                    : Animation::openingValue(elapsed));
    });
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        // The end of the opening animation needs no action. After closing, deletion is deferred
        // because this handler runs inside a signal of the route's own child.
        if (!m_closing)
            return;
        hide();
        emit closed();
        deleteLater();
    });

    overlay->installEventFilter(this);
    setGeometry(overlay->rect());
    // Sets the fades and geometry before show(), so the menu does not appear with an unplaced
    // card.
    applyAnimation();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
    m_animation->start();
}

Route::~Route() {
    // A route torn down with its window reports a dismissal.
    m_result.complete(std::nullopt);
}

// Closes the menu with a result, or with none for a dismissal. Later calls do nothing, so the
// first result stands.
void Route::pop(std::optional<QVariant> result) {
    if (m_closing)
        return;
    // Set before the result is completed, so that a receiver calling pop() again is turned away,
    // and before the restart, so that the animation follows the closing curve.
    m_closing = true;
    // Gives up the focus if it lies in the menu; a focus elsewhere in the application stays where
    // it is.
    if (isAncestorOf(QApplication::focusWidget()) || hasFocus())
        QApplication::focusWidget()->clearFocus();
    // Clicks during the closing animation reach the window behind.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_result.complete(std::move(result));
    m_animation->stop();
    m_animation->start();
}

void Route::setAnimationValue(qreal t) {
    m_t = std::clamp(t, 0.0, 1.0);
    applyAnimation();
}

// Jumps to the end of the running animation, which triggers its handlers right away: an opening
// menu is then fully open, a closing one is hidden and scheduled for deletion.
void Route::finishAnimation() {
    if (m_animation->state() == QAbstractAnimation::Running)
        m_animation->setCurrentTime(m_animation->duration());
}

// The size of the fully open menu: the widest entry by the sum of the heights, within the
// overlay's limit.
QSizeF Route::fullMenuSize() const {
    qreal naturalW = 0;
    qreal naturalH = 0;
    for (const MenuItem* item : m_items) {
        const QSize hint = item->sizeHint();
        naturalW = std::max<qreal>(naturalW, hint.width());
        naturalH += hint.height();
    }
    // The list is as wide as its widest entry, raised to a whole unit, at least 2.
    naturalW = std::max<qreal>(std::ceil(naturalW), 2);
    const QSizeF overlay = m_overlay ? QSizeF(m_overlay->size()) : QSizeF(size());
    const QSizeF limit = RouteLayout::maxMenuSize(overlay);
    // Makes room for the scroll bar when the list must scroll. Six entries of 150 x 48 need a
    // height of 288; with a limit of 300 x 200 and a bar 15 wide, the menu becomes 165 x 200.
    if (naturalH > limit.height())
        naturalW += m_scroll->verticalScrollBar()->sizeHint().width();
    return QSizeF(std::min(naturalW, limit.width()), std::min(naturalH, limit.height()));
}

// The card's rectangle at the current animation value. The position is computed from the current
// size, so a menu anchored on the right keeps that edge while it grows: in an overlay 400 wide
// with right 20, a width of 60 starts at 320 and one of 120 at 260.
QRectF Route::menuRect() const {
    const QSizeF full = fullMenuSize();
    const int n = int(m_items.size());
    const QSizeF current(full.width() * Animation::widthFactor(m_t, n),
                         full.height() * Animation::heightFactor(m_t, n));
    const QSizeF overlay = m_overlay ? QSizeF(m_overlay->size()) : QSizeF(size());
    return QRectF(m_layout.menuPosition(overlay, current), current);
}

// The card takes the current size but the scroll area the full one, so the entries are not laid
// out again at every animation step; the card merely cuts off what does not fit yet.
void Route::relayout() {
    const QSizeF full = fullMenuSize();
    const QRect card = menuRect().toAlignedRect();
    m_card->setGeometry(card);
    // While the surface grows, the list stays aligned to its top-end corner.
    const int w = qCeil(full.width());
    // Negative while the card is narrower than the list: a card of 60 with a list of 120 gives -60
    // and shows the list's right half.
    const int x = layoutDirection() == Qt::RightToLeft ? 0 : card.width() - w;
    m_scroll->setGeometry(x, 0, w, qCeil(full.height()));
    m_veil->setGeometry(m_card->rect());
    const bool fading = std::any_of(m_items.begin(), m_items.end(),
                                    [](const MenuItem* item) { return item->fade() < 1.0; });
    m_veil->setVisible(fading);
    if (fading) {
        m_veil->raise();
        m_veil->update();
    }
    // The surface and the shadow are painted by the route itself, so it has to repaint whenever
    // the card moves.
    update();
}

void Route::applyAnimation() {
    const int n = int(m_items.size());
    const qreal menu = Animation::menuOpacity(m_t);
    // The fades are set before relayout(), which reads them to decide whether the veil is needed.
    for (int i = 0; i < n; ++i)
        m_items[i]->setFade(Animation::entryOpacity(m_t, i, n) * menu);
    relayout();
}

void Route::storeItemSize(int index, QSizeF size) {
    RouteLayout next = m_layout;
    if (index < 0 || index >= next.itemSizes.size())
        return;
    next.itemSizes[index] = size;
    // An unchanged size stops here. This ends the circle in which relayout() resizes the entries
    // and they report back to this method.
    if (next.shouldRelayout(m_layout)) {
        m_layout = next;
        relayout();
    }
}

void Route::paintEvent(QPaintEvent*) {
    const QRectF card = menuRect();
    if (card.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(Animation::menuOpacity(m_t));
    painter.setPen(Qt::NoPen);

    // Elevation 8: a soft key shadow below the card and a faint ambient one.
    constexpr int layers = 10;
    // Painted from the widest, faintest layer inwards, so the overlapping layers grow darker
    // towards the card. The alpha rises from 1 at k = 10 to 11 at k = 1. The widest layer reaches
    // 9 units to the sides, 6 above and 13 below, which makes the shadow fall downwards.
    for (int k = layers; k >= 1; --k) {
        const qreal spread = k * 0.9;
        const QRectF r = card.adjusted(-spread, -spread + 3, spread, spread + 4);
        painter.setBrush(QColor(0, 0, 0, int(28.0 / layers * (layers - k + 1) / 2.5)));
        painter.drawRoundedRect(r, kCardRadius + spread, kCardRadius + spread);
    }
    painter.setBrush(kit::surface(this));
    painter.drawRoundedRect(card, kCardRadius, kCardRadius);
}

// Accepting the press keeps it from the window behind. The test uses the current size, so while
// the menu is still growing, a press beyond its present edge dismisses it.
void Route::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!menuRect().contains(event->position()))
        pop(std::nullopt);
}

// Qt passes the palette and font on to the child widgets, so the entries learn of a change through
// their own events and move their text to the new style.
void Route::takeLookOfContext() {
    if (!m_context)
        return;
    setPalette(m_context->palette());
    setFont(m_context->font());
    setLayoutDirection(m_context->layoutDirection());
}

void Route::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        pop(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(event);
}

bool Route::eventFilter(QObject* watched, QEvent* event) {
    // Separate from the tests below, because the context can itself be the window that serves as
    // overlay; both roles then need checking for one object.
    if (watched == m_context &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange ||
         event->type() == QEvent::LayoutDirectionChange))
        takeLookOfContext();
    if (watched == m_overlay && event->type() == QEvent::Resize) {
        // The route must keep covering the whole window, and the menu's position and size limit
        // depend on the window's size.
        setGeometry(m_overlay->rect());
        relayout();
    } else if (watched == m_list && event->type() == QEvent::LayoutRequest) {
        // Queued so that the geometry changes after the layout request has been dealt with, not in
        // the middle of it.
        QMetaObject::invokeMethod(this, &Route::relayout, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

bool Route::focusNextPrevChild(bool next) {
    // Tab stays inside the modal menu.
    QList<QWidget*> chain;
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain.append(w);
    }
    // Reporting success without moving the focus keeps Tab from leaving a menu that has nothing to
    // focus.
    if (chain.isEmpty())
        return true;
    // findChildren lists in creation order; use the focus chain's order instead.
    QList<QWidget*> ordered;
    QWidget* w = this;
    // The focus chain is a ring through the window's widgets. The walk ends when all candidates
    // are found or it is back at the route.
    do {
        w = w->nextInFocusChain();
        if (chain.contains(w))
            ordered.append(w);
    } while (w != this && ordered.size() < chain.size());
    const int at = ordered.indexOf(QApplication::focusWidget());
    const int count = int(ordered.size());
    // Wraps around at both ends: with three widgets, forward from 2 gives 0 and backward from 0
    // gives (0 + 2) % 3 = 2. If none of them has the focus, Tab takes the first and Shift+Tab the
    // last.
    const int to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    ordered[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace popup

// Opens the menu and waits for its result; an empty result means it was dismissed or could not be
// shown.
QCoro::Task<std::optional<QVariant>> customShowMenu(QWidget* context, RelativeRect position,
                                                    QList<CustomPopupMenuItem*> items,
                                                    PopupSafeArea popupSafeArea) {
    QWidget* overlay = context ? context->window() : nullptr;
    if (!overlay) {
        // The entries are taken over in every case, so without a window to show them in they are
        // deleted here.
        qDeleteAll(items);
        co_return std::nullopt;
    }
    auto* route = new popup::Route(overlay, context, position, items, popupSafeArea);
    // The future is fetched before the wait, so that nothing after it touches the route, which
    // deletes itself or goes away with its window.
    auto future = route->result();
    co_return co_await future;
}

// The search starts at the widget itself and returns the innermost route around it, or null if
// there is none.
popup::Route* enclosingRoute(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* route = qobject_cast<const popup::Route*>(w))
            return const_cast<popup::Route*>(route); // as parentWidget() does
    }
    return nullptr;
}

// True means that a route was found; if that route is already closing, pop() ignores the new
// result.
bool popEnclosingRoute(QWidget* from, const QVariant& result) {
    popup::Route* route = enclosingRoute(from);
    if (!route)
        return false;
    route->pop(result);
    return true;
}

} // namespace zq
