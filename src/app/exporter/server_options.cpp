/*
 * Checks the server URLs and the timeout given as options and words the refusal. Both URL checks
 * share one helper and differ in the schemes they allow; it returns the first problem it meets, or
 * an empty text for a usable URL. The timeout check returns the number or fills in the caller's
 * error text.
 */
#include "app/exporter/server_options.h"

#include "app/exporter/export_workflow.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace zelv {

namespace {

QString serverUrlProblem(const QString& option, const QString& text, const QStringList& schemes) {
    const QString use =
        QStringLiteral("use ") + schemes.join(QStringLiteral(":// or ")) + QStringLiteral("://");
    // The authority is looked at before the URL is parsed, so that nothing of
    // a user name or password is ever repeated back.
    static const QRegularExpression shape(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)"));
    const QRegularExpressionMatch match = shape.match(text);
    if (!match.hasMatch())
        return QStringLiteral("Bad %1 URL \"%2\": %3").arg(option, text, use);
    const QString authority = match.captured(2);
    if (authority.contains(QLatin1Char('@')))
        return QStringLiteral("Bad %1 URL: it must not carry a user name or password").arg(option);
    const QString scheme = match.captured(1).toLower();
    if (!schemes.contains(scheme))
        return QStringLiteral("Bad %1 URL \"%2\": %3").arg(option, text, use);
    // An IPv6 host has colons of its own, so only a colon after the closing bracket starts a port.
    // "[::1]:8080" has its bracket at 4 and last colon at 5, which gives port "8080"; "[::1]" has
    // its last colon at 2 and so no port.
    const qsizetype bracket = authority.lastIndexOf(QLatin1Char(']'));
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon > bracket) {
        const QString port = authority.mid(colon + 1);
        bool ok = false;
        const long long number = port.toLongLong(&ok);
        if (!port.isEmpty() && (!ok || number < 1 || number > 65535))
            return QStringLiteral("Bad %1 URL \"%2\": the port %3 is not a number from 1 to 65535")
                .arg(option, text, port);
    }
    if (text.contains(QLatin1Char('?')))
        return QStringLiteral("Bad %1 URL \"%2\": it must not have a query").arg(option, text);
    if (text.contains(QLatin1Char('#')))
        return QStringLiteral("Bad %1 URL \"%2\": it must not have a fragment").arg(option, text);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("Bad %1 URL \"%2\": %3").arg(option, text, use);
    return {};
}

} // namespace

QString restUrlProblem(const QString& text, const QString& option) {
    return serverUrlProblem(option, text, {"http", "https"});
}

QString socketUrlProblem(const QString& text, const QString& option) {
    return serverUrlProblem(option, text, {"ws", "wss"});
}

std::optional<int> parseTimeoutSeconds(const QString& text, QString& error) {
    bool ok = false;
    const qlonglong seconds = text.trimmed().toLongLong(&ok);
    // The range is tested on the 64-bit number, before it is narrowed to int. " 30 " gives 30,
    // while "1.5", "-1" and an empty text are refused.
    if (!ok || seconds < 0 || seconds > kMaxSessionTimeout.count()) {
        error = QStringLiteral("Bad --timeout \"%1\": use a whole number of seconds from 0 (no "
                               "limit) to %2")
                    .arg(text)
                    .arg(kMaxSessionTimeout.count());
        return std::nullopt;
    }
    return int(seconds);
}

} // namespace zelv
