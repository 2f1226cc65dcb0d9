/*
 * Checks how log records are made, filtered, passed to listeners and turned into text, and how the
 * service registry holds one object per type. Records go from a named logger through the root
 * level to the listeners, and the printer is checked by reading back the file it wrote. The text
 * functions are tested on their own, with rows of raw bytes, since they decide what outside text
 * can do to a terminal or a log. The root level and the registry are shared by the whole process,
 * so cleanup() resets both after each test.
 */
#include "core/logger.h"
#include "core/service_registry.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>

namespace {

// Built from local time because the log line shows local time: the expected texts then hold in
// every time zone. QDateTime goes no finer than milliseconds, so the microseconds are added
// afterwards.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms,
                                                int us) {
    QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch())) +
           std::chrono::microseconds(us);
}

// Collects the records for as long as it lives. The listener holds a pointer to this object, so it
// must stay where it was made and not be copied. The list is declared before id and so exists
// before the listener is registered, and the destructor removes the listener before the list goes.
struct Records {
    std::vector<zq::LogRecord> list;
    zq::Logger::ListenerId id;
    Records() : id(zq::Logger::onRecord([this](const zq::LogRecord& r) { list.push_back(r); })) {}
    ~Records() { zq::Logger::removeListener(id); }
};

struct Shape {
    virtual ~Shape() = default;
};
// A second type for the same object, to show that the registry goes by the type it is asked for.
struct Circle : Shape {};

} // namespace

class TestLogger : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after every test function and every row, also after a failed one, so a
    // level or a registration cannot leak into the next.
    void cleanup() {
        zq::Logger::setRootLevel(zq::Level::INFO);
        zq::ServiceRegistry::instance().resetForTesting();
    }

    // Milliseconds are always written with three digits; the three for microseconds follow only
    // when they are not zero. So 0 and 7 give .000007, but 123 and 0 give .123.
    void formatLogLine_data() {
        QTest::addColumn<int>("millis");
        QTest::addColumn<int>("micros");
        QTest::addColumn<QString>("line");
        QTest::newRow("with microseconds")
            << 123 << 456 << "WARNING: 2024-03-05 07:08:09.123456: VertxEventBus:lost it";
        QTest::newRow("microseconds zero")
            << 123 << 0 << "WARNING: 2024-03-05 07:08:09.123: VertxEventBus:lost it";
        QTest::newRow("only microseconds")
            << 0 << 7 << "WARNING: 2024-03-05 07:08:09.000007: VertxEventBus:lost it";
        QTest::newRow("whole second")
            << 0 << 0 << "WARNING: 2024-03-05 07:08:09.000: VertxEventBus:lost it";
    }
    void formatLogLine() {
        QFETCH(int, millis);
        QFETCH(int, micros);
        QFETCH(QString, line);
        zq::LogRecord record{zq::Level::WARNING,
                             "lost it",
                             "VertxEventBus",
                             localTime(2024, 3, 5, 7, 8, 9, millis, micros),
                             "",
                             ""};
        QCOMPARE(QString::fromStdString(zq::formatLogLine(record)), line);
    }

    // A record is one line whatever its message holds: a line feed in it
    // cannot start a line that looks like another record.
    void formatEscapesTheMessage() {
        // The message begins with a space, and the expected line has just that one after "a.b:",
        // since the format adds none before the message.
        zq::LogRecord record{zq::Level::SEVERE,
                             " a: b\nSEVERE: forged\x1b[2J",
                             "a.b",
                             localTime(1999, 12, 31, 23, 59, 59, 999, 999),
                             "",
                             ""};
        QCOMPARE(zq::formatLogLine(record),
                 std::string("SEVERE: 1999-12-31 23:59:59.999999: a.b: a: b\\nSEVERE: "
                             "forged\\x1B[2J"));
    }

    // Text from outside as a terminal gets to see it: nothing it would act
    // on, nothing that breaks the line, nothing that reorders what follows.
    void visibleText_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("plain") << QByteArray("Zo\xC3\xAB \\ \"ok\" \xF0\x9F\x98\x80")
                               << QByteArray("Zo\xC3\xAB \\ \"ok\" \xF0\x9F\x98\x80");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("forged last line") << QByteArray("denied\nError: nothing wrong")
                                          << QByteArray("denied\\nError: nothing wrong");
        QTest::newRow("carriage return over the line")
            << QByteArray("bad\r\x1b[KError: fine") << QByteArray("bad\\r\\x1B[KError: fine");
        QTest::newRow("window title and bell")
            << QByteArray("\x1b]0;owned\x07") << QByteArray("\\x1B]0;owned\\x07");
        // Seven bytes with a NUL among them, hence the length. Tab is escaped as well, though it
        // does not end a line.
        QTest::newRow("tab, NUL, DEL, unit separator")
            << QByteArray("a\tb\0c\x7f\x1f", 7) << QByteArray("a\\tb\\x00c\\x7F\\x1F");
        QTest::newRow("C1 CSI and NEL as characters") << QByteArray("\xC2\x9B"
                                                                    "2J\xC2\x85x")
                                                      << QByteArray("\\u009B2J\\u0085x");
        QTest::newRow("C1 CSI as a lone byte") << QByteArray("\x9B"
                                                             "2J")
                                               << QByteArray("\\x9B2J");
        QTest::newRow("line and paragraph separators") << QByteArray("a\xE2\x80\xA8"
                                                                     "b\xE2\x80\xA9")
                                                       << QByteArray("a\\u2028b\\u2029");
        QTest::newRow("bidirectional override")
            << QByteArray("user\xE2\x80\xAEtxt.exe") << QByteArray("user\\u202Etxt.exe");
        QTest::newRow("bidirectional isolates and marks")
            << QByteArray("\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C")
            << QByteArray("\\u2066x\\u2069\\u200F\\u061C");
        // U+00A0, U+2010, U+202F and U+2060 lie just outside the ranges that are escaped, or close
        // to them, so a range taken too wide shows up here.
        QTest::newRow("neighbours stay")
            << QByteArray("\xC2\xA0\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA0")
            << QByteArray("\xC2\xA0\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA0");
        // C0 8A is a line feed spelled in two bytes, which a lenient decoder might accept. Bytes
        // that are not valid UTF-8 are therefore shown one by one.
        QTest::newRow("overlong and surrogate encodings")
            << QByteArray("\xC0\x8A\xED\xA0\x80") << QByteArray("\\xC0\\x8A\\xED\\xA0\\x80");
        QTest::newRow("character cut at the end")
            << QByteArray("ab\xE2\x80") << QByteArray("ab\\xE2\\x80");
    }
    void visibleText() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        const std::string got =
            zq::visibleText(std::string_view(text.constData(), size_t(text.size())));
        QCOMPARE(QByteArray::fromStdString(got), shown);
        // Escaping again changes nothing: a message may pass two places that escape.
        QCOMPARE(zq::visibleText(got), got);
        // The UTF-16 form agrees wherever the text is well-formed UTF-8.
        const QString utf16 = QString::fromUtf8(text);
        // Malformed bytes become replacement characters in QString and do not convert back to the
        // same text, so those rows are left out here.
        if (utf16.toUtf8() == text)
            QCOMPARE(zq::visibleText(utf16), QString::fromUtf8(shown));
        // Whatever the row expects, no control character and no DEL may come through.
        for (char c : got)
            QVERIFY(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }

    void visibleTextOfUtf16() {
        // Paired surrogates stay; an unpaired one is shown as Qt's UTF-8 encoder writes it.
        QCOMPARE(zq::visibleText(QString::fromUtf8("a\xF0\x9F\x98\x80\x1b")),
                 QString::fromUtf8("a\xF0\x9F\x98\x80\\x1B"));
        // A lone half of a pair cannot be written in UTF-8, so the encoder puts "?" in its place.
        QCOMPARE(zq::visibleText(QString(QChar(0xD800)) + QLatin1Char('\n')),
                 QStringLiteral("?\\n"));
    }

    void rootLevelFilters() {
        zq::Logger::setRootLevel(zq::Level::WARNING);
        Records records;
        auto& logger = zq::Logger::named("VertxEventBus");
        // Below the root level, so no listener is called at all.
        logger.info("dropped");
        logger.finest("dropped");
        logger.warning("kept");
        logger.severe("also kept", "the failure");
        QVERIFY(!logger.isLoggable(zq::Level::INFO));
        QVERIFY(logger.isLoggable(zq::Level::WARNING));
        QCOMPARE(records.list.size(), 2u);
        QCOMPARE(records.list[0].message, std::string("kept"));
        QCOMPARE(records.list[0].level, zq::Level::WARNING);
        QCOMPARE(records.list[0].loggerName, std::string("VertxEventBus"));
        // The second argument travels in a field of its own and is not joined to the message.
        QCOMPARE(records.list[1].error, std::string("the failure"));
    }

    void namedLoggersAreSharedAndDotted() {
        auto& child = zq::Logger::named("Parent.child");
        // Compares addresses: the same name has to give the same logger, not an equal one.
        QCOMPARE(&child, &zq::Logger::named("Parent.child"));
        // name() is the part after the dot, fullName() the whole.
        QCOMPARE(child.name(), std::string("child"));
        QCOMPARE(child.fullName(), std::string("Parent.child"));
        QCOMPARE(zq::Logger::named("Parent").fullName(), std::string("Parent"));
    }

    void listenersRunInSubscriptionOrder() {
        QStringList calls;
        // Declared before the listener is made, because the lambda needs its own id to remove
        // itself and has it only once onRecord() has returned.
        zq::Logger::ListenerId second = 0;
        auto first = zq::Logger::onRecord([&](const zq::LogRecord&) { calls << "first"; });
        second = zq::Logger::onRecord([&](const zq::LogRecord& r) {
            calls << "second";
            // Removes itself in the middle of a delivery; the third listener must still get this
            // record.
            if (r.message == "stop")
                zq::Logger::removeListener(second);
        });
        auto third = zq::Logger::onRecord([&](const zq::LogRecord&) { calls << "third"; });
        auto& logger = zq::Logger::named("order");
        logger.warning("stop");
        logger.warning("again");
        zq::Logger::removeListener(first);
        zq::Logger::removeListener(third);
        logger.warning("nobody");
        // "stop" reaches all three, "again" the first and the third, and "nobody" comes after the
        // last was removed.
        QCOMPARE(calls, (QStringList{"first", "second", "third", "first", "third"}));
    }

    void printerWritesWarningLinesOnly() {
        std::FILE* stream = std::tmpfile();
        QVERIFY(stream);
        // Set to the lowest level first, so that the next check shows the printer raising it to
        // WARNING by itself.
        zq::Logger::setRootLevel(zq::Level::ALL);
        zq::installLogPrinter(stream);
        QCOMPARE(zq::Logger::rootLevel(), zq::Level::WARNING);
        zq::Logger::named("VertxEventBus").info("not printed");
        zq::Logger::named("VertxEventBus").warning("double subscription");
        zq::Logger::named("JsonObjectV2").severe("bad JSON");
        zq::installLogPrinter(stream); // a second call adds no second listener
        zq::Logger::named("this").warning("once");
        // Going from writing to reading on the same stream requires a repositioning in between;
        // this one also writes out what is buffered.
        std::rewind(stream);
        QStringList lines;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, stream))
            lines << QString::fromUtf8(buffer);
        std::fclose(stream);
        // Four messages were sent and one is below WARNING. A second listener would have printed
        // "once" twice and made it four lines.
        QCOMPARE(lines.size(), 3);
        // The second group is the optional microseconds, so the name and the message are groups 3
        // and 4.
        QRegularExpression form(
            R"(^(\w+): \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?: ([^:]+):(.*)\n$)");
        const QStringList expected{"WARNING|VertxEventBus|double subscription",
                                   "SEVERE|JsonObjectV2|bad JSON", "WARNING|this|once"};
        for (int i = 0; i < lines.size(); ++i) {
            auto match = form.match(lines[i]);
            QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(match.captured(1) + "|" + match.captured(3) + "|" + match.captured(4),
                     expected[i]);
        }
    }

    void registryRefusesASecondRegistration() {
        auto& registry = zq::ServiceRegistry::instance();
        auto circle = std::make_shared<Circle>();
        // Stored under Shape, the type named in the call, though the object is a Circle.
        registry.registerSingleton<Shape>(circle);
        QCOMPARE(registry.get<Shape>().get(), circle.get());
        try {
            registry.registerSingleton<Shape>(std::make_shared<Circle>());
            QFAIL("a second registration was taken");
        } catch (const zq::AlreadyRegisteredError& error) {
            // The message has to name the type, or the reader could not tell which registration
            // clashed.
            QVERIFY2(QByteArray(error.what()).contains("Shape"), error.what());
        }
        QCOMPARE(registry.get<Shape>().get(), circle.get()); // the first one stays
        registry.registerSingleton<Circle>(circle);          // another type is another entry
        QVERIFY(registry.isRegistered<Circle>());
    }

    void registryRefusesAnUnknownType() {
        auto& registry = zq::ServiceRegistry::instance();
        // Depends on cleanup() having emptied the registry after the test before this one, which
        // registered a Shape.
        QVERIFY(!registry.isRegistered<Shape>());
        try {
            registry.get<Shape>();
            QFAIL("an unregistered type was found");
        } catch (const zq::NotRegisteredError& error) {
            QVERIFY2(QByteArray(error.what()).contains("Shape"), error.what());
        }
    }

    // A quoted body: its length, then at most its first 256 bytes, cut
    // before a character that would not fit and marked as cut.
    void quoteForLog_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("quote");
        const QByteArray ellipsis("\xE2\x80\xA6");
        QTest::newRow("empty") << QByteArray() << QByteArray("JSON (0 bytes): ");
        QTest::newRow("one byte") << QByteArray("{") << QByteArray("JSON (1 byte): {");
        // Exactly at the bound: nothing is cut, so there is no mark either.
        QTest::newRow("256 bytes, whole")
            << QByteArray(256, 'a') << "JSON (256 bytes): " + QByteArray(256, 'a');
        QTest::newRow("257 bytes, cut")
            << QByteArray(257, 'a') << "JSON (257 bytes): " + QByteArray(256, 'a') + ellipsis;
        // The length is that of the whole text, with a comma before each three digits, though only
        // 256 bytes are shown.
        QTest::newRow("thousands grouped")
            << QByteArray(104857, 'b')
            << "JSON (104,857 bytes): " + QByteArray(256, 'b') + ellipsis;
        // "é" takes bytes 255 and 256: it does not fit, and is left out whole.
        QTest::newRow("controls escaped")
            << QByteArray("{\"message\":\"\x1b[2J\n\"}")
            << QByteArray("JSON (19 bytes): {\"message\":\"\\x1B[2J\\n\"}");
        QTest::newRow("character across the cut")
            << QByteArray(255, 'c') + "\xC3\xA9" + "dd"
            << "JSON (259 bytes): " + QByteArray(255, 'c') + ellipsis;
    }
    void quoteForLog() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, quote);
        const std::string got = zq::quoteForLog("JSON", text.toStdString());
        QCOMPARE(QByteArray::fromStdString(got), quote);
        // Only the beginning kept, the length given: the same quote.
        const QByteArray head = text.left(300);
        QCOMPARE(zq::quoteForLog("JSON", head.toStdString(), std::uint64_t(text.size())), got);
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
