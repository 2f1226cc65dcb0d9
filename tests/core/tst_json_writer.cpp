/*
 * Checks the text that the JSON writer makes of reals, integers, strings, date-times and whole
 * trees. The scalar tests call the append functions on a string and compare the exact characters;
 * others go through JsonObjectV2, parsing a text and writing it again, so that writer and parser
 * are held to the same forms and the same depth. Reals are also read back with strtod from random
 * bit patterns, because a table of rows cannot cover them.
 */
#include "core/json_object_v2.h"
#include "core/json_writer.h"
#include "core/limits.h"

#include <QTest>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

using zq::JsonObjectV2;
using zq::JsonValue;

namespace {

std::string realText(double value) {
    std::string out;
    zq::json::appendReal(out, value);
    return out;
}

std::string quotedJson(std::string_view text) {
    std::string out;
    zq::json::appendQuoted(out, text);
    return out;
}

} // namespace

class TestJsonWriter : public QObject {
    Q_OBJECT
private slots:
    // The digits are the fewest that read back to the same double. From 1e-6 up to but not
    // including 1e21 they are written plainly, outside that range with an exponent, and a plain
    // text without a fraction gets ".0" so that it stays a real when read again.
    void realTexts_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole number gets .0") << 100.0 << "100.0";
        QTest::newRow("negative fraction") << -1.5 << "-1.5";
        // The sum is not the double nearest to 0.3, so "0.3" would read back as another value; it
        // takes 17 digits.
        QTest::newRow("shortest round trip") << 0.1 + 0.2 << "0.30000000000000004";
        QTest::newRow("exponent from 1e21") << 1e21 << "1e+21";
        QTest::newRow("last plain form below 1e21") << 1e20 << "100000000000000000000.0";
        // The 17 digits 12345678901234568 fix the double; four zeros fill it up to the point.
        QTest::newRow("digits padded with zeros")
            << 123456789012345680000.0 << "123456789012345680000.0";
        // Exactly 9223372036854775808, but 16 digits are enough to identify it, so the last three
        // are zeros rather than 808.
        QTest::newRow("2^63 as a real") << 9223372036854775808.0 << "9223372036854776000.0";
        QTest::newRow("plain down to 1e-6") << 0.000001 << "0.000001";
        QTest::newRow("small with digits") << 0.0000123 << "0.0000123";
        QTest::newRow("exponent below 1e-6") << 1e-7 << "1e-7";
        QTest::newRow("exponent with fraction") << 1.5e-7 << "1.5e-7";
        QTest::newRow("smallest subnormal") << 5e-324 << "5e-324";
        QTest::newRow("largest double") << 1.7976931348623157e308 << "1.7976931348623157e+308";
        QTest::newRow("large with fraction digits") << 1.25e25 << "1.25e+25";
        QTest::newRow("zero") << 0.0 << "0.0";
        // The sign of zero survives a round trip through the text.
        QTest::newRow("negative zero") << -0.0 << "-0.0";
        QTest::newRow("plain fraction") << 123.456 << "123.456";
    }
    void realTexts() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(realText(value)), text);
    }

    void realTextsReadBackToTheSameDouble() {
        // A fixed seed, so that a value that fails turns up again in the next run.
        std::mt19937_64 random(42);
        for (int i = 0; i < 20000; ++i) {
            // Random bits rather than random numbers: this reaches very large and very small
            // exponents and both signs equally.
            std::uint64_t bits = random();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            // Infinities and NaN have no form in JSON.
            if (!std::isfinite(value))
                continue;
            const std::string text = realText(value);
            const double back = std::strtod(text.c_str(), nullptr);
            // Compares the bits, because == would take 0.0 and -0.0 for the same.
            if (std::memcmp(&back, &value, sizeof value) != 0)
                QFAIL(qPrintable(QString("%1 read back differently").arg(text.c_str())));
        }
    }

    void integerTexts() {
        std::string out;
        // The smallest value has no positive counterpart in 64 bits, so a writer that negates
        // first would overflow.
        zq::json::appendInteger(out, std::numeric_limits<std::int64_t>::min());
        out += ' ';
        // Goes into the same string, which shows that the text is added and what was there is
        // kept.
        zq::json::appendInteger(out, -12);
        QCOMPARE(out, "-9223372036854775808 -12");
    }

    void stringEscaping_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray(R"("abc")");
        QTest::newRow("quote and backslash")
            << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
        QTest::newRow("short escapes")
            << QByteArray("\b\t\n\f\r") << QByteArray("\"\\b\\t\\n\\f\\r\"");
        QTest::newRow("other controls")
            << QByteArray("\x01\x1f", 2) << QByteArray("\"\\u0001\\u001f\"");
        // The length is given because the text would otherwise end at the NUL.
        QTest::newRow("nul") << QByteArray("a\0b", 3) << QByteArray("\"a\\u0000b\"");
        QTest::newRow("delete as is") << QByteArray("\x7f") << QByteArray("\"\x7f\"");
        QTest::newRow("slash as is") << QByteArray("a/b") << QByteArray(R"("a/b")");
        QTest::newRow("non-ASCII as is") << QByteArray("é€😀") << QByteArray("\"é€😀\"");
        // ED A0 80 is U+D800 in the three-byte pattern, which valid UTF-8 does not allow. Written
        // as an escape, the output remains valid UTF-8.
        QTest::newRow("lone surrogate escaped")
            << QByteArray("a\xED\xA0\x80z") << QByteArray("\"a\\ud800z\"");
        // U+D7FF, the last before the surrogates. It shares the first byte ED with them, so only
        // the second byte tells them apart: 9F here, A0 and above there.
        QTest::newRow("character before the surrogates as is")
            << QByteArray("\xED\x9F\xBF") << QByteArray("\"\xED\x9F\xBF\"");
        QTest::newRow("escapes after long plain runs")
            << QByteArray("abcdefghijklmnop\"qrstuvwxyz0123456789\n")
            << QByteArray("\"abcdefghijklmnop\\\"qrstuvwxyz0123456789\\n\"");
        // Seven plain characters, then the backslash as the eighth byte: the last place in a group
        // of eight.
        QTest::newRow("escape at the end of a word")
            << QByteArray("1234567\\") << QByteArray("\"1234567\\\\\"");
    }
    void stringEscaping() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, json);
        QCOMPARE(QByteArray::fromStdString(quotedJson(text.toStdString())), json);
    }

    // The writer writes every tree the parser can make, and stops where the
    // parser stops: one depth for both.
    void nestingAtTheDepthLimit_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("at the limit") << zq::limits::kMaxJsonDepth << true;
        QTest::newRow("one beyond") << zq::limits::kMaxJsonDepth + 1 << false;
    }
    void nestingAtTheDepthLimit() {
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        // An empty list is depth 1, so the loop adds depth - 1 lists around it: depth 3 gives
        // [[[]]].
        JsonValue tree = JsonValue::list();
        for (int level = 1; level < depth; ++level)
            tree = JsonValue::list({std::move(tree)});
        const std::string text =
            std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
        std::string written;
        if (accepted) {
            zq::json::appendJson(written, tree);
            QCOMPARE(written, text);
            QCOMPARE(JsonObjectV2::fromJsonString(text).toString(), text);
        } else {
            QVERIFY_THROWS_EXCEPTION(zq::JsonUnsupportedObjectError,
                                     zq::json::appendJson(written, tree));
            // A parse that fails gives an empty object and does not throw, unlike the writer
            // above.
            QVERIFY(JsonObjectV2::fromJsonString(text).isEmpty());
        }
    }

    void compactTextReadsBackUnchanged() {
        // Already in the writer's own form, without spaces, with "1e+300" and a raw "é", and with
        // members that are not in alphabetical order; anything else would not come back unchanged.
        const std::string text =
            "{\"status\":\"ok\",\"result\":{\"objects\":[{\"@rid\":\"#12:1\",\"name\":\"Ann "
            "\\\"A\\\"\",\"n\":-3,"
            R"("r":2.5,"big":1e+300,"tiny":1e-300,"ok":true,"no":false,"none":null,)"
            "\"groups\":[\"#20:3\",[],{}],\"text\":\"tab\\tnew\\nline é\"}]}}";
        QCOMPARE(JsonObjectV2::fromJsonString(text).toString(), text);
    }

    // Three decimals when the microseconds are a whole number of milliseconds, otherwise six. The
    // count is from 1970 and may be negative: -1 has to borrow from the second before, giving
    // 59.999999.
    void dateTimes_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("milliseconds") << qint64(1714555800250000) << "2024-05-01T09:30:00.250Z";
        QTest::newRow("microseconds") << qint64(1714555800250123) << "2024-05-01T09:30:00.250123Z";
        QTest::newRow("before 1970") << qint64(-1) << "1969-12-31T23:59:59.999999Z";
    }
    void dateTimes() {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        zq::JsonDateTime time{
            std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros)),
            true};
        JsonObjectV2 object;
        object["at"] = time;
        QCOMPARE(QString::fromStdString(object.toString()), "{\"at\":\"" + text + "\"}");
    }
};

QTEST_GUILESS_MAIN(TestJsonWriter)
#include "tst_json_writer.moc"
