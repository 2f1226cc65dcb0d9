// The streamed reading of a reply: for every text and every way of cutting
// it into pieces, the object and the array's elements are those of the whole
// text parsed at once.

#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "support/json_mirror.h"
#include "support/log_capture.h"

#include <QRandomGenerator>
#include <QTest>

using zq::JsonObjectV2;
using zq::JsonValue;
using zq::json::ElementReader;
using zq::test::LogCapture;
using zq::test::mirror;

namespace {

// Keeps the compact text of each element; every third one is skipped and
// kept as "skipped", so that skipping is checked as well.
class Collector : public zq::json::ArrayElementConsumer {
public:
    // Called again when result or objects occurs a second time: what the earlier array gave must
    // go, since in the tree of the whole text only the last one counts.
    void restart() override {
        elements.clear();
        ++restarts;
    }
    // May run more than once for the same element, when its text has not all arrived. The call is
    // counted before anything is read, and the text is pushed only after the reading has ended, so
    // an attempt that is broken off raises calls but leaves no half element behind.
    void element(ElementReader& reader) override {
        ++calls;
        // The placeholder is pushed too, so the size is the position of the next element:
        // positions 2, 5, 8 and so on are skipped. Five elements a to e give a, b, "skipped", d,
        // e. wholeText() applies the same rule, and the two must stay alike.
        if (skipEvery && (elements.size() % 3) == 2) {
            reader.skipValue();
            elements.push_back("skipped");
            return;
        }
        // Rebuilt as a tree and written again, so that spacing and escapes in the reply play no
        // part in the comparison.
        const JsonValue value = mirror(reader);
        std::string text;
        zq::json::appendJson(text, value);
        elements.push_back(text);
    }
    std::vector<std::string> elements;
    int restarts = 0;
    int calls = 0;
    bool skipEvery = false;
};

// What the two ways of reading are compared on. Each field is filled by both wholeText() and
// streamed(), so a field added here needs a value from both.
struct Outcome {
    std::string object;
    std::vector<std::string> elements;
    // The number of all records captured while reading, whatever their level.
    std::size_t severe = 0;
    // Whether the final object has an array at result.objects. An array that a later null or
    // number replaced does not count.
    bool streamed = false;
};

// What reading the whole text at once gives: the object with the array at
// result.objects emptied, and the array's elements.
Outcome wholeText(const QByteArray& text, bool skipEvery) {
    // Must exist before the parsing, which logs its failure instead of throwing it.
    LogCapture log;
    Outcome out;
    JsonObjectV2 object = JsonObjectV2::fromJsonBytes(text);
    // Taken straight after the parsing, so that only its own records count.
    out.severe = log.records.size();
    // Text that is no JSON, or whose top is not an object, leaves elements empty and streamed
    // false; the comparison then rests on the object's text and the number of records.
    if (object.isMapHolding()) {
        const JsonValue result = object.get("result");
        if (result.isJsonObject()) {
            JsonObjectV2 inner = result.asJsonObject();
            const JsonValue objects = inner.get("objects");
            if (objects.isList()) {
                // Set even for an empty array: being there and having elements are two things.
                out.streamed = true;
                for (const auto& element : *objects.asList()) {
                    std::string t;
                    zq::json::appendJson(t, element);
                    out.elements.push_back(skipEvery && out.elements.size() % 3 == 2 ? "skipped"
                                                                                     : t);
                }
                // The stream reader leaves an empty array in the object it returns, so the same is
                // done here. It comes after the loop above, which still needs the elements, and it
                // relies on inner sharing its content with object, whose text is taken below.
                inner.set("objects", JsonValue(std::make_shared<zq::JsonList>()));
            }
        }
    }
    out.object = object.toString();
    return out;
}

// Feeds the text in pieces. The cuts are offsets into the text in ascending order, so n cuts make
// n + 1 pieces: cuts 2 and 5 in a text of 8 bytes give bytes 0 to 1, 2 to 4 and 5 to 7.
Outcome streamed(const QByteArray& text, const std::vector<qsizetype>& cuts, bool skipEvery) {
    LogCapture log;
    Collector collector;
    collector.skipEvery = skipEvery;
    zq::json::StreamReader reader({"result", "objects"}, collector);
    qsizetype at = 0;
    for (qsizetype cut : cuts) {
        reader.feed(std::string_view(text.constData() + at, std::size_t(cut - at)));
        at = cut;
    }
    // The rest after the last cut. Without cuts this is the whole text, and for an empty text it
    // is one empty piece.
    reader.feed(std::string_view(text.constData() + at, std::size_t(text.size() - at)));
    Outcome out;
    // finish() comes before the elements and the records are read: a text that breaks off is known
    // to be bad only at its end, and it is finish() that logs the failure.
    out.object = reader.finish().toString();
    out.elements = collector.elements;
    out.severe = log.records.size();
    out.streamed = reader.arrayStreamed();
    if (!out.streamed && out.elements.empty())
        out.elements.clear();
    return out;
}

// Six ways to cut a text of this size: not at all, after every byte, and four at random. Cuts lie
// from 1 to size - 1, so no piece is empty except the single one of an empty text. Below two bytes
// all six are the same uncut reading.
std::vector<std::vector<qsizetype>> cutsFor(qsizetype size) {
    std::vector<std::vector<qsizetype>> all;
    all.push_back({});
    std::vector<qsizetype> everyByte;
    for (qsizetype i = 1; i < size; ++i)
        everyByte.push_back(i);
    all.push_back(everyByte);
    // The fixed seed gives the same cuts in every run, so a failure can be repeated.
    QRandomGenerator random(7);
    for (int round = 0; round < 4; ++round) {
        std::vector<qsizetype> cuts;
        // The test on size keeps texts of 0 or 1 byte out of the loop, as there is no place to cut
        // them.
        for (qsizetype at = 0; size > 1;) {
            // bounded(n) gives 0 to n - 1, so with the 1 added each step is 1 to 9 bytes, or at
            // most the size of a shorter text. The step is never 0, which would cut twice at one
            // place.
            at += 1 + random.bounded(int(std::min<qsizetype>(size, 9)));
            if (at >= size)
                break;
            cuts.push_back(at);
        }
        all.push_back(cuts);
    }
    return all;
}

} // namespace

// Qt Test runs each private slot as a test, once for each row that the slot of the same name
// ending in _data adds.
class TestJsonStream : public QObject {
    Q_OBJECT
private slots:
    // A row holds only the text. What is expected of it comes from wholeText(), so a new case
    // needs no result written out.
    void sameAsWholeText_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("typical reply") << QByteArray(
            R"({"status":"ok","result":{"objects":[{"name":"a","n":1},{"name":"b","g":["x","y"]}],"total":2}})");
        QTest::newRow("status after the result")
            << QByteArray(R"({"result":{"objects":[{"a":1}]},"status":"ok"})");
        QTest::newRow("empty array, white space everywhere")
            << QByteArray(" \n{ \"status\" : \"ok\" , \"result\" : { \"objects\" : [ ] } } \r\n\t");
        QTest::newRow("elements of every kind") << QByteArray(
            R"({"result":{"objects":[1,-2.5e-3,"s",true,false,null,[],{},[[1],{"a":[]}],1e300]}})");
        QTest::newRow("escapes and non-ASCII")
            << QByteArray("{\"message\":\"tab\\there \\\"q\\\" \\\\ \\/ \\u00e9\\ud83d\\ude00\","
                          "\"result\":{\"objects\":[{\"naam\":\"Zo\\u00eb \\u00c5ngstr\\u00f6m\","
                          "\"x\":\"€ 𝄞 ü\"},\"\\n\\r\\b\\f\"]}}");
        QTest::newRow("escaped member names")
            << QByteArray(R"({"res\u0075lt":{"obj\u0065cts":[{"\u006e":1}]}})");
        // 1 and 2 may have been handed out before the second result is seen, so this depends on
        // restart(): only 3 may remain.
        QTest::newRow("repeated result: the last counts")
            << QByteArray(R"({"result":{"objects":[1,2]},"status":"ok","result":{"objects":[3]}})");
        // The array was streamed and then replaced. The object must show null, with no elements
        // left and no array reported.
        QTest::newRow("repeated objects: a later null")
            << QByteArray(R"({"result":{"objects":[1,2],"objects":null}})");
        QTest::newRow("later result that is no object")
            << QByteArray(R"({"result":{"objects":[1]},"result":5})");
        // The path leads to an object here, which must stay in the result whole; the array inside
        // it is not on the path.
        QTest::newRow("objects that is no array")
            << QByteArray(R"({"result":{"objects":{"a":[1,2]}}})");
        QTest::newRow("result that is no object") << QByteArray(R"({"result":[{"objects":[1]}]})");
        // The path counts from the top only. None of these three arrays is at result.objects, so
        // all of them stay in the object.
        QTest::newRow("path names elsewhere") << QByteArray(
            R"({"objects":[1],"x":{"result":{"objects":[2]}},"result":{"y":{"objects":[3]}}})");
        QTest::newRow("top-level array") << QByteArray(R"([{"a":1},2])");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("white space only") << QByteArray("  \n ");
        QTest::newRow("number at the top") << QByteArray("12");
        // The first element is complete and may have been handed out already, yet the whole text
        // fails, so it must not survive.
        QTest::newRow("cut off in an element")
            << QByteArray(R"({"status":"ok","result":{"objects":[{"a":1},{"b":)");
        QTest::newRow("cut off after the array") << QByteArray(R"({"result":{"objects":[1,2]})");
        QTest::newRow("bad literal in an element")
            << QByteArray(R"({"result":{"objects":[{"a":1},{"b":trux}]}})");
        // The "-" is at position 2, which is the one skipped when skipEvery is set: skipping has
        // to refuse bad text just as reading does.
        QTest::newRow("bad number in a skipped element")
            << QByteArray(R"({"result":{"objects":[1,2,-]}})");
        QTest::newRow("missing comma between elements")
            << QByteArray(R"({"result":{"objects":[{"a":1} {"b":2}]}})");
        QTest::newRow("trailing comma") << QByteArray(R"({"result":{"objects":[1,]}})");
        // The array and the object are complete when the failure comes, and still the result has
        // to be that of a text that failed.
        QTest::newRow("text after the object") << QByteArray(R"({"result":{"objects":[1]}} x)");
        QTest::newRow("control character in a string")
            << QByteArray("{\"result\":{\"objects\":[\"a\tb\"]}}");
        QTest::newRow("invalid UTF-8 in an element")
            << QByteArray("{\"result\":{\"objects\":[\"\xff\"]}}");
        QTest::newRow("lone high surrogate") << QByteArray(R"({"result":{"objects":["\ud800x"]}})");
        QTest::newRow("unknown escape in a member name") << QByteArray(R"({"a\q":1})");
        QTest::newRow("number out of range") << QByteArray(R"({"result":{"objects":[1e999]}})");
        QTest::newRow("tiny number is zero") << QByteArray(R"({"result":{"objects":[1e-999]}})");
        // These exponents are the largest and the smallest 64-bit integer, so any sum with them,
        // such as adding the four digits before the point of 4660.6, can leave the range.
        QTest::newRow("exponent at the 64-bit limit") << QByteArray(
            R"({"result":{"objects":[4660.6e9223372036854775807,1e-9223372036854775808]}})");
        QTest::newRow("white space around every value") << QByteArray(
            "\n\n  \t{\r\n\"result\" \n:\n{ \"objects\"\t: [ \n1 ,\n {\"a\" : [ 2 ] } "
            "\n] }\n }\n\n  ");
        // EF BB BF is the UTF-8 form of U+FEFF. Inside a string it is content and has to be kept,
        // even where it is the whole string or begins a piece.
        QTest::newRow("U+FEFF inside values")
            << QByteArray("{\"result\":{\"objects\":[\"\xEF\xBB\xBF\",\"a\xEF\xBB\xBF\"]}}");
        QTest::newRow("a byte-order mark before the object is not JSON")
            << QByteArray("\xEF\xBB\xBF{\"result\":{\"objects\":[1]}}");
        QTest::newRow("top-level string") << QByteArray(" \"a\\\"b\" ");
        QTest::newRow("top-level array cut off") << QByteArray("[1,[2,");
        QTest::newRow("markup") << QByteArray("<html><body>502</body></html>");
    }

    // Every text, whole, byte by byte and in pieces of random sizes, read
    // with the array's elements rebuilt or skipped.
    void sameAsWholeText() {
        QFETCH(QByteArray, text);
        for (bool skipEvery : {false, true}) {
            // Once for each setting of skipEvery, because the placeholders are part of the
            // expected elements.
            const Outcome expected = wholeText(text, skipEvery);
            for (const auto& cuts : cutsFor(text.size())) {
                const Outcome got = streamed(text, cuts, skipEvery);
                // Names the setting and the number of pieces, since one row covers twelve
                // readings: two settings by six ways of cutting.
                const QString where =
                    QString("skip %1, %2 pieces").arg(skipEvery).arg(cuts.size() + 1);
                QVERIFY2(got.object == expected.object,
                         qPrintable(where + ": " + QString::fromStdString(got.object)));
                QVERIFY2(got.elements == expected.elements, qPrintable(where));
                QVERIFY2(got.streamed == expected.streamed, qPrintable(where));
                QVERIFY2(got.severe == expected.severe, qPrintable(where));
            }
        }
    }

    // The log of a reply that is no JSON: the parser's message, then the
    // beginning of the text.
    void failureIsLoggedWithTheTextsBeginning() {
        Collector collector;
        zq::json::StreamReader reader({"result", "objects"}, collector);
        LogCapture log;
        const std::string head = R"({"result":{"objects":[)";
        reader.feed(head);
        // Eight bytes, and with the 22 of head the bad text begins at byte 22 + 20000 * 8 =
        // 160022.
        std::string element = R"({"a":1},)";
        for (int i = 0; i < 20000; ++i)
            reader.feed(element);
        reader.feed("oops");
        // Fed after the failure on purpose: these three bytes are not parsed, but they count in
        // the length logged, 160022 + 4 + 3 = 160,029.
        reader.feed("]}}");
        const JsonObjectV2 object = reader.finish();
        QCOMPARE(object.toString(), std::string("{}"));
        QCOMPARE(collector.elements.size(), std::size_t(0)); // the failure let them go
        QCOMPARE(log.records.size(), std::size_t(2));
        QVERIFY(log.records[0].level == zq::Level::SEVERE);
        QVERIFY(log.records[0].message.find("at byte " +
                                            std::to_string(head.size() + 20000 * element.size())) !=
                std::string::npos);
        // Its length and its first 256 bytes, no more.
        const std::string quoted = log.records[1].message;
        QVERIFY2(quoted.starts_with("JSON (160,029 bytes): " + head + element), quoted.c_str());
        QVERIFY(quoted.ends_with("\u2026"));
        // The 3 is the ellipsis, one character of three bytes in UTF-8.
        QCOMPARE(quoted.size(), std::string("JSON (160,029 bytes): ").size() + 256 + 3);
    }

    // Past the limit on one string or number, both readings fail, naming the
    // limit, and the stream reader holds no more than about the limit of it.
    void valueLimits_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<char>("fill");
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QString>("failure"); ///< "" when the text is read
        constexpr qsizetype limit = qsizetype(64) << 20;
        // 31 bytes long, with the quote that opens the string as its last. That is why the failure
        // below names byte 30: a value is reported where it starts, not where it became too long.
        const QByteArray element = "{\"result\":{\"objects\":[{\"name\":\"";
        QTest::newRow("string at the limit")
            << element << 'x' << limit << QByteArray("\"}]}}") << "";
        QTest::newRow("string past the limit")
            << element << 'x' << limit + 1 << QByteArray("\"}]}}")
            << "a JSON string longer than 64 MiB at byte 30";
        // Two MiB beyond the limit and no closing quote: the limit has to be named, not the
        // missing end.
        QTest::newRow("string that never ends")
            << element << 'x' << limit + (qsizetype(2) << 20) << QByteArray()
            << "a JSON string longer than 64 MiB";
        // The limit counts bytes as written. The escape is two bytes for one character, so the
        // text between the quotes is limit + 1 bytes while the decoded string would be exactly at
        // the limit.
        QTest::newRow("escaped string past the limit")
            << element << 'x' << limit - 1 << QByteArray("\\n\"}]}}")
            << "a JSON string longer than 64 MiB";
        QTest::newRow("member name past the limit")
            << QByteArray("{\"result\":{\"objects\":[{\"") << 'n' << limit + 1
            << QByteArray("\":1}]}}") << "a JSON string longer than 64 MiB";
        // The "1" in front and limit zeros after it make a number of limit + 1 digits.
        QTest::newRow("number past the limit")
            << QByteArray("{\"result\":{\"objects\":[{\"n\":1") << '0' << limit
            << QByteArray("}]}}") << "a JSON number longer than 64 MiB";
        QTest::newRow("top-level string past the limit")
            << QByteArray("\"") << 'x' << limit + 1 << QByteArray("\"")
            << "a JSON string longer than 64 MiB at byte 0";
    }
    void valueLimits() {
        QFETCH(QByteArray, before);
        QFETCH(char, fill);
        QFETCH(qsizetype, length);
        QFETCH(QByteArray, after);
        QFETCH(QString, failure);
        QByteArray text = before + QByteArray(length, fill) + after;

        LogCapture wholeLog;
        const JsonObjectV2 whole = JsonObjectV2::fromJsonBytes(text);
        // The first record is the parser's message; the quote of the text follows it.
        const std::string wholeFailure =
            wholeLog.records.empty() ? std::string() : wholeLog.records[0].message;

        LogCapture log;
        Collector collector;
        zq::json::StreamReader reader({"result", "objects"}, collector);
        constexpr qsizetype kPiece = 1 << 20;
        qsizetype fed = 0;
        // Stops at the first failure, so that fed tells how much text it took. It is raised after
        // each piece and so includes the piece that failed; substr() shortens the last one to what
        // is left.
        for (; fed < text.size() && reader.failure().empty(); fed += kPiece)
            reader.feed(std::string_view(text).substr(std::size_t(fed), std::size_t(kPiece)));
        // Needed for the row that is read without failure too, as the text counts as complete only
        // here.
        reader.finish();
        const std::string streamFailure = reader.failure();
        if (failure.isEmpty()) {
            QVERIFY2(wholeFailure.empty(), wholeFailure.c_str());
            QVERIFY2(streamFailure.empty(), streamFailure.c_str());
            QCOMPARE(collector.elements.size(), std::size_t(1));
            return;
        }
        QVERIFY2(QString::fromStdString(wholeFailure).contains(failure), wholeFailure.c_str());
        QVERIFY2(QString::fromStdString(streamFailure).contains(failure), streamFailure.c_str());
        // Found while it arrived, within a piece or two past the limit.
        QVERIFY2(fed <= (qsizetype(64) << 20) + 3 * kPiece, qPrintable(QString::number(fed)));
        QCOMPARE(whole.toString(), std::string("{}"));
    }

    // What a reading builds is bounded, not only what it holds of the text:
    // the tree of a whole text, what the stream reader keeps outside the
    // array, and each value a consumer takes from an element fail past the
    // budget, naming it, long before the memory a hostile text asks for
    // (about 160 bytes for each "{}" of three bytes). The elements the
    // stream reader hands out and lets go count for nothing, and a value it
    // reads again once more text has come counts once.
    void treeBudget_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qsizetype>("piece");  ///< the stream reader's pieces
        QTest::addColumn<bool>("wholeFails");  ///< parse() of the whole text
        QTest::addColumn<bool>("streamFails"); ///< the stream reader, taking each element
        const auto times = [](const QByteArray& unit, int n) {
            QByteArray out;
            out.reserve(unit.size() * n);
            for (int i = 0; i < n; ++i)
                out += unit;
            return out;
        };
        // About 4.5 MB of text that would take some 240 MB as a tree at 160 bytes for each "{}",
        // well over the 128 MiB budget.
        const QByteArray empties = times("{},", 1500000) + "{}";
        // About 80 MB by the same count: under the budget once, over it if counted twice.
        const QByteArray fewer = times("{},", 500000) + "{}";
        const QByteArray deep = QByteArray(1000, '[') + QByteArray(1000, ']');
        // 4001 nests of 1000 lists each: some four million lists from about 8 MB of text.
        const QByteArray deepLists = times(deep + ",", 4000) + deep;
        QTest::newRow("{} beside the array")
            << "{\"pad\":[" + empties + "],\"result\":{\"objects\":[]}}" << qsizetype(1 << 20)
            << true << true;
        QTest::newRow("deep lists beside the array")
            << "{\"result\":{\"pad\":[" + deepLists + "],\"objects\":[1]}}" << qsizetype(1 << 20)
            << true << true;
        // The array is on the path, but all of it is one element, and the budget holds for the
        // value that the consumer takes from it.
        QTest::newRow("{} in one element")
            << "{\"result\":{\"objects\":[{\"name\":[" + empties + "]}]}}" << qsizetype(1 << 20)
            << true << true;
        // The one row where the two readings differ. The whole tree is over the budget, while the
        // stream reader has one small element at a time.
        QTest::newRow("{} as the elements") << "{\"result\":{\"objects\":[" + empties + "]}}"
                                            << qsizetype(1 << 20) << true << false;
        // In pieces of 4096 bytes the value of "pad" is seen unfinished many times. Adding its
        // cost anew at each attempt would exceed the budget.
        QTest::newRow("{} beside the array, under the budget, in small pieces")
            << "{\"pad\":[" + fewer + "],\"result\":{\"objects\":[]}}" << qsizetype(4096) << false
            << false;
    }
    void treeBudget() {
        QFETCH(QByteArray, text);
        QFETCH(qsizetype, piece);
        QFETCH(bool, wholeFails);
        QFETCH(bool, streamFails);
        const std::string overBudget = "JSON text that takes more than 128 MiB to hold at byte ";

        std::string wholeFailure;
        // parse() throws where fromJsonBytes() logs, so the message is taken from the exception.
        try {
            zq::json::parse(text.constData(), std::size_t(text.size()));
        } catch (const zq::json::JsonParseError& e) {
            wholeFailure = e.what();
        }
        QCOMPARE(!wholeFailure.empty(), wholeFails);
        if (wholeFails) {
            QVERIFY2(wholeFailure.starts_with(overBudget), wholeFailure.c_str());
            QVERIFY(zq::json::isLimitFailure(wholeFailure));
            // A budget of its own lets the same text through.
            QVERIFY(
                zq::json::parse(text.constData(), std::size_t(text.size()), std::size_t(1) << 30)
                    .isMap());
        }

        // Builds each element with readValue() and drops it at once, so nothing piles up on the
        // consumer's side.
        struct Taker : zq::json::ArrayElementConsumer {
            void restart() override { taken = 0; }
            void element(ElementReader& reader) override {
                reader.readValue();
                ++taken;
            }
            int taken = 0;
        } taker;
        LogCapture log;
        zq::json::StreamReader reader({"result", "objects"}, taker);
        qsizetype fed = 0;
        for (; fed < text.size() && reader.failure().empty(); fed += piece)
            reader.feed(std::string_view(text.constData() + fed,
                                         std::size_t(std::min(piece, text.size() - fed))));
        // Found while the text arrived, not at its end.
        const bool failedOnTheWay = !reader.failure().empty();
        const JsonObjectV2 object = reader.finish();
        QCOMPARE(!reader.failure().empty(), streamFails);
        if (streamFails) {
            QVERIFY2(reader.failure().starts_with(overBudget), reader.failure().c_str());
            QCOMPARE(object.toString(), std::string("{}"));
            QVERIFY(failedOnTheWay);
        } else {
            QVERIFY(object.isMapHolding());
            QVERIFY(reader.arrayStreamed());
        }
    }

    // What is not a value of its own (an element made of many small ones) is
    // held only up to about the limit while it arrives; read whole, the
    // same text is JSON.
    void elementHeldUpToTheLimit() {
        struct Skipper : zq::json::ArrayElementConsumer {
            void restart() override {}
            void element(ElementReader& reader) override { reader.skipValue(); }
        } skipper;
        zq::json::StreamReader reader({"result", "objects"}, skipper);
        // The second "[" opens one element, and it is never closed.
        reader.feed("{\"result\":{\"objects\":[[");
        // 512 * 1024 times two bytes: exactly 1 MiB. Every number in it is tiny, so the limit on a
        // single value never applies.
        const std::string piece = [] {
            std::string p;
            for (int i = 0; i < 512 * 1024; ++i)
                p += "1,";
            return p;
        }();
        qsizetype fed = 0;
        // The bound of 80 MiB ends the loop should the reader never fail; the checks below then
        // report it.
        while (reader.failure().empty() && fed < (qsizetype(80) << 20)) {
            reader.feed(piece);
            fed += qsizetype(piece.size());
        }
        QVERIFY2(reader.failure().starts_with("a JSON value longer than 64 MiB while it arrives"),
                 reader.failure().c_str());
        QVERIFY(fed <= (qsizetype(66) << 20));
        // Made only now because the failure is logged by finish(), not by feed().
        LogCapture log;
        QCOMPARE(reader.finish().toString(), std::string("{}"));
    }

    // A text that does not start with "{" is read like any other: one that
    // is not JSON fails at its first byte and nothing more of it is kept.
    void notAnObjectFailsAtOnce() {
        Collector collector;
        zq::json::StreamReader reader({"result", "objects"}, collector);
        reader.feed("  <html><body>");
        QCOMPARE(reader.failure(), std::string("Unexpected character at byte 2"));
        // 8 MiB after the failure. With the 14 bytes fed first that makes the 8,388,622 in the
        // log: the length goes on counting though the text is not kept.
        const std::string page(1 << 20, 'p');
        for (int i = 0; i < 8; ++i)
            reader.feed(page);
        LogCapture log;
        QCOMPARE(reader.finish().toString(), std::string("{}"));
        QCOMPARE(log.records.size(), std::size_t(2));
        QVERIFY2(log.records[1].message.starts_with("JSON (8,388,622 bytes):   <html><body>ppp"),
                 log.records[1].message.c_str());
        // The heading of 24 bytes, 256 of text and 3 for the ellipsis make 283.
        QVERIFY(log.records[1].message.size() < 300);
    }

    // A large element arriving in small pieces is tried again only as often
    // as its text doubles, not once per piece.
    void largeElementIsNotReadOverAndOver() {
        Collector collector;
        zq::json::StreamReader reader({"result", "objects"}, collector);
        // The last quote opens a string that grows to 4 MiB in the loop.
        reader.feed(R"({"result":{"objects":[")");
        const std::string piece(1024, 'x');
        for (int i = 0; i < 4096; ++i)
            reader.feed(piece);
        reader.feed(R"("]}})");
        QCOMPARE(reader.finish().toString(), std::string(R"({"result":{"objects":[]}})"));
        QCOMPARE(collector.elements.size(), std::size_t(1));
        // The two extra bytes are the quotes that the writer puts around the string.
        QCOMPARE(collector.elements[0].size(), std::size_t(4096 * 1024 + 2));
        // From 1 KiB to 4 MiB the text doubles 12 times, so 40 leaves room, whereas one attempt
        // per piece would make over 4000 calls.
        QVERIFY2(collector.calls < 40, qPrintable(QString::number(collector.calls)));
    }
};

QTEST_GUILESS_MAIN(TestJsonStream)
#include "tst_json_stream.moc"
