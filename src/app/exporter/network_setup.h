#pragma once

#include <QString>

namespace zelv {

/// Sets the TLS trust of every connection of the process: the system's
/// certificate authorities, those of the file that SSL_CERT_FILE names (when
/// set) and those of `caFile` (when not empty). Returns the message of what
/// went wrong, or an empty text. Proxies need nothing here: both roads take
/// them from Qt's proxy configuration, which reads the environment.
QString setUpNetwork(const QString& caFile);

} // namespace zelv
