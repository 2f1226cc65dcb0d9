// Prints the cost of the small utilities and of local-bus delivery.
#include "core/json_value.h"
#include "core/logger.h"
#include "core/seeded_hash.h"
#include "core/string_extension.h"
#include "core/tracer.h"
#include "core/uuid_factory.h"
#include "support/std_hash_collisions.h"
#include "talvik_api/io/local_api_event_bus.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Returns the mean over one timed stretch, so the loop and the call of `f` are part of the figure.
// `calls` must be above zero, since it is the divisor.
template <class F> double nanosPerCall(int calls, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f(i);
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

std::size_t sink = 0; // printed at the end, so the work is not optimised away

// Milliseconds to put the first `count` texts into a fresh table of the kind.
template <class Table> double fillMs(const std::vector<std::string>& texts, std::size_t count) {
    // The clock covers building the table and every rehash, as nothing is reserved. It is read
    // again while `table` is still alive, so destroying the table is not counted. `count` must not
    // exceed `texts.size()`, because the index is unchecked.
    const auto start = std::chrono::steady_clock::now();
    Table table;
    for (std::size_t i = 0; i < count; ++i)
        table.insert(texts[i]);
    sink += table.size();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Gives the map behind a JSON object the `insert` and `size` that `fillMs` expects of a table; the
// value is a constant, so only the names differ between fills.
struct MemberNames {
    zq::JsonMap map;
    void insert(const std::string& name) { map.set(zq::JsonKey(name), zq::JsonValue(1)); }
    std::size_t size() const { return map.size(); }
};

// Tables keyed by server text against texts that share one std::hash, and
// against ordinary texts of the same length: the seeded tables stay linear.
void collisions() {
    using StdSet = std::unordered_set<std::string>;
    using SeededSet = std::unordered_set<std::string, zq::SeededHash, std::equal_to<>>;
    // Has to yield at least 100'000 texts, the largest count used below.
    const std::vector<std::string> colliding = zq::test::stdHashCollisions(17);
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < colliding.size(); ++i) {
        std::string text = colliding[0];
        const std::string number = std::to_string(i);
        // Swaps as many leading characters as the number has digits, so the length stays the same:
        // for i = 42 the first two characters become "42".
        text.replace(0, number.size(), number);
        ordinary.push_back(std::move(text));
    }
    std::printf("tables of %zu-byte texts, colliding under std::hash / ordinary (ms):\n",
                colliding[0].size());
    // Smaller counts than below, because colliding texts share one bucket and each insert may walk
    // all earlier ones: 5'000 texts take up to about 12.5 million steps, 20'000 about 200 million.
    for (std::size_t count : {5'000, 10'000, 20'000})
        std::printf("  std::hash set, %6zu:       %9.1f / %6.1f\n", count,
                    fillMs<StdSet>(colliding, count), fillMs<StdSet>(ordinary, count));
    // Each count doubles the one before, so linear growth shows as times that roughly double too.
    for (std::size_t count : {25'000, 50'000, 100'000})
        std::printf("  seeded set, %6zu:          %9.1f / %6.1f\n", count,
                    fillMs<SeededSet>(colliding, count), fillMs<SeededSet>(ordinary, count));
    for (std::size_t count : {25'000, 50'000, 100'000})
        std::printf("  object's member names, %6zu: %6.1f / %6.1f\n", count,
                    fillMs<MemberNames>(colliding, count), fillMs<MemberNames>(ordinary, count));
}

struct Traced : zq::ZQTracerMixin {
    void handler(zq::Logger& logger) { trace(logger, "message"); }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto& logger = zq::Logger::named("bench");
    Traced traced;

    zq::Logger::setRootLevel(zq::Level::WARNING);
    double warning = nanosPerCall(2'000'000, [&](int) { traced.handler(logger); });
    zq::Logger::setRootLevel(zq::Level::INFO);
    // Registered only after the WARNING measurement, and removed before the next ones, so it adds
    // to the INFO figure alone.
    auto id = zq::Logger::onRecord([](const zq::LogRecord& r) { sink += r.message.size(); });
    double info = nanosPerCall(200'000, [&](int) { traced.handler(logger); });
    zq::Logger::removeListener(id);
    std::printf("trace at WARNING (dropped): %8.1f ns/call\n", warning);
    std::printf("trace at INFO (recorded):   %8.1f ns/call\n", info);

    std::string text;
    // 34 rounds add 9 bytes with two-byte letters and a U+2003 space, 66 add 7 ASCII bytes: 768
    // bytes in all, or 632 UTF-16 units.
    for (int i = 0; i < 100; ++i)
        text += (i % 3 ? "word  \t" : "\xc3\xa9t\xc3\xa9\xe2\x80\x83 ");
    QString wide = QString::fromStdString(text);
    double trim8 =
        nanosPerCall(20'000, [&](int) { sink += zq::StringExtension::trimAll(text).size(); });
    double trim16 =
        nanosPerCall(20'000, [&](int) { sink += zq::StringExtension::trimAll(wide).size(); });
    std::printf("trimAll of %zu bytes, UTF-8:  %8.1f ns/call\n", text.size(), trim8);
    std::printf("trimAll of %lld units, UTF-16: %8.1f ns/call\n", (long long)wide.size(), trim16);
    double blank =
        nanosPerCall(2'000'000, [&](int) { sink += zq::StringExtension::isBlank("  \t x"); });
    std::printf("isBlank of a short text:   %8.1f ns/call\n", blank);

    collisions();

    auto factory = zq::ZQUuidFactory::instance();
    double uuid = nanosPerCall(200'000, [&](int) { sink += factory->newUuid().size(); });
    std::printf("newUuid:                   %8.1f ns/call\n", uuid);

    talvik::LocalApiEventBus bus;
    int delivered = 0;
    // Only the ten distinct addresses matter, as subscriber identities; the values are never read.
    int owners[10];
    for (int& owner : owners)
        bus.webSocketEventHandling().OnWebSocketConnected(&owner, "EB_WebSocketConnected",
                                                          [&] { ++delivered; });
    const int events = 100'000;
    double fire =
        nanosPerCall(events, [&](int) { bus.webSocketEventHandling().FireWebSocketConnected(); });
    auto start = std::chrono::steady_clock::now();
    // Works off the queued calls that the firing loop left behind, since no event loop runs in
    // between. With ten handlers per event, a full delivery counts 1'000'000 calls.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    std::printf("bus fire, 10 subscribers:  %8.1f ns/event\n", fire);
    std::printf("bus delivery:              %8.1f ns/event (%d handler calls)\n",
                spent.count() / events, delivered);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
