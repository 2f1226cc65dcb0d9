#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace zq::test {

/// Runs the local Talvik server (talvik-devserver) for one test.
///
///     zq::test::DevServer server;
///     QVERIFY2(server.start({"--delay", "200"}), qPrintable(server.errorString()));
///     QUrl rest = server.restUrl();     // http://127.0.0.1:<port>
///     QUrl socket = server.socketUrl(); // ws://127.0.0.1:<port>/stomp
///
/// The binary is the one named by $ZQ_DEVSERVER (ctest sets it). Both ports
/// are 0, so the server picks free ones and prints them; start() reads them
/// and waits until the server is ready or the time-out has passed. The
/// destructor stops the server (SIGTERM, then kill after a grace period).
class DevServer {
public:
    /// The demo account of the sample data set.
    static constexpr const char* kDemoUser = "demo";
    static constexpr const char* kDemoPassword = "zelv-demo-2024";
    /// A second account of the sample data set, in the same customer.
    static constexpr const char* kOtherUser = "jan.de.vries";
    static constexpr const char* kOtherPassword = "Wachtwoord-Jan";
    /// The customer of the sample data set.
    static constexpr const char* kCustomerName = "ZELV";

    DevServer();
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    /// The data set to serve; the bundled sample when never set.
    void setDataSet(const QString& path) { m_dataSet = path; }
    QString dataSet() const { return m_dataSet; }

    /// Starts the server with the data set and the extra arguments (fault
    /// switches, limits: see `talvik-devserver --help`). False, with
    /// errorString() set, when the binary is missing, exits, or does not
    /// report ready within timeoutMs.
    bool start(const QStringList& extraArguments = {}, int timeoutMs = 20000);

    /// Stops the server (SIGTERM, then SIGKILL after 5 s). Safe to call twice.
    /// Returns the exit code, or -1 when it had to be killed or never ran.
    int stop();

    bool isRunning() const;
    QString errorString() const { return m_error; }

    quint16 restPort() const { return m_restPort; }
    quint16 stompPort() const { return m_stompPort; }
    /// "http://127.0.0.1:<rest port>", without a trailing slash.
    QUrl restUrl() const;
    /// "ws://127.0.0.1:<stomp port>/stomp".
    QUrl socketUrl() const;

    /// Signs in over the REST gateway as the client does and returns the new
    /// session identifier; empty when the sign-in fails or takes over 10 s.
    /// Runs a local event loop while it waits.
    QByteArray signIn(const QString& user = QString::fromUtf8(kDemoUser),
                      const QString& password = QString::fromUtf8(kDemoPassword));

    /// A credential in the form the sign-in path carries: Base64 of the
    /// percent-encoded (as a URI component) UTF-8 text.
    static QByteArray encodeCredential(const QString& text);

    /// Everything the server has written to its log (stderr) so far.
    QByteArray log();
    /// The complete lines of the log so far, without their line breaks.
    QList<QByteArray> logLines();
    /// Waits, running the event loop, until a log line at or after line number
    /// `fromLine` matches `pattern`, for at most timeoutMs. Returns the first
    /// such line, or an empty text when none came in time.
    QByteArray waitForLogLine(const QRegularExpression& pattern, int timeoutMs = 5000,
                              qsizetype fromLine = 0);

    /// Path of the binary ($ZQ_DEVSERVER), or empty.
    static QString binary();
    /// Path of the bundled sample data set (found through $ZQ_SOURCE_DIR).
    static QString sampleDataSet();

private:
    QProcess m_process;
    QString m_dataSet;
    QString m_error;
    QByteArray m_stdout;
    QByteArray m_log;
    quint16 m_restPort = 0;
    quint16 m_stompPort = 0;
};

} // namespace zq::test
