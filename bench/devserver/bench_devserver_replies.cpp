// Times the dev server's answer to a large GetUsers request over the REST
// gateway and over the event bus bridge.
//
//   bench_devserver_replies [users] [groups] [rounds]   (default 200000 5000 3)

#include "support/build_paths.h"
#include "support/dev_server.h"
#include "talvik_api/io/stomp/stomp_frame.h"
#include "talvik_api/io/stomp/web_socket_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>

using zq::test::DevServer;
namespace stomp = talvik::stomp;

// One server, one data set and one session serve both halves: the REST rounds run first, then the
// STOMP rounds over a single socket, and the server's log is read last.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString users = args.value(1, "200000");
    const QString groups = args.value(2, "5000");
    // Text that is not a number becomes 0 here, so neither loop of rounds runs; users and groups
    // stay strings because they only go to the generator's command line.
    const int rounds = args.value(3, "3").toInt();
    zq::bench::useThisBuild();

    QTemporaryDir dir;
    const QString data = dir.filePath("big.json");
    QElapsedTimer timer;
    timer.start();
    // execute() blocks until the generator ends and returns a negative value when it cannot start
    // or crashes, so the test against 0 covers those cases too.
    if (QProcess::execute(DevServer::binary(),
                          {"generate", "--out", data, "--users", users, "--groups", groups}) != 0) {
        std::fprintf(stderr, "generate failed\n");
        return 1;
    }
    std::printf("generate %s users, %s groups: %lld ms\n", qPrintable(users), qPrintable(groups),
                timer.elapsed());

    DevServer server;
    server.setDataSet(data);
    timer.restart();
    if (!server.start({}, 600000)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("server start with the data set: %lld ms\n", timer.elapsed());
    const QByteArray session = server.signIn();
    const QByteArray parameters = R"({"customer":"#12:0","_lazy":false})";

    QNetworkAccessManager net;
    for (int round = 0; round < rounds; ++round) {
        QNetworkRequest request(QUrl(server.restUrl().toString() + "/rest/" + session));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          "application/x-www-form-urlencoded; charset=utf-8");
        // Plain base64 may hold "+", "/" and "=", which mean something else in a form body, so the
        // value is percent-encoded after the prefix is added; its colon is sent as %3A.
        const QByteArray body = "address=zq.user.persister.get.users&data=" +
                                ("base64:" + parameters.toBase64()).toPercentEncoding();
        timer.restart();
        QNetworkReply* reply = net.post(request, body);
        // -1 means that nothing has arrived yet, so only the first readyRead sets the time.
        qint64 firstByte = -1;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] {
            if (firstByte < 0)
                firstByte = timer.elapsed();
        });
        // wait() runs an event loop, without which neither the transfer nor the readyRead handler
        // would get a turn.
        QSignalSpy(reply, &QNetworkReply::finished).wait(600000);
        const qint64 size = reply->readAll().size();
        std::printf("REST  round %d: %.1f MB, first byte %lld ms, complete %lld ms\n", round + 1,
                    size / 1e6, firstByte, timer.elapsed());
        // The caller owns a reply from post(); it is released through the event loop, not in the
        // middle of its own signals.
        reply->deleteLater();
    }

    // The project's own WebSocket client, which hands the bytes over as they
    // arrive: the figure is the server's.
    stomp::WebSocket socket({{}, {}, 0});
    // 2^31 does not fit in a 32-bit int, so the 1 is widened before the shift.
    stomp::Decoder decoder(qsizetype(1) << 31);
    std::vector<stomp::Frame> frames;
    bool open = false;
    socket.onOpen = [&] { open = true; };
    // One chunk can complete no frame or several; whatever else the decoder yields is dropped, and
    // a frame is moved so that its large body is not copied.
    socket.onData = [&](QByteArray&& bytes, bool) {
        for (auto& item : decoder.feed(std::move(bytes)))
            if (auto* frame = std::get_if<stomp::Frame>(&item))
                frames.push_back(std::move(*frame));
    };
    socket.open(server.socketUrl());
    QElapsedTimer opening;
    opening.start();
    while (!open && opening.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // A heart-beat of "0,0" turns heartbeats off in both directions, so none fall inside a timed
    // round.
    socket.sendBinary(stomp::encode(stomp::Frame(
        "CONNECT", {{"accept-version", "1.2"}, {"heart-beat", "0,0"}, {"sessionId", session}})));
    // The subscription has to precede the first SEND, since its destination is the reply address
    // that each round names.
    socket.sendBinary(
        stomp::encode(stomp::Frame("SUBSCRIBE", {{"destination", "/toStomp/bench"}, {"id", "0"}})));
    for (int round = 0; round < rounds; ++round) {
        // Without this, the MESSAGE of the round before would end the wait at once.
        frames.clear();
        timer.restart();
        socket.sendBinary(stomp::encode(stomp::Frame(
            "SEND",
            {{"destination", "zq.user.persister.get.users"}, {"reply-address", "/toStomp/bench"}},
            parameters)));
        // Other frames, such as the answer to CONNECT, land in the same list, so the wait looks
        // for a MESSAGE and not for a non-empty list.
        while (std::none_of(frames.begin(), frames.end(),
                            [](const stomp::Frame& f) { return f.command == "MESSAGE"; }) &&
               timer.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        qint64 size = 0;
        for (const auto& f : frames)
            if (f.command == "MESSAGE")
                size = f.body.size();
        std::printf("STOMP round %d: %.1f MB, complete %lld ms\n", round + 1, size / 1e6,
                    timer.elapsed());
    }
    std::printf("server's own figures:\n");
    // Each matching line is printed from "devserver." on, which cuts off the log prefix; where
    // that text is absent, indexOf gives -1 and mid(-1) keeps the whole line.
    for (const QByteArray& line : server.log().split('\n'))
        if (line.contains("get.users") || line.contains("MESSAGE of"))
            std::printf("  %s\n", line.mid(line.indexOf("devserver.")).constData());
    return 0;
}
