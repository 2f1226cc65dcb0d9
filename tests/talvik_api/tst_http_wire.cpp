// The HTTP/1.1 reply reader byte for byte: every framing read alike in any
// pieces, and every limit a hostile head or chunked body can break failing
// at once with its name, holding no more than the limit.

#include "core/limits.h"
#include "talvik_api/api/http_wire.h"

#include <QTest>

using talvik::httpwire::ReplyReader;

namespace {

// Keeps a reader together with what it has produced: `body` gathers the bytes handed to the sink,
// and `taken` adds up what each read() returned. The two differ by heads, chunk sizes and line
// ends, so a test can check consumption and content apart.
struct Read {
    ReplyReader reader;
    QByteArray body;
    qsizetype taken = 0;
};

/// Feeds `wire` to a reader in pieces of `piece` bytes (0: all at once),
/// then closes the connection when `close`.
std::unique_ptr<Read> readAll(const QByteArray& wire, qsizetype piece, bool close = true) {
    auto read = std::make_unique<Read>();
    const auto sink = [&body = read->body](QByteArrayView bytes) { body.append(bytes); };
    // A piece of 0 becomes one step over the whole wire; the lower bound of 1 keeps the step
    // positive for an empty wire too.
    const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(wire.size(), 1);
    // The position moves on by a full step, not by what read() returned, so bytes left over from a
    // piece are not offered again. A reader that takes too little without completing or failing
    // therefore ends up with a wrong body. With 10 bytes and pieces of 7 the slices are 7 and 3
    // long; std::min keeps the last one inside the wire.
    for (qsizetype at = 0; at < wire.size() && !read->reader.failed() && !read->reader.complete();
         at += step)
        read->taken += read->reader.read(QByteArrayView(wire).sliced(at).first(
                                             std::min(step, wire.size() - at)),
                                         sink);
    // A reply with neither a length nor chunks has no other end than this call. Passing false
    // shows that a reply completes by its bytes alone.
    if (close)
        read->reader.close();
    return read;
}

// Numbers the lines so that no name repeats, and adds no blank line: the caller ends the head. A
// count of 2 gives "X-Line-0: 0" and "X-Line-1: 1", each with its line end.
QByteArray headerLines(int count) {
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += "X-Line-" + QByteArray::number(i) + ": " + QByteArray::number(i) + "\r\n";
    return lines;
}

} // namespace

class TestHttpWire : public QObject {
    Q_OBJECT

private slots:
    // Each framing gives the same status, headers and body whether the
    // bytes come whole, one at a time or in odd pieces.
    void replies_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // -1 stands for a reply that names no length, chunked or running to the connection's end.
        QTest::addColumn<qint64>("contentLength");

        QTest::newRow("Content-Length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Content-Length: 11\r\n\r\n{\"a\":\"bcd\"}")
            << 200 << QByteArray("application/json") << QByteArray("{\"a\":\"bcd\"}") << qint64(11);
        // The sizes 4 and 7 add up to the 11 bytes of the body. The extension after the semicolon
        // and the X-Sum trailer line must not show up in it.
        QTest::newRow("chunked, with an extension and trailer lines")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4;name=value\r\n{\"a\"\r\n7\r\n:\"bcd\"}\r\n0\r\nX-Sum: 1\r\n\r\n")
            << 200 << QByteArray() << QByteArray("{\"a\":\"bcd\"}") << qint64(-1);
        // A is hex for the ten digits that follow. The header's name and its value are written in
        // unusual case, and both must still be recognised.
        QTest::newRow("chunked, upper-case hex and spaces before the line end")
            << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n"
                          "A  \r\n0123456789\r\n0\r\n\r\n")
            << 200 << QByteArray() << QByteArray("0123456789") << qint64(-1);
        QTest::newRow("bare line feeds")
            << QByteArray("HTTP/1.1 400 Bad\nContent-Type:  text/plain \nContent-Length: 2\n\nno")
            << 400 << QByteArray("text/plain") << QByteArray("no") << qint64(2);
        // The interim head is passed over entirely: status and length are those of the 201 behind
        // it.
        QTest::newRow("an interim 100 Continue before the reply")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                          "Content-Length: 2\r\n\r\nok")
            << 201 << QByteArray() << QByteArray("ok") << qint64(2);
        QTest::newRow("to the connection's end")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>end</p>") << 200
            << QByteArray("text/html") << QByteArray("<p>end</p>") << qint64(-1);
        // Five bytes are announced and none come, yet the reply must be complete, because the
        // status rules out a body.
        QTest::newRow("204: no body whatever follows")
            << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n") << 204
            << QByteArray() << QByteArray() << qint64(5);
        // Repeating a length is accepted while the values agree; hostileReplies() has the row
        // where they differ.
        QTest::newRow("an empty body, the same length twice")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n")
            << 200 << QByteArray() << QByteArray() << qint64(0);
        // 99 numbered lines plus Content-Length make exactly 100, so the status line does not
        // count. One more line is refused in hostileReplies().
        QTest::newRow("100 header lines, the most a head may have")
            << "HTTP/1.1 200 OK\r\n" + headerLines(99) + "Content-Length: 1\r\n\r\nx" << 200
            << QByteArray() << QByteArray("x") << qint64(1);
    }
    void replies() {
        QFETCH(QByteArray, wire);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(qint64, contentLength);
        // Single bytes split every line end, number and name across calls, and pieces of 7 cut at
        // changing places, so the reader has to carry its state from one read() to the next.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(7)}) {
            const auto read = readAll(wire, piece);
            QVERIFY2(read->reader.complete(),
                     qPrintable(QString("piece %1: %2").arg(piece).arg(
                         QString::fromStdString(read->reader.failure()))));
            QCOMPARE(read->reader.head().status, status);
            // The lookup uses lower case whatever the wire wrote, and a header that is absent
            // compares equal to an empty value.
            QCOMPARE(read->reader.head().header("content-type"), contentType);
            QCOMPARE(read->body, body);
            if (status != 204)
                QCOMPARE(read->reader.contentLength(), contentLength);
        }
    }

    // What follows a complete reply on the connection is not taken: it
    // belongs to no reply.
    void bytesAfterTheReplyAreLeft() {
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "2\r\nok\r\n0\r\n\r\n";
        for (const QByteArray& wire : {reply, chunked}) {
            // In one piece, the later reply's bytes arrive in the same read() as the end of the
            // first, and without a close the reader must know the end from the framing.
            const auto read = readAll(wire + "HTTP/1.1 500 Later\r\n\r\n", 0, false);
            QVERIFY(read->reader.complete());
            // For the chunked reply this count includes the blank line after the zero-size chunk;
            // stopping short of it would leave two stray bytes on the connection.
            QCOMPARE(read->taken, wire.size());
            QCOMPARE(read->body, QByteArray("ok"));
        }
    }

    // A reply cut short is not complete, whatever its framing; one that
    // runs to the end is complete only at the end.
    void cutShortIsIncomplete_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("in the head") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le");
        QTest::newRow("in a Content-Length body")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
        QTest::newRow("in a chunk")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12");
        // All the data announced so far has arrived; only the zero-size chunk is missing, and
        // without it nobody can tell that the body is whole.
        QTest::newRow("before the last chunk")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n12\r\n");
        // The zero-size chunk alone is not the end either: the blank line that closes the trailer
        // has not come.
        QTest::newRow("in the trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n");
    }
    void cutShortIsIncomplete() {
        QFETCH(QByteArray, wire);
        const auto read = readAll(wire, 3);
        QVERIFY(!read->reader.complete());
        // Being cut short is kept apart from failing: a failure means a broken rule or limit, so a
        // caller can treat a lost connection differently.
        QVERIFY2(!read->reader.failed(), read->reader.failure().c_str());
    }

    // A hostile or broken reply fails as soon as its bytes show it, with the
    // rule or limit it broke, and what the reader took of an endless line
    // stays within that line's limit.
    void hostileReplies_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<qint64>("maxTaken"); ///< -1: no bound looked at
        QTest::addColumn<bool>("headRead");   ///< it failed after a good head

        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
        const qint64 head = zq::limits::kMaxHttpHeadBytes;
        QTest::newRow("a header line without end")
            << ok + "X-Pad: " + QByteArray(4 << 20, 'a') << "a reply head larger than 64 KiB"
            << head << false;
        // These lines pass 100 after about 600 bytes, yet the size limit is the failure expected,
        // so the row also fixes which of the two limits is reported for a head that never ends.
        QTest::newRow("a head without end, of short lines")
            << ok + QByteArray("X: y\r\n").repeated(1 << 18) << "a reply head larger than 64 KiB"
            << head << false;
        // The whole head is about 2 KB, far below the size limit, so only the line count can
        // refuse it.
        QTest::newRow("101 header lines")
            << ok + headerLines(101) + "\r\n" << "a reply head with more than 100 header lines"
            << qint64(-1) << false;
        // The bound is the complete head plus one chunk-size line, since the head is rightly taken
        // before the endless line starts.
        QTest::newRow("a chunk-size line without end")
            << chunked + QByteArray(4 << 20, '1') << "a chunk-size line longer than 4 KiB"
            << qint64(chunked.size() + zq::limits::kMaxHttpChunkLineBytes) << true;
        // Blanks after a size are allowed, as a row of replies() shows, so they have to count
        // towards the line's limit.
        QTest::newRow("a chunk-size line of blanks without end")
            << chunked + "1" + QByteArray(1 << 20, ' ') << "a chunk-size line longer than 4 KiB"
            << qint64(chunked.size() + zq::limits::kMaxHttpChunkLineBytes) << true;
        QTest::newRow("trailer lines without end")
            << chunked + "0\r\n" + QByteArray("X: y\r\n").repeated(1 << 18)
            << "a reply trailer" << qint64(-1) << true;
        QTest::newRow("a chunk size that is not hex")
            << chunked + "zz\r\n" << "a malformed chunk size" << qint64(-1) << true;
        // A 1 and fifteen zeros in hex is 2 to the power of 60, the first value that needs a 61st
        // bit.
        QTest::newRow("a chunk size past 60 bits")
            << chunked + "1000000000000000\r\n" << "a malformed chunk size" << qint64(-1) << true;
        // The size covers "ab", and the reader then finds "c" where the line end has to be.
        QTest::newRow("a chunk longer than its size")
            << chunked + "2\r\nabc\r\n" << "a chunk without its line end" << qint64(-1) << true;
        // No line end ever comes, so the reader has to refuse this without a whole status line to
        // look at.
        QTest::newRow("markup, not HTTP")
            << QByteArray("<html><body>") << "not an HTTP reply" << qint64(-1) << false;
        QTest::newRow("a status that is not three digits")
            << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << "not an HTTP reply" << qint64(-1) << false;
        QTest::newRow("a header line without a colon")
            << ok + "Content-Length 2\r\n\r\nok" << "a malformed reply header line" << qint64(-1) << false;
        // A line that starts with a blank is refused, not joined to the value of the line before.
        QTest::newRow("a folded header line")
            << ok + "X-A: 1\r\n  2\r\n\r\n" << "a malformed reply header line" << qint64(-1) << false;
        QTest::newRow("two different lengths")
            << ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok"
            << "a malformed Content-Length" << qint64(-1) << false;
        QTest::newRow("a negative length") << ok + "Content-Length: -1\r\n\r\n"
                                           << "a malformed Content-Length" << qint64(-1) << false;
        QTest::newRow("a transfer coding other than chunked")
            << ok + "Transfer-Encoding: gzip, chunked\r\n\r\n"
            << "an unsupported transfer coding \"gzip, chunked\"" << qint64(-1) << false;
        // Unlike the 100 in replies(), this interim status is not skipped: what follows it would
        // no longer be HTTP/1.1.
        QTest::newRow("a switch of protocols")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n")
            << "an unexpected HTTP 101 reply" << qint64(-1) << false;
    }
    void hostileReplies() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, failure);
        QFETCH(qint64, maxTaken);
        QFETCH(bool, headRead);
        // 65536 is the head limit of 64 KiB itself, while pieces of 1000 make that limit fall
        // inside a piece, so an overrun of up to a piece would show in `taken`.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1000), qsizetype(65536)}) {
            const auto read = readAll(wire, piece);
            QVERIFY2(read->reader.failed(), qPrintable(QString("piece %1").arg(piece)));
            // Only the beginning is compared, which lets a row such as the trailer's leave the
            // rest of the message open.
            QVERIFY2(QString::fromStdString(read->reader.failure()).startsWith(failure),
                     read->reader.failure().c_str());
            QCOMPARE(read->reader.headComplete(), headRead);
            if (maxTaken >= 0)
                QVERIFY2(read->taken <= maxTaken, qPrintable(QString::number(read->taken)));
            // Once failed, it takes nothing more.
            QCOMPARE(read->reader.read("HTTP/1.1 200 OK\r\n\r\n", [](QByteArrayView) {}), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpWire)
#include "tst_http_wire.moc"
