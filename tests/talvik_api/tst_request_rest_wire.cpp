// The REST gateway's wire format: form encoding, the Base64 data field, the
// gateway and sign-in URLs, and the charset rules for reply bodies.

#include "talvik_api/api/rest_wire.h"
#include "talvik_api/services/authentication_service.h"

#include <QRandomGenerator>
#include <QTest>
#include <QUrl>

using namespace talvik;

// Qt Test runs the private slots as test functions, and a slot whose name ends in _data fills the
// table for the slot of the same name without that ending. The class holds no state, so the
// functions can run alone and in whatever order.
class TestRequestRestWire : public QObject {
    Q_OBJECT

private slots:
    void formEncoding_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("unreserved stay") << QByteArray("aZ09-._~") << QByteArray("aZ09-._~");
        QTest::newRow("space is plus") << QByteArray("a b") << QByteArray("a+b");
        // The plus sign has to be escaped because a bare plus means a blank in a form body. Base64
        // text put into a form unescaped would therefore come back changed.
        QTest::newRow("base64 signs") << QByteArray("+/=:") << QByteArray("%2B%2F%3D%3A");
        // Escaping works byte by byte, so one two-byte character gives two escapes. The asterisk
        // and the exclamation mark are outside the unreserved set of the first row and are escaped
        // too.
        QTest::newRow("utf-8 bytes, upper-case hex")
            << QByteArray("\xC3\xA9*!") << QByteArray("%C3%A9%2A%21");
        QTest::newRow("control and percent") << QByteArray("\n%&") << QByteArray("%0A%25%26");
    }
    void formEncoding() {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(QByteArray::fromStdString(rest::formEncode(in.toStdString())), out);
    }

    void formBodyOfTheCustomerRequest() {
        const std::string json = R"({"name":"ZELV"})";
        // Fifteen bytes are a multiple of three, so the Base64 text below has exactly 20
        // characters and no padding. That leaves the colon of the "base64:" prefix as the one
        // character of the data field to be escaped.
        QCOMPARE(json.size(), size_t(15));
        const QByteArray b64 = QByteArray::fromStdString(json).toBase64();
        QCOMPARE(b64, QByteArray("eyJuYW1lIjoiWkVMViJ9"));
        QCOMPARE(rest::formBody("zq.customer.persister.get.customer.by.name", json),
                 QByteArray("address=zq.customer.persister.get.customer.by.name&data=base64%"
                            "3AeyJuYW1lIjoiWkVMViJ9"));
        // Padding and the two special Base64 signs are escaped.
        QCOMPARE(rest::formBody("a", "\xfb\xff"), QByteArray("address=a&data=base64%3A%2B%2F8%3D"));
    }

    void gatewayUrl() {
        QCOMPARE(rest::gatewayUrl("http://h:8181", "abc").toString(),
                 QString("http://h:8181/rest/abc"));
        // An empty address keeps the slash after "rest", so the result is still a path below the
        // gateway.
        QCOMPARE(rest::gatewayUrl("http://h:8181", "").toString(), QString("http://h:8181/rest/"));
    }

    void decodeBody_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("text");
        const QByteArray utf8e("\xC3\xA9");
        // The single Latin-1 byte for the same character as utf8e. decodeBody returns UTF-8
        // whatever the input charset, so rows that read this byte as Latin-1 expect utf8e.
        const QByteArray latin1e("\xE9");
        QTest::newRow("json without charset is utf-8")
            << QByteArray("application/json") << utf8e << utf8e;
        QTest::newRow("json media type in upper case")
            << QByteArray("Application/JSON") << utf8e << utf8e;
        QTest::newRow("no header is latin-1") << QByteArray() << latin1e << utf8e;
        // Read as Latin-1, the bytes C3 and A9 are two characters, and each becomes two bytes in
        // UTF-8. Hence four bytes are expected for an input of two.
        QTest::newRow("text/html is latin-1")
            << QByteArray("text/html") << utf8e << QByteArray("\xC3\x83\xC2\xA9");
        QTest::newRow("declared utf-8")
            << QByteArray("text/plain; charset=UTF-8") << utf8e << utf8e;
        QTest::newRow("utf-8 alias csUTF8")
            << QByteArray("application/json; charset=csUTF8") << utf8e << utf8e;
        // The charset name is matched without regard to case and with its quotes removed, and it
        // overrides the Latin-1 default that text/html gets above.
        QTest::newRow("csUTF8 on text/html")
            << QByteArray("text/html; charset=\"CSUTF8\"") << QByteArray("Zo\xC3\xAB")
            << QByteArray("Zo\xC3\xAB");
        QTest::newRow("quoted charset")
            << QByteArray("text/plain;charset=\"utf-8\"") << utf8e << utf8e;
        QTest::newRow("latin1 alias")
            << QByteArray("application/json; charset=ISO_8859-1:1987") << latin1e << utf8e;
        QTest::newRow("l1 alias") << QByteArray("application/json; charset=l1") << latin1e << utf8e;
        // A charset that is named but not supported falls to Latin-1, not to the UTF-8 default of
        // JSON: the byte E9 gives U+00E9, where UTF-8 would give a replacement character.
        QTest::newRow("unknown charset is latin-1")
            << QByteArray("application/json; charset=koi8-r") << latin1e << utf8e;
        QTest::newRow("us-ascii alias") << QByteArray("application/json; charset=csASCII")
                                        << QByteArray("ok") << QByteArray("ok");
        // A byte above 7F has no meaning in ASCII and becomes U+FFFD, which is EF BF BD in UTF-8.
        // It is not passed through as Latin-1.
        QTest::newRow("ascii with a high byte")
            << QByteArray("text/plain; charset=us-ascii") << latin1e << QByteArray("\xEF\xBF\xBD");
        QTest::newRow("malformed utf-8")
            << QByteArray("application/json") << QByteArray("a\xFF") << QByteArray("a\xEF\xBF\xBD");
        // One leading byte-order mark is dropped, whatever the charset;
        // U+FEFF anywhere else is a character.
        const QByteArray bom("\xEF\xBB\xBF");
        QTest::newRow("byte-order mark")
            << QByteArray("application/json") << bom + "{}" << QByteArray("{}");
        QTest::newRow("only the first byte-order mark")
            << QByteArray("application/json") << bom + bom + "{}" << bom + "{}";
        QTest::newRow("byte-order mark before malformed text")
            << QByteArray("application/json") << bom + "\xFF" << QByteArray("\xEF\xBF\xBD");
        QTest::newRow("U+FEFF after malformed text")
            << QByteArray("application/json") << "\xFF" + bom << "\xEF\xBF\xBD" + bom;
        // As Latin-1 the three bytes would be three visible characters, so the mark has to be
        // taken off the raw bytes before the charset is applied.
        QTest::newRow("byte-order mark, latin-1")
            << QByteArray("text/html") << bom + "a" << QByteArray("a");
        // Two bytes of a mark are not a mark. They are decoded as a cut sequence and give one
        // U+FFFD for each byte, so two in all.
        QTest::newRow("a byte-order mark's beginning")
            << QByteArray("application/json") << QByteArray("\xEF\xBB")
            << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
    }
    void decodeBody() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, text);
        QCOMPARE(rest::decodeBody(body, contentType), text);
    }

    // A body decoded piece by piece gives the text of the whole body, however
    // it is cut: characters split between pieces, malformed sequences of
    // every kind (stray continuation bytes, cut and overlong sequences,
    // surrogates, bytes that never occur) next to valid ones.
    void bodyDecoderInPieces_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("utf-8") << QByteArray("application/json; charset=utf-8");
        QTest::newRow("latin-1") << QByteArray("text/html");
        QTest::newRow("us-ascii") << QByteArray("text/plain; charset=us-ascii");
    }
    void bodyDecoderInPieces() {
        QFETCH(QByteArray, contentType);
        // Joined at random, the entries also form sequences that no single entry shows: "\xC3"
        // followed by "\x80" is a valid character, and "\xEF\xBB" followed by "\xBF" is a
        // byte-order mark.
        const QByteArray alphabet[] = {"a",
                                       "{\"x\":1}",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9D\x84\x9E",
                                       "\x80",
                                       "\xBF",
                                       "\xC3",
                                       "\xE2\x82",
                                       "\xF0\x9D\x84",
                                       "\xC0\xAF",
                                       "\xE0\x80\x80",
                                       "\xED\xA0\x80",
                                       "\xF8",
                                       "\xFF",
                                       "\xF4\x90\x80\x80",
                                       "\xEF\xBB\xBF",
                                       "\xEF\xBB"};
        // The fixed seed gives the same bodies and cuts on each run, so a failure can be repeated.
        QRandomGenerator random(11);
        for (int round = 0; round < 300; ++round) {
            QByteArray body;
            const int parts = random.bounded(1, 40);
            for (int i = 0; i < parts; ++i)
                body += alphabet[random.bounded(int(std::size(alphabet)))];
            // The one-call result is the reference. This test shows that both ways agree; what the
            // text should be is settled by the rows of decodeBody.
            const QByteArray whole = rest::decodeBody(body, contentType);
            rest::BodyDecoder decoder(contentType);
            QByteArray pieces;
            for (qsizetype at = 0; at < body.size();) {
                // Pieces have one to five bytes, so a four-byte character can arrive whole or be
                // cut at each of its inner positions. The lower bound of one makes the loop end,
                // and the minimum keeps the last piece inside the body.
                const qsizetype n = std::min<qsizetype>(random.bounded(1, 6), body.size() - at);
                pieces += decoder.decode(QByteArrayView(body).sliced(at, n));
                at += n;
            }
            // A body may end within a character. The bytes the decoder still holds back come out
            // here, and without this call the pieces would lack the end of the whole text.
            pieces += decoder.finish();
            QVERIFY2(pieces == whole, qPrintable(body.toHex(' ') + " -> " + pieces.toHex(' ') +
                                                 " instead of " + whole.toHex(' ')));
        }
    }

    // A credential is percent-encoded first and Base64-encoded afterwards. The expected values
    // apply only the second step to text that is already escaped, which pins the order of the two.
    void credentials_data() {
        QTest::addColumn<QString>("credential");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("letters") << "demo" << QByteArray("demo").toBase64();
        QTest::newRow("blank is %20") << "jan de" << QByteArray("jan%20de").toBase64();
        // These marks stay as they are, unlike in formEncode, which escapes the asterisk and the
        // exclamation mark and writes a blank as a plus. The two encoders are not interchangeable.
        QTest::newRow("unreserved marks stay")
            << "a-_.!~*'()" << QByteArray("a-_.!~*'()").toBase64();
        QTest::newRow("utf-8 escapes")
            << QString::fromUtf8("é/") << QByteArray("%C3%A9%2F").toBase64();
    }
    void credentials() {
        QFETCH(QString, credential);
        QFETCH(QByteArray, encoded);
        QCOMPARE(QByteArray::fromStdString(rest::encodeCredential(credential.toStdString())),
                 encoded);
    }

    void loginUrl() {
        // The user name and the password become separate path segments, each encoded as in
        // credentials() above. The blank in the name shows that the escaped form, not the plain
        // one, goes into Base64.
        const QUrl url = AuthenticationService::loginUrl("http://localhost:8181", "jan de", "p");
        QCOMPARE(url.scheme(), QString("http"));
        QCOMPARE(url.host(), QString("localhost"));
        QCOMPARE(url.port(), 8181);
        QCOMPARE(url.path(), "/authentication/login/" + QByteArray("jan%20de").toBase64() + "/" +
                                 QByteArray("p").toBase64());
    }
};

QTEST_GUILESS_MAIN(TestRequestRestWire)
#include "tst_request_rest_wire.moc"
