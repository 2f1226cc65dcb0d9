// The request dispatch over both roads, and the typed service operations:
// which road a request takes, what goes on the wire, and how each kind of
// reply completes or fails the operation.

#include "bus_test_env.h"
#include "support/log_capture.h"
#include "talvik_api/api/http.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/exceptions/request_errors.h"
#include "talvik_api/services/authentication_service.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

using namespace talvik;
using bustest::Env;
using bustest::FakeHttpServer;
using bustest::FakeTransport;

namespace {

// The view is built from a C string, so the text ends at the first zero byte.
zq::JsonObjectV2 obj(const char* text) {
    return zq::JsonObjectV2::fromJsonString(std::string_view(text));
}

/// A fake HTTP server as the REST gateway, an open event bus client over a
/// recording transport, and a facade over both.
struct Fixture {
    // The order of these members matters. The bus is built from env, and the facade from
    // context(), which reads both env and bus, so a member moved above what it needs would use an
    // object not yet constructed.
    Env env;
    FakeHttpServer http;
    std::shared_ptr<FakeTransport> bus = std::make_shared<FakeTransport>(env);
    std::shared_ptr<Talvik> talvik = std::make_shared<Talvik>(context());

    Fixture() {
        // The facade already exists when this address is set, and tests change the configuration
        // later still. It works because the configuration is read when a request is made, not when
        // the facade is built.
        env.config->rest = http.url();
        env.signIn();
        // Connecting comes first and the session is brought up after it; from then on a test can
        // send at once. requestsNotSentOrAbandonedFail takes the bus down again.
        bus->connect("s1");
        bus->sessionUp();
    }

    /// What the requests of a test go through.
    ClientContext context() const { return env.context(bus); }

    /// Answers the latest request sent over the event bus with `body`.
    void replyOverBus(const zq::JsonObjectV2& body) {
        // A request carries the reply address it listens on, so the answer is a message sent to
        // that address. At least one request must have been sent, and with several waiting it is
        // the last one that gets the answer.
        zq::JsonObjectV2 message;
        message.set("address", obj(bus->sent.back().c_str()).getString("replyAddress"));
        message.set("body", body);
        // The message is handed straight to the client as if the server had sent it. The waiting
        // coroutine may resume later from the event loop, so callers still wait for run->done.
        bus->ON_Message(message);
    }
};

/// Reads past each element of a streamed array.
struct SkipElements : zq::json::ArrayElementConsumer {
    // Nothing is kept between elements, so a new attempt has nothing to forget.
    void restart() override {}
    void element(zq::json::ElementReader& reader) override { reader.skipValue(); }
};

// The parameters shared by most requests here. The expected text in restWireFormat and the
// "customer" row of operations_data are written for this name, so changing it means changing them
// too.
CustomerPersisterGetCustomerByNameParameters zelv() {
    CustomerPersisterGetCustomerByNameParameters p;
    p.setName("ZELV");
    return p;
}

} // namespace

// A slot that sends requests builds its own Fixture, starts the request with bustest::start and
// lets the event loop run until run->done. The value and the error of a run mean something only
// after that, which is why the waits come before the checks.
class TestRequestDispatch : public QObject {
    Q_OBJECT

private slots:
    void roadFollowsTheSwitches_data() {
        QTest::addColumn<bool>("useRestApi");
        QTest::addColumn<bool>("forceRest");
        QTest::addColumn<bool>("overRest");
        // The four rows are the whole truth table: REST is taken when either switch is on, and the
        // event bus only when both are off.
        QTest::newRow("event bus") << false << false << false;
        QTest::newRow("REST mode") << true << false << true;
        QTest::newRow("forced") << false << true << true;
        QTest::newRow("forced in REST mode") << true << true << true;
    }
    void roadFollowsTheSwitches() {
        QFETCH(bool, useRestApi);
        QFETCH(bool, forceRest);
        QFETCH(bool, overRest);
        Fixture f;
        f.env.config->restMode = useRestApi;
        // Messages are counted from here, so whatever opening the bus may have sent does not
        // disturb the comparison.
        const auto sentBefore = f.bus->sent.size();
        auto run = bustest::start(
            vertxRequest(f.context(), "zq.customer.persister.get.customer.by.name", zelv(),
                         CustomerPersisterGetCustomerByNameResult(), forceRest));
        // Nothing answers on the fake bus by itself, so the test plays the server. The count is
        // checked without waiting: the request must be on the bus by the time start returns. Over
        // REST the fake server answers.
        if (!overRest) {
            QCOMPARE(f.bus->sent.size(), sentBefore + 1);
            f.replyOverBus(obj(R"({"status":"ok","result":{"@rid":"r12"}})"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY2(!run->error, run->errorText().c_str());
        // The other road is counted as well, so a request that went out on both would fail the
        // test.
        QCOMPARE(f.http.requests.size(), size_t(overRest ? 1 : 0));
        if (overRest)
            QCOMPARE(f.bus->sent.size(), sentBefore);
        else
            QCOMPARE(run->value->recordId(), std::string("r12"));
    }

    void restWireFormat() {
        Fixture f;
        f.env.config->restMode = true;
        // Goes through the facade rather than vertxRequest, so the address and the parameters are
        // those a real caller would send.
        auto run = bustest::start(f.talvik->CustomerPersister().GetCustomerByName(zelv()));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QCOMPARE(f.http.requests.size(), size_t(1));
        const QByteArray request = f.http.requests[0];
        // The session identifier is the last part of the path, which is why error texts must not
        // quote the URL (see refusedConnectionFailsTheRequest).
        QVERIFY2(request.startsWith("POST /rest/s1 HTTP/1.1\r\n"), request.constData());
        // The leading line break ties the match to the start of a header line.
        QVERIFY(request.contains(
            "\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"));
        // The blank line in front shows that these two form fields are the whole body. The colon
        // after "base64" travels as %3A, and the Base64 text is the parameters' JSON. That JSON is
        // 15 bytes long, which makes 20 characters and no padding to escape.
        QVERIFY(request.endsWith("\r\n\r\naddress=zq.customer.persister.get.customer.by.name&data="
                                 "base64%3AeyJuYW1lIjoiWkVMViJ9"));
    }

    void emptySessionIdEndsTheUrlInRest() {
        Fixture f;
        f.env.user->setSessionId("");
        auto run = bustest::start(vertxRequest(f.context(), "a", zelv(),
                                               CustomerPersisterGetCustomerByNameResult(), true));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        // The slash after "rest" stays, with nothing between it and the protocol version.
        QVERIFY(f.http.requests.at(0).startsWith("POST /rest/ HTTP/1.1\r\n"));
    }

    void replies_data() {
        QTest::addColumn<bool>("overRest");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("outcome"); // "ok", "error", "missing result", "type"
        QTest::addColumn<QByteArray>("json"); // result json, or the ErrorResult's json
        // The rows in this loop run on both roads with the same expectation, so a caller need not
        // know which road its request took.
        for (bool rest : {false, true}) {
            const char* road = rest ? "REST: " : "bus: ";
            // Returns the row with its first column already filled in; the callers below go on
            // with the second.
            auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow((QByteArray(road) + name).constData()) << rest;
            };
            // For "ok" the last column is the result member alone, while for "error" it is the
            // whole reply, because ErrorResult keeps everything the server said.
            row("ok") << QByteArray(R"({"status":"ok","result":{"@rid":"r1"}})") << "ok"
                      << QByteArray(R"({"@rid":"r1"})");
            row("error") << QByteArray(R"({"status":"error","message":"x"})") << "error"
                         << QByteArray(R"({"status":"error","message":"x"})");
            // The status is compared exactly, without folding case or trimming. Anything but "ok"
            // is a refusal, even with a result beside it.
            row("upper-case OK") << QByteArray(R"({"status":"OK","result":{}})") << "error"
                                 << QByteArray(R"({"status":"OK","result":{}})");
            row("space before ok") << QByteArray(R"({"status":" ok","result":{}})") << "error"
                                   << QByteArray(R"({"status":" ok","result":{}})");
            // A status of the wrong type counts as a refusal too, not as a type error.
            row("status not a text")
                << QByteArray(R"({"status":1})") << "error" << QByteArray(R"({"status":1})");
            row("no status") << QByteArray(R"({"result":{}})") << "error"
                             << QByteArray(R"({"result":{}})");
            // With status "ok" but no object to take as the result, the request fails with an
            // error of its own kind. The last column is not looked at for this outcome.
            row("ok without result")
                << QByteArray(R"({"status":"ok"})") << "missing result" << QByteArray();
            row("ok with a list as result") << QByteArray(R"({"status":"ok","result":[1]})")
                                            << "missing result" << QByteArray();
        }
        // The rows from here on need raw bytes, which only the REST road has: a bus reply is
        // already a parsed object. Text that is not JSON is read as an empty object, which has no
        // status and so becomes a refusal.
        QTest::newRow("REST: not JSON")
            << true << QByteArray("<html>oops</html>") << "error" << QByteArray("{}");
        QTest::newRow("REST: empty body") << true << QByteArray() << "error" << QByteArray("{}");
        // Valid JSON that is not an object is a type error, unlike text that cannot be parsed at
        // all.
        QTest::newRow("REST: a JSON array")
            << true << QByteArray("[1,2]") << "type" << QByteArray();
        QTest::newRow("REST: a single value") << true << QByteArray("5") << "type" << QByteArray();
        // A reply held whole that runs into a limit fails naming it, not as
        // a refusal without an answer.
        QByteArray empties = R"({"status":"ok","result":{},"pad":[)";
        // The text comes to 34 + 1500000 * 3 + 4 = 4500038 bytes, well under the 8 MiB a reply
        // body may have, so the transport takes it. It is the parsed form that grows too large:
        // 128 MiB are used up once an empty object costs about 90 bytes.
        for (int i = 0; i < 1500000; ++i)
            empties += "{},";
        empties += "{}]}";
        // For "unreadable" the last column is the start of the reason. It stops before the byte
        // position here, so the test does not depend on exactly where the limit is met.
        QTest::newRow("REST: 4.5 MB of {}")
            << true << empties << "unreadable"
            << QByteArray("JSON text that takes more than 128 MiB to hold at byte ");
        // The position follows from the text. The 24 bytes before the first bracket put it at byte
        // 24, and the outer object is level 1, so the 1024th bracket opens level 1025, at byte 24
        // + 1023 = 1047. The status "error" read earlier does not turn this into a refusal.
        QTest::newRow("REST: an error nested past the limit")
            << true
            << R"({"status":"error","pad":)" + QByteArray(1100, '[') + QByteArray(1100, ']') + "}"
            << "unreadable" << QByteArray("Nested deeper than 1024 levels at byte 1047");
    }
    void replies() {
        QFETCH(bool, overRest);
        QFETCH(QByteArray, reply);
        QFETCH(QString, outcome);
        QFETCH(QByteArray, json);
        Fixture f;
        f.http.body = reply;
        // Deliberately not a JSON type: over REST the body alone decides, so the "ok" rows must
        // succeed under this header too.
        f.http.contentType = "text/html; charset=utf-8";
        // Kept in a variable so that the test can look at the caller's object after the request,
        // on success and on failure.
        CustomerPersisterGetCustomerByNameResult result;
        auto run = bustest::start(vertxRequest(f.context(), "zq.c", zelv(), result, overRest));
        if (!overRest)
            f.replyOverBus(obj(reply.constData()));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        if (outcome == "ok") {
            QVERIFY2(!run->error, run->errorText().c_str());
            QVERIFY(run->value->json.isSameInstance(result.json)); // the caller's own object
            // The request was given a copy of the result, yet the caller's own shows the reply:
            // copies share one JSON object, and the reply is filled into it rather than put in its
            // place.
            QCOMPARE(QByteArray::fromStdString(result.json.toString()), json);
        } else if (outcome == "error") {
            QVERIFY2(run->failedWith<ErrorResult>(), run->errorText().c_str());
            // failedWith tells only the type. The JSON inside the error can be reached by throwing
            // it again and catching it.
            try {
                std::rethrow_exception(run->error);
            } catch (const ErrorResult& e) {
                QCOMPARE(QByteArray::fromStdString(e.json.toString()), json);
            }
        } else if (outcome == "unreadable") {
            // The second half matters: an ErrorResult would tell the caller that the server had
            // refused, when in truth its answer could not be read.
            QVERIFY2(run->failedWith<zq::Error>() && !run->failedWith<ErrorResult>(),
                     run->errorText().c_str());
            QVERIFY2(run->errorText().starts_with("The reply to zq.c could not be read: " +
                                                  json.toStdString()),
                     run->errorText().c_str());
        } else if (outcome == "missing result") {
            QVERIFY2(run->failedWith<MissingResultError>(), run->errorText().c_str());
            // The caller's object must stay empty, also when the result was a list: nothing is
            // filled in before the result is known to be usable.
            QCOMPARE(result.json.toString(), std::string("{}"));
        } else {
            QVERIFY2(run->failedWith<zq::JsonTypeError>(), run->errorText().c_str());
        }
    }

    void http500WithAnOkBodyIsSuccess() {
        Fixture f;
        // The HTTP status is not what decides. A body that says "ok" is a success even under a
        // 500.
        f.http.status = 500;
        f.http.body = R"({"status":"ok","result":{"a":1}})";
        auto run = bustest::start(vertxRequest(f.context(), "zq.c", zelv(),
                                               CustomerPersisterGetCustomerByNameResult(), true));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY2(!run->error, run->errorText().c_str());
        QCOMPARE(run->value->json.getInteger("a"), 1);
    }

    // A body shorter than its Content-Length, then a close: a transport
    // failure, not a reply (whatever the part that arrived says). With 100
    // GiB announced the client must not try to reserve what the header
    // claims (which ended the process): more than a reply body may hold, it
    // is refused at once. A reply held whole may hold a few MiB, the users
    // list as much as any reply. A body without a length that the close cut
    // short, or a chunked one cut inside its chunks, is a lost connection
    // too, read whole or as it arrives; only what is whole is a reply.
    void bodyCutShortIsATransportFailure_data() {
        QTest::addColumn<qint64>("announced"); ///< -1: the body's own length
        // The address matters because the size limit depends on it: 4 GiB for the users list, 8
        // MiB for the other address used here.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("withoutLength");
        QTest::addColumn<QByteArray>("extraHeaders");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<QString>("failure");     ///< empty: not a lost connection
        QTest::addColumn<bool>("lostConnection"); ///< worth trying again on a new connection
        const QString users = internal::UserPersister::kGetUsers;
        const QByteArray whole = R"({"status":"ok","result":{}})";
        // Not raw strings: moc counts the braces in them.
        const QByteArray cut = "{\"status\":\"ok\",\"result\":{\"name\":\"Zo";
        const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
        // The body is 27 bytes long, so with 40 announced 13 are missing when the connection
        // closes.
        QTest::newRow("a few bytes missing") << qint64(40) << "zq.c" << false << QByteArray()
                                             << whole << false << "before the reply was complete"
                                             << true;
        // The cast comes before the shift because 100 << 30 does not fit in an int.
        QTest::newRow("100 GiB announced") << (qint64(100) << 30) << "zq.c" << false << QByteArray()
                                           << whole << false
                                           << "failed: a reply body larger than 8 MiB" << false;
        // Refused from the header alone, though just 27 bytes follow. It is not a lost connection,
        // since another attempt would meet the same limit.
        QTest::newRow("9 MiB announced") << (qint64(9) << 20) << "zq.c" << false << QByteArray()
                                         << whole << false
                                         << "failed: a reply body larger than 8 MiB" << false;
        // The same header is below the limit of the users list, so the reply is read and the early
        // close is what ends it.
        QTest::newRow("9 MiB announced for the users list")
            << (qint64(9) << 20) << users << false << QByteArray() << whole << false
            << "before the reply was complete" << true;
        QTest::newRow("100 GiB announced for the users list")
            << (qint64(100) << 30) << users << false << QByteArray() << whole << false
            << "failed: a reply body larger than 4 GiB" << false;
        // The same replies are read whole and as a stream, and both ways must judge them alike.
        for (bool streamed : {false, true}) {
            const char* how = streamed ? "streamed" : "whole";
            QTest::addRow("no length, cut inside a string, %s", how)
                << qint64(-1) << "zq.c" << true << QByteArray() << cut << streamed
                << "before the reply was complete" << true;
            // Every token here is complete, and only the missing end of the object shows that more
            // was to come.
            QTest::addRow("no length, cut after a member, %s", how)
                << qint64(-1) << "zq.c" << true << QByteArray()
                << QByteArray("{\"status\":\"ok\",") << streamed
                << "before the reply was complete" << true;
            // The wrong closing bracket cannot be mended by more bytes, so this is malformed and
            // not cut short. It fails, but a new connection would not help.
            QTest::addRow("no length, not JSON before its end, %s", how)
                << qint64(-1) << "zq.c" << true << QByteArray()
                << QByteArray("{\"status\":\"ok\"]") << streamed << "" << false;
            // Without a length the close is the normal end of the body, so complete JSON is the
            // sign that nothing is missing.
            QTest::addRow("no length, whole, %s", how)
                << qint64(-1) << "zq.c" << true << QByteArray() << whole << streamed << "" << false;
            // The chunk size is hexadecimal: 40 announces 64 bytes, of which 35 arrive before the
            // close.
            QTest::addRow("chunked, cut inside a chunk, %s", how)
                << qint64(-1) << "zq.c" << true << chunked << QByteArray("40\r\n") + cut
                << streamed << "before the reply was complete" << true;
            // The size is computed from the body, 27 bytes or 1b in hexadecimal, and the chunk of
            // size 0 marks a proper end.
            QTest::addRow("chunked, whole, %s", how)
                << qint64(-1) << "zq.c" << true << chunked
                << QByteArray::number(whole.size(), 16) + "\r\n" + whole + "\r\n0\r\n\r\n"
                << streamed << "" << false;
        }
    }
    void bodyCutShortIsATransportFailure() {
        QFETCH(qint64, announced);
        QFETCH(QString, address);
        QFETCH(bool, withoutLength);
        QFETCH(QByteArray, extraHeaders);
        QFETCH(QByteArray, body);
        QFETCH(bool, streamed);
        QFETCH(QString, failure);
        QFETCH(bool, lostConnection);
        Fixture f;
        f.http.body = body;
        f.http.announcedLength = announced;
        f.http.withoutLength = withoutLength;
        f.http.extraHeaders = extraHeaders;
        // Without a stream the reply is held whole. None of these bodies has a "result.objects"
        // array, so the consumer is there only to switch on reading as the bytes arrive.
        auto stream =
            streamed
                ? std::make_shared<JsonReplyStream>(std::vector<std::string>{"result", "objects"},
                                                    std::make_shared<SkipElements>())
                : nullptr;
        auto run =
            bustest::start(vertxRequest(f.context(), address.toStdString(), zelv(),
                                        CustomerPersisterGetCustomerByNameResult(), true, stream));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        // Of the rows without a failure text, just the malformed one contains a closing bracket,
        // so that character tells whether an error is expected.
        if (failure.isEmpty()) {
            // A whole reply is taken; one that is not JSON fails, but not
            // as a lost connection.
            QCOMPARE(bool(run->error), body.contains("]"));
            QVERIFY2(!run->failedWith<ConnectionLostError>(), run->errorText().c_str());
            return;
        }
        QVERIFY(run->error);
        QVERIFY2(run->failedWith<zq::Error>() && !run->failedWith<ErrorResult>(),
                 run->errorText().c_str());
        // Compared in both directions: a reply refused for its size must not look like a lost
        // connection, or a caller would ask for it again in vain.
        QCOMPARE(run->failedWith<ConnectionLostError>(), lostConnection);
        QVERIFY2(run->errorText().find(failure.toStdString()) != std::string::npos,
                 run->errorText().c_str());
    }

    // The sign-in reply read the same way: cut where it has no length, it is
    // a lost connection (worth trying again); whole, it is the reply.
    void signInReplyCutShort_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("lostConnection");
        QTest::newRow("cut inside the session identifier")
            << QByteArray("{\"status\":\"ok\",\"result\":{\"sessionId\":\"ab") << true;
        // Expected to pass with an empty result: the check here is that the reply is complete, not
        // what it holds.
        QTest::newRow("whole") << QByteArray("{\"status\":\"ok\",\"result\":{}}") << false;
    }
    void signInReplyCutShort() {
        QFETCH(QByteArray, body);
        QFETCH(bool, lostConnection);
        Fixture f;
        f.http.body = body;
        // Without a length the client has nothing but the JSON itself to tell a cut reply from a
        // finished one.
        f.http.withoutLength = true;
        auto run = bustest::start(AuthenticationService::doLogin(f.context(), "demo", "secret"));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        // The cut reply is the one expected to fail, so the same column answers both whether there
        // is an error and of which kind.
        QCOMPARE(bool(run->error), lostConnection);
        if (lostConnection) {
            QVERIFY2(run->failedWith<ConnectionLostError>(), run->errorText().c_str());
            QVERIFY2(run->errorText().find("before the reply was complete") != std::string::npos,
                     run->errorText().c_str());
        }
    }

    // A server that closes the connection after taking a request, before
    // answering: the transport never sends a request again by itself (a
    // sign-out may have closed the session already; the workflow decides
    // what is tried again), so it fails as a lost connection after one send.
    void connectionClosedBeforeTheAnswer_data() {
        QTest::addColumn<QString>("address");
        // Sign-out is the case where a silent second send would do harm; the customer row shows
        // that the rule is not special to it.
        QTest::newRow("sign-out") << QString(internal::Authentication::kLogout);
        QTest::newRow("customer") << QString("zq.c");
    }
    void connectionClosedBeforeTheAnswer() {
        QFETCH(QString, address);
        Fixture f;
        f.http.hangUp = true;
        auto run = bustest::start(vertxRequest(f.context(), address.toStdString(), zelv(),
                                               CustomerPersisterGetCustomerByNameResult(), true));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY2(run->failedWith<ConnectionLostError>(), run->errorText().c_str());
        QVERIFY2(run->errorText().find("before the reply was complete") != std::string::npos,
                 run->errorText().c_str());
        // Counted after the run has failed, so a second send made before giving up would show as a
        // second entry.
        QCOMPARE(f.http.requests.size(), size_t(1));
    }

    // A cookie one reply sets is not sent with later requests (nor with
    // the next sign-in): each request stands alone.
    void noCookieFollowsARequest() {
        Fixture f;
        f.http.extraHeaders = "Set-Cookie: tracking=abc; Path=/\r\n";
        // The first request is finished before the second starts, so its Set-Cookie header has
        // arrived by the time the second is sent.
        for (int i = 0; i < 2; ++i) {
            auto run = bustest::start(vertxRequest(
                f.context(), "zq.c", zelv(), CustomerPersisterGetCustomerByNameResult(), true));
            QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
            QVERIFY2(!run->error, run->errorText().c_str());
        }
        QCOMPARE(f.http.requests.size(), size_t(2));
        // Header names may be written in any case, hence the lower-casing before the search.
        QVERIFY2(!f.http.requests[1].toLower().contains("cookie"), f.http.requests[1].constData());
    }

    // Cancelling ends every request in flight on both roads, and their
    // coroutines with them.
    void cancelAllRequestsEndsBothRoads() {
        Fixture f;
        // The server takes the request and never answers. Nothing answers on the bus either, so
        // both requests stay open until they are cancelled.
        f.http.silent = true;
        auto overRest = bustest::start(vertxRequest(
            f.context(), "zq.c", zelv(), CustomerPersisterGetCustomerByNameResult(), true));
        auto overBus = bustest::start(vertxRequest(
            f.context(), "zq.c", zelv(), CustomerPersisterGetCustomerByNameResult(), false));
        // Waits until the server holds the REST request, so the cancel meets a transfer under way
        // and not one still being set up.
        QTRY_VERIFY_WITH_TIMEOUT(f.http.requests.size() == 1, 10000);
        QCOMPARE(requestsInFlight(), 2);
        cancelAllRequests(f.context(), "the test is over");
        QTRY_VERIFY_WITH_TIMEOUT(overRest->done && overBus->done, 5000);
        // The two roads end differently: REST reports a cancelled transfer, while the bus reports
        // an abandoned request with the reason given above.
        QVERIFY2(overRest->errorText().find("cancelled") != std::string::npos,
                 overRest->errorText().c_str());
        QVERIFY2(overBus->failedWith<RequestAbandonedError>(), overBus->errorText().c_str());
        QVERIFY(overBus->errorText().find("the test is over") != std::string::npos);
        // Back at zero, so neither coroutine is left waiting for a reply.
        QCOMPARE(requestsInFlight(), 0);
    }

    // A REST transfer that moves no data for the stall limit is a lost
    // connection, which the caller may try again.
    void stalledRestTransferIsALostConnection() {
        Fixture f;
        f.http.silent = true;
        // A transport of its own keeps the short limit away from the shared one, which other tests
        // use.
        auto http = std::make_shared<HttpTransport>();
        HttpTransport::Settings settings;
        settings.stallTimeout = std::chrono::milliseconds(300);
        http->setSettings(settings);
        QElapsedTimer clock;
        clock.start();
        // The transport the caller gives bounds the request, not the shared one.
        auto run = bustest::start(vertxRequest(f.env.context(f.bus, http), "zq.c", zelv(),
                                               CustomerPersisterGetCustomerByNameResult(), true));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        // The lower bound shows that the request really waited and leaves 50 ms for a coarse
        // timer. The upper one shows that the 300 ms limit ended it, not something slower.
        QVERIFY2(clock.elapsed() >= 250 && clock.elapsed() < 5000,
                 qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(run->failedWith<ConnectionLostError>(), run->errorText().c_str());
        // The limit in force is part of the message, 300 ms written as 0.3 s.
        QVERIFY2(run->errorText().find("no data for 0.3 s") != std::string::npos,
                 run->errorText().c_str());
    }

    // A facade made for a transport of its own sends its operations' REST
    // road through it: that transport holds the request and ends it, the
    // shared one never sees it.
    void facadeSendsThroughItsOwnTransport() {
        Fixture f;
        f.http.silent = true;
        auto http = std::make_shared<HttpTransport>();
        Talvik facade(f.env.context(f.bus, http));
        // The facade keeps the transport it was given; one made from a context without any falls
        // back to the shared one.
        QCOMPARE(facade.http(), http);
        QCOMPARE(f.talvik->http(), HttpTransport::shared());
        // This operation goes over REST whatever the mode, so the configuration need not be
        // switched.
        SystemRoutinesLogClientExceptionParameters report;
        report.setMessage("boom");
        auto run = bustest::start(facade.SystemRoutines().LogClientException(report));
        QTRY_COMPARE_WITH_TIMEOUT(http->inFlight(), 1, 5000);
        QCOMPARE(HttpTransport::shared()->inFlight(), 0);
        // Cancelling on this one transport must be enough to end the request, which shows that it
        // was held there.
        http->cancelAll();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 5000);
        QVERIFY2(run->errorText().find("failed: cancelled") != std::string::npos,
                 run->errorText().c_str());
        QCOMPARE(http->inFlight(), 0);
    }

    // A token ends only the requests it was given, on either road, with its
    // reason; their coroutines resume after the cancel has returned.
    void cancelTokenEndsItsRequestsOnly_data() {
        QTest::addColumn<bool>("forceRest");
        QTest::newRow("REST gateway") << true;
        QTest::newRow("event bus") << false;
    }
    void cancelTokenEndsItsRequestsOnly() {
        QFETCH(bool, forceRest);
        Fixture f;
        f.http.silent = true;
        zq::CancelSource source;
        // The empty braces stand in the place of the reply stream, so the reply is read whole; the
        // token comes after it.
        auto cancelled = bustest::start(vertxRequest(f.context(), "zq.c", zelv(),
                                                     CustomerPersisterGetCustomerByNameResult(),
                                                     forceRest, {}, source.token()));
        // Always on the bus and started second. replyOverBus answers the latest message, so the
        // order makes sure that the answer below reaches this request and not the cancelled one.
        auto untouched = bustest::start(vertxRequest(
            f.context(), "zq.c", zelv(), CustomerPersisterGetCustomerByNameResult(), false));
        if (forceRest)
            QTRY_VERIFY_WITH_TIMEOUT(f.http.requests.size() == 1, 10000);
        // Over REST only the untouched request waits on the bus; with both on the bus there are
        // two.
        QCOMPARE(f.bus->outstandingReplies(), size_t(forceRest ? 1 : 2));
        QVERIFY(source.cancel("stopped by the operator"));
        QVERIFY(!cancelled->done); // not resumed inside the cancel
        QTRY_VERIFY_WITH_TIMEOUT(cancelled->done, 5000);
        QVERIFY2(cancelled->failedWith<zq::CancelledError>(), cancelled->errorText().c_str());
        // The reason reaches the caller word for word, with nothing put around it.
        QCOMPARE(cancelled->errorText(), std::string("stopped by the operator"));
        // The cancelled request no longer waits for a reply, while the other one still does.
        QCOMPARE(f.bus->outstandingReplies(), size_t(1));
        QVERIFY(!untouched->done);
        f.replyOverBus(obj("{\"status\":\"ok\",\"result\":{\"name\":\"ZELV\"}}"));
        QTRY_VERIFY_WITH_TIMEOUT(untouched->done, 5000);
        QVERIFY2(!untouched->error, untouched->errorText().c_str());
        // A token cancelled before the request starts sends nothing.
        const auto sent = f.bus->sent.size();
        // The source stays cancelled, so its token can be used again to show a request that is
        // over before it begins. It still fails through its run, like any other.
        auto late = bustest::start(vertxRequest(f.context(), "zq.c", zelv(),
                                                CustomerPersisterGetCustomerByNameResult(),
                                                forceRest, {}, source.token()));
        QTRY_VERIFY_WITH_TIMEOUT(late->done, 5000);
        QVERIFY(late->failedWith<zq::CancelledError>());
        QCOMPARE(f.bus->sent.size(), sent);
        // Cancelled, answered and never sent: all three have left the count.
        QCOMPARE(requestsInFlight(), 0);
    }

    void htmlPageLogsTwoSevereRecords() {
        Fixture f;
        // Listens to the JSON logger alone, so records from other loggers do not change the count
        // below.
        zq::test::LogCapture log("JsonObjectV2", zq::Level::ALL);
        f.http.contentType = "text/html";
        f.http.body = "<html>Bad gateway</html>";
        auto run = bustest::start(vertxRequest(f.context(), "zq.c", zelv(),
                                               CustomerPersisterGetCustomerByNameResult(), true));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        // The page is read as an empty object, so the caller sees a refusal and the log is the one
        // place that shows what really came.
        QVERIFY(run->failedWith<ErrorResult>());
        const auto severe = log.messages(zq::Level::SEVERE);
        // The second record quotes the body with its size: 6 + 11 + 7 = 24 bytes for the opening
        // tag, the words and the closing tag.
        QCOMPARE(severe.size(), size_t(2));
        QCOMPARE(severe[1], std::string("JSON (24 bytes): <html>Bad gateway</html>"));
    }

    void refusedConnectionFailsTheRequest() {
        Fixture f;
        // Nothing normally listens on port 1 of the loopback address, so the connection is refused
        // at once and no outside network is needed.
        f.env.config->rest = "http://127.0.0.1:1";
        auto run = bustest::start(vertxRequest(f.context(), "zq.c", zelv(),
                                               CustomerPersisterGetCustomerByNameResult(), true));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY(run->failedWith<zq::Error>());
        // No server answered, so this must not pass for a refusal by one.
        QVERIFY(!run->failedWith<ErrorResult>());
        QVERIFY2(run->errorText().find("/rest/") == std::string::npos,
                 run->errorText().c_str()); // no session in it
    }

    void missingBodyOverTheBus() {
        Fixture f;
        zq::test::LogCapture log("Talvik", zq::Level::ALL);
        UserPersisterGetUsersParameters p;
        auto run = bustest::start(f.talvik->UserPersister().GetUsers(p));
        // Built by hand because replyOverBus would add a body. A message with just the address is
        // the case under test.
        zq::JsonObjectV2 message;
        message.set("address", obj(f.bus->sent.back().c_str()).getString("replyAddress"));
        f.bus->ON_Message(message);
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QVERIFY(run->failedWith<ErrorResult>());
        // The first record names the operation's address. The second names the type of the
        // parameters and none of their values.
        QCOMPARE(log.messages(zq::Level::SEVERE),
                 (std::vector<std::string>{
                     "error: zq.user.persister.get.users resulted in a NULL response",
                     "param: Instance of 'UserPersisterGetUsersParameters'"}));
    }

    void requestsNotSentOrAbandonedFail() {
        Fixture f;
        auto before = bustest::start(vertxRequest(
            f.context(), "zq.c", zelv(), CustomerPersisterGetCustomerByNameResult(), false));
        // The first request is already out and loses its reply; the second finds no connection to
        // go out on. They fail with different errors because the server may have acted on the
        // first, but never saw the second.
        f.bus->disconnect();
        auto after = bustest::start(vertxRequest(
            f.context(), "zq.c", zelv(), CustomerPersisterGetCustomerByNameResult(), false));
        QTRY_VERIFY_WITH_TIMEOUT(before->done && after->done, 5000);
        QVERIFY2(before->failedWith<RequestAbandonedError>(), before->errorText().c_str());
        QVERIFY2(after->failedWith<RequestNotSentError>(), after->errorText().c_str());
    }

    void operations_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("json");
        // The last column is compared as text, so it fixes the names, the order and the presence
        // of the members.
        QTest::newRow("customer") << "customer"
                                  << "zq.customer.persister.get.customer.by.name"
                                  << QByteArray(R"({"name":"ZELV"})");
        // The lazy flag travels as "_lazy", and false is written out rather than left off.
        QTest::newRow("users") << "users"
                               << "zq.user.persister.get.users"
                               << QByteArray(R"({"customer":"c","_lazy":false})");
        // An empty list is sent as [] and not dropped from the parameters.
        QTest::newRow("metadata")
            << "metadata"
            << "zq.metadata.definition.persister.get.metadatadefinitions.by.ids"
            << QByteArray(R"({"metadataDefinitions":[]})");
        QTest::newRow("groups") << "groups"
                                << "zq.user.group.persister.get.user.groups.by.ids"
                                << QByteArray(R"({"userGroups":["g1","g2"]})");
        QTest::newRow("logout") << "logout"
                                << "zq.authentication.logout" << QByteArray(R"({"sessionId":""})");
    }
    void operations() {
        QFETCH(QString, operation);
        QFETCH(QString, address);
        QFETCH(QByteArray, json);
        Fixture f;
        auto talvik = f.talvik;
        std::shared_ptr<bustest::Run<bool>> run;
        // The operations return tasks of different types; this wrapper turns each into a
        // Task<bool>, so one variable can hold any of the runs. The task is taken by value so that
        // it lives in the coroutine's frame until it has been awaited.
        auto done = [](auto task) -> QCoro::Task<bool> {
            co_await std::move(task);
            co_return true;
        };
        if (operation == "customer") {
            run = bustest::start(done(talvik->CustomerPersister().GetCustomerByName(zelv())));
        } else if (operation == "users") {
            UserPersisterGetUsersParameters p;
            p.setCustomer("c");
            p.setLazy(false);
            run = bustest::start(done(talvik->UserPersister().GetUsers(p)));
        } else if (operation == "metadata") {
            MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters p;
            p.setMetadataDefinitions({});
            run = bustest::start(
                done(talvik->MetadataDefinitionPersister().GetMetadataDefinitionsByIds(p)));
        } else if (operation == "groups") {
            UserGroupPersisterGetUserGroupsByIdsParameters p;
            p.setUserGroups({"g1", "g2"});
            run = bustest::start(done(talvik->UserGroupPersister().GetUserGroupsByIds(p)));
        } else {
            // The last branch serves the "logout" row, and would also take any operation name not
            // handled above.
            AuthenticationLogoutParameters p;
            p.setSessionId("");
            run = bustest::start(done(talvik->Authentication().Logout(p)));
        }
        // The envelope is read without waiting, since the request is on the bus as soon as it has
        // been started.
        const zq::JsonObjectV2 envelope = obj(f.bus->sent.back().c_str());
        QCOMPARE(QString::fromStdString(envelope.getString("address")), address);
        QCOMPARE(QByteArray::fromStdString(envelope.getJsonObject("body").toString()), json);
        // An empty result is enough for every operation here, as no member is required when the
        // reply is taken in.
        f.replyOverBus(obj(R"({"status":"ok","result":{}})"));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 5000);
        QVERIFY2(!run->error, run->errorText().c_str());
    }

    void logClientExceptionAlwaysGoesOverRest() {
        Fixture f;
        // The mode is left as the fixture has it, under which other operations use the bus. The
        // road is therefore the operation's own choice.
        const auto sentBefore = f.bus->sent.size();
        SystemRoutinesLogClientExceptionParameters p;
        p.setUser("u");
        p.setCustomer("c");
        p.setMessage("m\n");
        QCOMPARE(p.message(), std::string("m\n"));
        auto run = bustest::start(f.talvik->SystemRoutines().LogClientException(p));
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 10000);
        QCOMPARE(f.bus->sent.size(), sentBefore);
        QCOMPARE(f.http.requests.size(), size_t(1));
        // In the raw string \n is a backslash and an n, the JSON escape for the line break set
        // above.
        QByteArray data =
            QByteArray::fromStdString(R"({"user":"u","customer":"c","message":"m\n"})").toBase64();
        // Plus, slash and equals sign have a meaning of their own in a form, so they must arrive
        // escaped. The three replacements may run in any order, as none brings in a character that
        // another one looks for.
        QVERIFY(f.http.requests[0].endsWith(
            "&data=base64%3A" + data.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")));
    }

    void fatalErrorReportsReachTheServer() {
        Fixture f;
        f.env.user->setCustomerId("c9");
        // The reporter must be installed before the error is fired. No request is started by the
        // test itself: the report is sent by the handler.
        Talvik::installFatalErrorReporter(f.context());
        f.env.local->errorEventHandling().FireFatalError("title", "a<b>");
        // There is no run to wait for, so the arrival at the server is the sign that the report
        // went out.
        QTRY_COMPARE_WITH_TIMEOUT(f.http.requests.size(), size_t(1), 10000);
        const QByteArray body = f.http.requests[0].mid(f.http.requests[0].indexOf("\r\n\r\n") + 4);
        QVERIFY(body.startsWith("address=zq.system.routines.log.client.exception&data=base64%3A"));
        // The steps undo the encoding from the outside in: skip the three characters of the
        // escaped colon, undo the percent escapes, then decode the Base64.
        const QByteArray b64 = QByteArray::fromPercentEncoding(body.mid(body.indexOf("%3A") + 3));
        // The title is not part of the report. In the message the angle brackets have become
        // guillemets, and a line break has been added at the end.
        QCOMPARE(QByteArray::fromBase64(b64),
                 QByteArray(R"({"user":"u1","customer":"c9","message":"a«b»\n"})"));
    }

    void objectsOfAResult() {
        UserPersisterGetUsersResult none;
        // A result without an "objects" member gives an empty list, not an error.
        QVERIFY(none.objects().empty());
        UserPersisterGetUsersResult two;
        two.json.addAll(obj(R"({"objects":[{"a":1},{"b":2}]})"));
        const auto first = two.objects();
        const auto second = two.objects();
        QCOMPARE(first.size(), size_t(2));
        // Two calls hand out the same elements and not copies, so a change made through one list
        // shows in the other.
        QVERIFY(first[1].isSameInstance(second[1]));
        QCOMPARE(first[0].getInteger("a"), 1);
        UserGroupPersisterGetUserGroupsByIdsResult notList;
        notList.json.addAll(obj(R"({"objects":{"a":1}})"));
        // A member that is there with the wrong type is an error, unlike one that is missing.
        QVERIFY_THROWS_EXCEPTION(zq::JsonTypeError, notList.objects());
        MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult notObjects;
        notObjects.json.addAll(obj(R"({"objects":[1]})"));
        // The elements are checked too: a number among them is refused rather than skipped.
        QVERIFY_THROWS_EXCEPTION(zq::JsonTypeError, notObjects.objects());
        CustomerPersisterGetCustomerByNameResult noRid;
        QCOMPARE(noRid.recordId(), std::string());
    }

    void errorResultFromJsonCopiesTheMembers() {
        const zq::JsonObjectV2 reply = obj(R"({"status":"error","message":"x"})");
        const ErrorResult e = ErrorResult::fromJson(reply);
        // The error has an object of its own, so a later change to the reply's members does not
        // alter what was reported.
        QVERIFY(!e.json.isSameInstance(reply));
        QCOMPARE(e.json.toString(), reply.toString());
        // No reply at all becomes an empty object, so code that reads the error need not treat it
        // apart.
        QCOMPARE(ErrorResult::fromJson(std::nullopt).json.toString(), std::string("{}"));
        // Its report quotes the status and the message only: what else the
        // server put there is neither written out nor shown.
        zq::JsonObjectV2 padded = obj(R"({"pad":[[[[1]]]],"message":"x","status":"error"})");
        const ErrorResult quoted = ErrorResult::fromJson(padded);
        // The size counts the quoted text, 32 bytes, not the whole reply. The status comes first
        // although the reply had it last, so the text is put together anew rather than cut out.
        QCOMPARE(std::string(quoted.what()),
                 std::string(R"(ErrorResult (32 bytes): {"status":"error","message":"x"})"));
        // Leaving a member out of the report does not remove it from the error; callers can still
        // read it.
        QVERIFY(quoted.json.containsKey("pad"));
        // The text form of parameters names their type alone, so a log line made from it shows no
        // values.
        QCOMPARE(zelv().toString(),
                 std::string("Instance of 'CustomerPersisterGetCustomerByNameParameters'"));
    }
};

// Runs without a display but with an event loop, which the waits above depend on.
QTEST_GUILESS_MAIN(TestRequestDispatch)
#include "tst_request_dispatch.moc"
