// Prints figures for the STOMP layer: decoding a large MESSAGE, receiving one
// over a loopback WebSocket, and encoding the frames we send.
#include "core/scheduler.h"
#include "talvik_api/io/stomp/stomp_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstdio>

using namespace talvik::stomp;

namespace {

// Peak resident size in KiB, taken from the kernel's VmHWM line, or -1 when the status cannot be
// read or has no such line. The kernel only raises this figure until it is reset, so callers
// compare two readings.
long peakRssKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Repeats one user record until the body holds at least `bytes` bytes, so it overshoots by less
// than one record plus the closing brackets; the extra 128 reserved bytes cover that. The name
// mixes characters of one, two and four UTF-8 bytes, which gives the later conversions real work.
QByteArray userListBody(qsizetype bytes) {
    QByteArray body;
    body.reserve(bytes + 128);
    const QByteArray user =
        R"({"@rid":"#12:345","name":"Jörg Ässel-Ωmega 🐢","email":"j.assel@example.com","groups":["#20:1"]},)";
    body += R"({"status":"ok","result":{"objects":[)";
    while (body.size() < bytes)
        body += user;
    body += "]}}";
    return body;
}

// Times one decoder over the whole of `wire` and counts the frames that feed() hands back. A chunk
// as large as the wire makes it a single call.
void decodeFigures(const QByteArray& wire, qsizetype chunk) {
    QElapsedTimer t;
    t.start();
    Decoder decoder;
    qsizetype frames = 0;
    // sliced() must stay within the buffer, so the last piece is cut short: 150000 bytes in pieces
    // of 65536 are fed as 65536, 65536 and 18928.
    for (qsizetype i = 0; i < wire.size(); i += chunk)
        frames += qsizetype(
            decoder.feed(QByteArrayView(wire).sliced(i, qMin(chunk, wire.size() - i))).size());
    // Bytes / 1e3 / ms equals MB/s: 130 MB in 100 ms gives 1300.
    const double ms = double(t.nsecsElapsed()) / 1e6;
    std::printf("decode %.0f MB in %lld-byte pieces: %.1f ms (%.0f MB/s), %lld frame(s)\n",
                wire.size() / 1e6, static_cast<long long>(chunk), ms, wire.size() / 1e3 / ms,
                static_cast<long long>(frames));
}

/// Feeds `wire` in 64 KiB pieces to a fresh decoder; the time per MiB and
/// the memory it added, or where it failed.
void worstCaseRow(const char* shape, const QByteArray& wire) {
    const qsizetype piece = 64 * 1024;
    // Restart the peak at the present size (Linux: "5" to clear_refs).
    if (QFile refs(QStringLiteral("/proc/self/clear_refs")); refs.open(QIODevice::WriteOnly))
        refs.write("5");
    // Read after the reset, with `wire` already in memory, so the difference printed below is what
    // decoding added. If clear_refs could not be written, an older, higher peak hides some or all
    // of that growth.
    const long rssBefore = peakRssKb();
    QElapsedTimer t;
    t.start();
    Decoder decoder;
    qint64 items = 0, beats = 0;
    QByteArray failure;
    qsizetype fed = 0;
    // A FrameError ends only this row. It also skips the loop's increment, so `fed` still marks
    // the start of the piece that failed.
    try {
        for (; fed < wire.size(); fed += piece) {
            decoder.append(QByteArrayView(wire).sliced(fed, qMin(piece, wire.size() - fed)));
            while (auto item = decoder.next()) {
                ++items;
                // One HeartBeat item carries a count, so beats are summed apart from the number of
                // items.
                if (const auto* beat = std::get_if<HeartBeat>(&*item))
                    beats += beat->count;
            }
        }
    } catch (const FrameError& e) {
        failure = e.what();
    }
    const double ms = double(t.nsecsElapsed()) / 1e6;
    const double mib = double(wire.size()) / (1 << 20);
    // An empty text means that no error was thrown. On failure, fed + piece includes the piece
    // being decoded, capped at the wire's end: an error in the second piece is reported as 128
    // KiB.
    if (failure.isEmpty())
        std::printf("%s, %4.0f MiB in 64 KiB pieces: %7.1f ms, %.3f ms/MiB, %lld items "
                    "(%lld heart-beats), peak RSS +%ld MiB\n",
                    shape, mib, ms, ms / mib, static_cast<long long>(items),
                    static_cast<long long>(beats), (peakRssKb() - rssBefore) / 1024);
    else
        std::printf("%s, %4.0f MiB offered: failed after %lld KiB in %.3f ms: %s\n", shape, mib,
                    static_cast<long long>(std::min(fed + piece, wire.size()) / 1024), ms,
                    failure.constData());
}

/// The shapes a hostile server would choose, at several sizes: each is
/// linear (time per MiB the same at each size) or stops at its limit.
void worstCaseFigures() {
    // Frames with a header block at both limits (1000 lines, 64 KiB), back to back.
    QByteArray head = "MESSAGE\n";
    // Lines h0 to h998 make 999 headers; the long `k` line below is the thousandth.
    for (int i = 0; i < 999; ++i)
        head += "h" + QByteArray::number(i) + ":v\n";
    // The 4 stands for "k:" and the two newlines, so command, headers and blank line come to
    // exactly 65536 bytes. The lines so far take 6891, which leaves 58641 for the value.
    head += "k:" + QByteArray(65536 - head.size() - 4, 'x') + "\n\n";
    // The NUL that ends a STOMP frame is appended as a char, because as a string literal it would
    // count as empty.
    head += '\0';
    for (qint64 mib : {16, 64, 256}) {
        const qint64 bytes = mib << 20;
        QByteArray frames;
        frames.reserve(bytes + head.size());
        while (frames.size() < bytes)
            frames += head;
        worstCaseRow("header blocks at the limits", frames);
    }
    // Between frames a lone newline is a heart-beat, so each byte here is one.
    for (qint64 mib : {16, 64, 256})
        worstCaseRow("heart-beats", QByteArray(mib << 20, '\n'));
    // No blank line ever closes this header block, so no frame can be completed from it.
    QByteArray lines = "MESSAGE\n";
    while (lines.size() < (qsizetype(256) << 20))
        lines += "a:b\n";
    worstCaseRow("header lines without end", lines);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    worstCaseFigures();
    const qsizetype size = 130 * 1000 * 1000;
    const QByteArray body = userListBody(size);
    // The peer below never reads the SUBSCRIBE, so the id "sub-0" is fixed here and has to match
    // the client's first subscription.
    const QByteArray wire = encode(Frame("MESSAGE", {{"subscription", "sub-0"}}, body));

    decodeFigures(wire, wire.size());
    decodeFigures(wire, 65536);

    // Encoding a SEND at the largest envelope size.
    {
        const QByteArray send = userListBody(512 * 1024);
        QElapsedTimer t;
        t.start();
        // Adds up the result sizes of both loops; testing it at the end keeps the work from being
        // optimised away.
        qsizetype total = 0;
        for (int i = 0; i < 100; ++i)
            total +=
                encode(Frame("SEND", {{"destination", "zq.x"}, {"proto", "stomp"}}, send)).size();
        std::printf("encode SEND of %lld bytes: %.3f ms each\n",
                    static_cast<long long>(send.size()), double(t.nsecsElapsed()) / 1e6 / 100);
        t.restart();
        for (int i = 0; i < 100; ++i)
            total += QString::fromUtf8(send).toUtf8().size();
        std::printf("UTF-8 -> UTF-16 -> UTF-8 of the same bytes (what a QString API costs): "
                    "%.3f ms each\n",
                    double(t.nsecsElapsed()) / 1e6 / 100);
        if (total == 0)
            return 1;
    }

    // Receiving the 130 MB MESSAGE over a loopback WebSocket, sent by Qt in 512 KiB frames.
    QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system choose a free port, which serverPort() supplies for the URL.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QWebSocket* peer = nullptr;
    // The peer answers only CONNECT. Since onConnect follows from that answer, `peer` is set by
    // the time it sends the message.
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QWebSocket::textMessageReceived, peer, [peer](const QString& text) {
            if (text.startsWith(QLatin1String("CONNECT")))
                peer->sendTextMessage(QStringLiteral("CONNECTED\nversion:1.2\nheart-beat:0,0\n\n") +
                                      QChar(0));
        });
    });
    // The peak was last reset in the final worst-case row, so this already includes the buffers
    // and encoding above.
    const long rssBefore = peakRssKb();
    StompConfig config;
    config.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort()));
    QElapsedTimer t;
    std::unique_ptr<StompClient> client;
    // The callback uses `client` by reference, so the pointer is declared before it and filled
    // before activate().
    config.onConnect = [&](const Frame&) {
        client->subscribe("/big", [&](const Frame& f) {
            std::printf("receive %.0f MB MESSAGE over loopback: %.0f ms, body intact: %s\n",
                        f.body.size() / 1e6, double(t.nsecsElapsed()) / 1e6,
                        f.body == body ? "yes" : "NO");
            app.quit();
        });
        const QString text = QString::fromUtf8(wire); // the server side's own conversion
        t.start();
        peer->sendTextMessage(text);
    };
    client = std::make_unique<StompClient>(std::move(config));
    client->activate();
    // Server and client share this event loop, which the message handler ends.
    app.exec();
    std::printf("peak RSS: %ld MB before the transfer, %ld MB after (server side included)\n",
                rssBefore / 1024, peakRssKb() / 1024);
    return 0;
}
