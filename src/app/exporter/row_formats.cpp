#include "app/exporter/row_formats.h"

#include "app/exporter/export_file.h"
#include "core/background.h"
#include "core/errors.h"
#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <xlsxwriter.h>

namespace zelv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string errorText(int error) {
    return std::strerror(error);
}

/// Writes everything to a descriptor, counting the bytes that went; a stop
/// ends a wait for a reader that does not read.
class DescriptorSink {
public:
    DescriptorSink(int descriptor, const zq::ThreadStop* stop) : m_descriptor(descriptor), m_stop(stop) {
        if (stop)
            m_output.emplace(descriptor, stop->wakeUp());
    }

    void write(std::string_view bytes) {
        const int error = m_output ? m_output->writeAll(bytes, &m_written)
                                   : zq::platform::writeAll(m_descriptor, bytes, &m_written);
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

void throwIfStopped(const zq::ThreadStop* stop) {
    if (stop)
        stop->throwIfStopped();
}

/// Hands `write` on, with the tap hearing every piece first.
std::function<void(std::string_view)> tapped(const std::function<void(std::string_view)>& tap,
                                             std::function<void(std::string_view)> write) {
    if (!tap)
        return write;
    return [&tap, write = std::move(write)](std::string_view piece) {
        tap(piece);
        write(piece);
    };
}

/// The rows as CSV into `out`.
void produceCsv(const RowProducer& produce, const std::function<void(std::string_view)>& tap,
                std::function<void(std::string_view)> out, bool byteOrderMark) {
    CsvWriter csv(std::move(out), byteOrderMark);
    TsvRowSplitter rows([&csv](const RowFields& fields) { csv.row(fields); });
    produce(tapped(tap, [&rows](std::string_view piece) { rows.write(piece); }));
    rows.finish();
    csv.finish();
}

/// The workbook under a temporary name in the folder of `path`, which then
/// replaces `path`.
void writeXlsxFile(const RowTarget& target, const RowProducer& produce) {
    const QString& path = target.path;
    const QFileInfo info(path);
    // Removed when it goes, unless it was renamed to `path` by then.
    QTemporaryFile temporary(info.absoluteDir().filePath(QStringLiteral(".") + info.fileName() +
                                                         QStringLiteral(".XXXXXX")));
    if (!temporary.open())
        throw zq::Error("Cannot write " + path.toStdString() + ": " +
                        temporary.errorString().toStdString());
    const QString temporaryPath = temporary.fileName();
    temporary.close();
    // The workbook is written at the end, in one go that can take seconds;
    // an end signal meanwhile removes what there is of it.
    const zq::platform::RemoveOnEndSignal removal(QFile::encodeName(temporaryPath).toStdString());
    {
        // The workbook's failures name the file, not its temporary name.
        const auto failure = [&path](const zq::Error& e) {
            return zq::Error("Cannot write " + path.toStdString() + ": " + e.what());
        };
        std::optional<XlsxWriter> book;
        try {
            book.emplace(temporaryPath, target.xlsxRowsPerSheet);
        } catch (const zq::Error& e) {
            throw failure(e);
        }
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
    }
    // A stop while the workbook was closed: it does not replace the file.
    throwIfStopped(target.stop);
    const QByteArray from = QFile::encodeName(temporaryPath);
    const QByteArray to = QFile::encodeName(path);
    // On the disk before it takes the place of the earlier file.
    if (const int error = zq::platform::syncToDisk(from.constData()))
        throw zq::Error("Cannot write " + path.toStdString() + ": " + errorText(error));
    throwIfStopped(target.stop);
    if (std::rename(from.constData(), to.constData()) != 0)
        throw zq::Error("Cannot write " + path.toStdString() + ": " + errorText(errno));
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
    }
    return {};
}

std::optional<ExportFormat> parseExportFormat(const QString& name) {
    for (ExportFormat format : {ExportFormat::Tsv, ExportFormat::Csv, ExportFormat::Xlsx})
        if (name == formatName(format))
            return format;
    return std::nullopt;
}

QString exportFileName(const QString& hostLabel, const QDate& date, ExportFormat format) {
    QString name = exportFileName(hostLabel, date);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return name.left(dot + 1) + formatName(format);
}

const RowFields& exportColumnNames() {
    static const RowFields names{"name", "region", "email", "groups", "status"};
    return names;
}

TsvRowSplitter::TsvRowSplitter(std::function<void(const RowFields&)> row) : m_row(std::move(row)) {}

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

void TsvRowSplitter::finish() {
    if (!m_pending.empty()) {
        line(m_pending);
        m_pending.clear();
    }
}

void TsvRowSplitter::line(std::string_view text) {
    RowFields fields;
    std::size_t count = 0;
    for (;;) {
        const std::size_t tab = text.find('\t');
        if (count == fields.size() - 1 || tab == std::string_view::npos) {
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

CsvWriter::CsvWriter(std::function<void(std::string_view)> out, bool byteOrderMark,
                     std::size_t pieceBytes)
    : m_out(std::move(out)), m_pieceBytes(pieceBytes), m_byteOrderMark(byteOrderMark) {
    m_buffer.reserve(pieceBytes + 4096);
}

void CsvWriter::start() {
    m_started = true;
    if (m_byteOrderMark)
        m_buffer.append(kByteOrderMark);
    row(exportColumnNames());
}

void CsvWriter::row(const RowFields& fields) {
    if (!m_started)
        start();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            m_buffer.push_back(',');
        appendCsvField(m_buffer, fields[i]);
    }
    m_buffer.append("\r\n");
    if (m_buffer.size() >= m_pieceBytes) {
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

/// The text of a cell: a spreadsheet reads "_xHHHH_" as the character HHHH
/// (that is how the library writes control characters), so such a sequence
/// that is part of the value gets its "_" written as "_x005F_".
void assignCellText(std::string& out, std::string_view value) {
    out.clear();
    std::size_t at = 0;
    for (std::size_t i = value.find("_x"); i != std::string_view::npos;
         i = value.find("_x", i + 1)) {
        if (i + 7 > value.size() || value[i + 6] != '_' || !isHexDigit(value[i + 2]) ||
            !isHexDigit(value[i + 3]) || !isHexDigit(value[i + 4]) || !isHexDigit(value[i + 5]))
            continue;
        out.append(value.substr(at, i - at));
        out.append("_x005F");
        at = i;
    }
    out.append(value.substr(at));
}

std::string xlsxError(lxw_error error) {
    return lxw_strerror(error);
}

} // namespace

XlsxWriter::XlsxWriter(const QString& path, std::size_t rowsPerSheet)
    : m_book(std::make_unique<Workbook>()), m_path(path),
      m_rowsPerSheet(std::max<std::size_t>(1, std::min(rowsPerSheet, kMaxRowsPerSheet))) {
    m_book->path = QFile::encodeName(path);
    // The rows wait in temporary files until the workbook is closed; beside
    // the workbook rather than in a /tmp that may be memory.
    m_book->temporaryFolder = QFile::encodeName(QFileInfo(path).absolutePath());
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = m_book->temporaryFolder.data();
    options.use_zip64 = LXW_FALSE;
    m_book->book = workbook_new_opt(m_book->path.constData(), &options);
    if (!m_book->book)
        throw zq::Error("cannot start the workbook");
    m_book->bold = workbook_add_format(m_book->book);
    format_set_bold(m_book->bold);
    newSheet();
}

XlsxWriter::~XlsxWriter() = default;

void XlsxWriter::newSheet() {
    ++m_sheets;
    const std::string name =
        m_sheets == 1 ? std::string("ZELV users") : "ZELV users (" + std::to_string(m_sheets) + ")";
    m_book->sheet = workbook_add_worksheet(m_book->book, name.c_str());
    if (!m_book->sheet)
        throw zq::Error("cannot add the sheet " + name);
    m_sheetRows = 0;
    lxw_worksheet* sheet = m_book->sheet;
    for (lxw_col_t column = 0; column < kColumnWidths.size(); ++column)
        worksheet_set_column(sheet, column, column, kColumnWidths[column], nullptr);
    worksheet_freeze_panes(sheet, 1, 0);
    const RowFields& header = exportColumnNames();
    for (lxw_col_t column = 0; column < header.size(); ++column) {
        const std::string text(header[column]);
        worksheet_write_string(sheet, 0, column, text.c_str(), m_book->bold);
    }
}

void XlsxWriter::closeSheet() {
    worksheet_autofilter(m_book->sheet, 0, 0, lxw_row_t(m_sheetRows), lxw_col_t(4));
}

void XlsxWriter::row(const RowFields& fields) {
    if (m_sheetRows == m_rowsPerSheet) {
        closeSheet();
        newSheet();
    }
    ++m_rows;
    ++m_sheetRows;
    std::string text;
    for (lxw_col_t column = 0; column < fields.size(); ++column) {
        // The library takes texts that end in a null character.
        assignCellText(text, fields[column]);
        const lxw_error error = worksheet_write_string(m_book->sheet, lxw_row_t(m_sheetRows),
                                                       column, text.c_str(), nullptr);
        if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED)
            throw zq::Error("the " + std::string(exportColumnNames()[column]) + " of row " +
                            std::to_string(m_rows) + " is longer than the " +
                            std::to_string(kMaxCellCharacters) +
                            " characters a spreadsheet cell holds");
        if (error != LXW_NO_ERROR)
            throw zq::Error(xlsxError(error));
    }
}

void XlsxWriter::finish() {
    closeSheet();
    lxw_workbook* book = std::exchange(m_book->book, nullptr);
    // Closing frees the workbook, whatever the outcome.
    const lxw_error error = workbook_close(book);
    if (error != LXW_NO_ERROR)
        throw zq::Error(xlsxError(error));
}

void writeExportRows(const RowTarget& target, const RowProducer& produce) {
    if (target.path.isEmpty()) {
        DescriptorSink sink(target.descriptor, target.stop);
        const auto out = [&sink](std::string_view bytes) { sink.write(bytes); };
        switch (target.format) {
        case ExportFormat::Tsv: {
            // Each row a whole line: a reader that goes by lines gets the last one too.
            bool any = false;
            produce(tapped(target.tap, [&](std::string_view piece) {
                any |= !piece.empty();
                out(piece);
            }));
            if (any)
                out("\n");
            return;
        }
        case ExportFormat::Csv:
            produceCsv(produce, target.tap, out, false);
            return;
        case ExportFormat::Xlsx:
            throw zq::Error("A workbook (xlsx) cannot be written to standard output");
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
                produceCsv(produce, target.tap, write, true);
            },
            target.stop);
        return;
    case ExportFormat::Xlsx:
        writeXlsxFile(target, produce);
        return;
    }
}

} // namespace zelv
