// The proxy that NetworkSettings picks for each road, and the WebSocket
// through that proxy's CONNECT tunnel, with the proxies named by the program
// (Qt's application proxy factory) rather than the environment.

#include "core/errors.h"
#include "support/connect_proxy.h"
#include "support/dev_server.h"
#include "support/test_pki.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_api/io/stomp/web_socket_p.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QUrl>

using talvik::NetworkSettings;
using zq::test::ConnectProxy;
using zq::test::DevServer;

namespace {

/// Names a proxy for web URLs only, as the system's configuration does
/// (https_proxy, http_proxy): a bare TCP connection gets none, so only a
/// client that asks by its URL finds the proxy.
class WebProxyFactory : public QNetworkProxyFactory {
public:
    // The proxy is taken by value and moved in, so the factory answers from its own copy for as
    // long as Qt holds it.
    explicit WebProxyFactory(QNetworkProxy proxy) : m_proxy(std::move(proxy)) {}
    // Query type and scheme decide together. An https or http URL request gets the proxy; a ws or
    // wss tag does not start with "http" and falls through to no proxy.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (query.queryType() == QNetworkProxyQuery::UrlRequest &&
            query.protocolTag().startsWith(QLatin1String("http")))
            return {m_proxy};
        // Qt expects at least one entry in the answer, so a direct connection is spelled out as
        // NoProxy rather than an empty list.
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }

private:
    QNetworkProxy m_proxy;
};

/// Sets the factory for the rest of the scope.
auto useProxy(const QString& host, quint16 port) {
    // Qt takes ownership of the factory, which is why the bare new needs no matching delete here.
    QNetworkProxyFactory::setApplicationProxyFactory(
        new WebProxyFactory(QNetworkProxy(QNetworkProxy::HttpProxy, host, port)));
    // Callers must keep the guard in a named variable. A discarded one would withdraw the factory
    // before the test had used it.
    return qScopeGuard([] { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); });
}

} // namespace

class TestNetworkSettings : public QObject {
    Q_OBJECT

private slots:
    // Extra authorities come on top of the system's; they never replace them.
    void trust_data() {
        QTest::addColumn<QString>(
            "source"); // "--ca-file", "SSL_CERT_FILE", "missing SSL_CERT_FILE"
        QTest::newRow("added by the program") << "--ca-file";
        QTest::newRow("SSL_CERT_FILE") << "SSL_CERT_FILE";
        QTest::newRow("SSL_CERT_FILE names no file") << "missing SSL_CERT_FILE";
    }
    void trust() {
        QFETCH(QString, source);
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        if (system.isEmpty())
            QSKIP("no system certificate authorities on this machine");
        zq::test::TestPki pki;
        QVERIFY2(pki.make(), qPrintable(pki.errorString()));
        // value(0) yields a null certificate when the file gave none, so the next check fails
        // cleanly instead of indexing an empty list.
        const QSslCertificate ca = NetworkSettings::readCaFile(pki.caFile()).value(0);
        QVERIFY(!ca.isNull());

        // qgetenv returns a null array for an unset variable and an empty one for a variable set
        // to nothing. The guard uses that to restore the exact state.
        const QByteArray saved = qgetenv("SSL_CERT_FILE");
        const auto restore = qScopeGuard([&] {
            if (saved.isNull())
                qunsetenv("SSL_CERT_FILE");
            else
                qputenv("SSL_CERT_FILE", saved);
        });
        // Cleared for every row, so the "--ca-file" row cannot pick up an authority from the
        // machine's own setting.
        qunsetenv("SSL_CERT_FILE");
        NetworkSettings settings;
        if (source == "--ca-file") {
            settings.addCaCertificates(NetworkSettings::readCaFile(pki.caFile()));
        } else if (source == "SSL_CERT_FILE") {
            qputenv("SSL_CERT_FILE", pki.caFile().toLocal8Bit());
            settings = NetworkSettings::fromEnvironment();
        } else {
            qputenv("SSL_CERT_FILE", "/nonexistent/ca.pem");
            // A path that leads nowhere must be an error, not a quiet return to the system's list.
            // There are no settings to inspect after it.
            QVERIFY_THROWS_EXCEPTION(zq::Error, NetworkSettings::fromEnvironment());
            return;
        }
        const QSslConfiguration tls = settings.sslConfiguration();
        QCOMPARE(tls.peerVerifyMode(), QSslSocket::VerifyPeer);
        QVERIFY(tls.caCertificates().contains(ca));
        // The first and last system entries stand for the whole list; had the added authority
        // replaced it, they would be gone.
        QVERIFY(tls.caCertificates().contains(system.first()));
        QVERIFY(tls.caCertificates().contains(system.last()));
    }

    void proxyFor_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("proxied");
        // WebProxyFactory ignores ws and wss tags, so these rows pass only if proxyFor asks with
        // an http or https scheme instead.
        QTest::newRow("wss") << "wss://talvik.example:8182/stomp?s" << true;
        QTest::newRow("ws") << "ws://talvik.example:8182/stomp" << true;
        QTest::newRow("https") << "https://talvik.example" << true;
        // The factory never looks at the host, so the direct road for loopback has to come from
        // proxyFor.
        QTest::newRow("loopback address") << "wss://127.0.0.1:8182/stomp" << false;
        QTest::newRow("localhost") << "ws://localhost:8182/stomp" << false;
    }
    void proxyFor() {
        QFETCH(QString, url);
        QFETCH(bool, proxied);
        const auto restore = useProxy("proxy.example", 3128);
        const QNetworkProxy proxy = NetworkSettings::proxyFor(QUrl(url));
        QCOMPARE(proxy.type(), proxied ? QNetworkProxy::HttpProxy : QNetworkProxy::NoProxy);
        if (proxied)
            QCOMPARE(proxy.hostName(), QStringLiteral("proxy.example"));
    }

    void webSocketThroughTunnel() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        ConnectProxy proxy;
        QVERIFY(proxy.listen());
        // The alias makes the proxy resolve this name. It lies in the reserved .test domain, so a
        // direct connection would not find the server.
        proxy.addAlias("devserver.test", QHostAddress::LocalHost);
        const auto restore = useProxy("127.0.0.1", quint16(proxy.url().port()));

        talvik::stomp::WebSocket socket({{"v12.stomp"}, {}, 0});
        bool opened = false;
        bool ended = false;
        socket.onOpen = [&] { opened = true; };
        socket.onEnded = [&](const talvik::stomp::WebSocket::End&) { ended = true; };
        socket.open(QUrl(QStringLiteral("ws://devserver.test:%1/stomp").arg(server.stompPort())));
        // Waits for either outcome, so a refused tunnel fails at the next line instead of using up
        // the ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(opened || ended, 10000);
        QVERIFY(opened);
        QCOMPARE(socket.subprotocol(), QStringLiteral("v12.stomp"));
        // One tunnel, asked for by name: the client must pass the host on unresolved.
        QCOMPARE(proxy.tunnels(),
                 QStringList{QStringLiteral("devserver.test:%1").arg(server.stompPort())});
        socket.close();
        QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
    }
};

QTEST_GUILESS_MAIN(TestNetworkSettings)
#include "tst_network_settings.moc"
