#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace zq {

/// The outcome of one request to open a file.
struct ZQFileOpenResult {
    /// The opener's message: ZQFileOpen::kDone when the system took the file,
    /// otherwise a message that starts with one of the other texts below.
    QString resultMessage;
};

/// Opens a file with the operating system's default application for it.
class ZQFileOpen {
public:
    ZQFileOpen() = delete;

    /// The messages a result can carry.
    static constexpr const char* kDone = "done";
    /// Followed by the path.
    static constexpr const char* kFileNotFound = "File does not exist: ";
    /// Followed by the path.
    static constexpr const char* kNoPermission = "Permission denied: ";
    /// Followed by the path.
    static constexpr const char* kNoApplication = "No application found to open this file: ";

    /// Asks the system to open `path` (no type hint). A missing file, a file
    /// that cannot be read, or one that no application takes is no failure:
    /// the result's message tells it.
    static QCoro::Task<ZQFileOpenResult> open(QString path);
};

} // namespace zq
