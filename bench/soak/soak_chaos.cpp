// Chaos soak of the export: N exports, each in a fresh set of
// registrations, against a dev server reached through two relays (one per
// road) that break a share of the connections they carry: a cut, a reset or
// a stall, at a random point of what the server sends. Alternates the
// WebSocket and the REST gateway. Prints how many runs delivered the whole
// file, how the others ended, and whether every session the client opened
// was closed on the server.
//
//   soak_chaos [--runs 500] [--fault-rate 0.4] [--reach 1] [--seed 1]
//              [--users 0] [--time-limit 1800] [--verbose]
//
// A broken connection breaks after a number of the server's bytes drawn
// evenly from 0 to `reach` times what the largest connection of a clean
// run carries: with 1 every fault strikes while the run still needs its
// connection; with 2 about half of them strike within a run's traffic.
//
// Exits non-zero when fewer than 99% of the runs delivered, when a run
// did not end within its bound, when a session the client knew of was left
// open, or when a session got a second sign-out.

#include "support/build_paths.h"
#include "app/export_fixture.h"
#include "core/logger.h"
#include "support/dev_server.h"
#include "support/fault_proxy.h"
#include "talvik_api/api/http.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>

using zq::test::DevServer;
using zq::test::FaultProxy;

namespace {

QByteArray tagOf(const std::string& sessionId) {
    return "s:" + QCryptographicHash::hash(QByteArray::fromStdString(sessionId),
                                           QCryptographicHash::Sha256)
                      .toHex()
                      .left(8);
}

struct RunResult {
    bool delivered = false;
    bool ended = false;
    QString outcome;
    std::string sessionId;
    int attempts = 1;
};

/// One export through the relays: sign-in, export, sign-out.
RunResult runOnce(const QUrl& rest, const QUrl& socket, bool useRestApi, int boundMs) {
    RunResult result;
    zelv::test::WorkflowRun run(rest, socket, "chaos", useRestApi);
    auto& registry = zq::ServiceRegistry::instance();
    if (auto bus = std::dynamic_pointer_cast<talvik::VertxEventBusSTOMP>(
            registry.get<talvik::VertxEventBus>())) {
        bus->setHeartbeats(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
        bus->setConnectionTimeout(std::chrono::milliseconds(1500));
    }
    auto limits = run.workflow->limits();
    limits.connectWait = std::chrono::milliseconds(5000);
    limits.signOutWait = std::chrono::milliseconds(3000);
    limits.reportWait = std::chrono::milliseconds(1000);
    run.workflow->setLimits(limits);
    QObject::connect(run.workflow.get(), &zelv::ExportWorkflow::progress, run.workflow.get(),
                     [&result](const QString& line) {
                         static const QString retry = QStringLiteral("trying again (attempt ");
                         if (const qsizetype at = line.indexOf(retry); at >= 0)
                             result.attempts =
                                 line.mid(at + retry.size()).section(' ', 0, 0).toInt();
                     });
    run.signIn();
    result.ended = QTest::qWaitFor([&run] { return run.finished.count() == 1; }, boundMs);
    if (result.ended) {
        result.delivered = run.finished.at(0).at(0).toBool() && run.generated.count() == 1;
        result.outcome = run.finished.at(0).at(1).toString();
        if (!run.signOutFailed.isEmpty())
            result.outcome += " [sign-out: " + run.signOutFailed.at(0).at(0).toString() + "]";
    } else {
        result.outcome =
            QStringLiteral("no end within %1 s: %2").arg(boundMs / 1000).arg(run.events());
    }
    result.sessionId = registry.get<talvik::ZQApiUserModel>()->sessionId();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    zq::bench::useThisBuild();
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions(
        {{"runs", "Exports to run (default 500).", "n", "500"},
         {"fault-rate", "Share of connections broken (default 0.4).", "p", "0.4"},
         {"reach", "Break points spread over this many times a clean run's bytes (default 1).", "f",
          "1"},
         {"seed", "Seed of the faults (default 1).", "n", "1"},
         {"users", "Generate a data set of n users (default: the sample).", "n", "0"},
         {"time-limit", "Give up after this many seconds (default 1800).", "s", "1800"},
         {"verbose", "Print every run."}});
    parser.process(app);
    const int runs = qMax(parser.value("runs").toInt(), 1);
    const double rate = parser.value("fault-rate").toDouble();
    const double reach = qMax(parser.value("reach").toDouble(), 0.01);
    const int users = parser.value("users").toInt();
    const qint64 limitMs = qint64(qMax(parser.value("time-limit").toInt(), 1)) * 1000;
    const bool verbose = parser.isSet("verbose");
    zq::Logger::setRootLevel(zq::Level::OFF);

    QTemporaryDir work;
    DevServer server;
    if (users > 0) {
        const QString data = work.filePath(QStringLiteral("data.json"));
        const int status =
            QProcess::execute(DevServer::binary(), {"generate", "--out", data, "--users",
                                                    QString::number(users), "--groups", "50"});
        if (status != 0) {
            std::fprintf(stderr, "soak: generating the data set failed (%d)\n", status);
            return 2;
        }
        server.setDataSet(data);
    }
    if (!server.start({"--heart-beat", "300"})) {
        std::fprintf(stderr, "soak: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    FaultProxy restProxy, stompProxy;
    if (!restProxy.listen(QHostAddress::LocalHost, server.restPort()) ||
        !stompProxy.listen(QHostAddress::LocalHost, server.stompPort())) {
        std::fprintf(stderr, "soak: the relays cannot listen\n");
        return 2;
    }
    QUrl rest = server.restUrl(), socket = server.socketUrl();
    rest.setPort(restProxy.port());
    socket.setPort(stompProxy.port());
    // Stalls are found by the client's own bounds, set short.
    {
        talvik::HttpTransport::Settings settings;
        settings.stallTimeout = std::chrono::milliseconds(1500);
        talvik::HttpTransport::shared()->setSettings(settings);
    }

    // A clean run on each road gives the span the faults are spread over.
    for (bool road : {false, true}) {
        restProxy.closeAll();
        const RunResult clean = runOnce(rest, socket, road, 30000);
        if (!clean.delivered) {
            std::fprintf(stderr, "soak: a clean run failed: %s\n", qPrintable(clean.outcome));
            return 2;
        }
    }
    const qint64 span =
        qint64(reach * double(qMax(restProxy.largestConnection(), stompProxy.largestConnection())));
    QRandomGenerator random(parser.value("seed").toUInt());
    const FaultProxy::Planner planner = [&random, rate, span](int) {
        if (random.generateDouble() >= rate)
            return FaultProxy::Plan{};
        static constexpr FaultProxy::Fault kinds[] = {
            FaultProxy::Fault::Cut, FaultProxy::Fault::Reset, FaultProxy::Fault::Stall};
        return FaultProxy::Plan{kinds[random.bounded(3)], qint64(random.bounded(span + 1))};
    };
    restProxy.setPlanner(planner);
    stompProxy.setPlanner(planner);
    const int logStart = server.logLines().size();
    std::printf("soak: %d exports through relays breaking %.0f%% of connections (break points "
                "within %lld bytes, %.1f times a clean run's largest connection), data set %s\n",
                runs, rate * 100, span, reach,
                users > 0 ? qPrintable(QString::number(users) + " users") : "sample");
    std::fflush(stdout);

    QElapsedTimer total;
    total.start();
    int delivered = 0, unbounded = 0, retried = 0, unansweredSignOuts = 0;
    QMap<QString, int> failures;
    QList<QByteArray> sessions;
    int done = 0;
    for (int i = 1; i <= runs; ++i) {
        if (total.elapsed() > limitMs) {
            std::fprintf(stderr, "soak: time limit reached after %d runs\n", i - 1);
            break;
        }
        const bool road = i % 2 == 0;
        // Each run comes on fresh connections, as a new process would.
        restProxy.closeAll();
        stompProxy.closeAll();
        const RunResult r = runOnce(rest, socket, road, 60000);
        ++done;
        if (!r.sessionId.empty())
            sessions << tagOf(r.sessionId);
        if (r.delivered)
            ++delivered;
        else
            failures[QString(road ? "rest: " : "websocket: ") + r.outcome] += 1;
        if (!r.ended)
            ++unbounded;
        if (r.attempts > 1)
            ++retried;
        if (r.outcome.contains(QLatin1String("[sign-out: ")))
            ++unansweredSignOuts;
        if (verbose)
            std::printf("run %d %s %s (attempts %d): %s\n", i, road ? "rest" : "websocket",
                        r.delivered ? "delivered" : "FAILED", r.attempts, qPrintable(r.outcome));
    }
    const qint64 elapsed = total.elapsed();
    // Let the server log the last sign-out.
    QTest::qWait(500);

    const QList<QByteArray> lines = server.logLines().mid(logStart);
    int serverSignIns = 0;
    QSet<QByteArray> closed;
    QHash<QByteArray, int> signOuts; ///< sign-out calls the server took, by session
    for (const QByteArray& line : lines) {
        if (line.contains("/authentication/login/") && line.contains("-> 200 ok"))
            ++serverSignIns;
        const qsizetype at = line.indexOf("s:");
        if (!line.contains("zq.authentication.logout") || !line.contains("->") || at < 0)
            continue;
        signOuts[line.mid(at, 10)] += 1;
        if (line.contains(" ok"))
            closed.insert(line.mid(at, 10));
    }
    int signedOutTwice = 0;
    for (const int count : std::as_const(signOuts))
        if (count > 1)
            ++signedOutTwice;
    int leftOpen = 0;
    for (const QByteArray& tag : sessions)
        if (!closed.contains(tag))
            ++leftOpen;

    std::printf("soak: %d runs in %.1f s (%.0f ms each): %d delivered (%.1f%%), %d retried, "
                "%d failed, %d without an end in time\n",
                done, elapsed / 1000.0, double(elapsed) / qMax(done, 1), delivered,
                100.0 * delivered / qMax(done, 1), retried, done - delivered, unbounded);
    std::printf(
        "soak: connections rest %d, websocket %d; faults struck: cut %d, reset %d, "
        "stall %d\n",
        restProxy.connections(), stompProxy.connections(),
        restProxy.struck(FaultProxy::Fault::Cut) + stompProxy.struck(FaultProxy::Fault::Cut),
        restProxy.struck(FaultProxy::Fault::Reset) + stompProxy.struck(FaultProxy::Fault::Reset),
        restProxy.struck(FaultProxy::Fault::Stall) + stompProxy.struck(FaultProxy::Fault::Stall));
    std::printf("soak: sessions: %d signed in as the client saw it, %d signed in on the server, "
                "%d closed on the server; left open: %d the client knew of, %d whose sign-in "
                "answer never reached it\n",
                int(sessions.size()), serverSignIns, int(closed.size()), leftOpen,
                qMax(0, serverSignIns - int(sessions.size())));
    std::printf("soak: sign-outs: %d runs said theirs got no answer or failed; %d sessions got "
                "a second sign-out\n",
                unansweredSignOuts, signedOutTwice);
    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        std::printf("  %3d x %s\n", it.value(), qPrintable(it.key()));
    restProxy.closeAll();
    stompProxy.closeAll();
    zq::ServiceRegistry::instance().resetForTesting();
    const bool ok = delivered * 100 >= done * 99 && unbounded == 0 && leftOpen == 0 &&
                    signedOutTwice == 0 && done == runs;
    return ok ? 0 : 1;
}
