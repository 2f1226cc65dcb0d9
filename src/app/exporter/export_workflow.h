#pragma once

#include "app/exporter/export_progress.h"
#include "core/completer.h"
#include "core/secret.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <qcoro/qcorotask.h>
#include <string>

namespace zq {
class Logger;
}
namespace talvik {
struct HttpResponse;
}

namespace zelv {

/// How long a session may take unless told otherwise.
inline constexpr std::chrono::seconds kDefaultSessionTimeout{1800};

/// The export of the ZELV user list, free of widgets, so that the home page
/// and the command line drive the same code.
///
/// One session, started by signIn(), goes:
/// 1. the output folder is checked for writing (nothing is signed in when the
///    file could not be written);
/// 2. sign-in at the REST gateway; the session goes into the API user model
///    and the event bus client is told to connect with it;
/// 3. when the client reports itself connected (subscribe()), run() exports:
///    customer, users, their metadata definitions and groups, one row per
///    user, the file "ZELV-users-<label>-<yyyy-MM-dd>.tsv";
/// 4. a run that failed because the connection was lost (the WebSocket
///    dropped, a request could not be sent) is run again once the client is
///    connected again (or has fallen back to the REST gateway), up to
///    maxAttempts runs in all;
/// 5. the sign-out, after success and after every failure once signed in,
///    over the event bus when it can carry it, else over the REST gateway;
///    then the event bus client is disconnected;
/// 6. finished() reports the outcome, once.
///
/// Every wait is bounded: the event bus must report itself connected within
/// connectWait, the sign-out is given up after signOutWait, and with a
/// sessionTimeout the whole session fails once it has run that long. Requests
/// themselves fail after two minutes without an answer. A connected event
/// while a run is under way, or while no session waits for one, starts
/// nothing. One session at a time: signIn() during a session is ignored.
///
/// The object may go away during a session: the session's requests are then
/// cancelled and its coroutine ends at its next step.
class ExportWorkflow : public QObject {
    Q_OBJECT
public:
    struct Limits {
        /// How long a session waits for the event bus to report itself connected.
        std::chrono::milliseconds connectWait{45'000};
        /// How long the sign-out may take.
        std::chrono::milliseconds signOutWait{15'000};
        /// How long a whole session may take; zero: no limit.
        std::chrono::milliseconds sessionTimeout{kDefaultSessionTimeout};
        /// Runs per session, the first included.
        int maxAttempts = 3;
    };

    explicit ExportWorkflow(QObject* parent = nullptr);
    ~ExportWorkflow() override;

    /// Registers the backend client's objects in the service registry, each
    /// under the type by which it is looked up: LocalApiEventBus, VertxEventBus
    /// (the STOMP kind), ZQApiUserModel, ZQUuidFactory and Talvik; and makes
    /// fatal-error reports on the local bus reach the server. Once per
    /// process; a second call throws zq::AlreadyRegisteredError.
    static void registerServices();

    /// Subscribes to the connected event of the registered local bus, and to
    /// the WebSocket's TLS failure, which ends a session with its message.
    void subscribe();
    /// Ends those subscriptions.
    void unsubscribe();

    /// The label in the file name, read when a run names its file.
    QString hostLabel() const { return m_hostLabel; }
    void setHostLabel(const QString& label) { m_hostLabel = label; }
    /// The folder of the file; empty means the working folder.
    QString outputDir() const { return m_outputDir; }
    void setOutputDir(const QString& dir) { m_outputDir = dir; }
    Limits limits() const { return m_limits; }
    void setLimits(const Limits& limits) { m_limits = limits; }

    /// Starts a session and returns at once. The user name goes into the API
    /// user model first; the password is kept nowhere. Ignored (false) while
    /// a session is under way.
    bool signIn(const QString& userName, const QString& password);

    /// Handler of the connected event.
    void onConnected();

    /// One run of the export. Completes with the written file's path once the
    /// file is written and generated() is emitted; fails with the first
    /// failure of a step (no file is written before every row is built, and
    /// a failed write leaves an earlier file intact).
    QCoro::Task<QString> run();

    /// Whether a session is under way.
    bool isRunning() const { return m_running; }
    /// Where the session is.
    const ExportProgress& currentProgress() const { return m_progress; }
    /// Whether a signed-in session has not yet been signed out.
    bool hasLiveSession() const { return m_sessionLive; }

    /// Sessions whose coroutine has not ended yet, in the whole process.
    static int sessionsInFlight();

signals:
    /// One line per step, for a progress display.
    void progress(const QString& line);
    /// The session moved on: a new step, more of the users reply received (at
    /// most every 50 ms, the latest always reported), more rows written, or
    /// its end (isRunning() is then false).
    void progressChanged(const zelv::ExportProgress& progress);
    /// The sign-in failed: its message.
    void signInFailed(const QString& message);
    /// The session's export failed for good: its message (also logged at SEVERE).
    void exportFailed(const QString& message);
    /// A run wrote its file; `path` as written.
    void generated(const QString& path);
    /// The sign-out succeeded.
    void signedOut();
    void signOutFailed(const QString& message);
    /// The session is over (signed out, if it had signed in): `ok` with the
    /// written file's path as `message`, or the failure's message.
    void finished(bool ok, const QString& message);

private:
    QCoro::Task<void> session(std::string userName, zq::Secret password);
    /// Signs in; the session id, or nothing after a failure (already reported).
    QCoro::Task<std::optional<std::string>> signInStep(std::string userName, zq::Secret password);
    /// Runs the export, again after a lost connection; the path or a failure.
    QCoro::Task<QString> exportStep();
    /// Waits until the event bus can carry requests; throws when it does not
    /// within connectWait.
    QCoro::Task<void> waitUntilConnected();
    QCoro::Task<void> signOutStep(std::string sessionId);
    /// Sends a pending error report and waits (bounded) for reports in flight.
    QCoro::Task<void> flushReports();

    /// An empty text, or why no file can be written into the output folder.
    QString outputDirProblem() const;
    /// The sign-in reply: the session id, or nothing for "Access denied".
    /// Throws when the body is not a JSON object.
    std::optional<std::string> takeLoginReply(const talvik::HttpResponse& reply);
    bool connectionUsable() const;
    /// Cancels every request in flight and wakes a session waiting for the
    /// connection, with `reason`.
    void abortSession(const std::string& reason);
    void reportStep(ExportProgress::Step step);
    void reportReceived(qint64 received, qint64 expected);
    void reportRows(qint64 rows, qint64 total);
    void reportEnd();

    zq::Logger& m_logger;
    QString m_hostLabel = QStringLiteral("localhost");
    QString m_outputDir;
    Limits m_limits;
    bool m_running = false;
    bool m_sessionLive = false;
    bool m_subscribed = false;
    /// The session's wait for a connected event, while there is one.
    std::optional<zq::Completer<void>> m_connectedWaiter;
    std::string m_abortReason;
    ExportProgress m_progress;
    QElapsedTimer m_sinceReport;
    QTimer m_lateReport; ///< reports what came in since the last report
};

/// The local path of a written file, as the "Generated: " notification opens
/// it: the first "file:///" and then the first "file://" become "/", and
/// percent escapes are decoded.
QString localPathOfWrittenFile(const QString& path);

} // namespace zelv
