#pragma once

#include "app/exporter/export_progress.h"
#include "app/exporter/row_formats.h"
#include "core/completer.h"
#include "core/limits.h"
#include "talvik_api/api/client_context.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace zq {
class Logger;
}
namespace talvik {
class IConfiguration;
class LocalApiEventBus;
class Talvik;
struct HttpResponse;
} // namespace talvik

namespace zelv {

/// How long a session may take unless told otherwise, and at most.
inline constexpr std::chrono::seconds kDefaultSessionTimeout = zq::limits::kDefaultSessionTime;
inline constexpr std::chrono::seconds kMaxSessionTimeout = zq::limits::kMaxSessionTime;

namespace internal {
struct ExportSession;
/// The event bus's server as messages name it: scheme, host and port.
QString eventBusServerName(const talvik::IConfiguration& configuration);
} // namespace internal

/// The export of the ZELV user list, free of widgets, so that the home page
/// and the command line drive the same code.
///
/// One session, started by signIn(), goes:
/// 1. the output folder is checked for writing (nothing is signed in when the
///    file could not be written);
/// 2. sign-in at the REST gateway; the session goes into the API user model
///    and the event bus client is told to connect with it;
/// 3. once the client reports itself connected (subscribe()), the export:
///    customer, users, their metadata definitions and groups, one row per
///    user, the file "ZELV-users-<label>-<yyyy-MM-dd>.tsv" (.csv or .xlsx in
///    those formats; or the rows go to standard output);
/// 4. an export whose connection was lost (the WebSocket or the REST
///    gateway's connection broke, a request could not be sent, or a request
///    got no answer on a connection that sends no heart-beats) is run again
///    once the client can carry requests again (or has fallen back to the
///    REST gateway), up to maxAttempts runs in all, giving one file;
/// 5. error reports still pending are sent (bounded by reportWait), then the
///    sign-out, after success and after every failure once signed in, over
///    the event bus when it can carry it, else over the REST gateway; then
///    the event bus client is disconnected. Nothing is sent after it;
/// 6. finished() reports the outcome, once.
///
/// Every wait is bounded: the event bus must report itself connected within
/// connectWait, the sign-out is given up after signOutWait, and with a
/// sessionTimeout the session is cancelled once it has run that long.
/// Requests themselves fail after two minutes without data of their reply.
///
/// cancel() (an interrupt, a closed window) and the session timeout end the
/// session the same way: its requests end, no file is written, and it signs
/// out. A sign-in under way is left to finish (at most reportWait) so that
/// the session it may have opened is closed too. The writer of the rows is
/// stopped at once (also in a wait for a reader that does not read); the
/// session signs out meanwhile and lets the writer end before it ends. A
/// cancel that comes once the file is in place (or the rows are all out)
/// fails the session all the same, its outcome "<reason> after the file was
/// written: <path>; signed out".
///
/// Each session is an object of its own, owned by its coroutine, with its
/// own cancellation: cancelling one never touches another's requests. The
/// workflow only starts sessions and relays their news as signals, which
/// always come on a later step of the event loop (never from inside signIn(),
/// cancel() or a destructor). The workflow may go away during a session: the
/// session is then cancelled, signs out on its own and reports nothing; a
/// program that ends waits for it with waitForSessions().
///
/// Every request, the sign-in and the event bus client of a session are those
/// of the backend client (a Talvik facade and its ClientContext) that the
/// workflow was given, at construction or by setClient(), as it was when the
/// session started; nothing is looked up. Two workflows with two clients run
/// side by side without touching each other's session or connection.
///
/// A connected event while an export is under way, or while no session
/// waits for one, starts nothing. One session at a time: signIn() during a
/// session is ignored.
class ExportWorkflow : public QObject {
    Q_OBJECT
public:
    struct Limits {
        /// How long a session waits for the event bus to report itself connected.
        std::chrono::milliseconds connectWait = zq::limits::kMaxEventBusConnectWait;
        /// How long the sign-out may take.
        std::chrono::milliseconds signOutWait = zq::limits::kMaxSignOutWait;
        /// How long the error reports still in flight may take before the sign-out.
        std::chrono::milliseconds reportWait = zq::limits::kMaxReportWait;
        /// How long a whole session may take before it is cancelled; zero: no
        /// limit. The sign-out and the reports come on top.
        std::chrono::milliseconds sessionTimeout{kDefaultSessionTimeout};
        /// Runs per session, the first included.
        int maxAttempts = 3;

        /// The longest a session can still take once cancelled, at any step:
        /// a sign-in under way is waited for as long as reports would be,
        /// then the reports, then the sign-out. The writer of the rows stops
        /// meanwhile (at its next piece, or when a wait for its reader is
        /// woken).
        std::chrono::milliseconds windDown() const {
            return reportWait + reportWait + signOutWait;
        }
    };

    /// Without a backend client: give it one (setClient) before subscribe()
    /// or signIn().
    explicit ExportWorkflow(QObject* parent = nullptr);
    /// Runs its sessions through `client` (see setClient).
    explicit ExportWorkflow(std::shared_ptr<talvik::Talvik> client, QObject* parent = nullptr);
    /// Unsubscribes; a session under way is cancelled and left to sign out
    /// on its own. Emits nothing.
    ~ExportWorkflow() override;

    /// The application's wiring: makes the backend client for the
    /// IConfiguration registered in the service registry (a ClientContext
    /// with a new local bus, API user model and STOMP event bus client, over
    /// HttpTransport::shared(), and a Talvik facade owning it), registers its
    /// parts for the application's other pieces (LocalApiEventBus,
    /// VertxEventBus, ZQApiUserModel, ZQUuidFactory and Talvik), makes
    /// fatal-error reports on its local bus reach the server, and returns the
    /// facade, for setClient(). Once per process; a second call throws
    /// zq::AlreadyRegisteredError (zq::NotRegisteredError without a
    /// configuration). The workflow itself reads nothing from the registry.
    static std::shared_ptr<talvik::Talvik> registerServices();

    /// The backend client sessions started from now on go through. Throws
    /// zq::Error for a client without a configuration, user model, local bus
    /// or event bus client. A subscribed workflow moves its subscriptions to
    /// the new client's local bus.
    void setClient(std::shared_ptr<talvik::Talvik> client);
    const std::shared_ptr<talvik::Talvik>& client() const { return m_client; }
    /// Its client's context; throws zq::Error without a client.
    const talvik::ClientContext& context() const;

    /// Subscribes to the connected event of its client's local bus, and to
    /// the WebSocket's TLS failure, which ends a session with its message.
    void subscribe();
    /// Ends those subscriptions.
    void unsubscribe();

    /// The label in the file name, taken when a session starts.
    QString hostLabel() const { return m_hostLabel; }
    void setHostLabel(const QString& label) { m_hostLabel = label; }
    /// The folder of the file; empty means the working folder.
    QString outputDir() const { return m_outputDir; }
    void setOutputDir(const QString& dir) { m_outputDir = dir; }
    Limits limits() const { return m_limits; }
    void setLimits(const Limits& limits) { m_limits = limits; }
    /// The format of the rows (default TSV); gives the file's extension.
    ExportFormat format() const { return m_format; }
    void setFormat(ExportFormat format) { m_format = format; }
    /// Whether CSV values that a spreadsheet app would take for a formula are
    /// written as they are (default false: with an apostrophe before them;
    /// see appendCsvCell()).
    bool csvFormulasRaw() const { return m_csvFormulasRaw; }
    void setCsvFormulasRaw(bool raw) { m_csvFormulasRaw = raw; }
    /// The columns written, in their order (default empty: all five; see
    /// RowTarget::columns). The row tap hears all five.
    ExportColumns columns() const { return m_columns; }
    void setColumns(const ExportColumns& columns) { m_columns = columns; }
    /// Whether the rows go to standard output, as they are made, instead of
    /// into the file (default false; not for XLSX). The output folder is then
    /// not looked at, and the outcome's "path" is "-".
    bool outputToStdout() const { return m_outputToStdout; }
    void setOutputToStdout(bool toStdout) { m_outputToStdout = toStdout; }
    /// Hears the rows as TSV text while they are written (see RowTarget::tap):
    /// those of the run that writes them; a run that starts writing is not
    /// tried again. The rows are written on a thread of their own: the tap is
    /// called there, and what it fills is the caller's once finished() came.
    void setRowTap(std::function<void(std::string_view)> tap) { m_rowTap = std::move(tap); }

    /// Starts a session and returns at once. The user name goes into the
    /// client's API user model first; the password is kept nowhere. Ignored
    /// (false) while a session is under way; throws zq::Error without a client.
    bool signIn(const QString& userName, const QString& password);
    /// Cancels the session under way with `reason`: its requests end, no file
    /// is written, it signs out, and finished() follows with the reason and
    /// how the sign-out went ("<reason>; signed out"). Later cancels keep the
    /// first reason. Nothing happens without a session.
    void cancel(const QString& reason);

    /// Handler of the connected event.
    void onConnected();

    /// Whether a session is under way.
    bool isRunning() const { return bool(m_session); }
    /// Where the session is.
    const ExportProgress& currentProgress() const { return m_progress; }
    /// Whether a signed-in session has not yet been signed out.
    bool hasLiveSession() const;

    /// Sessions whose coroutine has not ended yet, in the whole process.
    static int sessionsInFlight();
    /// Completes once no session is in flight (true), or once `bound` has
    /// passed with sessions still in flight (false); at once when none is.
    static QCoro::Task<bool> waitForSessions(std::chrono::milliseconds bound);

signals:
    /// One line per step, for a progress display.
    void progress(const QString& line);
    /// Something the operator should hear of while the session goes on (the
    /// WebSocket failed and the REST gateway takes over).
    void notice(const QString& line);
    /// The session moved on: a new step, more of the users reply received (at
    /// most every 50 ms, the latest always reported), more rows written, or
    /// its end (isRunning() is then false).
    void progressChanged(const zelv::ExportProgress& progress);
    /// The server accepted the sign-in (the session goes on).
    void signedIn();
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
    friend struct internal::ExportSession;

    /// An empty text, or why no file can be written into the output folder.
    QString outputDirProblem() const;
    void reportStep(ExportProgress::Step step);
    void reportReceived(qint64 received, qint64 expected);
    void reportRows(qint64 rows, qint64 total);
    void reportEnd();

    zq::Logger& m_logger;
    QString m_hostLabel = QStringLiteral("localhost");
    QString m_outputDir;
    Limits m_limits;
    ExportFormat m_format = ExportFormat::Tsv;
    bool m_csvFormulasRaw = false;
    ExportColumns m_columns;
    bool m_outputToStdout = false;
    std::function<void(std::string_view)> m_rowTap;
    std::shared_ptr<talvik::Talvik> m_client;
    bool m_subscribed = false;
    /// The local bus the subscriptions are on.
    std::shared_ptr<talvik::LocalApiEventBus> m_subscribedTo;
    /// The session under way.
    std::shared_ptr<internal::ExportSession> m_session;
    ExportProgress m_progress;
    ProgressThrottle m_reports; ///< progressChanged, not too often
};

} // namespace zelv
