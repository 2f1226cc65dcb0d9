#include "app/exporter/earlier_export.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace zelv {

QString lastExportFile(const QString& dir, const QString& label, ExportFormat format,
                       const QDate& today) {
    const QString prefix = QStringLiteral("ZELV-users-") + label + QLatin1Char('-');
    const QString suffix = QLatin1Char('.') + formatName(format);
    constexpr qsizetype kDateLength = 10; // yyyy-MM-dd
    const QString folder = dir.isEmpty() ? QStringLiteral(".") : dir;

    QString best;
    QDate bestDate;
    QDateTime bestTime;
    // The name filter is a first sieve; the name is checked exactly below,
    // so that a label with a "-" cannot take another label's files.
    QDirIterator entries(folder, {prefix + QLatin1Char('*') + suffix},
                         QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        const QString name = entries.fileName();
        if (name.size() != prefix.size() + kDateLength + suffix.size() ||
            !name.startsWith(prefix) || !name.endsWith(suffix))
            continue;
        const QDate date = QDate::fromString(name.mid(prefix.size(), kDateLength),
                                             QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid() || date >= today)
            continue;
        // Only a regular file of its own: not a link to one, not a FIFO
        // that would block the reading.
        const QFileInfo info(entries.filePath());
        if (info.isSymLink() || !info.isFile())
            continue;
        const QDateTime modified = info.lastModified();
        if (best.isEmpty() || date > bestDate || (date == bestDate && modified > bestTime)) {
            best = name;
            bestDate = date;
            bestTime = modified;
        }
    }
    if (best.isEmpty())
        return {};
    return dir.isEmpty() ? best : QDir(dir).filePath(best);
}

QString datedChangesFileName(const QString& label, const QDate& date) {
    return QStringLiteral("ZELV-changes-") + label + QLatin1Char('-') +
           date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".tsv");
}

} // namespace zelv
