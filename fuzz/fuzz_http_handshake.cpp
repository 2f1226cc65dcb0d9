// Reads arbitrary bytes as a server's answer to the WebSocket opening
// handshake (sent with RFC 6455's example key). The verdict must not depend
// on how the bytes come: before the answer's blank line it is "incomplete"
// (or "too large"), from it on it stays the same whatever follows; an
// accepted answer ends with its blank line and names an offered subprotocol
// or none.
#include "talvik_api/io/stomp/web_socket_wire_p.h"

#include <cstdint>
#include <cstdlib>

using namespace talvik::stomp::ws;

namespace {

const QByteArray kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const QStringList kOffered = {"v12.stomp", "v11.stomp", "v10.stomp"};

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool same(const HandshakeAnswer& a, const HandshakeAnswer& b) {
    return a.status == b.status && a.message == b.message && a.subprotocol == b.subprotocol &&
           a.length == b.length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const HandshakeAnswer answer = readHandshakeAnswer(bytes, kKey, kOffered);
    const qsizetype end = bytes.indexOf(QByteArrayView("\r\n\r\n"));
    using Status = HandshakeAnswer::Status;

    if (end < 0) {
        // No answer yet, unless it is already too long to be one.
        check(answer.status ==
              (bytes.size() > MaxHandshakeAnswerSize ? Status::Failed : Status::Incomplete));
        return 0;
    }
    check(answer.status != Status::Incomplete);
    check(answer.status == Status::Accepted || !answer.message.isEmpty());
    if (answer.status == Status::Accepted) {
        check(answer.length == end + 4);
        check(answer.length <= MaxHandshakeAnswerSize);
        check(answer.subprotocol.isEmpty() || kOffered.contains(answer.subprotocol));
    }
    // One byte short of the blank line: still waiting (or too large already).
    const HandshakeAnswer shorter = readHandshakeAnswer(bytes.first(end + 3), kKey, kOffered);
    check(shorter.status == Status::Incomplete ||
          (shorter.status == Status::Failed && answer.status == Status::Failed &&
           end + 3 > MaxHandshakeAnswerSize));
    // The answer alone gives the same verdict as the answer and what follows.
    check(same(readHandshakeAnswer(bytes.first(end + 4), kKey, kOffered), answer));
    return 0;
}
