// The comparison of two large exports, as zelv-export --compare-with does it:
// the earlier file read from disk, the later rows taken as they were written,
// the users matched, and the changes file's text made. The rows have the
// shape of the lean users of the dev server's generator (name with a number,
// region, e-mail of about 9 in 10, one to four groups, status); between the
// two exports 1% of the users left, 1% joined, 1% changed e-mail (matched by
// name and region), 1% changed name or groups (matched by e-mail), and the
// order is shuffled in blocks, as a server may return them.
//
//   bench_compare [USERS] [--emails ordinary|long|colliding] [--earlier tsv|csv|xlsx]
//
// USERS: 2000000 by default, against about as many. --emails: the e-mails as
// above (ordinary); 109 characters each, chosen at random (long); or of that
// same length, all with one and the same value of libstdc++'s std::hash
// (colliding: what a table hashed by it would make quadratic). --earlier:
// the format of the earlier file (tsv by default).

#include "app/exporter/export_compare.h"
#include "app/exporter/row_formats.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unordered_set>
#include <vector>

namespace {

const char* const kFirst[] = {"Anna", "Bram", "Cees", "Daan",  "Eva",  "Fleur", "Gijs", "Hanna",
                              "Ivo",  "Joke", "Kees", "Lotte", "Mees", "Noor",  "Otto", "Pien"};
const char* const kLast[] = {"de Vries", "Jansen", "Bakker",   "Visser", "Smit", "Meijer",
                             "de Boer",  "Mulder", "de Groot", "Bos",    "Vos",  "Peters"};
const char* const kRegions[] = {"NOORD", "OOST", "ZUID", "WEST", "HQ", "RANDSTAD"};

/// The inverse of an odd number modulo 2^64 (Newton's steps).
constexpr std::uint64_t inverseOf(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i)
        x *= 2 - a * x;
    return x;
}

/// E-mails of one length that all have the same std::hash<std::string>
/// value in libstdc++ (its 64-bit MurmurHash2 with the fixed seed). The hash
/// takes 8 bytes at a time: state = (state ^ mix(block)) * m, mix invertible.
/// From any state, pairs of blocks that lead to the same next state are easy
/// to find (fix one pair, pick the first block of another, solve for its
/// second block until it is made of allowed characters). Each of kPieces
/// such steps offers kChoices pieces of 16 characters: the kChoices^kPieces
/// ways to choose all collide. Lower-case, so each is its own matching key.
class CollidingEmails {
public:
    static constexpr int kPieces = 6;
    static constexpr int kChoices = 16;
    static constexpr long kCount = 1L << (4 * kPieces); ///< kChoices^kPieces
    static constexpr std::string_view kSuffix = "@zelv.example";
    static constexpr std::size_t kLength = kPieces * 16 + kSuffix.size();

    CollidingEmails() {
        std::mt19937_64 random(1);
        std::uint64_t state = kSeed ^ (std::uint64_t(kLength) * kMul);
        for (int p = 0; p < kPieces; ++p) {
            const std::uint64_t a = word(random);
            const std::uint64_t b = word(random);
            const std::uint64_t target = step(step(state, a), b);
            std::vector<std::string>& choices = m_pieces.emplace_back();
            choices.push_back(text(a) + text(b));
            while (choices.size() < std::size_t(kChoices)) {
                const std::uint64_t a2 = word(random);
                const std::uint64_t b2 = unmix((target * kInverse) ^ step(state, a2));
                const std::string piece = text(a2) + text(b2);
                if (allowed(b2) &&
                    std::find(choices.begin(), choices.end(), piece) == choices.end())
                    choices.push_back(piece);
            }
            state = target;
        }
    }
    /// The e-mail number `n` (below kCount).
    std::string operator()(long n) const {
        std::string email;
        for (int p = 0; p < kPieces; ++p)
            email += m_pieces[std::size_t(p)][std::size_t((n >> (4 * p)) % kChoices)];
        return email.append(kSuffix);
    }
    /// A random e-mail of the same length and characters.
    static std::string random(QRandomGenerator& generator) {
        std::string email;
        for (std::size_t i = 0; i < kPieces * 16; ++i)
            email.push_back(kAllowed[generator.bounded(int(sizeof kAllowed - 1))]);
        return email.append(kSuffix);
    }

private:
    static constexpr std::uint64_t kMul = (std::uint64_t(0xc6a4a793UL) << 32) + 0x5bd1e995UL;
    static constexpr std::uint64_t kSeed = 0xc70f6907UL;
    static constexpr std::uint64_t kInverse = inverseOf(kMul);
    /// What an address may hold before its "@", upper case left out.
    static constexpr char kAllowed[] = "abcdefghijklmnopqrstuvwxyz0123456789.-!#$%&'*+/=?^_`{|}~";

    static std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }
    static std::uint64_t mix(std::uint64_t k) { return shiftMix(k * kMul) * kMul; }
    static std::uint64_t unmix(std::uint64_t v) { return shiftMix(v * kInverse) * kInverse; }
    static std::uint64_t step(std::uint64_t state, std::uint64_t block) {
        return (state ^ mix(block)) * kMul;
    }
    static bool allowed(std::uint64_t w) {
        for (int i = 0; i < 8; ++i) {
            const char c = char(w >> (8 * i));
            if (c == 0 || !std::strchr(kAllowed, c))
                return false;
        }
        return true;
    }
    static std::uint64_t word(std::mt19937_64& random) {
        std::uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w |= std::uint64_t(
                     static_cast<unsigned char>(kAllowed[random() % (sizeof kAllowed - 1)]))
                 << (8 * i);
        return w;
    }
    static std::string text(std::uint64_t w) {
        std::string out(8, '\0');
        std::memcpy(out.data(), &w, 8);
        return out;
    }

    std::vector<std::vector<std::string>> m_pieces;
};

enum class Emails { Ordinary, Long, Colliding };

struct User {
    std::string name, region, email, groups;
    bool active;
};

User makeUser(QRandomGenerator& random, long u, Emails emails, const CollidingEmails* colliding) {
    User user;
    const std::string first = kFirst[random.bounded(int(std::size(kFirst)))];
    user.name =
        first + ' ' + kLast[random.bounded(int(std::size(kLast)))] + ' ' + std::to_string(u);
    user.region =
        random.bounded(10) < 8 ? kRegions[random.bounded(int(std::size(kRegions)))] : "HQ";
    std::string login = first + '.' + std::to_string(u);
    std::transform(login.begin(), login.end(), login.begin(), ::tolower);
    const bool hasEmail = random.bounded(10) < 9;
    if (!hasEmail)
        user.email = "--";
    else if (emails == Emails::Ordinary)
        user.email = login + "@zelv.example";
    else if (emails == Emails::Long)
        user.email = CollidingEmails::random(random);
    else
        user.email = (*colliding)(u);
    const int groups = 1 + random.bounded(4);
    for (int i = 0; i < groups; ++i)
        user.groups += (i ? ", Groep " : "Groep ") + std::to_string(random.bounded(5000));
    user.active = random.bounded(10) < 9;
    return user;
}

void appendRow(std::string& out, const User& user) {
    if (!out.empty())
        out.push_back('\n');
    out += user.name + '\t' + user.region + '\t' + user.email + '\t' + user.groups + '\t' +
           (user.active ? "actief" : "inactief");
}

double mib(long kb) {
    return double(kb) / 1024.0;
}

/// Processor time of this process so far (user and system), in ms.
long cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

long peakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// The resident set now.
long currentKb() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    long users = 2'000'000;
    Emails emails = Emails::Ordinary;
    zelv::ExportFormat format = zelv::ExportFormat::Tsv;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--emails" && i + 1 < argc) {
            const std::string_view kind = argv[++i];
            emails = kind == "colliding" ? Emails::Colliding
                     : kind == "long"    ? Emails::Long
                                         : Emails::Ordinary;
        } else if (argument == "--earlier" && i + 1 < argc) {
            format = zelv::parseExportFormat(QString::fromLatin1(argv[++i]))
                         .value_or(zelv::ExportFormat::Tsv);
        } else {
            users = std::atol(argv[i]);
        }
    }
    std::optional<CollidingEmails> colliding;
    if (emails == Emails::Colliding) {
        colliding.emplace();
        // They do collide: one value of std::hash for a sample of them.
        std::unordered_set<std::size_t> hashes;
        for (long n = 0; n < 4096; ++n)
            hashes.insert(std::hash<std::string>{}((*colliding)(n * 1021 + 7)));
        std::printf("colliding e-mails of %zu characters: %zu value(s) of std::hash among 4096\n",
                    CollidingEmails::kLength, hashes.size());
        if (users * 1.02 + 1000 >= double(CollidingEmails::kCount))
            return 2;
    }
    QRandomGenerator random(7);
    std::string earlierText, laterText;
    std::vector<User> block; // the later rows in the server's order: blocks of 1000 shuffled
    const auto flush = [&] {
        std::shuffle(block.begin(), block.end(), random);
        for (const User& user : block)
            appendRow(laterText, user);
        block.clear();
    };
    long next = users;
    long laterCount = 0;
    for (long u = 0; u < users; ++u) {
        const User user = makeUser(random, u, emails, colliding ? &*colliding : nullptr);
        appendRow(earlierText, user);
        const int fate = random.bounded(100);
        if (fate == 0)
            continue; // left
        User later = user;
        if (fate == 1 && later.email != "--")
            later.email = "new." + later.email;
        else if (fate == 2)
            later.groups += ", Groep 5000";
        block.push_back(std::move(later));
        if (fate == 3)
            block.push_back(makeUser(random, next++, emails,
                                     colliding ? &*colliding : nullptr)); // joined
        if (block.size() >= 1000) {
            laterCount += long(block.size());
            flush();
        }
    }
    laterCount += long(block.size());
    flush();
    QTemporaryDir dir;
    const QString earlierPath = dir.filePath("earlier." + zelv::formatName(format));
    {
        zelv::RowTarget target;
        target.format = format;
        target.path = earlierPath;
        zelv::writeExportRows(target, [&earlierText](const auto& write) { write(earlierText); });
    }
    std::printf("%ld users against %ld; earlier file (%s) %.1f MiB, later rows %.1f MiB\n", users,
                laterCount, qPrintable(zelv::formatName(format)),
                double(QFileInfo(earlierPath).size()) / 1048576.0,
                double(laterText.size()) / 1048576.0);
    earlierText = {};
    const long before = peakKb();
    const long rssBefore = currentKb();

    const long cpuBefore = cpuMs();
    QElapsedTimer clock;
    clock.start();
    const zelv::ExportRows earlier = zelv::ExportRows::readFile(earlierPath);
    const qint64 read = clock.elapsed();
    zelv::RowCollector collector;
    for (std::size_t at = 0; at < laterText.size(); at += std::size_t(1) << 20)
        collector.write(std::string_view(laterText).substr(at, std::size_t(1) << 20));
    laterText = {};
    const zelv::ExportRows later = collector.take();
    const qint64 taken = clock.elapsed();
    const zelv::ExportComparison comparison = zelv::compareExports(earlier, later);
    const qint64 compared = clock.elapsed();
    const std::string changes =
        zelv::changesText(earlier, later, comparison, zelv::ChangesFormat::Tsv);
    const qint64 written = clock.elapsed();

    std::printf("%s\n", qPrintable(zelv::comparisonLine("earlier.tsv", comparison)));
    std::printf("read the earlier file %lld ms, take the later rows %lld ms, match %lld ms, "
                "changes text (%.1f MiB) %lld ms: %.2f s in all\n",
                read, taken - read, compared - taken, double(changes.size()) / 1048576.0,
                written - compared, double(written) / 1000.0);
    QFile load("/proc/loadavg");
    const QByteArray loadAverage =
        load.open(QIODevice::ReadOnly) ? load.readAll().split(' ').first() : QByteArray("?");
    std::printf("processor time %.2f s; load average %s at the end\n",
                double(cpuMs() - cpuBefore) / 1000.0, loadAverage.constData());
    std::printf("memory: peak RSS %.1f MiB, %.1f MiB before the comparison (its data made); "
                "after it %.1f MiB more than before (both exports' rows, the changes text)\n",
                mib(peakKb()), mib(before), mib(currentKb() - rssBefore));
    return 0;
}
