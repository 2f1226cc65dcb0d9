#pragma once

#include <QDate>
#include <QString>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq {
class ThreadStop;
}
namespace zq::platform {
class FileHandle;
}

namespace zelv {

/// The formats the rows of an export can be written in.
enum class ExportFormat {
    Tsv,  ///< one row per line, fields separated by tabs, no header (the default)
    Csv,  ///< comma-separated values with a header row
    Xlsx, ///< a spreadsheet workbook with a header row
    /// newline-delimited JSON: one object per user and line, the groups as
    /// an array
    Ndjson,
};

/// "tsv", "csv", "xlsx" or "ndjson": the name on the command line and the
/// file extension.
QString formatName(ExportFormat format);
/// The format of that name, or nullopt.
std::optional<ExportFormat> parseExportFormat(const QString& name);
/// "ZELV-users-<label>-<yyyy-MM-dd>.<tsv|csv|xlsx|ndjson>".
QString exportFileName(const QString& hostLabel, const QDate& date, ExportFormat format);

/// The five fields of one row, in the order of the TSV columns.
using RowFields = std::array<std::string_view, 5>;
/// The header row of CSV and XLSX: "name", "region", "email", "groups" and
/// "status".
const RowFields& exportColumnNames();

/// The columns an export writes, as places in exportColumnNames(), in the
/// order they are written; empty: all five in their own order.
using ExportColumns = std::vector<std::size_t>;
/// `columns` as the places to write: all five for an empty list.
ExportColumns resolvedColumns(const ExportColumns& columns);
/// Whether `columns` writes all five in their own order.
bool isEveryColumn(const ExportColumns& columns);
/// The place in exportColumnNames() of a column's name, or nullopt.
std::optional<std::size_t> exportColumnIndex(std::string_view name);
/// The columns that a list of names separated by commas picks, in its order
/// ("email,name"; blanks around a name are left out). nullopt, with
/// `error` saying which name is wrong, for an empty list, an empty or
/// unknown name, or a name given twice.
std::optional<ExportColumns> parseExportColumns(const QString& list, QString& error);
/// The names of `columns` joined by `separator` ("email,name").
std::string exportColumnList(const ExportColumns& columns, std::string_view separator = ",");

/// Cuts export rows given as TSV text (rows joined by line feeds, fields
/// separated by tabs, as UsersReply::writeRows and User::toTSV make them)
/// into their fields, in pieces of any size. A line feed after the last row
/// is allowed.
class TsvRowSplitter {
public:
    explicit TsvRowSplitter(std::function<void(const RowFields&)> row);
    /// Hands on every complete row of `piece`; throws zq::Error for a row
    /// that does not have five fields.
    void write(std::string_view piece);
    /// Hands on the last row, when it did not end in a line feed.
    void finish();
    /// The rows handed on so far.
    std::size_t rows() const { return m_rows; }

private:
    void line(std::string_view text);

    std::function<void(const RowFields&)> m_row;
    std::string m_pending; ///< the start of a row cut by the end of a piece
    std::size_t m_rows = 0;
};

/// Appends one field as RFC 4180 has it: in double quotes, with its double
/// quotes doubled, when it holds a comma, a double quote, a CR or an LF;
/// else as it is.
void appendCsvField(std::string& out, std::string_view field);

/// Whether a spreadsheet app opening a CSV file would take the value for a
/// formula: it starts with "=", "+", "-", "@", a tab or a CR, and is neither
/// the placeholder "--" nor a plain number ("-3", "+31", "-0.5"). Apostrophes
/// before such a character count too ("'=x"), so that the apostrophe a
/// neutralised value gets can be told from a value's own.
bool csvValueLooksLikeFormula(std::string_view value);

/// Appends one value as a CSV cell: one that looks like a formula with an
/// apostrophe before it, which a spreadsheet app takes as "this is a text"
/// (unless `raw`), then as appendCsvField() has it.
void appendCsvCell(std::string& out, std::string_view value, bool raw = false);

/// The value that a CSV cell of this program stands for: without the
/// apostrophe that appendCsvCell() put before a value that looks like a
/// formula (a file written with the formulas raw is read as it is, but for a
/// value of apostrophes before "=", "+", "-", "@", a tab or a CR).
std::string_view csvCellValue(std::string_view cell);

/// Writes rows as RFC 4180 CSV: the header row first, fields separated by
/// commas, every row (the last too) ending in CRLF, UTF-8. The text goes to
/// `out` in pieces of about `pieceBytes`.
class CsvWriter {
public:
    /// `byteOrderMark`: start with a UTF-8 byte-order mark (for a file, so
    /// that spreadsheet apps read it as UTF-8). `formulasRaw`: write a value
    /// that looks like a formula as it is (see appendCsvCell()). `columns`:
    /// the columns of the header and the rows, in that order.
    CsvWriter(std::function<void(std::string_view)> out, bool byteOrderMark,
              std::size_t pieceBytes = std::size_t(1) << 20, bool formulasRaw = false,
              const ExportColumns& columns = {});
    void row(const RowFields& fields);
    /// Writes what is left; the header alone when there were no rows.
    void finish();

private:
    void start();

    std::function<void(std::string_view)> m_out;
    std::string m_buffer;
    std::size_t m_pieceBytes;
    bool m_byteOrderMark;
    bool m_formulasRaw;
    bool m_started = false;
    ExportColumns m_columns;
};

/// Writes rows into a new spreadsheet workbook in an open, empty file, with
/// libxlsxwriter in its constant-memory mode (each row goes to a temporary
/// file in `temporaryFolder` as it comes, not into memory). The rows go onto the
/// sheet "ZELV users", and once it holds `rowsPerSheet` rows onto "ZELV users
/// (2)" and so on. Each sheet has the header row in bold, frozen, with an
/// autofilter over the sheet's rows; fixed column widths. Every cell is
/// written as a text, never as a formula or number. The sheets hold the
/// `columns`, in that order.
class XlsxWriter {
public:
    /// The rows of a sheet below its header: a sheet holds 1,048,576 rows.
    static constexpr std::size_t kMaxRowsPerSheet = 1'048'575;
    /// The most characters a cell holds, in UTF-16 units.
    static constexpr std::size_t kMaxCellCharacters = 32'767;

    /// Throws zq::Error (with the reason, not the path) when the workbook
    /// cannot be started; so do the others.
    XlsxWriter(const zq::platform::FileHandle& file, const QString& temporaryFolder,
               std::size_t rowsPerSheet = kMaxRowsPerSheet, const ExportColumns& columns = {});
    /// Without finish(), the workbook is given up; the file is left as it
    /// is, for the caller to remove.
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    /// Throws zq::Error for a value longer than kMaxCellCharacters, or one
    /// whose escaped text is longer than the library takes.
    void row(const RowFields& fields);
    /// Writes the workbook's file; throws zq::Error when it could not.
    void finish();

private:
    struct Workbook;
    void newSheet();
    void closeSheet();

    std::unique_ptr<Workbook> m_book;
    std::size_t m_rowsPerSheet;
    std::size_t m_rows = 0;      ///< rows written in all
    std::size_t m_sheetRows = 0; ///< rows on the current sheet
    int m_sheets = 0;
    ExportColumns m_columns;
};

namespace internal {
/// The text of a cell as a workbook's XML holds it: every character XML
/// cannot carry (NUL and the other control characters but tab and line
/// feed, CR, U+FFFE, U+FFFF) as "_xHHHH_", which a spreadsheet reads as that
/// character; a "_" that starts such a sequence in the value itself as
/// "_x005F_"; bytes that are not UTF-8 as U+FFFD. Returns the length of the
/// value in UTF-16 units, as a spreadsheet counts a cell's characters.
std::size_t assignCellText(std::string& out, std::string_view value);
} // namespace internal

/// One user's row with its values apart, as written: a tab, CR or LF inside
/// a value already one space (see internal::appendField), so that every
/// format holds the same values.
struct ExportRecord {
    std::string_view name;
    std::string_view region;
    /// nullopt: the user has no e-mail (the TSV's placeholder "--").
    std::optional<std::string_view> email;
    /// The names of the user's groups, in the user's order.
    std::span<const std::string_view> groups;
    std::string_view status;
};

/// Appends the record as one TSV row, without a line end: the groups joined
/// by ", ", "--" for no e-mail.
void appendTsvRow(std::string& out, const ExportRecord& record);

/// Writes records as newline-delimited JSON: per record one object
/// {"name", "region", "email", "groups", "status"} on a line of its own
/// (the last one too), UTF-8, with no byte-order mark; "email" is null for
/// a user without one, "groups" an array of texts. The text goes to `out`
/// in pieces of about `pieceBytes`. `columns`: the keys of each object, in
/// that order.
class NdjsonWriter {
public:
    explicit NdjsonWriter(std::function<void(std::string_view)> out,
                          std::size_t pieceBytes = std::size_t(1) << 20,
                          const ExportColumns& columns = {});
    void row(const ExportRecord& record);
    /// Writes what is left; nothing at all when there were no records.
    void finish();

private:
    std::function<void(std::string_view)> m_out;
    std::string m_buffer;
    std::size_t m_pieceBytes;
    ExportColumns m_columns;
};

/// Where the rows of one export go, and in which format.
struct RowTarget {
    ExportFormat format = ExportFormat::Tsv;
    /// The file; empty: the `descriptor` (standard output).
    QString path;
    int descriptor = 1;
    /// Hears the rows as TSV too, as they are written, if set.
    std::function<void(std::string_view)> tap;
    /// CSV: write the values that a spreadsheet app would take for a
    /// formula as they are, without the apostrophe before them.
    bool csvFormulasRaw = false;
    /// The columns written, in that order (empty: all five). A TSV file
    /// has no header to say which they are. The tap hears all five.
    ExportColumns columns;
    /// For tests: a smaller sheet.
    std::size_t xlsxRowsPerSheet = XlsxWriter::kMaxRowsPerSheet;
    /// Once stopped, the writing ends with zq::CancelledError at the next
    /// piece, also while it waits for a reader of the descriptor that does
    /// not read; a file is then not put in place (nor anything left of it),
    /// unless it already was. Optional.
    const zq::ThreadStop* stop = nullptr;
};

/// Makes the rows: hands them to `write` as TSV text (rows joined by line
/// feeds), in pieces.
using RowProducer = std::function<void(const std::function<void(std::string_view)>& write)>;

/// Makes the rows as records: hands each one to `record`, in order.
using RecordProducer =
    std::function<void(const std::function<void(const ExportRecord&)>& record)>;

/// Writes the rows that `produce` makes to `target`, in its format, as they
/// are made. A file is written as writeFileAtomically() does: under a
/// temporary name in its folder, which replaces the file once complete, so
/// that a failure leaves an earlier file of that name as it was. On the
/// descriptor (standard output) the rows go out as they come; TSV rows there
/// end in a line feed each (the last one too), CSV has no byte-order mark,
/// and XLSX cannot go there. Throws zq::Error, and what `produce` throws.
/// A descriptor whose reader went away (EPIPE; SIGPIPE must be ignored) is a
/// failure like any other: "Cannot write to standard output: <reason> (after
/// <n> bytes; the rows there are incomplete)".
/// Ndjson needs the groups apart, which TSV text has lost: it throws here
/// (use writeExportRecords()).
void writeExportRows(const RowTarget& target, const RowProducer& produce);

/// The same for rows made as records, in any format; the tap hears them as
/// TSV text (rows joined by line feeds), as from writeExportRows().
void writeExportRecords(const RowTarget& target, const RecordProducer& produce);

} // namespace zelv
