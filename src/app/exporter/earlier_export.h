#pragma once

#include "app/exporter/row_formats.h"

#include <QDate>
#include <QString>

namespace zelv {

/// The newest earlier export of `label` in `format` in the folder `dir`
/// (empty: the working folder): of the regular files there named
/// "ZELV-users-<label>-<yyyy-MM-dd>.<extension>" with a date before `today`,
/// the one of the latest date, then of the latest modification time. Today's
/// file, the one a run of today writes, is not earlier; symbolic links,
/// folders, FIFOs and the like are passed over. Its path (in `dir`), or an
/// empty text when there is none.
QString lastExportFile(const QString& dir, const QString& label, ExportFormat format,
                       const QDate& today);

/// "ZELV-changes-<label>-<yyyy-MM-dd>.tsv": where --dated-changes puts the
/// differing users of the export of that day.
QString datedChangesFileName(const QString& label, const QDate& date);

} // namespace zelv
