#include "app/exporter/export_file.h"

#include "core/errors.h"

#include <QSaveFile>

namespace zelv {

QString exportFileName(const QString& hostLabel, const QDate& date) {
    return QStringLiteral("ZELV-users-") + hostLabel + QLatin1Char('-') +
           date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".tsv");
}

bool isValidHostLabel(const QString& label) {
    if (label.isEmpty())
        return false;
    for (QChar c : label) {
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                  (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'-';
        if (!ok)
            return false;
    }
    return true;
}

void writeFileAtomically(const QString& path, std::string_view content) {
    writeFileAtomically(
        path, [content](const std::function<void(std::string_view)>& write) { write(content); });
}

void writeFileAtomically(
    const QString& path,
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce) {
    // Without a commit the temporary file is removed when `file` goes.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw zq::Error("Cannot write " + path.toStdString() + ": " +
                        file.errorString().toStdString());
    produce([&file, &path](std::string_view piece) {
        if (file.write(piece.data(), qint64(piece.size())) != qint64(piece.size()))
            throw zq::Error("Cannot write " + path.toStdString() + ": " +
                            file.errorString().toStdString());
    });
    if (!file.commit())
        throw zq::Error("Cannot write " + path.toStdString() + ": " +
                        file.errorString().toStdString());
}

} // namespace zelv
