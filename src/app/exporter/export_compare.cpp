#include "app/exporter/export_compare.h"

#include "core/errors.h"

#include <QFile>
#include <limits>
#include <unordered_map>

namespace zelv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMany = kNone - 1;

/// The place of the `n`-th tab of `row` (from 0), or npos.
std::size_t nthTab(std::string_view row, int n) {
    std::size_t at = std::string_view::npos;
    for (int i = 0; i <= n; ++i) {
        at = row.find('\t', at + 1);
        if (at == std::string_view::npos)
            break;
    }
    return at;
}

bool isPresentEmail(std::string_view email) {
    return !email.empty() && email != "--";
}

using Index = std::unordered_map<std::string_view, std::uint32_t>;

/// Each present e-mail with its row, or kMany when several rows have it.
Index emailIndex(const ExportRows& rows) {
    Index index;
    index.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string_view email = rows.email(i);
        if (!isPresentEmail(email))
            continue;
        const auto [it, inserted] = index.try_emplace(email, std::uint32_t(i));
        if (!inserted)
            it->second = kMany;
    }
    return index;
}

} // namespace

ExportRows ExportRows::fromTsv(std::string text, const QString& source) {
    ExportRows rows;
    rows.m_text = std::move(text);
    std::string_view rest(rows.m_text);
    if (rest.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        rest.remove_prefix(kByteOrderMark.size());
    if (rows.m_text.size() > std::size_t(kMany))
        throw zq::Error(source.toStdString() + ": too large for a comparison");
    const std::string_view whole(rows.m_text);
    std::size_t lineNumber = 0;
    while (!rest.empty()) {
        ++lineNumber;
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t tabs = 0;
        for (char c : line)
            tabs += c == '\t';
        if (tabs != 4)
            throw zq::Error((source.isEmpty() ? std::string() : source.toStdString() + ": ") +
                            "line " + std::to_string(lineNumber) +
                            " is not a row of an export (it has " + std::to_string(tabs + 1) +
                            " fields, not five separated by tabs)");
        rows.m_rows.push_back({std::size_t(line.data() - whole.data()), line.size()});
    }
    if (rows.m_rows.size() >= std::size_t(kMany))
        throw zq::Error(source.toStdString() + ": too many rows for a comparison");
    return rows;
}

ExportRows ExportRows::readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw zq::Error("Cannot read " + path.toStdString() + ": " +
                        file.errorString().toStdString());
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0)
            throw zq::Error("Cannot read " + path.toStdString() + ": " +
                            file.errorString().toStdString());
        if (n == 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    return fromTsv(std::move(text), path);
}

std::string_view ExportRows::row(std::size_t i) const {
    return std::string_view(m_text).substr(m_rows[i].start, m_rows[i].size);
}

std::string_view ExportRows::email(std::size_t i) const {
    const std::string_view text = row(i);
    const std::size_t start = nthTab(text, 1) + 1;
    return text.substr(start, text.find('\t', start) - start);
}

std::string_view ExportRows::nameAndRegion(std::size_t i) const {
    const std::string_view text = row(i);
    return text.substr(0, nthTab(text, 1));
}

ExportRows RowCollector::take(const QString& source) {
    return ExportRows::fromTsv(std::exchange(m_text, {}), source);
}

ExportComparison compareExports(const ExportRows& earlier, const ExportRows& later) {
    std::vector<std::uint32_t> matchOfLater(later.size(), kNone);
    std::vector<bool> earlierMatched(earlier.size());

    // By e-mail, where it is present and unique on both sides.
    {
        const Index earlierEmails = emailIndex(earlier);
        const Index laterEmails = emailIndex(later);
        for (const auto& [email, row] : laterEmails) {
            if (row == kMany)
                continue;
            const auto match = earlierEmails.find(email);
            if (match == earlierEmails.end() || match->second == kMany)
                continue;
            matchOfLater[row] = match->second;
            earlierMatched[match->second] = true;
        }
    }

    // The others by name and region, in the order of their rows: for each
    // key the first earlier row not yet taken, and a chain to the next.
    {
        Index first;
        first.reserve(earlier.size());
        std::vector<std::uint32_t> next(earlier.size(), kNone);
        for (std::size_t i = earlier.size(); i-- > 0;) {
            if (earlierMatched[i])
                continue;
            const auto [it, inserted] =
                first.try_emplace(earlier.nameAndRegion(i), std::uint32_t(i));
            if (!inserted) {
                next[i] = it->second;
                it->second = std::uint32_t(i);
            }
        }
        for (std::size_t j = 0; j < later.size(); ++j) {
            if (matchOfLater[j] != kNone)
                continue;
            const auto it = first.find(later.nameAndRegion(j));
            if (it == first.end() || it->second == kNone)
                continue;
            const std::uint32_t i = it->second;
            it->second = next[i];
            matchOfLater[j] = i;
            earlierMatched[i] = true;
        }
    }

    ExportComparison comparison;
    for (std::size_t j = 0; j < later.size(); ++j) {
        const std::uint32_t i = matchOfLater[j];
        if (i == kNone) {
            ++comparison.added;
            comparison.changes.push_back({ExportComparison::Change::New, std::uint32_t(j)});
        } else if (earlier.row(i) == later.row(j)) {
            ++comparison.unchanged;
        } else {
            ++comparison.changed;
            comparison.changes.push_back({ExportComparison::Change::Changed, std::uint32_t(j), i});
        }
    }
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (!earlierMatched[i]) {
            ++comparison.gone;
            comparison.changes.push_back({ExportComparison::Change::Gone, std::uint32_t(i)});
        }
    }
    return comparison;
}

QString comparisonLine(const QString& earlierFile, const ExportComparison& comparison) {
    return QStringLiteral("Compared with %1: %2 new, %3 gone, %4 changed, %5 unchanged")
        .arg(earlierFile)
        .arg(comparison.added)
        .arg(comparison.gone)
        .arg(comparison.changed)
        .arg(comparison.unchanged);
}

std::string changesTsv(const ExportRows& earlier, const ExportRows& later,
                       const ExportComparison& comparison) {
    std::string out;
    const auto line = [&out](std::string_view mark, std::string_view row) {
        out.append(mark);
        out.push_back('\t');
        out.append(row);
        out.push_back('\n');
    };
    for (const ExportComparison::Change& change : comparison.changes) {
        switch (change.kind) {
        case ExportComparison::Change::New:
            line("new", later.row(change.row));
            break;
        case ExportComparison::Change::Gone:
            line("gone", earlier.row(change.row));
            break;
        case ExportComparison::Change::Changed:
            line("changed", later.row(change.row));
            line("was", earlier.row(change.was));
            break;
        }
    }
    return out;
}

} // namespace zelv
