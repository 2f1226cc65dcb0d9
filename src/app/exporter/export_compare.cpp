#include "app/exporter/export_compare.h"

#include "core/errors.h"
#include "core/seeded_hash.h"

#include <QFile>
#include <algorithm>
#include <functional>
#include <limits>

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

/// A value for each key of some rows, in open addressing: a slot holds part
/// of its key's hash, the row the key was first seen in (which gives the
/// key's text back) and the value. No allocation per key.
template <class KeyOf> class KeyIndex {
public:
    KeyIndex(std::size_t expected, KeyOf keyOf) : m_keyOf(keyOf) {
        std::size_t size = 16;
        while (size < expected * 2)
            size *= 2;
        m_slots.resize(size);
    }

    /// The value of `key` seen first in `row`; a new key gets `value`.
    /// `inserted` tells which.
    std::uint32_t& insert(std::string_view key, std::uint32_t row, std::uint32_t value,
                          bool& inserted) {
        const std::size_t hash = zq::seededHash(key);
        Slot& slot = m_slots[find(key, hash)];
        inserted = slot.row == kNone;
        if (inserted)
            slot = {std::uint32_t(hash >> 32), row, value};
        return slot.value;
    }
    /// The value of `key`, or nullptr.
    std::uint32_t* find(std::string_view key) {
        Slot& slot = m_slots[find(key, zq::seededHash(key))];
        return slot.row == kNone ? nullptr : &slot.value;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t row = kNone; ///< kNone: free
        std::uint32_t value = kNone;
    };
    std::size_t find(std::string_view key, std::size_t hash) const {
        const std::size_t mask = m_slots.size() - 1;
        const auto tag = std::uint32_t(hash >> 32);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.row == kNone || (slot.hash == tag && m_keyOf(slot.row) == key))
                return i;
        }
    }

    KeyOf m_keyOf;
    std::vector<Slot> m_slots;
};

template <class KeyOf> KeyIndex<KeyOf> makeIndex(std::size_t expected, KeyOf keyOf) {
    return KeyIndex<KeyOf>(expected, keyOf);
}

/// Each present e-mail with its row, or kMany when several rows have it.
auto emailIndex(const ExportRows& rows) {
    auto index = makeIndex(rows.size(), [&rows](std::uint32_t row) { return rows.email(row); });
    bool inserted = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string_view email = rows.email(i);
        if (!isPresentEmail(email))
            continue;
        std::uint32_t& value = index.insert(email, std::uint32_t(i), std::uint32_t(i), inserted);
        if (!inserted)
            value = kMany;
    }
    return index;
}

} // namespace

ExportRows ExportRows::fromTsv(std::string text, const QString& source) {
    std::deque<std::string> blocks;
    blocks.push_back(std::move(text));
    return fromBlocks(std::move(blocks), source);
}

ExportRows ExportRows::fromBlocks(std::deque<std::string> blocks, const QString& source) {
    ExportRows rows;
    rows.m_blocks = std::move(blocks);
    std::size_t lines = 0;
    for (const std::string& block : rows.m_blocks)
        lines += std::size_t(std::count(block.begin(), block.end(), '\n')) + 1;
    if (lines >= std::size_t(kMany))
        throw zq::Error((source.isEmpty() ? std::string() : source.toStdString() + ": ") +
                        "too many rows for a comparison");
    rows.m_rows.reserve(lines);
    std::size_t lineNumber = 0;
    for (const std::string& block : rows.m_blocks) {
        std::string_view rest(block);
        if (lineNumber == 0 && rest.substr(0, kByteOrderMark.size()) == kByteOrderMark)
            rest.remove_prefix(kByteOrderMark.size());
        while (!rest.empty()) {
            ++lineNumber;
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            const auto tabs = std::size_t(std::count(line.begin(), line.end(), '\t'));
            if (tabs != 4)
                throw zq::Error((source.isEmpty() ? std::string() : source.toStdString() + ": ") +
                                "line " + std::to_string(lineNumber) +
                                " is not a row of an export (it has " + std::to_string(tabs + 1) +
                                (tabs == 0 ? " field" : " fields") +
                                ", not five separated by tabs)");
            rows.m_rows.push_back(line);
        }
    }
    return rows;
}

ExportRows ExportRows::readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw zq::Error("Cannot read " + path.toStdString() + ": " +
                        file.errorString().toStdString());
    std::string text;
    std::size_t size = 0;
    // The size may change meanwhile: read until the end, whatever it said.
    text.resize(std::size_t(std::max<qint64>(file.size(), 0)) + 1);
    for (;;) {
        if (size == text.size())
            text.resize(text.size() * 2);
        const qint64 n = file.read(text.data() + size, qint64(text.size() - size));
        if (n < 0)
            throw zq::Error("Cannot read " + path.toStdString() + ": " +
                            file.errorString().toStdString());
        if (n == 0)
            break;
        size += std::size_t(n);
    }
    text.resize(size);
    return fromTsv(std::move(text), path);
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

void RowCollector::write(std::string_view tsv) {
    if (m_blocks.empty() || m_blocks.back().size() + tsv.size() > m_blocks.back().capacity()) {
        // A new block takes the last line of the full one, which may go on
        // in this piece; the line feed before it stays behind.
        std::string tail;
        if (!m_blocks.empty()) {
            std::string& full = m_blocks.back();
            const std::size_t end = full.rfind('\n');
            const std::size_t start = end == std::string::npos ? 0 : end + 1;
            tail.assign(full, start);
            full.resize(end == std::string::npos ? 0 : end);
        }
        std::string& block = m_blocks.emplace_back();
        block.reserve(std::max(m_blockBytes, tail.size() + tsv.size()));
        block.append(tail);
    }
    m_blocks.back().append(tsv);
}

ExportRows RowCollector::take(const QString& source) {
    return ExportRows::fromBlocks(std::exchange(m_blocks, {}), source);
}

ExportComparison compareExports(const ExportRows& earlier, const ExportRows& later) {
    std::vector<std::uint32_t> matchOfLater(later.size(), kNone);
    std::vector<bool> earlierMatched(earlier.size());

    // By e-mail, where it is present and unique on both sides.
    {
        auto earlierEmails = emailIndex(earlier);
        auto laterEmails = emailIndex(later);
        for (std::size_t j = 0; j < later.size(); ++j) {
            const std::string_view email = later.email(j);
            if (!isPresentEmail(email) || *laterEmails.find(email) == kMany)
                continue;
            const std::uint32_t* match = earlierEmails.find(email);
            if (!match || *match == kMany)
                continue;
            matchOfLater[j] = *match;
            earlierMatched[*match] = true;
        }
    }

    // The others by name and region, in the order of their rows: for each
    // key the first earlier row not yet taken, and a chain to the next.
    {
        std::size_t left = 0;
        for (std::size_t i = 0; i < earlier.size(); ++i)
            left += !earlierMatched[i];
        auto first =
            makeIndex(left, [&earlier](std::uint32_t row) { return earlier.nameAndRegion(row); });
        std::vector<std::uint32_t> next(earlier.size(), kNone);
        bool inserted = false;
        for (std::size_t i = earlier.size(); i-- > 0;) {
            if (earlierMatched[i])
                continue;
            std::uint32_t& head = first.insert(earlier.nameAndRegion(i), std::uint32_t(i),
                                               std::uint32_t(i), inserted);
            if (!inserted) {
                next[i] = head;
                head = std::uint32_t(i);
            }
        }
        for (std::size_t j = 0; j < later.size(); ++j) {
            if (matchOfLater[j] != kNone)
                continue;
            std::uint32_t* head = first.find(later.nameAndRegion(j));
            if (!head || *head == kNone)
                continue;
            const std::uint32_t i = *head;
            *head = next[i];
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
