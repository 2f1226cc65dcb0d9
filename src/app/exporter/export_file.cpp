#include "app/exporter/export_file.h"

#include "core/background_p.h"
#include "core/errors.h"
#include "core/platform_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace zelv {

namespace platform = zq::platform;

namespace {

/// The temporary file's name: a dot, the file's name, a dot and six
/// characters; so many bytes longer than the name.
constexpr int kTemporaryNameExtra = 8;

std::atomic<internal::TemporaryFileWay> g_way{internal::TemporaryFileWay::Unnamed};

[[noreturn]] void fail(const QString& path, const QString& reason) {
    throw zq::Error("Cannot write " + path.toStdString() + ": " + reason.toStdString());
}

[[noreturn]] void failErrno(const QString& path, int error) {
    fail(path, QString::fromLocal8Bit(std::strerror(error)));
}

/// A name for the temporary file beside `name` that is free right now.
QByteArray temporaryName(const QByteArray& name) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray out = "." + name + ".";
    for (int i = 0; i < 6; ++i)
        out.append(kChars[QRandomGenerator::global()->bounded(int(sizeof kChars - 1))]);
    return out;
}

void writeAll(const platform::FileHandle& file, std::string_view bytes, const QString& path) {
    if (const int error = platform::writeAll(file, bytes))
        failErrno(path, error);
}

/// The regular file of that name in the folder, or nothing when there is
/// none; throws for a link or anything else.
std::optional<platform::EntryStatus> existingFile(const platform::FileHandle& dir,
                                                  const QByteArray& name, const QString& path) {
    const platform::EntryStatus status = platform::entryStatus(dir, name.constData());
    if (status.error == ENOENT)
        return std::nullopt;
    if (status.error != 0)
        failErrno(path, status.error);
    if (status.kind == platform::EntryStatus::Kind::SymbolicLink)
        throw zq::Error(path.toStdString() + " is a symbolic link");
    if (status.kind != platform::EntryStatus::Kind::RegularFile)
        throw zq::Error(path.toStdString() + " exists and is not a regular file");
    return status;
}

/// Gives the new file the permissions of the file it replaced, when that
/// was the user's own: its read, write and execute bits, never set-user-ID,
/// set-group-ID or sticky. Whatever stood there of another user lends it
/// nothing: it stays for its owner only. The group's bits go only to the
/// same group; where the file cannot have it, they are dropped.
void takeOverMode(const platform::FileHandle& file, const platform::EntryStatus& earlier,
                  const QString& path) {
    if (!earlier.ownedByUser)
        return;
    unsigned mode = earlier.mode & 0777;
    if ((mode & 070) != 0 && platform::groupOf(file) != earlier.group &&
        platform::setGroup(file, earlier.group) != 0)
        mode &= ~0070u;
    if (mode == (platform::permissionsOf(file).value_or(0) & 07777))
        return;
    if (const int error = platform::setPermissions(file, mode))
        throw zq::Error("Wrote " + path.toStdString() +
                        ", but cannot give it the permissions of the file it replaced, so it is "
                        "readable by its owner only: " +
                        std::strerror(error));
}

} // namespace

namespace internal {
void setTemporaryFileWay(TemporaryFileWay way) {
    g_way = way;
}
} // namespace internal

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

QString exportTargetProblem(const QString& dir, const QString& label, QDate date) {
    return exportTargetProblem(dir, exportFileName(label, date));
}

QString exportTargetProblem(const QString& dir, const QString& name) {
    const QFileInfo info(dir);
    if (!info.isDir())
        return info.exists() ? QStringLiteral("The output folder %1 is a file, not a folder").arg(dir)
                             : QStringLiteral("The output folder %1 does not exist").arg(dir);
    // Permissions alone do not tell (root, network file systems): try it.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".zelv-export-XXXXXX")));
    if (!probe.open())
        return QStringLiteral("Cannot write into the output folder %1: %2")
            .arg(dir, probe.errorString());
    probe.close();
    const QByteArray encoded = QFile::encodeName(name);
    const long nameMax = zq::platform::maxNameLength(QFile::encodeName(dir).constData());
    const long room = (nameMax > 0 ? nameMax : 255) - kTemporaryNameExtra;
    if (encoded.size() > room)
        return QStringLiteral("The file name %1 is too long: %2 bytes, the folder %3 takes "
                              "names of at most %4 bytes here")
            .arg(name)
            .arg(encoded.size())
            .arg(dir)
            .arg(room);
    const QString path = QDir(dir).filePath(name);
    const QFileInfo target(path);
    if (target.isSymLink())
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (target.exists() && !target.isFile())
        return QStringLiteral("%1 exists and is not a regular file").arg(path);
    return {};
}

void writeFileAtomically(const QString& path, std::string_view content) {
    writeFileAtomically(
        path, [content](const std::function<void(std::string_view)>& write) { write(content); });
}

void writeFileAtomically(
    const QString& path,
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce,
    const zq::ThreadStop* stop) {
    fillFileAtomically(
        path,
        [&](const platform::FileHandle& file) {
            std::string buffer;
            buffer.reserve(1 << 16);
            produce([&](std::string_view piece) {
                if (buffer.size() + piece.size() > buffer.capacity()) {
                    writeAll(file, buffer, path);
                    buffer.clear();
                }
                if (piece.size() >= buffer.capacity())
                    writeAll(file, piece, path);
                else
                    buffer.append(piece);
            });
            writeAll(file, buffer, path);
        },
        stop);
}

void fillFileAtomically(const QString& path,
                        const std::function<void(const platform::FileHandle& file)>& fill,
                        const zq::ThreadStop* stop) {
    const auto throwIfStopped = [stop] {
        if (stop)
            stop->throwIfStopped();
    };
    const QFileInfo info(path);
    const QByteArray dirName = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    const platform::FileHandle dir = platform::openFolder(dirName.constData());
    if (!dir.isOpen())
        failErrno(path, dir.openError());
    existingFile(dir, name, path);

    // Best: a file without a name until it is complete, which nothing can
    // leave behind. Else a named one beside the file, removed on failure and
    // by a signal that ends the process.
    //
    // That removal is a signal handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT
    // of its own, in place only while the named file exists. The interrupt
    // watch (InterruptWatch) handles SIGINT, SIGTERM and SIGHUP too: the
    // removal's handler sits on top of it and hands the signal on to it, so
    // an interrupt during a write both removes the file (the write then
    // fails) and reaches the watch. Both are put in place by the same code
    // (core/platform_p.h).
    platform::FileHandle file;
    std::optional<platform::RemoveOnEndSignal> pending;
    QByteArray temporary;
    auto openNamed = [&]() -> platform::FileHandle {
        for (int attempt = 0; attempt < 100; ++attempt) {
            temporary = temporaryName(name);
            pending.emplace((dirName + "/" + temporary).toStdString());
            platform::FileHandle named = platform::createNewFile(dir, temporary.constData());
            if (named.isOpen())
                return named;
            const int error = named.openError();
            temporary.clear();
            pending.reset();
            if (error != EEXIST)
                failErrno(path, error);
        }
        failErrno(path, EEXIST);
    };
    if (g_way != internal::TemporaryFileWay::Named)
        file = platform::openUnnamedFile(dir);
    const bool unnamed = file.isOpen();
    if (!unnamed)
        file = openNamed();
    auto removeTemporary = [&] {
        if (!temporary.isEmpty())
            platform::removeFromFolder(dir, temporary.constData());
        temporary.clear();
        pending.reset();
    };

    try {
        fill(file);
        throwIfStopped();
        if (const int error = platform::syncToDisk(file))
            failErrno(path, error);
        // The file that takes the name: this one, or its copy.
        platform::FileHandle copy;
        if (unnamed) {
            // Named at last, under a free temporary name, then moved over.
            int linkError = g_way == internal::TemporaryFileWay::UnnamedCopied ? EXDEV : EEXIST;
            for (int attempt = 0; attempt < 100 && linkError == EEXIST; ++attempt) {
                temporary = temporaryName(name);
                pending.emplace((dirName + "/" + temporary).toStdString());
                linkError = platform::linkUnnamedFile(file, dir, temporary.constData());
                if (linkError != 0) {
                    temporary.clear();
                    pending.reset();
                }
            }
            // Without /proc, or where the link is refused: the bytes go into
            // a named temporary file after all.
            if (linkError != 0) {
                copy = openNamed();
                if (const int error = platform::copyContent(file, copy))
                    failErrno(path, error);
                if (const int error = platform::syncToDisk(copy))
                    failErrno(path, error);
            }
        }
        const platform::FileHandle& written = copy.isOpen() ? copy : file;
        // A link put there meanwhile is refused too; rename() would only
        // replace the link, but the run says so rather than succeed.
        const std::optional<platform::EntryStatus> earlier = existingFile(dir, name, path);
        // The last moment a stop keeps the file from taking its place.
        throwIfStopped();
        if (const int error = platform::renameInFolder(dir, temporary.constData(), name.constData()))
            failErrno(path, error);
        temporary.clear();
        pending.reset();
        // Only now, under its own name, may others read it: under the
        // temporary name it was for its owner only.
        if (earlier)
            takeOverMode(written, *earlier, path);
        if (const int error = copy.close())
            failErrno(path, error);
        if (const int error = file.close())
            failErrno(path, error);
        platform::syncToDisk(dir);
    } catch (...) {
        removeTemporary();
        throw;
    }
}

} // namespace zelv
