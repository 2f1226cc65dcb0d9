// Measures how fast a users reply of about 130 MB is parsed into a
// JsonObjectV2 and written back compact, beside simdjson's DOM parser,
// RapidJSON's DOM parser and Writer, and nlohmann::ordered_json.
// The reply is generated here, always the same. Each figure is the best of a
// few runs. Usage: bench_json [users] [runs] [ours]
#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/limits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <malloc.h>
#include <simdjson.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#define HAVE_RAPIDJSON 1
#endif
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define HAVE_NLOHMANN 1
#endif

namespace {

// The whole users reply as one tree: more than the budget of any other reply.
zq::JsonObjectV2 usersTree(const std::string& text) {
    return zq::JsonObjectV2(
        zq::json::parse(text.data(), text.size(), std::size_t(zq::limits::kMaxUsersTreeBytes)));
}

} // namespace

namespace {

// A small deterministic generator (xorshift), so every run sees the same reply.
class Random {
public:
    std::uint64_t next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

private:
    std::uint64_t m_state = 0x9E3779B97F4A7C15ULL;
};

const char* const firstNames[] = {"Anna", "Jiří", "Marek", "Zoë", "Lukas", "Eva", "Tomáš", "Ida"};
const char* const lastNames[] = {"Novák", "Svoboda", "Dvořák", "Černá", "Procházka", "Kučera"};
const char* const words[] = {"export", "report", "team", "north",      "south",       "warehouse",
                             "night",  "shift",  "lead", "\"quoted\"", "line\nbreak", "tab\there"};

std::string usersReply(int users) {
    Random random;
    std::string text;
    text.reserve(static_cast<std::size_t>(users) * 700 + 64);
    text += R"({"status":"ok","result":{"objects":[)";
    for (int i = 0; i < users; ++i) {
        if (i)
            text += ',';
        const std::string first = firstNames[random.below(8)];
        const std::string last = lastNames[random.below(6)];
        const std::string id = std::to_string(i + 1);
        text += R"({"@rid":"#12:)" + id + R"(","@class":"ZQUser","@version":)" +
                std::to_string(random.below(50) + 1);
        text += R"(,"name":"user)" + id + R"(","firstName":")" + first + R"(","lastName":")" +
                last + '"';
        text += R"(,"email":"user)" + id + R"(@zelv.example","active":)" +
                std::to_string(random.below(2));
        text += R"(,"created":"2024-0)" + std::to_string(random.below(9) + 1) + "-1" +
                std::to_string(random.below(9)) + "T08:15:00.000Z\"";
        text += R"(,"score":)" + std::to_string(random.below(1000)) + '.' +
                std::to_string(random.below(9) + 1);
        text += R"(,"groups":[)";
        const int groups = 1 + random.below(4);
        for (int g = 0; g < groups; ++g)
            text += (g ? ",\"#20:" : "\"#20:") + std::to_string(random.below(40)) + '"';
        text += R"(],"metadata":{)";
        const int fields = 3 + random.below(4);
        for (int f = 0; f < fields; ++f) {
            text += (f ? ",\"#30:" : "\"#30:") + std::to_string(f * 7 + random.below(7)) + "\":\"";
            for (int w = 0; w < 4 + random.below(6); ++w) {
                if (w)
                    text += ' ';
                const std::string word = words[random.below(12)];
                for (char c : word)
                    text += c == '"'    ? std::string("\\\"")
                            : c == '\n' ? std::string("\\n")
                            : c == '\t' ? std::string("\\t")
                                        : std::string(1, c);
            }
            text += '"';
        }
        text += R"(},"settings":{"locale":"cs_CZ","theme":"dark","pageSize":50,"ratio":0.75,)"
                R"("flags":[true,false,null]},"note":null})";
    }
    text += "]}}";
    return text;
}

// The processor time of this thread: the machine may be busy with other work,
// which wall-clock time would count too.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The shortest processor time of `runs` calls of run(); reset() runs before each,
// untimed, to free what the previous run made.
template <class F, class R> double bestSeconds(int runs, F&& run, R&& reset) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        reset();
        const double start = cpuSeconds();
        run();
        best = std::min(best, cpuSeconds() - start);
    }
    return best;
}

template <class F> double bestSeconds(int runs, F&& run) {
    return bestSeconds(runs, std::forward<F>(run), [] {});
}

// Resident memory of the process, in MB.
double residentMb() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4096 / 1e6;
}

// The processor time of run() in a child process that does nothing else: a
// first parse, as the application makes it, with fresh memory and buffers.
template <class F> double firstRunSeconds(F&& run) {
    int channel[2];
    if (pipe(channel) != 0)
        return 0;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const double start = cpuSeconds();
        run();
        const double took = cpuSeconds() - start;
        const bool sent = write(channel[1], &took, sizeof took) == sizeof took;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    double took = 0;
    if (read(channel[0], &took, sizeof took) != sizeof took)
        took = 0;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return took;
}

double mbPerSecond(std::size_t bytes, double seconds) {
    return bytes / seconds / 1e6;
}

void report(const char* what, std::size_t bytes, double seconds) {
    std::printf("%-42s %8.1f MB/s  (%.3f s of CPU)\n", what, mbPerSecond(bytes, seconds), seconds);
}

} // namespace

int main(int argc, char** argv) {
    const int users = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // "ours" measures JsonObjectV2 alone, for profiling.
    const bool oursOnly = argc > 3 && std::string(argv[3]) == "ours";

    // Freed memory stays in the process between runs, so that the best of a
    // few runs measures the parsers and writers rather than the system's page
    // faults; the first parse in a fresh process, faults and all, is
    // measured on its own above them.
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt(M_MMAP_THRESHOLD, 32 << 20);

    std::string text = usersReply(users);
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING); // lets every parser skip a copy
    const std::size_t size = text.size();
    std::printf("users reply: %d users, %.1f MB (MB = 10^6 bytes), best of %d runs\n\n", users,
                size / 1e6, runs);

    // First parses, each in a process of its own.
    const double ourFirst = firstRunSeconds([&] { usersTree(text); });
    report("JsonObjectV2 first parse in a process", size, ourFirst);
    const double simdFirst = firstRunSeconds([&] {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(text.data(), size, false).get(root))
            std::abort();
    });
    report("simdjson DOM first parse in a process", size, simdFirst);
    std::printf("\n");

    // Ours, again and again in one process.
    std::string written;
    double ourParse = 0;
    double ourWrite = 0;
    {
        const double before = residentMb();
        zq::JsonObjectV2 reply = usersTree(text);
        std::printf("JsonObjectV2 tree: about %.0f MB resident for %.0f MB of text\n",
                    residentMb() - before, size / 1e6);
        auto freeReply = [&] { reply = zq::JsonObjectV2(); };
        // The allocator settles after a few rounds of making and freeing a
        // large tree; until then it hands memory back and faults it in again.
        bestSeconds(
            runs, [&] { reply = usersTree(text); }, freeReply);
        ourParse = bestSeconds(
            runs, [&] { reply = usersTree(text); }, freeReply);
        report("JsonObjectV2 parse", size, ourParse);
        // Both writers append to a buffer kept from their previous run, so
        // that the best run measures the writing rather than the growth of a
        // fresh buffer of 120 MB.
        ourWrite = bestSeconds(runs, [&] {
            written.clear();
            reply.writeJson(written);
        });
        report("JsonObjectV2 write compact", written.size(), ourWrite);
        const std::size_t users = reply.getJsonObject("result").getJsonObject("objects").length();
        std::printf("  written text equals the input: %s; users read: %zu\n",
                    written == text ? "yes" : "NO", users);
    }

    if (oursOnly)
        return 0;

    // simdjson DOM.
    double simdParse = 0;
    {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        simdParse = bestSeconds(runs, [&] {
            if (parser.parse(text.data(), size, false).get(root))
                std::abort();
        });
        report("simdjson DOM parse", size, simdParse);
    }

#ifdef HAVE_RAPIDJSON
    double rapidWrite = 0;
    {
        rapidjson::Document document;
        const double parse = bestSeconds(
            runs,
            [&] {
                document.Parse(text.data(), size);
                if (document.HasParseError())
                    std::abort();
            },
            [&] { document = rapidjson::Document(); });
        report("RapidJSON DOM parse", size, parse);
        std::size_t outSize = 0;
        rapidjson::StringBuffer buffer;
        rapidWrite = bestSeconds(runs, [&] {
            buffer.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            document.Accept(writer);
            outSize = buffer.GetSize();
        });
        report("RapidJSON Writer", outSize, rapidWrite);
        rapidWrite = outSize / rapidWrite; // as bytes per second
    }
#endif

#ifdef HAVE_NLOHMANN
    {
        nlohmann::ordered_json document;
        const double parse = bestSeconds(
            std::min(runs, 2), [&] { document = nlohmann::ordered_json::parse(text); },
            [&] { document = nullptr; });
        report("nlohmann::ordered_json parse", size, parse);
    }
#endif

    std::printf("\nparse: JsonObjectV2 / simdjson DOM = %.2f (target 0.25), "
                "first parse in a process: %.2f\n",
                simdParse / ourParse, simdFirst / ourFirst);
#ifdef HAVE_RAPIDJSON
    std::printf("write: JsonObjectV2 / RapidJSON Writer = %.2f (target 0.6)\n",
                (written.size() / ourWrite) / rapidWrite);
#endif
    return 0;
}
