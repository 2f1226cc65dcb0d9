/*
 * Compares two exports user by user and writes the differences as text. The rows come from a
 * file's text or from the pieces a RowCollector gathered while a run wrote them; fromBlocks cuts
 * both into rows of exactly five tab-separated fields, on which the field accessors rely.
 * compareExports blanks the fields that one side lacks, then compareRows pairs rows by e-mail
 * first and by name and region second. Its result holds counts and row numbers, not text, so
 * changesText must get the same two exports again. The key indexes refer to the rows' text as
 * well, and live only while the rows do.
 */
#include "app/exporter/export_compare.h"

#include "app/exporter/export_file.h"
#include "app/exporter/row_formats.h"
#include "core/errors.h"
#include "core/seeded_hash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <limits>
#include <sys/stat.h>

namespace zelv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Also gives the numbers of the fields used throughout: 0 name, 1 region, 2 email, 3 groups, 4
// status.
constexpr std::string_view kTsvHeader = "name\tregion\temail\tgroups\tstatus";
// Marks "no row", and in a KeyIndex a free slot. Neither this nor kMany may be a real row number,
// which the limit in fromBlocks ensures.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Stands in place of a row number for an e-mail key that several rows share.
constexpr std::uint32_t kMany = kNone - 1;

/// The place of the `n`-th tab of `row` (from 0), or npos.
std::size_t nthTab(std::string_view row, int n) {
    // npos + 1 wraps round to 0, so the first search starts at the beginning of the row. For "a",
    // tab, "b", tab, "c" and n = 1 the result is 3.
    std::size_t at = std::string_view::npos;
    for (int i = 0; i <= n; ++i) {
        at = row.find('\t', at + 1);
        if (at == std::string_view::npos)
            break;
    }
    return at;
}

bool isPresentEmail(std::string_view email) {
    // An export may show a missing e-mail as "--"; taken as a key, it would make unrelated users
    // look like one.
    return !email.empty() && email != "--";
}

bool isBlank(char c) {
    // A fixed ASCII set, so the result depends on no locale and a negative char is no special
    // case.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// A value for each key of some rows, in open addressing: a slot holds part
/// of its key's hash, the row the key was first seen in (which gives the
/// key's text back) and the value. No allocation per key.
template <class KeyOf> class KeyIndex {
public:
    // `expected` must be at least the number of different keys to come, because the table does not
    // grow. Its size is a power of two, for the mask in find(), and at least twice `expected`: 100
    // keys get 256 slots. So free slots remain, and a search for an unknown key ends at one.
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
        // One search serves both cases: it ends at the key's slot or at the free slot where the
        // key belongs. For a known key, `row` and `value` are ignored and the old value comes back
        // by reference for the caller to change. The reference stays valid, since the slots are
        // not resized after construction.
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
    // Whether a slot is taken is told by `row` alone; a hash part of 0 is an ordinary value.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t row = kNone; ///< kNone: free
        std::uint32_t value = kNone;
    };
    // Linear probing: the low bits of the hash choose the first slot, and a collision moves on to
    // the next one, from the last slot back to the first.
    std::size_t find(std::string_view key, std::size_t hash) const {
        const std::size_t mask = m_slots.size() - 1;
        const auto tag = std::uint32_t(hash >> 32);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            // The stored hash part is compared first, which spares reading the key's text for most
            // other keys. Equal parts are no proof of equal keys, so the text decides.
            if (slot.row == kNone || (slot.hash == tag && m_keyOf(slot.row) == key))
                return i;
        }
    }

    KeyOf m_keyOf;
    std::vector<Slot> m_slots;
};

// Lets the compiler deduce KeyOf, as the type of a lambda has no name to write.
template <class KeyOf> KeyIndex<KeyOf> makeIndex(std::size_t expected, KeyOf keyOf) {
    return KeyIndex<KeyOf>(expected, keyOf);
}

} // namespace

ExportRows ExportRows::fromTsv(std::string text, const QString& source) {
    std::deque<std::string> blocks;
    blocks.push_back(std::move(text));
    return fromBlocks(std::move(blocks), source);
}

ExportRows ExportRows::fromBlocks(std::deque<std::string> blocks, const QString& source) {
    ExportRows rows;
    // Moved in before the lines are cut, so that the views below point into the result's own
    // blocks and not into the argument.
    rows.m_blocks = std::move(blocks);
    std::size_t lines = 0;
    // An upper bound: one line per line feed, and one for a last line without it. "a\n" counts as
    // two though it gives one row, which costs only a little reserved room.
    for (const std::string& block : rows.m_blocks)
        lines += std::size_t(std::count(block.begin(), block.end(), '\n')) + 1;
    // Row numbers are kept in 32 bits, with the two highest values taken by kNone and kMany; more
    // rows than that could not be told from the marks.
    if (lines >= std::size_t(kMany))
        throw zq::Error((source.isEmpty() ? std::string() : source.toStdString() + ": ") +
                        "too many rows for a comparison");
    rows.m_rows.reserve(lines);
    std::size_t lineNumber = 0;
    for (const std::string& block : rows.m_blocks) {
        std::string_view rest(block);
        // Only the very start of the text can hold the mark. Left in place it would become part of
        // the first name, or hide the header row.
        if (lineNumber == 0 && rest.substr(0, kByteOrderMark.size()) == kByteOrderMark)
            rest.remove_prefix(kByteOrderMark.size());
        // A line feed at the end of a block leaves nothing over and so makes no extra row. An
        // empty line between others is still a line, and is refused below as having one field.
        while (!rest.empty()) {
            ++lineNumber;
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // Files with CR LF line ends give the same rows as those with LF; otherwise each
            // status would differ by the carriage return.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            // Four tabs are the precondition of email(), field() and nameAndRegion(), which look
            // for their tabs without checking that they were found.
            const auto tabs = std::size_t(std::count(line.begin(), line.end(), '\t'));
            if (tabs != 4)
                throw zq::Error((source.isEmpty() ? std::string() : source.toStdString() + ": ") +
                                "line " + std::to_string(lineNumber) +
                                " is not a row of an export (it has " + std::to_string(tabs + 1) +
                                (tabs == 0 ? " field" : " fields") +
                                ", not five separated by tabs)");
            // The column names as a header row, which a user's row never
            // is (its status is never "status").
            if (lineNumber == 1 && line == kTsvHeader)
                continue;
            rows.m_rows.push_back(line);
        }
    }
    return rows;
}

bool ExportRows::hasColumn(std::size_t n) const {
    return std::find(m_columns.begin(), m_columns.end(), n) != m_columns.end();
}

std::string_view ExportRows::email(std::size_t i) const {
    const std::string_view text = row(i);
    // The e-mail lies between the second and the third tab. In "Ann", "EU", "a@x" the tabs are at
    // 3, 6 and 10, so it starts at 7 and is 3 long.
    const std::size_t start = nthTab(text, 1) + 1;
    return text.substr(start, text.find('\t', start) - start);
}

std::string_view ExportRows::field(std::size_t i, int n) const {
    std::string_view text = row(i);
    if (n > 0)
        text.remove_prefix(nthTab(text, n - 1) + 1);
    // The last field has no tab after it; find() then gives npos, and substr() takes the rest of
    // the row.
    return text.substr(0, text.find('\t'));
}

std::string_view ExportRows::nameAndRegion(std::size_t i) const {
    const std::string_view text = row(i);
    // The tab between the two stays in the key, so that "ab" with "c" and "a" with "bc" remain
    // different.
    return text.substr(0, nthTab(text, 1));
}

void RowCollector::write(std::string_view tsv) {
    // A piece may begin or end in the middle of a line. Blocks are filled only up to the room
    // reserved for them, so a long export is not copied again and again as its text grows.
    if (m_blocks.empty() || m_blocks.back().size() + tsv.size() > m_blocks.back().capacity()) {
        // A new block takes the last line of the full one, which may go on
        // in this piece; the line feed before it stays behind.
        std::string tail;
        if (!m_blocks.empty()) {
            std::string& full = m_blocks.back();
            // fromBlocks reads each block by itself, so no line may be split between two. With
            // "r1\nr2a" in the full block and "r2b" coming, the full one is cut to "r1" and the
            // new one starts as "r2ar2b". Without a line feed the whole text moves on, and the
            // empty block left behind gives no rows.
            const std::size_t end = full.rfind('\n');
            const std::size_t start = end == std::string::npos ? 0 : end + 1;
            tail.assign(full, start);
            full.resize(end == std::string::npos ? 0 : end);
        }
        std::string& block = m_blocks.emplace_back();
        // A tail and piece larger than the usual block get a block of their size, so that the
        // append below always fits.
        block.reserve(std::max(m_blockBytes, tail.size() + tsv.size()));
        block.append(tail);
    }
    m_blocks.back().append(tsv);
}

ExportRows RowCollector::take(const QString& source) {
    // The collector is left empty and can gather another export.
    return ExportRows::fromBlocks(std::exchange(m_blocks, {}), source);
}

namespace {

/// The e-mail keys of the rows of one export: a view of the e-mail itself
/// where it is its own key (the common case), else a key kept here.
class EmailKeys {
public:
    explicit EmailKeys(const ExportRows& rows) {
        m_keys.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string_view email = rows.email(i);
            if (isOwnKey(email)) {
                // A view into the rows' own text, so the ExportRows must outlive these keys.
                m_keys.push_back(email);
            } else {
                // A missing e-mail gets an empty key here, which emailIndex and compareRows skip.
                // The view needs a container that leaves its strings where they are: a short
                // string holds its characters inside itself, and moving it would leave the view
                // pointing at the old place.
                m_keys.push_back(m_owned.emplace_back(emailKey(email)));
            }
        }
    }
    std::string_view operator[](std::size_t i) const { return m_keys[i]; }

private:
    /// Lower-case ASCII without blanks around it, and present.
    static bool isOwnKey(std::string_view email) {
        // Must accept only what emailKey() would return unchanged, or the same address would get
        // two keys. "ann@x" is its own key; "Ann@x" and " ann@x" are not. The presence test comes
        // first, as front() and back() need a text that is not empty.
        if (!isPresentEmail(email) || isBlank(email.front()) || isBlank(email.back()))
            return false;
        return std::none_of(email.begin(), email.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
        });
    }

    std::vector<std::string_view> m_keys;
    std::deque<std::string> m_owned; ///< does not move its strings
};

/// Each present e-mail key with its row, or kMany when several rows have it.
auto emailIndex(const EmailKeys& keys, std::size_t rows) {
    // The index reads its keys back through `keys`, which therefore must outlive it.
    auto index = makeIndex(rows, [&keys](std::uint32_t row) { return keys[row]; });
    bool inserted = false;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string_view key = keys[i];
        if (key.empty())
            continue;
        // With the same key in rows 0 and 3, the entry starts as 0 and becomes kMany at row 3;
        // further rows leave it so.
        std::uint32_t& value = index.insert(key, std::uint32_t(i), std::uint32_t(i), inserted);
        if (!inserted)
            value = kMany;
    }
    return index;
}

/// The earlier rows not yet matched, by a key of theirs, each key with its
/// rows in order: a chain from the first to the next. Taking a row for a
/// later one skips the rows matched meanwhile in another way, so that the
/// whole costs time linear in the rows.
template <class KeyOf> class Chains {
public:
    Chains(const ExportRows& earlier, const std::vector<bool>& matched, KeyOf keyOf)
        : m_matched(matched), m_first(countFree(matched), keyOf), m_next(earlier.size(), kNone) {
        bool inserted = false;
        // Runs from the last row to the first, so that each chain ends up in ascending order. Rows
        // 2, 5 and 9 of one key: 9 becomes the head, then 5 points to 9, then 2 points to 5 and is
        // the head.
        for (std::size_t i = earlier.size(); i-- > 0;) {
            if (matched[i])
                continue;
            std::uint32_t& head = m_first.insert(keyOf(std::uint32_t(i)), std::uint32_t(i),
                                                 std::uint32_t(i), inserted);
            if (!inserted) {
                m_next[i] = head;
                head = std::uint32_t(i);
            }
        }
    }
    /// The first earlier row of `key` not matched yet, now taken; kNone.
    std::uint32_t take(std::string_view key) {
        // Points into the index itself, so moving the head on is remembered: a row once skipped or
        // taken is not looked at again by a later call.
        std::uint32_t* head = m_first.find(key);
        if (!head)
            return kNone;
        while (*head != kNone && m_matched[*head])
            *head = m_next[*head];
        const std::uint32_t row = *head;
        // This chain has let go of the row; for other chains the caller must mark it as matched.
        if (row != kNone)
            *head = m_next[row];
        return row;
    }

private:
    static std::size_t countFree(const std::vector<bool>& matched) {
        return std::size_t(std::count(matched.begin(), matched.end(), false));
    }

    // A reference on purpose: compareRows goes on marking rows after the chains are built, and
    // take() has to see those marks.
    const std::vector<bool>& m_matched;
    KeyIndex<KeyOf> m_first;
    std::vector<std::uint32_t> m_next;
};

template <class KeyOf>
Chains<KeyOf> makeChains(const ExportRows& earlier, const std::vector<bool>& matched, KeyOf keyOf) {
    return Chains<KeyOf>(earlier, matched, keyOf);
}

/// The names of the compared fields in which two rows differ, separated by
/// spaces.
std::string differingFields(const ExportRows& earlier, std::size_t i, const ExportRows& later,
                            std::size_t j, const std::array<bool, 5>& compared) {
    std::string names;
    for (int n = 0; n < 5; ++n) {
        // A field that only one export has is no difference between users, so it is not named.
        if (!compared[std::size_t(n)] || earlier.field(i, n) == later.field(j, n))
            continue;
        if (!names.empty())
            names.push_back(' ');
        names.append(exportColumnNames()[std::size_t(n)]);
    }
    return names;
}

} // namespace

std::string emailKey(std::string_view email) {
    // Rows whose keys are equal are taken for the same user, so blanks around the address and its
    // case do not count: " ANN@X " gives "ann@x".
    while (!email.empty() && isBlank(email.front()))
        email.remove_prefix(1);
    while (!email.empty() && isBlank(email.back()))
        email.remove_suffix(1);
    std::string key;
    // Plain ASCII, the usual case, is done without converting to QString and back.
    if (std::all_of(email.begin(), email.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        key.assign(email);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
    } else {
        // Other blanks and case, as Unicode has them.
        const QString text = QString::fromUtf8(email.data(), qsizetype(email.size()));
        const QByteArray folded = text.trimmed().toCaseFolded().toUtf8();
        key.assign(folded.constData(), std::size_t(folded.size()));
    }
    // Tested after the trimming, so that " -- " counts as missing too.
    return isPresentEmail(key) ? key : std::string();
}

namespace {

/// The rows with only the `kept` fields, the others empty.
ExportRows keptFields(const ExportRows& rows, const std::array<bool, 5>& kept) {
    // Row i of the result is row i of `rows`, which lets the row numbers found in the shortened
    // rows be used on the full ones. The tabs of blanked fields stay, since fromBlocks wants five
    // fields.
    RowCollector collector;
    std::string line;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        line.clear();
        if (i > 0)
            line.push_back('\n');
        for (int n = 0; n < 5; ++n) {
            if (n > 0)
                line.push_back('\t');
            if (kept[std::size_t(n)])
                line.append(rows.field(i, n));
        }
        collector.write(line);
    }
    return collector.take();
}

ExportComparison compareRows(const ExportRows& earlier, const ExportRows& later,
                             bool byNameAndRegion);

} // namespace

ExportComparison compareExports(const ExportRows& earlier, const ExportRows& later) {
    // compared[n] tells whether both exports have field n. If the earlier one lacks the groups,
    // compared[3] is false, and a user whose groups alone are different counts as unchanged.
    std::array<bool, 5> compared{};
    bool whole = true;
    for (std::size_t n = 0; n < compared.size(); ++n) {
        compared[n] = earlier.hasColumn(n) && later.hasColumn(n);
        whole = whole && compared[n];
    }
    if (whole)
        return compareRows(earlier, later, true);
    // The rows as far as both have them: a field that one side lacks is
    // empty on both, so it neither tells users apart nor makes a change.
    const bool byNameAndRegion = compared[0] && compared[1];
    // Without both name and region, that second way of matching is left out: blank fields would
    // put unrelated users into one group. The shortened copies may go after the call, as the
    // result refers to rows by number.
    ExportComparison comparison =
        compareRows(keptFields(earlier, compared), keptFields(later, compared), byNameAndRegion);
    // changesText reads the full rows again and needs this to leave out the fields that were blank
    // here.
    comparison.compared = compared;
    return comparison;
}

QString comparisonKeysProblem(const ExportColumns& earlier, const ExportColumns& later) {
    const auto both = [&](std::size_t n) {
        const ExportColumns a = resolvedColumns(earlier);
        const ExportColumns b = resolvedColumns(later);
        return std::find(a.begin(), a.end(), n) != a.end() &&
               std::find(b.begin(), b.end(), n) != b.end();
    };
    // The same condition under which compareExports can match at all: one of its two ways needs
    // its columns on both sides. If one export has name and email and the other name and region,
    // they share only the name, and the comparison is refused.
    if (both(2) || (both(0) && both(1)))
        return {};
    return QStringLiteral("the earlier export has the columns %1 and this one %2: a comparison "
                          "needs the email, or the name and the region, on both sides")
        .arg(QString::fromStdString(exportColumnList(earlier, ", ")),
             QString::fromStdString(exportColumnList(later, ", ")));
}

namespace {

ExportComparison compareRows(const ExportRows& earlier, const ExportRows& later,
                             bool byNameAndRegion) {
    // The earlier row for each later row, or kNone. It and earlierMatched are set together, and an
    // earlier row is given away at most once.
    std::vector<std::uint32_t> matchOfLater(later.size(), kNone);
    std::vector<bool> earlierMatched(earlier.size());

    // By e-mail, where it is present and unique on both sides.
    {
        // The keys are declared before the indexes that read them, and all of them are freed at
        // the end of this block, before the chains are built.
        const EmailKeys earlierKeys(earlier);
        const EmailKeys laterKeys(later);
        auto earlierEmails = emailIndex(earlierKeys, earlier.size());
        auto laterEmails = emailIndex(laterKeys, later.size());
        for (std::size_t j = 0; j < later.size(); ++j) {
            const std::string_view key = laterKeys[j];
            // Each key that is not empty was put into laterEmails, so find() cannot return nullptr
            // here. A key that is shared on either side is left to the name and region, as it
            // cannot say which user is which.
            if (key.empty() || *laterEmails.find(key) == kMany)
                continue;
            const std::uint32_t* match = earlierEmails.find(key);
            if (!match || *match == kMany)
                continue;
            // A user found by e-mail stays the same user with another name or region, and counts
            // as changed, not as one gone and one new.
            matchOfLater[j] = *match;
            earlierMatched[*match] = true;
        }
    }

    // The others by name and region. Rows that are the same on both sides
    // first (a group's rows that did not change find each other, whatever
    // their order), then the rest of each group in the order of its rows.
    if (byNameAndRegion) {
        // Both chains cover only the rows the e-mails left over. They share earlierMatched, so a
        // row taken through one is skipped by the other.
        auto same = makeChains(earlier, earlierMatched,
                               [&earlier](std::uint32_t row) { return earlier.row(row); });
        auto group = makeChains(earlier, earlierMatched, [&earlier](std::uint32_t row) {
            return earlier.nameAndRegion(row);
        });
        const auto pair = [&](std::size_t j, std::uint32_t i) {
            matchOfLater[j] = i;
            earlierMatched[i] = true;
        };
        // Say the earlier group has rows A, B and the later one B, A2. Here B finds B, and A2 is
        // left for A: one unchanged, one changed. Pairing by order alone would report two changes.
        for (std::size_t j = 0; j < later.size(); ++j)
            if (matchOfLater[j] == kNone)
                if (const std::uint32_t i = same.take(later.row(j)); i != kNone)
                    pair(j, i);
        for (std::size_t j = 0; j < later.size(); ++j)
            if (matchOfLater[j] == kNone)
                if (const std::uint32_t i = group.take(later.nameAndRegion(j)); i != kNone)
                    pair(j, i);
    }

    ExportComparison comparison;
    // Each later row is counted once as new, changed or unchanged, and each earlier one as gone,
    // changed or unchanged. The list has new and changed users in the order of the later export,
    // then the gone ones in the order of the earlier.
    for (std::size_t j = 0; j < later.size(); ++j) {
        const std::uint32_t i = matchOfLater[j];
        if (i == kNone) {
            ++comparison.added;
            // The row number belongs to the later export for New and Changed, but to the earlier
            // one for Gone; Changed carries the earlier row as well.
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

} // namespace

QString comparisonLine(const QString& earlierFile, const ExportComparison& comparison) {
    return QStringLiteral("Compared with %1: %2 new, %3 gone, %4 changed, %5 unchanged")
        .arg(earlierFile)
        .arg(comparison.added)
        .arg(comparison.gone)
        .arg(comparison.changed)
        .arg(comparison.unchanged);
}

QString comparisonSummaryLine(const ExportComparison& comparison) {
    return QStringLiteral("changes new=%1 gone=%2 changed=%3 unchanged=%4")
        .arg(comparison.added)
        .arg(comparison.gone)
        .arg(comparison.changed)
        .arg(comparison.unchanged);
}

std::string changesText(const ExportRows& earlier, const ExportRows& later,
                        const ExportComparison& comparison, ChangesFormat format,
                        bool byteOrderMark, bool formulasRaw) {
    // A new or gone user takes one line, a changed one two. Two new, one gone and one changed user
    // make six lines with the header.
    std::string out;
    const bool csv = format == ChangesFormat::Csv;
    // The mark is for CSV alone; for TSV the argument has no effect.
    if (csv && byteOrderMark)
        out.append(kByteOrderMark);
    const auto field = [&out, csv, formulasRaw](std::string_view value, bool first) {
        if (!first)
            out.push_back(csv ? ',' : '\t');
        // A TSV value needs no quoting: the rows were split at tabs and line feeds, so a field can
        // hold neither.
        if (csv)
            appendCsvCell(out, value, formulasRaw);
        else
            out.append(value);
    };
    const auto lineEnd = [&out, csv] { out.append(csv ? "\r\n" : "\n"); };
    // The columns of the later export, as it has them.
    const ExportColumns& columns = later.columns();
    field("change", true);
    field("fields", false);
    for (std::size_t column : columns)
        field(exportColumnNames()[column], false);
    lineEnd();
    // Rows of the earlier export are written with the later one's columns too, so that each line
    // has as many cells as the header.
    const auto line = [&](std::string_view mark, std::string_view fields, const ExportRows& rows,
                          std::size_t i) {
        field(mark, true);
        field(fields, false);
        for (std::size_t column : columns)
            field(rows.field(i, int(column)), false);
        lineEnd();
    };
    for (const ExportComparison::Change& change : comparison.changes) {
        switch (change.kind) {
        case ExportComparison::Change::New:
            line("new", {}, later, change.row);
            break;
        case ExportComparison::Change::Gone:
            line("gone", {}, earlier, change.row);
            break;
        case ExportComparison::Change::Changed: {
            // Both lines of the pair carry the same list, first the user as now, then as before.
            const std::string fields =
                differingFields(earlier, change.was, later, change.row, comparison.compared);
            line("changed", fields, later, change.row);
            line("was", fields, earlier, change.was);
            break;
        }
        }
    }
    return out;
}

bool isSameFile(const QString& a, const QString& b) {
    const QFileInfo first(a);
    const QFileInfo second(b);
    // Compares names only, so it also works for a file that does not exist yet: "./a.tsv" and
    // "a.tsv" are the same.
    if (QDir::cleanPath(first.absoluteFilePath()) == QDir::cleanPath(second.absoluteFilePath()))
        return true;
    // Finds the same folder reached through a symbolic link. The canonical path is empty for a
    // folder that does not exist, and two empty paths must not count as equal.
    const QString firstFolder = QFileInfo(first.absolutePath()).canonicalFilePath();
    const QString secondFolder = QFileInfo(second.absolutePath()).canonicalFilePath();
    if (!firstFolder.isEmpty() && firstFolder == secondFolder &&
        first.fileName() == second.fileName())
        return true;
    // Hard links, or a symbolic link at one name to the other.
    struct stat one {};
    struct stat other {};
    // stat() follows symbolic links, and the same device and inode mean the same file. If either
    // file cannot be examined, the answer is no.
    return ::stat(QFile::encodeName(a).constData(), &one) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

ChangesTargetCheck checkChangesTarget(const QString& changes, const QString& exportPath,
                                      const QString& earlier) {
    ChangesTargetCheck check;
    if (changes.isEmpty())
        return check;
    // Has to be settled before the file checks, which would take "-" for a file name. An empty
    // exportPath means that the export itself goes to standard output, where the two texts would
    // mix.
    if (changes == QLatin1String("-")) {
        if (exportPath.isEmpty())
            check.usageError =
                QStringLiteral("--changes - and --output - cannot both write to standard output");
        return check;
    }
    // A clash between options is a usageError and an unusable place a problem; the caller ends
    // with different exit codes for them.
    if (!exportPath.isEmpty() && isSameFile(changes, exportPath)) {
        check.usageError =
            QStringLiteral("--changes %1 is the file of the export itself").arg(changes);
        return check;
    }
    // Writing the changes there would replace the very export they were compared with.
    if (isSameFile(changes, earlier)) {
        check.usageError =
            QStringLiteral("--changes %1 is the earlier export (--compare-with)").arg(changes);
        return check;
    }
    const QFileInfo info(changes);
    if (const QString problem = exportTargetProblem(info.absolutePath(), info.fileName());
        !problem.isEmpty())
        check.problem = QStringLiteral("Cannot write the changes to %1: %2").arg(changes, problem);
    return check;
}

} // namespace zelv
