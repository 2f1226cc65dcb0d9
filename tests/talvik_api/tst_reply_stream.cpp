// A reply read as JSON while it arrives: its charset, a new attempt, and a
// consumer that fails.

#include "core/json_object_v2.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"

#include <QtTest>
#include <stdexcept>

using talvik::JsonReplyStream;
using zq::test::LogCapture;

namespace {

/// Keeps the compact text of each element; throws on the element "boom".
class Elements : public zq::json::ArrayElementConsumer {
public:
    void restart() override {
        texts.clear();
        ++restarts;
    }
    void element(zq::json::ElementReader& reader) override {
        const zq::JsonValue value = reader.readValue();
        if (value.isString() && value.asString() == "boom")
            throw std::runtime_error("the consumer gave up");
        texts.push_back(zq::JsonObjectV2(value).toString());
    }
    std::vector<std::string> texts;
    int restarts = 0;
};

/// The body in pieces of `piece` bytes.
void feed(JsonReplyStream& stream, const QByteArray& body, qsizetype piece) {
    for (qsizetype at = 0; at < body.size(); at += piece)
        stream.append(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)));
}

} // namespace

class TestReplyStream : public QObject {
    Q_OBJECT
private slots:
    // The body is text in the charset its Content-Type names, as the whole
    // body would be decoded: ISO-8859-1 bytes become UTF-8.
    void charsetOfTheReply() {
        auto elements = std::make_shared<Elements>();
        JsonReplyStream stream({"result", "objects"}, elements);
        const QByteArray body = "{\"status\":\"ok\",\"message\":\"caf\xE9\","
                                "\"result\":{\"objects\":[\"\xC5ngstr\xF6m\"]}}";
        stream.begin(body.size(), "application/json; charset=iso-8859-1");
        feed(stream, body, 3);
        const zq::JsonObjectV2 reply = stream.finish();
        QCOMPARE(reply.getString("message"), std::string("caf\xC3\xA9"));
        QCOMPARE(elements->texts, std::vector<std::string>{"\"\xC3\x85ngstr\xC3\xB6m\""});
        const zq::JsonObjectV2 whole = zq::JsonObjectV2::fromJsonBytes(
            talvik::rest::decodeBody(body, "application/json; charset=iso-8859-1"));
        QCOMPARE(whole.getString("message"), reply.getString("message"));
    }

    // A new attempt starts afresh: what the first one handed out is gone.
    void anotherAttemptBeginsAfresh() {
        auto elements = std::make_shared<Elements>();
        JsonReplyStream stream({"result", "objects"}, elements);
        stream.begin(-1, "application/json");
        feed(stream, R"({"status":"ok","result":{"objects":[1,2,)", 5);
        const QByteArray second = R"({"status":"ok","result":{"objects":[3]}})";
        stream.begin(second.size(), "application/json");
        feed(stream, second, 4);
        QCOMPARE(stream.finish().getString("status"), std::string("ok"));
        QCOMPARE(elements->texts, std::vector<std::string>{"3"});
        QVERIFY(stream.arrayStreamed());
        QCOMPARE(stream.received(), second.size());
        QCOMPARE(stream.expected(), second.size());
    }

    // A consumer that fails fails nothing around it: the reply is then an
    // empty object (so the request fails as for a body that is not JSON),
    // with the reason logged.
    void aFailingConsumerMakesAnEmptyReply() {
        auto elements = std::make_shared<Elements>();
        JsonReplyStream stream({"result", "objects"}, elements);
        LogCapture log;
        stream.begin(-1, "application/json");
        feed(stream, R"({"status":"ok","result":{"objects":[1,"boom",2]}})", 7);
        const zq::JsonObjectV2 reply = stream.finish();
        QCOMPARE(reply.toString(), std::string("{}"));
        QVERIFY(!stream.arrayStreamed());
        QVERIFY(elements->texts.empty());
        QCOMPARE(log.records.size(), std::size_t(1));
        QVERIFY(log.records[0].level == zq::Level::SEVERE);
        QCOMPARE(log.records[0].error, std::string("the consumer gave up"));
    }
};

QTEST_GUILESS_MAIN(TestReplyStream)
#include "tst_reply_stream.moc"
