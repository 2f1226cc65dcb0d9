/*
 * Holds the state behind an export form: the chosen host, the two credential fields, the busy flag
 * and the one workflow that does the work. initState() sets up logging, configuration, services
 * and the workflow subscription in that order; dispose() ends the subscription. A click sets busy
 * and starts the sign-in. The workflow answers through signals, and its finished signal clears
 * busy and turns a failure into a notification.
 */
#include "app/exporter/my_home_page_state.h"

#include "app/exporter/hosts.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/service_registry.h"
#include "core/tracer.h"
#include "talvik_ui/core/configuration.h"

#include <cstdio>

namespace zelv::internal {

MyHomePageState::MyHomePageState(QObject* parent)
    : QObject(parent), m_stateLogger(zq::Logger::named("this")),
      m_registry(zq::ServiceRegistry::instance()) {
    m_workflow.setHostLabel(m_hostLabel);
    connect(&m_workflow, &ExportWorkflow::generated, this, [this](const QString& path) {
        emit notificationRequested({Notification::Kind::Generated, "Generated: " + path, path});
    });
    // Only remembered here: ON_SessionFinished passes the refusal on, after busy is cleared and
    // the error notification is out.
    connect(&m_workflow, &ExportWorkflow::signInFailed, this,
            [this] { m_signInFailed = true; });
    connect(&m_workflow, &ExportWorkflow::finished, this, &MyHomePageState::ON_SessionFinished);
}

MyHomePageState::~MyHomePageState() = default;

QStringList MyHomePageState::hostItems() {
    return hostEntries();
}

void MyHomePageState::initState() {
    m_usernameFieldController = {};
    m_passwordFieldController = {};
    initLogging();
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

// Without overrides the host alone decides. With at least one, a URL left empty is still derived
// from the host, so overriding just the REST URL keeps the host's usual socket URL.
void MyHomePageState::initConfiguration(const QString& host) {
    if (m_restOverride.isEmpty() && m_socketOverride.isEmpty()) {
        talvik::ui::initConfiguration(host);
        return;
    }
    using talvik::ui::Configuration;
    auto configuration =
        std::dynamic_pointer_cast<Configuration>(m_registry.get<talvik::IConfiguration>());
    if (!configuration)
        throw zq::Error("The registered configuration cannot take parsed options");
    configuration->setParsedOptions(Configuration::parseServerOptions(
        m_restOverride.isEmpty() ? Configuration::restUrlForHost(host) : m_restOverride,
        m_socketOverride.isEmpty() ? Configuration::socketUrlForHost(host) : m_socketOverride));
}

// Only stores the URLs; they count from the next initConfiguration(), which initState() and a host
// change call.
void MyHomePageState::setServerOverride(const QString& restUrl, const QString& socketUrl) {
    m_restOverride = restUrl;
    m_socketOverride = socketUrl;
}

void MyHomePageState::initDependencies() {
    ExportWorkflow::registerServices();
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
    m_host = choice.host;
    m_hostLabel = choice.label;
    m_workflow.setHostLabel(m_hostLabel);
    // Receivers connected directly run before the configuration is replaced and still find the
    // earlier one.
    emit changed();
    initConfiguration(m_host);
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
    // Set before signing in, so that a workflow that finishes within signIn() still leaves busy
    // cleared.
    setBusy(true);
    doConnect(m_usernameFieldController.text, m_passwordFieldController.text);
}

void MyHomePageState::doConnect(const QString& userName, const QString& password) {
    m_signInFailed = false;
    m_workflow.signIn(userName, password);
}

void MyHomePageState::ON_SessionFinished(bool ok, const QString& message) {
    zq::ZQTracerMixin::trace(m_stateLogger);
    setBusy(false);
    if (!ok)
        emit notificationRequested({Notification::Kind::Error, "Error: " + message, {}});
    // The flag is reset before the signal goes out, so a receiver that starts the next sign-in at
    // once does not have that attempt's flag wiped afterwards.
    if (std::exchange(m_signInFailed, false))
        emit signInRefused();
}

void MyHomePageState::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

} // namespace zelv::internal
