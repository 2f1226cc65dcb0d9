#include "app/gui/my_home_page_state.h"

#include "app/exporter/hosts.h"
#include "app/exporter/network_setup.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/secret.h"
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
    m_hostProblems = availableHosts().problems;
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
    Host chosen{m_hostLabel,
                host,
                Configuration::restUrlForHost(host),
                Configuration::socketUrlForHost(host),
                {},
                false};
    if (auto named = hostNamed(m_hostLabel); named && named->address == host)
        chosen = *named;
    auto configuration =
        std::dynamic_pointer_cast<Configuration>(m_registry.get<talvik::IConfiguration>());
    if (!configuration)
        throw zq::Error("The registered configuration cannot take parsed options");
    const QString rest = m_restOverride.isEmpty() ? chosen.restUrl : m_restOverride;
    const QString socket = m_socketOverride.isEmpty() ? chosen.socketUrl : m_socketOverride;
    configuration->setParsedOptions(Configuration::parseServerOptions(rest, socket));
    const QStringList plain = plainTextUrls(rest, socket, configuration->useRestApi());
    m_notEncrypted = plain.isEmpty() ? QString() : notEncryptedMessage(plain);
    m_requireTls = chosen.requireTls;
    // Only a host with authorities of its own changes the trust.
    if (chosen.caFile != m_caFile) {
        m_caFile = chosen.caFile;
        if (QString problem = setUpNetworkForHost(m_caFile); !problem.isEmpty())
            emit notificationRequested({Notification::Kind::Error, "Error: " + problem, {}});
    }
}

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
    initConfiguration(m_host);
    emit changed();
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
    setBusy(true);
    doConnect(m_usernameFieldController.text, m_passwordFieldController.text);
}

void MyHomePageState::doConnect(const QString& userName, const QString& password) {
    if (m_requireTls && !m_notEncrypted.isEmpty()) {
        setBusy(false);
        emit notificationRequested(
            {Notification::Kind::Error, "Error: " + m_notEncrypted + " (TLS is required)", {}});
        return;
    }
    zq::setHoldingSecrets(true);
    m_signInFailed = false;
    m_workflow.signIn(userName, password);
}

void MyHomePageState::ON_SessionFinished(bool ok, const QString& message) {
    zq::ZQTracerMixin::trace(m_stateLogger);
    // The process stays out of core dumps (the password may still be typed
    // in its field, and copies of it linger in freed memory).
    if (ok) {
        // Done with it: the next export asks for it again.
        zq::wipe(m_passwordFieldController.text);
        m_canGenerate = false;
    }
    setBusy(false);
    if (!ok)
        emit notificationRequested({Notification::Kind::Error, "Error: " + message, {}});
    if (std::exchange(m_signInFailed, false))
        emit signInRefused();
}

void MyHomePageState::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

} // namespace zelv::internal
