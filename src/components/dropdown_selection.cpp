#include "components/dropdown_selection.h"

#include "components/kit_style.h"
#include "components/zq_disabled.h"
#include "components/zq_icon_button.h"
#include "components/zq_input_decoration.h"
#include "core_ui/key_focus.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>

namespace zq {

namespace {

/// What a screen reader is told of the field: a combo box named by its label
/// (or its accessible name), whose value is the shown item's text. The
/// frame, text and arrow inside are its drawing, not children of their own.
class DropdownSelectionAccessible : public QAccessibleWidget {
public:
    explicit DropdownSelectionAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? field()->settings().label : name;
        }
        case QAccessible::Value:
            return field()->selectedItemAsString(field()->currentValue());
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.disabled = field()->isDisabled();
        s.focusable = !field()->isDisabled();
        s.expandable = true;
        s.expanded = field()->isFocused();
        s.collapsed = !field()->isFocused();
        s.hasPopup = true;
        return s;
    }

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override {
        return QStringList{showMenuAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == showMenuAction() || name == pressAction())
            field()->openByKeyboard();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    DropdownSelectionBase* field() const { return static_cast<DropdownSelectionBase*>(widget()); }
};

QAccessibleInterface* dropdownAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(DropdownSelectionBase::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new DropdownSelectionAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

void installAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(dropdownAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

QString toString(Mode mode) {
    switch (mode) {
    case Mode::MENU:
        return QStringLiteral("Mode.MENU");
    }
    return {};
}

DropdownSelectionBase::DropdownSelectionBase(QWidget* parent) : QWidget(parent) {
    installAccessibleFactory();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The field is one stop of the Tab chain; the arrow inside it is not.
    setFocusPolicy(Qt::TabFocus);

    // The view: a tap anywhere on it opens the list.
    m_view = new QWidget;
    m_view->installEventFilter(this);
    auto* viewLayout = new QVBoxLayout(m_view);
    viewLayout->setContentsMargins(0, 0, 0, 0);

    m_frame = new ZQInputDecorator;
    viewLayout->addWidget(m_frame);

    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_text = new QLabel;
    m_text->setFont(kit::bodyMedium(this));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The field dims through its ZQDisabled wrapper only; its text keeps the
    // active colours rather than greying a second time.
    kit::keepActiveColoursWhenDisabled(m_text, {QPalette::WindowText});
    row->addWidget(m_text, 1);

    // The trailing part: a row as narrow as its content at the field's end,
    // holding the arrow button.
    auto* trailing = new QHBoxLayout;
    trailing->setContentsMargins(0, 0, 0, 0);
    m_arrow = new ZQIconButton(
        ZQIcons::dropDown, [this] { dropdownButtonPressed(); }, content);
    m_arrow->setFocusPolicy(Qt::NoFocus);
    trailing->addWidget(m_arrow);
    row->addLayout(trailing);
    m_frame->setContent(content);

    m_disabled = new ZQDisabled(m_view, false, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_disabled);

    manageDropdownDecoration();
    nameArrow();
    render();
}

DropdownSelectionBase::~DropdownSelectionBase() = default;

void DropdownSelectionBase::setSettings(Settings settings) {
    const QVariant previous = m_settings.selectedItem;
    m_settings = std::move(settings);
    if (m_settings.selectedItem != previous)
        setValue(m_settings.selectedItem);
    manageDropdownDecoration();
    nameArrow();
    render();
}

void DropdownSelectionBase::setLabel(const QString& label) {
    m_settings.label = label;
    manageDropdownDecoration();
    nameArrow();
}

void DropdownSelectionBase::nameArrow() {
    m_arrow->setAccessibleName(m_settings.label.isEmpty()
                                   ? tr("Open the list")
                                   : tr("Open the %1 list").arg(m_settings.label));
}

void DropdownSelectionBase::setItems(const QVariantList& items) {
    m_settings.items = items;
}

void DropdownSelectionBase::setSelectedItemVariant(const QVariant& item) {
    const QVariant previous = m_settings.selectedItem;
    m_settings.selectedItem = item;
    if (item != previous)
        setValue(item);
}

void DropdownSelectionBase::setOnChangedVariant(std::function<void(const QVariant&)> onChanged) {
    m_settings.onChanged = std::move(onChanged);
}

void DropdownSelectionBase::setCompareFnVariant(
    std::function<bool(const QVariant&, const QVariant&)> compareFn) {
    m_settings.compareFn = std::move(compareFn);
}

void DropdownSelectionBase::setItemAsString(std::function<QString(const QVariant&)> itemAsString) {
    m_settings.itemAsString = std::move(itemAsString);
    render();
}

void DropdownSelectionBase::setPopupSafeArea(const PopupSafeArea& area) {
    m_settings.popupSafeArea = area;
}

void DropdownSelectionBase::setDisabled(bool disabled) {
    m_settings.disabled = disabled;
    render();
}

void DropdownSelectionBase::setValue(const QVariant& value) {
    const bool changed = value != m_value;
    m_value = value;
    render();
    if (changed) {
        QAccessibleValueChangeEvent event(this, selectedItemAsString(value));
        QAccessible::updateAccessibility(&event);
        emit currentValueChanged(value);
    }
}

QString DropdownSelectionBase::selectedItemAsString(const QVariant& data) const {
    if (!data.isValid())
        return {};
    return m_settings.itemAsString ? m_settings.itemAsString(data) : data.toString();
}

void DropdownSelectionBase::manageDropdownDecoration() {
    ZQInputDecoration decoration =
        ZQRoundedBorderInputDecoration(kit::primaryColor(this), this, m_settings.label)
            .applyDefaults(ZQInputDecorationTheme::of(this));
    decoration.labelText = m_settings.label;
    m_frame->setDecoration(decoration);
}

void DropdownSelectionBase::render() {
    m_disabled->setDisabled(m_settings.disabled);
    // A disabled field is no Tab stop, and hands on the focus it holds.
    setFocusPolicy(m_settings.disabled ? Qt::NoFocus : Qt::TabFocus);
    if (m_settings.disabled && hasFocus() && !focusNextChild())
        clearFocus();
    m_text->setText(selectedItemAsString(m_value));
    m_text->setToolTip(m_text->text());
    m_frame->setEmpty(!m_value.isValid());
    m_frame->setFocusedLook(m_isFocused);
    renderFocusRing();
    // The form field's value follows the shown item after the frame.
    if (m_formValue != m_value) {
        QPointer<DropdownSelectionBase> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->m_formValue = self->m_value;
            },
            Qt::QueuedConnection);
    }
}

void DropdownSelectionBase::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange)
        manageDropdownDecoration();
    QWidget::changeEvent(event);
}

void DropdownSelectionBase::renderFocusRing() {
    // The ring marks keyboard focus on the closed field; a press of the
    // pointer, or the open list, shows none.
    m_frame->setFocusRing(hasFocus() && m_ringVisible && !m_isFocused && !m_settings.disabled);
}

void DropdownSelectionBase::focusInEvent(QFocusEvent* event) {
    m_ringVisible = isKeyboardFocus(event);
    renderFocusRing();
    QWidget::focusInEvent(event);
}

void DropdownSelectionBase::focusOutEvent(QFocusEvent* event) {
    renderFocusRing();
    QWidget::focusOutEvent(event);
}

void DropdownSelectionBase::keyPressEvent(QKeyEvent* event) {
    // The keys that open a closed list: Space, Enter, F4, the arrow keys
    // (with or without Alt).
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F4:
    case Qt::Key_Down:
    case Qt::Key_Up:
        // A disabled field leaves the key to its parent.
        if (!m_settings.disabled) {
            openByKeyboard();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void DropdownSelectionBase::openByKeyboard() {
    open(true);
}

void DropdownSelectionBase::open(bool byKeyboard) {
    if (m_settings.disabled || m_isFocused)
        return;
    // Runs on its own; the field hears of the choice through the list.
    m_openedByKeyboard = byKeyboard;
    selectSearchMode();
}

bool DropdownSelectionBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            m_view->rect().contains(mouse->position().toPoint()) && !m_settings.disabled) {
            open(false);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DropdownSelectionBase::dropdownButtonPressed() {
    open(false);
}

QCoro::Task<std::optional<QVariant>> DropdownSelectionBase::selectSearchMode() {
    QPointer<DropdownSelectionBase> self(this);
    handleFocus(true);
    std::optional<QVariant> result;
    switch (m_settings.mode) {
    case Mode::MENU: {
        auto menu = openMenu(m_value);
        result = co_await std::move(menu);
        break;
    }
    }
    if (self) {
        self->handleFocus(false);
        self->returnFocus();
    }
    co_return result;
}

void DropdownSelectionBase::returnFocus() {
    // The keyboard focus comes back to the field once the list has closed,
    // unless it has already gone somewhere else that can hold it.
    if (m_settings.disabled || !isVisible() || !isEnabled())
        return;
    const QWidget* holder = QApplication::focusWidget();
    if (holder && holder->window() == window() && holder->isVisible() && !enclosingRoute(holder))
        return;
    setFocus(m_openedByKeyboard ? Qt::PopupFocusReason : Qt::MouseFocusReason);
}

void DropdownSelectionBase::handleFocus(bool focused) {
    if (focused) {
        if (m_isFocused)
            return;
        // Take the keyboard focus from whatever holds it in this window,
        // such as a text field being typed in.
        if (QWidget* holder = QApplication::focusWidget(); holder && holder->window() == window())
            holder->clearFocus();
        m_isFocused = true;
    } else {
        if (!m_isFocused)
            return;
        m_isFocused = false;
    }
    m_frame->setFocusedLook(m_isFocused);
    renderFocusRing();
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    emit focusedChanged(m_isFocused);
}

QCoro::Task<std::optional<QVariant>> DropdownSelectionBase::openMenu(QVariant data) {
    QWidget* overlay = window();
    // The anchor is the field's bottom edge, in the overlay's coordinates.
    const QPointF bottomLeft = mapTo(overlay, QPointF(0, height()));
    const QPointF bottomRight = mapTo(overlay, QPointF(width(), height()));
    const RelativeRect position =
        RelativeRect::fromRect(QRectF(bottomLeft, bottomRight), QSizeF(overlay->size()));

    // One entry: a box exactly as wide as the field holding the list.
    auto* box = new QWidget;
    box->setFixedWidth(width());
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(selectDialogInstance(data, kMenuListHeight));
    auto* entry = new CustomPopupMenuItem(box, kMenuEntryHeight, true);

    auto shown = customShowMenu(this, position, {entry}, m_settings.popupSafeArea);
    co_return co_await std::move(shown);
}

SelectDialogBase* DropdownSelectionBase::selectDialogInstance(const QVariant& data,
                                                              qreal defaultHeight) {
    SelectDialogBase::Settings s;
    s.items = m_settings.items;
    s.selectedValue = data;
    s.maxHeight = defaultHeight;
    QPointer<DropdownSelectionBase> self(this);
    s.onChanged = [self](const QVariant& item) {
        if (self)
            self->handleOnChangeSelectedItem(item);
    };
    s.compareFn = m_settings.compareFn;
    s.itemAsString = m_settings.itemAsString;
    return new SelectDialogBase(std::move(s));
}

void DropdownSelectionBase::handleOnChangeSelectedItem(const QVariant& item) {
    QPointer<DropdownSelectionBase> self(this);
    setValue(item);
    if (m_settings.onChanged)
        m_settings.onChanged(item);
    if (self)
        self->handleFocus(false);
}

} // namespace zq
