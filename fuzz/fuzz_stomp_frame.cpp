// Feeds arbitrary bytes to the STOMP decoder as the client does: through
// feed(QByteArray&&), in pieces whose sizes come from the input, with the
// bodies of some frames going to sinks, and with the escaping of the STOMP
// version the input picks. The result must be the one of the whole input
// read at once without sinks (a streamed body joined from its pieces, a run
// of heart-beats counted the same), or both must fail; a header block past
// its limits must fail; and every decoded frame that can be written must
// read back the same in its version.
//
// The first byte picks the version (bits 0-1), whether sinks take bodies
// (bit 2) and which: every frame's or those with a "subscription" header
// (bit 3); the second the piece sizes. The rest is the wire. Run with a
// -max_len of a few hundred KiB, so that the header limits are reached.
#include "talvik_api/io/stomp/stomp_frame.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

using namespace talvik::stomp;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

/// Keeps what a streamed body brought, and checks the calls' order.
class Sink : public BodySink {
public:
    void begin(const Frame&, qsizetype length) override {
        check(!m_open);
        m_open = true;
        m_length = length;
        bodies.emplace_back();
    }
    void data(QByteArrayView bytes) override {
        check(m_open && !bytes.isEmpty());
        bodies.back() += bytes;
        check(m_length < 0 || bodies.back().size() <= m_length);
    }
    /// The frame of the last body came out.
    void ended() {
        check(m_open);
        check(m_length < 0 || bodies.back().size() == m_length);
        m_open = false;
    }
    bool open() const { return m_open; }
    std::vector<QByteArray> bodies;

private:
    bool m_open = false;
    qsizetype m_length = 0;
};

struct Outcome {
    std::vector<Item> items; ///< heart-beats in a row merged; streamed bodies put back
    bool failed = false;
    QByteArray error;
};

void add(Outcome& outcome, Item item) {
    if (const auto* beat = std::get_if<HeartBeat>(&item)) {
        check(beat->count > 0);
        if (!outcome.items.empty())
            if (auto* last = std::get_if<HeartBeat>(&outcome.items.back())) {
                last->count += beat->count;
                return;
            }
    }
    outcome.items.push_back(std::move(item));
}

Outcome decode(QByteArrayView wire, Version version, std::uint8_t stride, bool sinks,
               bool allSinks) {
    Decoder decoder(1 << 20, version);
    auto sink = std::make_shared<Sink>();
    if (sinks)
        decoder.setBodySinks(
            [sink, allSinks](const Frame& head) -> std::shared_ptr<BodySink> {
                return allSinks || head.hasHeader("subscription") ? sink : nullptr;
            },
            1 << 20);
    Outcome outcome;
    try {
        qsizetype at = 0;
        while (at < wire.size()) {
            // Pieces of 1 to 64 bytes, or everything left, by the bytes themselves.
            const std::uint8_t pick = std::uint8_t(wire[at]) ^ stride;
            const qsizetype n =
                pick >= 0xf0 ? wire.size() - at : qMin<qsizetype>(wire.size() - at, 1 + pick % 64);
            QByteArray piece = wire.sliced(at, n).toByteArray();
            at += n;
            decoder.append(std::move(piece));
            while (auto item = decoder.next()) {
                if (auto* frame = std::get_if<Frame>(&*item); frame && frame->streamedBody) {
                    check(frame->body.isEmpty());
                    sink->ended();
                    frame->body = sink->bodies.back();
                    frame->streamedBody = false;
                }
                add(outcome, std::move(*item));
            }
        }
        check(decoder.pendingBytes() <= wire.size());
    } catch (const FrameError& e) {
        outcome.failed = true;
        outcome.error = e.what();
        check(decoder.failed());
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
    if (size < 2)
        return 0;
    const Version version = data[0] % 4 == 0   ? Version::V1_0
                            : data[0] % 4 == 1 ? Version::V1_1
                                               : Version::V1_2;
    const bool sinks = data[0] & 4;
    const bool allSinks = data[0] & 8;
    const QByteArrayView wire(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    // The reference: all at once, no sinks.
    Decoder reference(1 << 20, version);
    Outcome whole;
    try {
        for (auto& item : reference.feed(wire))
            add(whole, std::move(item));
    } catch (const FrameError& e) {
        whole.failed = true;
        whole.error = e.what();
    }
    const Outcome parts = decode(wire, version, data[1], sinks, allSinks);
    check(whole.failed == parts.failed);
    if (whole.failed)
        // A content-length past the limits is "frame" or "frame body" larger.
        check(whole.error == parts.error || (sinks && whole.error.contains("larger than") &&
                                             parts.error.contains("larger than")));
    else
        check(whole.items == parts.items);
    for (const auto& item : whole.items) {
        const auto* frame = std::get_if<Frame>(&item);
        if (!frame)
            continue;
        check(frame->headers.size() <= std::size_t(zq::limits::kMaxStompHeaderLines));
        QByteArray wireOut;
        try {
            wireOut = encode(*frame, version);
        } catch (const FrameError&) {
            continue; // not every decoded frame is one we would send
        }
        Decoder back(1 << 21, version);
        try {
            const auto items = back.feed(std::move(wireOut));
            // The written form may be past the header limits: escapes grow
            // it, and a body gets its content-length line.
            check(items.size() == 1);
            const auto* reread = std::get_if<Frame>(&items.front());
            check(reread && withoutLength(*reread) == withoutLength(*frame));
        } catch (const FrameError& e) {
            const QByteArrayView error(e.what());
            check(error.startsWith("STOMP frame headers larger than") ||
                  error.startsWith("STOMP frame with more than"));
        }
    }
    return 0;
}
