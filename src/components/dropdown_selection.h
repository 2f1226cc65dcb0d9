#pragma once

#include "components/custom_popup_menu.h"
#include "components/select_dialog.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;

namespace zq {

class ZQDisabled;
class ZQInputDecorator;
class ZQIconButton;

/// How a dropdown field opens its list. MENU: a popup menu under the field.
enum class Mode { MENU };
QString toString(Mode mode); ///< "Mode.MENU"

/// When the field validates itself. Nothing here validates automatically.
enum class AutovalidateMode { disabled, always, onUserInteraction };

/// The kit's selection field over items held as QVariants (DropdownSelection<T>
/// below is the usual way in): a framed field with a label that shows the
/// selected item and a drop-down arrow, and opens the list of its items in a
/// popup menu right under itself, as wide as itself. The owner learns of a
/// choice only through onChanged and sets the shown item through selectedItem.
class DropdownSelectionBase : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMenuEntryHeight = 48;
    static constexpr qreal kMenuListHeight = 224;

    struct Settings {
        QString label;
        QVariantList items;
        QVariant selectedItem; ///< invalid: none
        std::function<void(const QVariant&)> onChanged;
        bool disabled = false;
        std::function<bool(const QVariant& item, const QVariant& selected)> compareFn;
        Mode mode = Mode::MENU;
        AutovalidateMode autoValidateMode = AutovalidateMode::disabled;
        PopupSafeArea popupSafeArea;
        /// The item's text form; QVariant::toString() when unset.
        std::function<QString(const QVariant&)> itemAsString;
    };

    explicit DropdownSelectionBase(QWidget* parent = nullptr);
    ~DropdownSelectionBase() override;

    const Settings& settings() const { return m_settings; }
    /// Takes new settings from the owner. The shown value follows a
    /// selectedItem that differs from the one passed before, and only then.
    void setSettings(Settings settings);

    void setLabel(const QString& label);
    void setItems(const QVariantList& items);
    void setSelectedItemVariant(const QVariant& item);
    void setOnChangedVariant(std::function<void(const QVariant&)> onChanged);
    void setCompareFnVariant(std::function<bool(const QVariant&, const QVariant&)> compareFn);
    void setItemAsString(std::function<QString(const QVariant&)> itemAsString);
    void setPopupSafeArea(const PopupSafeArea& area);
    void setDisabled(bool disabled);
    bool isDisabled() const { return m_settings.disabled; }

    /// The value shown now (invalid: none).
    QVariant currentValue() const { return m_value; }
    /// The value of the underlying form field, which follows the shown value
    /// after each frame.
    QVariant formValue() const { return m_formValue; }
    /// True while the list is open; the field is drawn focused then.
    bool isFocused() const { return m_isFocused; }
    /// The text the field shows: empty for none, else the item's text form.
    QString selectedItemAsString(const QVariant& data) const;

    /// Opens the list as the mode says, waits until it has closed and yields
    /// what it was closed with (an item, or none).
    QCoro::Task<std::optional<QVariant>> selectSearchMode();
    /// Opens the list as a key does (a press of Space, Enter, F4 or an arrow
    /// key on the focused field): the list takes the keyboard focus on the
    /// selected row, and the field takes it back when the list closes.
    void openByKeyboard();

    ZQDisabled* disabledWrapper() const { return m_disabled; }
    ZQInputDecorator* frame() const { return m_frame; }
    ZQIconButton* arrowButton() const { return m_arrow; }
    QLabel* textLabel() const { return m_text; }

signals:
    void focusedChanged(bool focused);
    void currentValueChanged(const QVariant& value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setValue(const QVariant& value);
    void render();
    void handleFocus(bool focused);
    void handleOnChangeSelectedItem(const QVariant& item);
    void dropdownButtonPressed();
    /// Opens the list unless the field is disabled or the list is open; by
    /// keyboard, the field takes the keyboard focus back when it closes.
    void open(bool byKeyboard);
    QCoro::Task<std::optional<QVariant>> openMenu(QVariant data);
    SelectDialogBase* selectDialogInstance(const QVariant& data, qreal defaultHeight);
    void manageDropdownDecoration();
    void nameArrow();
    void renderFocusRing();
    void returnFocus();

    Settings m_settings;
    QVariant m_value;     ///< the shown value (the selected-item notifier)
    QVariant m_formValue; ///< the form field's value
    bool m_isFocused = false;
    bool m_openedByKeyboard = false;
    bool m_ringVisible = false; ///< the focus came by keyboard, not by a press

    ZQDisabled* m_disabled = nullptr;
    QWidget* m_view = nullptr;
    ZQInputDecorator* m_frame = nullptr;
    QLabel* m_text = nullptr;
    ZQIconButton* m_arrow = nullptr;
};

/// The selection field over items of type T.
template <class T> class DropdownSelection : public DropdownSelectionBase {
public:
    explicit DropdownSelection(QWidget* parent = nullptr) : DropdownSelectionBase(parent) {
        setItemAsString([](const QVariant& v) { return zq::itemText(v.value<T>()); });
    }

    void setItems(const QList<T>& items) {
        QVariantList list;
        for (const T& item : items)
            list.append(QVariant::fromValue(item));
        DropdownSelectionBase::setItems(list);
    }
    void setSelectedItem(const std::optional<T>& item) {
        setSelectedItemVariant(item ? QVariant::fromValue(*item) : QVariant());
    }
    void setOnChanged(std::function<void(const std::optional<T>&)> onChanged) {
        setOnChangedVariant([onChanged](const QVariant& v) {
            if (onChanged)
                onChanged(v.isValid() ? std::optional<T>(v.value<T>()) : std::nullopt);
        });
    }
    void setCompareFn(std::function<bool(const T&, const std::optional<T>&)> compareFn) {
        if (!compareFn) {
            setCompareFnVariant({});
            return;
        }
        setCompareFnVariant([compareFn](const QVariant& item, const QVariant& selected) {
            return compareFn(item.value<T>(), selected.isValid()
                                                  ? std::optional<T>(selected.value<T>())
                                                  : std::nullopt);
        });
    }
    std::optional<T> value() const {
        const QVariant v = currentValue();
        return v.isValid() ? std::optional<T>(v.value<T>()) : std::nullopt;
    }
};

} // namespace zq
