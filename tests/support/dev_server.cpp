/*
 * Starts the server program as a child process, learns its two ports from the ready line on its
 * stdout, and collects its stderr as a log that tests can search. start() resets the state of any
 * earlier run and fills in the ports, on which the URLs and signIn() depend. The log grows only
 * when a method here reads the process, so log() and the functions built on it fetch new output at
 * each call. Several methods run an event loop while they wait, so other events of the test can be
 * handled during the call.
 */
#include "dev_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

namespace zq::test {

DevServer::DevServer() : m_dataSet(sampleDataSet()) {
    // Keeps the ready line on stdout apart from the log on stderr; start() searches only the
    // former.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

DevServer::~DevServer() {
    stop();
}

QString DevServer::binary() {
    return qEnvironmentVariable("ZQ_DEVSERVER");
}

QString DevServer::sampleDataSet() {
    const QString root = qEnvironmentVariable("ZQ_SOURCE_DIR");
    if (root.isEmpty())
        return {};
    return QDir(root).filePath("tools/devserver/data/zelv-sample.json");
}

bool DevServer::start(const QStringList& extraArguments, int timeoutMs) {
    // Ends a run that is still going, so one object can be started again with other arguments.
    stop();
    m_error.clear();
    m_stdout.clear();
    m_log.clear();
    // Port 0 also means "never became ready": stop() returns -1 for a process that has ended while
    // the REST port is 0.
    m_restPort = m_stompPort = 0;

    const QString program = binary();
    if (program.isEmpty() || !QFileInfo(program).isExecutable()) {
        m_error = QStringLiteral("talvik-devserver not found: set ZQ_DEVSERVER (now \"%1\")")
                      .arg(program);
        return false;
    }
    QStringList arguments{"--rest-port", "0", "--stomp-port", "0"};
    if (!m_dataSet.isEmpty())
        arguments << "--data" << m_dataSet;
    arguments << extraArguments;
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("talvik-devserver did not start: ") + m_process.errorString();
        return false;
    }

    static const QRegularExpression ready(
        QStringLiteral(R"(ready rest=[^\s:]+:(\d+) stomp=[^\s:]+:(\d+))"));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Waits in slices of at most 100 ms, so the process state and the deadline are looked at
        // regularly. The lower bound of 1 matters because a negative time would make QProcess wait
        // without limit.
        m_process.waitForReadyRead(qMax<qint64>(1, qMin<qint64>(100, deadline.remainingTime())));
        m_stdout += m_process.readAllStandardOutput();
        m_log += m_process.readAllStandardError();
        // Matches against all output so far, since the line may arrive split over two reads.
        const auto match = ready.match(QString::fromUtf8(m_stdout));
        if (match.hasMatch()) {
            m_restPort = match.captured(1).toUShort();
            m_stompPort = match.captured(2).toUShort();
            return true;
        }
        if (m_process.state() == QProcess::NotRunning) {
            // Fetches what the server wrote between the read above and its exit, which is often
            // the reason for it.
            m_log += m_process.readAllStandardError();
            m_error = QStringLiteral("talvik-devserver exited (code %1): %2")
                          .arg(m_process.exitCode())
                          .arg(QString::fromUtf8(m_log.right(2000)));
            return false;
        }
    }
    m_error = QStringLiteral("talvik-devserver was not ready within %1 ms; log: %2")
                  .arg(timeoutMs)
                  .arg(QString::fromUtf8(m_log.right(2000)));
    stop();
    return false;
}

int DevServer::stop() {
    // The ports are kept after a stop, so a second call returns the same exit code as the first.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_restPort ? m_process.exitCode()
                                                                            : -1;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        m_log += m_process.readAllStandardError();
        return -1;
    }
    m_log += m_process.readAllStandardError();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

bool DevServer::isRunning() const {
    return m_process.state() != QProcess::NotRunning;
}

QUrl DevServer::restUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_restPort));
}

QUrl DevServer::socketUrl() const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/stomp").arg(m_stompPort));
}

QByteArray DevServer::encodeCredential(const QString& text) {
    // encodeURIComponent keeps letters, digits and - _ . ! ~ * ' ( ).
    return text.toUtf8().toPercentEncoding("!~*'()").toBase64();
}

QByteArray DevServer::signIn(const QString& user, const QString& password) {
    QNetworkAccessManager manager;
    const QUrl url(restUrl().toString() + QStringLiteral("/authentication/login/") +
                   QString::fromLatin1(encodeCredential(user)) + QLatin1Char('/') +
                   QString::fromLatin1(encodeCredential(password)));
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    QEventLoop loop;
    // Whichever comes first, the reply or the 10 s timer, ends the loop; isFinished() below tells
    // which one it was. The loop is the timer's context, so a late timer does nothing.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        delete reply;
        return {};
    }
    // Read as the client reads it: malformed UTF-8 becomes replacement characters.
    const QJsonObject body =
        QJsonDocument::fromJson(QString::fromUtf8(reply->readAll()).toUtf8()).object();
    delete reply;
    if (body.value("status").toString() != QStringLiteral("ok"))
        return {};
    // A missing or mistyped member yields an empty object or string at each step, so an unexpected
    // body ends as an empty result.
    return body.value("result").toObject().value("sessionId").toString().toUtf8();
}

QByteArray DevServer::log() {
    // What the server wrote reaches the process object through the event loop.
    QCoreApplication::processEvents();
    if (m_process.state() != QProcess::NotRunning)
        m_log += m_process.readAllStandardError();
    return m_log;
}

QList<QByteArray> DevServer::logLines() {
    // "a\nb\nc" gives the lines a and b; c is held back until its line break arrives. An empty log
    // splits into one empty piece, so removeLast() has something to remove even then.
    QList<QByteArray> lines = log().split('\n');
    lines.removeLast(); // after the last line break: empty, or a line not yet complete
    return lines;
}

QByteArray DevServer::waitForLogLine(const QRegularExpression& pattern, int timeoutMs,
                                     qsizetype fromLine) {
    // The log is searched before the deadline is checked, so even a time-out of 0 looks at it
    // once. To see only new lines, pass the size of logLines() from before the action as fromLine.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QList<QByteArray> lines = logLines();
        for (qsizetype i = qMax<qsizetype>(0, fromLine); i < lines.size(); ++i)
            if (pattern.match(QString::fromUtf8(lines[i])).hasMatch())
                return lines[i];
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return {};
        // Sleeps for 1 to 20 ms in an event loop rather than blocking, so the test's own sockets
        // and timers keep working between two searches.
        QEventLoop loop;
        QTimer::singleShot(int(qBound(qint64(1), deadline.remainingTime(), qint64(20))), &loop,
                           &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace zq::test
