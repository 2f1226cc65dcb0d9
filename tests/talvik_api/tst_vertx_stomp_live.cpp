// The event bus client and the request dispatch over real sockets against
// the dev server: sign-in, STOMP and REST giving the same results, the size
// limit, a reply that arrives twice, ERROR frames, lost heart-beats and the
// fall-back to the REST gateway after a refused WebSocket.

#include "bus_test_env.h"
#include "core/uuid_factory.h"
#include "support/dev_server.h"
#include "support/log_capture.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/exceptions/websocket_frame_too_large_exception.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_api/services/authentication_login_result.h"
#include "talvik_api/services/authentication_service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace talvik;
using bustest::Env;

namespace {

/// Reply addresses "r-1", "r-2"... so that a test can address a reply destination.
class CountingUuids : public zq::ZQUuidFactory {
public:
    std::string newUuid() override { return "r-" + std::to_string(++count); }
    // Holds the last number handed out, not the next one: newUuid() counts up first, so setting
    // this back to 0 makes the next address "r-1" again.
    int count = 0;
};

/// A dev server, a signed-in user and a STOMP event bus client on a manual clock.
struct Live {
    zq::test::DevServer server;
    Env env;
    std::shared_ptr<zq::ManualScheduler> clock = std::make_shared<zq::ManualScheduler>();
    std::shared_ptr<VertxEventBusSTOMP> bus =
        std::make_shared<VertxEventBusSTOMP>(env.context(), clock);
    std::shared_ptr<CountingUuids> uuids = std::make_shared<CountingUuids>();
    std::string sessionId;

    /// Starts the server and signs in; false with a message on failure.
    bool start(const QStringList& faults, QString& error) {
        if (!server.start(faults + QStringList{"--rest-port", "0", "--stomp-port", "0"})) {
            error = server.errorString();
            return false;
        }
        env.config->rest = server.restUrl().toString();
        env.config->socket = server.socketUrl().toString();
        auto login = bustest::start(AuthenticationService::doLogin(
            context(), zq::test::DevServer::kDemoUser, zq::test::DevServer::kDemoPassword));
        if (!QTest::qWaitFor([&] { return login->done; }, 15000) || login->error) {
            error = "sign-in failed: " + QString::fromStdString(login->errorText());
            return false;
        }
        const auto reply = zq::JsonObjectV2::fromJsonBytes(login->value->text());
        const auto result = AuthenticationLoginResult::fromJson(reply.getJsonObject("result"));
        sessionId = result.sessionId();
        env.user->setSessionId(sessionId);
        env.user->setUserId(result.user());
        env.user->setCustomerId(result.customer());
        return !sessionId.empty();
    }

    /// Gives the client the counting UUID factory in place of the random one.
    void useCountingUuids() { bus->setUuidFactory(uuids); }

    /// What the requests go through: the test's parts and its current client.
    ClientContext context() const { return env.context(bus); }
    /// A facade over that context.
    std::shared_ptr<Talvik> talvik() const { return std::make_shared<Talvik>(context()); }

    /// Runs the timers that are due now on the manual clock (the STOMP
    /// client defers some of its steps through it); true for chaining.
    bool pump() {
        // An advance by zero leaves the time where it is. A wait may therefore poll this as often
        // as it likes without bringing a heart-beat check or a time-out nearer; tests move the
        // time themselves with clock->advance().
        clock->advance(std::chrono::milliseconds(0));
        return true;
    }

    /// Connects and waits for the STOMP session.
    bool open() {
        bus->connect(sessionId);
        // isOpen() alone would not be enough, since it is also true after the fall-back to REST.
        // Asking the STOMP client as well makes sure that there is a real session, and client() is
        // tested before it is used.
        return QTest::qWaitFor(
            [&] { return pump() && bus->client() && bus->client()->connected() && bus->isOpen(); },
            15000);
    }

    std::shared_ptr<bustest::Run<CustomerPersisterGetCustomerByNameResult>> customer() {
        CustomerPersisterGetCustomerByNameParameters p;
        p.setName("ZELV");
        return bustest::start(talvik()->CustomerPersister().GetCustomerByName(p));
    }
};

/// Keeps the compact text of each element handed out.
class Elements : public zq::json::ArrayElementConsumer {
public:
    // Drops what was collected so far, so that `texts` holds the elements of one pass through the
    // array and no duplicates from a pass that was begun again.
    void restart() override { texts.clear(); }
    // Reads the whole element and writes it out again with toString(), the same form that the
    // expected texts are made in, so the two can be compared as strings.
    void element(zq::json::ElementReader& reader) override {
        texts.push_back(zq::JsonObjectV2(reader.readValue()).toString());
    }
    std::vector<std::string> texts;
};

// A macro and not a function, because QSKIP and QVERIFY2 leave the function they are written in:
// in a helper they would end only the helper and the test would go on without a server. It
// declares `startError` in the scope of the test, so it can be used once per scope. The arguments
// after `live` are the fault options for the server.
#define START_LIVE(live, ...)                                                                      \
    QString startError;                                                                            \
    if (zq::test::DevServer::binary().isEmpty())                                                   \
        QSKIP("ZQ_DEVSERVER is not set");                                                          \
    QVERIFY2(live.start(QStringList{__VA_ARGS__}, startError), qPrintable(startError))

} // namespace

class TestVertxStompLive : public QObject {
    Q_OBJECT

private slots:
    // Two clients in one process, each a context of its own (configuration,
    // session, local bus, event bus client) against a server of its own,
    // with nothing registered anywhere: their requests, sent in turn, each
    // reach their own server with their own session, on either road. The
    // servers tell them apart: the same customer has another record id on
    // each, and each refuses the other's session. Then one server goes away: the other client goes on unharmed and
    // keeps its road; only the first one's request fails.
    void twoContextsKeepToTheirOwnServers_data() {
        QTest::addColumn<bool>("firstOverRest");
        QTest::addColumn<bool>("secondOverRest");
        QTest::newRow("both over STOMP") << false << false;
        QTest::newRow("STOMP and REST") << false << true;
        QTest::newRow("REST and STOMP") << true << false;
        QTest::newRow("both over REST") << true << true;
    }
    void twoContextsKeepToTheirOwnServers() {
        QFETCH(bool, firstOverRest);
        QFETCH(bool, secondOverRest);
        if (zq::test::DevServer::binary().isEmpty())
            QSKIP("ZQ_DEVSERVER is not set");
        // The second server's data: the sample with another record id for
        // the customer (and its users' references to it).
        QTemporaryDir dir;
        QFile sample(zq::test::DevServer::sampleDataSet());
        QVERIFY(sample.open(QIODevice::ReadOnly));
        QByteArray data = sample.readAll();
        QVERIFY(data.contains("\"#12:0\""));
        data.replace("\"#12:0\"", "\"#12:9\"");
        QFile other(dir.filePath("other.json"));
        QVERIFY(other.open(QIODevice::WriteOnly) && other.write(data) == data.size());
        other.close();

        Live first, second;
        second.server.setDataSet(other.fileName());
        QString error;
        QVERIFY2(first.start({}, error), qPrintable(error));
        QVERIFY2(second.start({}, error), qPrintable(error));
        QVERIFY(first.sessionId != second.sessionId);
        first.env.config->restMode = firstOverRest;
        second.env.config->restMode = secondOverRest;
        const auto pumpBoth = [&] { return first.pump() && second.pump(); };
        for (Live* live : {&first, &second})
            if (!live->env.config->restMode)
                QVERIFY(live->open());

        // Sent in turn, answered by their own servers.
        std::vector<std::shared_ptr<bustest::Run<CustomerPersisterGetCustomerByNameResult>>>
            firstRuns, secondRuns;
        for (int i = 0; i < 3; ++i) {
            firstRuns.push_back(first.customer());
            secondRuns.push_back(second.customer());
        }
        for (const auto& runs : {firstRuns, secondRuns})
            for (const auto& run : runs) {
                QTRY_VERIFY_WITH_TIMEOUT(pumpBoth() && run->done, 15000);
                QVERIFY2(!run->error, run->errorText().c_str());
            }
        for (const auto& run : firstRuns)
            QCOMPARE(run->value->recordId(), std::string("#12:0"));
        for (const auto& run : secondRuns)
            QCOMPARE(run->value->recordId(), std::string("#12:9"));

        // The second server goes away; the first client neither notices nor
        // changes its road.
        first.env.takeEvents(); // its own session's opening
        second.server.stop();
        auto lost = second.customer();
        auto still = first.customer();
        QTRY_VERIFY_WITH_TIMEOUT(pumpBoth() && still->done && lost->done, 15000);
        QVERIFY2(!still->error, still->errorText().c_str());
        QCOMPARE(still->value->recordId(), std::string("#12:0"));
        QVERIFY(lost->error);
        QCOMPARE(first.env.config->restMode, firstOverRest);
        if (!firstOverRest)
            QVERIFY(first.bus->client() && first.bus->client()->connected());
        const std::vector<std::string> firstEvents = first.env.takeEvents();
        QVERIFY2(std::find(firstEvents.begin(), firstEvents.end(), "disconnected") ==
                     firstEvents.end(),
                 "the first client heard of the second one's connection");
        for (Live* live : {&first, &second})
            live->bus->disconnect();
    }

    void signIn() {
        Live live;
        START_LIVE(live);
        QCOMPARE(live.sessionId.size() > 0, true);
        QVERIFY(!live.env.user->customerId().empty());
        auto wrong = bustest::start(
            AuthenticationService::doLogin(live.context(), "demo", "not the password"));
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && wrong->done, 15000);
        QVERIFY2(!wrong->error, wrong->errorText().c_str()); // an answer, whatever it says
        const auto reply = zq::JsonObjectV2::fromJsonBytes(wrong->value->text());
        QVERIFY(reply.getString("status") != "ok");
    }

    void sameResultOverStompAndRest() {
        Live live;
        START_LIVE(live);
        QVERIFY(live.open());
        QCOMPARE(live.env.takeEvents(), (std::vector<std::string>{"disconnected", "connected"}));

        auto overStomp = live.customer();
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && overStomp->done, 15000);
        QVERIFY2(!overStomp->error, overStomp->errorText().c_str());
        QVERIFY(!overStomp->value->recordId().empty());

        UserPersisterGetUsersParameters users;
        users.setCustomer(overStomp->value->recordId());
        users.setLazy(false);
        auto usersOverStomp = bustest::start(live.talvik()->UserPersister().GetUsers(users));
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && usersOverStomp->done, 15000);
        QVERIFY2(!usersOverStomp->error, usersOverStomp->errorText().c_str());

        live.env.config->restMode = true;
        auto overRest = live.customer();
        auto usersOverRest = bustest::start(live.talvik()->UserPersister().GetUsers(users));
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && overRest->done && usersOverRest->done, 15000);
        QVERIFY2(!usersOverRest->error, usersOverRest->errorText().c_str());
        QCOMPARE(overRest->value->json.toString(), overStomp->value->json.toString());
        QCOMPARE(usersOverRest->value->json.toString(), usersOverStomp->value->json.toString());
        QVERIFY(!usersOverRest->value->objects().empty());
    }

    /// A users reply read as it arrives, over each road: the users go to the
    /// stream's consumer one by one, the result holds an empty list in their
    /// place, and the progress knows the total from the start.
    void streamedReplyOverBothRoads() {
        Live live;
        START_LIVE(live);
        QVERIFY(live.open());
        UserPersisterGetUsersParameters users;
        users.setCustomer(live.env.user->customerId());
        users.setLazy(false);
        auto whole = bustest::start(live.talvik()->UserPersister().GetUsers(users));
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && whole->done, 15000);
        QVERIFY2(!whole->error, whole->errorText().c_str());
        std::vector<std::string> expected;
        for (const auto& user : whole->value->objects())
            expected.push_back(user.toString());
        QVERIFY(expected.size() > 10);

        for (bool rest : {false, true}) {
            live.env.config->restMode = rest;
            auto elements = std::make_shared<Elements>();
            auto stream = std::make_shared<JsonReplyStream>(
                std::vector<std::string>{"result", "objects"}, elements);
            std::vector<std::pair<qint64, qint64>> progress;
            stream->setProgress(
                [&](qint64 received, qint64 total) { progress.emplace_back(received, total); });
            auto streamed = bustest::start(live.talvik()->UserPersister().GetUsers(users, stream));
            QTRY_VERIFY_WITH_TIMEOUT(live.pump() && streamed->done, 15000);
            QVERIFY2(!streamed->error, streamed->errorText().c_str());
            QVERIFY(stream->arrayStreamed());
            QVERIFY(streamed->value->objects().empty());
            QCOMPARE(elements->texts, expected);
            QVERIFY(progress.size() >= 2);
            QVERIFY(progress.front().second > 0);
            QCOMPARE(progress.back().first, progress.front().second);
        }
    }

    void sizeLimitOnTheWire() {
        Live live;
        START_LIVE(live);
        live.env.config->restForLarge = false; // the limit shows only with this off
        live.useCountingUuids();               // reply addresses of a known length
        QVERIFY(live.open());
        const std::string address = "zq.customer.persister.get.customer.by.name";
        auto envelopeBytes = [&](std::size_t pad) {
            // {"type":"send","address":A,"body":{"name":"ZELV","pad":P},"sessionId":S,"replyAddress":"r-N"}
            return std::string(R"({"type":"send","address":")").size() + address.size() +
                   std::string(R"(","body":{"name":"ZELV","pad":""},"sessionId":")").size() +
                   live.sessionId.size() + std::string(R"(","replyAddress":"r-1"})").size() + pad;
        };
        const std::size_t pad = 524288 - envelopeBytes(0);
        for (std::size_t extra : {std::size_t(0), std::size_t(1)}) {
            live.uuids->count = 0;
            CustomerPersisterGetCustomerByNameParameters p;
            p.setName("ZELV");
            p.json.set("pad", std::string(pad + extra, 'x'));
            auto run = bustest::start(vertxRequest(
                live.context(), address, p, CustomerPersisterGetCustomerByNameResult(), false));
            QTRY_VERIFY_WITH_TIMEOUT(live.pump() && run->done, 15000);
            if (extra == 0) {
                QVERIFY2(!run->error, run->errorText().c_str()); // 524288 bytes went through
            } else {
                QVERIFY2(run->failedWith<WebsocketFrameTooLargeException>(),
                         run->errorText().c_str());
                QVERIFY(run->errorText().find("Message is 524289 bytes") != std::string::npos);
            }
        }
        QVERIFY(live.bus->client()->connected());
    }

    void aReplyArrivingTwice() {
        Live live;
        // The delay keeps the first request unanswered while the second one is published.
        START_LIVE(live, "--delay", "300");
        live.useCountingUuids();
        QVERIFY(live.open());
        // Takes the reply address "r-1", the one written out by hand below. This holds only as
        // long as nothing takes a number from the counting factory before it.
        auto first = live.customer();
        // A second request whose reply goes to the first one's reply destination.
        live.bus->client()->publish("zq.customer.persister.get.customer.by.name",
                                    R"({"name":"nobody"})",
                                    {{"proto", "stomp"},
                                     {"sessionId", QByteArray::fromStdString(live.sessionId)},
                                     {"reply-address", "/toStomp/r-1"}});
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && first->done, 15000);
        QVERIFY2(!first->error, first->errorText().c_str());
        QVERIFY(!first->value->recordId().empty());
        (void)QTest::qWaitFor([&] { return !live.pump(); },
                              700); // the second reply comes, is dropped
        // The wait above runs for its full 700 ms, because pump() returns true and the condition
        // is its negation. That is more than twice the server's delay of 300 ms, which gives the
        // second reply time to come in.
        QCOMPARE(live.bus->outstandingReplies(), size_t(0));
        // A later request must get its own answer, the same record as the first, and not be mixed
        // up with the reply that came too often.
        auto next = live.customer();
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && next->done, 15000);
        QVERIFY2(!next->error, next->errorText().c_str());
        QCOMPARE(next->value->recordId(), first->value->recordId());
    }

    void anErrorFrameIsTracedAndChangesNothing() {
        Live live;
        START_LIVE(live, "--send-error");
        // Set up before open(), so that an ERROR frame sent as soon as the session starts is
        // caught too.
        zq::test::LogCapture log("VertxEventBusSTOMP", zq::Level::ALL);
        QVERIFY(live.open());
        // The macro evaluates its expression again on each poll, so the lambda is called on the
        // spot and searches all messages logged so far.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                live.pump();
                for (const auto& m : log.messages(zq::Level::INFO))
                    if (m.find("\"command\": \"ERROR\"") != std::string::npos)
                        return true;
                return false;
            }(),
            10000);
        // An ERROR frame must not cause the fall-back to REST; the request below still has to be
        // answered over STOMP.
        QVERIFY(!live.env.config->restMode);
        auto run = live.customer();
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && run->done, 15000);
        QVERIFY2(!run->error, run->errorText().c_str());
    }

    void lostHeartBeatsReconnectAndFailOutstandingRequests() {
        Live live;
        // The delay runs in the server on real time, the heart-beat check on the manual clock. The
        // clock can therefore jump thirty seconds ahead in an instant, long before the held reply
        // is due.
        START_LIVE(live, "--no-heart-beats", "--delay", "3000");
        QVERIFY(live.open());
        live.env.takeEvents();
        auto waiting = live.customer(); // the server holds it for three seconds
        QVERIFY(!waiting->done);
        live.clock->advance(std::chrono::milliseconds(30001)); // twice the interval, silent
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && !live.bus->client()->connected(), 5000);
        QVERIFY(!live.env.config->restMode);          // a silent server is no WebSocket error
        live.clock->advance(std::chrono::seconds(5)); // the STOMP client's own reconnect
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && live.bus->client()->connected(), 15000);
        // The request that was waiting on the lost connection is not sent again on the new one: it
        // must end with an error, so that its caller does not wait for ever.
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && waiting->done, 5000);
        QVERIFY2(waiting->failedWith<RequestAbandonedError>(), waiting->errorText().c_str());
        const auto events = live.env.takeEvents();
        // Looks for "connected" anywhere in the list, so other events around the reconnect are
        // allowed.
        QVERIFY(std::find(events.begin(), events.end(), "connected") != events.end());
    }

    // A session lost over STOMP (the server went silent): the reconnect the
    // policy decides is announced before the new session's events; a policy
    // with no attempt left gives up instead: disconnected, reconnect failed,
    // signed out, the bus held and its client stopped, and no switch to REST.
    void lostSessionAnnouncesTheReconnect_data() {
        QTest::addColumn<int>("maxAttempts");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("lost once, back")
            << 4 << QStringList{"reconnectAttempt", "disconnected", "connected"};
        QTest::newRow("lost, no attempt left")
            << 0 << QStringList{"disconnected", "reconnectFailed", "loggedOut"};
    }
    void lostSessionAnnouncesTheReconnect() {
        QFETCH(int, maxAttempts);
        QFETCH(QStringList, expected);
        Live live;
        START_LIVE(live, "--no-heart-beats");
        live.bus->setMaxReconnectAttempts(maxAttempts);
        QVERIFY(live.open());
        live.env.takeEvents();
        const auto events = [&live] {
            QStringList names;
            for (const auto& name : live.env.takeEvents())
                names << QString::fromStdString(name);
            return names;
        };
        live.clock->advance(std::chrono::milliseconds(30001)); // twice the interval, silent
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && !live.bus->client()->connected(), 5000);
        if (maxAttempts > 0) {
            QCOMPARE(events(), QStringList{"reconnectAttempt"});
            live.clock->advance(std::chrono::milliseconds(4999));
            QVERIFY(live.bus->client()->state() == stomp::StompClient::State::Closed);
            live.clock->advance(std::chrono::milliseconds(1));
            QTRY_VERIFY_WITH_TIMEOUT(live.pump() && live.bus->client()->connected(), 15000);
            QCOMPARE(events(), expected.mid(1));
            QVERIFY(live.bus->canSend());
        } else {
            QCOMPARE(events(), expected);
            QVERIFY(live.bus->keepDisconnected());
            QVERIFY(!live.bus->client()->isActive());
            live.clock->advance(std::chrono::seconds(120));
            QVERIFY(live.pump() && !live.bus->client()->connected());
            QCOMPARE(events(), QStringList{});
        }
        QVERIFY(!live.env.config->restMode);
        QVERIFY(live.env.reports.empty());
    }

    // A request's time limit counts data of its own reply only: heart-beats
    // keep the connection alive, not the request. Without heart-beats the
    // connection itself may be gone, and the time-out says so. On the real
    // clock, with short heart-beats and a short limit.
    void unansweredRequestTimesOutDespiteHeartBeats_data() {
        QTest::addColumn<int>("heartBeatMs");
        QTest::addColumn<bool>("connectionChecked");
        QTest::newRow("heart-beats every 100 ms") << 100 << true;
        QTest::newRow("no heart-beats") << 0 << false;
    }
    void unansweredRequestTimesOutDespiteHeartBeats() {
        QFETCH(int, heartBeatMs);
        QFETCH(bool, connectionChecked);
        Live live;
        live.bus = std::make_shared<VertxEventBusSTOMP>(live.env.context()); // the real clock
        live.bus->setHeartbeats(std::chrono::milliseconds(heartBeatMs),
                                std::chrono::milliseconds(heartBeatMs));
        live.bus->setReplyTimeout(std::chrono::milliseconds(1500));
        START_LIVE(live, "--heart-beat", QString::number(heartBeatMs), "--stall-on",
                   "zq.customer.persister.get.customer.by.name");
        QVERIFY(live.open());
        QCOMPARE(live.bus->client()->incomingHeartbeatMs(), qint64(heartBeatMs));
        QElapsedTimer clock;
        clock.start();
        auto waiting = live.customer();
        QTRY_VERIFY_WITH_TIMEOUT(waiting->done, 10000);
        QVERIFY2(clock.elapsed() >= 1400 && clock.elapsed() < 5000,
                 qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(waiting->failedWith<RequestTimeoutError>(), waiting->errorText().c_str());
        QVERIFY(live.bus->client()->connected()); // the heart-beats kept it
        try {
            std::rethrow_exception(waiting->error);
        } catch (const RequestTimeoutError& e) {
            QCOMPARE(e.connectionChecked(), connectionChecked);
            QCOMPARE(isLostConnection(e), !connectionChecked);
        }
    }

    void refusedWebSocketFallsBackToRest() {
        Live live;
        START_LIVE(live, "--refuse-upgrade");
        // Not open(), which waits for a STOMP session that never comes here.
        live.bus->connect(live.sessionId);
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && live.env.config->restMode, 15000);
        const auto events = live.env.takeEvents();
        QVERIFY(std::find(events.begin(), events.end(), "connected") != events.end());
        QVERIFY(live.bus->isOpen()); // REST mode, signed in
        QVERIFY(live.env.reports.empty());
        // The report is held back for 1000 ms on the manual clock: nothing at 999, exactly one at
        // 1000. The polling above used up none of this time, because pump() advances by zero.
        live.clock->advance(std::chrono::milliseconds(999));
        QVERIFY(live.env.reports.empty());
        live.clock->advance(std::chrono::milliseconds(1));
        QCOMPARE(live.env.reports.size(), size_t(1));
        QVERIFY2(live.env.reports[0].find("REST gateway") != std::string::npos,
                 live.env.reports[0].c_str());
        // The events up to the fall-back were taken above, so this list holds only what came with
        // the report.
        QCOMPARE(live.env.takeEvents(), std::vector<std::string>{"fatal"});
        auto run = live.customer(); // now over the REST gateway
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && run->done, 15000);
        QVERIFY2(!run->error, run->errorText().c_str());
        QVERIFY(!run->value->recordId().empty());
    }

    // The bus goes away while requests wait for their replies: by its owner
    // (the server holds every reply), or from the first reply's own handler
    // (the second reply on its way). The waiting requests end as abandoned,
    // and nothing of the STOMP client that winds down reaches the freed bus.
    void destroyedWhileARequestWaits_data() {
        QTest::addColumn<bool>("fromAReplyHandler");
        QTest::newRow("by its owner") << false;
        QTest::newRow("from the first reply's handler") << true;
    }
    void destroyedWhileARequestWaits() {
        QFETCH(bool, fromAReplyHandler);
        Live live;
        if (fromAReplyHandler) {
            START_LIVE(live);
        } else {
            START_LIVE(live, "--stall-on", "zq.customer.persister.get.customer.by.name");
        }
        QVERIFY(live.open());
        std::vector<std::string> outcomes;
        const auto handler = [&](const char* name) {
            return ReplyHandler(
                [&outcomes, &live, name](std::optional<zq::JsonObjectV2>, const ReplyFunction&) {
                    outcomes.push_back(std::string(name) + " replied");
                    live.bus.reset();
                },
                [&outcomes, name](std::exception_ptr e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const RequestAbandonedError& x) {
                        outcomes.push_back(std::string(name) + " abandoned: " + x.reason());
                    } catch (const std::exception& x) {
                        outcomes.push_back(std::string(name) + " failed: " + x.what());
                    }
                });
        };
        const zq::JsonObjectV2 body = zq::JsonObjectV2::fromJsonString(R"({"name":"ZELV"})");
        const std::string address = "zq.customer.persister.get.customer.by.name";
        live.bus->sendOrPub(address, body, handler("first"));
        live.bus->sendOrPub(address, body, handler("second"));
        const std::string destroyed = "abandoned: the event bus client was destroyed";
        if (fromAReplyHandler) {
            QTRY_VERIFY_WITH_TIMEOUT(live.pump() && !live.bus, 15000);
        } else {
            live.bus.reset();
        }
        // The requests end in no fixed order.
        std::vector<std::string> expected{"first " + destroyed, "second " + destroyed};
        if (fromAReplyHandler && outcomes.size() == 2) // the one that replied first
            expected[outcomes[0].starts_with("first") ? 0 : 1] = outcomes[0];
        std::sort(outcomes.begin(), outcomes.end());
        QCOMPARE(outcomes, expected);
        // The client's WebSocket winds down; later events reach nothing.
        for (int i = 0; i < 5; ++i) {
            live.clock->advance(std::chrono::seconds(60));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
        QCOMPARE(outcomes.size(), size_t(2));
    }

    void disconnectEndsTheSession() {
        Live live;
        START_LIVE(live);
        QVERIFY(live.open());
        live.env.takeEvents();
        live.bus->disconnect();
        QCOMPARE(live.env.takeEvents(),
                 (std::vector<std::string>{"disconnected", "connected", "loggedOut"}));
        // The receipt of DISCONNECT closes the bus (the clear above had
        // marked it open again) and, as the stop was asked for, starts no
        // reconnect: no attempt is announced and nothing opens again later.
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && !live.bus->client()->isActive() &&
                                     !live.bus->client()->connected() && !live.bus->isOpen(),
                                 10000);
        QVERIFY(!live.bus->reconnectPending());
        const auto* client = live.bus->client();
        live.clock->advance(std::chrono::seconds(120));
        QCOMPARE(live.env.takeEvents(), std::vector<std::string>{});
        QCOMPARE(live.bus->client(), client);
        QVERIFY(!client->isActive());
        auto after = live.customer();
        QTRY_VERIFY_WITH_TIMEOUT(live.pump() && after->done, 5000);
        QVERIFY(after->failedWith<RequestNotSentError>());
        QVERIFY(!live.bus->reconnectPending());
    }
};

// Runs on a QCoreApplication: the sockets and timers need its event loop, but no display is
// needed.
QTEST_GUILESS_MAIN(TestVertxStompLive)
#include "tst_vertx_stomp_live.moc"
