// Soak run of the export: N exports in a row in one process against a local
// dev server, alternating the WebSocket and the REST gateway. Prints the
// resident size (current and peak) after run 10 and after the last run, and
// the open file descriptors, live QObjects and active timers before the first
// run, after run 10 and after the last run. Exits non-zero when an export
// fails or times out, when the whole run passes its time limit, or when file
// descriptors, QObjects or timers grow between run 10 and the last run.
//
//   soak_export [--runs 200] [--users 0] [--time-limit 900]
//
// --users n > 0 exports a generated data set of n users instead of the
// bundled sample.

#include "support/build_paths.h"
#include "app/exporter/export_workflow.h"
#include "core/logger.h"
#include "core/scheduler.h"
#include "core/service_registry.h"
#include "support/dev_server.h"
#include "support/fixed_configuration.h"
#include "talvik_api/interfaces/i_configuration.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <malloc.h>
#include <unordered_set>

// Qt's hook table (qhooks_p.h): slots 3 and 4 are called for every QObject
// made and destroyed.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace {

std::unordered_set<QObject*>& liveObjects() {
    static auto* objects = new std::unordered_set<QObject*>;
    return *objects;
}
void addObject(QObject* o) {
    liveObjects().insert(o);
}
void removeObject(QObject* o) {
    liveObjects().erase(o);
}
void installObjectHooks() {
    qtHookData[3] = reinterpret_cast<quintptr>(&addObject);
    qtHookData[4] = reinterpret_cast<quintptr>(&removeObject);
}

struct Sample {
    long rssKb = 0;
    long trimmedKb = 0; ///< after the allocator gave its free pages back
    long peakKb = 0;
    int fds = 0;
    std::size_t objects = 0;
    int timers = 0;
};

long statusKb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

/// Lets queued events, deferred deletes and short timers run out first.
void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Sample sample() {
    settle(300);
    Sample s;
    s.rssKb = statusKb("VmRSS:");
    s.peakKb = statusKb("VmHWM:");
    malloc_trim(0);
    s.trimmedKb = statusKb("VmRSS:");
    s.fds = int(QDir(QStringLiteral("/proc/self/fd"))
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .size()) -
            1;
    s.objects = liveObjects().size();
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        for (QObject* o : liveObjects())
            s.timers += int(dispatcher->registeredTimers(o).size());
    if (auto* scheduler = dynamic_cast<zq::QtScheduler*>(zq::Scheduler::system().get()))
        s.timers += int(scheduler->pendingCount());
    return s;
}

void print(const char* when, const Sample& s) {
    std::printf("%-16s rss %7ld KiB (trimmed %7ld)  peak rss %7ld KiB  fds %4d  QObjects %6zu  "
                "timers %4d\n",
                when, s.rssKb, s.trimmedKb, s.peakKb, s.fds, s.objects, s.timers);
    std::fflush(stdout);
}

enum class Outcome { Done, Failed, TimedOut };

} // namespace

int main(int argc, char** argv) {
    installObjectHooks();
    zq::bench::useThisBuild();
    QCoreApplication app(argc, argv);
    // Each sign-in prints its result as debug output; 200 of them hide the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions(
        {{"runs", "Exports to run (default 200).", "n", "200"},
         {"users", "Generate a data set of n users (default: the sample).", "n", "0"},
         {"time-limit", "Give up after this many seconds (default 900).", "s", "900"}});
    parser.process(app);
    const int runs = qMax(parser.value("runs").toInt(), 1);
    const int users = parser.value("users").toInt();
    const qint64 limitMs = qint64(qMax(parser.value("time-limit").toInt(), 1)) * 1000;
    zq::Logger::setRootLevel(zq::Level::WARNING);

    QTemporaryDir work;
    zq::test::DevServer server;
    if (users > 0) {
        const QString data = work.filePath(QStringLiteral("data.json"));
        const int status = QProcess::execute(
            zq::test::DevServer::binary(),
            {"generate", "--out", data, "--users", QString::number(users), "--groups", "50"});
        if (status != 0) {
            std::fprintf(stderr, "soak: generating the data set failed (%d)\n", status);
            return 2;
        }
        server.setDataSet(data);
    }
    if (!server.start({"--quiet"})) {
        std::fprintf(stderr, "soak: %s\n", qPrintable(server.errorString()));
        return 2;
    }

    auto configuration = std::make_shared<zq::test::FixedConfiguration>();
    configuration->rest = server.restUrl().toString();
    configuration->socket = server.socketUrl().toString();
    zq::ServiceRegistry::instance().registerSingleton<talvik::IConfiguration>(configuration);
    const auto client = zelv::ExportWorkflow::registerServices();

    const QString outDir = work.filePath(QStringLiteral("out"));
    QDir().mkpath(outDir);
    std::printf("soak: %d exports, data set %s, dev server rest %s\n", runs,
                users > 0 ? qPrintable(QString::number(users) + " users") : "sample",
                qPrintable(server.restUrl().toString()));
    print("before", sample());

    QElapsedTimer total;
    total.start();
    Sample after10;
    int failures = 0;
    qint64 slowestMs = 0;
    {
        zelv::ExportWorkflow workflow(client);
        workflow.setHostLabel(QStringLiteral("soak"));
        workflow.setOutputDir(outDir);
        workflow.subscribe();
        QString lastError;
        Outcome outcome = Outcome::Done;
        QEventLoop loop;
        QObject::connect(&workflow, &zelv::ExportWorkflow::signedOut, &loop, [&] {
            outcome = Outcome::Done;
            loop.quit();
        });
        auto fail = [&](const QString& message) {
            lastError = message;
            outcome = Outcome::Failed;
            loop.quit();
        };
        QObject::connect(&workflow, &zelv::ExportWorkflow::signInFailed, &loop, fail);
        QObject::connect(&workflow, &zelv::ExportWorkflow::exportFailed, &loop, fail);
        QObject::connect(&workflow, &zelv::ExportWorkflow::signOutFailed, &loop, fail);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
            outcome = Outcome::TimedOut;
            loop.quit();
        });

        for (int i = 1; i <= runs; ++i) {
            const bool rest = i % 2 == 0;
            configuration->setUseRestApi(rest);
            const qint64 left = limitMs - total.elapsed();
            if (left <= 0) {
                std::fprintf(stderr, "soak: time limit reached after %d runs\n", i - 1);
                return 1;
            }
            QElapsedTimer one;
            one.start();
            deadline.start(int(qMin<qint64>(left, 60000)));
            workflow.signIn(QString::fromUtf8(zq::test::DevServer::kDemoUser),
                            QString::fromUtf8(zq::test::DevServer::kDemoPassword));
            loop.exec();
            deadline.stop();
            slowestMs = qMax(slowestMs, one.elapsed());
            if (outcome != Outcome::Done) {
                std::fprintf(stderr, "soak: run %d (%s) %s: %s\n", i, rest ? "rest" : "websocket",
                             outcome == Outcome::TimedOut ? "timed out" : "failed",
                             qPrintable(lastError));
                ++failures;
                return 1;
            }
            if (!rest && configuration->useRestApi()) {
                // A WebSocket error switches the process to the REST gateway
                // for good; the rest of the soak would no longer use both roads.
                std::fprintf(stderr, "soak: run %d fell back from the WebSocket to REST\n", i);
                return 1;
            }
            if (i == 10)
                print("after 10 runs", after10 = sample());
        }
        workflow.unsubscribe();
    }
    const Sample last = sample();
    print(qPrintable(QString("after %1 runs").arg(runs)), last);
    std::printf("soak: %d exports (%d over the WebSocket, %d over REST) in %.1f s (%.0f ms each, "
                "slowest %lld ms), %d failed\n",
                runs, runs - runs / 2, runs / 2, total.elapsed() / 1000.0,
                double(total.elapsed()) / runs, slowestMs, failures);

    bool leaked = false;
    if (runs > 10) {
        // Run 10 is warm (network manager, keep-alive connections, caches);
        // from there on nothing may pile up.
        if (last.fds > after10.fds + 2) {
            std::fprintf(stderr, "soak: file descriptors grew from %d to %d\n", after10.fds,
                         last.fds);
            leaked = true;
        }
        if (last.objects > after10.objects + 20) {
            std::fprintf(stderr, "soak: live QObjects grew from %zu to %zu\n", after10.objects,
                         last.objects);
            leaked = true;
        }
        if (last.timers > after10.timers + 2) {
            std::fprintf(stderr, "soak: timers grew from %d to %d\n", after10.timers, last.timers);
            leaked = true;
        }
    }
    zq::ServiceRegistry::instance().resetForTesting();
    return leaked ? 1 : 0;
}
