// zelv-export against servers that speak TLS, with certificates made for the
// test (good, for another host, from an unknown authority, expired), and
// through an HTTP proxy that the environment names.

#include "app/exporter/export_file.h"
#include "run_export.h"
#include "support/connect_proxy.h"
#include "support/dev_server.h"
#include "support/test_pki.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

using zq::test::ConnectProxy;
using zq::test::DevServer;
using zq::test::TestPki;

namespace {

/// The environment of a run: this one without any proxy or trust settings,
/// plus `extra`.
QProcessEnvironment environment(const QMap<QString, QString>& extra) {
    // Starts from the whole system environment, so the child keeps what it needs to run, such as
    // its search path, and loses only the settings listed below.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Variable names are case-sensitive on Unix, so both spellings go. A proxy left over from the
    // developer's shell would reroute the TLS rows, and a leftover SSL_CERT_FILE would change
    // which authorities the "none" rows trust.
    for (const char* name :
         {"https_proxy", "http_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "HTTP_PROXY",
          "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"})
        env.remove(name);
    // Comes after the removal, so a test can set one of the removed names itself, as the proxy
    // rows do with https_proxy.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

/// Runs zelv-export with the demo password on standard input.
zelv::test::ExportOutcome runExport(const QStringList& arguments, const QProcessEnvironment& env) {
    // The newline ends the password line. The 90 s limit is far above the 10 s that tls() allows a
    // failing run, so a slow failure is reported by that check with its time and not cut off here.
    return zelv::test::runExport(arguments, QByteArray(DevServer::kDemoPassword) + "\n",
                                 {.env = env, .timeoutMs = 90000});
}

// A file that cannot be opened gives a marker instead of an empty array, so a comparison with the
// reference fails visibly. The marker has no newline, so initTestCase() cannot take it for a
// reference either.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// The servers and the reference export are made once in initTestCase() and shared by all rows. A
// row therefore never looks at a server's whole log, only at what was added since it began, and it
// compares its file with the export made over plain HTTP: TLS, the road and the proxy must not
// change the data.
class TestExportNetwork : public QObject {
    Q_OBJECT
    TestPki m_pki;
    // Keyed by the names the data rows use. The servers live as long as the test object, so a
    // certificate and its port stay the same from row to row.
    std::map<QString, std::unique_ptr<DevServer>> m_servers;
    QByteArray m_reference; ///< the export over plain HTTP
    // Worked out once, from the date when the test object is made. The label "net" must be the one
    // exportArguments() passes, or the tests look for a file that the run never writes.
    QString m_fileName = zelv::exportFileName("net", QDate::currentDate());

    // Uses at() because operator[] would add a null pointer for a misspelt name and the
    // dereference would crash; at() throws instead.
    DevServer& server(const QString& name) { return *m_servers.at(name); }

    // The port is read from the running server, so this works only after startServer(). The host
    // is a parameter because the certificate check and the proxy alias both depend on the name in
    // the URL, not on the address behind it.
    QString restUrl(const QString& name, const QString& host = "localhost") {
        return QStringLiteral("https://%1:%2").arg(host).arg(server(name).restPort());
    }
    QString socketUrl(const QString& name, const QString& host = "localhost") {
        return QStringLiteral("wss://%1:%2/stomp").arg(host).arg(server(name).stompPort());
    }
    static QStringList exportArguments(const QString& rest, const QString& socket,
                                       const QString& outputDir) {
        return {"--rest", rest,           "--socket", socket,       "--label",
                "net",    "--output-dir", outputDir,  "--username", DevServer::kDemoUser};
    }

    // Prints the server's own error here, since the QVERIFY around the call would show only that
    // it returned false. The server is stored even when it did not start.
    bool startServer(const QString& name, const QStringList& arguments) {
        auto server = std::make_unique<DevServer>();
        const bool started = server->start(arguments);
        if (!started)
            qWarning("%s: %s", qPrintable(name), qPrintable(server->errorString()));
        m_servers[name] = std::move(server);
        return started;
    }

    // Has a certificate issued for altNames and hands its file and key to a new server. The
    // defaults give a good certificate, so a caller spells out only the defect it wants.
    bool startTlsServer(const QString& name, const QStringList& altNames,
                        TestPki::Issuer issuer = TestPki::Issuer::TrustedCa,
                        TestPki::Validity validity = TestPki::Validity::Current) {
        auto issued = m_pki.issue(name, altNames, issuer, validity);
        if (!issued) {
            qWarning("%s", qPrintable(m_pki.errorString()));
            return false;
        }
        return startServer(name, {"--tls-cert", issued->certificate, "--tls-key", issued->key});
    }

private slots:
    void initTestCase() {
        // The authorities must exist before startTlsServer() can have anything issued.
        QVERIFY2(m_pki.make(), qPrintable(m_pki.errorString()));
        QVERIFY(startServer("plain", {}));
        QVERIFY(startTlsServer("good", {"DNS:localhost", "DNS:devserver.test"}));
        // Each bad server has exactly one defect. This one has a trusted issuer and valid dates
        // but the wrong name; the next has the right name but an unknown issuer; the last has the
        // right name and issuer but is out of date. So the expected message can come from one
        // check only.
        QVERIFY(startTlsServer("other-host", {"DNS:other.example"}));
        QVERIFY(startTlsServer("unknown-ca", {"DNS:localhost"}, TestPki::Issuer::UnknownCa));
        QVERIFY(startTlsServer("expired", {"DNS:localhost"}, TestPki::Issuer::TrustedCa,
                               TestPki::Validity::Expired));

        // The reference run uses neither TLS nor a proxy. The directory is deleted when this
        // function returns, so the content is kept in memory.
        QTemporaryDir out;
        auto outcome =
            runExport(exportArguments(server("plain").restUrl().toString(),
                                      server("plain").socketUrl().toString(), out.path()),
                      environment({}));
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        m_reference = readFile(QDir(out.path()).filePath(m_fileName));
        // An export with hardly any rows would make every later comparison pass too easily.
        QVERIFY(m_reference.count('\n') > 10);
    }

    // Each row runs one export. The REST road signs in and, with --rest-only,
    // carries every request; otherwise the requests go over the WebSocket,
    // whose server may be another one than the REST gateway's.
    void tls_data() {
        QTest::addColumn<QString>("restServer");
        QTest::addColumn<QString>("socketServer");
        QTest::addColumn<bool>("restOnly");
        QTest::addColumn<QString>("trust"); // "--ca-file", "SSL_CERT_FILE" or "none"
        // Either "rest" or "socket", the side whose URL the error must name, and empty when the
        // export succeeds.
        QTest::addColumn<QString>("failingServer");
        QTest::addColumn<QString>("problem"); // empty: the export succeeds

        // Six rows for each road, twelve in all, and three more below for the WebSocket's server
        // alone, which have no meaning with --rest-only.
        for (bool restOnly : {false, true}) {
            const char* road = restOnly ? "rest only" : "websocket";
            QTest::addRow("%s, trusted by --ca-file", road) << "good"
                                                            << "good" << restOnly << "--ca-file"
                                                            << ""
                                                            << "";
            QTest::addRow("%s, trusted by SSL_CERT_FILE", road)
                << "good"
                << "good" << restOnly << "SSL_CERT_FILE"
                << ""
                << "";
            // The same server as in the rows above, but the run is not told about the test's
            // authority, so a good certificate has to be refused.
            QTest::addRow("%s, authority not trusted", road)
                << "good"
                << "good" << restOnly << "none"
                << "rest"
                << "The issuer certificate of a locally looked up certificate could not be found";
            QTest::addRow("%s, REST gateway for another host", road)
                << "other-host"
                << "good" << restOnly << "--ca-file"
                << "rest"
                << "The host name did not match any of the valid hosts for this certificate";
            QTest::addRow("%s, REST gateway from an unknown authority", road)
                << "unknown-ca"
                << "good" << restOnly << "--ca-file"
                << "rest"
                << "The issuer certificate of a locally looked up certificate could not be found";
            QTest::addRow("%s, REST gateway expired", road) << "expired"
                                                            << "good" << restOnly << "--ca-file"
                                                            << "rest"
                                                            << "The certificate has expired";
        }
        // The sign-in over REST succeeds; the WebSocket's server fails the
        // check, and the run ends there instead of going on over REST.
        QTest::newRow("websocket for another host")
            << "good"
            << "other-host" << false << "--ca-file"
            << "socket"
            << "The host name did not match any of the valid hosts for this certificate";
        QTest::newRow("websocket from an unknown authority")
            << "good"
            << "unknown-ca" << false << "--ca-file"
            << "socket"
            << "The issuer certificate of a locally looked up certificate could not be found";
        QTest::newRow("websocket expired") << "good"
                                           << "expired" << false << "--ca-file"
                                           << "socket"
                                           << "The certificate has expired";
    }
    void tls() {
        QFETCH(QString, restServer);
        QFETCH(QString, socketServer);
        QFETCH(bool, restOnly);
        QFETCH(QString, trust);
        QFETCH(QString, failingServer);
        QFETCH(QString, problem);

        // A new directory for each row, so the file found or missing afterwards can only be this
        // run's doing.
        QTemporaryDir out;
        QStringList arguments =
            exportArguments(restUrl(restServer), socketUrl(socketServer), out.path());
        if (restOnly)
            arguments << "--rest-only";
        // With "none", neither branch below applies, and the run has only the system's own
        // authorities.
        QMap<QString, QString> env;
        if (trust == "--ca-file")
            arguments << "--ca-file" << m_pki.caFile();
        else if (trust == "SSL_CERT_FILE")
            env["SSL_CERT_FILE"] = m_pki.caFile();
        // Remembers how long the logs are now; with 500 bytes before the run, mid(500) gives just
        // what the run added. When both roads use "good", the two slices come from one log, so the
        // checks below look for texts that belong to one road.
        const qsizetype restLogStart = server(restServer).log().size();
        const qsizetype socketLogStart = server(socketServer).log().size();

        const auto outcome = runExport(arguments, environment(env));
        const QByteArray restLog = server(restServer).log().mid(restLogStart);
        const QByteArray socketLog = server(socketServer).log().mid(socketLogStart);
        const QString file = QDir(out.path()).filePath(m_fileName);

        if (problem.isEmpty()) {
            QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
            QCOMPARE(outcome.out, file.toUtf8() + "\n");
            QCOMPARE(readFile(file), m_reference);
            // The requests took the road asked for.
            QCOMPARE(socketLog.contains("SEND zq.user.persister.get.users"), !restOnly);
            // Must be absent in the WebSocket rows although their sign-in goes over REST, so this
            // text stands for the data requests and not for the login.
            QCOMPARE(restLog.contains("POST /rest/"), restOnly);
            return;
        }
        // A failed run leaves nothing a script could mistake for a result: no path on standard
        // output and no file.
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.out, QByteArray());
        QVERIFY(!QFile::exists(file));
        const QString last = QString::fromUtf8(outcome.lastErrorLine());
        QVERIFY2(last.startsWith("Error: "), qPrintable(last));
        QVERIFY2(last.contains("TLS certificate was rejected: " + problem), qPrintable(last));
        const DevServer& failing = server(failingServer == "rest" ? restServer : socketServer);
        const QString where = failingServer == "rest"
                                  ? QStringLiteral("https://localhost:%1").arg(failing.restPort())
                                  : QStringLiteral("wss://localhost:%1").arg(failing.stompPort());
        QVERIFY2(last.contains(where + " failed"), qPrintable(last));
        // At once, and with no request after the failure: no fallback to REST.
        QVERIFY2(outcome.elapsedMs < 10000, qPrintable(QString::number(outcome.elapsedMs)));
        // In the "socket" rows the REST log does hold the sign-in, so the check is for a data
        // request and not for an empty log.
        QVERIFY2(!restLog.contains("zq.customer.persister"), restLog.constData());
        // CONNECTED is the STOMP server's answer to a client that signs on; without it no session
        // was opened over the WebSocket.
        QVERIFY(!socketLog.contains("CONNECTED"));
    }

    // Both roads through the proxy that the environment names. The servers
    // are asked for as "devserver.test", a name only the proxy knows.
    void proxy_data() {
        // The %1 in a row stands for the proxy's URL, which is known only once the proxy listens.
        QTest::addColumn<QString>("variables"); // name=value;name=value
        QTest::addColumn<bool>("throughProxy");
        QTest::newRow("https_proxy") << "https_proxy=%1" << true;
        QTest::newRow("only http_proxy") << "http_proxy=%1" << true;
        // The second name in the list matches, so the run connects directly. That has to fail, as
        // the name means nothing outside the proxy, and the failure shows that the proxy was
        // passed by.
        QTest::newRow("no_proxy names the server")
            << "https_proxy=%1;no_proxy=example.org,devserver.test" << false;
    }
    void proxy() {
        QFETCH(QString, variables);
        QFETCH(bool, throughProxy);

        // A new proxy for each row, so tunnels() and refused() tell of this run alone.
        ConnectProxy proxy;
        QVERIFY(proxy.listen());
        // Leads the name to this machine, where the servers listen. The "good" certificate also
        // lists devserver.test, so the host check passes through the tunnel.
        proxy.addAlias("devserver.test", QHostAddress::LocalHost);
        QMap<QString, QString> env;
        // Splits each pair at its first equals sign: "no_proxy=example.org,devserver.test" gives
        // the key "no_proxy" and the value "example.org,devserver.test". Any later equals sign
        // stays in the value.
        for (const QString& pair : variables.arg(proxy.url().toString()).split(';'))
            env[pair.section('=', 0, 0)] = pair.section('=', 1);

        QTemporaryDir out;
        const qsizetype socketLogStart = server("good").log().size();
        const auto outcome =
            runExport(exportArguments(restUrl("good", "devserver.test"),
                                      socketUrl("good", "devserver.test"), out.path()) +
                          QStringList{"--ca-file", m_pki.caFile()},
                      environment(env));
        const QByteArray socketLog = server("good").log().mid(socketLogStart);

        if (!throughProxy) {
            QCOMPARE(outcome.exitCode, 1);
            QVERIFY2(outcome.lastErrorLine().contains("host not found"), outcome.err.constData());
            QCOMPARE(proxy.tunnels(), QStringList());
            return;
        }
        QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
        QCOMPARE(readFile(QDir(out.path()).filePath(m_fileName)), m_reference);
        QVERIFY(socketLog.contains("SEND zq.user.persister.get.users"));
        const QString rest = QStringLiteral("devserver.test:%1").arg(server("good").restPort());
        const QString socket = QStringLiteral("devserver.test:%1").arg(server("good").stompPort());
        // REST may open more than one tunnel, so one being there is enough. The WebSocket is a
        // single lasting connection, hence the exact count after it.
        QVERIFY2(proxy.tunnels().contains(rest), qPrintable(proxy.tunnels().join(' ')));
        QCOMPARE(proxy.tunnels().count(socket), 1);
        QCOMPARE(proxy.refused(), 0);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestExportNetwork)
#include "tst_export_network.moc"
