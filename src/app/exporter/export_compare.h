#pragma once

#include "app/exporter/row_formats.h"

#include <QString>
#include <array>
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
    /// Takes the text of a whole TSV export. A line feed after the last row,
    /// CR before the line feeds, a UTF-8 byte-order mark at the start and a
    /// header row (the column names) are allowed. Throws zq::Error naming the
    /// first line that does not have five fields, with `source` (the file)
    /// before it.
    static ExportRows fromTsv(std::string text, const QString& source = {});
    /// Takes the text of a whole CSV export: the header row
    /// name,region,email,groups,status, then RFC 4180 records of five fields
    /// (CRLF or LF), with or without a byte-order mark. A cell that the
    /// writer kept from being read as a formula (an apostrophe before its
    /// first character `=`, `+`, `-`, `@`, tab or CR) is read without that
    /// apostrophe. Throws zq::Error naming the first record that is wrong.
    static ExportRows fromCsv(std::string_view text, const QString& source = {});
    /// Takes an export's text whatever it is, TSV or CSV, known by its first
    /// line; throws zq::Error saying what was expected for anything else
    /// (UTF-16, bytes that are not UTF-8, another layout).
    static ExportRows fromText(std::string text, const QString& source = {});
    /// Reads an earlier export from a regular file (a FIFO, a device or a
    /// folder is refused before anything is read), of at most
    /// zq::limits::kMaxEarlierExportBytes (a workbook
    /// kMaxEarlierWorkbookBytes): TSV, CSV or an XLSX workbook of this program
    /// (every sheet, in order, each under its header row), recognised by its
    /// content, whatever its name. Throws zq::Error when it cannot be read or
    /// is not an export.
    static ExportRows readFile(const QString& path);
    /// The same for a text in blocks, each holding whole lines (the line feed
    /// between two blocks left out).
    static ExportRows fromBlocks(std::deque<std::string> blocks, const QString& source = {});

    std::size_t size() const { return m_rows.size(); }
    /// The row, without its line end.
    std::string_view row(std::size_t i) const { return m_rows[i]; }
    /// Its e-mail (the third field), as it is.
    std::string_view email(std::size_t i) const;
    /// Its name and region (the first two fields, with the tab between them).
    std::string_view nameAndRegion(std::size_t i) const;
    /// Field `n` (0 to 4) of row `i`.
    std::string_view field(std::size_t i, int n) const;

    /// The columns the export has, in its order: a file written with some
    /// of them says which in its header. The rows hold all five fields, the
    /// ones of a column it lacks empty.
    const ExportColumns& columns() const { return m_columns; }
    /// Whether it has column `n` (a place in exportColumnNames()).
    bool hasColumn(std::size_t n) const;
    void setColumns(const ExportColumns& columns) { m_columns = resolvedColumns(columns); }

private:
    /// The blocks do not move, and neither does their text.
    std::deque<std::string> m_blocks;
    std::vector<std::string_view> m_rows;
    ExportColumns m_columns{0, 1, 2, 3, 4};
};

/// The key an e-mail is matched by: without the blanks around it and
/// without case (Unicode case folding), so that " AM@x" and "am@x" are one
/// person. Empty when the e-mail is missing ("--" or nothing).
std::string emailKey(std::string_view email);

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
/// empty) and its key (emailKey()) unique on both sides; every other user by
/// name and region, among the users not matched by e-mail. Within a group of
/// users who share a name and region, rows that are the same on both sides
/// are paired first, then the others in the order of their rows. A matched
/// user whose row is the same is unchanged, else changed; a user of the later
/// export without a match is new, one of the earlier export without a match
/// is gone. Takes time linear in the number of rows, whatever the texts
/// (the tables hash them with the seeded hash).
///
/// Only the columns both exports have are compared: a field that one side
/// lacks is never a change. Without the e-mail on both sides nobody is
/// matched by it; without the name and the region on both sides, only by
/// it (a user without a unique e-mail is then new, or gone).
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
    /// The columns compared: those both exports have.
    std::array<bool, 5> compared{true, true, true, true, true};
    /// New and changed users in the order of the later export, then the
    /// users gone in the order of the earlier one.
    std::vector<Change> changes;

    bool anyChange() const { return added + gone + changed > 0; }
};

ExportComparison compareExports(const ExportRows& earlier, const ExportRows& later);

/// Why two exports of these columns cannot be compared, or empty: they
/// share neither the e-mail nor the name and the region, which users are
/// matched by.
QString comparisonKeysProblem(const ExportColumns& earlier, const ExportColumns& later);

/// "Compared with FILE: N new, N gone, N changed, N unchanged".
QString comparisonLine(const QString& earlierFile, const ExportComparison& comparison);

/// The line for scripts: "changes new=N gone=N changed=N unchanged=N".
QString comparisonSummaryLine(const ExportComparison& comparison);

/// The formats of a changes file.
enum class ChangesFormat { Tsv, Csv };

/// The differing users, a header row first: the columns "change" ("new",
/// "gone", "changed" or "was"), "fields" (for a changed user and its "was"
/// row, the names of the fields that differ, separated by spaces), then the
/// user's fields in the later export's columns (a field the earlier export
/// lacks empty in its rows). After each changed user's (later) row its earlier row,
/// marked "was". TSV: tabs, every line ending in a line feed; CSV: as the
/// export's CSV (RFC 4180, CRLF), with a byte-order mark when `byteOrderMark`,
/// a value that a spreadsheet would run as a formula neutralised as in the
/// export's CSV unless `formulasRaw`.
std::string changesText(const ExportRows& earlier, const ExportRows& later,
                        const ExportComparison& comparison, ChangesFormat format,
                        bool byteOrderMark = false, bool formulasRaw = false);

/// What stands in the way of the comparison's changes file, checked before
/// the sign-in: `usageError` when the arguments contradict each other (the
/// changes file is the export's file or the earlier export, or both are
/// standard output), `problem` when the file cannot be written there (as
/// exportTargetProblem() has it: a missing or unwritable folder, a symbolic
/// link, a folder or other non-regular file at its name). `changes` "-" is
/// standard output; `exportPath` empty: the export goes to standard output.
struct ChangesTargetCheck {
    QString usageError;
    QString problem;
};
ChangesTargetCheck checkChangesTarget(const QString& changes, const QString& exportPath,
                                      const QString& earlier);

namespace internal {
/// For tests: what the parts of a workbook may unpack to, all together
/// (zq::limits::kMaxWorkbookUnpackedBytes unless set), and the rows that a
/// CSV file or a workbook may make (zq::limits::kMaxEarlierExportBytes).
void setEarlierExportLimits(std::int64_t unpackedBytes, std::int64_t rowBytes);
} // namespace internal

/// Whether two paths name the same file: the same path once made absolute
/// and their folders' symbolic links resolved, or the same file on disk.
bool isSameFile(const QString& a, const QString& b);

} // namespace zelv
