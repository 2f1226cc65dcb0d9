// The home page's state object without widgets: its start-up, the service
// wiring, the handlers of the inputs and the busy flag.

#include "app/exporter/hosts.h"
#include "app/gui/my_home_page_state.h"
#include "core/logger.h"
#include "core/service_registry.h"
#include "export_fixture.h"
#include "support/scoped_environment.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_api/models/zq_api_user_model.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"
#include "talvik_ui/core/server_host_names.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <sys/prctl.h>

using zelv::internal::MyHomePageState;
using zelv::internal::Notification;

// Drives a MyHomePageState through its public handlers and checks what follows in its getters, its
// signals, the registered services and the log. init() gives the process-wide registry a fresh
// configuration and user model before a test; the test builds a state, and initState() adds the
// bus and API services. To reach a server of its own, a test writes that server's URLs into the
// shared configuration after initState() and before ON_Click(). Results of a session come later
// through the event loop, so they are awaited with QTRY checks or read from a QSignalSpy.
// dispose() ends the state's work, and cleanup() settles what still runs before the registry is
// emptied.
Q_DECLARE_METATYPE(zelv::internal::Notification)

namespace {

// Relies on the test host being second in hostEntries(); hostChangeReplacesTheConfiguration()
// expects this entry to select testHost() with the label "test".
QString testEntry() {
    return zelv::hostEntries().at(1);
}
// fromUtf8() on a bare pointer reads up to a terminating zero, so the constant must be
// zero-terminated.
QString testHost() {
    return QString::fromUtf8(talvik::ui::hosts::testServer.data());
}

} // namespace

// One object runs all the test functions, so its members live on from one to the next and init()
// has to renew them. m_configuration is the same instance that the registry hands out: a test can
// redirect the state through it and read back the URLs that a host change sets.
class TestMyHomePageState : public QObject {
    Q_OBJECT
    std::shared_ptr<talvik::ui::Configuration> m_configuration;
    // Messages logged at INFO since the last init(), appended by the listener of initTestCase().
    std::vector<std::string> m_traces;
    // Needed to take the listener off again: it captures this, so it must not outlive the test
    // object.
    zq::Logger::ListenerId m_listener = 0;

private slots:
    void initTestCase() {
        // The spies keep the signal's argument in a QVariant, from which the tests take it back
        // with value<Notification>().
        qRegisterMetaType<Notification>();
        m_listener = zq::Logger::onRecord([this](const zq::LogRecord& r) {
            // An exact match, not a threshold: warnings and errors stay out of m_traces.
            if (r.level == zq::Level::INFO)
                m_traces.push_back(r.message);
        });
    }
    void cleanupTestCase() { zq::Logger::removeListener(m_listener); }
    // Runs before every test function and before each data row. The reset must come first, as
    // registering a service a second time throws AlreadyRegisteredError.
    void init() {
        auto& registry = zq::ServiceRegistry::instance();
        registry.resetForTesting();
        m_configuration = std::make_shared<talvik::ui::Configuration>(false);
        registry.registerSingleton<talvik::IConfiguration>(m_configuration);
        registry.registerSingleton<talvik::ui::ZQUserModel>(
            std::make_shared<talvik::ui::ZQUserModel>());
        m_traces.clear();
    }
    // Runs also when a failed check has left the test function early, before its own dispose().
    // Settling comes first, while the services are still registered.
    void cleanup() {
        zelv::test::WorkflowRun::settle();
        zq::ServiceRegistry::instance().resetForTesting();
    }

    // These values come from the constructor alone, as initState() is not called. The exact list
    // holds while no hosts.ini adds entries, which hostItems() would put after these.
    void startsWithItsInitialValues() {
        MyHomePageState state;
        QCOMPARE(state.host(), QString("localhost"));
        QCOMPARE(state.hostLabel(), QString("localhost"));
        QVERIFY(!state.busy());
        QVERIFY(!state.canGenerate());
        QCOMPARE(MyHomePageState::hostItems(),
                 (QStringList{"localhost", testHost() + " test",
                              QString::fromUtf8(talvik::ui::hosts::liveServer.data()) + " live"}));
    }

    void initStateWiresTheBackendClient() {
        MyHomePageState state;
        state.initState();
        auto& registry = zq::ServiceRegistry::instance();
        // The registry is asked for the interface; the cast tells whether the STOMP implementation
        // stands behind it.
        QVERIFY(std::dynamic_pointer_cast<talvik::VertxEventBusSTOMP>(
            registry.get<talvik::VertxEventBus>()));
        auto apiModel = registry.get<talvik::ZQApiUserModel>();
        QVERIFY(apiModel->isEmpty());
        // The API model must be an object of its own beside the one init() registered. The two
        // have different types, so their bare addresses are compared.
        QVERIFY(static_cast<void*>(apiModel.get()) !=
                static_cast<void*>(registry.get<talvik::ui::ZQUserModel>().get()));
        QVERIFY(registry.isRegistered<talvik::LocalApiEventBus>());
        // The URLs of the default host: REST on port 8181 and the socket on 8182, the same ports
        // as for the test host.
        QCOMPARE(m_configuration->restUrl(), QString("http://localhost:8181"));
        QCOMPARE(m_configuration->socketUrl(), QString("ws://localhost:8182/stomp?"));
        QVERIFY(!m_configuration->useRestApi());
        QCOMPARE(zq::Logger::rootLevel(), zq::Level::WARNING);
        // The registrations are made once per process.
        QVERIFY_THROWS_EXCEPTION(zq::AlreadyRegisteredError, state.initDependencies());
        state.dispose();
    }

    // Uses the handler's log trace as the sign that an event arrived, first while the state is
    // subscribed and then after dispose().
    void connectedEventsReachTheHandlerUntilDispose() {
        MyHomePageState state;
        state.initState();
        // Must follow initState(), after which the root level is WARNING: at that level the
        // handler's INFO trace would not reach the listener.
        zq::Logger::setRootLevel(zq::Level::INFO);
        auto bus = zq::ServiceRegistry::instance().get<talvik::LocalApiEventBus>();
        auto countConnected = [this] {
            return std::count_if(m_traces.begin(), m_traces.end(), [](const std::string& m) {
                return m.find("onConnected") != std::string::npos;
            });
        };
        bus->webSocketEventHandling().FireWebSocketConnected();
        QCOMPARE(countConnected(), 0); // delivered later, not during the call
        QTRY_COMPARE(countConnected(), 1);
        // Leaves time for a second delivery, so that a handler subscribed twice would show up as a
        // count of 2.
        QTest::qWait(50);
        QCOMPARE(countConnected(), 1);

        state.dispose();
        bus->webSocketEventHandling().FireWebSocketConnected();
        // Delivery is deferred, so a check right after firing would pass even with the handler
        // still subscribed.
        QTest::qWait(100);
        QCOMPARE(countConnected(), 1);
        // The root level is shared by the whole process, so it is put back for the tests that
        // follow.
        zq::Logger::setRootLevel(zq::Level::WARNING);
    }

    void busyUntilTheSessionEnds() {
        MyHomePageState state;
        state.initState();
        state.usernameFieldController().text = "a";
        state.passwordFieldController().text = "b";
        // A sign-in that goes nowhere keeps the page busy; connection events
        // do not free it, only the end of the session does.
        QTcpServer silent;
        // Port 0 lets the system pick a free port, which serverPort() then gives for the URL.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket*> held;
        // Accepts connections but never reads or answers, so the sign-in stays pending. The loop
        // takes every waiting connection, since one signal may stand for several.
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (auto* socket = silent.nextPendingConnection())
                held << socket;
        });
        m_configuration->setParsedOptions(talvik::ui::Configuration::parseServerOptions(
            QString("http://127.0.0.1:%1").arg(silent.serverPort()), "ws://127.0.0.1:1/stomp"));
        state.ON_Click();
        QVERIFY(state.busy());
        auto& sockets = zq::ServiceRegistry::instance()
                            .get<talvik::LocalApiEventBus>()
                            ->webSocketEventHandling();
        sockets.FireWebSocketDisconnected();
        sockets.FireWebSocketConnected();
        // The two events are delivered through the event loop; without this wait the next check
        // would run before their handlers.
        QTest::qWait(200);
        QVERIFY(state.busy());
        // The connection must have arrived before it is cut, so that what fails is a sign-in under
        // way.
        QTRY_VERIFY(!held.isEmpty());
        // Closing the server only stops new connections; deleting the accepted sockets is what
        // cuts the pending request. In this order a retry finds nobody listening, the session
        // fails and the page becomes free.
        silent.close();
        qDeleteAll(held);
        QTRY_VERIFY_WITH_TIMEOUT(!state.busy(), 10000);
        state.dispose();
    }

    void hostChangeReplacesTheConfiguration() {
        MyHomePageState state;
        state.initState();
        // Counts one changed() per effective choice: 1 after the test host, 2 after going back to
        // localhost.
        QSignalSpy changed(&state, &MyHomePageState::changed);
        state.ON_HostChanged(testEntry());
        QCOMPARE(state.host(), testHost());
        QCOMPARE(state.hostLabel(), QString("test"));
        QCOMPARE(state.workflow().hostLabel(), QString("test"));
        QCOMPARE(m_configuration->restUrl(), "http://" + testHost() + ":8181");
        QCOMPARE(m_configuration->socketUrl(), "ws://" + testHost() + ":8182/stomp?");
        QCOMPARE(changed.count(), 1);

        state.ON_HostChanged(QString("localhost"));
        QCOMPARE(state.host(), QString("localhost"));
        QCOMPARE(state.hostLabel(), QString("localhost"));
        QCOMPARE(m_configuration->restUrl(), QString("http://localhost:8181"));

        // No selection is ignored: the host stays and the count remains 2.
        state.ON_HostChanged(std::nullopt);
        QCOMPARE(state.host(), QString("localhost"));
        QCOMPARE(changed.count(), 2);
        state.dispose();
    }

    // A host of hosts.ini is chosen like a built-in one; one that requires
    // TLS but is reached over plain http:// refuses the sign-in; a bad host
    // of the file is reported.
    void hostOfTheFileRequiringTls() {
        QTemporaryDir config;
        QVERIFY(QDir(config.path()).mkpath("zelv-exporter"));
        QFile ini(config.filePath("zelv-exporter/hosts.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // [plain] gives no socket URL, so one is derived from its REST URL, keeping the port: http
        // on 8181 becomes ws on 8181, not the 8182 of the built-in hosts. [bad] has a socket but
        // no REST URL, which makes it unusable.
        ini.write("[plain]\nrest=http://talvik.plain.example:8181\nrequire-tls=true\n"
                  "[bad]\nsocket=ws://x/stomp\n");
        ini.close();
        // Has to be in place before the state looks for hosts.ini. Declared before the state, it
        // is also undone after the state is gone.
        const zq::test::ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().toUtf8());

        MyHomePageState state;
        state.initState();
        // The bad section is reported with its file and name, and does not keep [plain] from being
        // offered.
        QCOMPARE(state.hostProblems(),
                 QStringList{ini.fileName() + ": host [bad]: it has no rest URL"});
        QCOMPARE(MyHomePageState::hostItems().last(), QString("talvik.plain.example plain"));
        // Plain http to localhost gives no such message, though its URL is no more encrypted than
        // that of [plain].
        QCOMPARE(state.notEncrypted(), QString()); // localhost
        state.ON_HostChanged(QString("talvik.plain.example plain"));
        QCOMPARE(state.hostLabel(), QString("plain"));
        QCOMPARE(m_configuration->restUrl(), QString("http://talvik.plain.example:8181"));
        QCOMPARE(m_configuration->socketUrl(), QString("ws://talvik.plain.example:8181/stomp?"));
        QVERIFY(state.requireTls());
        QVERIFY2(state.notEncrypted().startsWith("The connection to talvik.plain.example is "
                                                 "not encrypted"),
                 qPrintable(state.notEncrypted()));

        QSignalSpy notifications(&state, &MyHomePageState::notificationRequested);
        state.usernameFieldController().text = "ann";
        state.passwordFieldController().text = "pw";
        state.ON_Click();
        // Checked without waiting: the refusal happens inside ON_Click(), before a session starts.
        QVERIFY(!state.busy());
        QVERIFY(!state.workflow().isRunning());
        QCOMPARE(notifications.count(), 1);
        const auto n = notifications.at(0).at(0).value<Notification>();
        QCOMPARE(n.kind, Notification::Kind::Error);
        QCOMPARE(n.text, "Error: " + state.notEncrypted() + " (TLS is required)");
        state.dispose();
    }

    // One override alone pairs with the other URL of the chosen host: a
    // pair that mixes an encrypted and a plain connection refuses the
    // sign-in, as one given whole is refused at the start.
    void mixedPairFromOneOverride_data() {
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("socket");
        QTest::addColumn<bool>("mixed");
        QTest::newRow("https alone, built-in ws") << "https://dev.example:8443"
                                                  << "" << true;
        QTest::newRow("wss alone, built-in http") << ""
                                                  << "wss://dev.example/stomp" << true;
        // http with the built-in ws is plain on both sides, so the pair agrees.
        QTest::newRow("http alone") << "http://127.0.0.1:9999"
                                    << "" << false;
        QTest::newRow("no override") << ""
                                     << "" << false;
    }
    void mixedPairFromOneOverride() {
        QFETCH(QString, rest);
        QFETCH(QString, socket);
        QFETCH(bool, mixed);
        MyHomePageState state;
        // Given before initState(), so that start-up already forms the pair from the override and
        // the chosen host.
        state.setServerOverride(rest, socket);
        state.initState();
        QCOMPARE(!state.mixedPair().isEmpty(), mixed);
        // Only a mixed pair is clicked: with the others the sign-in would not be refused here and
        // a session would start.
        if (mixed) {
            QVERIFY2(state.mixedPair().contains("mix an encrypted and a plain connection"),
                     qPrintable(state.mixedPair()));
            QSignalSpy notifications(&state, &MyHomePageState::notificationRequested);
            state.usernameFieldController().text = "ann";
            state.passwordFieldController().text = "pw";
            state.ON_Click();
            QVERIFY(!state.busy());
            QVERIFY(!state.workflow().isRunning());
            QCOMPARE(notifications.count(), 1);
            const auto n = notifications.at(0).at(0).value<Notification>();
            QCOMPARE(n.kind, Notification::Kind::Error);
            QCOMPARE(n.text, "Error: " + state.mixedPair());
        }
        state.dispose();
    }

    void canGenerate_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("can");
        QTest::newRow("both") << "ann"
                              << "pw" << true;
        QTest::newRow("password only") << ""
                                       << "pw" << false;
        QTest::newRow("user only") << "ann"
                                   << "" << false;
        // The fields are not trimmed: blanks alone are enough to enable the export.
        QTest::newRow("blanks count") << "  "
                                      << " " << true;
    }
    void canGenerate() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, can);
        MyHomePageState state;
        QSignalSpy changed(&state, &MyHomePageState::changed);
        // Assigning the text emits nothing; the single changed() counted below comes from
        // ON_TextFieldChanged().
        state.usernameFieldController().text = user;
        state.passwordFieldController().text = password;
        // The argument does not decide: canGenerate() looks at both fields, and
        // successfulExportClearsThePassword() passes an empty argument and still gets true.
        state.ON_TextFieldChanged(password);
        QCOMPARE(state.canGenerate(), can);
        QCOMPARE(changed.count(), 1);
    }

    // A successful export leaves the user name for the next one, but not the
    // password; the process stays out of core dumps all the while.
    void successfulExportClearsThePassword() {
        zq::test::DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir out;
        MyHomePageState state;
        state.initState();
        m_configuration->setParsedOptions(talvik::ui::Configuration::parseServerOptions(
            server.restUrl().toString(), server.socketUrl().toString()));
        // The folder is declared before the state, so it is removed only after the state is gone.
        state.workflow().setOutputDir(out.path());
        QSignalSpy finished(&state.workflow(), &zelv::ExportWorkflow::finished);
        state.usernameFieldController().text = zq::test::DevServer::kDemoUser;
        state.passwordFieldController().text = zq::test::DevServer::kDemoPassword;
        state.ON_TextFieldChanged({});
        QVERIFY(state.canGenerate());
        state.ON_Click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        // finished() carries the success flag first and the message second; the message is shown
        // if the export failed.
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        QCOMPARE(state.passwordFieldController().text, QString());
        QCOMPARE(state.usernameFieldController().text, QString(zq::test::DevServer::kDemoUser));
        // Follows from the cleared password: the user name alone does not allow another export.
        QVERIFY(!state.canGenerate());
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        state.dispose();
    }

    // A window closed while the sign-in is under way: the program's wait at
    // its end, computed from the session's bounds, lets the session finish
    // the sign-in and sign out.
    void exitAfterACancelDuringSignInSignsOut() {
        zq::test::DevServer server;
        QVERIFY2(server.start({"--delay", "600"}), qPrintable(server.errorString()));
        // Held by pointer so that the test can destroy the state while its session goes on.
        auto state = std::make_unique<MyHomePageState>();
        state->initState();
        m_configuration->setParsedOptions(talvik::ui::Configuration::parseServerOptions(
            server.restUrl().toString(), server.socketUrl().toString()));
        // A copy: it is changed and set before the click, and still gives windDown() after the
        // state is destroyed.
        auto limits = state->workflow().limits();
        limits.reportWait = std::chrono::milliseconds(1000);
        limits.signOutWait = std::chrono::milliseconds(1500);
        state->workflow().setLimits(limits);
        state->usernameFieldController().text = zq::test::DevServer::kDemoUser;
        state->passwordFieldController().text = zq::test::DevServer::kDemoPassword;
        state->ON_Click();
        // The sign-in must be out before the cancel; the case where it is not is
        // signInCancelledBeforeItStartsIsBounded().
        QTRY_VERIFY(talvik::requestsInFlight() > 0);
        state->dispose();
        state.reset();
        // The session outlives the state that started it. The count and the wait are static, so
        // the end of the program can use them without a state.
        QVERIFY(zelv::ExportWorkflow::sessionsInFlight() > 0);
        // The server holds the sign-in for longer than this wait: it gives up.
        QVERIFY(!QCoro::waitFor(
            zelv::ExportWorkflow::waitForSessions(std::chrono::milliseconds(50))));
        QVERIFY(zelv::ExportWorkflow::sessionsInFlight() > 0);
        QElapsedTimer waited;
        waited.start();
        // True means that the sessions ended, false that the time ran out, as with the 50 ms
        // above.
        QVERIFY(QCoro::waitFor(zelv::ExportWorkflow::waitForSessions(limits.windDown())));
        // Shows that the session finished by itself instead of using up the whole bound.
        QVERIFY(waited.elapsed() < limits.windDown().count());
        QVERIFY2(server.log().contains("zq.authentication.logout"), server.log().constData());
    }

    // A session cancelled before its sign-in went out (an interrupt at once)
    // still waits for the sign-in only as long as a cancelled one does, also
    // from a server that never answers.
    void signInCancelledBeforeItStartsIsBounded() {
        MyHomePageState state;
        state.initState();
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (auto* socket = silent.nextPendingConnection())
                held << socket;
        });
        m_configuration->setParsedOptions(talvik::ui::Configuration::parseServerOptions(
            QString("http://127.0.0.1:%1").arg(silent.serverPort()), "ws://127.0.0.1:1/stomp"));
        auto limits = state.workflow().limits();
        limits.reportWait = std::chrono::milliseconds(300);
        limits.signOutWait = std::chrono::milliseconds(300);
        state.workflow().setLimits(limits);
        QSignalSpy finished(&state.workflow(), &zelv::ExportWorkflow::finished);
        state.usernameFieldController().text = "a";
        state.passwordFieldController().text = "b";
        state.ON_Click();
        // Follows the click with no turn of the event loop between, so the cancel comes before the
        // sign-in has gone out.
        state.workflow().cancel("interrupted (SIGINT)");
        // windDown() is the bound under test; the extra second allows for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, int(limits.windDown().count()) + 1000);
        // The reason given to cancel() comes back unchanged as the message of finished().
        QCOMPARE(finished.at(0).at(1).toString(), QString("interrupted (SIGINT)"));
        qDeleteAll(held);
        state.dispose();
    }

    void failedSignInFreesThePageAndShowsTheError() {
        MyHomePageState state;
        state.initState();
        // Listens just to obtain a free port and closes again before the click, so that the
        // connection is refused at once.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        m_configuration->setParsedOptions(talvik::ui::Configuration::parseServerOptions(
            QString("http://127.0.0.1:%1").arg(closed.serverPort()), "ws://127.0.0.1:1/stomp"));
        closed.close();

        QSignalSpy notifications(&state, &MyHomePageState::notificationRequested);
        state.usernameFieldController().text = " ann ";
        state.passwordFieldController().text = "pw";
        state.ON_Click();
        QVERIFY(state.busy());
        // The user name goes into the model as typed, before the reply.
        QCOMPARE(zq::ServiceRegistry::instance().get<talvik::ZQApiUserModel>()->userName(),
                 std::string(" ann "));
        QTRY_VERIFY_WITH_TIMEOUT(!state.busy(), 20000);
        QCOMPARE(notifications.count(), 1);
        auto n = notifications.at(0).at(0).value<Notification>();
        QCOMPARE(n.kind, Notification::Kind::Error);
        // "Error: " is 7 characters long, so a greater size means that a reason follows it.
        QVERIFY2(n.text.startsWith("Error: ") && n.text.size() > 7, qPrintable(n.text));
        state.dispose();
    }

    // A failure in a server's words is one line in the notification, with
    // anything a text view would act on (a line break, a reordering
    // override) shown as an escape.
    void failureNotificationIsOneLine() {
        // The handler is called directly, without initState() or a session, since only the wording
        // matters here.
        MyHomePageState state;
        QSignalSpy notifications(&state, &MyHomePageState::notificationRequested);
        // Holds a line feed, U+202E as its three UTF-8 bytes, and an escape sequence that clears a
        // terminal. Left as it is, the text after the line feed would look like a second error.
        state.ON_SessionFinished(
            false, QString::fromUtf8("The server refused the customer request: a\nError: "
                                     "nothing wrong\xE2\x80\xAE\x1b[2J"));
        QCOMPARE(notifications.count(), 1);
        const auto n = notifications.at(0).at(0).value<Notification>();
        QCOMPARE(n.text, QString::fromUtf8("Error: The server refused the customer request: "
                                           "a\\nError: nothing wrong\\u202E\\x1B[2J"));
    }
};

// Runs on a QCoreApplication: no display is needed, yet there is the event loop that the timers,
// sockets and deferred events depend on.
QTEST_GUILESS_MAIN(TestMyHomePageState)
#include "tst_my_home_page_state.moc"
