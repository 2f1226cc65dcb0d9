/*
 * Checks a STOMP codec in both directions: frames are encoded to exact wire bytes, and wire bytes
 * are decoded to items that are either frames or heart-beats. Decoding tests mostly run the same
 * wire through a fresh decoder several times, whole and cut into small pieces, and compare a text
 * dump of the items, so the result must not depend on how reads fall. Further tests cover bodies
 * streamed to a sink, the size limits, the failed state that lasts until reset, and item-by-item
 * reading. Table-driven tests get their rows from the slot of the same name ending in _data.
 */
#include "talvik_api/io/stomp/stomp_frame.h"

#include <QTest>

using namespace talvik::stomp;

// QTest::addColumn and QFETCH carry values by meta-type, so a type used as a test column has to be
// declared here, at global scope and before the class that uses it.
Q_DECLARE_METATYPE(talvik::stomp::Frame)
Q_DECLARE_METATYPE(talvik::stomp::Version)
Q_DECLARE_METATYPE(talvik::stomp::Command)

namespace {

/// A literal with its embedded NULs.
template <std::size_t N> QByteArray b(const char (&text)[N]) {
    // N counts the NUL the compiler adds, so N - 1 drops that one and keeps those written out:
    // "A\n\n\0" has N = 5 and gives 4 bytes. The plain QByteArray constructor would stop at the
    // first NUL and lose the frame terminator.
    return QByteArray(text, N - 1);
}

/// One line per item, so a mismatch shows where: "~n" for n heart-beats in
/// a row (however many items brought them), otherwise the command, the
/// headers in order and the body in brackets, bytes outside printable ASCII
/// as %XX.
QByteArray dump(const std::vector<Item>& items) {
    QByteArray out;
    // Heart-beats seen since the last line written; they are summed over neighbouring items
    // because byte-wise feeding may bring as two items what one read brings as a single count.
    qint64 beats = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (const auto* beat = std::get_if<HeartBeat>(&item)) {
            beats += beat->count;
            // The sum is written only when the run ends, at the last item or before a frame. Two
            // items with count 1 followed by a frame give "~2", and std::exchange sets the sum
            // back to 0 for the next run.
            if (i + 1 == items.size() || !std::holds_alternative<HeartBeat>(items[i + 1]))
                out += "~" + QByteArray::number(std::exchange(beats, 0)) + "\n";
            continue;
        }
        const auto& f = std::get<Frame>(item);
        out += f.command;
        // Apart from the slash, only letters, digits and "-", ".", "_", "~" stay as they are. A
        // colon shows as %3A and a blank as %20, so content can't be mistaken for the brackets,
        // blanks and equals signs of the dump itself.
        for (const auto& [n, v] : f.headers)
            out += " [" + n.toPercentEncoding("/") + "=" + v.toPercentEncoding("/") + "]";
        out += " {" + f.body.toPercentEncoding("/") + "}\n";
    }
    return out;
}

std::vector<Item> decodeChunks(const QList<QByteArray>& chunks, Version version = Version::V1_2,
                               qsizetype maxFrameSize = Decoder::DefaultMaxFrameSize) {
    // One decoder takes all chunks, since a frame cut between two chunks is completed from state
    // kept across feeds. A FrameError passes through to the caller, and an unfinished frame at the
    // end yields no item.
    Decoder decoder(maxFrameSize, version);
    std::vector<Item> all;
    for (const auto& chunk : chunks) {
        auto items = decoder.feed(QByteArrayView(chunk));
        std::move(items.begin(), items.end(), std::back_inserter(all));
    }
    return all;
}

/// The input cut into pieces of `size` bytes.
QList<QByteArray> cut(const QByteArray& bytes, qsizetype size) {
    QList<QByteArray> pieces;
    // The last piece may be shorter: 7 bytes cut by 3 give pieces of 3, 3 and 1. Empty input gives
    // no pieces, and size must be above 0 or the loop would not advance.
    for (qsizetype i = 0; i < bytes.size(); i += size)
        pieces << bytes.mid(i, size);
    return pieces;
}

/// Keeps what a streamed body brought.
class RecordingSink : public BodySink {
public:
    void begin(const Frame& head, qsizetype length) override {
        // The command and subscription are joined into one string, so a test can check with one
        // comparison which frames reached the sink and how often begin was called.
        heads << head.command + ' ' + head.headerValue("subscription");
        // A frame without content-length is announced with -1, as its body length isn't known
        // until its NUL arrives.
        lengths << length;
    }
    void data(QByteArrayView bytes) override {
        // Appending copies the bytes, so the record does not depend on the view staying valid
        // after the call.
        body += bytes;
        ++pieces;
    }
    QByteArrayList heads;
    QList<qsizetype> lengths;
    QByteArray body;
    int pieces = 0;
};

} // namespace

/// What a decoder smaller than the body made of `wire` cut into `piece`
/// bytes, the body of subscription "s2" going to a sink.
struct StreamedRun {
    // Shared with the chooser given to the decoder, so the recording is still there once the
    // decoder is gone.
    std::shared_ptr<RecordingSink> sink;
    std::vector<Item> items;
    qsizetype mostPending = 0; ///< the most the decoder held at once
};
StreamedRun streamToSink(const QByteArray& wire, qsizetype piece) {
    StreamedRun run{std::make_shared<RecordingSink>(), {}, 0};
    Decoder decoder(100); // smaller than the streamed body
    // The second argument bounds streamed bodies at 1 MiB, apart from the decoder's own limit of
    // 100 bytes. That is how a body of some 5000 bytes can pass through this decoder.
    decoder.setBodySinks(
        [sink = run.sink](const Frame& head) -> std::shared_ptr<BodySink> {
            // A null sink means the body is not streamed and stays in the frame, as for the frame
            // of subscription "s1".
            return head.headerValue("subscription") == "s2" ? sink : nullptr;
        },
        1 << 20);
    for (const QByteArray& chunk : cut(wire, piece)) {
        auto more = decoder.feed(chunk);
        std::move(more.begin(), more.end(), std::back_inserter(run.items));
        // Measured after each feed, so it shows what is carried over from one read to the next,
        // not a peak inside a feed.
        run.mostPending = std::max(run.mostPending, decoder.pendingBytes());
    }
    return run;
}

// Qt Test runs the private slots as tests, and calls a slot once per row if one with the same name
// plus _data exists. Renaming only one of such a pair cuts the test off from its rows.
class TestStompFrame : public QObject {
    Q_OBJECT

private slots:
    void headerLookup() {
        Frame f("MESSAGE", {{"a", "1"}, {"b", "2"}, {"a", "3"}});
        // With a repeated name the first header counts, so "a" reads as 1 and not 3.
        QCOMPARE(f.header("a"), QByteArray("1"));
        QCOMPARE(f.headerValue("missing", "x"), QByteArray("x"));
        // Names are compared with case, so "A" does not find "a".
        QVERIFY(!f.header("A").has_value());
        f.setHeader("a", "9");
        // Setting replaces the value at the first match and drops later headers of that name: a=1,
        // b=2, a=3 becomes a=9, b=2, with the order kept.
        QCOMPARE(f.headers, (Headers{{"a", "9"}, {"b", "2"}}));
        f.setHeader("c", "");
        // An empty value is still a header, so presence and an empty value must stay
        // distinguishable.
        QVERIFY(f.hasHeader("c"));
        QCOMPARE(f.header("c"), QByteArray(""));
        f.removeHeader("b");
        QCOMPARE(f.headers, (Headers{{"a", "9"}, {"c", ""}}));
    }

    /// The command word is read once into its type; a word STOMP does not
    /// define (or one in another case) keeps its text and is Other.
    void commandType_data() {
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<Command>("type");
        // The last three rows guard against loose matching: lower case, an undefined word, and a
        // known word with a letter added must all come out as Other.
        for (const auto& [word, type] : std::initializer_list<std::pair<const char*, Command>>{
                 {"CONNECT", Command::Connect},         {"STOMP", Command::Stomp},
                 {"CONNECTED", Command::Connected},     {"SEND", Command::Send},
                 {"SUBSCRIBE", Command::Subscribe},     {"UNSUBSCRIBE", Command::Unsubscribe},
                 {"BEGIN", Command::Begin},             {"COMMIT", Command::Commit},
                 {"ABORT", Command::Abort},             {"ACK", Command::Ack},
                 {"NACK", Command::Nack},               {"DISCONNECT", Command::Disconnect},
                 {"MESSAGE", Command::Message},         {"RECEIPT", Command::Receipt},
                 {"ERROR", Command::Error},             {"message", Command::Other},
                 {"PING", Command::Other},              {"SENDX", Command::Other}})
            QTest::newRow(word) << QByteArray(word) << type;
    }
    void commandType() {
        QFETCH(QByteArray, word);
        QFETCH(Command, type);
        // The same word goes through parseCommand, the Frame constructor and the decoder, and the
        // three must agree on its type.
        QCOMPARE(parseCommand(word), type);
        QCOMPARE(isKnownCommand(word), type != Command::Other);
        QCOMPARE(Frame(word).type, type);
        // Many words map to Other, so the way back from type to text can only be checked for
        // defined commands.
        if (type != Command::Other) {
            QCOMPARE(commandName(type), word);
            QCOMPARE(Frame(type).command, word);
        }
        // The length 7 is given because the data ends in a NUL that a plain literal conversion
        // would cut off; without it the decoder would wait for the end of the frame.
        const auto items = Decoder().feed(word + QByteArray("\na:b\n\n\0", 7));
        QCOMPARE(items.size(), size_t(1));
        const Frame& frame = std::get<Frame>(items[0]);
        QCOMPARE(frame.command, word);
        QCOMPARE(frame.type, type);
    }

    void encode_data() {
        QTest::addColumn<Frame>("frame");
        QTest::addColumn<Version>("version");
        QTest::addColumn<QByteArray>("wire");

        // The encoder works out content-length from the body and puts it after the given headers.
        QTest::newRow("send with body")
            << Frame("SEND", {{"destination", "/q"}}, "{}") << Version::V1_2
            << b("SEND\ndestination:/q\ncontent-length:2\n\n{}\0");
        QTest::newRow("no body, no content-length")
            << Frame("SUBSCRIBE", {{"id", "sub-0"}, {"destination", "/t"}}) << Version::V1_2
            << b("SUBSCRIBE\nid:sub-0\ndestination:/t\n\n\0");
        // A content-length set by the caller is not believed: 99 is removed and the real 3 is
        // added at the end, behind x.
        QTest::newRow("given content-length replaced")
            << Frame("SEND", {{"content-length", "99"}, {"x", "y"}}, "abc") << Version::V1_2
            << b("SEND\nx:y\ncontent-length:3\n\nabc\0");
        QTest::newRow("given content-length dropped without body")
            << Frame("SEND", {{"content-length", "5"}}) << Version::V1_2 << b("SEND\n\n\0");
        // The a-umlaut takes two bytes, so with the NUL and the z the body has 4. Without a length
        // a reader would end the frame at the NUL inside the body.
        QTest::newRow("content-length in bytes, NUL in body")
            << Frame("SEND", {}, b("\xc3\xa4\0z")) << Version::V1_2
            << b("SEND\ncontent-length:4\n\n\xc3\xa4\0z\0");
        QTest::newRow("escaped 1.2") << Frame("SEND", {{"k:\\", "a:b\nc\\d\re"}}) << Version::V1_2
                                     << b("SEND\nk\\c\\\\:a\\cb\\nc\\\\d\\re\n\n\0");
        QTest::newRow("escaped 1.1") << Frame("SEND", {{"k", "a:b\nc\\"}}) << Version::V1_1
                                     << b("SEND\nk:a\\cb\\nc\\\\\n\n\0");
        // Version 1.0 has no escapes, and a colon in the value is harmless because a header line
        // is split at its first colon.
        QTest::newRow("1.0 unescaped")
            << Frame("SEND", {{"k", "a:b\\c"}}) << Version::V1_0 << b("SEND\nk:a:b\\c\n\n\0");
        // CONNECT and CONNECTED are written without escapes even under 1.2, so the command matters
        // here as well as the version.
        QTest::newRow("CONNECT unescaped")
            << Frame("CONNECT", {{"accept-version", "1.0,1.1,1.2"}, {"sessionId", "a:b\\c"}})
            << Version::V1_2 << b("CONNECT\naccept-version:1.0,1.1,1.2\nsessionId:a:b\\c\n\n\0");
        QTest::newRow("CONNECTED unescaped") << Frame("CONNECTED", {{"server", "x:1"}})
                                             << Version::V1_2 << b("CONNECTED\nserver:x:1\n\n\0");
        QTest::newRow("white space kept")
            << Frame("SEND", {{" k ", " v "}}) << Version::V1_2 << b("SEND\n k : v \n\n\0");
    }

    void encode() {
        QFETCH(Frame, frame);
        QFETCH(Version, version);
        QFETCH(QByteArray, wire);
        // The qualified name is needed because inside this class plain encode means the test slot.
        QCOMPARE(talvik::stomp::encode(frame, version), wire);
    }

    void encodeRefuses_data() {
        QTest::addColumn<Frame>("frame");
        QTest::addColumn<Version>("version");

        // These rows hold what can't be written unambiguously. A raw line break would start a new
        // header line, so it is refused wherever the version or the command offers no escape for
        // it.
        QTest::newRow("empty command") << Frame("") << Version::V1_2;
        QTest::newRow("blank in command") << Frame("SE ND") << Version::V1_2;
        QTest::newRow("line break in command") << Frame("SEND\n") << Version::V1_2;
        QTest::newRow("empty header name") << Frame("SEND", {{"", "v"}}) << Version::V1_2;
        QTest::newRow("CONNECT line break in value")
            << Frame("CONNECT", {{"login", "a\nb"}}) << Version::V1_2;
        QTest::newRow("CONNECT carriage return in value")
            << Frame("CONNECT", {{"login", "a\rb"}}) << Version::V1_2;
        // CONNECT has no escape for the colon, so the name a:b with value v would be read back as
        // the name a with value b:v.
        QTest::newRow("CONNECT colon in name") << Frame("CONNECT", {{"a:b", "v"}}) << Version::V1_2;
        QTest::newRow("1.0 line break") << Frame("SEND", {{"k", "a\nb"}}) << Version::V1_0;
        // Version 1.1 escapes the line feed but has no escape for a carriage return, so the value
        // is refused, while 1.2 would write \r.
        QTest::newRow("1.1 carriage return") << Frame("SEND", {{"k", "a\rb"}}) << Version::V1_1;
    }

    void encodeRefuses() {
        QFETCH(Frame, frame);
        QFETCH(Version, version);
        QVERIFY_THROWS_EXCEPTION(FrameError, talvik::stomp::encode(frame, version));
    }

    void decode_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<Version>("version");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("message") << b("MESSAGE\ndestination:/q\nsubscription:s\n\nhi\0")
                                 << Version::V1_2
                                 << QByteArray("MESSAGE [destination=/q] [subscription=s] {hi}\n");
        // The CR LF behind the NUL no longer belongs to the frame and counts as one heart-beat.
        QTest::newRow("CR LF lines") << b("MESSAGE\r\na:1\r\n\r\nx\0\r\n") << Version::V1_2
                                     << QByteArray("MESSAGE [a=1] {x}\n~1\n");
        QTest::newRow("empty body, empty value") << b("RECEIPT\nreceipt-id:\n\n\0") << Version::V1_2
                                                 << QByteArray("RECEIPT [receipt-id=] {}\n");
        // Replacing one escape after another would go wrong here: a double backslash followed by n
        // must become a backslash and an n, not a line feed. Each escape has to be consumed once,
        // from left to right.
        QTest::newRow("escapes in one pass")
            << b("MESSAGE\nk\\c:a\\cb\\nc\\\\n\\r\\\\\\\\c\n\n\0") << Version::V1_2
            << QByteArray("MESSAGE [k%3A=a%3Ab%0Ac%5Cn%0D%5C%5Cc] {}\n");
        QTest::newRow("1.1 escapes") << b("MESSAGE\nk:a\\cb\\\\\n\n\0") << Version::V1_1
                                     << QByteArray("MESSAGE [k=a%3Ab%5C] {}\n");
        // The \t would be an undefined escape in 1.2; under 1.0 it is ordinary text.
        QTest::newRow("1.0 keeps backslashes") << b("MESSAGE\nk:a\\cb\\t\n\n\0") << Version::V1_0
                                               << QByteArray("MESSAGE [k=a%5Ccb%5Ct] {}\n");
        QTest::newRow("CONNECTED not unescaped")
            << b("CONNECTED\nserver:a\\cb\\t\n\n\0") << Version::V1_2
            << QByteArray("CONNECTED [server=a%5Ccb%5Ct] {}\n");
        // Only the first colon separates name from value; the later ones, even one at the end,
        // belong to the value.
        QTest::newRow("raw colon in value") << b("MESSAGE\nk:a:b:\n\n\0") << Version::V1_2
                                            << QByteArray("MESSAGE [k=a%3Ab%3A] {}\n");
        QTest::newRow("values not trimmed") << b("MESSAGE\n k : v \t\n\n\0") << Version::V1_2
                                            << QByteArray("MESSAGE [%20k%20=%20v%20%09] {}\n");
        QTest::newRow("repeated header kept in order")
            << b("MESSAGE\nk:1\nk:2\n\n\0") << Version::V1_2
            << QByteArray("MESSAGE [k=1] [k=2] {}\n");
        // The two NULs within the 5 counted bytes are body, and only the one behind them ends the
        // frame.
        QTest::newRow("content-length body with NUL")
            << b("MESSAGE\ncontent-length:5\n\na\0b\0c\0") << Version::V1_2
            << QByteArray("MESSAGE [content-length=5] {a%00b%00c}\n");
        QTest::newRow("content-length counts bytes")
            << b("MESSAGE\ncontent-length:4\n\n\xc3\xa4\xc3\xb6\0") << Version::V1_2
            << QByteArray("MESSAGE [content-length=4] {%C3%A4%C3%B6}\n");
        QTest::newRow("content-length zero")
            << b("MESSAGE\ncontent-length:0\n\n\0") << Version::V1_2
            << QByteArray("MESSAGE [content-length=0] {}\n");
        // Taking the second length would make the decoder wait for 3 body bytes when only "a" and
        // the NUL follow, and no frame would come out.
        QTest::newRow("first content-length wins")
            << b("MESSAGE\ncontent-length:1\ncontent-length:3\n\na\0") << Version::V1_2
            << QByteArray("MESSAGE [content-length=1] [content-length=3] {a}\n");
        // A CR LF pair is one heart-beat, not two, so the three groups of line ends count 2, 2 and
        // 1.
        QTest::newRow("heart-beats around frames")
            << b("\n\r\nRECEIPT\nreceipt-id:1\n\n\0\n\nERROR\n\nbad\0\r\n") << Version::V1_2
            << QByteArray("~2\nRECEIPT [receipt-id=1] {}\n~2\nERROR {bad}\n~1\n");
        // No line end is required between frames; the next command may follow the NUL directly.
        QTest::newRow("several frames") << b("A\n\n\0B\nk:v\n\n1\0C\n\n\0") << Version::V1_2
                                        << QByteArray("A {}\nB [k=v] {1}\nC {}\n");
        QTest::newRow("unknown command kept")
            << b("PING\n\n\0") << Version::V1_2 << QByteArray("PING {}\n");
    }

    /// The same items whether the bytes come at once, one by one, or in pieces of 3.
    void decode() {
        QFETCH(QByteArray, wire);
        QFETCH(Version, version);
        QFETCH(QByteArray, expected);
        QCOMPARE(dump(decodeChunks({wire}, version)), expected);
        // Single bytes split CR LF pairs, escapes and multi-byte characters across reads, while
        // pieces of 3 also let the end of one frame and the start of the next share a read.
        QCOMPARE(dump(decodeChunks(cut(wire, 1), version)), expected);
        QCOMPARE(dump(decodeChunks(cut(wire, 3), version)), expected);
    }

    void decodeRefuses_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<Version>("version");
        QTest::addColumn<qsizetype>("maxFrameSize");
        QTest::addColumn<QString>("error");
        const qsizetype big = Decoder::DefaultMaxFrameSize;

        QTest::newRow("undefined escape")
            << b("MESSAGE\nk:a\\tb\n\n\0") << Version::V1_2 << big << "Undefined escape";
        QTest::newRow("undefined escape in name")
            << b("MESSAGE\n\\x:1\n\n\0") << Version::V1_2 << big << "Undefined escape";
        // The same bytes are valid in 1.2, so the set of escapes must follow the version.
        QTest::newRow("\\r undefined in 1.1")
            << b("MESSAGE\nk:\\r\n\n\0") << Version::V1_1 << big << "Undefined escape";
        QTest::newRow("lone backslash")
            << b("MESSAGE\nk:a\\\n\n\0") << Version::V1_2 << big << "lone backslash";
        QTest::newRow("content-length not a number")
            << b("MESSAGE\ncontent-length:abc\n\n\0") << Version::V1_2 << big
            << "Invalid content-length";
        // Header values are not trimmed, so the blank makes the number invalid instead of being
        // skipped.
        QTest::newRow("content-length with blank")
            << b("MESSAGE\ncontent-length: 1\n\na\0") << Version::V1_2 << big
            << "Invalid content-length";
        QTest::newRow("content-length negative")
            << b("MESSAGE\ncontent-length:-1\n\n\0") << Version::V1_2 << big
            << "Invalid content-length";
        QTest::newRow("content-length empty") << b("MESSAGE\ncontent-length:\n\n\0")
                                              << Version::V1_2 << big << "Invalid content-length";
        // After the one counted byte "a" a NUL must come, but "b" does.
        QTest::newRow("no NUL after content-length body")
            << b("MESSAGE\ncontent-length:1\n\nab\0") << Version::V1_2 << big << "No NUL";
        QTest::newRow("header without colon")
            << b("MESSAGE\nabc\n\n\0") << Version::V1_2 << big << "without a colon";
        QTest::newRow("header without name")
            << b("MESSAGE\n:v\n\n\0") << Version::V1_2 << big << "without a name";
        QTest::newRow("blank in command")
            << b("MES SAGE\n\n\0") << Version::V1_2 << big << "Invalid STOMP command";
        // A carriage return is only accepted as the first half of a CR LF line end.
        QTest::newRow("CR without LF")
            << b("\rMESSAGE\n\n\0") << Version::V1_2 << big << "Carriage return";
        // Neither this wire nor the next contains a NUL, so the limit has to act on unfinished
        // frames too, or the decoder would buffer without end.
        QTest::newRow("over the cap, no content-length")
            << QByteArray("MESSAGE\n\n") + QByteArray(100, 'x') << Version::V1_2 << qsizetype(64)
            << "larger than 64";
        QTest::newRow("over the cap, long header")
            << QByteArray("MESSAGE\nk:") + QByteArray(100, 'x') << Version::V1_2 << qsizetype(64)
            << "larger than 64";
        // The announced length alone is enough to refuse the frame; no body byte is present in the
        // wire.
        QTest::newRow("content-length over the cap, before the body")
            << QByteArray("MESSAGE\ncontent-length:999999999999\n\n") << Version::V1_2
            << qsizetype(1 << 20) << "larger than";
        // The limit covers the whole frame with its NUL: 2 bytes for the command line, 17 for the
        // header, 1 for the blank line, 5 for the body and 1 for the NUL make 26, one more than
        // allowed.
        QTest::newRow("frame of cap + 1") << b("M\ncontent-length:5\n\n12345\0") << Version::V1_2
                                          << qsizetype(25) << "larger than 25";
    }

    /// Malformed input fails at once or as soon as the bytes show it, and the
    /// decoder stays failed until reset.
    void decodeRefuses() {
        QFETCH(QByteArray, wire);
        QFETCH(Version, version);
        QFETCH(qsizetype, maxFrameSize);
        QFETCH(QString, error);
        for (qsizetype piece : {wire.size(), qsizetype(1)}) {
            Decoder decoder(maxFrameSize, version);
            // Stays empty if nothing is thrown, and then the check for the expected text fails, so
            // a missing error does not go unnoticed.
            QString message;
            try {
                for (const auto& chunk : cut(wire, piece))
                    decoder.feed(QByteArrayView(chunk));
            } catch (const FrameError& e) {
                message = QString::fromUtf8(e.what());
            }
            QVERIFY2(message.contains(error), qPrintable(message));
            QVERIFY(decoder.failed());
            // A single line feed would be a valid heart-beat, so the error can only come from the
            // failed state.
            QVERIFY_THROWS_EXCEPTION(FrameError, decoder.feed(QByteArrayView("\n")));
            decoder.reset();
            // The one clean frame in the result also shows that reset dropped the bytes left over
            // from the refused input.
            QCOMPARE(dump(decoder.feed(QByteArrayView("A\n\n\0", 4))), QByteArray("A {}\n"));
        }
    }

    void frameAtTheCapPasses() {
        // The same 26 bytes that are refused with a limit of 25, so the two tests together pin the
        // limit to the exact byte.
        const QByteArray wire("M\ncontent-length:5\n\n12345\0", 26);
        QCOMPARE(dump(decodeChunks({wire}, Version::V1_2, 26)),
                 QByteArray("M [content-length=5] {12345}\n"));
    }

    /// Whatever encode writes, decode gives back (content-length added).
    void roundTrip_data() {
        QTest::addColumn<Frame>("frame");
        // Covers escapes in name and value, a repeated name whose order must survive, and a body
        // with NULs that needs its content-length to come back whole.
        QTest::newRow("odd headers")
            << Frame("SEND", {{"a:b\\", "x\ny\rz:"}, {"a:b\\", "2"}}, b("\0\n\0"));
        // The body has 7 characters but 12 bytes in UTF-8, so a length counted in characters would
        // break the round trip.
        QTest::newRow("utf-8") << Frame("MESSAGE", {{"ä", "ö"}}, "Größe 🐢");
        QTest::newRow("empty") << Frame("DISCONNECT");
        QTest::newRow("CONNECT") << Frame("CONNECT", {{"sessionId", "a\\b:c"}});
    }

    void roundTrip() {
        QFETCH(Frame, frame);
        // Both directions use their default version. The carriage return in the first row needs an
        // escape that only 1.2 has, so the defaults must stay in step.
        const QByteArray wire = talvik::stomp::encode(frame);
        Frame expected = frame;
        // Mirrors the encoder: a length is added only for a body that is not empty, and at the
        // end, since the comparison includes header order.
        if (!expected.body.isEmpty())
            expected.addHeader("content-length", QByteArray::number(expected.body.size()));
        for (qsizetype piece : {wire.size(), qsizetype(1)}) {
            const auto items = decodeChunks(cut(wire, piece));
            QCOMPARE(items.size(), size_t(1));
            QCOMPARE(std::get<Frame>(items.front()), expected);
        }
    }

    void textFeedIsUtf8() {
        Decoder decoder;
        // One UTF-16 unit becomes two UTF-8 bytes, which fills the content-length of 2. Only the
        // NUL is missing, so no item comes out yet.
        auto items = decoder.feedText(QStringLiteral("MESSAGE\ncontent-length:2\n\n\u00e4"));
        QVERIFY(items.empty());
        // Built from a QChar because a string literal with only a NUL would give an empty string.
        items = decoder.feedText(QString(QChar(0)));
        QCOMPARE(dump(items), QByteArray("MESSAGE [content-length=2] {%C3%A4}\n"));
    }

    void largeBodyIntact() {
        QByteArray body(20 * 1024 * 1024, 'x');
        // A different letter about every 4 KiB makes lost, repeated or shifted blocks show up,
        // which a body of x alone would hide except by its length.
        for (qsizetype i = 0; i < body.size(); i += 4099)
            body[i] = char('a' + i % 26);
        // The NUL makes the decoder rely on content-length; searching for the end of the frame
        // would stop after 7 body bytes.
        body[7] = '\0';
        const QByteArray wire = talvik::stomp::encode(Frame("MESSAGE", {{"k", "v"}}, body));
        Decoder decoder;
        QVERIFY(decoder.feed(wire.first(wire.size() / 2)).empty());
        // The added line feed must come out as a heart-beat of its own, hence two items, which
        // shows that the large frame ended at exactly the right byte.
        auto items = decoder.feed(wire.sliced(wire.size() / 2) + "\n");
        QCOMPARE(items.size(), size_t(2));
        QVERIFY(std::get<Frame>(items[0]).body == body);
        QCOMPARE(decoder.pendingBytes(), 0);
    }

    /// A frame whose body goes to a sink: its bytes flow out as they come,
    /// cut anywhere, the frames around it are unchanged, and the decoder
    /// holds none of the body.
    void streamedBody() {
        // The NUL near the start of the body must reach the sink as data, since the content-length
        // decides where this body ends.
        const QByteArray body = b("{\"a\":\"\0\xC3\xA4\"}") + QByteArray(5000, 'x');
        const QByteArray wire =
            talvik::stomp::encode(Frame("MESSAGE", {{"subscription", "s1"}}, "small")) + "\n" +
            talvik::stomp::encode(Frame("MESSAGE", {{"subscription", "s2"}}, body)) +
            talvik::stomp::encode(Frame("RECEIPT", {{"receipt-id", "r"}}));
        for (qsizetype piece : {wire.size(), qsizetype(1), qsizetype(7), qsizetype(1000)}) {
            auto [sink, items, mostPending] = streamToSink(wire, piece);
            // The streamed frame still takes its place among the items with all its headers, but
            // with an empty body, as the bytes went to the sink.
            QCOMPARE(dump(items), "MESSAGE [subscription=s1] [content-length=5] {small}\n~1\n"
                                  "MESSAGE [subscription=s2] [content-length=" +
                                      QByteArray::number(body.size()) +
                                      "] {}\nRECEIPT [receipt-id=r] {}\n");
            QVERIFY(!std::get<Frame>(items[0]).streamedBody);
            QVERIFY(std::get<Frame>(items[2]).streamedBody);
            // Only the frame for "s2" was given the sink, and begin ran once for it however the
            // wire was cut.
            QCOMPARE(sink->heads, QByteArrayList{"MESSAGE s2"});
            QCOMPARE(sink->lengths, QList<qsizetype>{body.size()});
            QCOMPARE(sink->body, body);
            // The body of more than 5000 bytes is far above this bound, so buffering it between
            // reads would fail the check.
            QVERIFY(mostPending < 100);
        }
    }

    void streamedBodyRefuses_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("error");
        QTest::newRow("no NUL after the body")
            << b("MESSAGE\ncontent-length:3\n\nabcd") << "No NUL after a body of content-length 3";
        // The announced 1001 bytes are refused before any body has arrived.
        QTest::newRow("body over the streamed limit")
            << b("MESSAGE\ncontent-length:1001\n\n") << "STOMP frame body larger than 1000 bytes";
        // With no length announced, the limit can only act on the bytes counted as they arrive, at
        // the 1001st.
        QTest::newRow("no content-length, body over the streamed limit")
            << "MESSAGE\n\n" + QByteArray(1001, 'x') << "STOMP frame body larger than 1000 bytes";
    }
    void streamedBodyRefuses() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, error);
        Decoder decoder;
        // Every frame gets a sink here, so the limit of 1000 for streamed bodies applies and not
        // the one for whole frames.
        decoder.setBodySinks([](const Frame&) { return std::make_shared<RecordingSink>(); }, 1000);
        try {
            decoder.feed(wire);
            // Reached only if feed did not throw; without it a decoder that accepts the input
            // would pass the test.
            QFAIL("no error");
        } catch (const FrameError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    /// A frame's command and header lines are bounded in bytes and in lines:
    /// hostile input fails as soon as it passes a limit, after reading no
    /// more than the limit, and a block right at the limits passes.
    void headerLimits_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("error"); ///< empty: decoded
        const QString bytes = "STOMP frame headers larger than 65536 bytes";
        const QString lines = "STOMP frame with more than 1000 header lines";
        // Lines of 4 bytes reach the line limit first: 1000 of them take about 4000 bytes, far
        // below 65536.
        QByteArray linesWithoutEnd = "MESSAGE\n";
        while (linesWithoutEnd.size() < 16 * 1024 * 1024)
            linesWithoutEnd += "a:b\n";
        // Lines of 103 bytes reach the byte limit first, after some 636 lines and so well before
        // the thousandth.
        QByteArray longLines = "MESSAGE\n";
        while (longLines.size() < 4 * 1024 * 1024)
            longLines += "k:" + QByteArray(100, 'x') + "\n";
        // "M", 999 short lines and one long one: 65536 bytes with the blank line.
        const auto block = [](int shortLines, qsizetype longValue) {
            QByteArray head = "M\n";
            for (int i = 0; i < shortLines; ++i)
                head += "a:b\n";
            return head + "k:" + QByteArray(longValue, 'x') + "\n\n";
        };
        // What remains for the long value: 2 bytes for "M" and its line end, 3996 for the short
        // lines, 3 for "k:" and its line end and 1 for the blank line make 4002, which leaves
        // 61534.
        const qsizetype fill = 65536 - (2 + 999 * 4 + 3 + 1);
        QTest::newRow("16 MiB of header lines") << linesWithoutEnd << lines;
        QTest::newRow("long header lines") << longLines << bytes;
        // The limit must act inside an unfinished line; waiting for the line feed would mean
        // buffering all 4 MiB.
        QTest::newRow("one line without end")
            << "MESSAGE\nk:" + QByteArray(4 * 1024 * 1024, 'x') << bytes;
        QTest::newRow("command without end") << QByteArray(4 * 1024 * 1024, 'C') << bytes;
        QTest::newRow("at both limits") << block(999, fill) + '\0' << QString();
        QTest::newRow("one byte over") << block(999, fill + 1) + '\0' << bytes;
        // One more short line adds 4 bytes, so the value is cut by 4. The block stays at 65536
        // bytes and only the line limit is passed.
        QTest::newRow("one line over") << block(1000, fill - 4) + '\0' << lines;
    }

    void headerLimits() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, error);
        const qsizetype piece = 4096;
        Decoder decoder;
        qsizetype fed = 0;
        QString message;
        std::vector<Item> items;
        try {
            // The offset moves on only after a feed that did not throw, so after an error it is
            // the start of the piece that failed.
            for (; fed < wire.size(); fed += piece) {
                auto more = decoder.feed(
                    QByteArrayView(wire).sliced(fed).first(std::min(piece, wire.size() - fed)));
                std::move(more.begin(), more.end(), std::back_inserter(items));
            }
        } catch (const FrameError& e) {
            message = QString::fromUtf8(e.what());
        }
        QCOMPARE(message, error);
        if (error.isEmpty()) {
            QCOMPARE(items.size(), std::size_t(1));
            // The 999 short lines and the long one; the command line does not count as a header
            // line.
            QCOMPARE(std::get<Frame>(items[0]).headers.size(), std::size_t(1000));
        } else {
            // Allows the limit plus one piece, 69632 bytes, so input of several MiB must have
            // failed close to its start.
            QVERIFY2(fed <= 65536 + piece, qPrintable(QString::number(fed)));
        }
    }

    /// Heart-beats are counted, not kept: a flood of them in one read is one
    /// item and leaves nothing pending.
    void heartBeatsCounted() {
        Decoder decoder;
        QByteArray flood(16 * 1024 * 1024, '\n');
        // Puts a carriage return at offsets 0, 1000, 2000 and so on. The loop condition keeps a
        // line feed behind each one, so all of them form valid CR LF pairs.
        for (qsizetype i = 1; i < flood.size(); i += 1000)
            flood[i - 1] = '\r';
        // A CR LF pair is one beat, so the carriage returns are taken off the byte count. This has
        // to be worked out before flood is moved into feed.
        const qint64 expected = flood.size() - flood.count('\r');
        const auto items = decoder.feed(std::move(flood));
        QCOMPARE(items.size(), std::size_t(1));
        QCOMPARE(std::get<HeartBeat>(items[0]).count, expected);
        QCOMPARE(decoder.pendingBytes(), 0);
        // A carriage return at the end of a read waits for its line feed.
        QCOMPARE(dump(decoder.feed(QByteArrayView("\n\r"))), QByteArray("~1\n"));
        QCOMPARE(decoder.pendingBytes(), 1);
        // The line feed completes the carriage return held from the read before, so the pair gives
        // one heart-beat and the frame follows directly.
        QCOMPARE(dump(decoder.feed(QByteArrayView("\nA\n\n\0", 5))), QByteArray("~1\nA {}\n"));
    }

    /// A MESSAGE without content-length goes to its sink like one with it,
    /// up to its NUL, whatever its size next to the frame limit.
    void streamedBodyWithoutContentLength() {
        const QByteArray body = "{\"a\":\"\xC3\xA4\"}" + QByteArray(5000, 'x');
        // The NUL is appended as a QByteArray of one byte, because adding the literal "\0" would
        // add nothing.
        const QByteArray wire = "MESSAGE\nsubscription:s2\n\n" + body + QByteArray(1, '\0') + "\n" +
                                b("RECEIPT\nreceipt-id:r\n\n\0");
        for (qsizetype piece : {wire.size(), qsizetype(1), qsizetype(7), qsizetype(1000)}) {
            auto [sink, items, mostPending] = streamToSink(wire, piece);
            QCOMPARE(dump(items), "MESSAGE [subscription=s2] {}\n~1\nRECEIPT [receipt-id=r] {}\n");
            QVERIFY(std::get<Frame>(items[0]).streamedBody);
            // Shows that begin is told the length is unknown; the dump above likewise has no
            // content-length added by the decoder.
            QCOMPARE(sink->lengths, QList<qsizetype>{-1});
            QCOMPARE(sink->body, body);
            QVERIFY(mostPending < 100);
        }
    }

    /// Read item by item, the sink of a frame is chosen once the frames
    /// before it are out: a subscription that ends at its first MESSAGE
    /// streams no second one that came in the same read.
    void nextChoosesTheSinkAfterTheFramesBefore() {
        const QByteArray one =
            talvik::stomp::encode(Frame("MESSAGE", {{"subscription", "s"}}, "first"));
        const QByteArray two = "MESSAGE\nsubscription:s\n\nsecond" + QByteArray(1, '\0');
        // The encoded frame carries a content-length and the handwritten one does not, so the
        // choice of sink is checked on both ways of finding the end of a body.
        for (const QByteArray& second : {one, two}) {
            auto sink = std::make_shared<RecordingSink>();
            bool subscribed = true;
            Decoder decoder;
            // The chooser captures by reference, so sink and subscribed are declared before the
            // decoder and outlive it.
            decoder.setBodySinks(
                [&](const Frame&) -> std::shared_ptr<BodySink> {
                    return subscribed ? sink : nullptr;
                },
                1 << 20);
            // Both frames are in the decoder before the first item is taken. A feed would return
            // them together and leave no chance to end the subscription in between.
            decoder.append(one + second);
            auto item = decoder.next();
            QVERIFY(item && std::get<Frame>(*item).streamedBody);
            subscribed = false; // the first message ends the subscription
            item = decoder.next();
            // A decoder that had already asked for the second frame's sink during the first call
            // would have found subscribed still true and streamed it.
            QVERIFY(item && !std::get<Frame>(*item).streamedBody);
            QVERIFY(!decoder.next());
            QCOMPARE(sink->body, QByteArray("first"));
            QCOMPARE(sink->heads.size(), 1);
        }
    }

    void heartBeatHeader_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("outgoing");
        QTest::addColumn<qint64>("incoming");
        QTest::newRow("both") << QByteArray("15000,10000") << true << qint64(15000)
                              << qint64(10000);
        QTest::newRow("zero") << QByteArray("0,0") << true << qint64(0) << qint64(0);
        // The numbers in the invalid rows are only fillers; the test does not compare them when
        // parsing fails.
        QTest::newRow("no comma") << QByteArray("15000") << false << qint64(0) << qint64(0);
        QTest::newRow("blank") << QByteArray("1, 2") << false << qint64(0) << qint64(0);
        QTest::newRow("negative") << QByteArray("-1,2") << false << qint64(0) << qint64(0);
        QTest::newRow("empty side") << QByteArray(",2") << false << qint64(0) << qint64(0);
    }

    void heartBeatHeader() {
        QFETCH(QByteArray, value);
        QFETCH(bool, valid);
        // The first number is the outgoing interval and the second the incoming one. A missing,
        // blank-padded or negative number makes the whole value invalid instead of counting as 0.
        const auto spec = parseHeartBeat(value);
        QCOMPARE(spec.has_value(), valid);
        if (spec) {
            QTEST(spec->outgoing, "outgoing");
            QTEST(spec->incoming, "incoming");
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below must
// stay, as the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStompFrame)
#include "tst_stomp_frame.moc"
