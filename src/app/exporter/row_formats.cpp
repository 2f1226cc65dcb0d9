/*
 * Writes the rows of an export as TSV, CSV, a workbook or ndjson, to a file or to an open
 * descriptor. Producers push either TSV text in pieces of any size or whole records; for CSV,
 * workbooks and a choice of columns TsvRowSplitter cuts the text into rows of five fields, which a
 * writer then formats. Records become TSV text first unless the format is ndjson. The writers
 * gather output in a buffer and pass it on in large pieces, so each needs its finish call after
 * the last row, with the splitter finished before the writer that it feeds. A tap, if set, hears
 * all five columns as TSV whatever is written.
 */
#include "app/exporter/row_formats.h"

#include "app/exporter/export_file.h"
#include "core/background_p.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "core/platform_p.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <xlsxwriter.h>

namespace zelv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kNdjsonNeedsRecords =
    "ndjson rows are written from records, which keep each user's groups apart";

std::string errorText(int error) {
    return std::strerror(error);
}

/// Writes everything to a descriptor, counting the bytes that went; a stop
/// ends a wait for a reader that does not read.
class DescriptorSink {
public:
    // Without a stop, m_output stays empty and write() takes the plain blocking path; with one,
    // the stop's wake-up can end a wait on the descriptor.
    DescriptorSink(int descriptor, const zq::ThreadStop* stop) : m_descriptor(descriptor), m_stop(stop) {
        if (stop)
            m_output.emplace(descriptor, stop->wakeUp());
    }

    void write(std::string_view bytes) {
        const int error = m_output ? m_output->writeAll(bytes, &m_written)
                                   : zq::platform::writeAll(m_descriptor, bytes, &m_written);
        // A cancelled write is reported as the stop when one was really asked for; if
        // throwIfStopped returns, the error is reported below like any other.
        if (error == ECANCELED && m_stop)
            m_stop->throwIfStopped();
        if (error)
            throw zq::Error("Cannot write to standard output: " + errorText(error) + " (after " +
                            std::to_string(m_written) + " bytes; the rows there are incomplete)");
    }

private:
    int m_descriptor;
    const zq::ThreadStop* m_stop;
    std::optional<zq::platform::WakeableOutput> m_output;
    std::size_t m_written = 0;
};

/// Hands `write` on, with the tap hearing every piece first.
std::function<void(std::string_view)> tapped(const std::function<void(std::string_view)>& tap,
                                             std::function<void(std::string_view)> write) {
    if (!tap)
        return write;
    // The tap is held by reference and must outlive the returned function, while `write` is moved
    // into it. If the tap throws, the piece is not written.
    return [&tap, write = std::move(write)](std::string_view piece) {
        tap(piece);
        write(piece);
    };
}

/// The rows as CSV into `out`.
void produceCsv(const RowTarget& target, const RowProducer& produce,
                std::function<void(std::string_view)> out, bool byteOrderMark) {
    const auto& tap = target.tap;
    CsvWriter csv(std::move(out), byteOrderMark, std::size_t(1) << 20, target.csvFormulasRaw,
                  target.columns);
    TsvRowSplitter rows([&csv](const RowFields& fields) { csv.row(fields); });
    produce(tapped(tap, [&rows](std::string_view piece) { rows.write(piece); }));
    // The splitter may still hold a last row that had no line feed. It has to reach the CSV writer
    // before that writer empties its buffer.
    rows.finish();
    csv.finish();
}

/// TSV rows cut down to some columns, in their order: the rows joined by
/// line feeds, as they came, handed on in pieces.
class TsvProjector {
public:
    // Both arguments are kept by reference and must outlive the projector. The splitter's callback
    // holds `this`, so the object must also stay where it was built.
    TsvProjector(const std::function<void(std::string_view)>& out, const ExportColumns& columns)
        : m_out(out), m_columns(columns),
          m_rows([this](const RowFields& fields) { row(fields); }) {}

    void write(std::string_view piece) { m_rows.write(piece); }
    void finish() {
        m_rows.finish();
        if (!m_buffer.empty())
            m_out(m_buffer);
        m_buffer.clear();
    }

private:
    static constexpr std::size_t kPieceBytes = std::size_t(1) << 20;

    void row(const RowFields& fields) {
        // The splitter counts a row before handing it on, so the first row sees 1 here. Line feeds
        // go between rows and none follows the last.
        if (m_rows.rows() > 1)
            m_buffer.push_back('\n');
        // The choice sets the order as well: columns {2, 0} turn a row into its email, a tab and
        // its name.
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            if (i > 0)
                m_buffer.push_back('\t');
            m_buffer.append(fields[m_columns[i]]);
        }
        if (m_buffer.size() >= kPieceBytes) {
            // A piece ends after a whole row but before its line feed, which then opens the next
            // piece.
            m_out(m_buffer);
            m_buffer.clear();
        }
    }

    const std::function<void(std::string_view)>& m_out;
    const ExportColumns& m_columns;
    std::string m_buffer;
    TsvRowSplitter m_rows;
};

/// The workbook into the temporary file of `target.path`, which then
/// replaces it.
void writeXlsxFile(const RowTarget& target, const RowProducer& produce) {
    const QString& path = target.path;
    fillFileAtomically(path, [&](const zq::platform::FileHandle& file) {
        // The workbook's failures name the file.
        const auto failure = [&path](const zq::Error& e) {
            return zq::Error("Cannot write " + path.toStdString() + ": " + e.what());
        };
        // Optional so that the construction can sit inside the try block while the book outlives
        // it.
        std::optional<XlsxWriter> book;
        try {
            book.emplace(file, QFileInfo(path).absolutePath(), target.xlsxRowsPerSheet,
                         target.columns);
        } catch (const zq::Error& e) {
            throw failure(e);
        }
        // Just the calls to the book are wrapped, so an error from the producer or a row with a
        // wrong number of fields keeps its own words and is not put down to the file.
        TsvRowSplitter rows([&book, &failure](const RowFields& fields) {
            try {
                book->row(fields);
            } catch (const zq::Error& e) {
                throw failure(e);
            }
        });
        produce(tapped(target.tap, [&rows](std::string_view piece) { rows.write(piece); }));
        rows.finish();
        try {
            book->finish();
        } catch (const zq::Error& e) {
            throw failure(e);
        }
    }, target.stop);
}

} // namespace

QString formatName(ExportFormat format) {
    switch (format) {
    case ExportFormat::Tsv:
        return QStringLiteral("tsv");
    case ExportFormat::Csv:
        return QStringLiteral("csv");
    case ExportFormat::Xlsx:
        return QStringLiteral("xlsx");
    case ExportFormat::Ndjson:
        return QStringLiteral("ndjson");
    }
    return {};
}

// The match is exact and case-sensitive: "csv" is found, "CSV" gives nullopt.
std::optional<ExportFormat> parseExportFormat(const QString& name) {
    for (ExportFormat format :
         {ExportFormat::Tsv, ExportFormat::Csv, ExportFormat::Xlsx, ExportFormat::Ndjson})
        if (name == formatName(format))
            return format;
    return std::nullopt;
}

QString exportFileName(const QString& hostLabel, const QDate& date, ExportFormat format) {
    QString name = exportFileName(hostLabel, date);
    // What follows the last dot is replaced, so dots inside the host's part stay: "a.b.tsv"
    // becomes "a.b.xlsx". The name has to contain a dot, since without one nothing but the
    // format's name would be left.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return name.left(dot + 1) + formatName(format);
}

const RowFields& exportColumnNames() {
    // The order is the order of the fields in a TSV row, and a column number is an index into it.
    // The defaults in resolvedColumns and isEveryColumn, kColumnWidths and the switch in
    // NdjsonWriter::row follow the same order and must change with it.
    static const RowFields names{"name", "region", "email", "groups", "status"};
    return names;
}

ExportColumns resolvedColumns(const ExportColumns& columns) {
    if (!columns.empty())
        return columns;
    return {0, 1, 2, 3, 4};
}

// All five columns in another order, such as {1, 0, 2, 3, 4}, do not count, because the rows would
// have to be rewritten for them.
bool isEveryColumn(const ExportColumns& columns) {
    return columns.empty() || columns == ExportColumns{0, 1, 2, 3, 4};
}

std::optional<std::size_t> exportColumnIndex(std::string_view name) {
    const RowFields& names = exportColumnNames();
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::nullopt;
    return std::size_t(found - names.begin());
}

// Keeps the order given: "email, name" becomes {2, 0}. The first bad part ends the parsing with
// its reason in `error`, which is left alone on success. A comma at the end makes an empty part
// and is refused too.
std::optional<ExportColumns> parseExportColumns(const QString& list, QString& error) {
    const QString known = QStringLiteral("use name, region, email, groups or status, separated "
                                         "by commas");
    if (list.trimmed().isEmpty()) {
        error = "No columns in --columns: " + known;
        return std::nullopt;
    }
    ExportColumns columns;
    for (const QString& part : list.split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (name.isEmpty()) {
            error = "An empty column name in --columns \"" + list + "\": " + known;
            return std::nullopt;
        }
        const std::optional<std::size_t> column = exportColumnIndex(name.toStdString());
        if (!column) {
            error = "Unknown column \"" + name + "\" in --columns: " + known;
            return std::nullopt;
        }
        if (std::find(columns.begin(), columns.end(), *column) != columns.end()) {
            error = "The column \"" + name + "\" is twice in --columns";
            return std::nullopt;
        }
        columns.push_back(*column);
    }
    return columns;
}

std::string exportColumnList(const ExportColumns& columns, std::string_view separator) {
    std::string list;
    for (std::size_t column : resolvedColumns(columns)) {
        if (!list.empty())
            list.append(separator);
        list.append(exportColumnNames()[column]);
    }
    return list;
}

TsvRowSplitter::TsvRowSplitter(std::function<void(const RowFields&)> row) : m_row(std::move(row)) {}

// Pieces may be cut anywhere, even inside a field. A line that lies wholly in one piece is handed
// on without a copy; a line begun earlier is completed in m_pending first. After "a\tb" and then
// "\tc\td\te\nf", one row has gone out and "f" waits.
void TsvRowSplitter::write(std::string_view piece) {
    for (;;) {
        const std::size_t end = piece.find('\n');
        if (end == std::string_view::npos)
            break;
        if (m_pending.empty()) {
            line(piece.substr(0, end));
        } else {
            m_pending.append(piece.substr(0, end));
            line(m_pending);
            m_pending.clear();
        }
        piece.remove_prefix(end + 1);
    }
    m_pending.append(piece);
}

// Text that ended in a line feed leaves nothing pending, so it makes no additional empty row.
void TsvRowSplitter::finish() {
    if (!m_pending.empty()) {
        line(m_pending);
        m_pending.clear();
    }
}

// A row needs exactly four tabs; empty fields are fine, but an empty line is an error. The fields
// are views into `text`, which may be m_pending, so the callback must copy whatever it wants to
// keep after it returns.
void TsvRowSplitter::line(std::string_view text) {
    RowFields fields;
    std::size_t count = 0;
    for (;;) {
        const std::size_t tab = text.find('\t');
        if (count == fields.size() - 1 || tab == std::string_view::npos) {
            // Reached at the fifth field or when the tabs run out. Fewer than four tabs fail the
            // first test, a fifth tab fails the second. The row is not counted yet, hence the + 1
            // in the message.
            if (count != fields.size() - 1 || tab != std::string_view::npos)
                throw zq::Error("Row " + std::to_string(m_rows + 1) + " does not have five fields");
            fields[count] = text;
            break;
        }
        fields[count++] = text.substr(0, tab);
        text.remove_prefix(tab + 1);
    }
    ++m_rows;
    m_row(fields);
}

// A field with a comma, a quote or a line break is put in quotes and its own quotes are doubled:
// a"b becomes "a""b".
void appendCsvField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

namespace {

// One sign at most, then digits, then perhaps a point with digits after it: "-5" and "+1.25" pass,
// while "-", "5.", ".5" and "1e5" do not.
bool isPlainNumber(std::string_view value) {
    if (!value.empty() && (value.front() == '+' || value.front() == '-'))
        value.remove_prefix(1);
    const std::size_t point = value.find('.');
    const std::string_view whole = value.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return !whole.empty() && digits(whole) &&
           (point == std::string_view::npos || (!fraction.empty() && digits(fraction)));
}

} // namespace

// Looks past leading apostrophes at the first other character. A value such as '=1 counts as well,
// although it is harmless to a spreadsheet: written unchanged, it would read back through
// csvCellValue as =1.
bool csvValueLooksLikeFormula(std::string_view value) {
    const std::size_t apostrophes = value.find_first_not_of('\'');
    if (apostrophes == std::string_view::npos)
        return false;
    switch (value[apostrophes]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        break;
    default:
        return false;
    }
    // With no apostrophe in front, the "--" that stands for a missing email and plain signed
    // numbers such as -5 are left as they are.
    return apostrophes > 0 || !(value == "--" || isPlainNumber(value));
}

// The apostrophe is added before the quoting so that it ends up inside the quotes: =A1,B1 is
// written as "'=A1,B1". With `raw` the value gets the quoting alone.
void appendCsvCell(std::string& out, std::string_view value, bool raw) {
    if (raw || !csvValueLooksLikeFormula(value)) {
        appendCsvField(out, value);
        return;
    }
    std::string neutralised;
    neutralised.reserve(value.size() + 1);
    neutralised.push_back('\'');
    neutralised.append(value);
    appendCsvField(out, neutralised);
}

// Undoes the apostrophe of appendCsvCell, on a cell whose CSV quotes are already gone: '=1 gives
// =1 and ''=1 gives '=1, while 'abc keeps its apostrophe because none was added to it. Cells
// written raw must not go through here.
std::string_view csvCellValue(std::string_view cell) {
    if (!cell.empty() && cell.front() == '\'' && csvValueLooksLikeFormula(cell.substr(1)))
        cell.remove_prefix(1);
    return cell;
}

CsvWriter::CsvWriter(std::function<void(std::string_view)> out, bool byteOrderMark,
                     std::size_t pieceBytes, bool formulasRaw, const ExportColumns& columns)
    : m_out(std::move(out)), m_pieceBytes(pieceBytes), m_byteOrderMark(byteOrderMark),
      m_formulasRaw(formulasRaw), m_columns(resolvedColumns(columns)) {
    // The buffer is emptied after the row that reaches pieceBytes, so it runs over by part of a
    // row; the spare room usually spares it from growing then.
    m_buffer.reserve(pieceBytes + 4096);
}

// Runs at the first row, or in finish() when there was none, so an export without users still gets
// its header line.
void CsvWriter::start() {
    m_started = true;
    if (m_byteOrderMark)
        m_buffer.append(kByteOrderMark);
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            m_buffer.push_back(',');
        appendCsvField(m_buffer, exportColumnNames()[m_columns[i]]);
    }
    m_buffer.append("\r\n");
}

void CsvWriter::row(const RowFields& fields) {
    if (!m_started)
        start();
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            m_buffer.push_back(',');
        appendCsvCell(m_buffer, fields[m_columns[i]], m_formulasRaw);
    }
    m_buffer.append("\r\n");
    if (m_buffer.size() >= m_pieceBytes) {
        // `out` gets a view of the buffer, which is cleared right after; it has to be done with
        // the bytes when it returns.
        m_out(m_buffer);
        m_buffer.clear();
    }
}

void CsvWriter::finish() {
    if (!m_started)
        start();
    if (!m_buffer.empty())
        m_out(m_buffer);
    m_buffer.clear();
}

// The sheets and the format belong to the library's workbook and go when it is freed, so `sheet`
// and `bold` are never freed by themselves.
struct XlsxWriter::Workbook {
    QByteArray path;
    QByteArray temporaryFolder; ///< lives as long as the workbook, which points into it
    lxw_workbook* book = nullptr;
    lxw_worksheet* sheet = nullptr;
    lxw_format* bold = nullptr;

    Workbook() = default;
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;
    /// A workbook not closed is given up.
    ~Workbook() {
        if (book)
            lxw_workbook_free(book);
    }
};

namespace {

/// The width of each column, in characters.
constexpr std::array<double, 5> kColumnWidths{32, 12, 36, 48, 10};

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Writes four hexadecimal digits, the highest first: 0x1F becomes _x001F_. Higher bits would be
// lost, so `c` must not exceed 0xFFFF.
void appendEscape(std::string& out, char32_t c) {
    static const char kHex[] = "0123456789ABCDEF";
    out.append("_x");
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(c >> shift) & 0xF]);
    out.push_back('_');
}

/// The length of the UTF-8 sequence at the start of `bytes`, or 0 when it is
/// not a well-formed one (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t utf8SequenceLength(std::string_view bytes, char32_t& c) {
    // `bytes` must not be empty, as the first byte is read unchecked. `c` holds a character only
    // when the result is not 0.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 could only begin overlong forms and bytes from 0xF5 lie past the last
    // character, so they are refused by the lead byte alone. ASCII gives 0 too; the caller deals
    // with it before.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // The minimum catches the overlong forms that the lead byte lets through, such as E0 80 80,
    // which decodes to 0.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

namespace internal {

// Fills `out` with the escaped text and returns the length of the original in UTF-16 units. An
// escape counts as the one character it stands for: "a" and the control character 1 become
// a_x0001_ and count 2. A literal _x0041_ is written as _x005F_x0041_, so that it reads back as
// itself and not as "A".
std::size_t assignCellText(std::string& out, std::string_view value) {
    out.clear();
    out.reserve(value.size());
    std::size_t units = 0;
    for (std::size_t i = 0; i < value.size();) {
        const char byte = value[i];
        const auto code = static_cast<unsigned char>(byte);
        ++units;
        if (code < 0x80) {
            // Tab and line feed are plain text in the XML; every other
            // control character, NUL and CR (which a reader turns into a
            // line feed) too, goes as "_xHHHH_".
            if (code < 0x20 && byte != '\t' && byte != '\n') {
                appendEscape(out, code);
            } else if (byte == '_' && i + 7 <= value.size() && value[i + 1] == 'x' &&
                       value[i + 6] == '_' && isHexDigit(value[i + 2]) &&
                       isHexDigit(value[i + 3]) && isHexDigit(value[i + 4]) &&
                       isHexDigit(value[i + 5])) {
                // A text that reads as an escape keeps its own "_".
                appendEscape(out, '_');
            } else {
                out.push_back(byte);
            }
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = utf8SequenceLength(value.substr(i), c);
        if (length == 0) {
            // Not UTF-8: the replacement character, as a reader of the
            // bytes would show them.
            out.append("\xEF\xBF\xBD");
            // Just one byte is passed over, so a well-formed sequence right after a broken one is
            // still recognised; each bad byte gets its own replacement.
            ++i;
            continue;
        }
        // These two are valid UTF-8 but not allowed in XML 1.0, so they are escaped as well.
        if (c == 0xFFFE || c == 0xFFFF)
            appendEscape(out, c);
        else
            out.append(value.substr(i, length));
        if (c > 0xFFFF)
            ++units; // a surrogate pair in a spreadsheet's own count
        i += length;
    }
    return units;
}

} // namespace internal

namespace {

std::string xlsxError(lxw_error error) {
    return lxw_strerror(error);
}

} // namespace

// The row limit is held between 1 and kMaxRowsPerSheet, so 0 does not lead to sheets without room
// for a row. When a step here throws, m_book frees whatever was begun.
XlsxWriter::XlsxWriter(const zq::platform::FileHandle& file, const QString& temporaryFolder,
                       std::size_t rowsPerSheet, const ExportColumns& columns)
    : m_book(std::make_unique<Workbook>()),
      m_rowsPerSheet(std::max<std::size_t>(1, std::min(rowsPerSheet, kMaxRowsPerSheet))),
      m_columns(resolvedColumns(columns)) {
    // The library opens the workbook's file by a name when it is closed:
    // one that reaches this open file, not a name in a folder that another
    // could change meanwhile.
    m_book->path = QByteArray::fromStdString(zq::platform::nameOfOpenFile(file));
    if (m_book->path.isEmpty())
        throw zq::Error("the workbook library cannot reach the file (it needs /proc/self/fd)");
    // The rows wait in temporary files until the workbook is closed; beside
    // the workbook rather than in a /tmp that may be memory.
    m_book->temporaryFolder = QFile::encodeName(temporaryFolder);
    lxw_workbook_options options{};
    // In this mode the library keeps just the current row in memory, so cells have to be written
    // row by row from the top; a row already left cannot be filled in later.
    options.constant_memory = LXW_TRUE;
    // The library keeps this pointer, so the folder's name is held in Workbook beside the book and
    // not in a local.
    options.tmpdir = m_book->temporaryFolder.data();
    options.use_zip64 = LXW_FALSE;
    m_book->book = workbook_new_opt(m_book->path.constData(), &options);
    if (!m_book->book)
        throw zq::Error("cannot start the workbook");
    m_book->bold = workbook_add_format(m_book->book);
    format_set_bold(m_book->bold);
    newSheet();
}

// Defined here and not in the header because destroying the unique_ptr needs the complete Workbook
// type.
XlsxWriter::~XlsxWriter() = default;

// Sheet names in a workbook must differ, hence the number from the second on: "ZELV users", then
// "ZELV users (2)".
void XlsxWriter::newSheet() {
    ++m_sheets;
    const std::string name =
        m_sheets == 1 ? std::string("ZELV users") : "ZELV users (" + std::to_string(m_sheets) + ")";
    m_book->sheet = workbook_add_worksheet(m_book->book, name.c_str());
    if (!m_book->sheet)
        throw zq::Error("cannot add the sheet " + name);
    m_sheetRows = 0;
    lxw_worksheet* sheet = m_book->sheet;
    for (lxw_col_t column = 0; column < m_columns.size(); ++column)
        worksheet_set_column(sheet, column, column, kColumnWidths[m_columns[column]], nullptr);
    // Keeps the header row in view while the rows scroll.
    worksheet_freeze_panes(sheet, 1, 0);
    for (lxw_col_t column = 0; column < m_columns.size(); ++column) {
        const std::string text(exportColumnNames()[m_columns[column]]);
        worksheet_write_string(sheet, 0, column, text.c_str(), m_book->bold);
    }
}

// The filter spans the header in row 0 to the last data row, whose index equals m_sheetRows. It
// needs the final count, so it is set when the sheet is full or the book ends, before
// m_book->sheet moves on.
void XlsxWriter::closeSheet() {
    worksheet_autofilter(m_book->sheet, 0, 0, lxw_row_t(m_sheetRows),
                         lxw_col_t(m_columns.size() - 1));
}

void XlsxWriter::row(const RowFields& fields) {
    // The next sheet starts when a further row comes, not when the last place is filled. With a
    // limit of 2, two rows leave one sheet and a third opens the second.
    if (m_sheetRows == m_rowsPerSheet) {
        closeSheet();
        newSheet();
    }
    ++m_rows;
    // Counted before writing, so the number is also the row's index: the first row goes to index
    // 1, below the header.
    ++m_sheetRows;
    std::string text;
    for (lxw_col_t column = 0; column < m_columns.size(); ++column) {
        const std::size_t field = m_columns[column];
        // The library takes texts that end in a null character: NUL is
        // escaped like the other control characters, so none is left inside.
        const std::size_t units = internal::assignCellText(text, fields[field]);
        const auto tooLong = [&](const std::string& why) {
            return zq::Error("the " + std::string(exportColumnNames()[field]) + " of row " +
                             std::to_string(m_rows) + " is longer than " + why);
        };
        // The original length is checked first, as it can be told in terms of the user's own text.
        // A text that passes can still be too long once escaped: each control character grows from
        // 1 to 7 characters.
        if (units > kMaxCellCharacters)
            throw tooLong("the " + std::to_string(kMaxCellCharacters) +
                          " characters a spreadsheet cell holds");
        const lxw_error error = worksheet_write_string(m_book->sheet, lxw_row_t(m_sheetRows),
                                                       column, text.c_str(), nullptr);
        // The library counts the characters of the escaped text.
        if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED)
            throw tooLong("a workbook can hold with its control characters written as "
                          "_xHHHH_ (" +
                          std::to_string(kMaxCellCharacters) + " characters in all)");
        if (error != LXW_NO_ERROR)
            throw zq::Error(xlsxError(error));
    }
}

void XlsxWriter::finish() {
    closeSheet();
    // The pointer is taken out first so that ~Workbook does not free the book again, even when the
    // error below throws. No row may be added after this.
    lxw_workbook* book = std::exchange(m_book->book, nullptr);
    // Closing frees the workbook, whatever the outcome.
    const lxw_error error = workbook_close(book);
    if (error != LXW_NO_ERROR)
        throw zq::Error(xlsxError(error));
}

// An empty path means the descriptor. The producer is run at most once; for a format that cannot
// be written to the target, the error comes before it starts.
void writeExportRows(const RowTarget& target, const RowProducer& produce) {
    if (target.format == ExportFormat::Tsv && !isEveryColumn(target.columns)) {
        // The tap hears the whole rows; the file or descriptor the chosen
        // columns of them.
        RowTarget whole = target;
        whole.tap = nullptr;
        // An empty list means all columns, so the inner call does not come back into this branch.
        // It still does the file replacement, or the closing line feed on a descriptor, for the
        // projected rows.
        whole.columns.clear();
        writeExportRows(whole, [&target, &produce](const std::function<void(std::string_view)>& write) {
            TsvProjector projector(write, target.columns);
            produce(tapped(target.tap, [&projector](std::string_view piece) { projector.write(piece); }));
            projector.finish();
        });
        return;
    }
    if (target.path.isEmpty()) {
        DescriptorSink sink(target.descriptor, target.stop);
        const auto out = [&sink](std::string_view bytes) { sink.write(bytes); };
        switch (target.format) {
        case ExportFormat::Tsv: {
            // Each row a whole line: a reader that goes by lines gets the last one too.
            bool any = false;
            produce(tapped(target.tap, [&](std::string_view piece) {
                // An export without rows writes nothing at all, not even the closing line feed.
                any |= !piece.empty();
                out(piece);
            }));
            if (any)
                out("\n");
            return;
        }
        case ExportFormat::Csv:
            // The byte order mark is left out on a descriptor and put at the head of a file, where
            // it tells a spreadsheet that the text is UTF-8.
            produceCsv(target, produce, out, false);
            return;
        case ExportFormat::Xlsx:
            throw zq::Error("A workbook (xlsx) cannot be written to standard output");
        case ExportFormat::Ndjson:
            throw zq::Error(kNdjsonNeedsRecords);
        }
        return;
    }
    switch (target.format) {
    case ExportFormat::Tsv:
        writeFileAtomically(
            target.path,
            [&](const std::function<void(std::string_view)>& write) {
                produce(tapped(target.tap, write));
            },
            target.stop);
        return;
    case ExportFormat::Csv:
        writeFileAtomically(
            target.path,
            [&](const std::function<void(std::string_view)>& write) {
                produceCsv(target, produce, write, true);
            },
            target.stop);
        return;
    case ExportFormat::Xlsx:
        writeXlsxFile(target, produce);
        return;
    case ExportFormat::Ndjson:
        throw zq::Error(kNdjsonNeedsRecords);
    }
}

// Adds no line end; the caller joins the rows. A missing email becomes "--" and the groups are
// joined by a comma and a space, so groups a and b give the field "a, b".
void appendTsvRow(std::string& out, const ExportRecord& record) {
    out.append(record.name);
    out.push_back('\t');
    out.append(record.region);
    out.push_back('\t');
    out.append(record.email ? *record.email : std::string_view("--"));
    out.push_back('\t');
    for (std::size_t i = 0; i < record.groups.size(); ++i) {
        if (i > 0)
            out.append(", ");
        out.append(record.groups[i]);
    }
    out.push_back('\t');
    out.append(record.status);
}

NdjsonWriter::NdjsonWriter(std::function<void(std::string_view)> out, std::size_t pieceBytes,
                           const ExportColumns& columns)
    : m_out(std::move(out)), m_pieceBytes(pieceBytes), m_columns(resolvedColumns(columns)) {
    m_buffer.reserve(pieceBytes + 4096);
}

void NdjsonWriter::row(const ExportRecord& record) {
    using zq::json::appendQuoted;
    m_buffer.push_back('{');
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        const std::size_t column = m_columns[i];
        if (i > 0)
            m_buffer.push_back(',');
        appendQuoted(m_buffer, exportColumnNames()[column]);
        m_buffer.push_back(':');
        // The numbers are indexes into exportColumnNames; the default is the fifth column, the
        // status.
        switch (column) {
        case 0:
            appendQuoted(m_buffer, record.name);
            break;
        case 1:
            appendQuoted(m_buffer, record.region);
            break;
        case 2:
            // A missing email is a JSON null here, not the "--" of the text formats, and a user
            // without groups gets an empty array.
            if (record.email)
                appendQuoted(m_buffer, *record.email);
            else
                m_buffer.append("null");
            break;
        case 3:
            m_buffer.push_back('[');
            for (std::size_t g = 0; g < record.groups.size(); ++g) {
                if (g > 0)
                    m_buffer.push_back(',');
                appendQuoted(m_buffer, record.groups[g]);
            }
            m_buffer.push_back(']');
            break;
        default:
            appendQuoted(m_buffer, record.status);
            break;
        }
    }
    // Unlike the TSV rows, each object ends in its own line feed, the last one too. Without
    // records the output stays empty.
    m_buffer.append("}\n");
    if (m_buffer.size() >= m_pieceBytes) {
        m_out(m_buffer);
        m_buffer.clear();
    }
}

void NdjsonWriter::finish() {
    if (!m_buffer.empty())
        m_out(m_buffer);
    m_buffer.clear();
}

namespace {

/// Records as TSV text, rows joined by line feeds, handed on in pieces.
class TsvFromRecords {
public:
    // `out` is kept by reference and must outlive this object.
    explicit TsvFromRecords(const std::function<void(std::string_view)>& out,
                            std::size_t pieceBytes = std::size_t(1) << 20)
        : m_out(out), m_pieceBytes(pieceBytes) {
        m_buffer.reserve(pieceBytes + 4096);
    }

    void row(const ExportRecord& record) {
        if (m_rows++ > 0)
            m_buffer.push_back('\n');
        appendTsvRow(m_buffer, record);
        if (m_buffer.size() >= m_pieceBytes) {
            m_out(m_buffer);
            m_buffer.clear();
        }
    }

    void finish() {
        if (!m_buffer.empty())
            m_out(m_buffer);
        m_buffer.clear();
    }

private:
    const std::function<void(std::string_view)>& m_out;
    std::string m_buffer;
    std::size_t m_pieceBytes;
    std::size_t m_rows = 0;
};

/// The records as ndjson into `out`, the tap hearing them as TSV.
void produceNdjson(const RowTarget& target, const RecordProducer& produce,
                   std::function<void(std::string_view)> out) {
    NdjsonWriter json(std::move(out), std::size_t(1) << 20, target.columns);
    if (!target.tap) {
        produce([&json](const ExportRecord& record) { json.row(record); });
        json.finish();
        return;
    }
    // The tap's text is built from the whole record, while the JSON holds the chosen columns.
    // Without a tap that work is skipped above.
    TsvFromRecords tap(target.tap);
    produce([&json, &tap](const ExportRecord& record) {
        tap.row(record);
        json.row(record);
    });
    // Both buffers can still hold rows here; a missing finish would cut off the end of what the
    // tap hears or of the output.
    tap.finish();
    json.finish();
}

} // namespace

// For the other formats the records pass through TSV text, so their values must not contain tabs
// or line feeds: the CSV and workbook paths split that text again, and a stray tab makes a sixth
// field, which ends the export with an error. The tap is served by writeExportRows then, and by
// produceNdjson otherwise.
void writeExportRecords(const RowTarget& target, const RecordProducer& produce) {
    if (target.format != ExportFormat::Ndjson) {
        writeExportRows(target, [&produce](const std::function<void(std::string_view)>& write) {
            TsvFromRecords rows(write);
            produce([&rows](const ExportRecord& record) { rows.row(record); });
            rows.finish();
        });
        return;
    }
    if (target.path.isEmpty()) {
        DescriptorSink sink(target.descriptor, target.stop);
        produceNdjson(target, produce, [&sink](std::string_view bytes) { sink.write(bytes); });
        return;
    }
    writeFileAtomically(
        target.path,
        [&](const std::function<void(std::string_view)>& write) {
            produceNdjson(target, produce, write);
        },
        target.stop);
}

} // namespace zelv
