#include "app/exporter/export_workflow.h"

#include "app/exporter/export_file.h"
#include "app/exporter/user.h"
#include "app/exporter/users_reply.h"
#include "core/background_p.h"
#include "core/cancellation.h"
#include "core/errors.h"
#include "core/in_flight.h"
#include "core/secret.h"
#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/logger.h"
#include "core/scheduler.h"
#include "core/secret.h"
#include "core/service_registry.h"
#include "core/tracer.h"
#include "core/uuid_factory.h"
#include "talvik_api/api/network_settings.h"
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

#include <QCoreApplication>
#include <QDate>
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
constexpr const char* kFellBackHandler = "EB_WebSocketFellBack";
/// What is known of a sign-out that went out and lost its connection.
constexpr const char* kSignOutUnanswered =
    "the sign-out was sent; no answer before the connection closed";

/// The sessions whose coroutine has not ended yet, however they end.
zq::InFlight& sessions() {
    static zq::InFlight counter;
    return counter;
}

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

QString messageOf(const std::exception& e) {
    return QString::fromStdString(zq::messageOf(e));
}

/// The request that a step sends, as the operator knows it; null for steps
/// that send none.
const char* requestOf(ExportProgress::Step step) {
    switch (step) {
    case ExportProgress::Step::Customer:
        return "customer";
    case ExportProgress::Step::Users:
        return "users";
    case ExportProgress::Step::Definitions:
        return "metadata definitions";
    case ExportProgress::Step::Groups:
        return "user groups";
    case ExportProgress::Step::SigningOut:
        return "sign-out";
    default:
        return nullptr;
    }
}

} // namespace

namespace internal {
QString eventBusServerName(const talvik::IConfiguration& configuration) {
    return talvik::NetworkSettings::serverOf(QUrl(configuration.socketUrl()));
}
} // namespace internal

namespace {

/// A failure in words for the operator: the request it happened in, and the
/// server's own message or what happened on the wire; no JSON, no class
/// names. `attempts` counts the runs that ended this way.
QString describeFailure(const std::exception& e, ExportProgress::Step step,
                        const talvik::ClientContext& client, int attempts = 1) {
    const char* request = requestOf(step);
    if (!request)
        return messageOf(e);
    zq::FailureContext context;
    context.request = request;
    if (client.configuration)
        context.server = internal::eventBusServerName(*client.configuration).toStdString();
    context.attempts = attempts;
    return QString::fromStdString(zq::describeFailure(e, context));
}

} // namespace

namespace {
std::optional<std::string> takeLoginReply(const talvik::HttpResponse& reply,
                                          talvik::ZQApiUserModel& model) {
    zq::Logger& log = zq::Logger::named("ExportWorkflow");
    zq::ZQTracerMixin::trace(log);
    std::optional<talvik::AuthenticationLoginResult> signedIn =
        talvik::AuthenticationService::readLoginReply(reply);
    if (!signedIn)
        return std::nullopt;
    const talvik::AuthenticationLoginResult& result = *signedIn;

    // The sign-in result: its known members only, never the session
    // identifier nor whatever else the server put there, and made only when
    // the record is kept.
    if (log.isLoggable(zq::Level::FINE))
        log.fine(zq::quoteForLog("Signed in as user", result.user()) + ", " +
                 zq::quoteForLog("customer", result.customer()) + ", " +
                 zq::quoteForLog("customer name", result.customerName()));

    model.setSessionId(result.sessionId());
    model.setUserId(result.user());
    model.setCustomerId(result.customer());
    model.setCustomerName(result.customerName());
    model.setRealCustomerId(result.json.getString("customer"));
    model.setRealCustomerName(result.json.getString("customerName"));
    return result.json.getString("sessionId");
}

} // namespace

namespace internal {

/// One session: its settings and its backend client as they were at its
/// start, its cancellation, its wait for the connection, and the workflow it
/// reports to while that lives. Owned by its coroutine (runSession), so it
/// outlives the workflow when it must.
struct ExportSession {
    ExportSession(ExportWorkflow& workflow)
        : owner(&workflow), client(workflow.m_client), hostLabel(workflow.m_hostLabel),
          outputDir(workflow.m_outputDir), limits(workflow.m_limits), format(workflow.m_format),
          csvFormulasRaw(workflow.m_csvFormulasRaw), toStdout(workflow.m_outputToStdout),
          rowTap(workflow.m_rowTap), columns(workflow.m_columns) {}

    QPointer<ExportWorkflow> owner; ///< null once the workflow went away
    /// Every request, the sign-in and the event bus go through its context.
    const std::shared_ptr<talvik::Talvik> client;
    const QString hostLabel;
    const QString outputDir;
    const ExportWorkflow::Limits limits;
    const ExportFormat format;
    const bool csvFormulasRaw;
    const bool toStdout;
    const std::function<void(std::string_view)> rowTap;
    const ExportColumns columns;
    /// Ends the session's requests and waits (not its sign-out).
    zq::CancelSource cancel;
    /// The session's wait for a usable connection, while there is one.
    std::optional<zq::Completer<void>> connectedWaiter;
    bool live = false; ///< signed in and not yet signed out
    /// The thread that writes the rows, once started: it is let end before
    /// the session does, also when a cancel stopped the wait for it.
    std::shared_ptr<zq::BackgroundJob> writer;
    QString writtenPath; ///< where the writer puts the rows ("-": standard output)
    ExportProgress::Step current = ExportProgress::Step::SigningIn; ///< the step under way
    int attempts = 0; ///< runs of the export so far

    /// Runs `f` on the workflow while it lives.
    template <class F> void tell(F&& f) {
        if (owner)
            f(*owner);
    }
    void say(const QString& line) {
        tell([&line](ExportWorkflow& w) { emit w.progress(line); });
    }
    void step(ExportProgress::Step s) {
        current = s;
        tell([s](ExportWorkflow& w) { w.reportStep(s); });
    }
    /// The session is over: the workflow is free for the next one.
    void end(bool ok, const QString& outcome) {
        tell([this, ok, &outcome](ExportWorkflow& w) {
            if (w.m_session.get() == this)
                w.m_session.reset();
            w.reportEnd();
            emit w.finished(ok, outcome);
        });
    }

    /// Cancels the export's requests and the wait for the connection.
    void abort(const std::string& reason) {
        cancel.cancel(reason);
        if (connectedWaiter)
            connectedWaiter->fail(zq::CancelledError(reason));
    }
    void onConnected() {
        if (connectedWaiter && connectionUsable())
            connectedWaiter->complete();
    }
    const talvik::ClientContext& context() const { return client->context(); }
    talvik::VertxEventBus& eventBus() const { return *context().eventBus; }
    bool connectionUsable() const {
        if (context().configuration->useRestApi())
            return true;
        return eventBus().canSend();
    }

    QCoro::Task<std::optional<std::string>> signInStep(std::string userName, zq::Secret password);
    QCoro::Task<void> waitUntilConnected();
    QCoro::Task<QString> exportStep();
    QCoro::Task<QString> exportOnce();
    QCoro::Task<void> flushReports();
    /// The sign-out; empty when it succeeded, else why not.
    QCoro::Task<QString> signOutStep(std::string sessionId);
};

namespace {

/// Waits for the session's writer to end, once it was started; whether it
/// wrote everything (the file is in place).
QCoro::Task<bool> joinWriter(ExportSession& s) {
    const std::shared_ptr<zq::BackgroundJob> writer = std::exchange(s.writer, nullptr);
    if (!writer)
        co_return false;
    try {
        co_await writer->wait();
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

/// The session from start to end. Holds the session object for its whole
/// life: nothing here depends on the workflow still being there.
QCoro::Task<void> runSession(std::shared_ptr<ExportSession> s, QString dirProblem,
                             std::string userName, zq::Secret password) {
    const zq::InFlight::Scope counted(sessions());
    ScopedTimer sessionTimer;
    if (s->limits.sessionTimeout.count() > 0) {
        const std::string reason =
            "The export did not finish within " + seconds(s->limits.sessionTimeout) + " s";
        ExportSession* session = s.get(); // the timer goes before the session
        sessionTimer = ScopedTimer(s->limits.sessionTimeout,
                                   [session, reason] { session->abort(reason); });
    }

    bool ok = false;
    QString outcome; // the path, or the failure's message
    std::optional<std::string> sessionId;
    if (!dirProblem.isEmpty()) {
        outcome = dirProblem;
        s->tell([&outcome](ExportWorkflow& w) { emit w.exportFailed(outcome); });
    } else {
        QString failure;
        try {
            sessionId = co_await s->signInStep(std::move(userName), std::move(password));
            if (!sessionId)
                failure = QStringLiteral("Access denied");
        } catch (const std::exception& e) {
            failure = messageOf(e);
            if (talvik::isLostConnection(e) && s->attempts > 1)
                failure += QStringLiteral(" (%1 attempts)").arg(s->attempts);
        }
        // A session given up says so, not what the cancelled request said.
        if (s->cancel.isCancelled() && !sessionId)
            failure = QString::fromStdString(s->cancel.token().reason());
        if (!failure.isEmpty()) {
            outcome = failure;
            s->tell([&failure](ExportWorkflow& w) { emit w.signInFailed(failure); });
        } else {
            s->tell([](ExportWorkflow& w) { emit w.signedIn(); });
        }
    }

    if (sessionId) {
        try {
            s->cancel.token().throwIfCancelled();
            outcome = co_await s->exportStep();
            ok = true;
        } catch (const std::exception& e) {
            outcome = describeFailure(e, s->current, s->context(), s->attempts);
        }
        const bool cancelled = !ok && s->cancel.isCancelled();
        if (cancelled)
            outcome = QString::fromStdString(s->cancel.token().reason());
        // The sign-out has a limit of its own and must not be cut short.
        sessionTimer.cancel();
        if (!ok) {
            // A session stopped on purpose did not fail as such.
            if (!cancelled)
                zq::Logger::named("ExportWorkflow")
                    .severe("The export failed: " + outcome.toStdString());
            s->tell([&outcome](ExportWorkflow& w) { emit w.exportFailed(outcome); });
        }
        QString signOutFailure;
        try {
            // Reports go with the session, so before it is closed.
            co_await s->flushReports();
            signOutFailure = co_await s->signOutStep(*sessionId);
        } catch (const std::exception& e) {
            signOutFailure = messageOf(e);
        }
        // The writer ends before the session does; after a cancel it stops at
        // its next piece (a write waiting for a reader is woken), unless it
        // had already put the file in place.
        bool written = ok;
        if (!ok)
            written = co_await joinWriter(*s);
        // A cancel that came in the end, after the file was written, still
        // tells that the run did not go as asked.
        const bool stoppedLate = ok && s->cancel.isCancelled();
        if (stoppedLate) {
            ok = false;
            outcome = QString::fromStdString(s->cancel.token().reason());
        }
        // Someone who stopped the session wants to know that it was closed.
        if (cancelled || stoppedLate) {
            if (written)
                outcome += s->toStdout ? QStringLiteral(" after the rows were written to "
                                                        "standard output")
                                       : QStringLiteral(" after the file was written: ") +
                                             s->writtenPath;
            outcome += signOutFailure.isEmpty() ? QStringLiteral("; signed out")
                       : signOutFailure == QLatin1String(kSignOutUnanswered)
                           ? QStringLiteral("; ") + signOutFailure
                           : QStringLiteral("; the sign-out failed: ") + signOutFailure;
        }
    }
    sessionTimer.cancel();
    s->end(ok, outcome);
}

} // namespace

QCoro::Task<std::optional<std::string>> ExportSession::signInStep(std::string userName,
                                                                  zq::Secret password) {
    step(ExportProgress::Step::SigningIn);
    say(QStringLiteral("Signing in as %1 at %2")
            .arg(QString::fromStdString(userName), context().configuration->restUrl()));
    // A cancel does not cut the sign-in short: the session it may open on
    // the server must be closed too. It only bounds the wait for it, by the
    // time that reports would have had (a session still signing in has none).
    zq::CancelSource signInCancel;
    ScopedTimer late;
    const std::chrono::milliseconds bound = limits.reportWait;
    auto bindLate = [&late, signInCancel, bound](const std::string& reason) mutable {
        late = ScopedTimer(bound, [signInCancel, reason]() mutable { signInCancel.cancel(reason); });
    };
    zq::CancelToken::Registration bounding;
    // Cancelled before it began (a window closed at once), it is bounded too.
    if (cancel.isCancelled())
        bindLate(cancel.token().reason());
    else
        bounding = cancel.token().onCancel(bindLate);
    // A sign-in whose connection was lost on the way is tried again, as an
    // export run is.
    talvik::HttpResponse reply;
    for (int attempt = 1;; ++attempt) {
        attempts = attempt;
        try {
            reply = co_await talvik::AuthenticationService::doLogin(
                context(), userName, zq::Secret(password.utf8()), signInCancel.token());
            break;
        } catch (const std::exception& e) {
            if (cancel.isCancelled() || signInCancel.isCancelled() ||
                !talvik::isLostConnection(e) || attempt >= limits.maxAttempts)
                throw;
            zq::Logger::named("ExportWorkflow")
                .warning("The connection was lost during the sign-in: " +
                         messageOf(e).toStdString());
        }
        say(QStringLiteral("The connection was lost; trying again (attempt %1 of %2)")
                .arg(attempt + 1)
                .arg(limits.maxAttempts));
    }
    password.clear();
    std::optional<std::string> sessionId = takeLoginReply(reply, *context().userModel);
    if (sessionId) {
        live = true;
        // Nothing more to connect for a session that only waits to close.
        if (!cancel.isCancelled())
            eventBus().connect(*sessionId);
    }
    co_return sessionId;
}

QCoro::Task<void> ExportSession::waitUntilConnected() {
    cancel.token().throwIfCancelled();
    if (connectionUsable())
        co_return;
    zq::Completer<void> waiter;
    connectedWaiter = waiter;
    const std::string late =
        "The event bus did not connect within " + seconds(limits.connectWait) + " s";
    ScopedTimer timer(limits.connectWait,
                      [waiter, late]() mutable { waiter.fail(zq::Error(late)); });
    std::exception_ptr failure;
    try {
        co_await waiter.future();
    } catch (...) {
        failure = std::current_exception();
    }
    connectedWaiter.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<QString> ExportSession::exportStep() {
    for (int attempt = 1;; ++attempt) {
        co_await waitUntilConnected();
        attempts = attempt;
        QString lost;
        try {
            co_return co_await exportOnce();
        } catch (const std::exception& e) {
            // The last attempt's failure goes up as it is, and is told then.
            if (cancel.isCancelled() || !talvik::isLostConnection(e) ||
                attempt >= limits.maxAttempts)
                throw;
            lost = describeFailure(e, current, context());
        }
        zq::Logger::named("ExportWorkflow").warning("The connection was lost: " + lost.toStdString());
        say(QStringLiteral("The connection was lost; trying again (attempt %1 of %2)")
                .arg(attempt + 1)
                .arg(limits.maxAttempts));
        const int next = attempt + 1;
        const int most = limits.maxAttempts;
        tell([next, most](ExportWorkflow& w) {
            w.m_progress.attempt = next;
            w.m_progress.attempts = most;
        });
        step(ExportProgress::Step::Retrying);
    }
}

QCoro::Task<QString> ExportSession::signOutStep(std::string sessionId) {
    step(ExportProgress::Step::SigningOut);
    say(QStringLiteral("Signing out"));
    zq::CancelSource signOutCancel;
    const std::string reason =
        "No answer to the sign-out within " + seconds(limits.signOutWait) + " s";
    ScopedTimer timer(limits.signOutWait,
                      [signOutCancel, reason]() mutable { signOutCancel.cancel(reason); });
    // Over the event bus while it can carry the request, else over the gateway.
    // A sign-out goes out once: one that was sent and then lost its
    // connection may have closed the session already, and a second would
    // only be refused. Only one the event bus never put on the wire goes
    // over the gateway.
    bool overRest = !eventBus().canSend();
    QString failure;
    for (int road = 0; road < 2; ++road) {
        bool again = false;
        try {
            talvik::AuthenticationLogoutParameters parameters;
            parameters.setSessionId(sessionId);
            if (overRest)
                co_await talvik::vertxRequest(
                    context(), talvik::internal::Authentication::kLogout, std::move(parameters),
                    talvik::AuthenticationLogoutResult(), true, {}, signOutCancel.token());
            else
                co_await client->Authentication().Logout(std::move(parameters),
                                                         signOutCancel.token());
            failure.clear();
        } catch (const talvik::RequestNotSentError& e) {
            // The event bus could not take it: the gateway can still carry it.
            failure = describeFailure(e, ExportProgress::Step::SigningOut, context());
            again = !overRest && !signOutCancel.isCancelled();
        } catch (const talvik::ConnectionLostError&) {
            failure = QString::fromLatin1(kSignOutUnanswered);
        } catch (const std::exception& e) {
            failure = describeFailure(e, ExportProgress::Step::SigningOut, context());
        }
        if (!again)
            break;
        overRest = true;
    }
    timer.cancel();
    live = false;
    // The session is over either way: nothing may reconnect for it.
    eventBus().disconnect();
    if (failure.isEmpty()) {
        tell([](ExportWorkflow& w) { emit w.signedOut(); });
    } else {
        zq::Logger::named("ExportWorkflow")
            .warning(failure == QLatin1String(kSignOutUnanswered)
                         ? "The sign-out was sent; no answer before the connection closed"
                         : "The sign-out failed: " + failure.toStdString());
        tell([&failure](ExportWorkflow& w) { emit w.signOutFailed(failure); });
    }
    co_return failure;
}

QCoro::Task<void> ExportSession::flushReports() {
    eventBus().flushErrorReport();
    if (talvik::Talvik::reportsInFlight() == 0)
        co_return;
    ScopedTimer timer(limits.reportWait,
                      [] { talvik::Talvik::cancelReports("the error report got no answer in time"); });
    co_await talvik::Talvik::reportsSettled();
}

QCoro::Task<QString> ExportSession::exportOnce() {
    const zq::CancelToken token = cancel.token();
    const std::shared_ptr<talvik::Talvik> talvikApi = client;

    // 1. The customer.
    step(ExportProgress::Step::Customer);
    talvik::CustomerPersisterGetCustomerByNameParameters customerParameters;
    customerParameters.setName(kCustomerName);
    auto customer = co_await talvikApi->CustomerPersister().GetCustomerByName(customerParameters, token);
    std::string customerId = customer.recordId();
    say(QStringLiteral("Customer %1: %2")
                      .arg(QLatin1String(kCustomerName), QString::fromStdString(customerId)));

    // 2. Its users, read while the reply arrives: only what the rows need is
    // kept of them, for this run alone.
    step(ExportProgress::Step::Users);
    auto users = std::make_shared<internal::UsersReply>();
    auto usersStream = std::make_shared<talvik::JsonReplyStream>(
        std::vector<std::string>{"result", "objects"}, users);
    usersStream->setProgress([owner = owner](qint64 received, qint64 expected) {
        if (owner)
            owner->reportReceived(received, expected);
    });
    talvik::UserPersisterGetUsersParameters usersParameters;
    usersParameters.setCustomer(customerId);
    usersParameters.setLazy(false);
    auto usersResult = co_await talvikApi->UserPersister().GetUsers(usersParameters, usersStream, token);
    users->checkObjects(usersResult, usersStream->arrayStreamed());
    usersStream.reset();
    say(QStringLiteral("Users: %1").arg(users->count()));

    // 3. The metadata definitions they refer to.
    step(ExportProgress::Step::Definitions);
    talvik::MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters definitionsParameters;
    definitionsParameters.setMetadataDefinitions(users->definitionIds());
    auto definitionsResult =
        co_await talvikApi->MetadataDefinitionPersister().GetMetadataDefinitionsByIds(
            definitionsParameters, token);
    std::vector<zq::JsonObjectV2> definitions = definitionsResult.objects();
    say(QStringLiteral("Metadata definitions: %1").arg(definitions.size()));

    // 4. The user groups they belong to.
    step(ExportProgress::Step::Groups);
    talvik::UserGroupPersisterGetUserGroupsByIdsParameters groupsParameters;
    groupsParameters.setUserGroups(users->groupIds());
    auto groupsResult =
        co_await talvikApi->UserGroupPersister().GetUserGroupsByIds(groupsParameters, token);
    std::vector<zq::JsonObjectV2> groups = groupsResult.objects();
    say(QStringLiteral("User groups: %1").arg(groups.size()));

    // 5. Every rule of the rows is checked before the file is touched.
    // The lookup is shared with the writer, which may outlive this step.
    const auto lookup = std::make_shared<const internal::UserLookup>(definitions, groups);
    users->checkRows(*lookup);

    // 6. and 7. The file, named for today: one row per user, in the order of
    // the users, written as it is built in the chosen format; it replaces an
    // earlier file only once it is complete. Or the rows go to standard
    // output as they are built.
    QString name = exportFileName(hostLabel, QDate::currentDate(), format);
    QString path = toStdout              ? QStringLiteral("-")
                   : outputDir.isEmpty() ? name
                                         : QDir(outputDir).filePath(name);
    const auto rowCount = qint64(users->count());
    say(QStringLiteral("Writing %1: %2 rows")
            .arg(toStdout ? QStringLiteral("to standard output") : path)
            .arg(rowCount));
    if (owner) {
        owner->m_progress.rows = 0;
        owner->m_progress.rowTotal = rowCount;
    }
    step(ExportProgress::Step::Writing);
    // Nothing is written for a session that was cancelled meanwhile.
    token.throwIfCancelled();
    RowTarget target;
    target.format = format;
    target.csvFormulasRaw = csvFormulasRaw;
    target.path = toStdout ? QString() : path;
    target.tap = rowTap;
    target.columns = columns;
    // The rows are made and written on a thread of their own, so that the
    // window goes on drawing (a large export takes seconds); the progress
    // comes back to this thread, and a cancel stops the writing between two
    // pieces, leaving no file behind.
    // A cancel also wakes a write that waits for a reader that does not read,
    // and the session does not wait for the writer to notice it: it signs
    // out meanwhile, and lets the writer end before it ends itself.
    auto stop = std::make_shared<zq::ThreadStop>();
    const auto stopOnCancel =
        token.onCancel([stop](const std::string& reason) { stop->stop(reason); });
    target.stop = stop.get();
    auto write = [users, lookup, target, stop, progressTo = owner, rowCount] {
        const auto rowsDone = [&](std::size_t rows) {
            stop->throwIfStopped();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [progressTo, rows, rowCount] {
                    if (progressTo)
                        progressTo->reportRows(qint64(rows), rowCount);
                },
                Qt::QueuedConnection);
        };
        // ndjson keeps each user's groups apart, which the TSV text has joined.
        if (target.format == ExportFormat::Ndjson) {
            writeExportRecords(
                target, [&](const std::function<void(const ExportRecord&)>& record) {
                    users->writeRecords(*lookup, record, rowsDone);
                });
            return;
        }
        writeExportRows(target, [&](const std::function<void(std::string_view)>& out) {
            users->writeRows(*lookup, out, rowsDone);
        });
    };
    writtenPath = path;
    writer = zq::BackgroundJob::start(std::move(write));
    users.reset();
    co_await writer->wait(token);

    // 8. The notification; the session signs out after the run.
    const QString written = path;
    tell([&written](ExportWorkflow& w) { emit w.generated(written); });
    co_return path;
}

} // namespace internal

ExportWorkflow::ExportWorkflow(QObject* parent)
    : QObject(parent), m_logger(zq::Logger::named("ExportWorkflow")),
      m_reports([this] { emit progressChanged(m_progress); }) {}

ExportWorkflow::ExportWorkflow(std::shared_ptr<talvik::Talvik> client, QObject* parent)
    : ExportWorkflow(parent) {
    setClient(std::move(client));
}

void ExportWorkflow::setClient(std::shared_ptr<talvik::Talvik> client) {
    if (client) {
        const talvik::ClientContext& context = client->context();
        if (!context.configuration || !context.userModel || !context.localBus || !context.eventBus)
            throw zq::Error("The export workflow needs a client with a configuration, a user "
                            "model, a local bus and an event bus client");
    }
    const bool resubscribe = m_subscribed;
    if (resubscribe)
        unsubscribe();
    m_client = std::move(client);
    if (resubscribe && m_client)
        subscribe();
}

ExportWorkflow::~ExportWorkflow() {
    if (m_subscribed)
        unsubscribe();
    // The session goes on alone: it signs out and reports to nobody.
    if (auto session = std::exchange(m_session, nullptr)) {
        session->owner.clear();
        session->abort("The export was abandoned");
    }
}

int ExportWorkflow::sessionsInFlight() {
    return sessions().count();
}

QCoro::Task<bool> ExportWorkflow::waitForSessions(std::chrono::milliseconds bound) {
    return sessions().settled(bound);
}

std::shared_ptr<talvik::Talvik> ExportWorkflow::registerServices() {
    auto& r = zq::ServiceRegistry::instance();
    const talvik::ClientContext context =
        talvik::ClientContext::create(r.get<talvik::IConfiguration>());
    r.registerSingleton<talvik::LocalApiEventBus>(context.localBus);
    r.registerSingleton<talvik::VertxEventBus>(context.eventBus);
    r.registerSingleton<talvik::ZQApiUserModel>(context.userModel);
    r.registerSingleton<zq::ZQUuidFactory>(zq::ZQUuidFactory::instance());
    auto client = std::make_shared<talvik::Talvik>(context);
    r.registerSingleton<talvik::Talvik>(client);
    talvik::Talvik::installFatalErrorReporter(context);
    return client;
}

const talvik::ClientContext& ExportWorkflow::context() const {
    if (!m_client)
        throw zq::Error("The export workflow has no backend client");
    return m_client->context();
}

void ExportWorkflow::subscribe() {
    const std::shared_ptr<talvik::LocalApiEventBus> bus = context().localBus;
    bus->webSocketEventHandling().OnWebSocketConnected(this, kConnectedHandler,
                                                       [this] { onConnected(); });
    // A server that fails the TLS check on the WebSocket ends the session with
    // the certificate's problem; the client does not go on over REST.
    // The operator hears of the switch to the REST gateway, and why.
    bus->connect<talvik::WebSocketFellBackEvent>(
        this, kFellBackHandler, [this](const talvik::WebSocketFellBackEvent& event) {
            if (m_session)
                emit notice(
                    QStringLiteral("The WebSocket to %1 failed (%2); going on over the "
                                   "REST gateway")
                        .arg(internal::eventBusServerName(*m_session->context().configuration),
                             QString::fromStdString(event.reason)));
        });
    bus->connect<talvik::WebSocketTlsFailedEvent>(
        this, kTlsFailedHandler, [this](const talvik::WebSocketTlsFailedEvent& event) {
            if (m_session)
                m_session->abort(event.message);
        });
    m_subscribed = true;
    m_subscribedTo = bus;
}

void ExportWorkflow::unsubscribe() {
    m_subscribed = false;
    const std::shared_ptr<talvik::LocalApiEventBus> bus = std::exchange(m_subscribedTo, nullptr);
    if (!bus)
        return;
    bus->disconnect(this, kTlsFailedHandler);
    bus->disconnect(this, kFellBackHandler);
    bus->disconnect(this, kConnectedHandler);
}

bool ExportWorkflow::signIn(const QString& userName, const QString& password) {
    zq::ZQTracerMixin::trace(m_logger);
    if (m_session) {
        m_logger.warning("An export is under way; the new sign-in is ignored");
        return false;
    }
    const talvik::ClientContext& client = context();
    m_session = std::make_shared<internal::ExportSession>(*this);
    client.userModel->setUserName(userName.toStdString());
    // Started after the current step, so that every signal of the session,
    // finished() included, comes after signIn() has returned.
    QMetaObject::invokeMethod(
        this,
        [session = m_session, problem = outputDirProblem(), user = userName.toStdString(),
         secret = zq::Secret(password)]() mutable {
            internal::runSession(std::move(session), std::move(problem), std::move(user),
                                 std::move(secret));
        },
        Qt::QueuedConnection);
    return true;
}

void ExportWorkflow::cancel(const QString& reason) {
    if (m_session)
        m_session->abort(reason.toStdString());
}

void ExportWorkflow::onConnected() {
    zq::ZQTracerMixin::trace(m_logger);
    // Only a session waiting for its connection takes it; a connected event
    // during a run, or after the sign-out, starts nothing.
    if (m_session)
        m_session->onConnected();
}

bool ExportWorkflow::hasLiveSession() const {
    return m_session && m_session->live;
}

QString ExportWorkflow::outputDirProblem() const {
    if (m_outputToStdout)
        return {};
    const QString dir = m_outputDir.isEmpty() ? QDir::currentPath() : m_outputDir;
    return exportTargetProblem(dir, exportFileName(m_hostLabel, QDate::currentDate(), m_format));
}

void ExportWorkflow::reportStep(ExportProgress::Step step) {
    if (step == ExportProgress::Step::SigningIn)
        m_progress.attempt = m_progress.attempts = 1;
    m_progress.step = step;
    m_progress.received = 0;
    m_progress.expected = -1;
    if (step != ExportProgress::Step::Writing)
        m_progress.rows = m_progress.rowTotal = 0;
    m_reports.now();
}

void ExportWorkflow::reportReceived(qint64 received, qint64 expected) {
    const bool news = expected != m_progress.expected || received == expected;
    m_progress.received = received;
    m_progress.expected = expected;
    m_reports.offer(news);
}

void ExportWorkflow::reportRows(qint64 rows, qint64 total) {
    m_progress.rows = rows;
    m_progress.rowTotal = total;
    m_reports.offer(rows == total);
}

void ExportWorkflow::reportEnd() {
    m_reports.now();
}

} // namespace zelv
