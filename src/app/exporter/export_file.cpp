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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw zq::Error("Cannot write " + path.toStdString() + ": " +
                        file.errorString().toStdString());
    if (file.write(content.data(), qint64(content.size())) != qint64(content.size())) {
        QString reason = file.errorString();
        file.cancelWriting();
        throw zq::Error("Cannot write " + path.toStdString() + ": " + reason.toStdString());
    }
    if (!file.commit())
        throw zq::Error("Cannot write " + path.toStdString() + ": " +
                        file.errorString().toStdString());
}

} // namespace zelv
