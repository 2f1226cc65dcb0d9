// Reads arbitrary bytes as a reply that arrives in pieces, cut where the
// input's own bytes say, with the elements of "result"."objects" handed out
// one by one (now rebuilt through the reader's navigation, now skipped). It
// must never throw, and it must give what the whole text parsed at once
// gives: the same object with that array emptied, the same elements.
#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/json_writer.h"
#include "support/json_mirror.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Collector : public zq::json::ArrayElementConsumer {
public:
    void restart() override { elements.clear(); }
    void element(zq::json::ElementReader& reader) override {
        if (elements.size() % 2 == 1) {
            reader.skipValue();
            elements.push_back("skipped");
            return;
        }
        std::string text;
        zq::json::appendJson(text, zq::test::mirror(reader));
        elements.push_back(text);
    }
    std::vector<std::string> elements;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    // The whole text at once.
    zq::JsonObjectV2 whole = zq::JsonObjectV2::fromJsonBytes(text, size);
    std::vector<std::string> expected;
    bool streamedExpected = false;
    if (whole.isMapHolding()) {
        const zq::JsonValue result = whole.get("result");
        if (result.isJsonObject()) {
            zq::JsonObjectV2 inner = result.asJsonObject();
            const zq::JsonValue objects = inner.get("objects");
            if (objects.isList()) {
                streamedExpected = true;
                for (const auto& element : *objects.asList()) {
                    std::string t;
                    zq::json::appendJson(t, element);
                    expected.push_back(expected.size() % 2 == 1 ? "skipped" : t);
                }
                inner.set("objects", zq::JsonValue(std::make_shared<zq::JsonList>()));
            }
        }
    }

    // The same text in pieces of 1 to 16 bytes, as its bytes say.
    Collector collector;
    zq::json::StreamReader reader({"result", "objects"}, collector);
    std::uint32_t state = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        state = (state ^ data[i]) * 16777619u;
    for (std::size_t at = 0; at < size;) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 16, size - at);
        reader.feed(std::string_view(text + at, n));
        at += n;
    }
    const zq::JsonObjectV2 streamed = reader.finish();

    if (streamed.toString() != whole.toString())
        std::abort();
    if (reader.arrayStreamed() != streamedExpected)
        std::abort();
    if (streamedExpected && collector.elements != expected)
        std::abort();
    return 0;
}
