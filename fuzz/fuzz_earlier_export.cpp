// Reads arbitrary bytes as an earlier export, as --compare-with does: TSV or
// CSV text, or (when it starts as a zip archive) a workbook, written to a
// file first. Reading may fail with zq::Error; what is read must be rows of
// five tab-separated fields, and an export of every column compared with
// itself must have every user unchanged, whatever the namesakes and e-mails.
// (One of some columns only may leave users it cannot pair as new and gone:
// without both the name and the region, namesakes are not paired.)
#include "app/exporter/export_compare.h"
#include "core/errors.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

/// The file a workbook goes into, one per process.
const QString& workbookPath() {
    static const QString path =
        QDir::temp().filePath(QStringLiteral("fuzz_earlier_export-%1.xlsx").arg(::getpid()));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        zelv::ExportRows rows;
        if (bytes.starts_with("PK\x03\x04")) {
            QFile file(workbookPath());
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return 0;
            file.write(bytes.data(), qint64(bytes.size()));
            file.close();
            rows = zelv::ExportRows::readFile(workbookPath());
        } else {
            rows = zelv::ExportRows::fromText(std::string(bytes), QStringLiteral("fuzz"));
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string_view row = rows.row(i);
            check(std::count(row.begin(), row.end(), '\t') == 4);
            check(row.find('\n') == std::string_view::npos);
        }
        const zelv::ExportComparison same = zelv::compareExports(rows, rows);
        if (rows.columns() == zelv::ExportColumns{0, 1, 2, 3, 4})
            check(same.added == 0 && same.gone == 0 && same.changed == 0 &&
                  same.unchanged == rows.size());
        else
            check(same.changed == 0 && same.added == same.gone &&
                  same.unchanged + same.gone == rows.size());
        const std::string changes =
            zelv::changesText(rows, rows, same, zelv::ChangesFormat::Csv, true);
        check(!changes.empty());
    } catch (const zq::Error&) {
    }
    return 0;
}
