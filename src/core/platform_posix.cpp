// The POSIX side of core/platform.h; Linux, and macOS where nothing says
// otherwise.

#include "core/platform.h"

#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

namespace zq::platform {

namespace {

/// A handler put in place for a few signals, and the handlers that were there
/// before, which restore() brings back. The signal handlers use it too: only
/// calls that are safe in a signal handler.
class HandlerSwap {
public:
    void install(std::initializer_list<int> which, void (*handler)(int), int flags) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = flags;
        m_count = 0;
        for (int signal : which) {
            m_signals[m_count] = signal;
            ::sigaction(signal, &action, &m_previous[m_count]);
            ++m_count;
        }
    }

    void restore() {
        for (std::size_t i = 0; i < m_count; ++i)
            ::sigaction(m_signals[i], &m_previous[i], nullptr);
    }

    /// Inside the handler: the handler there was before for `signal` back in
    /// place, and the signal handed to it; for the default action (or a
    /// handler that wants more than the number) the signal is raised again,
    /// an ignored one goes no further.
    void handOn(int signal) {
        struct sigaction* previous = &m_previous[m_count - 1];
        for (std::size_t i = 0; i < m_count; ++i)
            if (m_signals[i] == signal)
                previous = &m_previous[i];
        ::sigaction(signal, previous, nullptr);
        if (previous->sa_handler == SIG_IGN)
            return;
        if (previous->sa_handler == SIG_DFL || (previous->sa_flags & SA_SIGINFO)) {
            ::raise(signal);
            return;
        }
        previous->sa_handler(signal);
    }

private:
    std::array<int, 4> m_signals{};
    std::array<struct sigaction, 4> m_previous{};
    std::size_t m_count = 0;
};

// EndSignalWatch: its handler writes the signal's number into a socket pair.
int g_watchPipe[2] = {-1, -1};
HandlerSwap g_watchHandlers;

extern "C" void forwardToWatch(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe drops the news; the ones before it are enough.
    [[maybe_unused]] const ssize_t written = ::write(g_watchPipe[1], &number, 1);
    errno = saved;
}

// RemoveOnEndSignal: the file's path while there is one.
char g_pendingPath[4096];
std::atomic<bool> g_hasPendingPath{false};
HandlerSwap g_pendingHandlers;

extern "C" void removePendingAndHandOn(int signal) {
    if (g_hasPendingPath.exchange(false))
        ::unlink(g_pendingPath);
    g_pendingHandlers.handOn(signal);
}

// TerminalEchoOff: the terminal's settings while the echo is off.
int g_echoDescriptor = -1;
termios g_echoSaved{};
HandlerSwap g_echoHandlers;

extern "C" void restoreEchoAndEnd(int signal) {
    if (g_echoDescriptor >= 0)
        tcsetattr(g_echoDescriptor, TCSAFLUSH, &g_echoSaved);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

// --- Process and memory --------------------------------------------------

void setCoreDumpsAllowed([[maybe_unused]] bool allowed) {
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, allowed ? 1 : 0, 0, 0, 0);
#endif
}

void wipeMemory(void* data, std::size_t size) {
    if (size > 0)
        explicit_bzero(data, size);
}

std::size_t hugePageSize() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    return 2 << 20;
#else
    return 0;
#endif
}

void adviseHugePages([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(begin, size, MADV_HUGEPAGE);
#endif
}

// --- Signals -------------------------------------------------------------

void ignoreBrokenPipeSignal() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

struct EndSignalWatch::State {
    std::function<void(int)> onSignal;
    QSocketNotifier* notifier = nullptr;
};

EndSignalWatch::EndSignalWatch(std::function<void(int signal)> onSignal)
    : m_state(std::make_unique<State>()) {
    m_state->onSignal = std::move(onSignal);
    if (g_watchPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_watchPipe) != 0)
        return;
    for (int fd : g_watchPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto* notifier = new QSocketNotifier(g_watchPipe[0], QSocketNotifier::Read);
    m_state->notifier = notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [state = m_state.get(), notifier] {
                         const QPointer<QSocketNotifier> alive(notifier);
                         unsigned char number = 0;
                         while (::read(g_watchPipe[0], &number, 1) == 1) {
                             // A copy: the receiver may end the watch, and with
                             // it the function.
                             const auto onSignal = state->onSignal;
                             onSignal(int(number));
                             if (!alive)
                                 return;
                         }
                     });
    g_watchHandlers.install({SIGINT, SIGTERM, SIGHUP}, forwardToWatch, SA_RESTART);
}

EndSignalWatch::~EndSignalWatch() {
    if (!m_state->notifier)
        return;
    g_watchHandlers.restore();
    delete m_state->notifier;
    for (int& fd : g_watchPipe)
        ::close(std::exchange(fd, -1));
}

bool EndSignalWatch::isWatching() const {
    return m_state->notifier != nullptr;
}

RemoveOnEndSignal::RemoveOnEndSignal(const std::string& path) {
    const std::size_t size = std::min(path.size(), sizeof g_pendingPath - 1);
    std::memcpy(g_pendingPath, path.data(), size);
    g_pendingPath[size] = '\0';
    g_hasPendingPath = true;
    g_pendingHandlers.install({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, removePendingAndHandOn, 0);
}

RemoveOnEndSignal::~RemoveOnEndSignal() {
    g_hasPendingPath = false;
    g_pendingHandlers.restore();
}

// --- Terminal and standard streams ---------------------------------------

int descriptorOf(std::FILE* stream) {
    return fileno(stream);
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream));
}

int terminalColumns(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

TerminalEchoOff::TerminalEchoOff(int descriptor) {
    if (descriptor < 0 || !isatty(descriptor))
        return;
    m_descriptor = descriptor;
    m_active = true;
    termios saved{};
    tcgetattr(descriptor, &saved);
    g_echoSaved = saved;
    g_echoDescriptor = descriptor;
    g_echoHandlers.install({SIGINT, SIGTERM, SIGHUP}, restoreEchoAndEnd, 0);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(descriptor, TCSAFLUSH, &quiet);
}

void TerminalEchoOff::restore() {
    if (!std::exchange(m_active, false))
        return;
    tcsetattr(m_descriptor, TCSAFLUSH, &g_echoSaved);
    g_echoHandlers.restore();
    g_echoDescriptor = -1;
}

bool readByte(int descriptor, char& byte) {
    for (;;) {
        const ssize_t got = ::read(descriptor, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        return got == 1;
    }
}

int writeAll(int descriptor, std::string_view bytes, std::size_t* written) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(descriptor, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written)
            *written += std::size_t(n);
        bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

// --- Files ---------------------------------------------------------------

namespace {

FileHandle opened(int descriptor) {
    return FileHandle(descriptor, descriptor >= 0 ? 0 : errno);
}

} // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_openError(std::exchange(other.m_openError, 0)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_openError = std::exchange(other.m_openError, 0);
    }
    return *this;
}

int FileHandle::close() {
    int error = 0;
    if (m_descriptor >= 0 && ::close(m_descriptor) != 0)
        error = errno;
    m_descriptor = -1;
    return error;
}

FileHandle openFolder(const char* path) {
    return opened(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

EntryStatus entryStatus(const FileHandle& folder, const char* name) {
    EntryStatus status;
    struct stat st {};
    if (::fstatat(folder.descriptor(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status.error = errno;
        return status;
    }
    status.kind = S_ISLNK(st.st_mode)   ? EntryStatus::Kind::SymbolicLink
                  : S_ISREG(st.st_mode) ? EntryStatus::Kind::RegularFile
                                        : EntryStatus::Kind::Other;
    status.mode = st.st_mode & 07777;
    status.ownedByUser = st.st_uid == ::geteuid();
    status.group = unsigned(st.st_gid);
    return status;
}

std::optional<unsigned> permissionsOf(const FileHandle& file) {
    struct stat st {};
    if (::fstat(file.descriptor(), &st) != 0)
        return std::nullopt;
    return st.st_mode & 07777;
}

int setPermissions(const FileHandle& file, unsigned mode) {
    return ::fchmod(file.descriptor(), mode_t(mode)) == 0 ? 0 : errno;
}

std::optional<unsigned> groupOf(const FileHandle& file) {
    struct stat st {};
    if (::fstat(file.descriptor(), &st) != 0)
        return std::nullopt;
    return unsigned(st.st_gid);
}

int setGroup(const FileHandle& file, unsigned group) {
    return ::fchown(file.descriptor(), uid_t(-1), gid_t(group)) == 0 ? 0 : errno;
}

long maxNameLength(const char* path) {
    const long length = ::pathconf(path, _PC_NAME_MAX);
    return length > 0 ? length : 0;
}

FileHandle createNewFile(const FileHandle& folder, const char* name) {
    return opened(::openat(folder.descriptor(), name,
                           O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
}

FileHandle openUnnamedFile([[maybe_unused]] const FileHandle& folder) {
#if defined(O_TMPFILE)
    return opened(::openat(folder.descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#else
    return FileHandle(-1, EOPNOTSUPP);
#endif
}

int linkUnnamedFile(const FileHandle& file, const FileHandle& folder, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.descriptor());
    return ::linkat(AT_FDCWD, self.c_str(), folder.descriptor(), name, AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

std::string nameOfOpenFile(const FileHandle& file) {
#if defined(__APPLE__)
    std::string name = "/dev/fd/" + std::to_string(file.descriptor());
#else
    std::string name = "/proc/self/fd/" + std::to_string(file.descriptor());
#endif
    // Without /proc (or /dev/fd) there is no such name.
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0)
        return {};
    return name;
}

int writeAll(const FileHandle& file, std::string_view bytes) {
    return writeAll(file.descriptor(), bytes);
}

int copyContent(const FileHandle& from, const FileHandle& to) {
    char chunk[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(from.descriptor(), chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        if (const int error = writeAll(to, std::string_view(chunk, std::size_t(got))))
            return error;
        at += got;
    }
}

int syncToDisk(const FileHandle& file) {
    return ::fsync(file.descriptor()) == 0 ? 0 : errno;
}

int syncToDisk(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return error;
    }
    ::close(fd);
    return 0;
}

int renameInFolder(const FileHandle& folder, const char* from, const char* to) {
    return ::renameat(folder.descriptor(), from, folder.descriptor(), to) == 0 ? 0 : errno;
}

int removeFromFolder(const FileHandle& folder, const char* name) {
    return ::unlinkat(folder.descriptor(), name, 0) == 0 ? 0 : errno;
}

} // namespace zq::platform
