#pragma once

#include "app/gui/my_home_page_state.h"
#include "components/dropdown_selection.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;

namespace zq {
class NotificationBar;
class ZQCircularProgressIndicator;
class ZQInputDecorator;
} // namespace zq

namespace zelv {

/// The round button floating at the page's bottom right: a filled circle in
/// the primary colour with a white gear, darker while hovered or held, with
/// a ring around it while it holds the keyboard focus. Space or Enter press it.
class GenerateButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kDiameter = 56;
    /// How far the focus ring reaches beyond the circle.
    static constexpr int kRingReach = 6;

    explicit GenerateButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {kDiameter, kDiameter}; }
    bool hitButton(const QPoint& pos) const override;
    /// True while the ring shows: the focus came by keyboard, not by a press.
    bool showsFocusRing() const { return hasFocus() && m_ringVisible; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool m_hovered = false;
    bool m_ringVisible = false;
};

/// The home page: a title bar, the host selector and the two credential
/// fields in a centred column, and the generate button. After a refused
/// sign-in the password field takes the focus with its text selected.
///
/// The widgets here are only drawn from the state object (render()) and feed
/// its _ON_ handlers; all logic is in internal::MyHomePageState.
class MyHomePage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumnWidth = 320;
    static constexpr int kColumnSpacing = 10;
    static constexpr int kButtonMargin = 16;

    explicit MyHomePage(const QString& title, QWidget* parent = nullptr,
                        const QString& restOverride = {}, const QString& socketOverride = {});
    ~MyHomePage() override;

    QString title() const { return m_title; }
    internal::MyHomePageState& state() { return m_state; }

    QLabel* titleBar() const { return m_titleBar; }
    QWidget* column() const { return m_column; }
    zq::DropdownSelection<QString>* hostField() const { return m_host; }
    QLineEdit* usernameField() const { return m_username; }
    QLineEdit* passwordField() const { return m_password; }
    zq::ZQInputDecorator* usernameFrame() const { return m_usernameFrame; }
    zq::ZQInputDecorator* passwordFrame() const { return m_passwordFrame; }
    GenerateButton* generateButton() const { return m_generate; }
    /// "Remember the password", and the button that forgets a remembered one
    /// (shown while the keychain holds one for the host and user name).
    QCheckBox* rememberBox() const { return m_remember; }
    QAbstractButton* forgetButton() const { return m_forget; }
    /// While busy or an export runs: the export's step, with a progress
    /// indicator that shows the part of the users reply received once its
    /// size is known.
    QWidget* progressRow() const { return m_progressRow; }
    zq::ZQCircularProgressIndicator* progressIndicator() const { return m_progress; }
    QLabel* progressLabel() const { return m_progressText; }

    /// Room for the column with the round button below it, and for a
    /// notification on display below that: no control covers another.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWidgets();
    void alignFieldHeights();
    QLineEdit* textField(const QString& label, zq::ZQInputDecorator*& frame,
                         internal::TextFieldController& (internal::MyHomePageState::*controller)());
    /// Sets every widget from the state's fields.
    void render();
    void renderTextField(QLineEdit* field, zq::ZQInputDecorator* frame,
                         const internal::TextFieldController& controller);
    void renderProgress();
    void placeGenerateButton();
    /// The notification came or went: the content moves above it.
    void followNotification();
    /// The height the notification on display takes at the window's bottom.
    int notificationHeight() const;
    void showNotification(const internal::Notification& notification);

    QString m_title;
    internal::MyHomePageState m_state;
    QLabel* m_titleBar = nullptr;
    QWidget* m_column = nullptr;
    zq::DropdownSelection<QString>* m_host = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    zq::ZQInputDecorator* m_usernameFrame = nullptr;
    zq::ZQInputDecorator* m_passwordFrame = nullptr;
    GenerateButton* m_generate = nullptr;
    QCheckBox* m_remember = nullptr;
    QAbstractButton* m_forget = nullptr;
    QWidget* m_progressRow = nullptr;
    zq::ZQCircularProgressIndicator* m_progress = nullptr;
    QLabel* m_progressText = nullptr;
    QPointer<zq::NotificationBar> m_bar;
};

/// Opens the file a "Generated: " notification names, then hides the
/// notification shown in the window the navigator key reaches. Failures end
/// only this handling; they are logged.
QCoro::Task<void> openGeneratedFile(QString path);

/// The local path of a written file, as the "Generated: " notification opens
/// it: the first "file:///" and then the first "file://" become "/", and
/// percent escapes are decoded.
QString localPathOfWrittenFile(const QString& path);

} // namespace zelv
