/*
 * Checks which REST and socket URLs the configuration gives before and after initConfiguration()
 * sets a server. init() fills the process-wide service registry with a fresh configuration and
 * user model before every test and data row, and cleanup() empties it. initConfiguration() is
 * given only a host and changes the registered object, which the tests then read through their own
 * pointer. The last tests put a foreign configuration or none into the registry and expect an
 * exception.
 */
#include "core/errors.h"
#include "core/service_registry.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"
#include "talvik_ui/core/server_host_names.h"

#include <QTest>
#include <QUrl>

using talvik::IConfiguration;
using talvik::ui::Configuration;
using talvik::ui::ZQUserModel;

namespace {

QString testHost() {
    return QString::fromUtf8(talvik::ui::hosts::testServer);
}

// An IConfiguration that is not a Configuration: initConfiguration() must refuse it, so its
// answers do not matter.
class OtherConfiguration : public IConfiguration {
public:
    QString restUrl() const override { return {}; }
    QString socketUrl() const override { return {}; }
    bool useRestApi() const override { return false; }
    void setUseRestApi(bool) override {}
};

} // namespace

class TestConfiguration : public QObject {
    Q_OBJECT
private:
    // Shared with the registry, so the object stays alive when a test empties the registry and
    // goes on using it.
    std::shared_ptr<Configuration> configuration;
    std::shared_ptr<ZQUserModel> userModel;

private slots:
    void init() {
        // As at start-up: the configuration and the application's user model.
        auto& registry = zq::ServiceRegistry::instance();
        registry.resetForTesting();
        configuration = std::make_shared<Configuration>(false);
        userModel = std::make_shared<ZQUserModel>();
        registry.registerSingleton<IConfiguration>(configuration);
        registry.registerSingleton<ZQUserModel>(userModel);
    }
    void cleanup() { zq::ServiceRegistry::instance().resetForTesting(); }

    void hostsComeFromTheBuild() {
        // Both names come from macros that the build has to define. They must differ, or the two
        // servers could not be told apart.
        QCOMPARE(talvik::ui::hosts::testServer, std::string_view(ZQ_TEST_SERVER_HOST));
        QCOMPARE(talvik::ui::hosts::liveServer, std::string_view(ZQ_LIVE_SERVER_HOST));
        QVERIFY(!talvik::ui::hosts::testServer.empty());
        QVERIFY(talvik::ui::hosts::testServer != talvik::ui::hosts::liveServer);
    }

    void defaultsPointAtTheTestServer() {
        QVERIFY(!configuration->parsedOptions());
        QVERIFY(!configuration->useRestApi());
        QCOMPARE(configuration->restUrl(), "https://" + testHost());
        // The trailing "?" is part of the URL: it makes an empty query, which is not the same as
        // none.
        QCOMPARE(configuration->socketUrl(), "wss://" + testHost() + ":8182/stomp?");
        QUrl socket(configuration->socketUrl());
        QCOMPARE(socket.scheme(), QString("wss"));
        QCOMPARE(socket.port(), 8182);
        QCOMPARE(socket.path(), QString("/stomp"));
        QUrl rest(configuration->restUrl());
        QCOMPARE(rest.scheme(), QString("https"));
        // QUrl gives -1 when the URL names no port.
        QCOMPARE(rest.port(), -1);
        QCOMPARE(rest.path(), QString());
    }

    void localhost() {
        // A host given by name switches to plain http and ws with ports 8181 and 8182, while the
        // default uses https and wss.
        talvik::ui::initConfiguration("localhost");
        QVERIFY(configuration->parsedOptions());
        QCOMPARE(configuration->parsedOptions()->value("r"), QString("http://localhost:8181"));
        QCOMPARE(configuration->restUrl(), QString("http://localhost:8181"));
        QCOMPARE(configuration->socketUrl(), QString("ws://localhost:8182/stomp?"));
        QUrl socket(configuration->socketUrl());
        QCOMPARE(socket.scheme(), QString("ws"));
        QCOMPARE(socket.host(), QString("localhost"));
        QCOMPARE(socket.port(), 8182);
        QCOMPARE(socket.path(), QString("/stomp"));
        QVERIFY(socket.hasQuery());
        QCOMPARE(socket.query(), QString(""));
    }

    void secondHostReplacesTheFirst() {
        talvik::ui::initConfiguration("localhost");
        // The host comes out in lower case, and the new URLs replace the old ones as a whole, so
        // no part of the first host is left.
        talvik::ui::initConfiguration("Server.Example");
        QCOMPARE(configuration->restUrl(), QString("http://server.example:8181"));
        QCOMPARE(configuration->socketUrl(), QString("ws://server.example:8182/stomp?"));
        QVERIFY(!configuration->restUrl().contains("localhost"));
        QVERIFY(!configuration->socketUrl().contains("localhost"));
    }

    // The session travels in the handshake's and CONNECT's headers, never in
    // the URL: whichever model holds a session id, and whatever query the
    // option brings, the URL ends in an empty query.
    void sessionNeverGoesInTheUrl_data() {
        // apiSession goes to the ZQApiUserModel registered in the test, appSession to the
        // ZQUserModel from init().
        QTest::addColumn<QString>("socketOption");
        QTest::addColumn<QString>("apiSession");
        QTest::addColumn<QString>("appSession");
        QTest::addColumn<QString>("expected");
        const QString plain = "ws://localhost:8182/stomp";
        QTest::newRow("no session") << plain << "" << "" << plain + "?";
        QTest::newRow("signed in") << plain << "0f3c-77" << "" << plain + "?";
        QTest::newRow("application model") << plain << "" << "0f3c-77" << plain + "?";
        QTest::newRow("both") << plain << "0f3c-77" << "9a-1" << plain + "?";
        // The option's query is dropped rather than extended: "?sessionId=x&s=1" becomes a bare
        // "?".
        QTest::newRow("option's own query") << plain + "?sessionId=x&s=1" << "0f3c-77" << ""
                                            << plain + "?";
    }
    void sessionNeverGoesInTheUrl() {
        QFETCH(QString, socketOption);
        QFETCH(QString, apiSession);
        QFETCH(QString, appSession);
        QFETCH(QString, expected);
        auto apiModel = std::make_shared<talvik::ZQApiUserModel>();
        // init() registers only the application's model, so this one is added under its own type.
        zq::ServiceRegistry::instance().registerSingleton<talvik::ZQApiUserModel>(apiModel);
        configuration->setParsedOptions(
            Configuration::parseServerOptions("http://localhost:8181", socketOption));
        apiModel->setSessionId(apiSession.toStdString());
        userModel->setSessionId(appSession.toStdString());
        QCOMPARE(configuration->socketUrl(), expected);
        QVERIFY(QUrl(configuration->socketUrl()).hasQuery());
    }

    void withoutUserModelsTheUrlStaysTheSame() {
        // With nothing registered, socketUrl() must still work, so it cannot depend on finding a
        // user model.
        zq::ServiceRegistry::instance().resetForTesting();
        QCOMPARE(configuration->socketUrl(), "wss://" + testHost() + ":8182/stomp?");
    }

    void useRestApiStaysOnceSet() {
        configuration->setUseRestApi(true);
        // Setting a server changes the URLs but must leave this flag alone.
        talvik::ui::initConfiguration("localhost");
        QVERIFY(configuration->useRestApi());
    }

    void foreignConfigurationIsRefused() {
        auto& registry = zq::ServiceRegistry::instance();
        // init() has already registered a Configuration, so it has to go before the foreign one
        // takes its place.
        registry.resetForTesting();
        registry.registerSingleton<IConfiguration>(std::make_shared<OtherConfiguration>());
        QVERIFY_THROWS_EXCEPTION(zq::Error, talvik::ui::initConfiguration("localhost"));
    }

    void missingConfigurationIsRefused() {
        zq::ServiceRegistry::instance().resetForTesting();
        QVERIFY_THROWS_EXCEPTION(zq::NotRegisteredError,
                                 talvik::ui::initConfiguration("localhost"));
    }
};

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
