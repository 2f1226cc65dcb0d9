// The comparison of two large exports, as zelv-export --compare-with does it:
// the earlier file read from disk, the later rows taken as they were written,
// the users matched, and the changes file's text made. The rows have the
// shape of the lean users of the dev server's generator (name with a number,
// region, e-mail of about 9 in 10, one to four groups, status); between the
// two exports 1% of the users left, 1% joined, 1% changed e-mail (matched by
// name and region), 1% changed name or groups (matched by e-mail), and the
// order is shuffled in blocks, as a server may return them.
//
//   bench_compare [USERS]        (default 2000000 against as many)

#include "app/exporter/export_compare.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

const char* const kFirst[] = {"Anna", "Bram", "Cees", "Daan",  "Eva",  "Fleur", "Gijs", "Hanna",
                              "Ivo",  "Joke", "Kees", "Lotte", "Mees", "Noor",  "Otto", "Pien"};
const char* const kLast[] = {"de Vries", "Jansen", "Bakker",   "Visser", "Smit", "Meijer",
                             "de Boer",  "Mulder", "de Groot", "Bos",    "Vos",  "Peters"};
const char* const kRegions[] = {"NOORD", "OOST", "ZUID", "WEST", "HQ", "RANDSTAD"};

struct User {
    std::string name, region, email, groups;
    bool active;
};

User makeUser(QRandomGenerator& random, long u) {
    User user;
    const std::string first = kFirst[random.bounded(int(std::size(kFirst)))];
    user.name =
        first + ' ' + kLast[random.bounded(int(std::size(kLast)))] + ' ' + std::to_string(u);
    user.region =
        random.bounded(10) < 8 ? kRegions[random.bounded(int(std::size(kRegions)))] : "HQ";
    std::string login = first + '.' + std::to_string(u);
    std::transform(login.begin(), login.end(), login.begin(), ::tolower);
    user.email = random.bounded(10) < 9 ? login + "@zelv.example" : "--";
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
    const long users = argc > 1 ? std::atol(argv[1]) : 2'000'000;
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
        const User user = makeUser(random, u);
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
            block.push_back(makeUser(random, next++)); // joined
        if (block.size() >= 1000) {
            laterCount += long(block.size());
            flush();
        }
    }
    laterCount += long(block.size());
    flush();
    QTemporaryDir dir;
    const QString earlierPath = dir.filePath("earlier.tsv");
    {
        QFile file(earlierPath);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(earlierText.data(), qint64(earlierText.size())) !=
                qint64(earlierText.size()))
            return 1;
    }
    std::printf("%ld users against %ld; earlier file %.1f MiB, later rows %.1f MiB\n", users,
                laterCount, double(earlierText.size()) / 1048576.0,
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
