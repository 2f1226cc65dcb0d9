#pragma once

#include "core/completer.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace zq {

/// Which screen edges the menu keeps clear of the system's reserved areas
/// (notches, status bars). A desktop window reserves none, so the switches
/// change nothing there.
struct PopupSafeArea {
    bool left = false;
    bool top = false;
    bool right = false;
    bool bottom = false;
    bool operator==(const PopupSafeArea&) const = default;
};

/// A rectangle given by its insets from the edges of a container (the overlay).
struct RelativeRect {
    qreal left = 0;
    qreal top = 0;
    qreal right = 0;
    qreal bottom = 0;

    /// The insets of `rect` from the edges of a container of `container` size.
    static RelativeRect fromRect(const QRectF& rect, const QSizeF& container);
    bool operator==(const RelativeRect&) const = default;
};

/// One entry of a popup menu: its content in a box at least `height` high,
/// aligned to the start edge and centred vertically. The entry itself takes no
/// click and no focus; only its content reacts to input.
class CustomPopupMenuItem : public QWidget {
    Q_OBJECT

public:
    static constexpr int kTextStyleAnimationMs = 200;

    explicit CustomPopupMenuItem(QWidget* child, int height = 48, bool keepOpen = false,
                                 QWidget* parent = nullptr);

    int itemHeight() const { return m_height; }
    /// A switch callers may set; the entry's look and behaviour do not depend on it.
    bool keepOpen() const { return m_keepOpen; }
    QWidget* child() const { return m_child; }

    /// Icons in an entry are drawn at this opacity (0.5 dark, 0.38 light):
    /// the entry's ambient icon theme (ZQIconThemeData) carries it.
    static qreal iconOpacity(bool dark) { return dark ? 0.5 : 0.38; }

    /// What the entry's plain text (a QLabel as its content) is shown in:
    /// the theme's medium title style in its disabled colour. When the theme
    /// changes while the entry is on display, the text moves to the new
    /// style over kTextStyleAnimationMs.
    struct TextStyle {
        QColor color;
        qreal pointSize = 0;
        bool operator==(const TextStyle&) const = default;
    };
    TextStyle textStyle() const { return m_textShown; }
    /// The move from one text style to the next (tests may step it).
    QVariantAnimation* textStyleAnimation() const { return m_textAnimation; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TextStyle themeTextStyle() const;
    void showTextStyle(const TextStyle& style);
    void followTheme(bool animate);

    QPointer<QWidget> m_child;
    int m_height;
    bool m_keepOpen;
    QVariantAnimation* m_textAnimation = nullptr;
    TextStyle m_textShown; ///< what the text shows now
    TextStyle m_textFrom;  ///< the animation's start
    TextStyle m_textTo;    ///< the theme's style, where the animation ends
};

namespace popup {

/// The menu's opening and closing animation, as pure functions of the route's
/// animation value t (0: closed, 1: open) and the number of entries n.
struct Animation {
    static constexpr int kDurationMs = 300;

    /// 1 / (n + 1.5)
    static qreal unit(int n);
    /// The part of t from `begin` to `end`, mapped linearly onto 0..1 and clamped.
    static qreal interval(qreal t, qreal begin, qreal end);
    /// Entry i fades in over (i + 1) * unit .. that + 1.5 * unit (at most 1).
    static qreal entryOpacity(qreal t, int i, int n);
    /// The whole menu fades in over 0 .. 1/3.
    static qreal menuOpacity(qreal t);
    /// The surface grows to full width over 0 .. unit and full height over 0 .. unit * n.
    static qreal widthFactor(qreal t, int n);
    static qreal heightFactor(qreal t, int n);
    /// The route's value after `elapsedMs` of opening (linear) or of closing
    /// (the curve compressed into the first two thirds of the closing time).
    static qreal openingValue(qreal elapsedMs);
    static qreal closingValue(qreal elapsedMs);
};

/// Places the menu against its anchor.
struct RouteLayout {
    RelativeRect position;
    QList<std::optional<QSizeF>> itemSizes;
    Qt::LayoutDirection textDirection = Qt::LeftToRight;

    /// The menu may be any size from zero up to the overlay's.
    static QSizeF maxMenuSize(const QSizeF& overlay) { return overlay; }
    /// The menu's top-left corner: below the anchor's top inset, left-aligned
    /// with the anchor, or right-aligned when the anchor lies nearer the right
    /// edge; kept inside the overlay without margin.
    QPointF menuPosition(const QSizeF& overlay, const QSizeF& menu) const;
    /// True when the anchor or any recorded entry size changed.
    bool shouldRelayout(const RouteLayout& previous) const;
};

class Route;

/// One laid-out entry: reports its size to the route each time it is laid out.
class MenuItem : public QWidget {
    Q_OBJECT

public:
    MenuItem(QWidget* child, std::function<void(QSizeF)> onLayout, QWidget* parent = nullptr);
    void setOnLayout(std::function<void(QSizeF)> onLayout) { m_onLayout = std::move(onLayout); }
    /// How far the entry has faded in (0..1).
    void setFade(qreal opacity);
    qreal fade() const { return m_fade; }
    QWidget* child() const { return m_child; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> m_child;
    std::function<void(QSizeF)> m_onLayout;
    qreal m_fade = 1;
};

/// The modal popup route: a layer over the whole window (the overlay) that
/// holds the menu card, dismisses on a click outside it and on Escape, and
/// completes with the value it is closed with.
class Route : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal kElevation = 8;
    static constexpr qreal kCardRadius = 4;

    Route(QWidget* overlay, QWidget* context, const RelativeRect& position,
          const QList<CustomPopupMenuItem*>& items, const PopupSafeArea& safeArea);
    ~Route() override;

    /// Closes the route with `result` (none: dismissed). The first close wins.
    void pop(std::optional<QVariant> result);
    bool isClosing() const { return m_closing; }
    CompletionFuture<std::optional<QVariant>> result() const { return m_result.future(); }

    /// The animation value: 0 closed .. 1 open. Tests may set it directly.
    qreal animationValue() const { return m_t; }
    void setAnimationValue(qreal t);
    /// Skips the running animation to its end.
    void finishAnimation();

    /// The card's rectangle in route (overlay) coordinates, and its full size.
    QRectF menuRect() const;
    QSizeF fullMenuSize() const;
    const RouteLayout& layout() const { return m_layout; }
    QString semanticsLabel() const { return m_semanticsLabel; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QWidget* card() const { return m_card; }
    int entryCount() const { return int(m_items.size()); }
    MenuItem* entry(int i) const { return m_items.value(i); }

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void takeLookOfContext();
    void relayout();
    void applyAnimation();
    void storeItemSize(int index, QSizeF size);

    QPointer<QWidget> m_overlay;
    QPointer<QWidget> m_context;
    RouteLayout m_layout;
    PopupSafeArea m_safeArea;
    QString m_semanticsLabel;
    QWidget* m_card = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QWidget* m_veil = nullptr;
    QList<MenuItem*> m_items;
    QVariantAnimation* m_animation = nullptr;
    Completer<std::optional<QVariant>> m_result;
    qreal m_t = 0;
    bool m_closing = false;
};

} // namespace popup

/// Opens `items` in a modal popup menu placed against `position` (insets of
/// the anchor from the window's edges) in `context`'s window, and yields the
/// value the menu is closed with, or none when it is dismissed.
QCoro::Task<std::optional<QVariant>> customShowMenu(QWidget* context, RelativeRect position,
                                                    QList<CustomPopupMenuItem*> items,
                                                    PopupSafeArea popupSafeArea = {});

/// The same with the result converted to T (none when it is not a T).
template <class T>
QCoro::Task<std::optional<T>> customShowMenuOf(QWidget* context, RelativeRect position,
                                               QList<CustomPopupMenuItem*> items,
                                               PopupSafeArea popupSafeArea = {}) {
    const std::optional<QVariant> result =
        co_await customShowMenu(context, position, std::move(items), popupSafeArea);
    if (!result || !result->canConvert<T>())
        co_return std::nullopt;
    co_return result->value<T>();
}

/// The popup route that `widget` stands in (the route itself or the nearest
/// one among its ancestors), or nullptr when it stands in none.
popup::Route* enclosingRoute(const QWidget* widget);

/// Closes the popup route that `from` stands in with `result`; false when
/// `from` stands in none.
bool popEnclosingRoute(QWidget* from, const QVariant& result);

} // namespace zq
