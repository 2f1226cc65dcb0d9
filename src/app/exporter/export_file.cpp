#include "app/exporter/export_file.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zelv {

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

// The named temporary file while there is one, for a signal that ends the
// process: it removes the file, then the signal has its usual effect.
char g_pending[4096];
std::atomic<bool> g_hasPending{false};
struct sigaction g_savedInt {
}, g_savedTerm{}, g_savedHup{}, g_savedQuit{};

void removePendingAndGoOn(int signal) {
    if (g_hasPending.exchange(false))
        ::unlink(g_pending);
    struct sigaction* saved = signal == SIGINT    ? &g_savedInt
                              : signal == SIGTERM ? &g_savedTerm
                              : signal == SIGHUP  ? &g_savedHup
                                                  : &g_savedQuit;
    sigaction(signal, saved, nullptr);
    if (saved->sa_handler == SIG_IGN)
        return;
    if (saved->sa_handler == SIG_DFL || (saved->sa_flags & SA_SIGINFO)) {
        ::raise(signal);
        return;
    }
    saved->sa_handler(signal);
}

/// While it lives, a named temporary file at `path` is removed by a signal
/// that ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT) before the
/// handler there was before, or the signal's default action, takes over.
class PendingFile {
public:
    explicit PendingFile(const QByteArray& path) {
        const auto size = std::min<std::size_t>(std::size_t(path.size()), sizeof g_pending - 1);
        std::memcpy(g_pending, path.constData(), size);
        g_pending[size] = '\0';
        g_hasPending = true;
        struct sigaction action {};
        action.sa_handler = removePendingAndGoOn;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &g_savedInt);
        sigaction(SIGTERM, &action, &g_savedTerm);
        sigaction(SIGHUP, &action, &g_savedHup);
        sigaction(SIGQUIT, &action, &g_savedQuit);
    }
    ~PendingFile() {
        g_hasPending = false;
        sigaction(SIGINT, &g_savedInt, nullptr);
        sigaction(SIGTERM, &g_savedTerm, nullptr);
        sigaction(SIGHUP, &g_savedHup, nullptr);
        sigaction(SIGQUIT, &g_savedQuit, nullptr);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
};

/// A name for the temporary file beside `name` that is free right now.
QByteArray temporaryName(const QByteArray& name) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray out = "." + name + ".";
    for (int i = 0; i < 6; ++i)
        out.append(kChars[QRandomGenerator::global()->bounded(int(sizeof kChars - 1))]);
    return out;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    /// Closes it; the error of close(2), or 0.
    int close() {
        int error = 0;
        if (m_fd >= 0 && ::close(m_fd) != 0)
            error = errno;
        m_fd = -1;
        return error;
    }

private:
    int m_fd;
};

void writeAll(int fd, const char* data, std::size_t size, const QString& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failErrno(path, errno);
        data += n;
        size -= std::size_t(n);
    }
}

/// The mode of a file in the folder: an existing regular file's, or nothing
/// when there is none; throws for a link or anything else.
std::optional<mode_t> existingMode(int dirFd, const QByteArray& name, const QString& path) {
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        failErrno(path, errno);
    }
    if (S_ISLNK(st.st_mode))
        throw zq::Error(path.toStdString() + " is a symbolic link");
    if (!S_ISREG(st.st_mode))
        throw zq::Error(path.toStdString() + " exists and is not a regular file");
    return st.st_mode & 07777;
}

mode_t modeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : mode_t(0600);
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
    const long nameMax = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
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
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce) {
    const QFileInfo info(path);
    const QByteArray dirName = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    Fd dir(::open(dirName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        failErrno(path, errno);
    existingMode(dir.get(), name, path);

    // Best: a file without a name until it is complete, which nothing can
    // leave behind. Else a named one beside the file, removed on failure and
    // by a signal that ends the process.
    Fd file;
    std::optional<PendingFile> pending;
    QByteArray temporary;
    auto openNamed = [&]() -> int {
        for (int attempt = 0; attempt < 100; ++attempt) {
            temporary = temporaryName(name);
            pending.emplace(dirName + "/" + temporary);
            const int fd = ::openat(dir.get(), temporary.constData(),
                                    O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0)
                return fd;
            const int error = errno;
            temporary.clear();
            pending.reset();
            if (error != EEXIST)
                failErrno(path, error);
        }
        failErrno(path, EEXIST);
    };
    if (g_way != internal::TemporaryFileWay::Named)
        file.reset(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const bool unnamed = file.get() >= 0;
    if (!unnamed)
        file.reset(openNamed());
    auto removeTemporary = [&] {
        if (!temporary.isEmpty())
            ::unlinkat(dir.get(), temporary.constData(), 0);
        temporary.clear();
        pending.reset();
    };

    try {
        std::string buffer;
        buffer.reserve(1 << 16);
        produce([&](std::string_view piece) {
            if (buffer.size() + piece.size() > buffer.capacity()) {
                writeAll(file.get(), buffer.data(), buffer.size(), path);
                buffer.clear();
            }
            if (piece.size() >= buffer.capacity())
                writeAll(file.get(), piece.data(), piece.size(), path);
            else
                buffer.append(piece);
        });
        writeAll(file.get(), buffer.data(), buffer.size(), path);
        // An existing file keeps its mode; a new one is for its owner only.
        if (auto mode = existingMode(dir.get(), name, path); mode && *mode != 0600)
            if (::fchmod(file.get(), *mode) != 0)
                failErrno(path, errno);
        if (::fsync(file.get()) != 0)
            failErrno(path, errno);
        if (unnamed) {
            // Named at last, under a free temporary name, then moved over.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.get());
            int linkError = g_way == internal::TemporaryFileWay::UnnamedCopied ? EXDEV : EEXIST;
            for (int attempt = 0; attempt < 100 && linkError == EEXIST; ++attempt) {
                temporary = temporaryName(name);
                pending.emplace(dirName + "/" + temporary);
                linkError = ::linkat(AT_FDCWD, self.constData(), dir.get(), temporary.constData(),
                                     AT_SYMLINK_FOLLOW) == 0
                                ? 0
                                : errno;
                if (linkError != 0) {
                    temporary.clear();
                    pending.reset();
                }
            }
            // Without /proc, or where the link is refused: the bytes go into
            // a named temporary file after all.
            if (linkError != 0) {
                Fd named(openNamed());
                char chunk[1 << 16];
                for (off_t at = 0;;) {
                    const ssize_t got = ::pread(file.get(), chunk, sizeof chunk, at);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0)
                        failErrno(path, errno);
                    if (got == 0)
                        break;
                    writeAll(named.get(), chunk, std::size_t(got), path);
                    at += got;
                }
                if (::fchmod(named.get(), modeOf(file.get())) != 0 || ::fsync(named.get()) != 0)
                    failErrno(path, errno);
                if (const int error = named.close())
                    failErrno(path, error);
            }
        }
        if (const int error = file.close())
            failErrno(path, error);
        // A link put there meanwhile is refused too; rename() would only
        // replace the link, but the run says so rather than succeed.
        existingMode(dir.get(), name, path);
        if (::renameat(dir.get(), temporary.constData(), dir.get(), name.constData()) != 0)
            failErrno(path, errno);
        temporary.clear();
        pending.reset();
        ::fsync(dir.get());
    } catch (...) {
        removeTemporary();
        throw;
    }
}

} // namespace zelv
