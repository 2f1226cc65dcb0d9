// Prints the cost of the small utilities and of local-bus delivery.
#include "core/logger.h"
#include "core/string_extension.h"
#include "core/tracer.h"
#include "core/uuid_factory.h"
#include "talvik_api/io/local_api_event_bus.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Mean wall-clock time of f(i) in nanoseconds, with the loop's own cost included. `calls` is the
// divisor, so it must be above zero.
template <class F> double nanosPerCall(int calls, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f(i);
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

std::size_t sink = 0; // printed at the end, so the work is not optimised away

struct Traced : zq::ZQTracerMixin {
    void handler(zq::Logger& logger) { trace(logger, "message"); }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto& logger = zq::Logger::named("bench");
    Traced traced;

    // The level decides which path is timed: first a trace below the threshold, then one that is
    // recorded. The root level stays at INFO afterwards.
    zq::Logger::setRootLevel(zq::Level::WARNING);
    double warning = nanosPerCall(2'000'000, [&](int) { traced.handler(logger); });
    zq::Logger::setRootLevel(zq::Level::INFO);
    // The listener makes the second figure include delivery of the record. It is removed straight
    // after the timing, so later records do not change `sink`.
    auto id = zq::Logger::onRecord([](const zq::LogRecord& r) { sink += r.message.size(); });
    double info = nanosPerCall(200'000, [&](int) { traced.handler(logger); });
    zq::Logger::removeListener(id);
    std::printf("trace at WARNING (dropped): %8.1f ns/call\n", warning);
    std::printf("trace at INFO (recorded):   %8.1f ns/call\n", info);

    std::string text;
    // 34 parts hold accented letters and a three-byte em space, 66 are plain ASCII: 34 * 9 + 66 *
    // 7 = 768 bytes. As UTF-16 the same text is 34 * 5 + 66 * 7 = 632 units.
    for (int i = 0; i < 100; ++i)
        text += (i % 3 ? "word  \t" : "\xc3\xa9t\xc3\xa9\xe2\x80\x83 ");
    QString wide = QString::fromStdString(text);
    double trim8 =
        nanosPerCall(20'000, [&](int) { sink += zq::StringExtension::trimAll(text).size(); });
    double trim16 =
        nanosPerCall(20'000, [&](int) { sink += zq::StringExtension::trimAll(wide).size(); });
    std::printf("trimAll of %zu bytes, UTF-8:  %8.1f ns/call\n", text.size(), trim8);
    std::printf("trimAll of %lld units, UTF-16: %8.1f ns/call\n", (long long)wide.size(), trim16);
    // Four blanks come before the x, so only the fifth character shows that the text is not blank.
    double blank =
        nanosPerCall(2'000'000, [&](int) { sink += zq::StringExtension::isBlank("  \t x"); });
    std::printf("isBlank of a short text:   %8.1f ns/call\n", blank);

    auto factory = zq::ZQUuidFactory::instance();
    double uuid = nanosPerCall(200'000, [&](int) { sink += factory->newUuid().size(); });
    std::printf("newUuid:                   %8.1f ns/call\n", uuid);

    talvik::LocalApiEventBus bus;
    int delivered = 0;
    // Only the addresses are used, as ten distinct owners; the values are never read.
    int owners[10];
    for (int& owner : owners)
        bus.webSocketEventHandling().OnWebSocketConnected(&owner, "EB_WebSocketConnected",
                                                          [&] { ++delivered; });
    const int events = 100'000;
    // Times the firing alone. The handlers wait as posted MetaCall events until sendPostedEvents()
    // runs them on this thread, where they are timed separately.
    double fire =
        nanosPerCall(events, [&](int) { bus.webSocketEventHandling().FireWebSocketConnected(); });
    auto start = std::chrono::steady_clock::now();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    // Both figures are per event, not per handler call: with ten subscribers, 100,000 events make
    // 1,000,000 calls when each one is delivered.
    std::printf("bus fire, 10 subscribers:  %8.1f ns/event\n", fire);
    std::printf("bus delivery:              %8.1f ns/event (%d handler calls)\n",
                spent.count() / events, delivered);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
