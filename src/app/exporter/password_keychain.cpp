/*
 * Reads, stores and deletes passwords in the system keychain through QtKeychain, as coroutines
 * that stop waiting after a time limit. Each operation builds a job from a service text, made of
 * the server's URL, and the username as key, then hands it to one shared runner with a function
 * that turns the ended job into an outcome. The runner races the job against a timer, so it needs
 * a running event loop. On Linux a separate, blocking step takes an outcome and asks D-Bus whether
 * the real cause is an absent service or a locked collection.
 */
#include "app/exporter/password_keychain.h"

#include "core/completer.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <qt6keychain/keychain.h>
#include <utility>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#endif

namespace zelv {

namespace {

using Status = KeychainOutcome::Status;

// Success and a missing entry return early with a fixed result; the other cases break out of the
// switch, so that the service's own error text is appended to theirs.
KeychainOutcome outcomeOf(const QKeychain::Job& job) {
    KeychainOutcome outcome;
    switch (job.error()) {
    case QKeychain::NoError:
        outcome.status = Status::Done;
        return outcome;
    case QKeychain::EntryNotFound:
        outcome.status = Status::NotFound;
        outcome.problem = QStringLiteral("none is stored");
        return outcome;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        outcome.status = Status::Locked;
        outcome.problem = QStringLiteral("the keychain is locked");
        break;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        outcome.status = Status::Unavailable;
        outcome.problem = QStringLiteral("no keychain service is running");
        break;
    default:
        outcome.status = Status::Failed;
        outcome.problem = QStringLiteral("the keychain failed");
        break;
    }
    // The service's own words, where it gave any.
    const QString detail = job.errorString().trimmed();
    // Gives, for example, "the keychain failed: <detail>"; without a detail no dangling colon is
    // left.
    if (!detail.isEmpty())
        outcome.problem += ": " + detail;
    return outcome;
}

KeychainOutcome timedOut(std::chrono::milliseconds wait) {
    KeychainOutcome outcome;
    outcome.status = Status::TimedOut;
    const double seconds = std::chrono::duration<double>(wait).count();
    // Three significant digits without trailing zeros: 2500 ms reads "2.5 s", 60000 ms reads "60
    // s".
    outcome.problem =
        QStringLiteral("the keychain did not answer within %1 s").arg(seconds, 0, 'g', 3);
    return outcome;
}

// Only for a ReadPasswordJob: the cast below is unchecked, and another kind of job would be
// undefined behaviour. The secret is set only on success.
KeychainOutcome readOutcome(const QKeychain::Job& finished) {
    KeychainOutcome outcome = outcomeOf(finished);
    if (outcome.ok()) {
        QString text = static_cast<const QKeychain::ReadPasswordJob&>(finished).textData();
        outcome.secret = zq::Secret(text);
        zq::wipe(text);
    }
    return outcome;
}

// Makes forgetting repeatable: a second call for the same entry succeeds too. The problem text has
// to go as well, since outcomeOf() filled it in for the missing entry.
KeychainOutcome forgetOutcome(const QKeychain::Job& finished) {
    KeychainOutcome outcome = outcomeOf(finished);
    // Nothing to remove is as good as removed.
    if (outcome.status == Status::NotFound) {
        outcome.status = Status::Done;
        outcome.problem.clear();
    }
    return outcome;
}

/// Starts `job` and gives its outcome (`outcomeFor` the ended job) when the
/// job ends or when `wait` is over, whichever comes first. The job belongs to
/// the application object until it ends: a call to the keychain that is
/// under way refers to it, so it is not deleted before (a job given up ends
/// later, on its own, or goes with the application). Its outcome is read
/// while it emits `finished`, as it is deleted after.
QCoro::Task<KeychainOutcome> runJob(QKeychain::Job* job, std::chrono::milliseconds wait,
                                    KeychainOutcome (*outcomeFor)(const QKeychain::Job&)) {
    job->setParent(QCoreApplication::instance());
    // The finished handler below deletes the job, so the job must not do it itself too.
    job->setAutoDelete(false);
    // Never a plain-text copy in a file when no keychain service runs.
    job->setInsecureFallback(false);
    zq::Completer<KeychainOutcome> answer;
    // Connected before start(), so that no ending can be missed. The lambda holds its own copy of
    // the completer and a plain function pointer, nothing of the coroutine's frame, because a job
    // that was given up may end long after the coroutine has returned.
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [answer, outcomeFor](QKeychain::Job* finished) mutable {
                         answer.complete(outcomeFor(*finished));
                         finished->deleteLater();
                     });
    // Lives in the coroutine's frame: when the job ends first, the timer is destroyed with the
    // frame and its timeout can no longer fire.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &timer,
                     [answer, wait]() mutable { answer.complete(timedOut(wait)); });
    timer.start(wait);
    job->start();
    KeychainOutcome outcome = co_await answer.future();
    co_return outcome;
}

} // namespace

QString KeychainEntry::service() const {
    // The same server however its URL was written: "https://h:1/" is "https://h:1".
    QUrl url = QUrl(restUrl).adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments);
    // A root path can survive the stripping above as a lone "/", so it is removed by hand.
    if (url.path() == QLatin1String("/"))
        url.setPath(QString());
    const QString server = url.toString();
    return QStringLiteral("zelv-exporter ") + server;
}

// The entry is taken by value, as the coroutine's frame must own what it uses across the
// suspension.
QCoro::Task<KeychainOutcome> PasswordKeychain::read(KeychainEntry entry,
                                                    std::chrono::milliseconds wait) {
    auto* job = new QKeychain::ReadPasswordJob(entry.service());
    job->setKey(entry.username);
    KeychainOutcome outcome = co_await runJob(job, wait, readOutcome);
    co_return outcome;
}

QCoro::Task<KeychainOutcome> PasswordKeychain::store(KeychainEntry entry, zq::Secret password,
                                                     std::chrono::milliseconds wait) {
    auto* job = new QKeychain::WritePasswordJob(entry.service());
    job->setKey(entry.username);
    // Built with the explicit size, so the bytes need no terminating zero.
    QString text = QString::fromUtf8(password.utf8().data(), qsizetype(password.utf8().size()));
    job->setTextData(text);
    zq::wipe(text);
    // A parameter lives as long as the coroutine, which may wait for the whole time limit;
    // emptying it here means the frame does not hold the password meanwhile.
    password = zq::Secret();
    KeychainOutcome outcome = co_await runJob(job, wait, outcomeOf);
    co_return outcome;
}

QCoro::Task<KeychainOutcome> PasswordKeychain::forget(KeychainEntry entry,
                                                      std::chrono::milliseconds wait) {
    auto* job = new QKeychain::DeletePasswordJob(entry.service());
    job->setKey(entry.username);
    KeychainOutcome outcome = co_await runJob(job, wait, forgetOutcome);
    co_return outcome;
}

// Refines an outcome without repeating the operation. It blocks the calling thread for up to four
// bus calls, one after the other. Success and a timeout pass through unchanged, the latter because
// more questions would only add to the wait.
KeychainOutcome PasswordKeychain::explain(KeychainOutcome outcome, std::chrono::milliseconds wait) {
#if defined(Q_OS_LINUX)
    if (outcome.ok() || outcome.status == Status::TimedOut)
        return outcome;
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        outcome.status = Status::Unavailable;
        outcome.problem = QStringLiteral("no session bus, so no keychain service");
        if (const QString why = bus.lastError().message(); !why.isEmpty())
            outcome.problem += ": " + why;
        return outcome;
    }
    // Questions to a local bus and service: answered at once, or not at all.
    const int ms = int(std::min<qint64>(wait.count(), 5000));
    QDBusMessage owned =
        bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner")
                     << secrets,
                 QDBus::Block, ms);
    QDBusMessage activatable =
        bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames"),
                 QDBus::Block, ms);
    // A service counts as present when it runs now or when the bus can start it on demand. An
    // error reply or a timeout counts as "no" in both tests.
    const bool hasOwner = owned.type() == QDBusMessage::ReplyMessage &&
                          !owned.arguments().isEmpty() && owned.arguments().constFirst().toBool();
    const bool canStart = activatable.type() == QDBusMessage::ReplyMessage &&
                          !activatable.arguments().isEmpty() &&
                          activatable.arguments().constFirst().toStringList().contains(secrets);
    if (!hasOwner && !canStart) {
        outcome.status = Status::Unavailable;
        outcome.problem = QStringLiteral("no keychain service is running");
        return outcome;
    }
    // With a service present, other failures keep the status and text the job gave; only "not
    // found" is ambiguous.
    if (outcome.status != Status::NotFound)
        return outcome;
    // A lookup in a locked collection finds nothing: ask whether it is.
    QDBusMessage alias =
        bus.call(QDBusMessage::createMethodCall(secrets, "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias")
                     << QStringLiteral("default"),
                 QDBus::Block, ms);
    if (alias.type() != QDBusMessage::ReplyMessage || alias.arguments().isEmpty())
        return outcome;
    const QString collection = alias.arguments().constFirst().value<QDBusObjectPath>().path();
    // The Secret Service answers "/" when no collection has the alias, so there is nothing to ask
    // about and the entry stays "not found".
    if (collection.isEmpty() || collection == QLatin1String("/"))
        return outcome;
    QDBusMessage locked = bus.call(
        QDBusMessage::createMethodCall(secrets, collection, "org.freedesktop.DBus.Properties",
                                       "Get")
            << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked"),
        QDBus::Block, ms);
    // Properties.Get wraps its value in a variant, hence the extra unwrapping before toBool(). If
    // the question fails, the outcome stays "not found".
    if (locked.type() == QDBusMessage::ReplyMessage && !locked.arguments().isEmpty() &&
        locked.arguments().constFirst().value<QDBusVariant>().variant().toBool()) {
        outcome.status = Status::Locked;
        outcome.problem = QStringLiteral("the keychain is locked");
    }
#else
    (void)wait;
#endif
    return outcome;
}

QString PasswordKeychain::missingPasswordMessage(const KeychainEntry& entry,
                                                 const KeychainOutcome& outcome) {
    // One arg() call with all three texts fills the places in a single pass, so a "%1" inside a
    // username or problem is not replaced in turn.
    return QStringLiteral("No password for %1 at %2 in the keychain (%3); run once with "
                          "--remember-password")
        .arg(entry.username, entry.hostName, outcome.problem);
}

} // namespace zelv
