// The words the operator reads for a failed request: each kind of failure
// says it its own way, and a kind derived from another keeps its own words;
// and whether it tells of a lost connection, after which the work is tried
// again.
#include "core/cancellation.h"
#include "core/errors.h"
#include "core/json_object_v2.h"
#include "talvik_api/api/parameters.h"
#include "talvik_api/exceptions/request_errors.h"

#include <QTest>
#include <exception>
#include <stdexcept>

Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

template <class E> std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

talvik::ErrorResult refusal(const char* json) {
    return talvik::ErrorResult::fromJson(
        json ? std::optional(zq::JsonObjectV2::fromJsonString(json)) : std::nullopt);
}

} // namespace

class TestFailureWords : public QObject {
    Q_OBJECT
private slots:
    void words_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("lost");
        const std::string address = "zq.user.persister.get.users";

        QTest::newRow("refused with a message")
            << failure(refusal(R"({"status":"error","message":"no such customer"})")) << 1
            << "The server refused the users request: no such customer" << false;
        QTest::newRow("refused, message made visible")
            << failure(refusal(R"({"status":"error","message":"a\nb"})")) << 1
            << "The server refused the users request: a\\nb" << false;
        QTest::newRow("refused without a reason")
            << failure(refusal(R"({"status":"error"})")) << 3
            << "The server refused the users request: no reason given" << false;
        QTest::newRow("no reply at all")
            << failure(refusal(nullptr)) << 1 << "The server refused the users request: no answer"
            << false;
        QTest::newRow("not sent") << failure(talvik::RequestNotSentError(
                                         address, "the event bus is not open"))
                                  << 1
                                  << "The users request could not be sent to bus.example: the "
                                     "event bus is not open"
                                  << true;
        QTest::newRow("abandoned, tried thrice")
            << failure(talvik::RequestAbandonedError(address, "the WebSocket closed")) << 3
            << "No answer to the users request from bus.example: the WebSocket closed "
               "(3 attempts)"
            << true;
        QTest::newRow("timed out, connection checked")
            << failure(talvik::RequestTimeoutError(address, 120, true)) << 1
            << "No answer to the users request from bus.example within 120 s" << false;
        QTest::newRow("timed out, no heart-beats")
            << failure(talvik::RequestTimeoutError(address, 5, false)) << 2
            << "No answer to the users request from bus.example within 5 s (the connection "
               "sends no heart-beats) (2 attempts)"
            << true;
        QTest::newRow("no result object")
            << failure(talvik::MissingResultError(address)) << 3
            << "The answer to the users request could not be read: Reply to " +
                   QString::fromStdString(address) + " has status \"ok\" but no \"result\" object"
            << false;
        QTest::newRow("not an object")
            << failure(zq::JsonTypeError("Reply is not a JSON object")) << 1
            << "The answer to the users request could not be read: Reply is not a JSON object"
            << false;
        QTest::newRow("cancelled: the reason alone")
            << failure(zq::CancelledError("The export was cancelled")) << 2
            << "The export was cancelled" << false;
        QTest::newRow("connection lost on the REST road")
            << failure(talvik::ConnectionLostError("HTTP request to h failed: reset")) << 2
            << "The users request failed: HTTP request to h failed: reset (2 attempts)" << true;
        QTest::newRow("foreign exception") << failure(std::runtime_error("disk full")) << 1
                                           << "The users request failed: disk full" << false;
        QTest::newRow("foreign exception without a message")
            << failure(std::runtime_error("")) << 2
            << "The users request failed: Unknown failure (2 attempts)" << false;
    }
    void words() {
        QFETCH(std::exception_ptr, error);
        QFETCH(int, attempts);
        QFETCH(QString, expected);
        QFETCH(bool, lost);
        zq::FailureContext context;
        context.request = "users";
        context.server = "bus.example";
        context.attempts = attempts;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromStdString(zq::describeFailure(e, context)), expected);
            QCOMPARE(talvik::isLostConnection(e), lost);
        }
    }
};

QTEST_GUILESS_MAIN(TestFailureWords)
#include "tst_failure_words.moc"
