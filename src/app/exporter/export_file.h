#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <functional>
#include <string_view>

namespace zelv {

/// "ZELV-users-<label>-<yyyy-MM-dd>.tsv".
QString exportFileName(const QString& hostLabel, const QDate& date);

/// Whether `label` may go into a file name: letters, digits, ".", "_" and "-"
/// only, not empty.
bool isValidHostLabel(const QString& label);

/// Writes `content` to `path` in one piece: the bytes go to a temporary file
/// beside it, which then replaces the file. A failure leaves an earlier file
/// of that name as it was and throws zq::Error with the reason.
void writeFileAtomically(const QString& path, std::string_view content);

/// The same for content made while it is written: `produce` hands the
/// content to the function it is given, piece by piece. When `produce`
/// throws, its failure is thrown after the temporary file is removed.
void writeFileAtomically(
    const QString& path,
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce);

} // namespace zelv
