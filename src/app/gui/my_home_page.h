#pragma once

#include "app/exporter/my_home_page_state.h"

#include <QWidget>

class QComboBox;
class QLineEdit;
class QToolButton;

namespace zelv {

/// The home page: host, user name, password and the generate button.
///
/// The widgets here are only drawn from the state object (render()) and feed
/// its _ON_ handlers; all logic is in internal::MyHomePageState. To use other
/// widgets, replace buildWidgets() and render() (and the connections made in
/// buildWidgets()); the state object stays as it is.
class MyHomePage : public QWidget {
    Q_OBJECT
public:
    explicit MyHomePage(const QString& title, QWidget* parent = nullptr,
                        const QString& restOverride = {}, const QString& socketOverride = {});
    ~MyHomePage() override;

    QString title() const { return m_title; }
    internal::MyHomePageState& state() { return m_state; }

    QComboBox* hostField() const { return m_host; }
    QLineEdit* usernameField() const { return m_username; }
    QLineEdit* passwordField() const { return m_password; }
    QToolButton* generateButton() const { return m_generate; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildWidgets();
    /// Sets every widget from the state's fields.
    void render();
    void placeGenerateButton();
    void showNotification(const internal::Notification& notification);

    QString m_title;
    internal::MyHomePageState m_state;
    QComboBox* m_host = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    QToolButton* m_generate = nullptr;
};

/// Opens the file a "Generated: " notification names, then hides the
/// notification shown in the window the navigator key reaches. Failures end
/// only this handling; they are logged.
QCoro::Task<void> openGeneratedFile(QString path);

} // namespace zelv
