// The POSIX side of core/platform_p.h; Linux, and macOS where nothing says
// otherwise.

#include "core/platform_p.h"

#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

namespace zq::platform {

namespace {

/// A handler put in place for a few signals, and the handlers that were there
/// before, which restore() brings back. The signal handlers use it too: only
/// calls that are safe in a signal handler.
///
/// A handler may run on any thread at any moment, also while another thread
/// puts the handlers in place or takes them away. So the table that a handler
/// reads is never written while it can be read: install() fills a table of
/// its own first and only then puts the handlers in place; a handler reads
/// the table that was complete when it began (there are two, used in turn,
/// and one is not rewritten while a handler still reads it).
class HandlerSwap {
public:
    void install(std::initializer_list<int> which, void (*handler)(int), int flags) {
        // The table not in use: a handler of an earlier install that still
        // reads it is let finish first (a handler takes microseconds).
        const int next = 1 - m_current.load(std::memory_order_acquire);
        while (m_readers[next].load(std::memory_order_acquire) != 0)
            sched_yield();
        Table& table = m_tables[next];
        table.count = 0;
        for (int signal : which) {
            if (table.count == table.numbers.size())
                break;
            table.numbers[table.count] = signal;
            ::sigaction(signal, nullptr, &table.previous[table.count]);
            ++table.count;
        }
        m_current.store(next, std::memory_order_release);

        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = flags;
        for (std::size_t i = 0; i < table.count; ++i)
            ::sigaction(table.numbers[i], &action, nullptr);
    }

    void restore() {
        const Table& table = m_tables[m_current.load(std::memory_order_acquire)];
        for (std::size_t i = 0; i < table.count; ++i)
            ::sigaction(table.numbers[i], &table.previous[i], nullptr);
    }

    /// Inside the handler: the signal handed to the handler there was before
    /// for `signal`, which stays below this one (so that a second signal is
    /// handled the same way); for the default action (or a handler that wants
    /// more than the number) that one is put back and the signal raised
    /// again, an ignored one goes no further. A signal that the table does not
    /// hold (a handler that outlived its install) takes the default action.
    void handOn(int signal) {
        const int current = m_current.load(std::memory_order_acquire);
        m_readers[current].fetch_add(1, std::memory_order_acq_rel);
        const Table& table = m_tables[current];
        struct sigaction previous {};
        previous.sa_handler = SIG_DFL;
        sigemptyset(&previous.sa_mask);
        for (std::size_t i = 0; i < table.count; ++i)
            if (table.numbers[i] == signal)
                previous = table.previous[i];
        m_readers[current].fetch_sub(1, std::memory_order_acq_rel);
        if (previous.sa_handler == SIG_IGN && !(previous.sa_flags & SA_SIGINFO))
            return;
        if (previous.sa_handler == SIG_DFL || (previous.sa_flags & SA_SIGINFO)) {
            ::sigaction(signal, &previous, nullptr);
            ::raise(signal);
            return;
        }
        previous.sa_handler(signal);
    }

private:
    struct Table {
        std::array<int, 4> numbers{};
        std::array<struct sigaction, 4> previous{};
        std::size_t count = 0;
    };
    std::array<Table, 2> m_tables{};
    std::atomic<int> m_current{0};
    std::array<std::atomic<int>, 2> m_readers{};
};

// EndSignalWatch: its handler writes the signal's number into a socket pair.
int g_watchPipe[2] = {-1, -1};
HandlerSwap g_watchHandlers;

// Runs inside the signal handler, so it does no more than one write(). errno is put back because
// the signal may have interrupted code between a system call and its look at errno. The socket is
// non-blocking, so a full one cannot hang the process here.
extern "C" void forwardToWatch(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe drops the news; the ones before it are enough.
    [[maybe_unused]] const ssize_t written = ::write(g_watchPipe[1], &number, 1);
    errno = saved;
}

// RemoveOnEndSignal: the file's path while there is one. The path is written
// only while no handler can read it: kPathFree, the writer owns the buffer;
// kPathSet, a handler may take it (and marks it kPathInUse while it removes
// the file, which the writer waits out before it writes another path).
constexpr int kPathFree = 0;
constexpr int kPathSet = 1;
constexpr int kPathInUse = 2;
char g_pendingPath[4096];
std::atomic<int> g_pendingPathState{kPathFree};
HandlerSwap g_pendingHandlers;

extern "C" void removePendingAndHandOn(int signal) {
    const int saved = errno;
    int expected = kPathSet;
    if (g_pendingPathState.compare_exchange_strong(expected, kPathInUse)) {
        ::unlink(g_pendingPath);
        // Kept: the file may be made again at that path before the writer
        // stops (a library that writes its file at the end), and a second
        // signal removes it again.
        g_pendingPathState.store(kPathSet);
    }
    errno = saved;
    g_pendingHandlers.handOn(signal);
}

/// The path free for the writer: taken from the handlers, once a handler
/// that is removing the file has done so.
void takePendingPath() {
    for (;;) {
        int state = g_pendingPathState.load();
        if (state == kPathFree)
            return;
        if (state == kPathSet && g_pendingPathState.compare_exchange_weak(state, kPathFree))
            return;
        sched_yield();
    }
}

// TerminalEchoOff: the terminal's settings while the echo is off.
int g_echoDescriptor = -1;
termios g_echoSaved{};
HandlerSwap g_echoHandlers;

// Handles a signal that comes while the echo is off. It does not go on to the handler that was
// there before: the default action is set and the signal raised again, which takes effect when
// this handler returns and its signal is no longer blocked.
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
    // 2 MiB. zq::adviseHugePages() builds its rounding masks from this value, so it must stay a
    // power of two; it also skips buffers below four such pages, here 8 MiB.
    return 2 << 20;
#else
    return 0;
#endif
}

void adviseHugePages([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // madvise() wants a page-aligned start, which the caller provides by rounding. The result is
    // ignored because a refusal leaves the memory usable as it was.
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
    // Null when the watch did not get started; isWatching() and the destructor both go by it.
    QSocketNotifier* notifier = nullptr;
};

EndSignalWatch::EndSignalWatch(std::function<void(int signal)> onSignal)
    : m_state(std::make_unique<State>()) {
    m_state->onSignal = std::move(onSignal);
    // An open descriptor here means that another watch lives. This one then stays without a
    // notifier, and its destructor leaves the other's handlers and sockets alone. A failed
    // socketpair() ends the same way.
    if (g_watchPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_watchPipe) != 0)
        return;
    // Non-blocking serves both ends: the handler never waits to write, and the read loop below
    // ends when no number is left. Close-on-exec keeps the pair out of programs the process
    // starts.
    for (int fd : g_watchPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto* notifier = new QSocketNotifier(g_watchPipe[0], QSocketNotifier::Read);
    m_state->notifier = notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [state = m_state.get(), notifier] {
                         // Lives on the stack, so it can still be asked after the callback has
                         // destroyed the watch, the notifier and this lambda's captures.
                         const QPointer<QSocketNotifier> alive(notifier);
                         unsigned char number = 0;
                         // Several signals may have arrived before the event loop got here; each
                         // byte gives one call, in the order written.
                         while (::read(g_watchPipe[0], &number, 1) == 1) {
                             // A copy: the receiver may end the watch, and with
                             // it the function.
                             const auto onSignal = state->onSignal;
                             onSignal(int(number));
                             // Once the watch is gone, state is dangling and the descriptors are
                             // closed, so the loop must not go round again.
                             if (!alive)
                                 return;
                         }
                     });
    // Installed last, when the sockets are ready for the first signal. SA_RESTART lets system
    // calls that can be resumed go on after the handler instead of failing with EINTR.
    g_watchHandlers.install({SIGINT, SIGTERM, SIGHUP}, forwardToWatch, SA_RESTART);
}

EndSignalWatch::~EndSignalWatch() {
    if (!m_state->notifier)
        return;
    // The handlers go first, so that no signal writes to a closed descriptor; the notifier goes
    // before the socket it listens on. Setting the descriptors to -1 lets a later watch start.
    g_watchHandlers.restore();
    delete m_state->notifier;
    for (int& fd : g_watchPipe)
        ::close(std::exchange(fd, -1));
}

bool EndSignalWatch::isWatching() const {
    return m_state->notifier != nullptr;
}

RemoveOnEndSignal::RemoveOnEndSignal(const std::string& path) {
    takePendingPath();
    const std::size_t size = std::min(path.size(), sizeof g_pendingPath - 1);
    std::memcpy(g_pendingPath, path.data(), size);
    g_pendingPath[size] = '\0';
    g_pendingPathState.store(kPathSet);
    g_pendingHandlers.install({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, removePendingAndHandOn, 0);
}

RemoveOnEndSignal::~RemoveOnEndSignal() {
    // The handlers first: a signal in between still removes the file.
    g_pendingHandlers.restore();
    takePendingPath();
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
    // The settings are saved and the handlers installed before the echo goes off, so a signal at
    // any point after that finds what it needs to switch it on again.
    g_echoSaved = saved;
    g_echoDescriptor = descriptor;
    g_echoHandlers.install({SIGINT, SIGTERM, SIGHUP}, restoreEchoAndEnd, 0);
    termios quiet = saved;
    // Only the echo bit changes; line editing and the signal keys work as they did.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(descriptor, TCSAFLUSH, &quiet);
}

void TerminalEchoOff::restore() {
    // The exchange makes a second call do nothing, so the destructor may follow an explicit
    // restore().
    if (!std::exchange(m_active, false))
        return;
    // The echo comes back before the handlers do; a signal between the two steps still meets
    // restoreEchoAndEnd().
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

// A write may take only part of the bytes; the loop drops that part and goes on with the rest. The
// count is added to, not set, so the caller starts it at a value of its own, and after an error it
// still tells how much went out.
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

WakeUp::WakeUp() {
#if defined(__linux__)
    m_read = m_write = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int ends[2];
    if (::pipe(ends) == 0) {
        for (int fd : ends) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        m_read = ends[0];
        m_write = ends[1];
    }
#endif
}

WakeUp::~WakeUp() {
    if (m_write >= 0 && m_write != m_read)
        ::close(m_write);
    if (m_read >= 0)
        ::close(m_read);
}

void WakeUp::raise() {
    if (m_write < 0)
        return;
    const int saved = errno;
#if defined(__linux__)
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_write, &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_write, &one, 1);
#endif
    errno = saved;
}

bool WakeUp::isRaised() const {
    if (m_read < 0)
        return false;
    pollfd wait{m_read, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN);
}

WakeableOutput::WakeableOutput(int descriptor, const WakeUp& wake)
    : m_descriptor(descriptor), m_wake(wake) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return;
    if (S_ISSOCK(st.st_mode)) {
        m_way = Way::Socket;
        return;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        m_way = Way::NonBlocking;
        return;
    }
#if defined(__linux__)
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    m_own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                     (flags >= 0 ? (flags & O_APPEND) : 0));
    if (m_own >= 0) {
        m_descriptor = m_own;
        m_way = Way::NonBlocking;
        return;
    }
#endif
    m_way = Way::Polled;
}

WakeableOutput::~WakeableOutput() {
    if (m_own >= 0)
        ::close(m_own);
}

int WakeableOutput::waitWritable() {
    for (;;) {
        if (m_wake.isRaised())
            return ECANCELED;
        pollfd waits[2] = {{m_descriptor, POLLOUT, 0}, {m_wake.descriptor(), POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno != EINTR)
            return errno;
        if (waits[1].revents & POLLIN)
            return ECANCELED;
        // Writable, or an error or hang-up that the write will tell.
        if (waits[0].revents != 0)
            return 0;
    }
}

int WakeableOutput::writeAll(std::string_view bytes, std::size_t* written) {
    while (!bytes.empty()) {
        if (m_wake.isRaised())
            return ECANCELED;
        ssize_t n = 0;
        switch (m_way) {
        case Way::Plain:
        case Way::NonBlocking:
            n = ::write(m_descriptor, bytes.data(), bytes.size());
            break;
        case Way::Socket:
            n = ::send(m_descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Way::Polled:
            if (const int error = waitWritable())
                return error;
            n = ::write(m_descriptor, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && m_way != Way::Plain) {
                if (const int error = waitWritable())
                    return error;
                continue;
            }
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

// Wraps the result of an open call. It has to be called directly on that result, while errno still
// belongs to it.
FileHandle opened(int descriptor) {
    return FileHandle(descriptor, descriptor >= 0 ? 0 : errno);
}

} // namespace

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)),
      m_openError(std::exchange(other.m_openError, 0)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check a self-move would close the file it is meant to keep. Otherwise the old
    // descriptor is closed first, and an error from that is dropped; a caller who needs it calls
    // close() beforehand.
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
    // Forgotten even when closing failed: the number may already be free and reused, so a second
    // close could hit another file.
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
    // pathconf() gives -1 both for an error and for no limit; both become 0.
    return length > 0 ? length : 0;
}

FileHandle createNewFile(const FileHandle& folder, const char* name) {
    return opened(::openat(folder.descriptor(), name,
                           O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
}

FileHandle openUnnamedFile([[maybe_unused]] const FileHandle& folder) {
#if defined(O_TMPFILE)
    // The file is made in the file system of the folder, hence the ".". O_EXCL is left out because
    // with it the file could not be given a name later by linkUnnamedFile().
    return opened(::openat(folder.descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#else
    return FileHandle(-1, EOPNOTSUPP);
#endif
}

int linkUnnamedFile(const FileHandle& file, const FileHandle& folder, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.descriptor());
    // The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat() name
    // the file behind it rather than the link itself.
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
    // The offset is kept here and pread() leaves the position of the source alone, so the copy
    // begins at byte 0 whatever was read or written before. A source of 150000 bytes comes as
    // 65536, 65536 and 18928 when the reads are full, then 0 ends it. Short reads are fine, since
    // the offset moves by what came.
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
        // Saved before close(), which may change errno. When the open failed, fsync() was not
        // tried and this is the error of opening.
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
    // With flags 0 this does not remove a folder; that would take AT_REMOVEDIR.
    return ::unlinkat(folder.descriptor(), name, 0) == 0 ? 0 : errno;
}

} // namespace zq::platform
