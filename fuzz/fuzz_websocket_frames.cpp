// Feeds arbitrary bytes to the WebSocket frame reader, as a server would send
// them. The first byte picks a message size limit; the rest is the wire,
// read once whole and once in pieces whose sizes come from the input. Both
// ways must give the same events (a message's pieces joined), no message may
// pass the limit, nothing may follow an error, and every event must be one
// the protocol allows.
#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace talvik::stomp::ws;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Event {
    FrameEvent::Kind kind;
    QByteArray payload; ///< a whole message for Data
    bool text = false;
    CloseCode code = CloseCode::Normal;
    QString message;

    bool operator==(const Event&) const = default;
};

struct Reading {
    std::vector<Event> events;
    QByteArray pending; ///< pieces of a message that has not ended
    bool failed = false;
};

void drain(FrameReader& reader, Reading& reading, qint64 limit) {
    while (auto event = reader.next()) {
        check(!reading.failed);
        switch (event->kind) {
        case FrameEvent::Kind::Data:
            check(!event->payload.isEmpty() || event->last);
            reading.pending += event->payload;
            check(limit == 0 || reading.pending.size() <= limit);
            if (event->last) {
                reading.events.push_back({event->kind,
                                          std::exchange(reading.pending, {}),
                                          event->text,
                                          CloseCode::Normal,
                                          {}});
            }
            break;
        case FrameEvent::Kind::Ping:
        case FrameEvent::Kind::Pong:
            check(event->payload.size() <= 125);
            reading.events.push_back({event->kind, event->payload, false, CloseCode::Normal, {}});
            break;
        case FrameEvent::Kind::Close:
            check(event->payload.size() <= 123);
            check(mayBeSent(event->code) || event->code == CloseCode::NoStatus);
            reading.events.push_back({event->kind, event->payload, false, event->code, {}});
            break;
        case FrameEvent::Kind::Error:
            check(event->code == CloseCode::ProtocolError || event->code == CloseCode::TooBig);
            check(!event->message.isEmpty());
            reading.failed = true;
            reading.events.push_back({event->kind, {}, false, event->code, event->message});
            break;
        }
    }
    check(reader.failed() == reading.failed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // Limits from none to a few hundred bytes, so that the fuzzer meets them.
    const qint64 limit = data[0] < 64 ? 0 : qint64(data[0]) * 2;
    const std::uint8_t stride = data[1];
    const QByteArray wire(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    FrameReader whole(limit);
    Reading atOnce;
    whole.append(wire);
    drain(whole, atOnce, limit);

    // Pieces of 1 to 16 bytes, their sizes taken from the wire itself.
    FrameReader pieces(limit);
    Reading inPieces;
    qsizetype at = 0;
    while (at < wire.size()) {
        const qsizetype n =
            qMin<qsizetype>(wire.size() - at, 1 + ((uchar(wire[at]) ^ stride) & 15));
        pieces.append(wire.mid(at, n));
        drain(pieces, inPieces, limit);
        at += n;
    }
    check(atOnce.events == inPieces.events);
    check(atOnce.pending == inPieces.pending);

    // Nothing comes after an error, whatever follows.
    if (atOnce.failed) {
        whole.append(QByteArray("\x81\x01x", 3));
        check(!whole.next());
    }
    return 0;
}
