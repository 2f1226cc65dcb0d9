#pragma once

#include <QString>
#include <QStringList>

namespace zelv {

/// Sets the TLS trust of every connection of the process: the system's
/// certificate authorities, those of the file that SSL_CERT_FILE names (when
/// set) and those of each of `caFiles` (empty texts skipped). Returns the
/// message of what went wrong, or an empty text. Proxies need nothing here:
/// both roads take them from Qt's proxy configuration, which reads the
/// environment.
QString setUpNetwork(const QStringList& caFiles);
inline QString setUpNetwork(const QString& caFile) {
    return setUpNetwork(QStringList{caFile});
}

/// Sets up the network again for a host with certificate authorities of its
/// own: those of the last setUpNetwork() call, and `caFile` (when not empty).
QString setUpNetworkForHost(const QString& caFile);

} // namespace zelv
