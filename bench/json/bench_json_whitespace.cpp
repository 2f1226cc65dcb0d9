// Time per MiB for the worst-case shapes of white space in a reply read as
// it arrives (StreamReader, 4 KiB pieces): before the object, between the
// array's elements, and after the object, at three sizes. Linear reading
// shows the same time per MiB at every size.
// Usage: bench_json_whitespace [piece bytes]
#include "core/json_object_v2.h"
#include "core/json_parser.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Skipper : public zq::json::ArrayElementConsumer {
public:
    void restart() override {}
    void element(zq::json::ElementReader& reader) override { reader.skipValue(); }
};

// Seconds to read `before`, the blanks, then `after`, in pieces.
double readSeconds(const std::string& before, std::size_t blanks, const std::string& after,
                   std::size_t piece) {
    const std::string space(piece, ' ');
    const auto start = std::chrono::steady_clock::now();
    Skipper skipper;
    zq::json::StreamReader reader({"result", "objects"}, skipper);
    reader.feed(before);
    for (std::size_t fed = 0; fed < blanks; fed += piece)
        reader.feed(space);
    reader.feed(after);
    if (!reader.finish().isMapHolding())
        std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t piece = argc > 1 ? std::size_t(std::atol(argv[1])) : 4096;
    struct Shape {
        const char* name;
        const char* before;
        const char* after;
    };
    const Shape shapes[] = {
        {"before the object", "", R"({"result":{"objects":[1]}})"},
        {"between elements", R"({"result":{"objects":[1,)", R"(2]}})"},
        {"after the object", R"({"result":{"objects":[1]}})", ""},
    };
    std::printf("white space read as it arrives, in %zu-byte pieces\n", piece);
    for (const Shape& shape : shapes) {
        for (std::size_t mib : {4, 16, 64}) {
            const double seconds = readSeconds(shape.before, mib << 20, shape.after, piece);
            std::printf("  %-18s %3zu MiB: %8.2f ms, %6.3f ms per MiB\n", shape.name, mib,
                        seconds * 1e3, seconds * 1e3 / double(mib));
        }
    }
    return 0;
}
