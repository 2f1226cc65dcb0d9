#pragma once

// Reading back the spreadsheet files an export wrote, with readers of their
// own: a strict RFC 4180 reader for CSV, the unzip program and Qt's XML
// stream reader (which refuses what XML 1.0 does not allow) for workbooks.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

namespace zelv::test {

using Rows = QList<QList<QByteArray>>;

/// A strict RFC 4180 reader: records end in CRLF (the last one too), fields
/// are separated by commas, a quoted field has its quotes doubled, nothing
/// else may follow a closing quote, and an unquoted field holds no quote, CR
/// or LF. Sets `error` for anything else.
inline Rows readCsv(const QByteArray& text, QString& error) {
    Rows rows;
    QList<QByteArray> record;
    QByteArray field;
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (n > 0 && !text.endsWith("\r\n")) {
        error = "the last record does not end in CRLF";
        return rows;
    }
    while (i < n) {
        field.clear();
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= n) {
                    error = "a quoted field is not closed";
                    return rows;
                }
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field.append('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field.append(text[i++]);
            }
        } else {
            while (i < n && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '"' || text[i] == '\n') {
                    error =
                        QStringLiteral("a quote or line feed in an unquoted field at %1").arg(i);
                    return rows;
                }
                field.append(text[i++]);
            }
        }
        record.append(field);
        if (i < n && text[i] == ',') {
            ++i;
            continue;
        }
        if (text.mid(i, 2) != "\r\n") {
            error = QStringLiteral("something after a field at %1").arg(i);
            return rows;
        }
        i += 2;
        rows.append(record);
        record.clear();
    }
    return rows;
}

/// One entry of a zip archive, by the unzip program.
inline QByteArray unzipped(const QString& archive, const QString& entry) {
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {"-p", archive, entry});
    if (!unzip.waitForFinished(60000) || unzip.exitCode() != 0)
        return {};
    return unzip.readAllStandardOutput();
}

/// "_xHHHH_" stands for the character HHHH in a spreadsheet's text.
inline QString decodeEscapes(const QString& text) {
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString out;
    qsizetype at = 0;
    for (auto it = escape.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        out += text.mid(at, match.capturedStart() - at);
        out += QChar(char16_t(match.captured(1).toUShort(nullptr, 16)));
        at = match.capturedEnd();
    }
    return out + text.mid(at);
}

/// What a sheet of a workbook holds, as its XML says.
struct Sheet {
    QString name;
    Rows rows;          ///< the texts of the cells, "" for a missing cell
    QString problems;   ///< formulas, numbers, cells out of place
    QString pane;       ///< "ySplit state" of the frozen pane
    QString autoFilter; ///< its range
    int columnsWithWidth = 0;
    QList<int> headerStyles; ///< the style numbers of the first row's cells
};

/// Bold-ness of each cell style (cellXfs) of the workbook.
inline QList<bool> boldStyles(const QByteArray& styles) {
    QList<bool> fontBold;
    QList<bool> styleBold;
    QXmlStreamReader xml(styles);
    QString section;
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        if (name == "fonts" || name == "cellXfs" || name == "cellStyleXfs")
            section = name;
        else if (section == "fonts" && name == "font")
            fontBold.append(false);
        else if (section == "fonts" && name == "b" && !fontBold.isEmpty())
            fontBold.last() = true;
        else if (section == "cellXfs" && name == "xf")
            styleBold.append(fontBold.value(xml.attributes().value("fontId").toInt()));
    }
    return styleBold;
}

inline Sheet readSheet(const QByteArray& xmlText, const QStringList& sharedStrings) {
    Sheet sheet;
    QXmlStreamReader xml(xmlText);
    QList<QByteArray> row;
    int column = -1;
    QString type;
    QString text;
    bool inText = false;
    bool firstRow = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        const QString name = xml.name().toString();
        if (token == QXmlStreamReader::StartElement) {
            const auto a = xml.attributes();
            if (name == "pane")
                sheet.pane = a.value("ySplit").toString() + " " + a.value("state").toString();
            else if (name == "autoFilter")
                sheet.autoFilter = a.value("ref").toString();
            else if (name == "col" && a.hasAttribute("width"))
                sheet.columnsWithWidth += a.value("max").toInt() - a.value("min").toInt() + 1;
            else if (name == "row") {
                row = QList<QByteArray>(5);
                firstRow = a.value("r") == QStringLiteral("1");
            } else if (name == "c") {
                const QString ref = a.value("r").toString();
                column = ref.isEmpty() ? -1 : ref[0].unicode() - 'A';
                if (column < 0 || column > 4 || ref.size() < 2 || !ref[1].isDigit())
                    sheet.problems += "cell " + ref + " out of place; ";
                type = a.value("t").toString();
                if (type != "inlineStr" && type != "s")
                    sheet.problems += "cell " + ref + " of type \"" + type + "\"; ";
                if (firstRow)
                    sheet.headerStyles.append(a.value("s").toInt());
                text.clear();
            } else if (name == "f") {
                sheet.problems += "a formula; ";
            } else if (name == "t" || name == "v") {
                inText = true;
            }
        } else if (token == QXmlStreamReader::Characters && inText) {
            text += xml.text();
        } else if (token == QXmlStreamReader::EndElement) {
            if (name == "t" || name == "v")
                inText = false;
            else if (name == "c" && column >= 0 && column < 5)
                row[column] =
                    (type == "s" ? sharedStrings.value(text.toInt()) : decodeEscapes(text))
                        .toUtf8();
            else if (name == "row")
                sheet.rows.append(row);
        }
    }
    if (xml.hasError())
        sheet.problems += "XML: " + xml.errorString();
    return sheet;
}

/// The sheets of a workbook in their order.
inline QList<Sheet> readWorkbook(const QString& path, QList<bool>* bold = nullptr) {
    QList<Sheet> sheets;
    QStringList shared;
    {
        QXmlStreamReader xml(unzipped(path, "xl/sharedStrings.xml"));
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"si")
                shared.append(
                    decodeEscapes(xml.readElementText(QXmlStreamReader::IncludeChildElements)));
    }
    QHash<QString, QString> targets; // relation -> file
    {
        QXmlStreamReader xml(unzipped(path, "xl/_rels/workbook.xml.rels"));
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"Relationship")
                targets[xml.attributes().value("Id").toString()] =
                    xml.attributes().value("Target").toString();
    }
    QXmlStreamReader xml(unzipped(path, "xl/workbook.xml"));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"sheet")
            continue;
        const QString relation =
            xml.attributes()
                .value("http://schemas.openxmlformats.org/officeDocument/2006/relationships", "id")
                .toString();
        Sheet sheet = readSheet(unzipped(path, "xl/" + targets.value(relation)), shared);
        sheet.name = xml.attributes().value("name").toString();
        sheets.append(sheet);
    }
    if (bold)
        *bold = boldStyles(unzipped(path, "xl/styles.xml"));
    return sheets;
}

/// Whether a spreadsheet app opening a CSV file would take the cell for a
/// formula, by the common guidance: it starts with "=", "+", "-", "@", a tab
/// or a CR and is neither "--" nor a plain number.
inline bool runsAsFormula(const QByteArray& cell) {
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+(\\.[0-9]+)?$"));
    if (cell.isEmpty() || !QByteArray("=+-@\t\r").contains(cell[0]))
        return false;
    return cell != "--" && !number.match(QString::fromUtf8(cell)).hasMatch();
}

} // namespace zelv::test
