// Feeds arbitrary bytes to the STOMP decoder, whole and split in two at a
// point taken from the input. Both ways must give the same frames (or both
// fail), and every decoded frame that can be written must read back the same.
#include "talvik_api/io/stomp/stomp_frame.h"

#include <cstdint>
#include <cstdlib>
#include <variant>

using namespace talvik::stomp;

namespace {

struct Outcome {
    std::vector<Item> items;
    bool failed = false;
};

Outcome decode(QByteArrayView first, QByteArrayView second) {
    Decoder decoder(1 << 20);
    Outcome outcome;
    try {
        for (auto& item : decoder.feed(first))
            outcome.items.push_back(std::move(item));
        for (auto& item : decoder.feed(second))
            outcome.items.push_back(std::move(item));
    } catch (const FrameError&) {
        outcome.failed = true;
    }
    return outcome;
}

// Frames compare without "content-length": the encoder writes its own.
Frame withoutLength(Frame frame) {
    frame.removeHeader("content-length");
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = size ? qsizetype(data[0]) % qsizetype(size + 1) : 0;

    Outcome whole = decode(input, {});
    Outcome parts = decode(input.first(split), input.sliced(split));
    if (whole.failed != parts.failed)
        std::abort();
    if (!whole.failed && whole.items != parts.items)
        std::abort();

    for (const auto& item : whole.items) {
        const auto* frame = std::get_if<Frame>(&item);
        if (!frame)
            continue;
        QByteArray wire;
        try {
            wire = encode(*frame);
        } catch (const FrameError&) {
            continue; // not every decoded frame is one we would send
        }
        Outcome back = decode(wire, {});
        if (back.failed || back.items.size() != 1)
            std::abort();
        const auto* reread = std::get_if<Frame>(&back.items.front());
        if (!reread || withoutLength(*reread) != withoutLength(*frame))
            std::abort();
    }
    return 0;
}
