// How long the event loop of a process that runs a large export is held up:
// one export of a generated data set (2,000,000 lean users by default) from a
// dev server, in this process, over the WebSocket and over the REST gateway,
// with a timer that ticks every 2 ms. The longest gap between two ticks, less
// the interval, is the longest stall: as long as the window of the desktop
// app would not be drawn. Prints the longest stall of each step of the
// export, and of the whole run, with the processor time the thread had in
// the longest (the rest of it the thread waited for a processor, or for the
// memory it touched); exits non-zero when an export fails.
//
//   bench_export_stall [--users 2000000] [--groups 5000] [--road both|websocket|rest]

#include "support/build_paths.h"
#include "app/exporter/export_progress.h"
#include "app/exporter/export_workflow.h"
#include "core/logger.h"
#include "core/service_registry.h"
#include "support/dev_server.h"
#include "support/fixed_configuration.h"
#include "talvik_api/interfaces/i_configuration.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <map>

namespace {

constexpr int kTickMs = 2;

struct Stalls {
    std::map<QString, qint64> longestUsByStep; ///< by the step's text at the stall's start
    std::map<QString, qint64> durationMsByStep;
    std::map<QString, qint64> cpuUsByStep; ///< processor time of this thread
    qint64 longestUs = 0;
    qint64 longestCpuUs = 0; ///< of the longest, the time this thread ran
    QString longestStep;
};

/// The processor time of the calling thread.
qint64 threadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

} // namespace

int main(int argc, char** argv) {
    zq::bench::useThisBuild();
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({{"users", "Users in the data set (default 2000000).", "n", "2000000"},
                       {"groups", "User groups in the data set (default 5000).", "n", "5000"},
                       {"road", "websocket, rest or both (default both).", "road", "both"}});
    parser.process(app);
    zq::Logger::setRootLevel(zq::Level::WARNING);

    QTemporaryDir work;
    const QString data = work.filePath(QStringLiteral("data.json"));
    const int status = QProcess::execute(
        zq::test::DevServer::binary(),
        {"generate", "--out", data, "--users", parser.value("users"), "--groups",
         parser.value("groups"), "--shape", "lean"});
    if (status != 0) {
        std::fprintf(stderr, "stall: generating the data set failed (%d)\n", status);
        return 2;
    }
    zq::test::DevServer server;
    server.setDataSet(data);
    if (!server.start({"--quiet"})) {
        std::fprintf(stderr, "stall: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    auto configuration = std::make_shared<zq::test::FixedConfiguration>();
    configuration->rest = server.restUrl().toString();
    configuration->socket = server.socketUrl().toString();
    zq::ServiceRegistry::instance().registerSingleton<talvik::IConfiguration>(configuration);
    const auto client = zelv::ExportWorkflow::registerServices();
    const QString outDir = work.filePath(QStringLiteral("out"));
    QDir().mkpath(outDir);
    std::printf("stall: %s users, %s groups, ticks every %d ms\n",
                qPrintable(parser.value("users")), qPrintable(parser.value("groups")), kTickMs);

    int failures = 0;
    const QString road = parser.value("road");
    for (const bool rest : {false, true}) {
        if (road != QLatin1String("both") && (road == QLatin1String("rest")) != rest)
            continue;
        configuration->setUseRestApi(rest);
        zelv::ExportWorkflow workflow(client);
        workflow.setHostLabel(rest ? QStringLiteral("rest") : QStringLiteral("websocket"));
        workflow.setOutputDir(outDir);
        workflow.subscribe();

        Stalls stalls;
        QString step = QStringLiteral("Signing in");
        QElapsedTimer clock;
        clock.start();
        qint64 stepStartMs = 0;
        qint64 stepStartCpuUs = threadCpuUs();
        QObject::connect(&workflow, &zelv::ExportWorkflow::progressChanged, &workflow,
                         [&](const zelv::ExportProgress& p) {
                             const QString now = p.stepText();
                             if (now == step)
                                 return;
                             stalls.durationMsByStep[step] += clock.elapsed() - stepStartMs;
                             stalls.cpuUsByStep[step] += threadCpuUs() - stepStartCpuUs;
                             stepStartMs = clock.elapsed();
                             stepStartCpuUs = threadCpuUs();
                             step = now;
                         });
        qint64 lastTickUs = 0;
        qint64 lastCpuUs = threadCpuUs();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
            const qint64 now = clock.nsecsElapsed() / 1000;
            const qint64 stall = now - lastTickUs - kTickMs * 1000;
            const qint64 cpu = threadCpuUs();
            const qint64 ran = cpu - lastCpuUs;
            lastTickUs = now;
            lastCpuUs = cpu;
            if (stall <= 0)
                return;
            qint64& longest = stalls.longestUsByStep[step];
            longest = std::max(longest, stall);
            if (stall > stalls.longestUs) {
                stalls.longestUs = stall;
                stalls.longestCpuUs = ran;
                stalls.longestStep = step;
            }
        });

        QString outcome;
        bool ok = false;
        QEventLoop loop;
        QObject::connect(&workflow, &zelv::ExportWorkflow::finished, &loop,
                         [&](bool done, const QString& text) {
                             ok = done;
                             outcome = text;
                             loop.quit();
                         });
        QTimer::singleShot(std::chrono::minutes(10), &loop, &QEventLoop::quit);
        lastTickUs = clock.nsecsElapsed() / 1000;
        ticker.start(kTickMs);
        workflow.signIn(QString::fromUtf8(zq::test::DevServer::kDemoUser),
                        QString::fromUtf8(zq::test::DevServer::kDemoPassword));
        loop.exec();
        ticker.stop();
        const double seconds = clock.elapsed() / 1000.0;
        // The session signs out after finished(): let it end.
        QCoro::waitFor(zelv::ExportWorkflow::waitForSessions(std::chrono::seconds(30)));
        workflow.unsubscribe();

        std::printf("%-9s %s in %.2f s; longest stall %.1f ms (%s; the thread ran %.1f ms of "
                    "it)\n",
                    rest ? "REST" : "WebSocket", ok ? "exported" : "FAILED", seconds,
                    stalls.longestUs / 1000.0, qPrintable(stalls.longestStep),
                    stalls.longestCpuUs / 1000.0);
        if (!ok) {
            std::fprintf(stderr, "stall: %s\n", qPrintable(outcome));
            ++failures;
        }
        stalls.durationMsByStep[step] += clock.elapsed() - stepStartMs;
        stalls.cpuUsByStep[step] += threadCpuUs() - stepStartCpuUs;
        std::printf("    %-36s %10s %12s %14s\n", "step", "took", "processor", "longest stall");
        for (const auto& [name, us] : stalls.longestUsByStep)
            std::printf("    %-36s %7lld ms %9lld ms %11.1f ms\n", qPrintable(name),
                        stalls.durationMsByStep[name], stalls.cpuUsByStep[name] / 1000,
                        us / 1000.0);
        std::fflush(stdout);
    }
    zq::ServiceRegistry::instance().resetForTesting();
    return failures == 0 ? 0 : 1;
}
