/*
 * Checks blank detection, trimming, cutting and caseless comparison of text, mostly from tables.
 * Qt Test calls the function ending in _data first, then runs the test of the same name once for
 * each row, with QFETCH reading columns by the name and type given to addColumn. Tables hold
 * QString only; the UTF-8 form gets its input through toStdString(), and string results come back
 * through fromStdString() for the comparison. Inputs that a QString cannot hold, or that only one
 * form accepts, have tests of their own.
 */
#include "core/string_extension.h"

#include <QTest>
#include <stdexcept>

namespace se = zq::StringExtension;

// Each case runs through the UTF-8 and the UTF-16 forms, which must agree.
class TestStringExtension : public QObject {
    Q_OBJECT
private slots:
    void isBlank_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("blank");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("one space") << " " << true;
        QTest::newRow("tabs and line breaks") << "\t\n\r\n\t" << true;
        QTest::newRow("vertical tab, form feed") << "\v\f" << true;
        QTest::newRow("no-break and ideographic space")
            << QString::fromUtf16(u"\u00a0\u3000") << true;
        // U+FEFF is a format character, not white space to Unicode or to QChar::isSpace(), so
        // replacing the check with that function would fail this row.
        QTest::newRow("next line, line separator, BOM")
            << QString::fromUtf16(u"\u0085\u2028\ufeff") << true;
        QTest::newRow("en quad to hair space") << QString::fromUtf16(u"\u2000\u200a") << true;
        QTest::newRow("letter with spaces around") << "  a  " << false;
        // U+200B lies just past the U+2000 to U+200A range of the row above the previous one, so a
        // range check that runs one too far shows up here.
        QTest::newRow("zero width space is no whitespace")
            << QString::fromUtf16(u"\u200b") << false;
        QTest::newRow("non-ASCII letter") << QString::fromUtf16(u" \u00e9 ") << false;
    }
    void isBlank() {
        QFETCH(QString, text);
        QFETCH(bool, blank);
        QCOMPARE(se::isBlank(text), blank);
        QCOMPARE(se::isBlank(text.toStdString()), blank);
        QCOMPARE(se::isNotBlank(text), !blank);
        QCOMPARE(se::isNotBlank(text.toStdString()), !blank);
    }

    // trimAll strips the ends and shrinks inner runs, while trimMid only shrinks runs, wherever
    // they are. In the first row the two leading spaces become one under trimMid and the single
    // trailing space stays.
    void trimming_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("trimAll");
        QTest::addColumn<QString>("trimMid");
        QTest::newRow("runs inside and at the ends") << "  a   b "
                                                     << "a b"
                                                     << " a b ";
        // A run needs at least two whitespace characters; a lone tab or line break is kept as it
        // is, not turned into a space.
        QTest::newRow("single tab stays") << "a\tb"
                                          << "a\tb"
                                          << "a\tb";
        QTest::newRow("single line break stays") << "a\nb"
                                                 << "a\nb"
                                                 << "a\nb";
        QTest::newRow("space and tab become one space") << "a \tb"
                                                        << "a b"
                                                        << "a b";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
        // Four whitespace characters are one run: trimMid leaves a single space, and trimAll
        // leaves nothing because the ends meet.
        QTest::newRow("only whitespace") << " \t\n "
                                         << ""
                                         << " ";
        // The inner pair U+00A0 U+2003 becomes one plain space. The U+3000 and U+FEFF at the ends
        // stand alone, so trimMid keeps them unchanged.
        QTest::newRow("unicode spaces at the ends and inside")
            << QString::fromUtf16(u"\u3000x\u00a0\u2003y\ufeff") << "x y"
            << QString::fromUtf16(u"\u3000x y\ufeff");
        // U+0085 is trimmed at the ends but is no `\s` inside the text.
        QTest::newRow("next line inside is no run")
            << QString::fromUtf16(u"\u0085a \u0085b\u0085") << QString::fromUtf16(u"a \u0085b")
            << QString::fromUtf16(u"\u0085a \u0085b\u0085");
        // The last character is a surrogate pair in UTF-16 and four bytes in UTF-8; neither form
        // may split it while looking for the end of the text.
        QTest::newRow("non-ASCII words") << QString::fromUtf16(u"  \u00e9t\u00e9   \U0001F600 ")
                                         << QString::fromUtf16(u"\u00e9t\u00e9 \U0001F600")
                                         << QString::fromUtf16(u" \u00e9t\u00e9 \U0001F600 ");
    }
    void trimming() {
        QFETCH(QString, text);
        QFETCH(QString, trimAll);
        QFETCH(QString, trimMid);
        QCOMPARE(se::trimAll(text), trimAll);
        QCOMPARE(QString::fromStdString(se::trimAll(text.toStdString())), trimAll);
        QCOMPARE(se::trimMid(text), trimMid);
        QCOMPARE(QString::fromStdString(se::trimMid(text.toStdString())), trimMid);
    }

    // Only the UTF-8 form is tested, since converting these bytes to QString would replace them
    // with U+FFFD.
    void invalidUtf8IsKeptAsItIs() {
        const std::string text = "\xff \x80\xc3";
        QCOMPARE(se::trimAll(text), text);
        QVERIFY(!se::isBlank(text));
        // E2 80 begins the encoding of several Unicode spaces, such as U+2003 (E2 80 83), but
        // without its third byte it is text, so just the plain spaces around it go.
        QCOMPARE(se::trim(std::string("  \xe2\x80  ")), std::string("\xe2\x80"));
    }

    void reMultipleSpacesIsMadeOnce() {
        // Comparing addresses shows that both calls return the same object, so the pattern is not
        // compiled again for each use.
        QCOMPARE(&se::reMultipleSpaces(), &se::reMultipleSpaces());
        QVERIFY(se::reMultipleSpaces().isValid());
        QVERIFY(se::reMultipleSpaces().match(QString::fromUtf16(u"a\u00a0\u1680b")).hasMatch());
        // U+0085 does not count as \s, which leaves one space here, too few for a run.
        QVERIFY(!se::reMultipleSpaces().match(QString::fromUtf16(u"a \u0085b")).hasMatch());
    }

    void beforeLast_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("file name") << "report.tsv"
                                   << "report";
        QTest::newRow("several dots") << "a.b.c"
                                      << "a.b";
        QTest::newRow("no dot") << "abc"
                                << "abc";
        // The last dot is at index 0, so nothing stands before it. An empty result therefore
        // differs from the no-dot case, which returns the whole text.
        QTest::newRow("leading dot") << ".x"
                                     << "";
        QTest::newRow("trailing dot") << "zq.user."
                                      << "zq.user";
        QTest::newRow("empty") << ""
                               << "";
    }
    void beforeLast() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(se::beforeLast(text), expected);
        QCOMPARE(QString::fromStdString(se::beforeLast(text.toStdString())), expected);
    }

    // The range includes start and excludes end: 1 to 3 of "abcde" is "bc". An end past the text
    // is cut to its length, but a start past it, or an end below start, throws. A start equal to
    // the length, 5 here, is still valid and gives an empty text.
    void getRange_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end"); // -1: no end given
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("fails");
        QTest::newRow("end beyond the text") << 2 << 100 << "cde" << false;
        QTest::newRow("no end") << 1 << -1 << "bcde" << false;
        QTest::newRow("inside") << 1 << 3 << "bc" << false;
        QTest::newRow("start at the end") << 5 << -1 << "" << false;
        QTest::newRow("empty range") << 2 << 2 << "" << false;
        QTest::newRow("start beyond the text") << 6 << -1 << "" << true;
        QTest::newRow("end below start") << 3 << 2 << "" << true;
    }
    void getRange() {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, expected);
        QFETCH(bool, fails);
        // ASCII text, so the same start and end cut at the same place in both forms; with other
        // characters the UTF-8 and UTF-16 offsets would differ.
        const QString text = "abcde";
        // The -1 marker must become nullopt before the calls: passed on as a number, it would be
        // an end below start for UTF-16 and the largest std::size_t for UTF-8.
        auto end16 = end < 0 ? std::nullopt : std::optional<qsizetype>(end);
        auto end8 = end < 0 ? std::nullopt : std::optional<std::size_t>(end);
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(std::out_of_range, se::getRange(text, start, end16));
            QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                                     se::getRange(text.toStdString(), std::size_t(start), end8));
            return;
        }
        QCOMPARE(se::getRange(text, start, end16), expected);
        QCOMPARE(QString::fromStdString(se::getRange(text.toStdString(), std::size_t(start), end8)),
                 expected);
    }
    // Only the UTF-16 form takes a signed start; for the UTF-8 form a -1 would turn into a huge
    // unsigned one.
    void getRangeRefusesANegativeStart() {
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, se::getRange(QStringView(u"abc"), -1));
    }

    // The prefix column asks whether a starts with b, so the order of the two texts matters there.
    void comparisons_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equals");
        QTest::addColumn<bool>("equalsIgnoreCase");
        QTest::addColumn<bool>("startsWithIgnoreCase");
        QTest::newRow("prefix in other case") << "ABCdef"
                                              << "abc" << false << false << true;
        QTest::newRow("prefix longer than text") << "ab"
                                                 << "abc" << false << false << false;
        QTest::newRow("same text") << "Zelv"
                                   << "Zelv" << true << true << true;
        QTest::newRow("other case") << "ZELV"
                                    << "zelv" << false << true << true;
        QTest::newRow("different") << "zelv"
                                   << "zelx" << false << false << false;
        QTest::newRow("empty prefix") << "x"
                                      << "" << false << false << true;
        // The two cases of this letter differ in UTF-8 as C3 89 and C3 A9, so folding ASCII
        // letters alone would leave the texts unequal.
        QTest::newRow("non-ASCII cases")
            << QString::fromUtf16(u"\u00c9T\u00c9") << QString::fromUtf16(u"\u00e9t\u00e9") << false
            << true << true;
        QTest::newRow("Greek sigma") << QString::fromUtf16(u"\u03a3")
                                     << QString::fromUtf16(u"\u03c3") << false << true << true;
        QTest::newRow("leading blank differs") << " zelv"
                                               << "zelv" << false << false << false;
    }
    void comparisons() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equals);
        QFETCH(bool, equalsIgnoreCase);
        QFETCH(bool, startsWithIgnoreCase);
        const std::string a8 = a.toStdString(), b8 = b.toStdString();
        QCOMPARE(se::equals(a, b), equals);
        QCOMPARE(se::equals(a8, b8), equals);
        QCOMPARE(se::equalsIgnoreCase(a, b), equalsIgnoreCase);
        QCOMPARE(se::equalsIgnoreCase(a8, b8), equalsIgnoreCase);
        // Ignoring case must give the same answer with the texts swapped; the prefix check has no
        // such symmetry and is not repeated.
        QCOMPARE(se::equalsIgnoreCase(b, a), equalsIgnoreCase);
        QCOMPARE(se::startsWithIgnoreCase(a, b), startsWithIgnoreCase);
        QCOMPARE(se::startsWithIgnoreCase(a8, b8), startsWithIgnoreCase);
    }

    void toLowerIsTheSimpleMappingPerCharacter() {
        // The full mapping would turn U+0130 into two characters.
        QCOMPARE(se::toLower(QStringView(u"A\u0130\u00c9")), QString::fromUtf16(u"ai\u00e9"));
        // The result can be shorter than the input: U+0130 takes two bytes and its lower case "i"
        // one, so five bytes become four.
        QCOMPARE(se::toLower(std::string_view("A\xc4\xb0\xc3\x89")), std::string("ai\xc3\xa9"));
        // A letter outside the BMP is two UTF-16 units; lowering each unit alone would leave it
        // unchanged.
        QCOMPARE(se::toLower(QStringView(u"\U00010400")), QString::fromUtf16(u"\U00010428"));
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its moc output has to be included after it, or
// its meta-object would be undefined at link time.
QTEST_GUILESS_MAIN(TestStringExtension)
#include "tst_string_extension.moc"
