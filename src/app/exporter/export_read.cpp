// Reading an earlier export for a comparison: a TSV, CSV or XLSX file of
// this program, known by its content, read with bounds on what it can make
// the reader hold.

#include "app/exporter/export_compare.h"
#include "app/exporter/row_formats.h"
#include "core/errors.h"
#include "core/json_parser.h"
#include "core/limits.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QXmlStreamReader>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace zelv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kCsvHeader = "name,region,email,groups,status";
constexpr std::string_view kZipMagic = "PK\x03\x04";

std::string prefix(const QString& source) {
    return source.isEmpty() ? std::string() : source.toStdString() + ": ";
}

/// What a file that is none of the formats is told.
zq::Error notAnExport(const QString& source, const std::string& what) {
    return zq::Error(
        (source.isEmpty() ? std::string("the earlier export") : source.toStdString()) +
        " is not an export of this program (" + what +
        "): expected a TSV file (five fields separated by tabs), a CSV file with the header row " +
        std::string(kCsvHeader) + " or an XLSX workbook");
}

std::string mib(std::int64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

/// A field of a CSV or XLSX export as a TSV field: no tab or line break can
/// be in one, since the rows are made from TSV.
bool isTsvField(std::string_view field) {
    return field.find_first_of("\t\r\n") == std::string_view::npos;
}

std::int64_t rowBytesLimit();

/// "one" to "five", as the counts of fields are told.
std::string countWord(std::size_t n) {
    static const char* const kWords[] = {"no", "one", "two", "three", "four", "five"};
    return n < std::size(kWords) ? kWords[n] : std::to_string(n);
}

/// The columns a header row names, in its order, or nullopt when it is not
/// one: at least one name, each that of a column, none twice.
template <class Fields> std::optional<ExportColumns> headerColumns(const Fields& fields) {
    ExportColumns columns;
    for (const auto& field : fields) {
        const std::optional<std::size_t> column = exportColumnIndex(field);
        if (!column || std::find(columns.begin(), columns.end(), *column) != columns.end())
            return std::nullopt;
        columns.push_back(*column);
    }
    if (columns.empty())
        return std::nullopt;
    return columns;
}

/// The columns of a header line, its names separated by `separator`. A
/// line of more than five names is none, however long it is.
std::optional<ExportColumns> headerLineColumns(std::string_view line, char separator) {
    std::vector<std::string_view> names;
    for (;;) {
        const std::size_t end = line.find(separator);
        if (names.size() == exportColumnNames().size())
            return std::nullopt;
        names.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end + 1);
    }
    return headerColumns(names);
}

/// Gathers rows given as fields into the TSV text of ExportRows, up to a
/// bound: a workbook's shared texts can make rows far larger than the file.
class TsvBuilder {
public:
    explicit TsvBuilder(const QString& source) : m_source(source), m_left(rowBytesLimit()) {}

    /// A row in the order of `columns`: the fields of the columns it lacks
    /// empty.
    void row(std::vector<std::string>& fields, const ExportColumns& columns) {
        std::array<std::string, 5> all;
        for (std::size_t k = 0; k < columns.size(); ++k)
            all[columns[k]] = std::move(fields[k]);
        row(all);
    }

    void row(const std::array<std::string, 5>& fields) {
        m_line.clear();
        if (m_rows > 0)
            m_line.push_back('\n');
        for (std::size_t n = 0; n < fields.size(); ++n) {
            if (n > 0)
                m_line.push_back('\t');
            m_line.append(fields[n]);
        }
        m_left -= std::int64_t(m_line.size());
        if (m_left < 0)
            throw zq::Error(prefix(m_source) + "an earlier export whose rows are larger than " +
                            mib(rowBytesLimit()));
        m_collector.write(m_line);
        ++m_rows;
    }
    ExportRows take() { return m_collector.take(m_source); }

private:
    const QString& m_source;
    std::int64_t m_left;
    RowCollector m_collector;
    std::string m_line;
    std::size_t m_rows = 0;
};

// ---------------------------------------------------------------- CSV ----

/// The writer's mark of a cell kept from being read as a formula: an
/// apostrophe before one of these.
bool isNeutralised(std::string_view field) {
    return field.size() >= 2 && field[0] == '\'' &&
           std::string_view("=+-@\t\r").find(field[1]) != std::string_view::npos;
}

// ---------------------------------------------------------------- XLSX ---

std::int64_t g_unpackLimit = zq::limits::kMaxWorkbookUnpackedBytes;
std::int64_t g_rowBytesLimit = zq::limits::kMaxEarlierExportBytes;

std::int64_t rowBytesLimit() {
    return g_rowBytesLimit;
}

/// The bytes read out of a workbook's parts so far, against their bound.
struct UnpackBudget {
    std::int64_t limit = g_unpackLimit;
    std::int64_t left = limit;
};

/// One part of a workbook, read as XML as it is unpacked, in pieces.
class PartReader {
public:
    PartReader(zip_t* archive, zip_int64_t index, std::string name, UnpackBudget& budget,
               const QString& source)
        : m_name(std::move(name)), m_budget(budget), m_source(source) {
        m_file = zip_fopen_index(archive, zip_uint64_t(index), 0);
        if (!m_file)
            throw fail(zip_strerror(archive));
    }
    ~PartReader() {
        if (m_file)
            zip_fclose(m_file);
    }
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    /// The next token; throws for XML that is not well-formed, a document
    /// type declaration (no entities are taken from a workbook) or a part
    /// beyond the budget.
    QXmlStreamReader::TokenType next() {
        for (;;) {
            const QXmlStreamReader::TokenType token = m_xml.readNext();
            if (token == QXmlStreamReader::DTD)
                throw fail("a document type declaration");
            if (token != QXmlStreamReader::Invalid)
                return token;
            if (m_xml.error() != QXmlStreamReader::PrematureEndOfDocumentError || m_ended)
                throw fail("not well-formed XML: " + m_xml.errorString().toStdString());
            feed();
        }
    }
    QXmlStreamReader& xml() { return m_xml; }
    zq::Error fail(const std::string& what) const {
        return notAnExport(m_source, "its part " + m_name + ": " + what);
    }

private:
    void feed() {
        QByteArray piece(64 * 1024, Qt::Uninitialized);
        const zip_int64_t n = zip_fread(m_file, piece.data(), zip_uint64_t(piece.size()));
        if (n < 0)
            throw fail(zip_file_strerror(m_file));
        if (n == 0) {
            m_ended = true;
            // Lets the reader tell a document cut short.
            m_xml.addData(QByteArray());
            return;
        }
        m_budget.left -= n;
        if (m_budget.left < 0)
            throw zq::Error(prefix(m_source) + "a workbook whose parts unpack to more than " +
                            mib(m_budget.limit));
        piece.resize(qsizetype(n));
        m_xml.addData(piece);
    }

    zip_file_t* m_file = nullptr;
    std::string m_name;
    UnpackBudget& m_budget;
    const QString& m_source;
    QXmlStreamReader m_xml;
    bool m_ended = false;
};

/// The most UTF-16 units of a cell's text as the workbook keeps it: what a
/// cell holds, each written as an escape "_xHHHH_" at the most.
constexpr qsizetype kMaxCellText = 7 * qsizetype(XlsxWriter::kMaxCellCharacters);

/// The text of a cell as the format keeps it, decoded: "_xHHHH_" stands for
/// the UTF-16 unit HHHH (a pair of them for a character beyond the BMP; a
/// lone half is U+FFFD).
std::string decodeCellText(QStringView text) {
    if (!text.contains(u'_')) {
        const QByteArray bytes = text.toUtf8();
        return std::string(bytes.constData(), std::size_t(bytes.size()));
    }
    QString out;
    out.reserve(text.size());
    const auto hex = [](QChar c) {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return int(u - '0');
        if (u >= 'a' && u <= 'f')
            return int(u - 'a' + 10);
        if (u >= 'A' && u <= 'F')
            return int(u - 'A' + 10);
        return -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'_' && i + 6 < text.size() && text[i + 1] == u'x' && text[i + 6] == u'_') {
            int value = 0;
            bool ok = true;
            for (qsizetype k = i + 2; k < i + 6 && ok; ++k) {
                const int digit = hex(text[k]);
                ok = digit >= 0;
                value = value * 16 + digit;
            }
            if (ok) {
                out.append(QChar(char16_t(value)));
                i += 6;
                continue;
            }
        }
        out.append(text[i]);
    }
    // A half of a pair without its other half is no character.
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out[i].isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate())
            ++i;
        else if (out[i].isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    const QByteArray bytes = out.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

/// The shared texts of a workbook, in one block.
class SharedStrings {
public:
    void add(const std::string& text, const QString& source) {
        if (std::int64_t(m_ends.size()) >= zq::limits::kMaxWorkbookSharedStrings)
            throw zq::Error(prefix(source) + "a workbook with more than " +
                            std::to_string(zq::limits::kMaxWorkbookSharedStrings) +
                            " shared texts");
        if (std::int64_t(m_text.size() + text.size()) > zq::limits::kMaxWorkbookSharedStringBytes)
            throw zq::Error(prefix(source) + "a workbook whose shared texts are larger than " +
                            mib(zq::limits::kMaxWorkbookSharedStringBytes));
        m_text.append(text);
        m_ends.push_back(std::uint32_t(m_text.size()));
    }
    std::optional<std::string_view> at(std::size_t i) const {
        if (i >= m_ends.size())
            return std::nullopt;
        const std::size_t start = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_text).substr(start, m_ends[i] - start);
    }

private:
    std::string m_text;
    std::vector<std::uint32_t> m_ends;
};

/// The texts of the runs `<t>` under the element the reader is at (a shared
/// text `<si>` or an inline one `<is>`), phonetic runs left out; the reader
/// ends at its end.
std::string runsText(PartReader& part) {
    QString text;
    int depth = 1;
    bool inText = false;
    int phonetic = 0;
    while (depth > 0) {
        const QXmlStreamReader::TokenType token = part.next();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const QStringView name = part.xml().name();
            if (name == u"rPh")
                ++phonetic;
            inText = name == u"t" && phonetic == 0;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (part.xml().name() == u"rPh")
                --phonetic;
            inText = false;
        } else if (token == QXmlStreamReader::Characters && inText) {
            if (text.size() + part.xml().text().size() > kMaxCellText)
                throw part.fail("a text longer than a cell holds");
            text.append(part.xml().text());
        } else if (token == QXmlStreamReader::EndDocument) {
            throw part.fail("cut short");
        }
    }
    return decodeCellText(text);
}

/// The column of a cell reference ("C12": 2), or -1 past column E.
int columnOf(QStringView reference) {
    int column = 0;
    qsizetype i = 0;
    for (; i < reference.size() && reference[i].isUpper(); ++i) {
        column = column * 26 + (reference[i].unicode() - 'A' + 1);
        if (column > 5)
            return -1;
    }
    return i == 0 ? -2 : column - 1;
}

/// Reads a workbook of this program: the sheets in the workbook's order,
/// each with its header row first.
class WorkbookReader {
public:
    WorkbookReader(int descriptor, const QString& source) : m_source(source) {
        int error = 0;
        m_archive = zip_fdopen(descriptor, ZIP_CHECKCONS, &error);
        if (!m_archive) {
            ::close(descriptor);
            zip_error_t zipError;
            zip_error_init_with_code(&zipError, error);
            const std::string what = zip_error_strerror(&zipError);
            zip_error_fini(&zipError);
            throw notAnExport(source, "a damaged zip archive: " + what);
        }
        if (zip_get_num_entries(m_archive, 0) > zq::limits::kMaxWorkbookEntries) {
            // The destructor does not run for an object not made.
            zip_discard(std::exchange(m_archive, nullptr));
            throw notAnExport(source, "a zip archive of more than " +
                                          std::to_string(zq::limits::kMaxWorkbookEntries) +
                                          " parts");
        }
    }
    ~WorkbookReader() {
        if (m_archive)
            zip_discard(m_archive);
    }
    WorkbookReader(const WorkbookReader&) = delete;
    WorkbookReader& operator=(const WorkbookReader&) = delete;

    ExportRows read() {
        const QHash<QString, std::pair<QString, QString>> relations =
            readRelations("xl/_rels/workbook.xml.rels");
        for (const auto& [type, target] : relations)
            if (type.endsWith(QLatin1String("/sharedStrings")))
                readSharedStrings(partPath(target));
        const QStringList sheets = sheetIds();
        if (sheets.isEmpty())
            throw notAnExport(m_source, "a workbook without sheets");
        for (const QString& id : sheets) {
            const auto relation = relations.constFind(id);
            if (relation == relations.constEnd() ||
                !relation->first.endsWith(QLatin1String("/worksheet")))
                throw notAnExport(m_source,
                                  "a workbook whose sheet " + id.toStdString() + " is missing");
            readSheet(partPath(relation->second));
        }
        ExportRows rows = m_rows.take();
        rows.setColumns(m_columns.value_or(ExportColumns{}));
        return rows;
    }

private:
    zip_int64_t indexOf(const std::string& name, bool required) const {
        const zip_int64_t index = zip_name_locate(m_archive, name.c_str(), 0);
        if (index < 0 && required)
            throw notAnExport(m_source, "a zip archive without " + name);
        return index;
    }
    PartReader open(const std::string& name) {
        return PartReader(m_archive, indexOf(name, true), name, m_budget, m_source);
    }
    /// A target of the workbook's relations as a name in the archive.
    static std::string partPath(const QString& target) {
        if (target.startsWith(QLatin1Char('/')))
            return target.mid(1).toStdString();
        return "xl/" + target.toStdString();
    }

    /// Id to (type, target).
    QHash<QString, std::pair<QString, QString>> readRelations(const std::string& name) {
        QHash<QString, std::pair<QString, QString>> relations;
        PartReader part = open(name);
        for (;;) {
            const QXmlStreamReader::TokenType token = part.next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            if (token != QXmlStreamReader::StartElement || part.xml().name() != u"Relationship")
                continue;
            if (relations.size() >= zq::limits::kMaxWorkbookEntries)
                throw part.fail("too many relations");
            const QXmlStreamAttributes attributes = part.xml().attributes();
            relations.insert(attributes.value(QLatin1String("Id")).toString(),
                             {attributes.value(QLatin1String("Type")).toString(),
                              attributes.value(QLatin1String("Target")).toString()});
        }
        return relations;
    }

    /// The relation ids of the sheets, in order.
    QStringList sheetIds() {
        QStringList ids;
        PartReader part = open("xl/workbook.xml");
        for (;;) {
            const QXmlStreamReader::TokenType token = part.next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            if (token != QXmlStreamReader::StartElement || part.xml().name() != u"sheet")
                continue;
            if (ids.size() >= zq::limits::kMaxWorkbookEntries)
                throw part.fail("too many sheets");
            for (const QXmlStreamAttribute& attribute : part.xml().attributes())
                if (attribute.name() == u"id")
                    ids.append(attribute.value().toString());
        }
        return ids;
    }

    void readSharedStrings(const std::string& name) {
        PartReader part = open(name);
        for (;;) {
            const QXmlStreamReader::TokenType token = part.next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            if (token == QXmlStreamReader::StartElement && part.xml().name() == u"si")
                m_shared.add(runsText(part), m_source);
        }
    }

    void readSheet(const std::string& name) {
        PartReader part = open(name);
        std::int64_t rowNumber = 0;
        std::array<std::string, 5> fields;
        std::array<bool, 5> seen{};
        int column = -1;
        QString type;
        QString value;
        bool inValue = false;
        bool inRow = false;
        bool header = true;
        const auto cellName = [&] {
            return std::string(1, char('A' + column)) + std::to_string(rowNumber);
        };
        for (;;) {
            const QXmlStreamReader::TokenType token = part.next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            QXmlStreamReader& xml = part.xml();
            if (token == QXmlStreamReader::StartElement) {
                const QStringView element = xml.name();
                if (element == u"row") {
                    const QStringView r = xml.attributes().value(QLatin1String("r"));
                    const std::int64_t number = r.isEmpty() ? rowNumber + 1 : r.toLongLong();
                    // Every row of an export has a status: none is left out.
                    if (number != rowNumber + 1)
                        throw part.fail("row " + std::to_string(rowNumber + 1) + " is missing");
                    rowNumber = number;
                    fields = {};
                    seen = {};
                    column = -1;
                    inRow = true;
                } else if (element == u"c" && inRow) {
                    const QXmlStreamAttributes attributes = xml.attributes();
                    const QStringView r = attributes.value(QLatin1String("r"));
                    column = r.isEmpty() ? column + 1 : columnOf(r);
                    if (column < 0 || column > 4)
                        throw part.fail("a cell beyond column E in row " +
                                        std::to_string(rowNumber));
                    if (seen[std::size_t(column)])
                        throw part.fail("cell " + cellName() + " twice");
                    seen[std::size_t(column)] = true;
                    type = attributes.value(QLatin1String("t")).toString();
                    value.clear();
                } else if (element == u"v" && column >= 0) {
                    inValue = true;
                } else if (element == u"is" && column >= 0) {
                    fields[std::size_t(column)] = runsText(part);
                }
            } else if (token == QXmlStreamReader::Characters && inValue) {
                if (value.size() + xml.text().size() > kMaxCellText)
                    throw part.fail("cell " + cellName() + " is longer than a cell holds");
                value.append(xml.text());
            } else if (token == QXmlStreamReader::EndElement) {
                const QStringView element = xml.name();
                if (element == u"v") {
                    inValue = false;
                } else if (element == u"c" && column >= 0) {
                    std::string& field = fields[std::size_t(column)];
                    if (type == u"s") {
                        bool ok = false;
                        const qulonglong index = value.trimmed().toULongLong(&ok);
                        const std::optional<std::string_view> text =
                            ok ? m_shared.at(std::size_t(index)) : std::nullopt;
                        if (!text)
                            throw part.fail("cell " + cellName() + " names no shared text");
                        field = *text;
                    } else if (type != u"inlineStr") {
                        field = decodeCellText(value);
                    }
                    if (!isTsvField(field))
                        throw part.fail("cell " + cellName() +
                                        " holds a tab or a line break, which no export has");
                } else if (element == u"row") {
                    inRow = false;
                    column = -1;
                    // Each sheet starts with the header row, which names
                    // the columns, the same on every sheet.
                    if (std::exchange(header, false)) {
                        if (const std::optional<ExportColumns> columns = sheetHeader(fields)) {
                            if (!m_columns)
                                m_columns = *columns;
                            else if (*m_columns != *columns)
                                throw part.fail("a header row other than the first sheet's");
                            continue;
                        }
                    }
                    // A workbook without a header row: the five columns.
                    if (!m_columns)
                        m_columns = resolvedColumns({});
                    std::vector<std::string> cells;
                    for (std::size_t k = 0; k < fields.size(); ++k) {
                        if (k < m_columns->size())
                            cells.push_back(std::move(fields[k]));
                        else if (!fields[k].empty())
                            throw part.fail("a cell beyond the header's columns in row " +
                                            std::to_string(rowNumber));
                    }
                    m_rows.row(cells, *m_columns);
                }
            }
        }
    }

    /// The header row's names, leading cells that are not empty, the rest
    /// of the row empty; nullopt when it is not a header.
    static std::optional<ExportColumns> sheetHeader(const std::array<std::string, 5>& fields) {
        std::vector<std::string_view> names;
        std::size_t k = 0;
        for (; k < fields.size() && !fields[k].empty(); ++k)
            names.push_back(fields[k]);
        for (; k < fields.size(); ++k)
            if (!fields[k].empty())
                return std::nullopt;
        return headerColumns(names);
    }

    const QString& m_source;
    std::optional<ExportColumns> m_columns; ///< named by the first sheet's header
    zip_t* m_archive = nullptr;
    UnpackBudget m_budget;
    SharedStrings m_shared;
    TsvBuilder m_rows{m_source};
};

/// Refuses what is not a regular file before it is opened (a FIFO would
/// block, a device never end), then opens it without following a change of
/// it meanwhile to something else.
int openRegularFile(const QString& path, struct stat& info) {
    const QByteArray name = QFile::encodeName(path);
    const auto failure = [&path](const std::string& why) {
        return zq::Error("Cannot read " + path.toStdString() + ": " + why);
    };
    const auto kind = [](mode_t mode) -> std::string {
        if (S_ISDIR(mode))
            return "it is a folder";
        if (S_ISFIFO(mode))
            return "it is a FIFO";
        if (S_ISCHR(mode) || S_ISBLK(mode))
            return "it is a device";
        if (S_ISSOCK(mode))
            return "it is a socket";
        return {};
    };
    if (::stat(name.constData(), &info) != 0)
        throw failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw failure(kind(info.st_mode) + ", not a regular file");
    const int descriptor = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        throw failure(std::strerror(errno));
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        throw failure("it is not a regular file");
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

/// Reads up to `limit` bytes and one more, so that a file larger than it is
/// known, whatever its size said (`sizeHint`).
std::string readBounded(int descriptor, std::int64_t limit, std::int64_t sizeHint,
                        const QString& path) {
    const auto tooLarge = [&path, limit] {
        return zq::Error(path.toStdString() + ": an earlier export larger than " + mib(limit) +
                         " (the most that is read)");
    };
    if (sizeHint > limit)
        throw tooLarge();
    std::string text(std::size_t(std::max<std::int64_t>(sizeHint, 0)) + 1, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == text.size())
            text.resize(std::min<std::size_t>(std::max<std::size_t>(2 * size, 1 << 16),
                                              std::size_t(limit) + 1));
        const ssize_t n = ::read(descriptor, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw zq::Error("Cannot read " + path.toStdString() + ": " + std::strerror(errno));
        if (n == 0)
            break;
        size += std::size_t(n);
        if (std::int64_t(size) > limit)
            throw tooLarge();
    }
    text.resize(size);
    return text;
}

} // namespace

void internal::setEarlierExportLimits(std::int64_t unpackedBytes, std::int64_t rowBytes) {
    g_unpackLimit = unpackedBytes;
    g_rowBytesLimit = rowBytes;
}

ExportRows ExportRows::fromCsv(std::string_view text, const QString& source) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    TsvBuilder rows(source);
    // The header row names the columns, in their order: it has at most five.
    std::optional<ExportColumns> columns;
    std::vector<std::string> fields;
    std::size_t record = 0;
    const auto wrong = [&](const std::string& what) {
        return zq::Error(prefix(source) + "record " + std::to_string(record) +
                         " is not a row of a CSV export (" + what + ")");
    };
    std::size_t at = 0;
    while (at < text.size()) {
        ++record;
        const std::size_t expected = columns ? columns->size() : 5;
        fields.clear();
        for (;;) {
            std::string field;
            if (at < text.size() && text[at] == '"') {
                ++at;
                for (;;) {
                    const std::size_t quote = text.find('"', at);
                    if (quote == std::string_view::npos)
                        throw wrong("a quoted field without its closing quote");
                    field.append(text.substr(at, quote - at));
                    at = quote + 1;
                    if (at < text.size() && text[at] == '"') {
                        field.push_back('"');
                        ++at;
                        continue;
                    }
                    break;
                }
            } else {
                const std::size_t end = text.find_first_of(",\r\n\"", at);
                const std::size_t stop = end == std::string_view::npos ? text.size() : end;
                if (stop < text.size() && text[stop] == '"')
                    throw wrong("a double quote within a field that is not quoted");
                field.assign(text.substr(at, stop - at));
                at = stop;
            }
            if (fields.size() == expected)
                throw wrong("more than " + countWord(expected) + " fields");
            if (isNeutralised(field))
                field.erase(0, 1);
            if (!isTsvField(field))
                throw wrong("a tab or a line break within a field, which no export has");
            fields.push_back(std::move(field));
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at == text.size() || text[at] == '\n' || text.substr(at, 2) == "\r\n") {
                at += at == text.size() ? 0 : (text[at] == '\n' ? 1 : 2);
                break;
            }
            throw wrong("a character where a field should end");
        }
        if (!columns) {
            columns = headerColumns(fields);
            if (!columns)
                throw wrong("not a header row of the columns " + std::string(kCsvHeader) +
                            " or some of them, each once");
            continue;
        }
        if (fields.size() != expected)
            throw wrong(std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                        ", not " + countWord(expected));
        rows.row(fields, *columns);
    }
    if (record == 0)
        throw wrong("no header row");
    ExportRows result = rows.take();
    result.setColumns(*columns);
    return result;
}

namespace {

/// A TSV export with a header row of some of the columns, in any order.
ExportRows fromTsvWithHeader(std::string_view text, const ExportColumns& columns,
                             const QString& source) {
    TsvBuilder rows(source);
    std::vector<std::string> fields;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (lineNumber == 1)
            continue; // the header
        const auto tabs = std::size_t(std::count(line.begin(), line.end(), '\t'));
        if (tabs + 1 != columns.size())
            throw zq::Error(prefix(source) + "line " + std::to_string(lineNumber) +
                            " is not a row of an export (it has " + std::to_string(tabs + 1) +
                            (tabs == 0 ? " field" : " fields") + ", not " +
                            countWord(columns.size()) + " separated by tabs as its header)");
        fields.clear();
        for (;;) {
            const std::size_t tab = line.find('\t');
            fields.emplace_back(line.substr(0, tab));
            if (tab == std::string_view::npos)
                break;
            line.remove_prefix(tab + 1);
        }
        rows.row(fields, columns);
    }
    ExportRows result = rows.take();
    result.setColumns(columns);
    return result;
}

} // namespace

ExportRows ExportRows::fromText(std::string text, const QString& source) {
    std::string_view view(text);
    if (view.substr(0, 2) == "\xFF\xFE" || view.substr(0, 2) == "\xFE\xFF")
        throw notAnExport(source, "UTF-16 text");
    if (view.substr(0, kZipMagic.size()) == kZipMagic)
        throw notAnExport(source, "a zip archive");
    // Text in UTF-16 without a byte-order mark has a zero byte in every other
    // place; an export has one only where a user's name holds it.
    const std::string_view start = view.substr(0, 4096);
    if (std::size_t(std::count(start.begin(), start.end(), '\0')) * 4 > start.size())
        throw notAnExport(source, "UTF-16 text or binary data");
    if (!zq::json::isValidUtf8(view.data(), view.size()))
        throw notAnExport(source, "not UTF-8 text");
    if (view.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        view.remove_prefix(kByteOrderMark.size());
    std::string_view firstLine = view.substr(0, view.find('\n'));
    if (firstLine.ends_with('\r'))
        firstLine.remove_suffix(1);
    const bool tabs = firstLine.find('\t') != std::string_view::npos;
    if (!tabs && headerLineColumns(firstLine, ','))
        return fromCsv(text, source);
    if (tabs) {
        if (const std::optional<ExportColumns> columns = headerLineColumns(firstLine, '\t');
            columns && !isEveryColumn(*columns))
            return fromTsvWithHeader(view, *columns, source);
    }
    if (view.empty() || std::count(firstLine.begin(), firstLine.end(), '\t') == 4)
        return fromTsv(std::move(text), source);
    throw notAnExport(source, "its first line is neither a row of five fields separated by tabs "
                              "nor the CSV header row");
}

ExportRows ExportRows::readFile(const QString& path) {
    struct stat info {};
    const int descriptor = openRegularFile(path, info);
    std::string text;
    try {
        // A workbook is known by its first bytes, as any zip archive.
        char magic[4] = {};
        const ssize_t n = ::pread(descriptor, magic, sizeof magic, 0);
        if (n == ssize_t(sizeof magic) && std::string_view(magic, sizeof magic) == kZipMagic) {
            if (info.st_size > zq::limits::kMaxEarlierWorkbookBytes)
                throw zq::Error(path.toStdString() + ": an earlier workbook larger than " +
                                mib(zq::limits::kMaxEarlierWorkbookBytes) +
                                " (the most that is read)");
            // The archive takes a descriptor of its own and closes it.
            const int own = ::dup(descriptor);
            if (own < 0)
                throw zq::Error("Cannot read " + path.toStdString() + ": " + std::strerror(errno));
            WorkbookReader book(own, path);
            return book.read();
        }
        text = readBounded(descriptor, zq::limits::kMaxEarlierExportBytes, info.st_size, path);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    ::close(descriptor);
    return fromText(std::move(text), path);
}

} // namespace zelv
