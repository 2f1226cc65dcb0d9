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
    connect(&m_workflow, &ExportWorkflow::signInFailed, this, &MyHomePageState::DA_LoginError);
    connect(&m_workflow, &ExportWorkflow::disconnected, this,
            &MyHomePageState::EB_WebSocketDisconnected);
    connect(&m_workflow, &ExportWorkflow::generated, this, [this](const QString& path) {
        emit notificationRequested({Notification::Kind::Generated, "Generated: " + path, path});
    });
    connect(&m_workflow, &ExportWorkflow::exportFailed, this, [this](const QString& message) {
        // A failed export frees the page again and says why.
        setBusy(false);
        emit notificationRequested({Notification::Kind::Error, "Error: " + message, {}});
    });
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

void MyHomePageState::initConfiguration(const QString& host) {
    if (m_restOverride.isEmpty() && m_socketOverride.isEmpty()) {
        talvik::ui::initConfiguration(host);
        return;
    }
    auto configuration = std::dynamic_pointer_cast<talvik::ui::Configuration>(
        m_registry.get<talvik::IConfiguration>());
    if (!configuration)
        throw zq::Error("The registered configuration cannot take parsed options");
    auto parser = std::make_shared<QCommandLineParser>();
    parser->addOption(QCommandLineOption({"r", "rest"}, "REST gateway", "url"));
    parser->addOption(QCommandLineOption({"s", "socket"}, "STOMP endpoint", "url"));
    parser->parse(
        {"zelv-exporter",
         "--rest=" + (m_restOverride.isEmpty() ? restUrlForHost(host) : m_restOverride),
         "--socket=" + (m_socketOverride.isEmpty() ? socketUrlForHost(host) : m_socketOverride)});
    configuration->setParsedOptions(parser);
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
    emit changed();
    initConfiguration(m_host);
}

void MyHomePageState::ON_TextFieldChanged(const QString&) {
    m_canGenerate =
        !m_usernameFieldController.text.isEmpty() && !m_passwordFieldController.text.isEmpty();
    emit changed();
}

void MyHomePageState::ON_Click() {
    setBusy(true);
    doConnect(m_usernameFieldController.text, m_passwordFieldController.text);
}

void MyHomePageState::doConnect(const QString& userName, const QString& password) {
    m_workflow.signIn(userName, password);
}

void MyHomePageState::DA_LoginError(const QString& message) {
    zq::ZQTracerMixin::trace(m_stateLogger);
    setBusy(false);
    emit notificationRequested({Notification::Kind::Error, "Error: " + message, {}});
}

QCoro::Task<void> MyHomePageState::EB_WebSocketConnected() {
    return m_workflow.onConnected();
}

void MyHomePageState::EB_WebSocketDisconnected() {
    zq::ZQTracerMixin::trace(m_stateLogger);
    setBusy(false);
}

QCoro::Task<QString> MyHomePageState::doWorkflow() {
    return m_workflow.run();
}

void MyHomePageState::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

} // namespace zelv::internal
