/*
 * Holds the process's TLS configuration and finds, per URL, the proxy that a connection goes
 * through. Settings are built as values: a new object starts from Qt's default TLS configuration,
 * certificate authorities are added to it, and setCurrent() then puts the whole object in force,
 * so changes to a copy count only after that call. The proxy lookup keeps no state here and asks
 * Qt each time. The other helpers turn TLS errors and URLs into text for messages.
 */
#include "talvik_api/api/network_settings.h"

#include "core/errors.h"

#include <QFile>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QStringList>

namespace talvik {

namespace {

// Made on first use, so Qt's default TLS configuration is read then and not during static
// initialisation. current() refers to this very object: a reference kept across setCurrent() shows
// the new settings.
NetworkSettings& currentSettings() {
    static NetworkSettings settings;
    return settings;
}

} // namespace

const NetworkSettings& NetworkSettings::current() {
    return currentSettings();
}

void NetworkSettings::setCurrent(NetworkSettings settings) {
    currentSettings() = std::move(settings);
}

NetworkSettings NetworkSettings::fromEnvironment() {
    NetworkSettings settings;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty()) {
        try {
            settings.addCaCertificates(readCaFile(file));
        } catch (const zq::Error& e) {
            // readCaFile() names the path only; the suffix tells the user where that path came
            // from.
            throw zq::Error(std::string(e.what()) + " (named by SSL_CERT_FILE)");
        }
    }
    return settings;
}

QList<QSslCertificate> NetworkSettings::readCaFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw zq::Error("Cannot read the certificate file " + path.toStdString() + ": " +
                        file.errorString().toStdString());
    // Parsing reports no error of its own: text without a usable PEM block just gives an empty
    // list, which is why emptiness is checked next.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll());
    if (certificates.isEmpty())
        throw zq::Error("The file " + path.toStdString() + " holds no PEM certificate");
    return certificates;
}

// Copies Qt's default as it is now; a later change of that default does not reach this object.
// Verification is set explicitly so that it does not depend on the default's mode.
NetworkSettings::NetworkSettings() : m_ssl(QSslConfiguration::defaultConfiguration()) {
    m_ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

void NetworkSettings::addCaCertificates(const QList<QSslCertificate>& certificates) {
    // An explicit list replaces Qt's on-demand loading of the system's
    // authorities, so they go in first (once), unless the program has given
    // Qt a list of its own.
    QList<QSslCertificate> authorities = m_ssl.caCertificates();
    if (authorities.isEmpty())
        authorities = QSslConfiguration::systemCaCertificates();
    authorities += certificates;
    m_ssl.setCaCertificates(authorities);
}

QSslConfiguration NetworkSettings::sslConfiguration() const {
    return m_ssl;
}

QNetworkProxy NetworkSettings::proxyFor(const QUrl& url) {
    // Proxy configurations know web schemes only; a WebSocket travels as its
    // HTTP counterpart would.
    QUrl asked = url;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss"))
        asked.setScheme(QStringLiteral("https"));
    else if (scheme == QLatin1String("ws"))
        asked.setScheme(QStringLiteral("http"));
    // QUrl gives -1 when the URL names no port. The scheme is already mapped here, so a wss URL
    // without a port is asked about as https on 443.
    if (asked.port() < 0)
        asked.setPort(asked.scheme() == QLatin1String("https") ? 443 : 80);
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(asked));
    // The proxies come in order of preference. One that cannot tunnel is skipped, but a "no proxy"
    // entry ends the search with a direct connection, even if a usable proxy follows it.
    for (const QNetworkProxy& proxy : proxies) {
        if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy)
            break;
        if (proxy.capabilities() & QNetworkProxy::TunnelingCapability)
            return proxy;
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

QString NetworkSettings::tlsFailureMessage(const QList<QSslError>& errors,
                                           const QString& handshakeError) {
    QStringList problems;
    // Several certificates of one chain can report the same problem; each text is kept once, in
    // the order it first appeared.
    for (const QSslError& error : errors) {
        const QString text = error.errorString();
        if (!problems.contains(text))
            problems << text;
    }
    if (!problems.isEmpty())
        return QStringLiteral("the server's TLS certificate was rejected: ") +
               problems.join(QStringLiteral("; "));
    return QStringLiteral("the TLS handshake failed: ") + handshakeError;
}

QString NetworkSettings::serverOf(const QUrl& url) {
    return url
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                  QUrl::RemoveUserInfo)
        .toString();
}

} // namespace talvik
