#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>

namespace zq::test {

/// A session bus of its own with a Secret Service on it: a dbus-daemon and
/// a gnome-keyring-daemon whose login keyring (in a folder of the fixture)
/// is made and unlocked with a test password. The bus starts no service on
/// demand, so that nothing runs that the fixture did not start.
///
///     zq::test::KeyringSession keyring;
///     if (!keyring.start())
///         QFAIL(qPrintable(keyring.errorString()));
///     runProgram(..., {.env = keyring.environment()});
///
/// The destructor stops both daemons.
class KeyringSession {
public:
    static constexpr const char* kKeyringPassword = "keyring-test-password";

    KeyringSession() = default;
    ~KeyringSession() { stop(); }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    /// Both daemons are installed.
    static bool available() {
        return !QStandardPaths::findExecutable("dbus-daemon").isEmpty() &&
               !QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty();
    }

    /// Starts the bus, then the keyring daemon, and waits (at most 10 s)
    /// until the keyring serves on the bus. False, with errorString(), when
    /// either does not come up.
    bool start() {
        if (!m_dir.isValid())
            return fail("no temporary folder");
        for (const char* sub : {"/data", "/run", "/home"})
            if (!QDir().mkpath(m_dir.path() + sub))
                return fail("cannot make " + m_dir.path() + sub);
        QFile::setPermissions(m_dir.path() + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString config = m_dir.path() + "/bus.conf";
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return fail("cannot write " + config);
        file.write(QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1/run</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                       .arg(m_dir.path())
                       .toUtf8());
        file.close();

        // Should the test die, so do its daemons.
        for (QProcess* process : {&m_bus, &m_keyring})
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_bus.start("dbus-daemon",
                    {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
        if (!m_bus.waitForStarted(5000))
            return fail("dbus-daemon did not start: " + m_bus.errorString());
        QDeadlineTimer deadline(10000);
        while (!m_bus.canReadLine() && !deadline.hasExpired() && m_bus.state() == QProcess::Running)
            m_bus.waitForReadyRead(100);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        if (m_address.isEmpty())
            return fail("dbus-daemon gave no address: " + m_bus.readAllStandardError());

        m_keyring.setProcessEnvironment(environment());
        m_keyring.start("gnome-keyring-daemon",
                        {"--foreground", "--unlock", "--components=secrets"});
        if (!m_keyring.waitForStarted(5000))
            return fail("gnome-keyring-daemon did not start: " + m_keyring.errorString());
        // --unlock reads the keyring's password from standard input, to its end.
        m_keyring.write(kKeyringPassword);
        m_keyring.waitForBytesWritten(5000);
        m_keyring.closeWriteChannel();

        QDBusConnection bus = connection();
        while (!deadline.hasExpired() && m_keyring.state() == QProcess::Running) {
            const QDBusMessage reply = bus.call(
                QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner")
                    << QStringLiteral("org.freedesktop.secrets"),
                QDBus::Block, 1000);
            if (!reply.arguments().isEmpty() && reply.arguments().constFirst().toBool())
                return true;
            QThread::msleep(50);
        }
        return fail("the keyring did not come onto the bus: " + m_keyring.readAllStandardError());
    }

    /// Stops the keyring daemon, then the bus (SIGTERM, SIGKILL after 5 s).
    /// Safe to call twice.
    void stop() {
        stopKeyring();
        end(m_bus);
        if (!m_address.isEmpty())
            QDBusConnection::disconnectFromBus(connectionName());
    }

    /// Stops only the keyring daemon: the bus stays, without a Secret Service.
    void stopKeyring() {
        resume();
        end(m_keyring);
    }

    /// Stops the keyring daemon in its tracks (SIGSTOP): calls to it go
    /// unanswered until resume().
    void pause() {
        if (m_keyring.state() == QProcess::Running)
            ::kill(pid_t(m_keyring.processId()), SIGSTOP);
    }
    void resume() {
        if (m_keyring.state() == QProcess::Running)
            ::kill(pid_t(m_keyring.processId()), SIGCONT);
    }

    /// Locks the login keyring (the default collection).
    bool lock() {
        const QDBusMessage reply = connection().call(
            QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", "Lock")
                << QVariant::fromValue(QList<QDBusObjectPath>{
                       QDBusObjectPath("/org/freedesktop/secrets/collection/login")}),
            QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    /// The bus's address.
    QString address() const { return m_address; }

    /// This process's environment with the bus, and the fixture's folders
    /// as the data, runtime and home folders (where the keyring lives).
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        env.insert("XDG_DATA_HOME", m_dir.path() + "/data");
        env.insert("XDG_RUNTIME_DIR", m_dir.path() + "/run");
        env.insert("HOME", m_dir.path() + "/home");
        env.remove("DISPLAY");
        env.remove("XDG_CURRENT_DESKTOP");
        return env;
    }

    /// Makes the bus this process's session bus. Only before anything in the
    /// process used a session bus: the first use keeps its connection.
    void useInThisProcess() const {
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    QString errorString() const { return m_error; }

private:
    QString connectionName() const { return "keyring-session " + m_address; }
    QDBusConnection connection() const {
        return QDBusConnection::connectToBus(m_address, connectionName());
    }
    bool fail(const QString& why) {
        m_error = why;
        stop();
        return false;
    }
    static void end(QProcess& process) {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
    QString m_error;
};

} // namespace zq::test
