// Round trips per second of small requests over STOMP and over REST with up
// to 64 in flight, and the time to receive and parse a very large reply.
//
//   bench_eventbus [requests=10000] [users=200000]
//
// 200000 generated users give a GetUsers reply of about 107 MB.

#include "support/build_paths.h"
#include "core/json_parser.h"
#include "core/limits.h"
#include "core/uuid_factory.h"
#include "support/dev_server.h"
#include "support/fixed_configuration.h"
#include "talvik_api/api/http.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_api/models/zq_api_user_model.h"
#include "talvik_api/services/authentication_login_result.h"
#include "talvik_api/services/authentication_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <ctime>
#include <memory>

using namespace talvik;

namespace {

/// CPU time of this process in ms: on a shared machine the wall clock also
/// counts other programs.
double cpuMs() {
    // The clock adds up all threads of the process, so a figure can exceed the wall time; 1 s and
    // 500000000 ns give 1500 ms.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

/// The client every request of the run goes through.
std::shared_ptr<Talvik> g_talvik;

// The only link between a running request and roundTrips: both hold it by shared_ptr, and failed
// and error are read once done is set.
struct Flag {
    bool done = false;
    bool failed = false;
    std::string error;
};

// The flag is taken by value so that the suspended coroutine keeps it alive. A failure is recorded
// in it and not thrown, because nobody awaits this task.
QCoro::Task<void> oneRequest(std::shared_ptr<Flag> flag) {
    try {
        CustomerPersisterGetCustomerByNameParameters p;
        p.setName("ZELV");
        co_await g_talvik->CustomerPersister().GetCustomerByName(p);
    } catch (const std::exception& e) {
        flag->failed = true;
        flag->error = e.what();
    }
    // Set on success and on failure alike; a request that never set it would keep roundTrips in
    // its loop for ever.
    flag->done = true;
}

/// Keeps up to `inFlight` requests going until `total` have completed;
/// returns completed requests per second.
double roundTrips(int total, int inFlight) {
    std::vector<std::shared_ptr<Flag>> running;
    // Between passes, running holds exactly started - completed flags.
    int started = 0;
    int completed = 0;
    int failures = 0;
    QElapsedTimer timer;
    timer.start();
    while (completed < total) {
        while (int(running.size()) < inFlight && started < total) {
            // A QCoro task starts at once and carries on after its task object is dropped, so the
            // result can be discarded and completion is seen through the flag alone.
            auto flag = std::make_shared<Flag>();
            running.push_back(flag);
            (void)oneRequest(flag);
            ++started;
        }
        // The requests advance in here. AllEvents returns when nothing is pending, so the loop
        // polls without sleeping, and that adds to the client's processor time.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // erase() returns the element after the removed one, so the iterator is advanced by hand
        // only for requests still under way.
        for (auto it = running.begin(); it != running.end();) {
            if (!(*it)->done) {
                ++it;
                continue;
            }
            ++completed;
            // failures is raised only for a failed request, and only the first error is printed,
            // so a dead server does not flood the output.
            if ((*it)->failed && ++failures == 1)
                std::fprintf(stderr, "request failed: %s\n", (*it)->error.c_str());
            it = running.erase(it);
        }
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (failures)
        std::printf("  (%d failures)\n", failures);
    // Failed requests count as completed too: 10000 in 2.5 s give 4000 whether or not some failed,
    // so read the rate together with the failure line.
    return total / seconds;
}

// Lets main, which is no coroutine, wait for a task: waitFor runs an event loop until it ends.
// Tasks can only be moved, hence the std::move.
template <class T> T await(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Unbuffered, so that each figure shows as soon as it is measured, even when the output goes
    // to a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int users = argc > 2 ? std::atoi(argv[2]) : 200000;
    zq::bench::useThisBuild();

    // This object stays shared with the client and is changed during the run: the addresses once
    // the server is up, restMode to switch between the two transports.
    auto config = std::make_shared<zq::test::FixedConfiguration>();
    const ClientContext context = ClientContext::create(config);
    const std::shared_ptr<ZQApiUserModel> user = context.userModel;
    // The cast is not checked at run time: it relies on the context having built its bus as this
    // type.
    const auto bus = std::static_pointer_cast<VertxEventBusSTOMP>(context.eventBus);
    g_talvik = std::make_shared<Talvik>(context);
    // Locals are destroyed in reverse order, so this runs ahead of app's destructor, on the early
    // returns as well.
    const auto forgetClient = qScopeGuard([] { g_talvik.reset(); }); // before the application

    // A data set large enough for a reply of about 100 MB.
    QTemporaryDir dir;
    const QString dataSet = dir.filePath("large.json");
    QProcess generate;
    generate.start(zq::bench::devServerPath(),
                   {"generate", "--out", dataSet, "--users", QString::number(users)});
    // waitForFinished is also false when the generator could not be started or needs more than ten
    // minutes.
    if (!generate.waitForFinished(600000) || generate.exitCode() != 0) {
        std::fprintf(stderr, "generate failed: %s\n", generate.readAllStandardError().constData());
        return 1;
    }

    zq::test::DevServer server;
    server.setDataSet(dataSet);
    if (!server.start({"--rest-port", "0", "--stomp-port", "0", "--quiet"}, 120000)) {
        std::fprintf(stderr, "dev server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // The server was started with port 0 for both services, so its addresses are asked for after
    // the start.
    config->rest = server.restUrl().toString();
    config->socket = server.socketUrl().toString();
    const HttpResponse login = await(AuthenticationService::doLogin(
        context, zq::test::DevServer::kDemoUser, zq::test::DevServer::kDemoPassword));
    const auto result = AuthenticationLoginResult::fromJson(
        zq::JsonObjectV2::fromJsonBytes(login.text()).getJsonObject("result"));
    // The user model and the STOMP connection get the same session id, and both have it before the
    // first timed request.
    user->setSessionId(result.sessionId());
    user->setUserId(result.user());
    bus->connect(result.sessionId());
    // connect() does not wait for the session, so events are processed until it is up; client() is
    // tested first because it may still be null.
    if (!QTest::qWaitFor([&] { return bus->client() && bus->client()->connected(); }, 15000)) {
        std::fprintf(stderr, "no STOMP session\n");
        return 1;
    }

    std::printf("small requests (GetCustomerByName), %d over STOMP, %d over REST:\n", requests,
                requests / 4);
    // The measurement runs while printf's arguments are evaluated, so a failure line from
    // roundTrips comes before the rate it belongs to. Each level sends the full number: 30000
    // requests in all by default.
    for (int inFlight : {1, 8, 64})
        std::printf("  STOMP, %2d in flight: %8.0f requests/s\n", inFlight,
                    roundTrips(requests, inFlight));
    config->restMode = true;
    // A quarter of the requests per level, by integer division: 2500 for the default 10000.
    for (int inFlight : {1, 8, 64})
        std::printf("  REST,  %2d in flight: %8.0f requests/s\n", inFlight,
                    roundTrips(requests / 4, inFlight));

    // The large reply: every user of the customer.
    CustomerPersisterGetCustomerByNameParameters byName;
    byName.setName("ZELV");
    // restMode is still on from the loop above, so this untimed lookup goes over REST.
    const std::string rid =
        await(g_talvik->CustomerPersister().GetCustomerByName(byName)).recordId();
    UserPersisterGetUsersParameters all;
    all.setCustomer(rid);
    all.setLazy(false);
    for (bool rest : {true, false}) {
        config->restMode = rest;
        QElapsedTimer timer;
        timer.start();
        const double cpu0 = cpuMs();
        const auto got = await(g_talvik->UserPersister().GetUsers(all));
        // Both clocks are read before toString(), so writing the tree out again for its size is
        // not part of the figures.
        const double total = double(timer.nsecsElapsed()) / 1e6;
        const double cpu = cpuMs() - cpu0;
        const std::size_t bytes = got.json.toString().size();
        std::printf("large reply over %-5s: %zu users, %.1f MB, request to parsed tree %.0f ms "
                    "(client CPU %.0f ms)\n",
                    rest ? "REST" : "STOMP", got.objects().size(), double(bytes) / 1e6, total, cpu);
        if (rest) {
            // Parsing alone, from bytes already in memory.
            const std::string text = "{\"status\":\"ok\",\"result\":" + got.json.toString() + "}";
            // The text is rebuilt from the received tree with the reply's outer object around it,
            // and is complete before this clock starts.
            QElapsedTimer parse;
            parse.start();
            const double parseCpu0 = cpuMs();
            const auto tree = zq::JsonObjectV2(zq::json::parse(
                text.data(), text.size(), std::size_t(zq::limits::kMaxUsersTreeBytes)));
            std::printf("  parsing %.1f MB into the tree alone: %.0f ms (CPU %.0f ms, %zu users)\n",
                        double(text.size()) / 1e6, double(parse.nsecsElapsed()) / 1e6,
                        cpuMs() - parseCpu0, objectsOf(tree.getJsonObject("result")).size());
        }
    }
    bus->disconnect();
    return 0;
}
