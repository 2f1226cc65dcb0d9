#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <functional>
#include <string_view>

namespace zq {
class ThreadStop;
}
namespace zq::platform {
class FileHandle;
}

namespace zelv {

/// "ZELV-users-<label>-<yyyy-MM-dd>.tsv".
QString exportFileName(const QString& hostLabel, const QDate& date);

/// Whether `label` may go into a file name: letters, digits, ".", "_" and "-"
/// only, not empty.
bool isValidHostLabel(const QString& label);

/// Why no export file for `label` and `date` can be written into the folder
/// `dir`, or an empty text: the folder is missing or cannot be written, the
/// file name is too long for it (with the 8 bytes more of the temporary
/// file's name), or the name is taken by a symbolic link ("<path> is a
/// symbolic link") or by something else than a regular file.
QString exportTargetProblem(const QString& dir, const QString& label, QDate date);
/// The same for a file of that name (another format's extension, say).
QString exportTargetProblem(const QString& dir, const QString& fileName);

/// Writes `content` to `path` in one piece: the bytes go to a temporary file
/// beside it, which then replaces the file. A new file is for its owner only
/// (0600). An existing file of the user's own lends it its permissions once
/// it has the name, without the set-user-ID, set-group-ID and sticky bits
/// (and the group's only with the group); one of another user lends it
/// nothing. A symbolic link at `path` is refused, its target untouched. The
/// temporary file is for its owner only and has no name until it is
/// complete where the file system allows (O_TMPFILE); elsewhere it is named
/// ".<name>.XXXXXX" and removed on failure and by SIGINT, SIGTERM, SIGHUP or
/// SIGQUIT before the handler there was or the default action takes over. A
/// failure leaves an earlier file of that name as it was and throws
/// zq::Error with the reason.
void writeFileAtomically(const QString& path, std::string_view content);

/// The same for content made while it is written: `produce` hands the
/// content to the function it is given, piece by piece. When `produce`
/// throws, its failure is thrown after the temporary file is removed. Once
/// `stop` (when given) is stopped, the file is not put in place: up to the
/// rename, the temporary file is removed and zq::CancelledError thrown.
void writeFileAtomically(
    const QString& path,
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce,
    const zq::ThreadStop* stop = nullptr);

/// The same for content that `fill` writes into the temporary file itself,
/// by its descriptor or through zq::platform::nameOfOpenFile() (for a
/// library that opens files by name): the file is empty, open for writing,
/// and has no name in the folder, or one nobody else can open.
void fillFileAtomically(const QString& path,
                        const std::function<void(const zq::platform::FileHandle& file)>& fill,
                        const zq::ThreadStop* stop = nullptr);

namespace internal {
/// How writeFileAtomically() makes its temporary file, for tests of each way.
enum class TemporaryFileWay {
    Unnamed,       ///< without a name where O_TMPFILE works, then linked (the default)
    UnnamedCopied, ///< without a name, then copied as if the link were refused
    Named,         ///< named from the start, as without O_TMPFILE
};
void setTemporaryFileWay(TemporaryFileWay way);
} // namespace internal

} // namespace zelv
