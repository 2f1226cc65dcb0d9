#include "app/exporter/export_workflow.h"

#include "app/exporter/export_file.h"
#include "app/exporter/user.h"
#include "core/errors.h"
#include "core/json_object_v2.h"
#include "core/logger.h"
#include "core/service_registry.h"
#include "core/tracer.h"
#include "core/uuid_factory.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/io/vertx_event_bus.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_api/models/zq_api_user_model.h"
#include "talvik_api/services/authentication_login_result.h"
#include "talvik_api/services/authentication_service.h"

#include <QDate>
#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QUrl>
#include <string_view>
#include <unordered_set>

namespace zelv {

namespace {

constexpr const char* kCustomerName = "ZELV";
constexpr const char* kConnectedHandler = "EB_WebSocketConnected";
constexpr const char* kDisconnectedHandler = "EB_WebSocketDisconnected";

zq::ServiceRegistry& registry() {
    return zq::ServiceRegistry::instance();
}

/// A run whose workflow object went away stops at its next step.
void ensureAlive(const QPointer<ExportWorkflow>& self) {
    if (!self)
        throw zq::Error("The export was abandoned");
}

/// The identifiers in the users' `key` lists, each once, in the order of
/// their first appearance. The views point into the users' own lists.
std::vector<std::string> collectIdentifiers(const std::vector<zq::JsonObjectV2>& users,
                                            std::string_view key) {
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> seen;
    for (const auto& user : users) {
        zq::JsonValue list = user.get(key);
        if (list.isNull())
            continue;
        if (!list.isList())
            throw zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
        for (const auto& id : *list.asList()) {
            if (!id.isString())
                throw zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
            // The users outlive this function's caller's use of `seen`, so the
            // views stay valid.
            if (seen.insert(id.asString()).second)
                ids.emplace_back(id.asString());
        }
    }
    return ids;
}

QString messageOf(const std::exception& e) {
    QString message = QString::fromUtf8(e.what());
    return message.isEmpty() ? QStringLiteral("Unknown failure") : message;
}

} // namespace

ExportWorkflow::ExportWorkflow(QObject* parent)
    : QObject(parent), m_logger(zq::Logger::named("ExportWorkflow")) {}

ExportWorkflow::~ExportWorkflow() {
    if (m_subscribed)
        unsubscribe();
}

void ExportWorkflow::registerServices() {
    auto& r = registry();
    r.registerSingleton<talvik::LocalApiEventBus>(std::make_shared<talvik::LocalApiEventBus>());
    r.registerSingleton<talvik::VertxEventBus>(std::make_shared<talvik::VertxEventBusSTOMP>());
    r.registerSingleton<talvik::ZQApiUserModel>(std::make_shared<talvik::ZQApiUserModel>());
    r.registerSingleton<zq::ZQUuidFactory>(zq::ZQUuidFactory::instance());
    r.registerSingleton<talvik::Talvik>(talvik::Talvik::singleton());
}

void ExportWorkflow::subscribe() {
    auto bus = registry().get<talvik::LocalApiEventBus>();
    auto& events = bus->webSocketEventHandling();
    events.OnWebSocketConnected(this, kConnectedHandler, [this] { return onConnected(); });
    events.OnWebSocketDisconnected(this, kDisconnectedHandler, [this] { onDisconnected(); });
    m_subscribed = true;
}

void ExportWorkflow::unsubscribe() {
    if (!registry().isRegistered<talvik::LocalApiEventBus>())
        return;
    auto bus = registry().get<talvik::LocalApiEventBus>();
    bus->disconnect(this, kDisconnectedHandler);
    bus->disconnect(this, kConnectedHandler);
    m_subscribed = false;
}

void ExportWorkflow::signIn(const QString& userName, const QString& password) {
    zq::ZQTracerMixin::trace(m_logger);
    registry().get<talvik::ZQApiUserModel>()->setUserName(userName.toStdString());
    emit progress(QStringLiteral("Signing in as %1 at %2")
                      .arg(userName, registry().get<talvik::IConfiguration>()->restUrl()));
    signInTask(userName.toStdString(), password.toStdString());
}

QCoro::Task<void> ExportWorkflow::signInTask(std::string userName, std::string password) {
    QPointer<ExportWorkflow> self(this);
    QString failure;
    try {
        auto reply = co_await talvik::AuthenticationService::doLogin(std::move(userName),
                                                                     std::move(password));
        if (!self)
            co_return;
        self->handleLoginReply(reply);
        co_return;
    } catch (const std::exception& e) {
        failure = messageOf(e);
    }
    if (self)
        self->handleLoginError(failure);
}

void ExportWorkflow::handleLoginReply(const talvik::HttpResponse& reply) {
    zq::ZQTracerMixin::trace(m_logger);
    QByteArray body = reply.text();
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw zq::Error("The sign-in reply is not JSON: " + parseError.errorString().toStdString());
    if (!document.isObject())
        throw zq::Error("The sign-in reply is not a JSON object");
    auto json = zq::JsonObjectV2::fromJsonBytes(body);

    zq::JsonValue status = json.get("status");
    if (!status.isString() || status.asString() != "ok") {
        handleLoginError(QStringLiteral("Access denied"));
        return;
    }
    auto result = talvik::AuthenticationLoginResult::fromJson(json.getJsonObject("result"));

    // The sign-in result, without its session identifier.
    auto shown = zq::JsonObjectV2::copyOf(result.json);
    shown.remove("sessionId");
    qDebug().noquote() << QString::fromStdString(shown.toString(2));

    auto model = registry().get<talvik::ZQApiUserModel>();
    model->setSessionId(result.sessionId());
    model->setUserId(result.user());
    model->setCustomerId(result.customer());
    model->setCustomerName(result.customerName());
    model->setRealCustomerId(result.json.getString("customer"));
    model->setRealCustomerName(result.json.getString("customerName"));

    m_sessionLive = true;
    registry().get<talvik::VertxEventBus>()->connect(result.json.getString("sessionId"));
}

void ExportWorkflow::handleLoginError(const QString& message) {
    zq::ZQTracerMixin::trace(m_logger);
    emit signInFailed(message.isEmpty() ? QStringLiteral("Sign-in failed") : message);
}

QCoro::Task<void> ExportWorkflow::onConnected() {
    zq::ZQTracerMixin::trace(m_logger);
    if (!m_sessionLive) {
        // The disconnect after a sign-out reports the client connected again;
        // with the session closed there is nothing to export.
        m_logger.fine("Connected without a live session; no export started");
        co_return;
    }
    QPointer<ExportWorkflow> self(this);
    QString failure;
    try {
        co_await run();
        co_return;
    } catch (const std::exception& e) {
        failure = messageOf(e);
    }
    zq::Logger::named("ExportWorkflow").severe("The export failed", failure.toStdString());
    if (self)
        emit self->exportFailed(failure);
}

void ExportWorkflow::onDisconnected() {
    zq::ZQTracerMixin::trace(m_logger);
    emit disconnected();
}

QCoro::Task<QString> ExportWorkflow::run() {
    QPointer<ExportWorkflow> self(this);
    auto talvikApi = registry().get<talvik::Talvik>();

    // 1. The customer.
    talvik::CustomerPersisterGetCustomerByNameParameters customerParameters;
    customerParameters.setName(kCustomerName);
    auto customer = co_await talvikApi->CustomerPersister().GetCustomerByName(customerParameters);
    ensureAlive(self);
    std::string customerId = customer.recordId();
    emit progress(QStringLiteral("Customer %1: %2")
                      .arg(QLatin1String(kCustomerName), QString::fromStdString(customerId)));

    // 2. Its users.
    talvik::UserPersisterGetUsersParameters usersParameters;
    usersParameters.setCustomer(customerId);
    usersParameters.setLazy(false);
    auto usersResult = co_await talvikApi->UserPersister().GetUsers(usersParameters);
    ensureAlive(self);
    std::vector<zq::JsonObjectV2> users = usersResult.objects();
    emit progress(QStringLiteral("Users: %1").arg(users.size()));

    // 3. The metadata definitions they refer to.
    talvik::MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters definitionsParameters;
    definitionsParameters.setMetadataDefinitions(collectIdentifiers(users, "metadataDefinitions"));
    auto definitionsResult =
        co_await talvikApi->MetadataDefinitionPersister().GetMetadataDefinitionsByIds(
            definitionsParameters);
    ensureAlive(self);
    std::vector<zq::JsonObjectV2> definitions = definitionsResult.objects();
    emit progress(QStringLiteral("Metadata definitions: %1").arg(definitions.size()));

    // 4. The user groups they belong to.
    talvik::UserGroupPersisterGetUserGroupsByIdsParameters groupsParameters;
    groupsParameters.setUserGroups(collectIdentifiers(users, "userGroups"));
    auto groupsResult =
        co_await talvikApi->UserGroupPersister().GetUserGroupsByIds(groupsParameters);
    ensureAlive(self);
    std::vector<zq::JsonObjectV2> groups = groupsResult.objects();
    emit progress(QStringLiteral("User groups: %1").arg(groups.size()));

    // 5. One row per user, in the order of the users.
    std::string content;
    {
        internal::UserLookup lookup(definitions, groups);
        for (std::size_t i = 0; i < users.size(); ++i) {
            if (i > 0)
                content.push_back('\n');
            internal::User::build(users[i], lookup).appendTSV(content);
        }
    }
    std::size_t rowCount = users.size();
    // The rows hold all that is needed; let the replies go before writing.
    users = {};
    usersResult = {};

    // 6. and 7. The file, named for today, written in one piece.
    QString name = exportFileName(m_hostLabel, QDate::currentDate());
    QString path = m_outputDir.isEmpty() ? name : QDir(m_outputDir).filePath(name);
    emit progress(QStringLiteral("Writing %1: %2 rows").arg(path).arg(rowCount));
    writeFileAtomically(path, content);

    // 8. The notification.
    emit generated(path);

    // 9. The sign-out, not waited for; the session counts as closed from now.
    m_sessionLive = false;
    signOutTask(registry().get<talvik::ZQApiUserModel>()->sessionId());
    co_return path;
}

QCoro::Task<void> ExportWorkflow::signOutTask(std::string sessionId) {
    QPointer<ExportWorkflow> self(this);
    QString failure;
    try {
        talvik::AuthenticationLogoutParameters parameters;
        parameters.setSessionId(sessionId);
        auto logout = registry().get<talvik::Talvik>()->Authentication().Logout(parameters);
        co_await std::move(logout);
        registry().get<talvik::VertxEventBus>()->disconnect();
        if (self)
            emit self->signedOut();
        co_return;
    } catch (const std::exception& e) {
        failure = messageOf(e);
    }
    zq::Logger::named("ExportWorkflow").warning("The sign-out failed: " + failure.toStdString());
    if (self)
        emit self->signOutFailed(failure);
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
