#include "app/gui/my_home_page.h"

#include "app/exporter/export_workflow.h"
#include "components/kit_style.h"
#include "components/zq_input_decoration.h"
#include "components/zq_progress_indicator.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core_ui/key_focus.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"
#include "core_ui/zq_file_open.h"
#include "icons/zq_icon.h"

#include <QApplication>
#include <QCheckBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

namespace zelv {

namespace {

constexpr int kTitleBarHeight = 56;
constexpr qreal kFieldFontSize = 16;
// The labels of the credential fields take the host field's label size, and
// their text starts where the host's does.
constexpr qreal kFieldLabelSize = 14;
constexpr qreal kFieldInsetLeft = 10;

/// Obscured characters are shown as "•", whatever the style's own choice.
class BulletPasswordStyle : public QProxyStyle {
public:
    BulletPasswordStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

/// The outlined look of a text field: a thin grey outline that turns into a
/// thicker one in the primary colour while the field has the focus, and a
/// faint one while the field is disabled; the label follows the outline.
zq::ZQInputDecoration textFieldDecoration(const QWidget* context, const QString& label,
                                          bool focused, bool enabled) {
    const QColor onSurface = zq::kit::onSurface(context);
    const QColor primary = zq::kit::primaryColor(context);
    zq::ZQInputDecoration d;
    d.border = zq::ZQOutlineInputBorder{zq::kit::withOpacity(onSurface, 0.38), 1.0, 4.0, 4.0};
    d.focusedBorder = zq::ZQOutlineInputBorder{primary, 2.0, 4.0, 4.0};
    d.disabledBorder =
        zq::ZQOutlineInputBorder{zq::kit::withOpacity(onSurface, 0.12), 1.0, 4.0, 4.0};
    d.labelText = label;
    d.labelFontSize = kFieldLabelSize;
    d.labelColor = !enabled  ? zq::kit::withOpacity(onSurface, 0.38)
                   : focused ? primary
                             : zq::kit::withOpacity(onSurface, 0.6);
    d.contentPadding = QMarginsF(kFieldInsetLeft, 16, 12, 16);
    d.enabled = enabled;
    return d;
}

} // namespace

// ------------------------------------------------------- the generate button

GenerateButton::GenerateButton(QWidget* parent) : QAbstractButton(parent) {
    // Room around the circle for its shadow and the focus ring.
    setFixedSize(kDiameter + 2 * kRingReach, kDiameter + 2 * kRingReach);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void GenerateButton::keyPressEvent(QKeyEvent* event) {
    // Enter presses the button as Space does.
    if (!zq::clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void GenerateButton::focusInEvent(QFocusEvent* event) {
    m_ringVisible = zq::isKeyboardFocus(event);
    QAbstractButton::focusInEvent(event);
}

bool GenerateButton::hitButton(const QPoint& pos) const {
    const QPointF centre(width() / 2.0, height() / 2.0 - 1);
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= kDiameter * kDiameter / 4.0;
}

void GenerateButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0 - 1);
    const qreal radius = kDiameter / 2.0;
    // A soft shadow below the circle: a few widening rings of faint black.
    p.setPen(Qt::NoPen);
    for (int i = 3; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, 18));
        p.drawEllipse(centre + QPointF(0, 1.5), radius + i, radius + i);
    }
    QColor fill = zq::kit::primaryColor(this);
    if (isDown())
        fill = fill.darker(125);
    else if (m_hovered)
        fill = fill.darker(110);
    p.setBrush(fill);
    p.drawEllipse(centre, radius, radius);
    if (showsFocusRing()) {
        // A ring around the circle, clear of it by a gap of the background.
        QPainterPath ring;
        const qreal r = radius + kRingReach - zq::kit::kFocusRingWidth;
        ring.addEllipse(centre, r, r);
        zq::kit::paintFocusRing(p, ring, zq::kit::focusRingColor(this), zq::kit::kFocusRingWidth);
    }
    // The toolkit's own gear glyph: the kit's line drawing for "settings" is a wrench.
    const qreal icon = 24;
    zq::ZQIcon::paintGlyph(p, QRectF(centre.x() - icon / 2, centre.y() - icon / 2, icon, icon),
                           zq::ZQIcons::settings, Qt::white, layoutDirection());
}

void GenerateButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void GenerateButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ------------------------------------------------------------- the home page

MyHomePage::MyHomePage(const QString& title, QWidget* parent, const QString& restOverride,
                       const QString& socketOverride)
    : QWidget(parent), m_title(title) {
    m_state.setServerOverride(restOverride, socketOverride);
    m_state.initState();
    buildWidgets();
    connect(&m_state, &internal::MyHomePageState::changed, this, &MyHomePage::render);
    connect(&m_state, &internal::MyHomePageState::notificationRequested, this,
            &MyHomePage::showNotification);
    connect(&m_state.workflow(), &ExportWorkflow::progressChanged, this,
            &MyHomePage::renderProgress);
    // A new password can be typed at once, over the refused one.
    connect(&m_state, &internal::MyHomePageState::signInRefused, this, [this] {
        m_password->setFocus(Qt::OtherFocusReason);
        m_password->selectAll();
    });
    render();
    // A host of a hosts file in the place of another one is told once.
    for (const QString& notice : m_state.hostNotices()) {
        std::fprintf(stderr, "Note: %s\n", qPrintable(zq::visibleText(notice)));
        zq::Logger::named("Hosts").warning(notice.toStdString());
    }
    // A bad hosts file is told once the window is up; its other hosts work.
    if (QStringList problems = m_state.hostProblems(); !problems.isEmpty()) {
        for (QString& problem : problems) {
            problem = zq::visibleText(problem);
            std::fprintf(stderr, "Warning: %s\n", qPrintable(problem));
        }
        QTimer::singleShot(0, this, [this, problems] {
            showNotification({internal::Notification::Kind::Error,
                              "Error: " + problems.join(QLatin1Char('\n')),
                              {}});
        });
    }
}

MyHomePage::~MyHomePage() {
    m_state.dispose();
}

void MyHomePage::buildWidgets() {
    m_titleBar = new QLabel(m_title, this);
    m_titleBar->setObjectName("titleBar");
    m_titleBar->setFixedHeight(kTitleBarHeight);
    m_titleBar->setTextFormat(Qt::PlainText);
    QFont titleFont = font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Medium);
    m_titleBar->setFont(titleFont);
    m_titleBar->setContentsMargins(16, 0, 16, 0);
    m_titleBar->setAutoFillBackground(true);
    // The bar takes the theme's primary colour, again whenever it changes.
    zq::kit::followPalette(m_titleBar, [](QPalette& own, const QPalette& inherited) {
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            own.setBrush(group, QPalette::Window,
                         inherited.brush(QPalette::Active, QPalette::Highlight));
            own.setColor(group, QPalette::WindowText, Qt::white);
        }
    });

    m_column = new QWidget(this);
    m_column->setObjectName("column");
    m_column->setFixedWidth(kColumnWidth);
    auto* fields = new QVBoxLayout(m_column);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(kColumnSpacing);

    m_host = new zq::DropdownSelection<QString>;
    m_host->setLabel("Host");
    m_host->setItems(internal::MyHomePageState::hostItems());
    m_host->setCompareFn([](const QString& item, const std::optional<QString>& selected) {
        return selected && item == *selected;
    });
    m_host->setOnChanged(
        [this](const std::optional<QString>& entry) { m_state.ON_HostChanged(entry); });
    fields->addWidget(m_host);

    m_username =
        textField("Username", m_usernameFrame, &internal::MyHomePageState::usernameFieldController);
    fields->addWidget(m_usernameFrame);
    m_password =
        textField("Password", m_passwordFrame, &internal::MyHomePageState::passwordFieldController);
    m_password->setEchoMode(QLineEdit::Password);
    auto* bullets = new BulletPasswordStyle;
    bullets->setParent(m_password);
    m_password->setStyle(bullets);
    fields->addWidget(m_passwordFrame);

    // The password in the system keychain: kept once the server accepted it,
    // filled in when the host and the user name match, and forgotten here.
    auto* keychainRow = new QWidget;
    keychainRow->setObjectName("keychainRow");
    auto* keychain = new QHBoxLayout(keychainRow);
    keychain->setContentsMargins(0, 0, 0, 0);
    m_remember = new QCheckBox("Remember the password");
    m_remember->setObjectName("rememberPassword");
    m_remember->setToolTip("Keep the password in the system keychain once the server accepted it");
    connect(m_remember, &QCheckBox::clicked, this,
            [this](bool checked) { m_state.ON_RememberChanged(checked); });
    keychain->addWidget(m_remember);
    keychain->addStretch();
    auto* forget = new QPushButton("Forget");
    forget->setObjectName("forgetPassword");
    forget->setFlat(true);
    forget->setToolTip("Remove the password of this host and user name from the system keychain");
    forget->setAccessibleName("Forget the remembered password");
    connect(forget, &QPushButton::clicked, this, [this] { m_state.ON_ForgetPassword(); });
    m_forget = forget;
    // Its room is kept while it is hidden, so that the row keeps its height.
    QSizePolicy keepForgetRoom = m_forget->sizePolicy();
    keepForgetRoom.setRetainSizeWhenHidden(true);
    m_forget->setSizePolicy(keepForgetRoom);
    keychain->addWidget(m_forget);
    fields->addWidget(keychainRow);
    connect(m_username, &QLineEdit::editingFinished, this,
            [this] { m_state.ON_UsernameEntered(); });
    connect(m_password, &QLineEdit::textEdited, this, [this] { m_state.ON_PasswordEdited(); });

    m_progressRow = new QWidget;
    m_progressRow->setObjectName("progressRow");
    // Its room is kept while it is hidden, so that the fields stay in place.
    QSizePolicy keepRoom = m_progressRow->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_progressRow->setSizePolicy(keepRoom);
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 8, 0, 0);
    progress->setSpacing(12);
    m_progress = new zq::ZQCircularProgressIndicator;
    m_progress->setFixedSize(24, 24);
    m_progress->setAccessibleName("Export progress");
    progress->addWidget(m_progress);
    m_progressText = new QLabel;
    m_progressText->setTextFormat(Qt::PlainText);
    progress->addWidget(m_progressText, 1);
    fields->addWidget(m_progressRow);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(m_titleBar);
    outer->addStretch();
    outer->addWidget(m_column, 0, Qt::AlignHCenter);
    outer->addStretch();

    m_generate = new GenerateButton(this);
    m_generate->setObjectName("generateButton");
    m_generate->setToolTip("Generate ZELV user list");
    m_generate->setAccessibleName("Generate ZELV user list");
    connect(m_generate, &QAbstractButton::clicked, this, [this] { m_state.ON_Click(); });

    // The three fields side by side take one height.
    alignFieldHeights();

    // By keyboard alone: the column top to bottom, then the button; the
    // cursor starts in the user name.
    setTabOrder(m_host, m_username);
    setTabOrder(m_username, m_password);
    setTabOrder(m_password, m_remember);
    setTabOrder(m_remember, m_forget);
    setTabOrder(m_forget, m_generate);
    m_username->setFocus(Qt::OtherFocusReason);
}

void MyHomePage::alignFieldHeights() {
    const QList<zq::ZQInputDecorator*> frames{m_host->frame(), m_usernameFrame, m_passwordFrame};
    qreal height = 0;
    for (auto* frame : frames) {
        frame->setMinimumOutlineHeight(0);
        height = std::max(height, frame->naturalOutlineHeight());
    }
    for (auto* frame : frames)
        frame->setMinimumOutlineHeight(height);
}

void MyHomePage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        render(); // the fields' outlines and labels are worked out from the palette
    } else if (event->type() == QEvent::FontChange) {
        alignFieldHeights();
    }
    QWidget::changeEvent(event);
}

QLineEdit*
MyHomePage::textField(const QString& label, zq::ZQInputDecorator*& frame,
                      internal::TextFieldController& (internal::MyHomePageState::*controller)()) {
    auto* field = new QLineEdit;
    field->setFrame(false);
    field->setAccessibleName(label);
    QFont f = field->font();
    f.setPixelSize(int(kFieldFontSize));
    field->setFont(f);
    // Transparent on the frame: no fill of its own in any colour group. No
    // style sheet here: a widget with one ignores the window's palette.
    QPalette transparent;
    transparent.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(transparent);
    field->installEventFilter(this);
    // Enter starts the export as a press of the button does, once both
    // fields hold text.
    connect(field, &QLineEdit::returnPressed, this, [this] {
        if (m_state.canGenerate())
            m_state.ON_Click();
    });

    frame = new zq::ZQInputDecorator;
    frame->setObjectName(label.toLower() + "Frame");
    frame->setDecoration(textFieldDecoration(this, label, false, true));
    frame->setContent(field);
    frame->installEventFilter(this);

    connect(field, &QLineEdit::textChanged, this, [this, controller](const QString& text) {
        (m_state.*controller)().text = text;
        m_state.ON_TextFieldChanged(text);
    });
    return field;
}

bool MyHomePage::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        if (watched == m_username || watched == m_password)
            render();
        break;
    case QEvent::MouseButtonPress:
        // A press on the frame around a field puts the cursor into the field.
        if (watched == m_usernameFrame && m_username->isEnabled())
            m_username->setFocus(Qt::MouseFocusReason);
        else if (watched == m_passwordFrame && m_password->isEnabled())
            m_password->setFocus(Qt::MouseFocusReason);
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void MyHomePage::render() {
    const bool busy = m_state.busy();
    m_host->setSelectedItem(m_state.host());
    // A host reached without encryption says so in its field, for the eye
    // and for a screen reader.
    const QString plain = m_state.notEncrypted();
    const QString label =
        plain.isEmpty() ? QStringLiteral("Host") : QStringLiteral("Host \u2013 not encrypted");
    if (m_host->settings().label != label)
        m_host->setLabel(label);
    m_host->setAccessibleDescription(plain);
    m_host->setDisabled(busy);
    renderTextField(m_username, m_usernameFrame, m_state.usernameFieldController());
    renderTextField(m_password, m_passwordFrame, m_state.passwordFieldController());
    m_remember->setChecked(m_state.rememberPassword());
    m_remember->setEnabled(!busy);
    m_forget->setVisible(m_state.passwordInKeychain());
    m_forget->setEnabled(!busy);
    m_generate->setVisible(m_state.canGenerate());
    placeGenerateButton();
    renderProgress();
}

void MyHomePage::renderProgress() {
    // The busy flag goes off once the event bus session is up; the export
    // runs on after that.
    const bool shown = m_state.busy() || m_state.workflow().isRunning();
    m_progressRow->setVisible(shown);
    if (!shown)
        return;
    const ExportProgress& progress = m_state.workflow().currentProgress();
    const std::optional<double> done = progress.fraction();
    QString text = progress.stepText();
    if (done)
        text += QStringLiteral(": %1%").arg(int(*done * 100));
    m_progress->setValue(done);
    m_progress->setAccessibleDescription(text);
    m_progressText->setText(text);
}

void MyHomePage::renderTextField(QLineEdit* field, zq::ZQInputDecorator* frame,
                                 const internal::TextFieldController& controller) {
    const bool enabled = !m_state.busy();
    if (field->text() != controller.text)
        field->setText(controller.text);
    field->setEnabled(enabled);
    const bool focused = enabled && field->hasFocus();
    frame->setDecoration(textFieldDecoration(this, field->accessibleName(), focused, enabled));
    frame->setFocusedLook(focused);
    frame->setFocusRing(focused);
    frame->setEmpty(controller.text.isEmpty());
}

void MyHomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeGenerateButton();
}

int MyHomePage::notificationHeight() const {
    if (!m_bar || !m_bar->isShowingMessage() || !m_bar->isVisible())
        return 0;
    return m_bar->height();
}

QSize MyHomePage::minimumSizeHint() const {
    // The column is centred: the room below it, half of what is left, must
    // hold the round button with its margin.
    const int button = GenerateButton::kDiameter + kButtonMargin;
    const int column = m_column->sizeHint().height();
    return {kColumnWidth + 2 * kButtonMargin,
            kTitleBarHeight + column + 2 * button + notificationHeight()};
}

void MyHomePage::followNotification() {
    // The content moves above the bar, and the window grows when it must.
    setContentsMargins(0, 0, 0, notificationHeight());
    updateGeometry();
    placeGenerateButton();
}

void MyHomePage::placeGenerateButton() {
    // The circle, not the shadow around it, keeps the margin to the edges,
    // and it moves up above a notification on display.
    const int shadow = (m_generate->width() - GenerateButton::kDiameter) / 2;
    int bottom = height();
    if (m_bar && m_bar->isShowingMessage() && m_bar->isVisible())
        bottom = std::min(bottom,
                          window()->height() - m_bar->height() - mapTo(window(), QPoint(0, 0)).y());
    m_generate->move(width() - m_generate->width() - kButtonMargin + shadow,
                     bottom - m_generate->height() - kButtonMargin + shadow);
    m_generate->raise();
}

void MyHomePage::showNotification(const internal::Notification& notification) {
    auto* bar = zq::NotificationBar::of(window());
    if (bar != m_bar) {
        m_bar = bar;
        connect(bar, &zq::NotificationBar::messageShown, this, &MyHomePage::followNotification);
        connect(bar, &zq::NotificationBar::messageHidden, this, &MyHomePage::followNotification);
    }
    if (notification.kind == internal::Notification::Kind::Error) {
        bar->showMessage(notification.text);
        return;
    }
    // Only a page on display offers the file.
    if (!isVisible())
        return;
    QString path = notification.path;
    bar->showMessage(notification.text, {"Open", QKeySequence::Open},
                     [path](zq::NotificationBar*) { openGeneratedFile(path); });
}

QCoro::Task<void> openGeneratedFile(QString path) {
    try {
        co_await zq::ZQFileOpen::open(localPathOfWrittenFile(path));
        QWidget* window = zq::navigatorKey().currentContext();
        if (!window)
            throw zq::Error("No window on display");
        zq::NotificationBar::of(window)->hideCurrent();
    } catch (const std::exception& e) {
        zq::Logger::named("MyHomePage")
            .warning(std::string("Opening the file failed: ") + e.what());
    }
}

QString localPathOfWrittenFile(const QString& path) {
    QString local = path;
    if (int at = local.indexOf(QLatin1String("file:///")); at >= 0)
        local.replace(at, 8, QLatin1String("/"));
    if (int at = local.indexOf(QLatin1String("file://")); at >= 0)
        local.replace(at, 7, QLatin1String("/"));
    return QUrl::fromPercentEncoding(local.toUtf8());
}

} // namespace zelv
