/*
 * Tests that a path exists, then that it is readable, then hands it to the desktop; the first step
 * that fails ends the call with its message and the path as given.
 */
#include "core_ui/zq_file_open.h"

#include "core/logger.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace zq {

namespace {
Logger& logger() {
    static Logger& l = Logger::named("ZQFileOpen");
    return l;
}
} // namespace

QCoro::Task<ZQFileOpenResult> ZQFileOpen::open(QString path) {
    logger().info(("ZQOpenFile.open(" + path + ")").toStdString());
    QFileInfo info(path);
    if (!info.exists())
        co_return ZQFileOpenResult{QString::fromLatin1(kFileNotFound) + path};
    if (!info.isReadable())
        co_return ZQFileOpenResult{QString::fromLatin1(kNoPermission) + path};
    // The file URL needs an absolute path, so a relative one is resolved against the working
    // directory.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())))
        co_return ZQFileOpenResult{QString::fromLatin1(kNoApplication) + path};
    co_return ZQFileOpenResult{QString::fromLatin1(kDone)};
}

} // namespace zq
