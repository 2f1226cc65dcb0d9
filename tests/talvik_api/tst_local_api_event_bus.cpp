/*
 * Checks an event bus that queues what is published and runs the handlers later, from the event
 * loop. Most tests subscribe handlers that write to a string list, fire events, then call
 * deliver() to run the queue by hand and compare the list. Much of the attention goes to the gap
 * between publishing and delivery, when a subscription can be replaced or cancelled and its owner
 * or the bus can go away. Log records and fatal-error reports are collected as results too. The
 * root log level and the service registry are shared by the whole process, so cleanup() resets
 * them after each test.
 */
#include "core/logger.h"
#include "core/service_registry.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

using namespace talvik;

namespace {

// Collects log records for as long as it lives. The listener holds this object's address, so an
// instance must stay where it was made and not be copied.
struct Records {
    std::vector<zq::LogRecord> list;
    zq::Logger::ListenerId id;
    // `list` is declared before `id`, so it already exists when the listener is registered and the
    // first record can arrive.
    Records() : id(zq::Logger::onRecord([this](const zq::LogRecord& r) { list.push_back(r); })) {}
    ~Records() { zq::Logger::removeListener(id); }
    // Filters by logger name as well as level, so lines that other components write do not disturb
    // the counts in the tests.
    QStringList messages(const zq::Level& level) const {
        QStringList out;
        for (const auto& r : list)
            if (r.level == level && r.loggerName == "LocalEventBus")
                out << QString::fromStdString(r.message);
        return out;
    }
};

/// Runs the deliveries that are waiting on the event loop.
void deliver() {
    // Runs the queued calls of this thread before it returns, for any receiver. Posted events of
    // other types stay where they are.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// A plain owner, which serves the bus as half of a subscription's key. Its end gives no signal, so
// such a subscription lasts until it is disconnected or the bus goes.
struct Owner {
    QStringList* log;
};

// An owner whose destruction the bus can notice, because it is a QObject.
class QOwner : public QObject {};

} // namespace

class TestLocalApiEventBus : public QObject {
    Q_OBJECT
private slots:
    // The last step empties the queue, so that a delivery left over from one test cannot run in
    // the middle of the next.
    void cleanup() {
        zq::Logger::setRootLevel(zq::Level::INFO);
        zq::ServiceRegistry::instance().resetForTesting();
        deliver();
    }

    // "step done" comes first because firing only queues. The disconnected event is fired on both
    // sides of the connected one, so the result shows that order holds across event types and that
    // equal events are not merged.
    void deliversAfterThePublishingStepInOrder() {
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        auto& ws = bus.webSocketEventHandling();
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "connected"; });
        ws.OnWebSocketDisconnected(
            &owner, "EB_WebSocketDisconnected",
            [&](const WebSocketDisconnectedEvent&) { log << "disconnected"; });
        ws.FireWebSocketDisconnected();
        ws.FireWebSocketConnected();
        ws.FireWebSocketDisconnected();
        log << "step done";
        deliver();
        QCOMPARE(log, (QStringList{"step done", "disconnected", "connected", "disconnected"}));
    }

    // The events are fired in another order than the handlers were subscribed, so an event that
    // reached a wrong handler, or deliveries sorted by subscription, would change the list.
    void eachTypeReachesOnlyItsSubscribers() {
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        bus.connect<WebSocketConnectedEvent>(&owner, "connected", [&] { log << "connected"; });
        bus.connect<WebSocketDisconnectedEvent>(&owner, "disconnected",
                                                [&] { log << "disconnected"; });
        bus.connect<WebSocketReconnectAttemptEvent>(&owner, "attempt", [&] { log << "attempt"; });
        bus.connect<WebSocketReconnectFailedEvent>(&owner, "failed", [&] { log << "failed"; });
        bus.connect<UserLoggedOutEvent>(&owner, "loggedOut", [&] { log << "loggedOut"; });
        bus.connect<VertxEventBusWaitingEvent>(&owner, "waiting", [&] { log << "waiting"; });
        bus.connect<FatalErrorEvent>(&owner, "fatal", [&] { log << "fatal"; });
        bus.vertxEventBusWaitingEventHandling().FireVertxEventBusWaiting();
        bus.webSocketEventHandling().FireWebSocketReconnectFailed();
        bus.userEventHandling().FireUserLoggedOut();
        bus.webSocketEventHandling().FireWebSocketReconnectAttempt();
        bus.errorEventHandling().FireFatalError("title", "text");
        bus.webSocketEventHandling().FireWebSocketConnected();
        deliver();
        QCOMPARE(log,
                 (QStringList{"waiting", "failed", "loggedOut", "attempt", "fatal", "connected"}));
    }

    void publishingWithoutSubscribersDoesNothing() {
        LocalApiEventBus bus;
        bus.userEventHandling().FireUserLoggedOut();
        deliver();
        QCOMPARE(bus.listenerCount(), 0u);
    }

    // A subscription is identified by owner and handler name together. Changing either one, as the
    // third and fourth calls do, adds a subscription; only the second call replaces one.
    void samePairAgainReplacesTheSubscription() {
        zq::Logger::setRootLevel(zq::Level::ALL);
        Records records;
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        Owner other{&log};
        auto& ws = bus.webSocketEventHandling();
        auto first =
            ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "first"; });
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "second"; });
        ws.OnWebSocketConnected(&owner, "EB_Other", [&] { log << "other handler"; });
        ws.OnWebSocketConnected(&other, "EB_WebSocketConnected", [&] { log << "other owner"; });
        // The handle of the replaced subscription stays valid to ask, and tells its holder that it
        // has ended.
        QVERIFY(!first->isActive());
        QCOMPARE(bus.listenerCount(), 3u);
        ws.FireWebSocketConnected();
        deliver();
        QCOMPARE(log, (QStringList{"second", "other handler", "other owner"}));
        const auto warnings = records.messages(zq::Level::WARNING);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].endsWith(" already listens to EB_WebSocketConnected"),
                 qPrintable(warnings[0]));
        // Only the end of the type name and the start of the address are compared, since compilers
        // spell the unnamed namespace in front of it differently.
        QVERIFY2(warnings[0].contains("::Owner@0x"), qPrintable(warnings[0]));
    }

    // An event belongs to the subscriptions that existed when it was published. The first one was
    // meant for the old handler, which is gone by delivery, so it reaches nobody; if delivery
    // looked up the current handlers, "new" would appear twice.
    void replacedBeforeDeliveryOnlyTheNewOneRuns() {
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        auto& ws = bus.webSocketEventHandling();
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "old"; });
        ws.FireWebSocketConnected();
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "new"; });
        ws.FireWebSocketConnected();
        deliver();
        // The first event was published while only the old one listened.
        QCOMPARE(log, QStringList{"new"});
    }

    // Disconnecting also withdraws a delivery that is already queued, but just for that handler
    // name: the same owner's other subscription still gets its event.
    void unsubscribedBeforeDeliveryGetsNothing() {
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        auto& ws = bus.webSocketEventHandling();
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "connected"; });
        ws.OnWebSocketDisconnected(&owner, "EB_WebSocketDisconnected",
                                   [&] { log << "disconnected"; });
        ws.FireWebSocketConnected();
        ws.FireWebSocketDisconnected();
        bus.disconnect(&owner, "EB_WebSocketConnected");
        deliver();
        QCOMPARE(log, QStringList{"disconnected"});
    }

    // The first handler cancels the second while the same event is being delivered. The bus
    // therefore has to check each subscription right before calling it, and to cope with its
    // subscriptions changing during the round.
    void handlerMayUnsubscribeALaterOne() {
        LocalApiEventBus bus;
        QStringList log;
        Owner a{&log}, b{&log};
        auto& ws = bus.webSocketEventHandling();
        ws.OnWebSocketConnected(&a, "h", [&] {
            log << "a";
            bus.disconnect(&b, "h");
        });
        ws.OnWebSocketConnected(&b, "h", [&] { log << "b"; });
        ws.FireWebSocketConnected();
        deliver();
        QCOMPARE(log, QStringList{"a"});
    }

    // When the disconnected handler fires its own event, "late" and one connected event are
    // already waiting. The new event goes behind them, which gives disconnected, late, connected,
    // connected; a direct call would have put a connected before "late".
    void eventFromAHandlerComesAfterTheWaitingOnes() {
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        auto& ws = bus.webSocketEventHandling();
        ws.OnWebSocketDisconnected(&owner, "EB_WebSocketDisconnected", [&] {
            log << "disconnected";
            ws.FireWebSocketConnected();
        });
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "connected"; });
        bus.userEventHandling().FireUserLoggedOut();
        ws.FireWebSocketDisconnected();
        bus.connect<UserLoggedOutEvent>(&owner, "late", [&] { log << "late"; });
        bus.userEventHandling().FireUserLoggedOut();
        ws.FireWebSocketConnected();
        // Keeps the event loop turning until all four entries are in, which includes the event
        // published during delivery.
        QTRY_COMPARE_WITH_TIMEOUT(log.size(), 4, 2000);
        // "late" subscribed after the first logged-out event, so it sees the second only.
        QCOMPARE(log, (QStringList{"disconnected", "late", "connected", "connected"}));
    }

    // The handler that throws is subscribed first, so the second entry proves that the round went
    // on after the exception.
    void failingHandlerIsLoggedAndOthersStillRun() {
        Records records;
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        auto& ws = bus.webSocketEventHandling();
        ws.OnWebSocketConnected(&owner, "EB_Throws",
                                [&]() -> void { throw std::runtime_error("boom"); });
        ws.OnWebSocketConnected(&owner, "EB_WebSocketConnected", [&] { log << "connected"; });
        ws.FireWebSocketConnected(); // does not throw
        deliver();
        QCOMPARE(log, QStringList{"connected"});
        bool logged = false;
        // The exception's text is looked for in the record's error field, not in its message.
        for (const auto& r : records.list)
            logged |= r.level == zq::Level::SEVERE && r.error == "boom";
        QVERIFY(logged);
    }

    void qobjectOwnerEndsItsSubscriptions() {
        LocalApiEventBus bus;
        QStringList log;
        auto owner = std::make_unique<QOwner>();
        bus.webSocketEventHandling().OnWebSocketConnected(owner.get(), "EB_WebSocketConnected",
                                                          [&] { log << "connected"; });
        bus.webSocketEventHandling().FireWebSocketConnected();
        // The owner dies with an event still queued. The handler must stay silent, and the count
        // of 0 below shows that the subscription was removed and not merely skipped.
        owner.reset();
        deliver();
        QVERIFY(log.isEmpty());
        QCOMPARE(bus.listenerCount(), 0u);
    }

    // The inner block destroys the bus while a delivery is waiting, so the queued call must not
    // reach into the bus any more. The owner and the list outlive it, which leaves the bus as the
    // only thing gone.
    void busGoneBeforeDelivery() {
        QStringList log;
        Owner owner{&log};
        {
            LocalApiEventBus bus;
            bus.webSocketEventHandling().OnWebSocketConnected(&owner, "h", [&] { log << "x"; });
            bus.webSocketEventHandling().FireWebSocketConnected();
        }
        deliver();
        QVERIFY(log.isEmpty());
    }

    void disconnectTwiceLogsAndCounts() {
        // The lines checked here are logged at FINEST, which the usual INFO level would drop.
        zq::Logger::setRootLevel(zq::Level::ALL);
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        bus.webSocketEventHandling().OnWebSocketConnected(&owner, "EB_WebSocketConnected", [] {});
        // Created after subscribing, so that the records begin with the first disconnect.
        Records records;
        bus.disconnect(&owner, "EB_WebSocketConnected");
        bus.disconnect(&owner, "EB_WebSocketConnected");
        const auto lines = records.messages(zq::Level::FINEST);
        // Each disconnect writes two lines, what it did and the count left, even when there was
        // nothing to cancel.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[0].startsWith("## Cancelling listener for "));
        // Takes the key from the first line instead of spelling out its format; the second
        // disconnect must then name exactly the same key.
        const QString key = lines[0].mid(QString("## Cancelling listener for ").size());
        QVERIFY(!key.isEmpty());
        QCOMPARE(lines[1], QString("## listener count: 0"));
        QCOMPARE(lines[2], "## No handler stored for " + key);
        QCOMPARE(lines[3], QString("## listener count: 0"));
    }

    void safeString_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("safe");
        QTest::newRow("angle brackets") << "<b>" << QString::fromUtf16(u"\u00abb\u00bb");
        QTest::newRow("none") << "plain & simple"
                              << "plain & simple";
        QTest::newRow("empty") << ""
                               << "";
        // Each bracket is replaced on its own, with no attempt to pair them, so doubled brackets
        // give doubled quotation marks.
        QTest::newRow("nested") << "a<<b>>" << QString::fromUtf16(u"a\u00ab\u00abb\u00bb\u00bb");
    }
    void safeString() {
        QFETCH(QString, text);
        QFETCH(QString, safe);
        QCOMPARE(QString::fromStdString(ErrorEventHandling::safeString(text.toStdString())), safe);
    }

    // The reporter is called inside FireFatalError() while the event is queued like any other. Two
    // calls in a row therefore give both reports before both events.
    void fatalErrorReportsAndThenPublishes() {
        auto model = std::make_shared<ZQApiUserModel>();
        model->setUserId("u-7");
        model->setCustomerId("c-3");
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        std::vector<FatalErrorReport> reports;
        bus.errorEventHandling().setReporter(
            [&](const FatalErrorReport& report) {
                reports.push_back(report);
                log << "reported";
            },
            model);
        bus.connect<FatalErrorEvent>(&owner, "fatal", [&] { log << "event"; });
        bus.errorEventHandling().FireFatalError("The title", "abc");
        bus.errorEventHandling().FireFatalError("t", "at <Handler>\n#1 frame");
        deliver();
        QCOMPARE(log, (QStringList{"reported", "reported", "event", "event"}));
        QCOMPARE(reports.size(), 2u);
        // The reporter gets the ids from the user model that was passed to setReporter() along
        // with it.
        QCOMPARE(reports[0].user, std::string("u-7"));
        QCOMPARE(reports[0].customer, std::string("c-3"));
        QCOMPARE(reports[0].message, std::string("abc\n"));
        // Brackets are replaced and one line end is added at the very end; the line break inside
        // the text stays as it is.
        QCOMPARE(reports[1].message, std::string("at \u00abHandler\u00bb\n#1 frame\n"));
    }

    void fatalErrorWithoutModelOrReporter() {
        LocalApiEventBus bus;
        QStringList log;
        Owner owner{&log};
        bus.connect<FatalErrorEvent>(&owner, "fatal", [&] { log << "event"; });
        // Fired before a reporter is set: the event is still published, and the single report
        // counted below shows that this error is not kept to be reported later.
        bus.errorEventHandling().FireFatalError("title", "no reporter yet");
        std::vector<FatalErrorReport> reports;
        bus.errorEventHandling().setReporter([&](const FatalErrorReport& report) {
            reports.push_back(report);
            // Thrown after the report has been stored, so the test sees both that the reporter was
            // called and that its failure did not stop the event.
            throw std::runtime_error("the server is down");
        });
        bus.errorEventHandling().FireFatalError("title", "xyz");
        deliver();
        QCOMPARE(log, (QStringList{"event", "event"})); // a failing report still publishes
        QCOMPARE(reports.size(), 1u);
        // Without a model the report still goes out, with both ids empty.
        QCOMPARE(reports[0].user, std::string());
        QCOMPARE(reports[0].customer, std::string());
        QCOMPARE(reports[0].message, std::string("xyz\n"));
    }
};

// The application object that this main creates provides the event loop on which the bus's
// deliveries wait.
QTEST_GUILESS_MAIN(TestLocalApiEventBus)
#include "tst_local_api_event_bus.moc"
