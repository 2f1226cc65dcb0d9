/*
 * Exercises the JSON object handle and the value type it wraps: parsing, typed reads, index
 * writes, merging, copying and writing back to text. Qt Test runs each private slot as a test; a
 * slot ending in _data fills a table first, and the slot with the same name then runs once per row
 * and fetches its columns by name. Tests build an object from text or from a plain map, act on it,
 * then compare the written JSON or the identity of the underlying map, because sharing versus
 * copying is part of the contract. Log records are counted through a LogCapture created before the
 * call under test.
 */
#include "core/errors.h"
#include "core/json_object_v2.h"
#include "core/logger.h"
#include "support/log_capture.h"

#include <QTest>

using zq::JsonList;
using zq::JsonMap;
using zq::JsonMapPtr;
using zq::JsonObjectV2;
using zq::JsonValue;
using zq::test::LogCapture;

namespace {

// QString::fromStdString reads the bytes as UTF-8, so é or an emoji in a result compares as
// characters with the tables' QString columns.
QString str(const std::string& s) {
    return QString::fromStdString(s);
}
// An indent of 0 gives the compact form. Comparing whole texts checks member order and number
// formatting along with the values.
QString json(const JsonObjectV2& o, int indent = 0) {
    return str(o.toString(indent));
}

// Keeps the order that keys() returns, since that order is what gets compared.
QStringList qKeys(const JsonObjectV2& o) {
    QStringList names;
    for (const auto& k : o.keys())
        names << str(k);
    return names;
}

// Returns the shared pointer instead of a value, so a test can compare map identity with == and
// look into the same map after the code under test has changed it. Nested maps made this way stay
// plain until something wraps them.
JsonMapPtr plainMap(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    return JsonValue::map(members).asMap();
}

} // namespace

// QTest::addColumn and QFETCH need the type registered before they are first used with it, and the
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(zq::JsonValue)

class TestJsonObjectV2 : public QObject {
    Q_OBJECT
private slots:
    void membersKeepInsertionOrder() {
        JsonObjectV2 o;
        o["c"] = 1;
        o["a"] = 2;
        o["b"] = 3;
        o["a"] = 20; // an existing member keeps its place
        QCOMPARE(qKeys(o), (QStringList{"c", "a", "b"}));
        // remove() hands back the value it took out, so one call covers both the removal and its
        // result.
        QCOMPARE(o.remove("c").asInteger(), 1);
        o["c"] = 4; // a removed and re-added member goes to the end
        QCOMPARE(json(o), R"({"a":20,"b":3,"c":4})");
        // Removing a name that is not there yields null and does not throw.
        QCOMPARE(o.remove("missing").isNull(), true);
    }

    // Copying a handle copies no members: a write through b is read back through a.
    void handlesShareOneInstance() {
        JsonObjectV2 a;
        JsonObjectV2 b = a;
        b["x"] = "y";
        QCOMPARE(a.getString("x"), "y");
        QVERIFY(a.isSameInstance(b));

        // The same holds for nested objects. getJsonObject returns a handle to the instance stored
        // in the parent, so setting n through inner changes the parent's text from 1 to 2.
        auto parsed = JsonObjectV2::fromJsonString(R"({"inner":{"n":1}})");
        JsonObjectV2 inner = parsed.getJsonObject("inner");
        QVERIFY(inner.isSameInstance(parsed.getJsonObject("inner")));
        inner["n"] = 2;
        QCOMPARE(json(parsed), R"({"inner":{"n":2}})");
    }

    // Wrapping goes all the way down, through lists too, and replaces entries in the existing
    // containers. Whoever keeps a pointer to a map passed to fromMap will find instances where
    // plain maps were.
    void fromMapWrapsNestedMapsInPlace() {
        auto nested = plainMap({{"deep", JsonValue::map({{"x", 1}})}});
        auto inList = plainMap({{"y", 2}});
        auto callers = plainMap({{"nested", nested}, {"list", JsonValue::list({inList, 3})}});

        auto o = JsonObjectV2::fromMap(callers);
        QVERIFY(o.data().asMap() == callers); // the caller's map itself, not a copy
        // The caller's own map now holds instances in place of its nested maps.
        QVERIFY(callers->value("nested").isJsonObject());
        QVERIFY(callers->value("list").asList()->at(0).isJsonObject());
        auto wrapped = callers->value("nested").asJsonObject();
        QVERIFY(wrapped.data().asMap() == nested); // shared, and extracted in turn
        QVERIFY(nested->value("deep").isJsonObject());
        // Wrapping does not show in the output: order is kept, and the 3 beside the wrapped map in
        // the list is left as it was.
        QCOMPARE(json(o), R"({"nested":{"deep":{"x":1}},"list":[{"y":2},3]})");
    }

    // Given an instance instead of a map, fromMap builds a new outer map, so the member added to
    // the copy does not reach the source. With a plain map it would share the caller's storage.
    void fromMapOfAnInstanceCopiesItsMembers() {
        JsonObjectV2 source;
        source["a"] = 1;
        auto copy = JsonObjectV2::fromMap(source);
        QVERIFY(copy.data().asMap() != source.data().asMap());
        copy["b"] = 2;
        QCOMPARE(json(source), R"({"a":1})");
    }

    // Values that are neither a map nor an instance. Null is refused here as well, although the
    // constructor accepts it and makes a map-holding object.
    void incompatibleData_data() {
        QTest::addColumn<JsonValue>("data");
        QTest::newRow("string") << JsonValue("x");
        QTest::newRow("list") << JsonValue::list({1});
        QTest::newRow("integer") << JsonValue(1);
        QTest::newRow("null") << JsonValue();
    }
    void incompatibleData() {
        QFETCH(JsonValue, data);
        // Written out as try and catch because the message is compared too. If nothing is thrown,
        // QFAIL ends the row.
        try {
            JsonObjectV2::fromMap(data);
            QFAIL("fromMap accepted it");
        } catch (const zq::IncompatibleDataError& e) {
            QCOMPARE(e.what(), "Incompatible data");
        }
        // addAll refuses the same values and has to leave the target as it was, so the member set
        // beforehand must still be there.
        JsonObjectV2 o;
        o["kept"] = 1;
        QVERIFY_THROWS_EXCEPTION(zq::IncompatibleDataError, o.addAll(data));
        QCOMPARE(json(o), R"({"kept":1})");
    }

    // Sets the constructor apart from fromMap and copyOf. The constructor shares the given map and
    // leaves nested maps plain; copyOf makes a new outer map, yet its members still point to the
    // same nested maps.
    void constructorAndCopyOf() {
        auto map = plainMap({{"n", JsonValue::map({{"x", 1}})}});
        JsonObjectV2 over(map);
        QVERIFY(over.data().asMap() == map);
        QVERIFY(map->value("n").isMap()); // no extraction
        auto copy = JsonObjectV2::copyOf(over);
        QVERIFY(copy.data().asMap() != map);
        QVERIFY(copy.data().asMap()->value("n").asMap() == map->value("n").asMap());
        // A null value gives a map-holding object, while a scalar such as 5 gives a value-holding
        // one.
        QVERIFY(JsonObjectV2(JsonValue()).isMapHolding());
        QVERIFY(JsonObjectV2(JsonValue(5)).isValue());
        // copyOf and toMap need a map to copy, so a list-holding object makes both throw.
        auto list = JsonObjectV2::fromJsonString("[1]");
        QVERIFY_THROWS_EXCEPTION(zq::JsonTypeError, JsonObjectV2::copyOf(list));
        QVERIFY_THROWS_EXCEPTION(zq::JsonTypeError, list.toMap());
    }

    // Each row gives the input, which of the three holdings results (map, list or value) and the
    // compact text written back. Empty text and null count as an empty map, not as a failure.
    void parsing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("holding");
        QTest::addColumn<QString>("written");
        QTest::newRow("empty text") << ""
                                    << "map"
                                    << "{}";
        QTest::newRow("null") << "null"
                              << "map"
                              << "{}";
        QTest::newRow("object") << R"({"b":1,"a":[true,false,null]})"
                                << "map"
                                << R"({"b":1,"a":[true,false,null]})";
        QTest::newRow("array") << R"([1,{"a":2}])"
                               << "list"
                               << R"([1,{"a":2}])";
        QTest::newRow("array after a space") << R"( [1,2])"
                                             << "list"
                                             << "[1,2]";
        QTest::newRow("whitespace around") << " {\n\"a\" : 1 }\t"
                                           << "map"
                                           << R"({"a":1})";
        QTest::newRow("integer") << "5"
                                 << "value"
                                 << "5";
        QTest::newRow("string") << R"("abc")"
                                << "value"
                                << R"("abc")";
        QTest::newRow("escapes decoded") << "[\"\\u00e9\\ud83d\\ude00\\/\\\"\\\\\\b\\f\\n\\r\\t\"]"
                                         << "list"
                                         << "[\"é😀/\\\"\\\\\\b\\f\\n\\r\\t\"]";
        // The last value wins but the first position is kept: a ends up as 3 and still comes
        // before b.
        QTest::newRow("duplicate names") << R"({"a":1,"b":2,"a":3})"
                                         << "map"
                                         << R"({"a":3,"b":2})";
        // Integers stay exact within the signed 64-bit range, both ends included. One step
        // outside, 9223372036854775808 turns into a double and is written as
        // 9223372036854776000.0; the 30-digit number is written with an exponent.
        QTest::newRow("big integers become reals")
            << R"([9223372036854775807,9223372036854775808,-9223372036854775808,)"
               R"(-9223372036854775809,123456789012345678901234567890])"
            << "list"
            << "[9223372036854775807,9223372036854776000.0,-9223372036854775808,"
               "-9223372036854776000.0,1.2345678901234568e+29]";
        // Long runs of digits inside a string must stay text, even with an escaped quote right
        // after them, while the same digits as a bare number become a real. The 19-digit value of
        // m still fits 64 bits and stays an integer.
        QTest::newRow("big integer beside strings of digits")
            << "{\"s\":\"12345678901234567890123\\\"\",\"n\":-12345678901234567890123,"
               "\"m\":1234567890123456789}"
            << "map"
            << "{\"s\":\"12345678901234567890123\\\"\",\"n\":-1.2345678901234568e+22,"
               "\"m\":1234567890123456789}";
        // A fraction or an exponent makes a number real, so 1e2 is written as 100.0. -0 is an
        // integer and loses its sign, whereas -0.0 keeps it.
        QTest::newRow("integers and reals told apart") << "[1,1.0,1e2,-0,-0.0,0.5E-1]"
                                                       << "list"
                                                       << "[1,1.0,100.0,0,-0.0,0.05]";
        // Underflow is accepted and gives zero with the sign kept, even where the exponent itself
        // is at or past the 64-bit limit. Overflow is treated differently: badText_data expects
        // 1e400 to be rejected.
        QTest::newRow("reals too small for a double become zero")
            << "[1e-400,-1e-400,0.0e-99999999999999999999,4660.6e-9223372036854775807,"
               "1e-9223372036854775808]"
            << "list"
            << "[0.0,-0.0,0.0,0.0,0.0]";
        // In UTF-8 the strings take 22, 23 and 22 bytes. The third counts é as two bytes plus 20
        // digits, although its escape takes six characters in the input.
        QTest::newRow("strings either side of the inline length")
            << R"(["1234567890123456789012","12345678901234567890123","\u00e912345678901234567890"])"
            << "list"
            << R"(["1234567890123456789012","12345678901234567890123","é12345678901234567890"])";
        // 1024 levels is the deepest nesting accepted; badText_data has the row with one level
        // more.
        const QString deepest = QString(1024, '[') + QString(1024, ']');
        QTest::newRow("nested 1024 deep") << deepest << "list" << deepest;
    }
    // Checking all three predicates per row shows that exactly one holding applies. The capture
    // starts before the parse, so a record logged for valid text would fail the row.
    void parsing() {
        QFETCH(QString, text);
        QFETCH(QString, holding);
        QFETCH(QString, written);
        LogCapture log;
        auto o = JsonObjectV2::fromJsonString(text);
        QCOMPARE(o.isMapHolding(), holding == "map");
        QCOMPARE(o.isListHolding(), holding == "list");
        QCOMPARE(o.isValue(), holding == "value");
        QCOMPARE(json(o), written);
        QCOMPARE(log.records.size(), 0u);
    }

    /// A lone surrogate escape becomes U+FFFD; the text around it, and the
    /// escape after it, are read as usual. No failure, nothing logged.
    void loneSurrogateEscapes_data() {
        // The columns are byte arrays so that the comparison is made on exact UTF-8 output.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("written");
        const QByteArray r = "\xef\xbf\xbd"; // U+FFFD in UTF-8
        // The inputs are raw string literals, so the backslash reaches the parser and the parser,
        // not the C++ compiler, decodes the escape.
        QTest::newRow("lone high") << QByteArray(R"(["\ud800"])") << "[\"" + r + "\"]";
        QTest::newRow("lone low") << QByteArray(R"(["\udc00"])") << "[\"" + r + "\"]";
        QTest::newRow("high before an escaped letter")
            << QByteArray(R"(["\ud800\u0041"])") << "[\"" + r + "A\"]";
        QTest::newRow("high before a plain letter")
            << QByteArray(R"(["\ud800x"])") << "[\"" + r + "x\"]";
        QTest::newRow("high before another escape")
            << QByteArray(R"(["\ud800\n"])") << "[\"" + r + "\\n\"]";
        QTest::newRow("high before a pair")
            << QByteArray(R"(["\ud800\ud83d\ude00"])") << "[\"" + r + "\xf0\x9f\x98\x80\"]";
        // A low surrogate followed by a high one forms no pair, so each is replaced separately and
        // two U+FFFD come out.
        QTest::newRow("pair in the wrong order")
            << QByteArray(R"(["\ude00\ud83d"])") << "[\"" + r + r + "\"]";
        QTest::newRow("high at the end of a long string")
            << QByteArray(R"(["abcdefghijklmnopqrstuvwxyz\uDBFF"])")
            << "[\"abcdefghijklmnopqrstuvwxyz" + r + "\"]";
        // Member names go through the same replacement as string values.
        QTest::newRow("in a member name") << QByteArray(R"({"\udfff":1,"name":"Jan \ud834"})")
                                          << "{\"" + r + "\":1,\"name\":\"Jan " + r + "\"}";
        // D800 with DC00 is the lowest valid pair and decodes to U+10000, four bytes in UTF-8. It
        // must not be mistaken for two lone halves, and capital hex digits are accepted.
        QTest::newRow("a valid pair in capitals")
            << QByteArray(R"(["\uD800\uDC00"])") << QByteArray("[\"\xf0\x90\x80\x80\"]");
    }
    void loneSurrogateEscapes() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, written);
        LogCapture log;
        const auto o = JsonObjectV2::fromJsonBytes(text);
        QCOMPARE(QByteArray::fromStdString(o.toString()), written);
        QCOMPARE(log.records.size(), 0u);
    }

    // Objects are wrapped even when reached only through lists: the path here goes through two
    // nested lists before it meets the object holding b, and then one object further down.
    void parsedObjectsAreInstancesAtEveryDepth() {
        auto o = JsonObjectV2::fromJsonString(R"({"a":[[{"b":{"c":1}}]],"d":{}})");
        QVERIFY(o.data().isMap()); // the wrapped map itself is plain
        auto deep = o["a"].asList()->at(0).asList()->at(0);
        QVERIFY(deep.isJsonObject());
        QVERIFY(deep.asJsonObject()["b"].isJsonObject());
        QVERIFY(o["d"].isJsonObject());
        // A list at the top level wraps its objects in the same way, and its elements are read
        // with an integer index.
        auto list = JsonObjectV2::fromJsonString(R"([1,{"a":2}])");
        QCOMPARE(list.length(), 2u);
        QVERIFY(list[1].isJsonObject());
        QCOMPARE(list[1].asJsonObject().getInteger("a"), 2);
    }

    // The column holds bytes because some rows are not valid UTF-8 and would not survive a
    // QString.
    void badText_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("unfinished object") << QByteArray("{oops");
        // A complete value followed by anything but whitespace fails as a whole; the valid object
        // in front is not kept.
        QTest::newRow("trailing garbage") << QByteArray(R"({"a":1} x)");
        QTest::newRow("two arrays") << QByteArray("[1] [2]");
        QTest::newRow("missing value") << QByteArray(R"({"a":})");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\"}");
        // C0 AF spells a slash in two bytes, a form that UTF-8 forbids because one byte is enough.
        QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\xaf\"]");
        QTest::newRow("control character in string") << QByteArray("[\"a\x01\"]");
        QTest::newRow("leading zero") << QByteArray("[01]");
        // The oversized integer is acceptable by itself and would become a real, but 1. has no
        // digit after the point, so the whole text must fail.
        QTest::newRow("bad number beside a big integer")
            << QByteArray("[123456789012345678901234567890,1.]");
        QTest::newRow("single quotes") << QByteArray("{'a':1}");
        QTest::newRow("bare word") << QByteArray("hello");
        QTest::newRow("truncated word") << QByteArray("[tru]");
        QTest::newRow("unterminated string") << QByteArray("[\"abc");
        QTest::newRow("unknown escape") << QByteArray(R"(["\x"])");
        // After a high surrogate the next escape is examined as its possible partner. If that
        // escape is malformed the text is in error, and the high half does not get the lenient
        // replacement that a lone surrogate gets.
        QTest::newRow("bad escape after a high surrogate") << QByteArray(R"(["\ud800\u00zz"])");
        QTest::newRow("short escape after a high surrogate") << QByteArray(R"(["\ud800\u00"])");
        QTest::newRow("real too large for a double") << QByteArray("[1e400]");
        // The zeros in front of the exponent must not hide its size. With a positive exponent the
        // number is too large for a double, so it fails where its negative counterpart in
        // parsing_data becomes zero.
        QTest::newRow("exponent at the 64-bit limit")
            << QByteArray("[4660.60e000000000009223372036854775807]");
        QTest::newRow("exponent beyond 64 bits") << QByteArray("[1e99999999999999999999]");
        QTest::newRow("member without a name") << QByteArray(R"({:1})");
        QTest::newRow("comma after the last member") << QByteArray(R"({"a":1,})");
        QTest::newRow("nested deeper than 1024") << QByteArray(1025, '[') + QByteArray(1025, ']');
    }
    // Bad input does not throw. The caller gets an empty map-holding object, and the failure can
    // be seen only in the log.
    void badText() {
        QFETCH(QByteArray, text);
        LogCapture log;
        auto o = JsonObjectV2::fromJsonBytes(text);
        QVERIFY(o.isMapHolding());
        QVERIFY(o.isEmpty());
        // One failure logs exactly two records: the first has a message and the error, the second
        // the rejected input.
        QCOMPARE(log.records.size(), 2u);
        for (const auto& r : log.records) {
            QCOMPARE(r.level, zq::Level::SEVERE);
            QCOMPARE(r.loggerName, "JsonObjectV2");
        }
        QVERIFY(!log.records[0].message.empty());
        QVERIFY(!log.records[0].error.empty());
        // The expected message goes through the same quoting helper, so the test does not depend
        // on how the helper treats odd bytes.
        QCOMPARE(log.records[1].message, zq::quoteForLog("JSON", text.toStdString()));
    }

    void parsesBytesAndStrings() {
        QByteArray bytes = R"({"a":[1,2,{"b":"c"}]})";
        // Leaves unused capacity behind the text. It must not affect the result: the input ends at
        // size().
        bytes.reserve(bytes.size() + 64);
        QCOMPARE(json(JsonObjectV2::fromJsonBytes(bytes)), R"({"a":[1,2,{"b":"c"}]})");
        std::string text = R"([{"x":1}])";
        QCOMPARE(json(JsonObjectV2::fromJsonString(text)), R"([{"x":1}])");
    }

    // The fallback is used for a null or absent member and for an object that holds no map. A
    // member of another type is not an error and is turned into text.
    void getString_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("fallback");
        QTest::newRow("integer") << R"({"n":5})"
                                 << "5"
                                 << "";
        QTest::newRow("negative integer") << R"({"n":-12})"
                                          << "-12"
                                          << "";
        // A whole real keeps its fraction, so 5.0 and the integer 5 give different texts.
        QTest::newRow("whole real") << R"({"n":5.0})"
                                    << "5.0"
                                    << "";
        QTest::newRow("real") << R"({"n":0.25})"
                              << "0.25"
                              << "";
        QTest::newRow("boolean") << R"({"n":true})"
                                 << "true"
                                 << "";
        QTest::newRow("string") << R"({"n":"ZELV"})"
                                << "ZELV"
                                << "";
        QTest::newRow("null") << R"({"n":null})"
                              << ""
                              << "";
        QTest::newRow("null with default") << R"({"n":null})"
                                           << "x"
                                           << "x";
        QTest::newRow("absent") << "{}"
                                << ""
                                << "";
        QTest::newRow("absent with default") << "{}"
                                             << "x"
                                             << "x";
        // List elements are joined as plain text without quotes. A null element shows as null,
        // although a null member by itself gives the fallback.
        QTest::newRow("list of element texts") << R"({"n":["a",1,2.0,null]})"
                                               << "[a, 1, 2.0, null]"
                                               << "";
        QTest::newRow("object as compact JSON") << R"({"n":{"a":"b","c":[1]}})"
                                                << R"({"a":"b","c":[1]})"
                                                << "";
        QTest::newRow("not map-holding") << "[1]"
                                         << "d"
                                         << "d";
    }
    // getString and getQString are held to the same answer on every row.
    void getString() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(QString, fallback);
        auto o = JsonObjectV2::fromJsonString(text);
        QCOMPARE(str(o.getString("n", fallback.toStdString())), expected);
        QCOMPARE(o.getQString("n", fallback), expected);
    }

    // A plain map is written in a loose form without quotes, {a: 1, b: x}. Only a wrapped object
    // is given back as JSON, so the text of a member depends on how it was stored.
    void getStringOfAPlainMap() {
        JsonObjectV2 o;
        o.addAll(JsonValue::map({{"m", JsonValue::map({{"a", 1}, {"b", "x"}})}}));
        QVERIFY(o["m"].isMap()); // addAll does not wrap
        QCOMPARE(o.getString("m"), "{a: 1, b: x}");
    }

    // Unlike getString, getInteger converts nothing. 1.0, "1" and true all give 0, which a caller
    // cannot tell from an absent member or a stored zero.
    void getInteger_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << R"({"active":1})" << qint64(1);
        QTest::newRow("largest") << R"({"active":9223372036854775807})"
                                 << qint64(9223372036854775807LL);
        QTest::newRow("whole real") << R"({"active":1.0})" << qint64(0);
        QTest::newRow("digits in a string") << R"({"active":"1"})" << qint64(0);
        QTest::newRow("boolean") << R"({"active":true})" << qint64(0);
        QTest::newRow("null") << R"({"active":null})" << qint64(0);
        QTest::newRow("absent") << "{}" << qint64(0);
    }
    void getInteger() {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        QCOMPARE(JsonObjectV2::fromJsonString(text).getInteger("active"), expected);
    }

    // Null and absent members give an empty list. Any other value that is not a list made up of
    // strings throws, and one wrong element is enough to refuse the whole list.
    void getStrings_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("fails");
        QTest::newRow("absent") << "{}" << QStringList() << false;
        QTest::newRow("null") << R"({"g":null})" << QStringList() << false;
        QTest::newRow("strings") << R"({"g":["a","b"]})" << QStringList{"a", "b"} << false;
        QTest::newRow("empty list") << R"({"g":[]})" << QStringList() << false;
        QTest::newRow("a string") << R"({"g":"a"})" << QStringList() << true;
        QTest::newRow("a number in the list") << R"({"g":["a",1]})" << QStringList() << true;
        QTest::newRow("an object") << R"({"g":{}})" << QStringList() << true;
    }
    void getStrings() {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QFETCH(bool, fails);
        auto o = JsonObjectV2::fromJsonString(text);
        // A failing row has no result to compare, so it ends once the exception has been seen.
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(zq::JsonTypeError, o.getStrings("g"));
            return;
        }
        auto strings = o.getStrings("g");
        QStringList got;
        for (const auto& s : strings)
            got << str(s);
        QCOMPARE(got, expected);
        strings.push_back("added"); // a copy: the member is unchanged
        QCOMPARE(o.getStrings("g").size(), static_cast<std::size_t>(expected.size()));
    }

    // logRecords is 0 unless the member is a string that does not parse; then the two records of a
    // failed parse are expected.
    void getJsonObject_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("holding");
        QTest::addColumn<QString>("written");
        QTest::addColumn<int>("logRecords");
        // A string member is itself parsed as JSON, so the quoted text {"x":1} comes back as a
        // map-holding object.
        QTest::newRow("string with JSON") << "{\"o\":\"{\\\"x\\\":1}\"}"
                                          << "map"
                                          << R"({"x":1})" << 0;
        QTest::newRow("string without JSON") << R"({"o":"plain"})"
                                             << "map"
                                             << "{}" << 2;
        QTest::newRow("list") << R"({"o":[1,2]})"
                              << "list"
                              << "[1,2]" << 0;
        QTest::newRow("number") << R"({"o":2.5})"
                                << "value"
                                << "2.5" << 0;
        QTest::newRow("boolean") << R"({"o":true})"
                                 << "value"
                                 << "true" << 0;
        QTest::newRow("null") << R"({"o":null})"
                              << "map"
                              << "{}" << 0;
        QTest::newRow("absent") << "{}"
                                << "map"
                                << "{}" << 0;
        QTest::newRow("object") << R"({"o":{"y":[]}})"
                                << "map"
                                << R"({"y":[]})" << 0;
    }
    void getJsonObject() {
        QFETCH(QString, text);
        QFETCH(QString, holding);
        QFETCH(QString, written);
        QFETCH(int, logRecords);
        auto o = JsonObjectV2::fromJsonString(text);
        // Started after the outer parse, so that only records from getJsonObject are counted.
        LogCapture log;
        auto got = o.getJsonObject("o");
        QCOMPARE(got.isMapHolding(), holding == "map");
        QCOMPARE(got.isListHolding(), holding == "list");
        QCOMPARE(got.isValue(), holding == "value");
        QCOMPARE(json(got), written);
        QCOMPARE(log.records.size(), static_cast<std::size_t>(logRecords));
        QCOMPARE(o.containsKey("o"), text != "{}"); // an absent member is not stored
    }

    // The returned object is a new wrapper around the stored map. The parent goes on holding the
    // plain map, yet writes through the wrapper show up in the parent because both use the same
    // storage.
    void getJsonObjectOfAPlainMapSharesIt() {
        JsonObjectV2 o;
        auto map = plainMap({{"inner", JsonValue::map({{"x", 1}})}});
        o.addAll(JsonValue::map({{"m", map}}));
        auto got = o.getJsonObject("m");
        QVERIFY(o["m"].isMap()); // not stored back
        QVERIFY(got.data().asMap() == map);
        QVERIFY(map->value("inner").isJsonObject()); // extracted in place
        got["y"] = 2;
        // Both text forms appear together: the outer map is still plain and has no quotes, while
        // inner was wrapped by the call and is written as JSON.
        QCOMPARE(o.getString("m"), R"({inner: {"x":1}, y: 2})");
    }

    // A member that holds null counts as present, so it is kept and the factory is not called. The
    // counter shows that the factory runs only when its value is needed.
    void putIfAbsent() {
        auto o = JsonObjectV2::fromJsonString(R"({"n":null})");
        int calls = 0;
        o.putIfAbsent("n", [&] {
            ++calls;
            return JsonValue(1);
        });
        QCOMPARE(calls, 0);
        QVERIFY(o["n"].isNull());
        o.putIfAbsent("m", [&] {
            ++calls;
            return JsonValue::map({{"a", 1}});
        });
        QCOMPARE(calls, 1);
        QVERIFY(o["m"].isJsonObject()); // stored through the index write
    }

    // Assigning a plain map wraps it, and the maps directly nested in it, around the same storage.
    // An instance is stored as it is, so identity is kept.
    void indexWrite() {
        JsonObjectV2 o;
        auto inner = plainMap({{"deep", JsonValue::map({{"x", 1}})}});
        o["map"] = inner;
        QVERIFY(o["map"].isJsonObject());
        QVERIFY(o["map"].asJsonObject().data().asMap() == inner);
        QVERIFY(inner->value("deep").isJsonObject());

        JsonObjectV2 instance;
        o["instance"] = instance;
        QVERIFY(o["instance"].asJsonObject().isSameInstance(instance));

        // An index write does not look inside lists. This differs from fromMap, which wraps maps
        // found in lists too.
        auto list = JsonValue::list({JsonValue::map({{"a", 1}})});
        o.set("list", list);
        QVERIFY(o["list"].asList() == list.asList());
        QVERIFY(o["list"].asList()->at(0).isMap()); // maps inside a list stay plain

        // The assignment expression can itself be read, and it gives the value just written.
        auto proxy = o["n"] = 5;
        QCOMPARE(proxy.asInteger(), 5);
    }

    void indexWriteOnListOrValueHoldingMakesAMap_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("list") << "[1,2]";
        QTest::newRow("value") << R"("abc")";
    }
    // A write by name to an object that holds a list or a scalar discards the old content and
    // starts a new map: [1,2] becomes {"k":1}.
    void indexWriteOnListOrValueHoldingMakesAMap() {
        QFETCH(QString, text);
        auto o = JsonObjectV2::fromJsonString(text);
        o["k"] = 1;
        QVERIFY(o.isMapHolding());
        QCOMPARE(json(o), R"({"k":1})");
    }

    // Reading a missing name through the index gives null and does not insert it, unlike
    // operator[] of std::map.
    void indexRead() {
        auto map = JsonObjectV2::fromJsonString(R"({"a":1})");
        QCOMPARE(map["a"].asInteger(), 1);
        QVERIFY(map["b"].isNull());
        QVERIFY(!map.containsKey("b"));
        auto list = JsonObjectV2::fromJsonString(R"(["x","y"])");
        QCOMPARE(list[1].asString(), "y");
        // Index 2 is one past the end of the two elements. A negative index throws as well and
        // does not count from the end.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, list[2]);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, list[-1]);
        // Reading by name from a list throws, but the questions that follow have a natural answer
        // for it: no such key, no names, no entries.
        QVERIFY_THROWS_EXCEPTION(zq::JsonTypeError, list.get("a"));
        QVERIFY(!list.containsKey("0"));
        QVERIFY(list.keys().empty());
        QVERIFY(list.entries().empty());
    }

    void addAll() {
        JsonObjectV2 o;
        o["a"] = 1;
        auto nested = plainMap({{"x", 1}});
        // a is overwritten and keeps its first place, while b and m are appended in the order
        // given.
        o.addAll(JsonValue::map({{"b", 2}, {"a", 3}, {"m", nested}}));
        QCOMPARE(json(o), R"({"a":3,"b":2,"m":{"x":1}})");
        QVERIFY(o["m"].asMap() == nested); // shared, not wrapped

        auto other = JsonObjectV2::fromJsonString(R"({"c":{"d":1}})");
        o.addAll(other);
        // Members are taken over as they are, so an instance inside the other object is afterwards
        // shared by both.
        QVERIFY(o["c"].asJsonObject().isSameInstance(other["c"].asJsonObject()));
        o.addAll(o); // adding itself changes nothing
        // The four members are a, b, m and c.
        QCOMPARE(o.length(), 4u);

        o.addAll(JsonObjectV2::fromJsonString("[1]")); // a list-holding instance adds nothing
        QCOMPARE(o.length(), 4u);

        // The target must hold a map. A list-holding one refuses even an empty map and keeps its
        // elements.
        auto list = JsonObjectV2::fromJsonString("[1]");
        QVERIFY_THROWS_EXCEPTION(zq::IncompatibleDataError, list.addAll(JsonValue::map({})));
        QCOMPARE(json(list), "[1]");
    }

    // Zero length and emptiness are separate questions. Numbers, booleans and the empty string
    // have length 0 but are not empty; only a map or list without members is.
    void lengthAndEmptiness_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("empty");
        QTest::newRow("empty map") << "{}" << 0 << true;
        QTest::newRow("map") << R"({"a":1,"b":2})" << 2 << false;
        QTest::newRow("empty list") << "[]" << 0 << true;
        QTest::newRow("list") << "[1,2,3]" << 3 << false;
        QTest::newRow("string") << R"("abc")" << 3 << false;
        QTest::newRow("empty string") << R"("")" << 0 << false;
        // é is one UTF-16 unit and the emoji two, hence 3, although the text takes six bytes in
        // UTF-8.
        QTest::newRow("string in UTF-16 units") << R"("é😀")" << 3 << false;
        QTest::newRow("number") << "12" << 0 << false;
        QTest::newRow("boolean") << "false" << 0 << false;
    }
    void lengthAndEmptiness() {
        QFETCH(QString, text);
        QFETCH(int, length);
        QFETCH(bool, empty);
        auto o = JsonObjectV2::fromJsonString(text);
        QCOMPARE(o.length(), static_cast<std::size_t>(length));
        QCOMPARE(o.isEmpty(), empty);
    }

    // Asking for the wrong kind does not throw here: value() gives null on a map, and toList()
    // gives an empty list on a scalar.
    void valueAndLists() {
        auto value = JsonObjectV2::fromJsonString(R"("abc")");
        QCOMPARE(value.value().asString(), "abc");
        QVERIFY(value.toList()->empty());
        auto map = JsonObjectV2::fromJsonString(R"({"a":1})");
        QVERIFY(map.value().isNull());
        auto list = JsonObjectV2::fromJsonString("[1,2]");
        QVERIFY(list.toList() == list.data().asList()); // the wrapped list itself
        // What toList returns is live for a list-holding object, so appending to it changes the
        // object's own text.
        list.toList()->push_back(3);
        QCOMPARE(json(list), "[1,2,3]");
    }

    // Unlike toList, toMap returns a new outer map, so adding c to it leaves the object alone. The
    // values in it are still shared, so a change inside a or b would show on both sides.
    void toMapIsAShallowCopy() {
        auto o = JsonObjectV2::fromJsonString(R"({"a":{"x":1},"b":[1]})");
        auto copy = o.toMap();
        QVERIFY(copy != o.data().asMap());
        QVERIFY(copy->value("a").asJsonObject().isSameInstance(o["a"].asJsonObject()));
        QVERIFY(copy->value("b").asList() == o["b"].asList());
        copy->set("c", 1);
        QVERIFY(!o.containsKey("c"));
    }

    // Containers compare by identity: two parses of the same text differ, while two objects over
    // one map are equal. Scalars compare by content.
    void equalityAndHash() {
        const char* text = R"({"a":1})";
        auto first = JsonObjectV2::fromJsonString(text);
        auto second = JsonObjectV2::fromJsonString(text);
        QVERIFY(!(first == second));
        QVERIFY(first == first);
        auto map = plainMap({{"a", 1}});
        QVERIFY(JsonObjectV2(JsonValue(map)) == JsonObjectV2(JsonValue(map)));
        QVERIFY(JsonObjectV2(JsonValue("s")) == JsonObjectV2(JsonValue("s")));
        QVERIFY(!(JsonObjectV2(JsonValue("s")) == JsonObjectV2(JsonValue("t"))));
        QCOMPARE(JsonObjectV2(JsonValue("s")).hashCode(), JsonObjectV2(JsonValue("s")).hashCode());
        QCOMPARE(first.hashCode(), second.hashCode()); // every map-holding instance hashes alike
        // A list-holding object has the same hash as a map-holding one. Equal objects thus hash
        // alike, but an unordered container keyed by such objects puts them in one bucket.
        QCOMPARE(first.hashCode(), JsonObjectV2::fromJsonString("[1]").hashCode());
        QCOMPARE(std::hash<JsonObjectV2>{}(first), first.hashCode());
    }

    // indent is the number of spaces per level. Empty containers stay on one line, and a scalar is
    // written the same whatever the indent.
    void indentedForm_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("indent");
        QTest::addColumn<QString>("written");
        QTest::newRow("flat") << R"({"a":1,"b":[]})" << 2 << "{\n  \"a\": 1,\n  \"b\": []\n}";
        QTest::newRow("nested") << R"({"a":{"b":[1,{"c":null}]},"d":{}})" << 4
                                << "{\n"
                                   "    \"a\": {\n"
                                   "        \"b\": [\n"
                                   "            1,\n"
                                   "            {\n"
                                   "                \"c\": null\n"
                                   "            }\n"
                                   "        ]\n"
                                   "    },\n"
                                   "    \"d\": {}\n"
                                   "}";
        QTest::newRow("list-holding") << "[1,[2]]" << 1 << "[\n 1,\n [\n  2\n ]\n]";
        QTest::newRow("empty") << "{}" << 2 << "{}";
        QTest::newRow("value") << R"("x")" << 2 << R"("x")";
    }
    void indentedForm() {
        QFETCH(QString, text);
        QFETCH(int, indent);
        QFETCH(QString, written);
        QCOMPARE(json(JsonObjectV2::fromJsonString(text), indent), written);
    }

    // Values without a JSON form can be stored; the exception comes only when the object is
    // written.
    void unwritableValues() {
        JsonObjectV2 o;
        o["nan"] = std::nan("");
        QVERIFY_THROWS_EXCEPTION(zq::JsonUnsupportedObjectError, o.toString());

        struct Point {
            int x;
        };
        JsonObjectV2 p;
        p["p"] = JsonValue::opaque(Point{3});
        // Caught by hand because the message must also name the type that could not be written.
        try {
            p.toString();
            QFAIL("an opaque value was written");
        } catch (const zq::JsonUnsupportedObjectError& e) {
            QVERIFY(QByteArray(e.what()).contains("Point"));
        }

        // The encoder list is reached without an object and applies to whatever is written, so it
        // is emptied at the end to keep these encoders out of later tests.
        auto& encoders = JsonObjectV2::stringEncoders();
        encoders.push_back([](const JsonValue& v) { return v; }); // changes nothing: skipped
        // Turns the opaque Point into the string "point 3", which is then written like any other
        // string. The any_cast would throw for an opaque value of another type, but Point is the
        // only one written here.
        encoders.push_back([](const JsonValue& v) -> JsonValue {
            if (v.isOpaque())
                return "point " + std::to_string(std::any_cast<Point>(*v.asOpaque()).x);
            return v;
        });
        QCOMPARE(json(p), R"({"p":"point 3"})");
        encoders.clear();
    }

    // Every kind of value stays whole through copies, moves and assignments
    // after the original is gone: strings and containers are shared, so a
    // miscounted holder shows here (and under the address sanitizer).
    void valuesSurviveCopiesAndMoves() {
        // Well past the string lengths of 22 and 23 bytes tried in parsing_data, so that long text
        // is covered along with "short".
        const std::string longText(100, 'x');
        const std::vector<JsonValue> values = {
            nullptr,
            true,
            std::int64_t{-7},
            2.5,
            "short",
            longText,
            JsonValue::list({1, longText}),
            JsonValue::map({{"k", longText}}),
            JsonValue(JsonObjectV2::fromJsonString(R"({"a":"0123456789012345678901234"})")),
            JsonValue(zq::JsonDateTime{}),
            JsonValue::opaque(3)};
        for (const JsonValue& value : values) {
            const std::string text = value.text();
            // Kept on the heap so that reset() below destroys it while the copies are still in
            // use.
            auto original = std::make_unique<JsonValue>(value);
            JsonValue copy(*original);
            JsonValue assigned = "replaced";
            assigned = *original;
            // A moved-from value is required to be null, which is more than C++ asks of moved-from
            // objects in general.
            JsonValue moved(std::move(*original));
            QVERIFY(original->isNull());
            *original = moved;
            // Starts out holding a long string, so the move assignment also has to let go of old
            // content.
            JsonValue movedAssigned = longText;
            movedAssigned = std::move(*original);
            original.reset();
            const JsonValue& same = copy; // assigning a value to itself keeps it
            copy = same;
            for (const JsonValue* v : {&copy, &assigned, &moved, &movedAssigned}) {
                QCOMPARE(v->kind(), value.kind());
                QCOMPARE(v->text(), text);
                // A NaN is not equal to itself, so the guard leaves it out of the equality check.
                // The 2.5 in the list does get compared.
                if (!value.isReal() || value.asDouble() == value.asDouble())
                    QVERIFY(*v == value);
            }
        }
    }

    void manyMembersAreFoundByName() {
        JsonObjectV2 o;
        // Large enough for lookup cost to show: a linear search on each set would add up to about
        // five billion name comparisons.
        const int count = 100000;
        for (int i = 0; i < count; ++i)
            o.set("k" + std::to_string(i), i);
        o.set("k5", -5); // keeps its place
        QCOMPARE(o.length(), static_cast<std::size_t>(count));
        // Removing from the middle moves every later member up one place, so k50001 is then at
        // position 50000. Lookup by name must still find those members.
        o.remove("k50000");
        QVERIFY(!o.containsKey("k50000"));
        // Steps of 997 sample about a hundred members across the whole range.
        for (int i = 0; i < count; i += 997) {
            if (i == 50000)
                continue;
            QCOMPARE(o.getInteger("k" + std::to_string(i)), i == 5 ? -5 : i);
        }
        QCOMPARE(o.getInteger("k99999"), 99999);
        QVERIFY(!o.containsKey("k100000"));
        const auto names = o.keys();
        QCOMPARE(names[5], "k5");
        QCOMPARE(names[50000], "k50001");
        QCOMPARE(names.back(), "k99999");
        // A copy finds its members by name too, and changes only itself.
        auto copy = JsonObjectV2::copyOf(o);
        copy.set("k6", "six");
        copy.set("extra", 1);
        QCOMPARE(copy.getString("k6"), "six");
        QCOMPARE(o.getInteger("k6"), 6);
        QCOMPARE(copy.getInteger("k99999"), 99999);
        QVERIFY(copy.containsKey("extra") && !o.containsKey("extra"));

        // Builds the text by hand, with a comma before every member but the first, so that the
        // parser has to handle the same number of members.
        std::string text = "{";
        for (int i = 0; i < count; ++i)
            text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
        // Repeats one name at the very end. The count must stay the same, and m7 must keep
        // position 7 while taking the new value.
        text += ",\"m7\":\"again\"}";
        auto parsed = JsonObjectV2::fromJsonString(text);
        QCOMPARE(parsed.length(), static_cast<std::size_t>(count));
        QCOMPARE(parsed.getString("m7"), "again");
        QCOMPARE(parsed.keys()[7], "m7");
        QCOMPARE(parsed.getInteger("m99998"), 99998);
    }
};

// Supplies a main() that needs no GUI. The moc include has to follow the class because Q_OBJECT is
// used in a .cpp file, whose generated code is not compiled separately.
QTEST_GUILESS_MAIN(TestJsonObjectV2)
#include "tst_json_object_v2.moc"
