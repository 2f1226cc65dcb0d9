#include "app/exporter/hosts.h"

#include "app/exporter/export_file.h"
#include "app/exporter/server_options.h"
#include "core/limits.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/server_host_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QStringTokenizer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelv {

namespace {

const QString kHostsFile = QStringLiteral("zelv-exporter/hosts.ini");

// Both URLs are derived from the address by Configuration; none of readHost()'s checks run on
// them.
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
    // Only scheme, host and port follow the REST URL; its path and query are dropped. An https URL
    // on port 8443 gives wss on port 8443 with the path /stomp. Without a port, QUrl reports -1,
    // and setting -1 leaves the port out again.
    QUrl socket;
    socket.setScheme(rest.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                             : QStringLiteral("ws"));
    socket.setHost(rest.host());
    socket.setPort(rest.port());
    socket.setPath(QStringLiteral("/stomp"));
    return socket.toString();
}

/// What kind of file a mode is, in words, for one that is not a regular file.
QString kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("something else");
}

QString octal(mode_t mode) {
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

/// Why a file or folder that holds settings must not be trusted, or an empty
/// text: writable by its group or by others, or owned by someone else than
/// the user or root. Anyone who may change it could send the password to a
/// server of their own.
QString exposure(const struct stat& info, const QString& what) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(what).arg(info.st_uid);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 is writable by %2 (mode %3): allow writing to its owner only "
                              "(chmod go-w)")
            .arg(what,
                 (info.st_mode & S_IWOTH) ? QStringLiteral("others") : QStringLiteral("its group"),
                 octal(info.st_mode));
    return {};
}

/// The contents of a small settings file, read only when it is a regular file
/// that only its owner (the user or root) may change, in a folder of the same
/// kind (and so the `folderLevels` - 1 folders above that one), and no larger
/// than `maxBytes`; nothing, with `problem` set, otherwise. A FIFO, a device
/// or a folder is refused before anything is read from it.
std::optional<QByteArray> readTrustedFile(const QString& path, qint64 maxBytes, int folderLevels,
                                          QString& problem) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) {
        problem =
            QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = QStringLiteral("refused: it is %1, not a regular file").arg(kindOf(info.st_mode));
        return std::nullopt;
    }
    QString folder = QFileInfo(path).absolutePath();
    for (int level = 0; level < folderLevels; ++level) {
        struct stat folderInfo {};
        if (::stat(QFile::encodeName(folder).constData(), &folderInfo) == 0) {
            if (problem = exposure(folderInfo, QStringLiteral("its folder ") + folder);
                !problem.isEmpty()) {
                problem = QStringLiteral("refused: ") + problem;
                return std::nullopt;
            }
        }
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            break;
        folder = above;
    }
    // Opened without blocking, in case it was swapped for a FIFO meanwhile;
    // what was opened is checked again.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        problem =
            QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = QStringLiteral("refused: it is %1, not a regular file").arg(kindOf(info.st_mode));
        return std::nullopt;
    }
    if (problem = exposure(info, QStringLiteral("it")); !problem.isEmpty()) {
        problem = QStringLiteral("refused: ") + problem;
        return std::nullopt;
    }
    if (info.st_size > maxBytes) {
        problem = QStringLiteral("refused: it is larger than %1 KiB").arg(maxBytes / 1024);
        return std::nullopt;
    }
    // Read as a stream up to the bound: the size may have changed since.
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = QStringLiteral("cannot be read: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return std::nullopt;
        }
        if (n == 0)
            break;
        if (bytes.size() + n > maxBytes) {
            problem = QStringLiteral("refused: it is larger than %1 KiB").arg(maxBytes / 1024);
            return std::nullopt;
        }
        bytes.append(buffer, qsizetype(n));
    }
    return bytes;
}

/// One group of a hosts file: its keys and values in the order they came (a
/// key given again takes the earlier one's place).
struct IniGroup {
    QString name;
    QList<std::pair<QString, QString>> entries;
    QString value(const QString& key) const {
        for (const auto& [k, v] : entries)
            if (k == key)
                return v;
        return {};
    }
    void set(const QString& key, const QString& value) {
        for (auto& [k, v] : entries)
            if (k == key) {
                v = value;
                return;
            }
        entries.append({key, value});
    }
};

/// The INI text of a hosts file: "[name]" opens a group, "key = value" sets a
/// key of it, a line that begins with ";" or "#" is a comment, and so is what
/// follows a ";" outside quotes; a value in double quotes loses them. A group
/// given twice is one group. In one pass: the time grows with the text.
struct IniText {
    QList<IniGroup> groups;
    QStringList outsideKeys; ///< keys before the first group
    QStringList badLines;    ///< "line N" for each line that is neither
};

QString valueOf(QStringView raw) {
    // Up to a ";" outside quotes, then without its blanks and quotes.
    bool quoted = false;
    qsizetype end = raw.size();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == u'"')
            quoted = !quoted;
        else if (raw[i] == u';' && !quoted) {
            end = i;
            break;
        }
    }
    QStringView value = raw.first(end).trimmed();
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        value = value.sliced(1, value.size() - 2);
    return value.toString();
}

IniText parseIni(const QByteArray& bytes) {
    IniText ini;
    QHash<QString, qsizetype> groupIndex;
    IniGroup* current = nullptr;
    // A byte-order mark, as some editors write, is not part of the first line.
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    qsizetype lineNumber = 0;
    for (QStringView line : QStringTokenizer(text, u'\n')) {
        ++lineNumber;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            if (close < 0) {
                ini.badLines.append(QStringLiteral("line %1").arg(lineNumber));
                current = nullptr;
                continue;
            }
            const QString name = line.sliced(1, close - 1).trimmed().toString();
            auto it = groupIndex.constFind(name);
            if (it == groupIndex.cend()) {
                it = groupIndex.insert(name, ini.groups.size());
                ini.groups.append(IniGroup{name, {}});
            }
            current = &ini.groups[*it];
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) {
            ini.badLines.append(QStringLiteral("line %1").arg(lineNumber));
            continue;
        }
        const QString key = line.first(eq).trimmed().toString();
        const QString value = valueOf(line.sliced(eq + 1));
        if (current)
            current->set(key, value);
        else if (!ini.outsideKeys.contains(key))
            ini.outsideKeys.append(key);
    }
    return ini;
}

/// The host of a group, or the problem that leaves it out.
std::optional<Host> readHost(const IniGroup& group, const QString& folder, QString& problem) {
    static const QSet<QString> known{QStringLiteral("rest"), QStringLiteral("socket"),
                                     QStringLiteral("ca-file"), QStringLiteral("require-tls")};
    const QString& name = group.name;
    if (!isValidHostLabel(name)) {
        problem = QStringLiteral("the name is not usable in a file name: use letters, digits, "
                                 "'.', '_' and '-'");
        return std::nullopt;
    }
    for (const auto& entry : group.entries)
        if (!known.contains(entry.first)) {
            problem = QStringLiteral("unknown key \"%1\" (use rest, socket, ca-file and "
                                     "require-tls)")
                          .arg(entry.first);
            return std::nullopt;
        }
    Host host;
    host.name = name;
    host.restUrl = group.value(QStringLiteral("rest"));
    if (host.restUrl.isEmpty()) {
        problem = QStringLiteral("it has no rest URL");
        return std::nullopt;
    }
    if (problem = restUrlProblem(host.restUrl, QStringLiteral("rest")); !problem.isEmpty())
        return std::nullopt;
    const QUrl rest(host.restUrl);
    host.address = rest.host();
    host.socketUrl = group.value(QStringLiteral("socket"));
    if (host.socketUrl.isEmpty())
        host.socketUrl = defaultSocketUrl(rest);
    else if (problem = socketUrlProblem(host.socketUrl, QStringLiteral("socket"));
             !problem.isEmpty())
        return std::nullopt;
    if (problem = mixedPairProblem(host.restUrl, host.socketUrl); !problem.isEmpty())
        return std::nullopt;
    QString tls = group.value(QStringLiteral("require-tls")).trimmed().toLower();
    if (tls.isEmpty())
        tls = QStringLiteral("false");
    if (tls != QLatin1String("true") && tls != QLatin1String("false")) {
        problem = QStringLiteral("require-tls is \"%1\": use true or false").arg(tls);
        return std::nullopt;
    }
    host.requireTls = tls == QLatin1String("true");
    const QString caFile = group.value(QStringLiteral("ca-file"));
    if (!caFile.isEmpty()) {
        host.caFile = QDir::cleanPath(QDir(folder).absoluteFilePath(caFile));
        // The authorities decide whom the password goes to: held to the
        // same rules as the hosts file.
        QString unsafe;
        if (!readTrustedFile(host.caFile, zq::limits::kMaxHostsFileBytes, 1, unsafe)) {
            problem = QStringLiteral("ca-file %1: %2").arg(host.caFile, unsafe);
            return std::nullopt;
        }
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
    // Qt lists the folders with the highest priority first. Walking them backwards puts the user's
    // own file last, where availableHosts() lets it win.
    for (auto folder = folders.crbegin(); folder != folders.crend(); ++folder) {
        const QString path = QDir(*folder).filePath(kHostsFile);
        if (QFileInfo::exists(path) && !paths.contains(path))
            paths.append(path);
    }
    return paths;
}

HostList readHostsFile(const QString& path) {
    HostList list;
    QString problem;
    const std::optional<QByteArray> bytes =
        readTrustedFile(path, zq::limits::kMaxHostsFileBytes, 2, problem);
    if (!bytes) {
        list.problems.append(QStringLiteral("%1: %2").arg(path, problem));
        return list;
    }
    const IniText ini = parseIni(*bytes);
    if (!ini.badLines.isEmpty())
        list.problems.append(QStringLiteral("%1: not in the INI format (%2)")
                                 .arg(path, ini.badLines.mid(0, 5).join(QStringLiteral(", "))));
    if (!ini.outsideKeys.isEmpty())
        list.problems.append(QStringLiteral("%1: keys outside a [host] group are not used: %2")
                                 .arg(path, ini.outsideKeys.join(QStringLiteral(", "))));
    const QString folder = QFileInfo(path).absolutePath();
    for (const IniGroup& group : ini.groups) {
        QString hostProblem;
        if (auto host = readHost(group, folder, hostProblem))
            list.hosts.append(*host);
        else
            list.problems.append(
                QStringLiteral("%1: host [%2]: %3").arg(path, group.name, hostProblem));
    }
    return list;
}

HostList availableHosts() {
    HostList list{builtInHosts(), {}, {}};
    QHash<QString, qsizetype> index; // a host's place in the list, by name
    QHash<QString, QString> origin;  // the file a host came from; none: built in
    for (qsizetype i = 0; i < list.hosts.size(); ++i)
        index.insert(list.hosts[i].name, i);
    for (const QString& path : hostsFilePaths()) {
        HostList file = readHostsFile(path);
        list.problems += file.problems;
        for (Host& host : file.hosts) {
            const auto same = index.constFind(host.name);
            if (same == index.cend()) {
                index.insert(host.name, list.hosts.size());
                origin.insert(host.name, path);
                list.hosts.append(host);
                continue;
            }
            Host& earlier = list.hosts[*same];
            const QString earlierFrom = origin.value(host.name);
            QString notice =
                earlierFrom.isEmpty()
                    ? QStringLiteral("%1: host [%2] takes the place of the built-in one")
                          .arg(path, host.name)
                    : QStringLiteral("%1: host [%2] takes the place of the one in %3")
                          .arg(path, host.name, earlierFrom);
            // A later file may add the requirement, never drop it.
            if (earlier.requireTls && !host.requireTls) {
                host.requireTls = true;
                notice +=
                    QStringLiteral("; require-tls stays true, as %1 sets it").arg(earlierFrom);
            }
            list.notices.append(notice);
            origin.insert(host.name, path);
            earlier = host;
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

// An entry without a space is a single piece, so both parts are the same text; this undoes the
// short form hostEntries() uses when name and address are equal. Even an empty entry yields one
// piece, so first() and last() are valid.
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

// Names are not resolved: apart from "localhost", only numeric addresses can match.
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

// Returns the URLs as given, REST first. Loopback hosts are left out because their traffic stays
// on the machine.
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

// Expects at least one URL. Two URLs on one host name that host once but are both listed.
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
    // Both texts go into one arg() call, which substitutes in a single pass; chained calls could
    // take a percent escape in the first URL for a place marker.
    return QStringLiteral("The REST URL %1 and the socket URL %2 mix an encrypted and a plain "
                          "connection: use https:// with wss://, or http:// with ws://")
        .arg(restUrl, socketUrl);
}

} // namespace zelv
