#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>
#include <string>

namespace zq {
class Logger;
}
namespace talvik {
struct HttpResponse;
class LocalApiSubscription;
} // namespace talvik

namespace zelv {

/// The export of the ZELV user list, free of widgets, so that the home page
/// and the command line drive the same code:
///
/// 1. signIn() signs in at the REST gateway, keeps the session in the API
///    user model and tells the event bus client to connect with it;
/// 2. the client's connected event (subscribe()) starts run(): customer,
///    users, their metadata definitions and groups, one row per user, the
///    file "ZELV-users-<label>-<yyyy-MM-dd>.tsv", then the sign-out, after
///    which the event bus client is disconnected.
///
/// A connected event starts a run only while the session of the last
/// successful sign-in is live: the connected event that the disconnect after
/// the sign-out publishes starts nothing, while a reconnect of a live session
/// starts another run. Outcomes are reported through the signals; the object
/// may go away while a run is under way (the run then stops at its next step).
class ExportWorkflow : public QObject {
    Q_OBJECT
public:
    explicit ExportWorkflow(QObject* parent = nullptr);
    ~ExportWorkflow() override;

    /// Registers the backend client's objects in the service registry, each
    /// under the type by which it is looked up: LocalApiEventBus, VertxEventBus
    /// (the STOMP kind), ZQApiUserModel, ZQUuidFactory and Talvik. Once per
    /// process; a second call throws zq::AlreadyRegisteredError.
    static void registerServices();

    /// Subscribes to the connected and disconnected events of the registered
    /// local bus.
    void subscribe();
    /// Ends both subscriptions (disconnected first).
    void unsubscribe();

    /// The label in the file name, read when a run names its file.
    QString hostLabel() const { return m_hostLabel; }
    void setHostLabel(const QString& label) { m_hostLabel = label; }
    /// The folder of the file; empty means the working folder.
    QString outputDir() const { return m_outputDir; }
    void setOutputDir(const QString& dir) { m_outputDir = dir; }

    /// Starts a sign-in and returns at once. The user name goes into the API
    /// user model first; the password is kept nowhere.
    void signIn(const QString& userName, const QString& password);
    /// Handles the sign-in reply. Throws when its body is not a JSON object;
    /// a status other than "ok" is reported as "Access denied".
    void handleLoginReply(const talvik::HttpResponse& reply);
    /// Reports a failed sign-in.
    void handleLoginError(const QString& message);

    /// Handler of the connected event: runs the export while a session is live.
    QCoro::Task<void> onConnected();
    /// Handler of the disconnected event.
    void onDisconnected();

    /// The export itself. Completes with the written file's path once the file
    /// is written, generated() is emitted and the sign-out is sent; fails with
    /// the first failure of a step (no file is written before every row is
    /// built, and a failed write leaves an earlier file intact).
    QCoro::Task<QString> run();

    /// Whether a signed-in session has not yet been signed out.
    bool hasLiveSession() const { return m_sessionLive; }

signals:
    /// One line per step, for a progress display.
    void progress(const QString& line);
    /// The sign-in failed: its message.
    void signInFailed(const QString& message);
    /// A run failed: its message (it is also logged at SEVERE).
    void exportFailed(const QString& message);
    /// A run wrote its file; `path` as written.
    void generated(const QString& path);
    /// The event bus client reported a disconnection.
    void disconnected();
    /// The sign-out of a run succeeded and the event bus client was disconnected.
    void signedOut();
    void signOutFailed(const QString& message);

private:
    QCoro::Task<void> signInTask(std::string userName, std::string password);
    QCoro::Task<void> signOutTask(std::string sessionId);

    zq::Logger& m_logger;
    QString m_hostLabel = QStringLiteral("localhost");
    QString m_outputDir;
    bool m_sessionLive = false;
    bool m_subscribed = false;
};

/// The local path of a written file, as the "Generated: " notification opens
/// it: the first "file:///" and then the first "file://" become "/", and
/// percent escapes are decoded.
QString localPathOfWrittenFile(const QString& path);

} // namespace zelv
