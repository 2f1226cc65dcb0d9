#include "app/exporter/hosts.h"

#include "app/exporter/export_file.h"
#include "app/exporter/server_options.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/hosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <exception>

namespace zelv {

namespace {

const QString kHostsFile = QStringLiteral("zelv-exporter/hosts.ini");

Host builtIn(const QString& name, const QString& address) {
    using talvik::ui::Configuration;
    return {name,
            address,
            Configuration::restUrlForHost(address),
            Configuration::socketUrlForHost(address),
            {},
            false};
}

/// The socket URL a host gets without one of its own.
QString defaultSocketUrl(const QUrl& rest) {
    QUrl socket;
    socket.setScheme(rest.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                             : QStringLiteral("ws"));
    socket.setHost(rest.host());
    socket.setPort(rest.port());
    socket.setPath(QStringLiteral("/stomp"));
    return socket.toString();
}

/// The host of a group, or the problem that leaves it out.
std::optional<Host> readHost(QSettings& settings, const QString& folder, const QString& name,
                             QString& problem) {
    static const QSet<QString> known{QStringLiteral("rest"), QStringLiteral("socket"),
                                     QStringLiteral("ca-file"), QStringLiteral("require-tls")};
    if (!isValidHostLabel(name)) {
        problem = QStringLiteral("the name is not usable in a file name: use letters, digits, "
                                 "'.', '_' and '-'");
        return std::nullopt;
    }
    settings.beginGroup(name);
    const auto endGroup = qScopeGuard([&settings] { settings.endGroup(); });
    for (const QString& key : settings.childKeys())
        if (!known.contains(key)) {
            problem = QStringLiteral("unknown key \"%1\" (use rest, socket, ca-file and "
                                     "require-tls)")
                          .arg(key);
            return std::nullopt;
        }
    Host host;
    host.name = name;
    host.restUrl = settings.value(QStringLiteral("rest")).toString();
    if (host.restUrl.isEmpty()) {
        problem = QStringLiteral("it has no rest URL");
        return std::nullopt;
    }
    if (problem = restUrlProblem(host.restUrl, QStringLiteral("rest")); !problem.isEmpty())
        return std::nullopt;
    const QUrl rest(host.restUrl);
    host.address = rest.host();
    host.socketUrl = settings.value(QStringLiteral("socket")).toString();
    if (host.socketUrl.isEmpty())
        host.socketUrl = defaultSocketUrl(rest);
    else if (problem = socketUrlProblem(host.socketUrl, QStringLiteral("socket"));
             !problem.isEmpty())
        return std::nullopt;
    if (problem = mixedPairProblem(host.restUrl, host.socketUrl); !problem.isEmpty())
        return std::nullopt;
    const QString tls = settings.value(QStringLiteral("require-tls"), QStringLiteral("false"))
                            .toString()
                            .trimmed()
                            .toLower();
    if (tls != QLatin1String("true") && tls != QLatin1String("false")) {
        problem = QStringLiteral("require-tls is \"%1\": use true or false").arg(tls);
        return std::nullopt;
    }
    host.requireTls = tls == QLatin1String("true");
    const QString caFile = settings.value(QStringLiteral("ca-file")).toString();
    if (!caFile.isEmpty()) {
        host.caFile = QDir::cleanPath(QDir(folder).absoluteFilePath(caFile));
        try {
            talvik::NetworkSettings::readCaFile(host.caFile);
        } catch (const std::exception& e) {
            problem = QString::fromUtf8(e.what());
            return std::nullopt;
        }
    }
    return host;
}

} // namespace

QList<Host> builtInHosts() {
    auto text = [](std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); };
    return {builtIn(QStringLiteral("localhost"), text(talvik::ui::hosts::localhost)),
            builtIn(QStringLiteral("test"), text(talvik::ui::hosts::testServer)),
            builtIn(QStringLiteral("live"), text(talvik::ui::hosts::liveServer))};
}

QStringList hostsFilePaths() {
    QStringList paths;
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    for (auto folder = folders.crbegin(); folder != folders.crend(); ++folder) {
        const QString path = QDir(*folder).filePath(kHostsFile);
        if (QFileInfo::exists(path) && !paths.contains(path))
            paths.append(path);
    }
    return paths;
}

HostList readHostsFile(const QString& path) {
    HostList list;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        list.problems.append(
            QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString()));
        return list;
    }
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        list.problems.append(QStringLiteral("%1: not in the INI format").arg(path));
        return list;
    }
    if (!settings.childKeys().isEmpty())
        list.problems.append(QStringLiteral("%1: keys outside a [host] group are not used: %2")
                                 .arg(path, settings.childKeys().join(QStringLiteral(", "))));
    const QString folder = QFileInfo(path).absolutePath();
    for (const QString& name : settings.childGroups()) {
        QString problem;
        if (auto host = readHost(settings, folder, name, problem))
            list.hosts.append(*host);
        else
            list.problems.append(QStringLiteral("%1: host [%2]: %3").arg(path, name, problem));
    }
    return list;
}

HostList availableHosts() {
    HostList list{builtInHosts(), {}};
    // Where each name is in the list, so that a long file is read in linear
    // time; QHash hashes the names under the process's own seed.
    QHash<QString, qsizetype> at;
    for (qsizetype i = 0; i < list.hosts.size(); ++i)
        at.insert(list.hosts[i].name, i);
    for (const QString& path : hostsFilePaths()) {
        HostList file = readHostsFile(path);
        list.problems += file.problems;
        for (const Host& host : file.hosts) {
            if (const auto same = at.constFind(host.name); same != at.cend()) {
                list.hosts[*same] = host;
            } else {
                at.insert(host.name, list.hosts.size());
                list.hosts.append(host);
            }
        }
    }
    return list;
}

std::optional<Host> hostNamed(const QString& name) {
    for (const Host& host : availableHosts().hosts)
        if (host.name == name)
            return host;
    return std::nullopt;
}

QStringList hostEntries() {
    QStringList entries;
    for (const Host& host : availableHosts().hosts)
        entries.append(host.name == host.address ? host.name
                                                 : host.address + QLatin1Char(' ') + host.name);
    return entries;
}

HostChoice splitHostEntry(const QString& entry) {
    QStringList pieces = entry.split(QLatin1Char(' '));
    return {pieces.first(), pieces.last()};
}

QString hostEntryForLabel(const QString& label) {
    for (const QString& entry : hostEntries())
        if (splitHostEntry(entry).label == label)
            return entry;
    return {};
}

bool isLoopbackHost(const QString& host) {
    QString name = host;
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    if (!address.setAddress(name))
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return (address.toIPv4Address() >> 24) == 127;
    return address == QHostAddress(QHostAddress::LocalHostIPv6);
}

QStringList plainTextUrls(const QString& restUrl, const QString& socketUrl, bool restOnly) {
    QStringList urls;
    QStringList candidates{restUrl};
    if (!restOnly)
        candidates.append(socketUrl);
    for (const QString& text : candidates) {
        const QUrl url(text);
        const QString scheme = url.scheme().toLower();
        if ((scheme == QLatin1String("http") || scheme == QLatin1String("ws")) &&
            !isLoopbackHost(url.host()))
            urls.append(text);
    }
    return urls;
}

QString notEncryptedMessage(const QStringList& urls) {
    QStringList hosts;
    for (const QString& text : urls) {
        const QString host = QUrl(text).host();
        if (!hosts.contains(host))
            hosts.append(host);
    }
    return QStringLiteral("The connection to %1 is not encrypted (%2): the password and the "
                          "session identifier travel in plain text")
        .arg(hosts.join(QStringLiteral(" and ")), urls.join(QStringLiteral(", ")));
}

QString mixedPairProblem(const QString& restUrl, const QString& socketUrl) {
    const bool restEncrypted = QUrl(restUrl).scheme().toLower() == QLatin1String("https");
    const bool socketEncrypted = QUrl(socketUrl).scheme().toLower() == QLatin1String("wss");
    if (restEncrypted == socketEncrypted)
        return {};
    return QStringLiteral("The REST URL %1 and the socket URL %2 mix an encrypted and a plain "
                          "connection: use https:// with wss://, or http:// with ws://")
        .arg(restUrl, socketUrl);
}

} // namespace zelv
