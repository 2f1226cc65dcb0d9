#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace zelv {

/// The rows of one export as TSV text (as this program writes them: one row
/// per line, five fields separated by tabs), kept as their text, in one or
/// more blocks, and each row's place in it.
class ExportRows {
public:
    /// Takes the text of a whole export. A line feed after the last row, CR
    /// before the line feeds and a UTF-8 byte-order mark at the start are
    /// allowed. Throws zq::Error naming the first line that does not have
    /// five fields, with `source` (the file) before it.
    static ExportRows fromTsv(std::string text, const QString& source = {});
    /// Reads the file; throws zq::Error when it cannot be read or is not an
    /// export.
    static ExportRows readFile(const QString& path);
    /// The same for a text in blocks, each holding whole lines (the line feed
    /// between two blocks left out).
    static ExportRows fromBlocks(std::deque<std::string> blocks, const QString& source = {});

    std::size_t size() const { return m_rows.size(); }
    /// The row, without its line end.
    std::string_view row(std::size_t i) const { return m_rows[i]; }
    /// Its e-mail (the third field).
    std::string_view email(std::size_t i) const;
    /// Its name and region (the first two fields, with the tab between them).
    std::string_view nameAndRegion(std::size_t i) const;

private:
    /// The blocks do not move, and neither does their text.
    std::deque<std::string> m_blocks;
    std::vector<std::string_view> m_rows;
};

/// Gathers the rows of an export as they are written (a row tap of the
/// workflow), for a comparison once they are all in.
class RowCollector {
public:
    /// `blockBytes`: the size of the blocks the text is kept in.
    explicit RowCollector(std::size_t blockBytes = std::size_t(16) << 20)
        : m_blockBytes(blockBytes) {}
    /// Takes the next piece of the rows (TSV text, rows joined by line feeds).
    void write(std::string_view tsv);
    /// The rows so far; the collector is empty after it. Throws as
    /// ExportRows::fromTsv().
    ExportRows take(const QString& source = {});

private:
    /// Blocks of a fixed size, so that the text is never copied to grow.
    std::deque<std::string> m_blocks;
    std::size_t m_blockBytes;
};

/// How an earlier export and a later one differ.
///
/// A user is matched by e-mail where the e-mail is present (not "--" and not
/// empty) and unique on both sides; every other user by name and region,
/// among the users not matched by e-mail; users who share a name and region
/// are paired in the order of their rows. A matched user whose row is the
/// same is unchanged, else changed; a user of the later export without a
/// match is new, one of the earlier export without a match is gone. Takes
/// time linear in the number of rows.
struct ExportComparison {
    struct Change {
        enum Kind : std::uint8_t { New, Gone, Changed };
        Kind kind;
        std::uint32_t row;     ///< in the later export; in the earlier one for Gone
        std::uint32_t was = 0; ///< for Changed: the row in the earlier export
    };
    std::size_t added = 0;
    std::size_t gone = 0;
    std::size_t changed = 0;
    std::size_t unchanged = 0;
    /// New and changed users in the order of the later export, then the
    /// users gone in the order of the earlier one.
    std::vector<Change> changes;
};

ExportComparison compareExports(const ExportRows& earlier, const ExportRows& later);

/// "Compared with FILE: N new, N gone, N changed, N unchanged".
QString comparisonLine(const QString& earlierFile, const ExportComparison& comparison);

/// The differing users as TSV, one line each, every line ending in a line
/// feed: "new", "gone" or "changed" and a tab before the user's row; after
/// each changed user's (later) row its earlier row marked "was".
std::string changesTsv(const ExportRows& earlier, const ExportRows& later,
                       const ExportComparison& comparison);

} // namespace zelv
