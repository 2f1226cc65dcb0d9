// Reads arbitrary bytes as an HTTP/1.1 reply. The outcome must not depend on
// how the bytes come: read whole and read in the pieces that the first byte
// picks, the reader takes the same bytes (up to a failure), ends in the same state with the
// same failure, head and body; it never takes more than it is given, nor
// hands on more body than it took; and once failed it takes nothing more.
#include "talvik_api/api/http_wire.h"

#include <cstdint>
#include <cstdlib>

using talvik::httpwire::ReplyReader;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Outcome {
    qsizetype taken = 0;
    QByteArray body;
    bool complete = false;
    bool failed = false;
    std::string failure;
    int status = 0;
    qsizetype headers = 0;
};

Outcome read(QByteArrayView bytes, qsizetype piece) {
    ReplyReader reader;
    Outcome out;
    const auto sink = [&out](QByteArrayView b) { out.body.append(b); };
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const QByteArrayView part = bytes.sliced(at).first(std::min(piece, bytes.size() - at));
        const qsizetype taken = reader.read(part, sink);
        check(taken >= 0 && taken <= part.size());
        out.taken += taken;
        if (reader.complete() || reader.failed()) {
            check(reader.read("HTTP/1.1 200 OK\r\n\r\n", sink) == 0);
            break;
        }
        check(taken == part.size());
    }
    check(out.body.size() <= out.taken);
    out.complete = reader.complete();
    out.failed = reader.failed();
    out.failure = reader.failure();
    check(out.failed == !out.failure.empty());
    if (reader.headComplete()) {
        out.status = reader.head().status;
        out.headers = reader.head().headers.size();
        check(out.status >= 200 && out.status <= 999);
        check(out.headers <= 100);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const qsizetype piece = qsizetype(data[0] % 64) + 1;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const Outcome whole = read(bytes, std::max<qsizetype>(bytes.size(), 1));
    const Outcome pieces = read(bytes, piece);
    // A failure may come in the middle of a piece: what was taken before
    // it is counted by the pieces read whole.
    if (!whole.failed)
        check(whole.taken == pieces.taken);
    check(whole.body == pieces.body);
    check(whole.complete == pieces.complete);
    check(whole.failed == pieces.failed);
    check(whole.failure == pieces.failure);
    check(whole.status == pieces.status);
    check(whole.headers == pieces.headers);
    return 0;
}
