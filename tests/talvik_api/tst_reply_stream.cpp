// A reply read as JSON while it arrives: its charset, a new attempt, and a
// consumer that fails.

#include "core/json_object_v2.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"

#include <QTest>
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

    // A leading byte-order mark is dropped however the body is cut, and
    // U+FEFF in a value stays, next to malformed bytes too: the reply is
    // that of the whole body.
    void byteOrderMarkInEveryCut() {
        const QByteArray body = "\xEF\xBB\xBF{\"status\":\"ok\",\"result\":{\"objects\":"
                                "[\"\xEF\xBB\xBF\xFF\",\"\xFF\xEF\xBB\xBF\"]}}";
        const QByteArray contentType = "application/json";
        const zq::JsonObjectV2 whole =
            zq::JsonObjectV2::fromJsonBytes(talvik::rest::decodeBody(body, contentType));
        QCOMPARE(whole.getString("status"), std::string("ok"));
        for (qsizetype piece = 1; piece <= body.size(); ++piece) {
            auto elements = std::make_shared<Elements>();
            JsonReplyStream stream({"result", "objects"}, elements);
            stream.begin(body.size(), contentType);
            feed(stream, body, piece);
            QCOMPARE(stream.finish().getString("status"), std::string("ok"));
            QCOMPARE(elements->texts, (std::vector<std::string>{"\"\xEF\xBB\xBF\xEF\xBF\xBD\"",
                                                                "\"\xEF\xBF\xBD\xEF\xBB\xBF\""}));
            QVERIFY(stream.failure().empty());
        }
    }

    // A body that cannot be read says why, naming the limit it ran into,
    // while it arrives: the rest need not be fed.
    void failureNamesTheLimit() {
        auto elements = std::make_shared<Elements>();
        JsonReplyStream stream({"result", "objects"}, elements);
        stream.begin(-1, "application/json");
        stream.append("{\"status\":\"ok\",\"result\":{\"objects\":[\"");
        const QByteArray piece(1 << 20, 'x');
        int pieces = 0;
        while (stream.failure().empty() && pieces < 100) {
            stream.append(piece);
            ++pieces;
        }
        QVERIFY2(stream.failure().starts_with("a JSON string longer than 64 MiB"),
                 stream.failure().c_str());
        QVERIFY(pieces <= 66);
        LogCapture log;
        QCOMPARE(stream.finish().toString(), std::string("{}"));
        QVERIFY(stream.failure().starts_with("a JSON string longer than 64 MiB"));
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
