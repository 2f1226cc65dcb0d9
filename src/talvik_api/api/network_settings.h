#pragma once

// How the client reaches a server: whom it trusts for TLS and which proxy it
// goes through. The HTTP client (REST road) and the WebSocket (event bus road)
// read the same settings, so the two roads never differ in either.
//
//     auto settings = talvik::NetworkSettings::fromEnvironment();   // SSL_CERT_FILE
//     settings.addCaCertificates(talvik::NetworkSettings::readCaFile("company-ca.pem"));
//     talvik::NetworkSettings::setCurrent(settings);
//
// Trust: the system's certificate authorities, plus those added here. Every
// certificate error fails the connection; none is ever ignored.
//
// Proxies: whatever Qt's proxy configuration names for the URL: an
// application proxy or factory when the program set one, otherwise the
// system's configuration, which reads https_proxy, http_proxy and no_proxy
// (and the desktop's settings where Qt has them). Loopback addresses are
// never proxied. The REST road goes through Qt's network access; the
// WebSocket asks the proxy for a CONNECT tunnel.

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>

namespace talvik {

class NetworkSettings {
public:
    /// The system's trust, no extra authorities.
    NetworkSettings();

    /// The settings in force for new connections of this process; until
    /// setCurrent() is called, the system's trust and proxy configuration.
    static const NetworkSettings& current();
    static void setCurrent(NetworkSettings settings);

    /// The system's settings plus the certificate authorities of the file
    /// that SSL_CERT_FILE names, when it is set. Throws zq::Error when that
    /// file cannot be used.
    static NetworkSettings fromEnvironment();

    /// The certificates of a PEM file (one or more). Throws zq::Error naming
    /// the file when it cannot be read or holds no certificate.
    static QList<QSslCertificate> readCaFile(const QString& path);

    /// Trusts these certificate authorities too, beside the system's.
    void addCaCertificates(const QList<QSslCertificate>& certificates);

    /// The TLS configuration of a new connection: peer verification on, the
    /// system's authorities and the extra ones.
    QSslConfiguration sslConfiguration() const;

    /// The proxy for a connection to `url` (http, https, ws or wss; ws and
    /// wss are looked up as http and https): the first one that can tunnel
    /// a TCP connection, or QNetworkProxy::NoProxy.
    static QNetworkProxy proxyFor(const QUrl& url);

    /// What went wrong with a TLS connection that failed, for the user:
    /// "the server's TLS certificate was rejected: " and the certificate's
    /// problems when there were any, otherwise "the TLS handshake failed: "
    /// and the handshake's own error text. The caller names the server.
    static QString tlsFailureMessage(const QList<QSslError>& errors, const QString& handshakeError);

    /// The server of `url` as messages name it: scheme, host and port only,
    /// since the path and query may carry a session or credentials.
    static QString serverOf(const QUrl& url);

private:
    QSslConfiguration m_ssl; ///< made when the authorities change, not per connection
};

} // namespace talvik
