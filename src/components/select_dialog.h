#pragma once

#include "components/debouncer.h"
#include "core/scheduler.h"

#include <QAbstractButton>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace zq {

class ZQCircularProgressIndicator;

/// Measures the total height of the item rows on screen, so that a list
/// without a fixed height can size itself to its content. Each row built
/// takes a key; the measured height is the sum of the heights of the rows the
/// keys are attached to now (a key whose row is gone or not laid out adds 0).
class HeightCalculatingState {
public:
    static constexpr std::chrono::milliseconds kMeasureDelay{100};

    struct RowKey {
        QPointer<QWidget> row;
    };

    virtual ~HeightCalculatingState();

    /// A new row key, recorded for the measurement.
    std::shared_ptr<RowKey> addKey();
    /// Measures once: when no height is known yet, sums the rows and rebuilds.
    void calculateHeight();
    /// After the measuring delay, forgets the height and measures again.
    void recalculateHeight();
    std::optional<qreal> measuredHeight() const { return m_height; }
    int keyCount() const { return int(m_keys.size()); }

protected:
    explicit HeightCalculatingState(QWidget* host, std::shared_ptr<Scheduler> scheduler);
    /// To call after the host's first frame: measures once, after the delay.
    void startHeightCalculation();
    /// The host takes the new height (rebuilds).
    virtual void heightMeasured() = 0;
    Scheduler& scheduler() { return *m_scheduler; }
    std::shared_ptr<Scheduler> schedulerPtr() const { return m_scheduler; }

private:
    void later(Scheduler::Duration delay, std::function<void()> fn);

    QPointer<QWidget> m_host;
    std::shared_ptr<Scheduler> m_scheduler;
    QList<std::shared_ptr<RowKey>> m_keys;
    QList<Scheduler::Handle> m_timers;
    std::optional<qreal> m_height;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

/// One row of the selection list: a one-line list row with the item's text,
/// the selected look when it is the selected one, and ink on hover and press.
class SelectDialogRow : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int kHeight = 48;
    static constexpr int kHorizontalPadding = 16;

    SelectDialogRow(const QString& title, bool selected, QWidget* parent = nullptr);
    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_selected;
    bool m_hovered = false;
};

/// The selection list of the kit, over items held as QVariants (the typed
/// SelectDialog<T> below is the usual way in). It shows the items, filtered
/// by a text, marks the selected one, and hands a clicked item back: it closes
/// the popup it stands in with the item and then calls onChanged.
class SelectDialogBase : public QWidget, public HeightCalculatingState {
    Q_OBJECT

public:
    struct Settings {
        QVariantList items;
        QVariant selectedValue;         ///< invalid: none
        std::optional<qreal> maxHeight; ///< none: the measured height of the rows
        std::function<void(const QVariant&)> onChanged;
        /// For items that are not texts: true when the item is the selected one.
        std::function<bool(const QVariant& item, const QVariant& selected)> compareFn;
        /// The item's text form; QVariant::toString() when unset.
        std::function<QString(const QVariant&)> itemAsString;
    };

    static constexpr qreal kLandscapeHeightFactor = 0.8;
    static constexpr qreal kPortraitHeightFactor = 0.7;
    static constexpr qreal kLandscapeWidthFactor = 0.7;
    static constexpr qreal kPortraitWidthFactor = 0.9;
    static constexpr int kCacheExtent = 250; ///< rows are built this far beyond the view

    explicit SelectDialogBase(Settings settings, QWidget* parent = nullptr,
                              std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~SelectDialogBase() override;

    /// The dialog's height for a screen of `screen` size: maxHeight when set,
    /// else the measured height (0 before the first measurement), at most
    /// 0.8 (landscape) or 0.7 (portrait) of the screen's height.
    static qreal heightFor(std::optional<qreal> maxHeight, std::optional<qreal> measured,
                           const QSizeF& screen);
    /// The width asked for: 0.7 (landscape) or 0.9 (portrait) of the screen's.
    static qreal widthFor(const QSizeF& screen);
    /// The size the dialog sizes itself against: its window's, else the screen's.
    QSizeF screenSize() const;

    /// One filter pass: keeps the items whose text form contains `filter`,
    /// ignoring case, and shows them. The first load fills the cache from the items.
    void manageItemsByFilter(const QString& filter, bool isFistLoad = false);
    /// Filters after the debouncer's delay, for text typed key by key.
    void filterDebounced(const QString& filter);
    /// Shows an error instead of the list (its text, or "Error" when empty).
    void addErrorToStream(const QString& error);

    bool isLoading() const { return m_loading; }
    /// True once a list has arrived; false while the dialog still waits for one.
    bool hasData() const { return m_data.has_value(); }
    const QVariantList& shownItems() const { return m_shown; }
    /// Whether `item` is the selected one.
    bool isSelectedItem(const QVariant& item) const;
    QString itemText(const QVariant& item) const;
    const Settings& settings() const { return m_settings; }
    QList<SelectDialogRow*> rows() const { return m_rows; }
    QScrollArea* listView() const { return m_scroll; }
    QString messageText() const;
    /// Puts the keyboard focus on row `index` (kept within the list),
    /// scrolling it into view.
    void focusRow(int index);
    /// The row that holds the keyboard focus, or -1.
    int focusedRow() const;
    /// The position of the selected item among the shown ones, or -1.
    int selectedIndex() const;
    ZQCircularProgressIndicator* loadingIndicator() const { return m_progress; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void setLoading(bool loading);
    void heightMeasured() override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addDataToStream(const QVariantList& items);
    void render();
    void buildRowsInView();
    void handleSelectItem(const QVariant& item);
    bool holdsKeyboardFocus() const;

    Settings m_settings;
    QVariantList m_cachedItems;
    QVariantList m_shown;
    std::optional<QVariantList> m_data; ///< the last list that arrived
    std::optional<QString> m_error;
    bool m_streamClosed = false;
    bool m_loading = false;
    bool m_firstFrame = true;
    std::unique_ptr<Debouncer> m_debouncer;

    QWidget* m_body = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_rowsHost = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    QList<SelectDialogRow*> m_rows;
    QLabel* m_message = nullptr;
    QWidget* m_loadingLayer = nullptr;
    ZQCircularProgressIndicator* m_progress = nullptr;
};

/// The text form of an item.
inline QString itemText(const QString& item) {
    return item;
}
template <class T> QString itemText(const T& item) {
    if constexpr (std::is_arithmetic_v<T>)
        return QString::number(item);
    else
        return QVariant::fromValue(item).toString();
}

/// The selection list over items of type T.
template <class T> class SelectDialog : public SelectDialogBase {
public:
    SelectDialog(QList<T> items, std::optional<T> selectedValue, std::optional<qreal> maxHeight,
                 std::function<void(const T&)> onChanged,
                 std::function<bool(const T&, const std::optional<T>&)> compareFn = {},
                 QWidget* parent = nullptr,
                 std::shared_ptr<Scheduler> scheduler = Scheduler::system())
        : SelectDialogBase(makeSettings(std::move(items), std::move(selectedValue), maxHeight,
                                        std::move(onChanged), std::move(compareFn)),
                           parent, std::move(scheduler)) {}

private:
    static Settings makeSettings(QList<T> items, std::optional<T> selected,
                                 std::optional<qreal> maxHeight,
                                 std::function<void(const T&)> onChanged,
                                 std::function<bool(const T&, const std::optional<T>&)> compare) {
        Settings s;
        for (const T& item : items)
            s.items.append(QVariant::fromValue(item));
        if (selected)
            s.selectedValue = QVariant::fromValue(*selected);
        s.maxHeight = maxHeight;
        if (onChanged)
            s.onChanged = [onChanged](const QVariant& v) { onChanged(v.value<T>()); };
        if (compare)
            s.compareFn = [compare](const QVariant& item, const QVariant& sel) {
                return compare(item.value<T>(),
                               sel.isValid() ? std::optional<T>(sel.value<T>()) : std::nullopt);
            };
        s.itemAsString = [](const QVariant& v) { return zq::itemText(v.value<T>()); };
        return s;
    }
};

} // namespace zq
