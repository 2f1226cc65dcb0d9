// The event bus client's own logic over a recording transport: envelopes,
// the size limit, reply handlers, the waiting event, converters, reconnects,
// clear and disconnect.

#include "bus_test_env.h"
#include "core/scheduler.h"
#include "support/log_capture.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/exceptions/websocket_frame_too_large_exception.h"
#include "talvik_api/io/vertx_event_bus.h"

#include <QTest>

using namespace talvik;
using bustest::Env;
using bustest::FakeTransport;

namespace {

// What became of the requests made with `recorder`: an answered one adds to `replies`, one that
// ended without an answer adds to `lost`. Several requests may share one Outcome, and then the
// order shows which ended first.
struct Outcome {
    std::vector<std::string> replies; ///< bodies as JSON text, "none" for a missing body
    std::vector<std::string> lost;    ///< texts of the failures handed to onLost
};

/// Records into `out`, which must outlive the client: a client that goes
/// away ends the requests still waiting, through onLost.
ReplyHandler recorder(Outcome& out) {
    return ReplyHandler(
        [&out](std::optional<zq::JsonObjectV2> body, const ReplyFunction&) {
            out.replies.push_back(body ? body->toString() : "none");
        },
        [&out](std::exception_ptr e) {
            // An exception_ptr can be read only by throwing it again. Failures that do not derive
            // from std::exception would pass on out of this handler.
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                out.lost.push_back(x.what());
            }
        });
}

zq::JsonObjectV2 obj(const char* text) {
    return zq::JsonObjectV2::fromJsonString(std::string_view(text));
}

// Builds an incoming message. The same shape serves for both kinds: with a request's reply address
// it is the answer to that request, with a registered address it is a message for the handlers. It
// has no `sender`; a test that needs one adds it.
zq::JsonObjectV2 reply(const std::string& address, const char* body) {
    zq::JsonObjectV2 m;
    m.set("body", obj(body));
    m.set("address", address);
    return m;
}

// Reads back the address the client made up for a request, which a test needs to answer it. Only
// envelopes of requests with a reply handler carry one.
std::string replyAddressOf(const std::string& envelopeText) {
    return obj(envelopeText.c_str()).getString("replyAddress");
}

using Events = std::vector<std::string>;

} // namespace

class TestVertxEventBus : public QObject {
    Q_OBJECT

private slots:
    void connectOpensTheSocketUrl() {
        Env env;
        FakeTransport bus(env);
        bus.connect("s1");
        QCOMPARE(bus.connects.size(), size_t(1));
        QCOMPARE(bus.connects[0], env.config->socket);
        QCOMPARE(bus.sessionId().value_or("?"), std::string("s1"));
        QCOMPARE(env.takeEvents(), Events{});
    }

    void connectInRestModeAnnouncesAtOnce() {
        Env env;
        env.config->restMode = true;
        zq::test::LogCapture log("VertxEventBus", zq::Level::ALL);
        FakeTransport bus(env);
        bus.connect("s1");
        QVERIFY(bus.connects.empty());
        QCOMPARE(env.takeEvents(), Events{"connected"});
        const std::vector<std::string> banner{
            "**************************************", "**          USING REST API          **",
            "** websocket connection is disabled **", "**************************************"};
        QCOMPARE(log.messages(zq::Level::INFO), banner);
    }

    void requestEnvelopeHasItsMembersInOrder() {
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.sendOrPub("zq.user.persister.get.users", obj(R"({"customer":"c","_lazy":false})"),
                      recorder(out));
        bus.sendOrPub("zq.note", obj("{}"));
        QCOMPARE(bus.sent.size(), size_t(2));
        const std::string uuid = replyAddressOf(bus.sent[0]);
        QCOMPARE(uuid.size(), size_t(36));
        QCOMPARE(
            bus.sent[0],
            R"({"type":"send","address":"zq.user.persister.get.users","body":{"customer":"c","_lazy":false},"sessionId":"s1","replyAddress":")" +
                uuid + R"("})");
        QCOMPARE(bus.sent[1],
                 std::string(R"({"type":"send","address":"zq.note","body":{},"sessionId":"s1"})"));
    }

    void sessionIdIsNullBeforeConnect() {
        Env env;
        FakeTransport bus(env);
        bus.sessionUp();
        bus.sendOrPub("a", obj("{}"));
        QCOMPARE(bus.sent.back(),
                 std::string(R"({"type":"send","address":"a","body":{},"sessionId":null})"));
    }

    void sizeLimit_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("twoByteCharacters");
        QTest::addColumn<bool>("sent");
        QTest::newRow("exactly 512 KiB") << 524288 << false << true;
        QTest::newRow("one byte over") << 524289 << false << false;
        QTest::newRow("300000 two-byte characters") << 0 << true << false;
    }
    void sizeLimit() {
        QFETCH(int, bytes);
        QFETCH(bool, twoByteCharacters);
        QFETCH(bool, sent);
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        const std::string empty =
            R"({"type":"send","address":"a","body":{"p":""},"sessionId":"s1"})";
        std::string pad;
        if (twoByteCharacters) {
            for (int i = 0; i < 300000; ++i)
                pad += "\xC3\xA9"; // é
            bytes = int(empty.size() + pad.size());
        } else {
            pad.assign(size_t(bytes) - empty.size(), 'x');
        }
        zq::JsonObjectV2 body;
        body.set("p", pad);
        if (sent) {
            bus.sendOrPub("a", body);
            QCOMPARE(bus.sent.back().size(), size_t(bytes));
            return;
        }
        try {
            bus.sendOrPub("a", body, recorder(out));
            QFAIL("no exception");
        } catch (const WebsocketFrameTooLargeException& e) {
            QCOMPARE(e.message(), "Message is " + std::to_string(bytes + 36 + 18) +
                                      " bytes. Max length is 524288.");
            QCOMPARE(std::string(e.what()),
                     "WebsocketFrameTooLargeException: message=" + e.message());
        }
        QVERIFY(bus.sent.empty());
        QCOMPARE(bus.outstandingReplies(), size_t(0)); // a refused request does not wait
    }

    void waitingEventFollowsNoneAndOneOutstanding() {
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        env.takeEvents();
        bus.sendOrPub("a", obj("{}"), recorder(out));
        QCOMPARE(env.takeEvents(), Events{"waiting"});
        bus.sendOrPub("b", obj("{}"), recorder(out));
        QCOMPARE(env.takeEvents(), Events{});
        bus.ON_Message(reply(replyAddressOf(bus.sent[0]), R"({"n":1})"));
        QCOMPARE(env.takeEvents(), Events{});
        bus.ON_Message(reply(replyAddressOf(bus.sent[1]), R"({"n":2})"));
        QCOMPARE(env.takeEvents(), Events{"waiting"});
        QCOMPARE(out.replies, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
    }

    void aReplyArrivingTwiceIsHandledOnce() {
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.sendOrPub("a", obj("{}"), recorder(out));
        const std::string address = replyAddressOf(bus.sent[0]);
        bus.ON_Message(reply(address, R"({"status":"ok"})"));
        bus.ON_Message(reply(address, R"({"status":"late"})"));
        QCOMPARE(out.replies, std::vector<std::string>{R"({"status":"ok"})"});
        QCOMPARE(bus.outstandingReplies(), size_t(0));
    }

    void bodyGivenAsTextIsParsedAndMissingBodyIsNone() {
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.sendOrPub("a", obj("{}"), recorder(out));
        bus.sendOrPub("b", obj("{}"), recorder(out));
        zq::JsonObjectV2 text;
        text.set("address", replyAddressOf(bus.sent[0]));
        text.set("body", R"({"x":[1]})");
        bus.ON_Message(text);
        zq::JsonObjectV2 none;
        none.set("address", replyAddressOf(bus.sent[1]));
        bus.ON_Message(none);
        QCOMPARE(out.replies, (std::vector<std::string>{R"({"x":[1]})", "none"}));
    }

    void requestNotSentFailsAtOnce_data() {
        QTest::addColumn<QString>("situation");
        QTest::newRow("not open") << "not open";
        QTest::newRow("held disconnected") << "held disconnected";
        QTest::newRow("REST mode") << "REST mode";
        QTest::newRow("no live transport session") << "dropped";
    }
    void requestNotSentFailsAtOnce() {
        QFETCH(QString, situation);
        Env env;
        env.signIn();
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        if (situation != "not open")
            bus.sessionUp();
        if (situation == "held disconnected")
            bus.disconnect(); // stays open for the transport until its session ends
        if (situation == "REST mode")
            env.config->restMode = true;
        if (situation == "dropped")
            bus.acceptSends = false;
        env.takeEvents();
        const auto sentBefore = bus.sent.size();
        QVERIFY_THROWS_EXCEPTION(RequestNotSentError,
                                 bus.sendOrPub("zq.x", obj("{}"), recorder(out)));
        QCOMPARE(bus.outstandingReplies(), size_t(0));
        QCOMPARE(bus.sent.size(), sentBefore);
        // Without a reply handler nothing waits, so nothing fails.
        bus.sendOrPub("zq.x", obj("{}"));
        QVERIFY(out.replies.empty());
        if (situation == "dropped")
            QCOMPARE(env.takeEvents(), (Events{"waiting", "waiting"})); // one, then none again
    }

    void outstandingRequestsFailWhenCleared_data() {
        QTest::addColumn<bool>("byDisconnect");
        QTest::newRow("new session") << false;
        QTest::newRow("disconnect") << true;
    }
    void outstandingRequestsFailWhenCleared() {
        QFETCH(bool, byDisconnect);
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.sendOrPub("zq.a", obj("{}"), recorder(out));
        const std::string address = replyAddressOf(bus.sent[0]);
        if (byDisconnect)
            bus.disconnect();
        else
            bus.sessionUp();
        QCOMPARE(out.lost.size(), size_t(1));
        QVERIFY2(out.lost[0].find("zq.a") != std::string::npos, out.lost[0].c_str());
        bus.ON_Message(reply(address, "{}")); // the late reply is dropped
        QVERIFY(out.replies.empty());
    }

    // A request waits two minutes for its reply, counted from the last data
    // of that reply when that is later: a large reply still arriving is not
    // cut off, a silent server is, and other replies' data changes nothing.
    void replyTimeout_data() {
        QTest::addColumn<qint64>("dataAtMs"); // -1: no data at all
        QTest::addColumn<bool>("ownReply");   // the data is of this request's reply
        QTest::addColumn<qint64>("failsAtMs");
        QTest::newRow("silent") << qint64(-1) << true << qint64(120000);
        QTest::newRow("its reply's data at 100 s") << qint64(100000) << true << qint64(220000);
        QTest::newRow("another reply's data at 100 s")
            << qint64(100000) << false << qint64(120000);
    }
    void replyTimeout() {
        QFETCH(qint64, dataAtMs);
        QFETCH(bool, ownReply);
        QFETCH(qint64, failsAtMs);
        Env env;
        auto clock = std::make_shared<zq::ManualScheduler>();
        Outcome out;
        Outcome other;
        FakeTransport bus(env, clock);
        bus.connect("s1");
        bus.sessionUp();
        const std::string slow = bus.sendOrPub("zq.slow", obj("{}"), recorder(out));
        const std::string busy = bus.sendOrPub("zq.busy", obj("{}"), recorder(other));
        QVERIFY(!slow.empty() && slow != busy);
        if (dataAtMs >= 0) {
            clock->advance(std::chrono::milliseconds(dataAtMs));
            bus.noteReplyData(ownReply ? slow : busy);
        }
        clock->advance(std::chrono::milliseconds(failsAtMs - 1 - clock->nowMs()));
        QVERIFY(out.lost.empty());
        clock->advance(std::chrono::milliseconds(1));
        QCOMPARE(out.lost.size(), size_t(1));
        QVERIFY2(out.lost[0].find("zq.slow got no reply within 120 s") != std::string::npos,
                 out.lost[0].c_str());
        clock->advance(std::chrono::milliseconds(220000));
        QCOMPARE(bus.outstandingReplies(), size_t(0));
        QCOMPARE(clock->pendingCount(), size_t(0));
    }

    void disconnectWhileOpen() {
        Env env;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        env.takeEvents();
        bus.disconnect();
        QCOMPARE(bus.sent.back(),
                 std::string(R"({"type":"send","address":"/close/","sessionId":"s1"})"));
        QCOMPARE(env.takeEvents(), (Events{"disconnected", "connected", "loggedOut"}));
        QVERIFY(bus.keepDisconnected());
        QVERIFY(!bus.sessionId());
        const auto count = bus.sent.size();
        bus.sendOrPub("a", obj("{}"));
        QCOMPARE(bus.sent.size(), count);
        bus.connect("s2"); // only connect leaves the held state
        QVERIFY(!bus.keepDisconnected());
        QCOMPARE(bus.connects.size(), size_t(2));
    }

    void disconnectNeverConnected() {
        Env env;
        FakeTransport bus(env);
        bus.disconnect();
        QVERIFY(bus.sent.empty());
        QCOMPARE(env.takeEvents(), Events{"loggedOut"});
    }

    void disconnectInRestModeWhileSignedIn() {
        Env env;
        env.config->restMode = true;
        FakeTransport bus(env);
        bus.transportOpen = true; // REST mode counts as open while signed in
        bus.disconnect();
        QCOMPARE(env.takeEvents(), (Events{"disconnected", "connected"}));
    }

    void reconnectDoublesTheDelayThenGivesUp() {
        Env env;
        auto clock = std::make_shared<zq::ManualScheduler>();
        FakeTransport bus(env, clock);
        bus.connect("s1");
        for (int delay : {5, 10, 20, 40}) {
            bus.sessionClosed();
            QCOMPARE(clock->nextDelayMs(), delay * 1000);
            QCOMPARE(env.takeEvents(), Events{"reconnectAttempt"});
            const auto before = bus.connects.size();
            clock->advance(std::chrono::milliseconds(delay * 1000 - 1));
            QCOMPARE(bus.connects.size(), before);
            clock->advance(std::chrono::milliseconds(1));
            QCOMPARE(bus.connects.size(), before + 1);
            QCOMPARE(bus.reconnectPolicy().upcomingDelay(), std::chrono::seconds(delay * 2));
        }
        bus.sessionClosed();
        QCOMPARE(clock->pendingCount(), size_t(0));
        QCOMPARE(env.takeEvents(), (Events{"disconnected", "reconnectFailed", "loggedOut"}));
        QVERIFY(bus.keepDisconnected());
        bus.sessionClosed(); // held disconnected: no more attempts
        QCOMPARE(clock->pendingCount(), size_t(0));
    }

    /// The one state walks the connection's life: connect, session, loss,
    /// retry, a stop while the session winds down, its end, connect again.
    void stateFollowsTheConnection() {
        using S = talvik::VertxEventBus::ConnectionState;
        Env env;
        auto clock = std::make_shared<zq::ManualScheduler>();
        FakeTransport bus(env, clock);
        QCOMPARE(bus.state(), S::Closed);
        bus.connect("s1");
        QCOMPARE(bus.state(), S::Connecting);
        bus.sessionUp();
        QCOMPARE(bus.state(), S::Open);
        bus.sessionClosed();
        QCOMPARE(bus.state(), S::Reconnecting);
        QVERIFY(bus.reconnectPending());
        clock->advance(std::chrono::seconds(5));
        QCOMPARE(bus.state(), S::Connecting);
        bus.sessionUp();
        bus.disconnect();
        QCOMPARE(bus.state(), S::Disconnecting);
        QVERIFY(bus.keepDisconnected());
        QVERIFY(!bus.canSend());
        bus.ON_Closed();
        QCOMPARE(bus.state(), S::Held);
        QVERIFY(bus.keepDisconnected());
        QCOMPARE(clock->pendingCount(), size_t(0));
        bus.connect("s2");
        QCOMPARE(bus.state(), S::Connecting);
        QVERIFY(!bus.keepDisconnected());
    }

    void aSessionInBetweenResetsTheDelay() {
        Env env;
        auto clock = std::make_shared<zq::ManualScheduler>();
        FakeTransport bus(env, clock);
        bus.connect("s1");
        bus.sessionClosed();
        clock->advance(std::chrono::seconds(5));
        bus.sessionClosed();
        QCOMPARE(clock->nextDelayMs(), 10000);
        clock->advance(std::chrono::seconds(10));
        bus.sessionUp();
        bus.sessionClosed();
        QCOMPARE(clock->nextDelayMs(), 5000);
    }

    void disconnectCancelsAPendingReconnect() {
        Env env;
        auto clock = std::make_shared<zq::ManualScheduler>();
        FakeTransport bus(env, clock);
        bus.connect("s1");
        bus.sessionUp();
        bus.transportOpen = false;
        bus.ON_Close();
        QVERIFY(bus.reconnectPending());
        bus.transportOpen = true; // the transport still counts as open
        bus.disconnect();
        QVERIFY(!bus.reconnectPending());
        QCOMPARE(clock->pendingCount(), size_t(0));
    }

    void convertersAndHandlers() {
        Env env;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        std::vector<std::string> got;
        bus.setConverter("zq.user.persister.get", [](const zq::JsonValue& v) {
            return zq::JsonValue("converted:" + (v.isNull() ? std::string("null") : v.text()));
        });
        bus.setConverter("zq.user.persister",
                         [](const zq::JsonValue&) { return zq::JsonValue("wrong"); });
        for (const char* address : {"zq.user.persister.get.users", "zq.user.persister.get.users.x"})
            bus.registerHandler(address,
                                [&got](const zq::JsonValue& v, const ReplyFunction& reply) {
                                    got.push_back(v.text() + (reply ? "+reply" : ""));
                                });
        QCOMPARE(
            bus.sent.back(),
            std::string(
                R"({"type":"register","address":"zq.user.persister.get.users.x","sessionId":"s1"})"));
        bus.ON_Message(reply("zq.user.persister.get.users", R"({"a":1})"));
        bus.ON_Message(reply("zq.user.persister.get.users", R"({"status":"ok"})"));
        bus.ON_Message(reply("zq.user.persister.get.users", R"({"result":{"r":2}})"));
        bus.ON_Message(
            reply("zq.user.persister.get.users.x", R"({"a":1})")); // no converter: cut once only
        QCOMPARE(got,
                 (std::vector<std::string>{R"(converted:{"a":1}+reply)", "converted:null+reply",
                                           R"(converted:{"r":2}+reply)", R"({"a":1})"}));
    }

    void clearUnregistersEveryAddress() {
        Env env;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.registerHandler("zq.events", [](const zq::JsonValue&, const ReplyFunction&) {});
        bus.doClear();
        QCOMPARE(bus.sent.back(),
                 std::string(R"({"type":"unregister","address":"zq.events","sessionId":"s1"})"));
        bus.ON_Message(reply("zq.events", "{}")); // no handler any more: taken as a stray reply
    }

    void replyFunctionAnswersTheSender() {
        Env env;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.registerHandler("zq.ask", [](const zq::JsonValue&, const ReplyFunction& reply) {
            reply(obj(R"({"answer":42})"), {});
        });
        zq::JsonObjectV2 m = reply("zq.ask", "{}");
        m.set("sender", "back.here");
        bus.ON_Message(m);
        QCOMPARE(
            bus.sent.back(),
            std::string(
                R"({"type":"send","address":"back.here","body":{"answer":42},"sessionId":"s1"})"));
    }

    // A handler may keep the reply function it was given; once the client is
    // gone, calling it does nothing (it must not reach the freed client).
    void aReplyFunctionKeptPastTheClientDoesNothing() {
        Env env;
        auto bus = std::make_unique<FakeTransport>(env);
        bus->connect("s1");
        bus->sessionUp();
        ReplyFunction kept;
        bus->registerHandler("zq.ask",
                             [&kept](const zq::JsonValue&, const ReplyFunction& r) { kept = r; });
        zq::JsonObjectV2 m = reply("zq.ask", "{}");
        m.set("sender", "back.here");
        bus->ON_Message(m);
        QVERIFY(bool(kept));
        const auto sent = bus->sent.size();
        kept(obj(R"({"answer":1})"), {});
        QCOMPARE(bus->sent.size(), sent + 1); // alive: it answers
        bus.reset();
        Outcome out;
        kept(obj(R"({"answer":2})"), recorder(out));
        QVERIFY(out.replies.empty() && out.lost.empty());
    }

    void failingHandlersAreReportedAndTheRestStillRun() {
        Env env;
        env.signIn("user-7");
        env.user->setCustomerId("cust-3");
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        int second = 0;
        bus.registerHandler("zq.h", [](const zq::JsonValue&, const ReplyFunction&) {
            throw std::runtime_error("handler <broke>");
        });
        bus.registerHandler("zq.h",
                            [&second](const zq::JsonValue&, const ReplyFunction&) { ++second; });
        env.takeEvents();
        bus.ON_Message(reply("zq.h", R"({"k":"v"})"));
        QCOMPARE(second, 1);
        QCOMPARE(env.reports, std::vector<std::string>{"#1\n\n\nBody (9 bytes): {\"k\":\"v\"}\n"});

        bus.sendOrPub("zq.req", obj("{}"),
                      ReplyHandler([](std::optional<zq::JsonObjectV2>, const ReplyFunction&) {
                          throw std::runtime_error("reply <handler> broke");
                      }));
        bus.ON_Message(reply(replyAddressOf(bus.sent.back()), R"({"status":"ok"})"));
        QCOMPARE(env.reports.size(), size_t(2));
        QCOMPARE(
            env.reports[1],
            std::string("#2\n\n\n[FAIL] zq.req\n\n\n[BODY] (15 bytes): {\"status\":\"ok\"}\n"));
        const Events events = env.takeEvents();
        QCOMPARE(std::count(events.begin(), events.end(), "fatal"), 2);
    }

    void messagesAreIgnoredInRestMode() {
        Env env;
        Outcome out;
        FakeTransport bus(env);
        bus.connect("s1");
        bus.sessionUp();
        bus.sendOrPub("a", obj("{}"), recorder(out));
        env.config->restMode = true;
        bus.ON_Message(reply(replyAddressOf(bus.sent[0]), "{}"));
        QVERIFY(out.replies.empty());
        QCOMPARE(bus.outstandingReplies(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestVertxEventBus)
#include "tst_vertx_event_bus.moc"
