/*
 * Holds the page's fields and turns its input into sign-ins, exports and keychain calls; the
 * widgets only read the fields after changed() and show what the other signals carry. A press goes
 * from ON_Click through doConnect to the workflow, whose signals lead back to storePassword and
 * ON_SessionFinished. A host change first rebuilds the connection settings, then looks up the
 * password, since the REST URL is part of the keychain key. Keychain calls are coroutines that
 * share the counter m_lookups, so a late answer cannot fill fields that have moved on.
 */
#include "app/gui/my_home_page_state.h"

#include "app/exporter/hosts.h"
#include "app/exporter/network_setup.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/secret.h"
#include "core/service_registry.h"
#include "core/tracer.h"
#include "talvik_ui/core/configuration.h"

#include <QPointer>
#include <cstdio>

namespace zelv::internal {

MyHomePageState::MyHomePageState(QObject* parent)
    : QObject(parent), m_stateLogger(zq::Logger::named("this")),
      m_registry(zq::ServiceRegistry::instance()) {
    m_workflow.setHostLabel(m_hostLabel);
    connect(&m_workflow, &ExportWorkflow::generated, this, [this](const QString& path) {
        emit notificationRequested(
            {Notification::Kind::Generated, "Generated: " + zq::visibleText(path), path});
    });
    // Only noted here; ON_SessionFinished passes it on once the page is no longer busy.
    connect(&m_workflow, &ExportWorkflow::signInFailed, this,
            [this] { m_signInFailed = true; });
    // The password must be taken at this signal, because ON_SessionFinished clears m_toRemember.
    connect(&m_workflow, &ExportWorkflow::signedIn, this, &MyHomePageState::storePassword);
    connect(&m_workflow, &ExportWorkflow::finished, this, &MyHomePageState::ON_SessionFinished);
}

MyHomePageState::~MyHomePageState() = default;

QStringList MyHomePageState::hostItems() {
    return hostEntries();
}

// The order matters: the configuration is set before the services are registered, and the workflow
// needs its client before it subscribes. An override has to be given before this call to count for
// the first configuration.
void MyHomePageState::initState() {
    m_usernameFieldController = {};
    m_passwordFieldController = {};
    initLogging();
    const HostList hosts = availableHosts();
    m_hostProblems = hosts.problems;
    m_hostNotices = hosts.notices;
    initConfiguration(m_host);
    initDependencies();
    initSocketHandlers();
}

void MyHomePageState::dispose() {
    disposeSocketHandlers();
}

void MyHomePageState::initLogging() {
    zq::installLogPrinter(stdout);
}

void MyHomePageState::initConfiguration(const QString& host) {
    using talvik::ui::Configuration;
    // The fallback for a host without a list entry: URLs derived from its address, no authority
    // file and TLS not required.
    Host chosen{m_hostLabel,
                host,
                Configuration::restUrlForHost(host),
                Configuration::socketUrlForHost(host),
                {},
                false};
    // The label alone is not enough: an entry counts only if its address is also the host asked
    // for.
    if (auto named = hostNamed(m_hostLabel); named && named->address == host)
        chosen = *named;
    auto configuration =
        std::dynamic_pointer_cast<Configuration>(m_registry.get<talvik::IConfiguration>());
    if (!configuration)
        throw zq::Error("The registered configuration cannot take parsed options");
    // Each override replaces its own URL only, so a REST override alone leaves the socket URL of
    // the chosen host in use.
    const QString rest = m_restOverride.isEmpty() ? chosen.restUrl : m_restOverride;
    const QString socket = m_socketOverride.isEmpty() ? chosen.socketUrl : m_socketOverride;
    configuration->setParsedOptions(Configuration::parseServerOptions(rest, socket));
    // An override of one URL may pair an encrypted connection with a plain
    // one: refused at the sign-in as a pair given so would be at the start.
    m_mixedPair = configuration->useRestApi() ? QString() : mixedPairProblem(rest, socket);
    m_restUrl = rest;
    // useRestApi() is asked after the options are set, so the answer belongs to this host and not
    // to the one before.
    const QStringList plain = plainTextUrls(rest, socket, configuration->useRestApi());
    m_notEncrypted = plain.isEmpty() ? QString() : notEncryptedMessage(plain);
    m_requireTls = chosen.requireTls;
    // Only a host with authorities of its own changes the trust.
    if (chosen.caFile != m_caFile) {
        m_caFile = chosen.caFile;
        // A problem here is shown but does not undo the choice of host.
        if (QString problem = setUpNetworkForHost(m_caFile); !problem.isEmpty())
            emit notificationRequested(
                {Notification::Kind::Error, "Error: " + zq::visibleText(problem), {}});
    }
}

// Stores the URLs only; they take effect at the next initConfiguration. An empty string keeps the
// host's own URL.
void MyHomePageState::setServerOverride(const QString& restUrl, const QString& socketUrl) {
    m_restOverride = restUrl;
    m_socketOverride = socketUrl;
}

void MyHomePageState::initDependencies() {
    m_workflow.setClient(ExportWorkflow::registerServices());
}

void MyHomePageState::initSocketHandlers() {
    m_workflow.subscribe();
}

void MyHomePageState::disposeSocketHandlers() {
    m_workflow.unsubscribe();
}

void MyHomePageState::ON_HostChanged(const std::optional<QString>& entry) {
    if (!entry)
        return;
    HostChoice choice = splitHostEntry(*entry);
    // Host and label are both set before initConfiguration, which finds the list entry by the
    // label and compares its address.
    m_host = choice.host;
    m_hostLabel = choice.label;
    m_workflow.setHostLabel(m_hostLabel);
    initConfiguration(m_host);
    emit changed();
    ON_UsernameEntered();
}

void MyHomePageState::ON_TextFieldChanged(const QString&) {
    m_canGenerate =
        !m_usernameFieldController.text.isEmpty() && !m_passwordFieldController.text.isEmpty();
    emit changed();
}

void MyHomePageState::ON_Click() {
    // One export at a time: a press while one runs changes nothing.
    if (m_workflow.isRunning())
        return;
    // Busy comes first because doConnect may refuse at once and sets it back to false itself.
    setBusy(true);
    doConnect(m_usernameFieldController.text, m_passwordFieldController.text);
}

void MyHomePageState::doConnect(const QString& userName, const QString& password) {
    if (!m_mixedPair.isEmpty()) {
        setBusy(false);
        emit notificationRequested(
            {Notification::Kind::Error, "Error: " + zq::visibleText(m_mixedPair), {}});
        return;
    }
    // Without the TLS requirement, a plain connection is not stopped here.
    if (m_requireTls && !m_notEncrypted.isEmpty()) {
        setBusy(false);
        emit notificationRequested(
            {Notification::Kind::Error,
             "Error: " + zq::visibleText(m_notEncrypted) + " (TLS is required)",
             {}});
        return;
    }
    zq::setHoldingSecrets(true);
    m_signInFailed = false;
    // Keeps the password as it was sent, so later edits of the field do not change what
    // storePassword saves.
    if (m_rememberPassword)
        m_toRemember = zq::Secret(password);
    m_workflow.signIn(userName, password);
}

void MyHomePageState::ON_SessionFinished(bool ok, const QString& message) {
    zq::ZQTracerMixin::trace(m_stateLogger);
    // After a successful sign-in storePassword has already moved the secret out; this drops the
    // one left by a sign-in that failed.
    m_toRemember.clear();
    // The process stays out of core dumps (the password may still be typed
    // in its field, and copies of it linger in freed memory).
    if (ok) {
        // Done with it: the next export asks for it again.
        zq::wipe(m_passwordFieldController.text);
        m_canGenerate = false;
    }
    setBusy(false);
    if (!ok)
        emit notificationRequested(
            {Notification::Kind::Error, "Error: " + zq::visibleText(message), {}});
    // Sent last, after the busy state has ended, and reset in the same step so that the next
    // session starts without it.
    if (std::exchange(m_signInFailed, false))
        emit signInRefused();
}

KeychainEntry MyHomePageState::keychainEntry() const {
    return {m_hostLabel, m_restUrl, m_usernameFieldController.text};
}

void MyHomePageState::ON_RememberChanged(bool remember) {
    m_rememberPassword = remember;
    emit changed();
}

// Text the user edited is their own from here on: takeKeychainPassword neither replaces it, unless
// it is empty, nor wipes it.
void MyHomePageState::ON_PasswordEdited() {
    m_filledFromKeychain = false;
}

void MyHomePageState::ON_UsernameEntered() {
    const KeychainEntry entry = keychainEntry();
    // Each lookup takes a number. If lookup 4 is still waiting when the user name changes, the new
    // one is 5 and the answer to 4 is dropped. An empty name raises the number too, so it also
    // voids a pending lookup.
    const quint64 lookup = ++m_lookups;
    if (entry.username.isEmpty()) {
        takeKeychainPassword(KeychainOutcome{KeychainOutcome::Status::NotFound, {}, {}});
        return;
    }
    (void)lookUpPassword(entry, lookup);
}

void MyHomePageState::takeKeychainPassword(const KeychainOutcome& outcome) {
    // An empty stored secret counts as none.
    const bool found = outcome.ok() && !outcome.secret.empty();
    bool changes = found != m_passwordInKeychain;
    m_passwordInKeychain = found;
    if (found && (m_passwordFieldController.text.isEmpty() || m_filledFromKeychain)) {
        QString text = QString::fromUtf8(outcome.secret.utf8().data(),
                                         qsizetype(outcome.secret.utf8().size()));
        // Compared before the wipe below, while the old text is still there.
        changes = changes || text != m_passwordFieldController.text || !m_rememberPassword;
        zq::wipe(m_passwordFieldController.text);
        m_passwordFieldController.text = text;
        zq::wipe(text);
        m_filledFromKeychain = true;
        m_rememberPassword = true;
    } else if (!found && m_filledFromKeychain) {
        // Another user's or host's password does not stay in the field.
        zq::wipe(m_passwordFieldController.text);
        m_filledFromKeychain = false;
        changes = true;
    }
    // Goes through the handler rather than emitting changed() directly, so that m_canGenerate
    // follows the new text.
    if (changes)
        ON_TextFieldChanged(m_passwordFieldController.text);
}

// The entry is passed by value because the coroutine outlives the caller's temporary; a reference
// would dangle after the first suspension.
QCoro::Task<void> MyHomePageState::lookUpPassword(KeychainEntry entry, quint64 lookup) {
    // Becomes null when the object is destroyed, so it must be checked after the wait before any
    // member is touched.
    const QPointer<MyHomePageState> self(this);
    const KeychainOutcome outcome = co_await PasswordKeychain::read(entry, m_keychainWait);
    if (!self)
        co_return; // the page went away meanwhile
    // Only the answer for what the fields hold now counts.
    if (lookup == m_lookups && !m_busy)
        takeKeychainPassword(outcome);
    // Sent for outdated answers as well: it tells that a keychain call ended, not that a field
    // changed.
    emit keychainAnswered();
}

void MyHomePageState::ON_ForgetPassword() {
    const quint64 lookup = ++m_lookups; // a lookup under way is void now
    (void)forgetPassword(keychainEntry(), lookup);
}

QCoro::Task<void> MyHomePageState::forgetPassword(KeychainEntry entry, quint64 lookup) {
    const QPointer<MyHomePageState> self(this);
    const KeychainOutcome outcome = co_await PasswordKeychain::forget(entry, m_keychainWait);
    if (!self)
        co_return;
    // A failure is reported even if the fields have changed since; a success updates them only if
    // no newer lookup has begun.
    if (!outcome.ok()) {
        emit notificationRequested(
            {Notification::Kind::Error,
             "Error: The password was not removed from the keychain: " + outcome.problem,
             {}});
    } else if (lookup == m_lookups) {
        m_passwordInKeychain = false;
        m_rememberPassword = false;
        // Only a password that came from the keychain leaves the field; one typed by the user
        // stays.
        if (std::exchange(m_filledFromKeychain, false))
            zq::wipe(m_passwordFieldController.text);
        ON_TextFieldChanged(m_passwordFieldController.text);
    }
    emit keychainAnswered();
}

void MyHomePageState::storePassword() {
    if (m_toRemember.empty())
        return;
    (void)keepPassword(keychainEntry(), std::exchange(m_toRemember, zq::Secret()));
}

// Takes the secret by value, so the coroutine owns it while the caller's m_toRemember is already
// empty.
QCoro::Task<void> MyHomePageState::keepPassword(KeychainEntry entry, zq::Secret password) {
    const QPointer<MyHomePageState> self(this);
    const KeychainOutcome outcome =
        co_await PasswordKeychain::store(entry, std::move(password), m_keychainWait);
    if (!self)
        co_return;
    if (outcome.ok()) {
        // The user may have changed the name or host during the wait; the stored password then
        // belongs to other fields and the flag stays as it is.
        if (entry.username == m_usernameFieldController.text && entry.restUrl == m_restUrl)
            m_passwordInKeychain = true;
        emit changed();
    } else {
        emit notificationRequested(
            {Notification::Kind::Error,
             "Error: The password was not kept in the keychain: " + outcome.problem,
             {}});
    }
    emit keychainAnswered();
}

void MyHomePageState::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

} // namespace zelv::internal
