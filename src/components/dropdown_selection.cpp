#include "components/dropdown_selection.h"

#include "components/kit_style.h"
#include "components/zq_disabled.h"
#include "components/zq_icon_button.h"
#include "components/zq_input_decoration.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace zq {

namespace {

// The field dims through its ZQDisabled wrapper only; its text keeps the
// active colours rather than greying a second time.
void keepActiveTextColour(QWidget* w, const QPalette& from) {
    QPalette pal = from;
    pal.setColor(QPalette::Disabled, QPalette::WindowText,
                 from.color(QPalette::Active, QPalette::WindowText));
    w->setPalette(pal);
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
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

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
    keepActiveTextColour(m_text, palette());
    row->addWidget(m_text, 1);

    // The trailing part: a row as narrow as its content at the field's end,
    // holding the arrow button.
    auto* trailing = new QHBoxLayout;
    trailing->setContentsMargins(0, 0, 0, 0);
    m_arrow = new ZQIconButton(
        ZQIcons::dropDown, [this] { dropdownButtonPressed(); }, content);
    trailing->addWidget(m_arrow);
    row->addLayout(trailing);
    m_frame->setContent(content);

    m_disabled = new ZQDisabled(m_view, false, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_disabled);

    manageDropdownDecoration();
    render();
}

DropdownSelectionBase::~DropdownSelectionBase() = default;

void DropdownSelectionBase::setSettings(Settings settings) {
    const QVariant previous = m_settings.selectedItem;
    m_settings = std::move(settings);
    if (m_settings.selectedItem != previous)
        setValue(m_settings.selectedItem);
    manageDropdownDecoration();
    render();
}

void DropdownSelectionBase::setLabel(const QString& label) {
    m_settings.label = label;
    manageDropdownDecoration();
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
    if (changed)
        emit currentValueChanged(value);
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
    m_text->setText(selectedItemAsString(m_value));
    m_text->setToolTip(m_text->text());
    m_frame->setEmpty(!m_value.isValid());
    m_frame->setFocusedLook(m_isFocused);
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
    if (event->type() == QEvent::PaletteChange) {
        manageDropdownDecoration();
        keepActiveTextColour(m_text, palette());
    }
    QWidget::changeEvent(event);
}

bool DropdownSelectionBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            m_view->rect().contains(mouse->position().toPoint()) && !m_settings.disabled) {
            openFromInput();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DropdownSelectionBase::dropdownButtonPressed() {
    openFromInput();
}

void DropdownSelectionBase::openFromInput() {
    if (m_settings.disabled || m_isFocused)
        return;
    // Runs on its own; the field hears of the choice through the list.
    selectSearchMode();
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
    if (self)
        self->handleFocus(false);
    co_return result;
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
