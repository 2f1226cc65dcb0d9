#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace zelv {

/// A server the programs can sign in to: a built-in one, or one of a hosts
/// file's groups.
struct Host {
    QString name;            ///< what --host and the host menu call it; the file name's label
    QString address;         ///< the host of its REST URL
    QString restUrl;         ///< the REST gateway
    QString socketUrl;       ///< the STOMP endpoint
    QString caFile;          ///< certificate authorities to trust for it too; empty: none
    bool requireTls = false; ///< refuse to sign in over a connection that is not encrypted
};

/// The hosts there are, and what was wrong with the hosts files.
struct HostList {
    QList<Host> hosts;
    /// One line per problem: "<file>: host [<name>]: <problem>" or
    /// "<file>: <problem>"; the host concerned is left out.
    QStringList problems;
    /// One line for each host of a file that takes the place of a built-in
    /// host or of one of an earlier file: "<file>: host [<name>] takes the
    /// place of …".
    QStringList notices;
};

/// The built-in hosts: localhost, test and live, over http:// on port 8181
/// and ws:// on port 8182 at "/stomp".
QList<Host> builtInHosts();

/// The hosts files that are read, least important first: "zelv-exporter/
/// hosts.ini" in each configuration folder, the system-wide ones first and the
/// user's ($XDG_CONFIG_HOME, else ~/.config) last. Only files that exist.
QStringList hostsFilePaths();

/// The hosts of one file, each group one host, in the order of the file. Keys:
/// rest (required), socket (default: the REST URL's scheme as ws:// or wss://,
/// its host and port, and "/stomp"), ca-file (a relative path is taken from
/// the file's folder) and require-tls (true or false). A group with a problem
/// is left out and reported. As with ssh's own files, the file (and a
/// ca-file) is used only when it is a regular file that neither its group nor
/// others may write, owned by the user or root, in folders of the same kind
/// (its own and the configuration folder above it; for a ca-file, its own);
/// it is read up to limits::kMaxHostsFileBytes.
HostList readHostsFile(const QString& path);

/// The built-in hosts, then those of every hosts file; a host with the name
/// of an earlier one takes its place, and is told in `notices`. A host that
/// required TLS keeps requiring it.
HostList availableHosts();

/// The host named `name` among availableHosts(), or nothing.
std::optional<Host> hostNamed(const QString& name);

/// The server hosts an operator can choose, each one text: the host address,
/// a blank, and its name; a host whose name is its address ("localhost") is
/// that one word.
QStringList hostEntries();

/// A host entry taken apart: the first piece before a blank is the address,
/// the last piece the label.
struct HostChoice {
    QString host;
    QString label;
};
HostChoice splitHostEntry(const QString& entry);

/// The entry whose label is `label`, or an empty text.
QString hostEntryForLabel(const QString& label);

/// Whether a host is loopback by what it is called: the name "localhost", or
/// an address in 127.0.0.0/8 or ::1 (brackets allowed). No name is looked up:
/// another name that resolves to a loopback address does not count.
bool isLoopbackHost(const QString& host);

/// The URLs of the pair that carry the password or the session identifier
/// unencrypted (http://, ws://) to a host that is not loopback; the socket
/// URL not when `restOnly`.
QStringList plainTextUrls(const QString& restUrl, const QString& socketUrl, bool restOnly);

/// "The connection to <host> is not encrypted (<urls>): the password and the
/// session identifier travel in plain text".
QString notEncryptedMessage(const QStringList& urls);

/// Why a REST and a socket URL cannot go together (one encrypted, the other
/// not), or an empty text.
QString mixedPairProblem(const QString& restUrl, const QString& socketUrl);

} // namespace zelv
