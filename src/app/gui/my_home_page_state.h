#pragma once

#include "app/exporter/export_workflow.h"
#include "app/exporter/password_keychain.h"
#include "core/secret.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace zq {
class Logger;
class ServiceRegistry;
} // namespace zq

namespace zelv::internal {

/// The text of one input field, as a widget-free controller.
struct TextFieldController {
    QString text;
};

/// What the home page asks its window to show at the bottom.
struct Notification {
    enum class Kind { Generated, Error };
    Kind kind;
    QString text; ///< "Generated: <file>" or "Error: <message>"
    QString path; ///< Generated: the written file's path
};

/// The home page's state and logic, without widgets. The page builds its
/// widgets from the fields below, calls the _ON_ handlers from their signals,
/// and rebuilds after changed(); the export itself is the ExportWorkflow that
/// the command line drives too: its session (sign-in, export, sign-out) runs
/// from the button's press until it finishes, and the page stays busy for
/// exactly that long.
class MyHomePageState : public QObject {
    Q_OBJECT
public:
    explicit MyHomePageState(QObject* parent = nullptr);
    ~MyHomePageState() override;

    // Start-up and clean-up.

    /// Makes the controllers and runs initLogging, initConfiguration(host),
    /// initDependencies and initSocketHandlers, in this order.
    void initState();
    /// Runs disposeSocketHandlers.
    void dispose();
    /// Prints each log record of level WARNING and above on standard output.
    void initLogging();
    /// Parses the server URLs for `host` into the registered configuration.
    void initConfiguration(const QString& host);
    /// Registers the backend client's objects (once per process) and gives
    /// the workflow that client.
    void initDependencies();
    void initSocketHandlers();
    void disposeSocketHandlers();

    // Handlers of the page's inputs.

    /// Given an entry of hostEntries(): the host becomes its address and the
    /// label its last word, and the configuration follows (the host's URLs,
    /// certificate authorities and TLS requirement). Nothing given: nothing.
    void ON_HostChanged(const std::optional<QString>& entry);
    void ON_TextFieldChanged(const QString& text);
    /// Marks the page busy and signs in with the two texts as typed.
    void ON_Click();

    // Sign-in and export.

    /// Starts the export's session; ignored while one is under way.
    void doConnect(const QString& userName, const QString& password);
    /// The session ended: frees the page; a failure is shown as "Error: ...".
    void ON_SessionFinished(bool ok, const QString& message);

    // Fields the page is drawn from.

    QString host() const { return m_host; }
    QString hostLabel() const { return m_hostLabel; }
    bool busy() const { return m_busy; }
    bool canGenerate() const { return m_canGenerate; }
    TextFieldController& usernameFieldController() { return m_usernameFieldController; }
    TextFieldController& passwordFieldController() { return m_passwordFieldController; }
    /// The entries of the host selector, in order: the built-in hosts and
    /// those of the hosts files.
    static QStringList hostItems();
    /// What was wrong with the hosts files (read by initState()); one line
    /// each. (A chosen host whose certificate authorities cannot be read is
    /// told by an error notification.)
    QStringList hostProblems() const { return m_hostProblems; }
    /// The hosts of the hosts files that take the place of others (read by
    /// initState()); one line each.
    QStringList hostNotices() const { return m_hostNotices; }
    /// Why the chosen host's URLs, with an override of one of them, cannot
    /// go together (mixedPairProblem()), or an empty text. A sign-in is then
    /// refused with an error notification.
    QString mixedPair() const { return m_mixedPair; }
    /// Why the chosen host's connection is not encrypted (notEncryptedMessage()),
    /// or an empty text when it is, or goes to a loopback host.
    QString notEncrypted() const { return m_notEncrypted; }
    /// The chosen host requires TLS: a sign-in over a connection that is not
    /// encrypted is refused with an error notification.
    bool requireTls() const { return m_requireTls; }

    ExportWorkflow& workflow() { return m_workflow; }

    /// For development against a local server on other ports: these URLs
    /// replace those of every host (the host still names the file). Set
    /// before initState(); an empty text keeps the host's URL.
    void setServerOverride(const QString& restUrl, const QString& socketUrl);

    // The password in the system keychain.

    /// "Remember the password" (off until set, or until a password of the
    /// keychain filled the field): once the server accepted the sign-in, the
    /// password goes into the keychain for the host's server and the user name.
    bool rememberPassword() const { return m_rememberPassword; }
    void ON_RememberChanged(bool remember);
    /// The keychain holds a password for the chosen host and the user name,
    /// as far as the page knows: it can be forgotten.
    bool passwordInKeychain() const { return m_passwordInKeychain; }
    /// Removes the password of the chosen host and user name from the
    /// keychain (and from the field, when it came from there).
    void ON_ForgetPassword();
    /// The user name was entered (or the host chosen): a password that the
    /// keychain holds for the two fills the password field, unless the field
    /// holds one typed by hand; one filled for another user or host goes.
    void ON_UsernameEntered();
    /// The password field was edited by hand.
    void ON_PasswordEdited();
    /// The bound of each wait on the keychain (tests shorten it).
    void setKeychainWait(std::chrono::milliseconds wait) { m_keychainWait = wait; }
    /// The entry of the chosen host and the user name as typed.
    KeychainEntry keychainEntry() const;

signals:
    /// A field changed: rebuild the page.
    void changed();
    /// Show a notification at the bottom of the page's window.
    void notificationRequested(const zelv::internal::Notification& notification);
    /// The session ended with a refused sign-in; the inputs are free again.
    void signInRefused();
    /// A call to the keychain that the page made has been answered (for
    /// tests and for the screen's update; the fields have changed already).
    void keychainAnswered();

private:
    void setBusy(bool busy);

    zq::Logger& m_stateLogger;
    zq::ServiceRegistry& m_registry;
    QString m_host = QStringLiteral("localhost");
    QString m_hostLabel = QStringLiteral("localhost");
    bool m_busy = false;
    bool m_canGenerate = false;
    TextFieldController m_usernameFieldController;
    TextFieldController m_passwordFieldController;
    ExportWorkflow m_workflow;
    QString m_restOverride;
    QString m_socketOverride;
    bool m_signInFailed = false; ///< the session under way failed to sign in
    QStringList m_hostProblems;
    QStringList m_hostNotices;
    QString m_mixedPair;
    QString m_notEncrypted;
    bool m_requireTls = false;
    QString m_caFile;  ///< the chosen host's certificate authorities, as set up
    QString m_restUrl; ///< the chosen host's REST gateway (or the override)

    void storePassword();
    /// The calls to the keychain, each awaiting its answer; an answer that
    /// comes after the page went away is dropped.
    QCoro::Task<void> lookUpPassword(KeychainEntry entry, quint64 lookup);
    QCoro::Task<void> forgetPassword(KeychainEntry entry, quint64 lookup);
    QCoro::Task<void> keepPassword(KeychainEntry entry, zq::Secret password);
    /// Takes the keychain's answer for the entry (none: no password there).
    void takeKeychainPassword(const KeychainOutcome& outcome);
    bool m_rememberPassword = false;
    bool m_passwordInKeychain = false;
    bool m_filledFromKeychain = false; ///< the password field holds the keychain's
    quint64 m_lookups = 0;             ///< the latest lookup; older answers are dropped
    zq::Secret m_toRemember;           ///< the password of the session under way, to keep
    std::chrono::milliseconds m_keychainWait = PasswordKeychain::kDefaultWait;
};

} // namespace zelv::internal
