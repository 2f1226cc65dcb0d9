#include "app/gui/my_home_page.h"

#include "app/exporter/export_workflow.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"
#include "core_ui/zq_file_open.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace zelv {

namespace {

/// A gear, drawn, so that the button needs no icon theme.
QIcon gearIcon() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(24, 24);
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        double angle = M_PI * i / teeth;
        double r = i % 2 == 0 ? 20 : 15;
        QPointF a(r * std::cos(angle - M_PI / teeth / 2), r * std::sin(angle - M_PI / teeth / 2));
        QPointF b(r * std::cos(angle + M_PI / teeth / 2), r * std::sin(angle + M_PI / teeth / 2));
        if (i == 0)
            gear.moveTo(a);
        else
            gear.lineTo(a);
        gear.lineTo(b);
    }
    gear.closeSubpath();
    gear.addEllipse(QPointF(0, 0), 7, 7);
    gear.setFillRule(Qt::OddEvenFill);
    p.fillPath(gear, Qt::white);
    return QIcon(pixmap);
}

QLabel* fieldLabel(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setBuddy(buddy);
    return label;
}

} // namespace

MyHomePage::MyHomePage(const QString& title, QWidget* parent, const QString& restOverride,
                       const QString& socketOverride)
    : QWidget(parent), m_title(title) {
    m_state.setServerOverride(restOverride, socketOverride);
    m_state.initState();
    buildWidgets();
    connect(&m_state, &internal::MyHomePageState::changed, this, &MyHomePage::render);
    connect(&m_state, &internal::MyHomePageState::notificationRequested, this,
            &MyHomePage::showNotification);
    render();
}

MyHomePage::~MyHomePage() {
    m_state.dispose();
}

void MyHomePage::buildWidgets() {
    auto* column = new QWidget(this);
    column->setFixedWidth(320);
    auto* fields = new QVBoxLayout(column);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(10);

    m_host = new QComboBox;
    m_host->addItems(internal::MyHomePageState::hostItems());
    m_username = new QLineEdit;
    m_username->setPlaceholderText("Username");
    m_password = new QLineEdit;
    m_password->setPlaceholderText("Password");
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet("lineedit-password-character: 8226"); // "•"

    for (auto [label, field] : {std::pair<const char*, QWidget*>{"Host", m_host},
                                {"Username", m_username},
                                {"Password", m_password}}) {
        auto* group = new QVBoxLayout;
        group->setSpacing(2);
        group->addWidget(fieldLabel(label, field));
        group->addWidget(field);
        fields->addLayout(group);
    }

    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch();

    m_generate = new QToolButton(this);
    m_generate->setObjectName("generateButton");
    m_generate->setToolTip("Generate ZELV user list");
    m_generate->setIcon(gearIcon());
    m_generate->setIconSize(QSize(24, 24));
    m_generate->setFixedSize(56, 56);
    m_generate->setCursor(Qt::PointingHandCursor);
    m_generate->setStyleSheet("QToolButton { border-radius: 28px; background: #1976d2; }"
                              "QToolButton:hover { background: #1565c0; }"
                              "QToolButton:pressed { background: #0d47a1; }");

    connect(m_host, &QComboBox::textActivated, this,
            [this](const QString& entry) { m_state.ON_HostChanged(entry); });
    connect(m_username, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_state.usernameFieldController().text = text;
        m_state.ON_TextFieldChanged(text);
    });
    connect(m_password, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_state.passwordFieldController().text = text;
        m_state.ON_TextFieldChanged(text);
    });
    connect(m_generate, &QToolButton::clicked, this, [this] { m_state.ON_Click(); });
}

void MyHomePage::render() {
    int index = m_host->findText(m_state.host());
    if (index >= 0 && index != m_host->currentIndex())
        m_host->setCurrentIndex(index);
    m_host->setEnabled(!m_state.busy());
    m_username->setEnabled(!m_state.busy());
    m_password->setEnabled(!m_state.busy());
    m_generate->setVisible(m_state.canGenerate());
    placeGenerateButton();
}

void MyHomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeGenerateButton();
}

void MyHomePage::placeGenerateButton() {
    m_generate->move(width() - m_generate->width() - 16, height() - m_generate->height() - 16);
    m_generate->raise();
}

void MyHomePage::showNotification(const internal::Notification& notification) {
    QWidget* window = this->window();
    auto* bar = zq::NotificationBar::of(window);
    if (notification.kind == internal::Notification::Kind::Error) {
        bar->showMessage(notification.text);
        return;
    }
    // Only a page on display offers the file.
    if (!isVisible())
        return;
    QString path = notification.path;
    bar->showMessage(notification.text, [path](zq::NotificationBar*) { openGeneratedFile(path); });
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

} // namespace zelv
