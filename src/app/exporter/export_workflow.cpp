#include "app/exporter/export_workflow.h"

#include "app/exporter/export_file.h"
#include "app/exporter/user.h"
#include "app/exporter/users_reply.h"
#include "core/errors.h"
#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/logger.h"
#include "core/scheduler.h"
#include "core/service_registry.h"
#include "core/tracer.h"
#include "core/uuid_factory.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/exceptions/request_errors.h"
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
#include <QFileInfo>
#include <QTemporaryFile>
#include <QUrl>
#include <functional>
#include <string_view>

namespace zelv {

namespace {

constexpr const char* kCustomerName = "ZELV";
constexpr const char* kConnectedHandler = "EB_WebSocketConnected";
constexpr const char* kTlsFailedHandler = "EB_WebSocketTlsFailed";
/// How long a finished session waits for its error reports to be sent.
constexpr std::chrono::milliseconds kReportWait{5000};

int g_sessionsInFlight = 0;

/// Counts a session's coroutine from its start to its end, however it ends.
struct SessionCount {
    SessionCount() { ++g_sessionsInFlight; }
    ~SessionCount() { --g_sessionsInFlight; }
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;
};

/// A timer on the system scheduler that is cancelled when this goes away.
class ScopedTimer {
public:
    ScopedTimer() = default;
    ScopedTimer(std::chrono::milliseconds delay, std::function<void()> fn)
        : m_scheduler(zq::Scheduler::system()),
          m_handle(m_scheduler->singleShot(delay, std::move(fn))) {}
    ~ScopedTimer() { cancel(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ScopedTimer& operator=(ScopedTimer&& other) noexcept {
        cancel();
        m_scheduler = std::move(other.m_scheduler);
        m_handle = std::exchange(other.m_handle, 0);
        return *this;
    }
    void cancel() {
        if (m_scheduler)
            m_scheduler->cancel(std::exchange(m_handle, 0));
    }

private:
    std::shared_ptr<zq::Scheduler> m_scheduler;
    zq::Scheduler::Handle m_handle = 0;
};

std::string seconds(std::chrono::milliseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

zq::ServiceRegistry& registry() {
    return zq::ServiceRegistry::instance();
}

/// A run whose workflow object went away stops at its next step.
void ensureAlive(const QPointer<ExportWorkflow>& self) {
    if (!self)
        throw zq::Error("The export was abandoned");
}

QString messageOf(const std::exception& e) {
    QString message = QString::fromUtf8(e.what());
    return message.isEmpty() ? QStringLiteral("Unknown failure") : message;
}

} // namespace

ExportWorkflow::ExportWorkflow(QObject* parent)
    : QObject(parent), m_logger(zq::Logger::named("ExportWorkflow")) {
    m_lateReport.setSingleShot(true);
    m_lateReport.setInterval(50);
    connect(&m_lateReport, &QTimer::timeout, this, [this] {
        m_sinceReport.start();
        emit progressChanged(m_progress);
    });
}

ExportWorkflow::~ExportWorkflow() {
    if (m_subscribed)
        unsubscribe();
    // The session's coroutine ends at its next step; its requests end now.
    if (m_running)
        abortSession("The export was abandoned");
}

int ExportWorkflow::sessionsInFlight() {
    return g_sessionsInFlight;
}

void ExportWorkflow::registerServices() {
    auto& r = registry();
    auto bus = std::make_shared<talvik::LocalApiEventBus>();
    r.registerSingleton<talvik::LocalApiEventBus>(bus);
    r.registerSingleton<talvik::VertxEventBus>(std::make_shared<talvik::VertxEventBusSTOMP>());
    r.registerSingleton<talvik::ZQApiUserModel>(std::make_shared<talvik::ZQApiUserModel>());
    r.registerSingleton<zq::ZQUuidFactory>(zq::ZQUuidFactory::instance());
    r.registerSingleton<talvik::Talvik>(talvik::Talvik::singleton());
    talvik::Talvik::installFatalErrorReporter(*bus);
}

void ExportWorkflow::subscribe() {
    auto bus = registry().get<talvik::LocalApiEventBus>();
    bus->webSocketEventHandling().OnWebSocketConnected(this, kConnectedHandler,
                                                       [this] { onConnected(); });
    // A server that fails the TLS check on the WebSocket ends the session with
    // the certificate's problem; the client does not go on over REST.
    bus->connect<talvik::WebSocketTlsFailedEvent>(
        this, kTlsFailedHandler, [this](const talvik::WebSocketTlsFailedEvent& event) {
            if (m_running)
                abortSession(event.message);
        });
    m_subscribed = true;
}

void ExportWorkflow::unsubscribe() {
    m_subscribed = false;
    if (!registry().isRegistered<talvik::LocalApiEventBus>())
        return;
    auto bus = registry().get<talvik::LocalApiEventBus>();
    bus->disconnect(this, kTlsFailedHandler);
    bus->disconnect(this, kConnectedHandler);
}

bool ExportWorkflow::signIn(const QString& userName, const QString& password) {
    zq::ZQTracerMixin::trace(m_logger);
    if (m_running) {
        m_logger.warning("An export is under way; the new sign-in is ignored");
        return false;
    }
    m_running = true;
    m_abortReason.clear();
    registry().get<talvik::ZQApiUserModel>()->setUserName(userName.toStdString());
    // Started after the current step, so that every signal of the session,
    // finished() included, comes after signIn() has returned.
    QMetaObject::invokeMethod(
        this,
        [this, user = userName.toStdString(), secret = zq::Secret(password)]() mutable {
            session(std::move(user), std::move(secret));
        },
        Qt::QueuedConnection);
    return true;
}

void ExportWorkflow::onConnected() {
    zq::ZQTracerMixin::trace(m_logger);
    // Only a session waiting for its connection takes it; a connected event
    // during a run, or after the sign-out, starts nothing.
    if (m_connectedWaiter && connectionUsable())
        m_connectedWaiter->complete();
}

bool ExportWorkflow::connectionUsable() const {
    if (registry().get<talvik::IConfiguration>()->useRestApi())
        return true;
    return registry().get<talvik::VertxEventBus>()->canSend();
}

void ExportWorkflow::abortSession(const std::string& reason) {
    m_abortReason = reason;
    talvik::cancelAllRequests(reason);
    if (m_connectedWaiter)
        m_connectedWaiter->fail(zq::Error(reason));
}

QString ExportWorkflow::outputDirProblem() const {
    const QString dir = m_outputDir.isEmpty() ? QDir::currentPath() : m_outputDir;
    return exportTargetProblem(dir, m_hostLabel, QDate::currentDate());
}

QCoro::Task<void> ExportWorkflow::session(std::string userName, zq::Secret password) {
    SessionCount counted;
    QPointer<ExportWorkflow> self(this);
    ScopedTimer sessionTimer;
    if (m_limits.sessionTimeout.count() > 0) {
        const std::string reason =
            "The export did not finish within " + seconds(m_limits.sessionTimeout) + " s";
        sessionTimer = ScopedTimer(m_limits.sessionTimeout, [self, reason] {
            if (self)
                self->abortSession(reason);
        });
    }

    bool ok = false;
    QString outcome; // the path, or the failure's message
    std::optional<std::string> sessionId;
    if (QString problem = outputDirProblem(); !problem.isEmpty()) {
        outcome = problem;
        emit exportFailed(outcome);
    } else {
        QString failure;
        try {
            sessionId = co_await signInStep(std::move(userName), std::move(password));
            if (!sessionId)
                failure = QStringLiteral("Access denied");
        } catch (const std::exception& e) {
            failure = messageOf(e);
        }
        if (!self)
            co_return;
        if (!failure.isEmpty()) {
            // A session given up says so, not what the cancelled request said.
            if (!m_abortReason.empty())
                failure = QString::fromStdString(m_abortReason);
            outcome = failure;
            emit signInFailed(failure);
        }
    }

    if (sessionId) {
        try {
            outcome = co_await exportStep();
            ok = true;
        } catch (const std::exception& e) {
            outcome = messageOf(e);
        }
        if (!self)
            co_return;
        if (!ok && !m_abortReason.empty())
            outcome = QString::fromStdString(m_abortReason);
        // The sign-out has a limit of its own and must not be cut short.
        sessionTimer.cancel();
        if (!ok) {
            m_logger.severe("The export failed", outcome.toStdString());
            emit exportFailed(outcome);
        }
        try {
            // Reports go with the session, so before it is closed.
            co_await flushReports();
            ensureAlive(self);
            co_await signOutStep(*sessionId);
        } catch (const std::exception& e) {
            // The outcome stands; only the tidying up failed.
            zq::Logger::named("ExportWorkflow").warning(std::string("Signing out: ") + e.what());
        }
        if (!self)
            co_return;
    }
    sessionTimer.cancel();
    try {
        co_await flushReports();
    } catch (const std::exception& e) {
        zq::Logger::named("ExportWorkflow").warning(std::string("Reporting: ") + e.what());
    }
    if (!self)
        co_return;
    m_running = false;
    reportEnd();
    emit finished(ok, outcome);
}

QCoro::Task<std::optional<std::string>> ExportWorkflow::signInStep(std::string userName,
                                                                   zq::Secret password) {
    QPointer<ExportWorkflow> self(this);
    reportStep(ExportProgress::Step::SigningIn);
    emit progress(QStringLiteral("Signing in as %1 at %2")
                      .arg(QString::fromStdString(userName),
                           registry().get<talvik::IConfiguration>()->restUrl()));
    auto reply =
        co_await talvik::AuthenticationService::doLogin(std::move(userName), std::move(password));
    ensureAlive(self);
    std::optional<std::string> sessionId = takeLoginReply(reply);
    if (sessionId) {
        m_sessionLive = true;
        registry().get<talvik::VertxEventBus>()->connect(*sessionId);
    }
    co_return sessionId;
}

std::optional<std::string> ExportWorkflow::takeLoginReply(const talvik::HttpResponse& reply) {
    zq::ZQTracerMixin::trace(m_logger);
    const QByteArray body = reply.text();
    zq::JsonValue parsed;
    try {
        parsed = zq::json::parse(body.constData(), std::size_t(body.size()));
    } catch (const zq::json::JsonParseError& e) {
        throw zq::Error(std::string("The sign-in reply is not JSON: ") + e.what());
    }
    if (!parsed.isMap())
        throw zq::Error("The sign-in reply is not a JSON object");
    const auto json = zq::JsonObjectV2::fromMap(parsed);

    const zq::JsonValue status = json.get("status");
    if (!status.isString() || status.asString() != "ok")
        return std::nullopt;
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
    return result.json.getString("sessionId");
}

QCoro::Task<void> ExportWorkflow::waitUntilConnected() {
    if (!m_abortReason.empty())
        throw zq::Error(m_abortReason);
    if (connectionUsable())
        co_return;
    QPointer<ExportWorkflow> self(this);
    zq::Completer<void> waiter;
    m_connectedWaiter = waiter;
    const std::string late =
        "The event bus did not connect within " + seconds(m_limits.connectWait) + " s";
    ScopedTimer timer(m_limits.connectWait,
                      [waiter, late]() mutable { waiter.fail(zq::Error(late)); });
    std::exception_ptr failure;
    try {
        co_await waiter.future();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        self->m_connectedWaiter.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<QString> ExportWorkflow::exportStep() {
    QPointer<ExportWorkflow> self(this);
    for (int attempt = 1;; ++attempt) {
        co_await waitUntilConnected();
        ensureAlive(self);
        std::string lost;
        try {
            co_return co_await run();
        } catch (const talvik::RequestAbandonedError& e) {
            lost = e.what();
        } catch (const talvik::RequestNotSentError& e) {
            lost = e.what();
        }
        ensureAlive(self);
        if (!m_abortReason.empty())
            throw zq::Error(m_abortReason);
        if (attempt >= m_limits.maxAttempts)
            throw zq::Error(lost + " (given up after " + std::to_string(attempt) + " attempts)");
        m_logger.warning("The connection was lost: " + lost);
        emit progress(QStringLiteral("The connection was lost; trying again (attempt %1 of %2)")
                          .arg(attempt + 1)
                          .arg(m_limits.maxAttempts));
    }
}

QCoro::Task<void> ExportWorkflow::signOutStep(std::string sessionId) {
    QPointer<ExportWorkflow> self(this);
    reportStep(ExportProgress::Step::SigningOut);
    emit progress(QStringLiteral("Signing out"));
    auto late = std::make_shared<bool>(false);
    const std::string reason =
        "No answer to the sign-out within " + seconds(m_limits.signOutWait) + " s";
    ScopedTimer timer(m_limits.signOutWait, [late, reason] {
        *late = true;
        talvik::cancelAllRequests(reason);
    });
    // Over the event bus while it can carry the request, else over the gateway.
    bool overRest = !registry().get<talvik::VertxEventBus>()->canSend();
    QString failure;
    for (int road = 0; road < 2; ++road) {
        bool again = false;
        try {
            talvik::AuthenticationLogoutParameters parameters;
            parameters.setSessionId(sessionId);
            if (overRest)
                co_await talvik::vertxRequest(talvik::internal::Authentication::kLogout,
                                              std::move(parameters),
                                              talvik::AuthenticationLogoutResult(), true);
            else
                co_await registry().get<talvik::Talvik>()->Authentication().Logout(
                    std::move(parameters));
            failure.clear();
        } catch (const talvik::RequestNotSentError& e) {
            failure = messageOf(e);
            again = !overRest;
        } catch (const talvik::RequestAbandonedError& e) {
            failure = messageOf(e);
            again = !overRest && !*late;
        } catch (const std::exception& e) {
            failure = messageOf(e);
        }
        if (!again)
            break;
        overRest = true;
    }
    timer.cancel();
    if (*late)
        failure = QString::fromStdString(reason);
    if (!self)
        co_return;
    m_sessionLive = false;
    // The session is over either way: nothing may reconnect for it.
    registry().get<talvik::VertxEventBus>()->disconnect();
    if (failure.isEmpty()) {
        emit signedOut();
    } else {
        m_logger.warning("The sign-out failed: " + failure.toStdString());
        emit signOutFailed(failure);
    }
}

QCoro::Task<void> ExportWorkflow::flushReports() {
    auto bus = registry().get<talvik::VertxEventBus>();
    if (auto* stomp = dynamic_cast<talvik::VertxEventBusSTOMP*>(bus.get()))
        stomp->flushErrorReport();
    if (talvik::Talvik::reportsInFlight() == 0)
        co_return;
    ScopedTimer timer(kReportWait,
                      [] { talvik::cancelAllRequests("the error report got no answer in time"); });
    co_await talvik::Talvik::reportsSettled();
}

QCoro::Task<QString> ExportWorkflow::run() {
    QPointer<ExportWorkflow> self(this);
    auto talvikApi = registry().get<talvik::Talvik>();

    // 1. The customer.
    reportStep(ExportProgress::Step::Customer);
    talvik::CustomerPersisterGetCustomerByNameParameters customerParameters;
    customerParameters.setName(kCustomerName);
    auto customer = co_await talvikApi->CustomerPersister().GetCustomerByName(customerParameters);
    ensureAlive(self);
    std::string customerId = customer.recordId();
    emit progress(QStringLiteral("Customer %1: %2")
                      .arg(QLatin1String(kCustomerName), QString::fromStdString(customerId)));

    // 2. Its users, read while the reply arrives: only what the rows need is
    // kept of them, for this run alone.
    reportStep(ExportProgress::Step::Users);
    auto users = std::make_shared<internal::UsersReply>();
    auto usersStream = std::make_shared<talvik::JsonReplyStream>(
        std::vector<std::string>{"result", "objects"}, users);
    usersStream->setProgress([self](qint64 received, qint64 expected) {
        if (self)
            self->reportReceived(received, expected);
    });
    talvik::UserPersisterGetUsersParameters usersParameters;
    usersParameters.setCustomer(customerId);
    usersParameters.setLazy(false);
    auto usersResult = co_await talvikApi->UserPersister().GetUsers(usersParameters, usersStream);
    ensureAlive(self);
    users->checkObjects(usersResult, usersStream->arrayStreamed());
    usersStream.reset();
    emit progress(QStringLiteral("Users: %1").arg(users->count()));

    // 3. The metadata definitions they refer to.
    reportStep(ExportProgress::Step::Definitions);
    talvik::MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters definitionsParameters;
    definitionsParameters.setMetadataDefinitions(users->definitionIds());
    auto definitionsResult =
        co_await talvikApi->MetadataDefinitionPersister().GetMetadataDefinitionsByIds(
            definitionsParameters);
    ensureAlive(self);
    std::vector<zq::JsonObjectV2> definitions = definitionsResult.objects();
    emit progress(QStringLiteral("Metadata definitions: %1").arg(definitions.size()));

    // 4. The user groups they belong to.
    reportStep(ExportProgress::Step::Groups);
    talvik::UserGroupPersisterGetUserGroupsByIdsParameters groupsParameters;
    groupsParameters.setUserGroups(users->groupIds());
    auto groupsResult =
        co_await talvikApi->UserGroupPersister().GetUserGroupsByIds(groupsParameters);
    ensureAlive(self);
    std::vector<zq::JsonObjectV2> groups = groupsResult.objects();
    emit progress(QStringLiteral("User groups: %1").arg(groups.size()));

    // 5. Every rule of the rows is checked before the file is touched.
    const internal::UserLookup lookup(definitions, groups);
    users->checkRows(lookup);

    // 6. and 7. The file, named for today: one row per user, in the order of
    // the users, written as it is built; it replaces an earlier file only
    // once it is complete.
    QString name = exportFileName(m_hostLabel, QDate::currentDate());
    QString path = m_outputDir.isEmpty() ? name : QDir(m_outputDir).filePath(name);
    const auto rowCount = qint64(users->count());
    emit progress(QStringLiteral("Writing %1: %2 rows").arg(path).arg(rowCount));
    m_progress.rows = 0;
    m_progress.rowTotal = rowCount;
    reportStep(ExportProgress::Step::Writing);
    writeFileAtomically(path, [&](const std::function<void(std::string_view)>& write) {
        users->writeRows(lookup, write,
                         [&](std::size_t rows) { reportRows(qint64(rows), rowCount); });
    });
    users.reset();

    // 8. The notification; the session signs out after the run.
    emit generated(path);
    co_return path;
}

void ExportWorkflow::reportStep(ExportProgress::Step step) {
    m_lateReport.stop();
    m_progress.step = step;
    m_progress.received = 0;
    m_progress.expected = -1;
    if (step != ExportProgress::Step::Writing)
        m_progress.rows = m_progress.rowTotal = 0;
    m_sinceReport.start();
    emit progressChanged(m_progress);
}

void ExportWorkflow::reportReceived(qint64 received, qint64 expected) {
    const bool news = expected != m_progress.expected || received == expected;
    m_progress.received = received;
    m_progress.expected = expected;
    if (news || m_sinceReport.elapsed() >= 50) {
        m_lateReport.stop();
        m_sinceReport.start();
        emit progressChanged(m_progress);
    } else if (!m_lateReport.isActive()) {
        m_lateReport.start();
    }
}

void ExportWorkflow::reportRows(qint64 rows, qint64 total) {
    m_progress.rows = rows;
    m_progress.rowTotal = total;
    emit progressChanged(m_progress);
}

void ExportWorkflow::reportEnd() {
    m_lateReport.stop();
    emit progressChanged(m_progress);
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
