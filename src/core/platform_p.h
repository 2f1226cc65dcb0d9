#pragma once

// What only POSIX (and here and there only Linux) offers lives behind this
// header, and nowhere else in src/: signals, the terminal, descriptors, the
// file system calls that Qt does not cover, and a few memory and process
// settings. platform_posix.cpp implements it for Linux (and, for most of it,
// macOS). A port to Windows gives it a second implementation beside that one;
// the note at each function says what that port (or macOS, where it differs)
// would use.
//
// Errors are errno values (0 for none), to be compared with the constants of
// <cerrno> and told with std::strerror(); a Windows port maps its own codes
// onto them.
//
// Descriptors are the C runtime's int descriptors, which Windows has too
// (_fileno, _read, _write); a Windows port keeps them for the standard streams
// and uses HANDLEs inside FileHandle.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zq::platform {

// --- Process and memory --------------------------------------------------

/// Whether the process may leave a core dump and whether other processes of
/// the user may attach to it or read its memory (Linux: the dumpable flag,
/// prctl(PR_SET_DUMPABLE)); false while it holds a secret. Elsewhere nothing
/// is done. macOS: setrlimit(RLIMIT_CORE) for the dumps, and
/// ptrace(PT_DENY_ATTACH), which cannot be undone, for the attaching.
/// Windows: WerAddExcludedApplication for crash dumps; other processes of the
/// user are kept out by the process's security descriptor.
void setCoreDumpsAllowed(bool allowed);

/// Overwrites `size` bytes at `data` with zeros in a way the compiler does
/// not leave out (explicit_bzero). macOS: memset_s. Windows:
/// SecureZeroMemory.
void wipeMemory(void* data, std::size_t size);

/// The size of a huge page that a buffer can be advised to live in, or 0
/// where the system takes no such advice (Linux without MADV_HUGEPAGE).
/// macOS and Windows: 0 (their large pages have to be asked for when the
/// memory is mapped: VM_FLAGS_SUPERPAGE_SIZE_2MB, MEM_LARGE_PAGES).
std::size_t hugePageSize();

/// Asks the system to back [begin, begin + size), whole huge pages, with
/// huge pages (madvise(MADV_HUGEPAGE)); only advice, a refusal changes
/// nothing. Does nothing where hugePageSize() is 0.
void adviseHugePages(void* begin, std::size_t size);

// --- Signals -------------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP are the "end signals" here: how a user (Ctrl+C),
// the system or the session (logging out, the terminal closing) asks the
// process to end. Three things handle them, each for as long as it lives:
// EndSignalWatch, RemoveOnEndSignal (which takes SIGQUIT as well) and
// TerminalEchoOff. They share one set of code for putting a handler in place
// and bringing the one before it back; one that comes later sits on top of
// the one before it. A signal may come at any moment, on any thread: the
// table of the handlers before is complete before a handler is put in place,
// and a handler that finds nothing to hand on to takes the default action.
// Only RemoveOnEndSignal hands the signal on to the handler below it; EndSignalWatch keeps it,
// TerminalEchoOff ends the process with it. Windows has no such signals: its console control
// handler (SetConsoleCtrlHandler) hears Ctrl+C (SIGINT), Ctrl+Break
// (SIGQUIT), the console closing (SIGHUP) and the session ending (SIGTERM),
// on a thread of its own.

/// A write to a pipe or socket whose reader went away fails with EPIPE
/// instead of ending the process by SIGPIPE. macOS: the same. Windows: no
/// such signal; nothing to do.
void ignoreBrokenPipeSignal();

/// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signalName(int signal);

/// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: each
/// one that comes is handed to `onSignal` on the event loop of the thread that
/// made the watch, never inside the signal handler (which only writes the
/// signal's number into a socket pair that a QSocketNotifier reads). The
/// handlers there were come back when it goes; `onSignal` may end the watch.
/// One at a time: while one lives, another watches nothing. macOS: the same.
/// Windows: the console control handler would post the news to the event
/// loop (QMetaObject::invokeMethod, queued).
class EndSignalWatch {
public:
    explicit EndSignalWatch(std::function<void(int signal)> onSignal);
    ~EndSignalWatch();
    EndSignalWatch(const EndSignalWatch&) = delete;
    EndSignalWatch& operator=(const EndSignalWatch&) = delete;

    /// Whether the handlers are in place.
    bool isWatching() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// While it lives, the file at `path` (at most 4095 bytes of it are kept) is
/// removed when SIGINT, SIGTERM, SIGHUP or SIGQUIT comes, again at each such
/// signal; then the handler that was there before takes the signal, or the
/// signal has its default action (the process ends), or nothing happens when
/// it was ignored. One at a time; made and ended on any thread, also while
/// signals come. macOS: the same. Windows:
/// the console control handler would remove the file (DeleteFileW) before it
/// hands the event on; or the file is opened with FILE_SHARE_DELETE and
/// marked for deletion until it is complete.
class RemoveOnEndSignal {
public:
    explicit RemoveOnEndSignal(const std::string& path);
    ~RemoveOnEndSignal();
    RemoveOnEndSignal(const RemoveOnEndSignal&) = delete;
    RemoveOnEndSignal& operator=(const RemoveOnEndSignal&) = delete;
};

// --- Terminal and standard streams ---------------------------------------

/// The descriptor of `stream`, or -1 (fileno). Windows: _fileno.
int descriptorOf(std::FILE* stream);

/// Whether `stream` is a terminal (isatty). Windows: _isatty, or
/// GetConsoleMode on its handle.
bool isTerminal(std::FILE* stream);

/// How many columns the terminal of `stream` has, or 0 when it does not say
/// (ioctl(TIOCGWINSZ)). Windows: GetConsoleScreenBufferInfo.
int terminalColumns(std::FILE* stream);

/// While it lives, what is typed on the terminal at `descriptor` is not
/// echoed; isActive() is false, and nothing is done, when it is no terminal.
/// Input typed before it is flushed away. SIGINT, SIGTERM or SIGHUP in the
/// meantime switch the echo on again, then end the process as the signal
/// does by default. restore() (or the destructor) switches it on again.
/// macOS: the same (termios). Windows: SetConsoleMode without
/// ENABLE_ECHO_INPUT, and the console control handler restores it.
class TerminalEchoOff {
public:
    explicit TerminalEchoOff(int descriptor);
    ~TerminalEchoOff() { restore(); }
    TerminalEchoOff(const TerminalEchoOff&) = delete;
    TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;

    bool isActive() const { return m_active; }
    /// The echo on again, as it was; the signals' handlers back.
    void restore();

private:
    int m_descriptor = -1;
    bool m_active = false;
};

/// A flag that a thread blocked on a descriptor can be woken by: once
/// raise() was called (from any thread, or a signal handler), descriptor()
/// stays readable. Linux: an eventfd; elsewhere a pipe. Windows: an event
/// object (CreateEventW), waited for beside the output's handle.
class WakeUp {
public:
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    void raise();
    bool isRaised() const;
    /// Readable once raised; -1 when none could be made (then nothing wakes
    /// a wait, and only isRaised() tells).
    int descriptor() const { return m_read; }

private:
    int m_read = -1;
    int m_write = -1;
};

/// Writes to a descriptor (standard output) as writeAll() does, but a wait
/// for a reader that does not read ends when `wake` is raised: the write
/// then fails with ECANCELED. A pipe or terminal is written through a
/// non-blocking description of its own (opened again through /proc/self/fd,
/// so the one shared with other processes keeps its flags); a socket with
/// non-blocking sends; where neither works, the descriptor is polled and
/// written at most PIPE_BUF bytes at a time, which a writable pipe takes
/// without blocking. A regular file is written as it is. Windows: overlapped
/// writes, waited for beside the event (WaitForMultipleObjects).
class WakeableOutput {
public:
    WakeableOutput(int descriptor, const WakeUp& wake);
    ~WakeableOutput();
    WakeableOutput(const WakeableOutput&) = delete;
    WakeableOutput& operator=(const WakeableOutput&) = delete;

    /// The error that stopped it (ECANCELED when woken), or 0; the bytes that
    /// went are added to `*written`.
    int writeAll(std::string_view bytes, std::size_t* written = nullptr);

private:
    enum class Way { Plain, NonBlocking, Socket, Polled };
    /// Waits until the descriptor takes bytes or the wake is raised.
    int waitWritable();

    int m_descriptor;
    const WakeUp& m_wake;
    int m_own = -1; ///< the non-blocking description, when there is one
    Way m_way = Way::Plain;
};

/// Reads one byte from `descriptor` into `byte` by read(2), so that nothing
/// past it is taken from the input and no buffer keeps a copy; false at its
/// end or on an error. An interrupted read is tried again. Windows: _read,
/// or ReadFile.
bool readByte(int descriptor, char& byte);

/// Writes all of `bytes` to `descriptor`, again after an interrupted write;
/// the error that stopped it, or 0. The bytes that went are added to
/// `*written`. Windows: _write, or WriteFile.
int writeAll(int descriptor, std::string_view bytes, std::size_t* written = nullptr);

// --- Files ---------------------------------------------------------------
//
// Names are in the file system's encoding (QFile::encodeName); a Windows
// port takes UTF-16 ones (CreateFileW and the like). The calls that take a
// folder and a name in it (openat and the like) have no counterpart there;
// a port joins the folder's path and the name.

/// An open file or folder, closed when it goes; or the error why it could
/// not be opened.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int descriptor, int openError = 0)
        : m_descriptor(descriptor), m_openError(descriptor >= 0 ? 0 : openError) {}
    ~FileHandle() { close(); }
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }
    /// Why it could not be opened; 0 when it is open or was never tried.
    int openError() const { return m_openError; }
    /// Closes it now; the error of closing, or 0.
    int close();

private:
    int m_descriptor = -1;
    int m_openError = 0;
};

/// The folder at `path`, opened to find files in. Windows: CreateFileW with
/// FILE_FLAG_BACKUP_SEMANTICS, or only its path.
FileHandle openFolder(const char* path);

/// What the entry `name` in `folder` is, without following a symbolic link
/// (fstatat(AT_SYMLINK_NOFOLLOW)); `error` is ENOENT when there is none.
/// Windows: GetFileAttributesExW, FILE_ATTRIBUTE_REPARSE_POINT for a link.
struct EntryStatus {
    enum class Kind { RegularFile, SymbolicLink, Other };
    int error = 0;
    Kind kind = Kind::Other;
    /// The permission bits (07777).
    unsigned mode = 0;
    /// Whether it belongs to the user running the program (its owner is the
    /// effective user). Windows: the owner SID is the process token's user.
    bool ownedByUser = false;
    /// Its group (st_gid). Windows: none (0); a port keeps the ACL.
    unsigned group = 0;
};
EntryStatus entryStatus(const FileHandle& folder, const char* name);

/// The permission bits of an open file, or nothing when it does not say
/// (fstat). Windows: its ACL has no such bits; a port keeps the ACL.
std::optional<unsigned> permissionsOf(const FileHandle& file);
/// Sets the permission bits (fchmod); the error or 0. Windows: a port keeps
/// the ACL of the earlier file (or leaves the one of a new file in the
/// user's folders, which is the user's own).
int setPermissions(const FileHandle& file, unsigned mode);
/// The group of an open file, or nothing when it does not say (fstat).
/// Windows: nothing.
std::optional<unsigned> groupOf(const FileHandle& file);
/// Gives an open file the group `group`, its owner unchanged (fchown); the
/// error or 0, EPERM when the user is not in that group. Windows: ENOTSUP.
int setGroup(const FileHandle& file, unsigned group);

/// The longest name a file in the folder at `path` may have, in bytes, or 0
/// when it does not say (pathconf(_PC_NAME_MAX)). Windows:
/// GetVolumeInformationW's maximum component length (UTF-16 units).
long maxNameLength(const char* path);

/// A new file `name` in `folder`, readable and writable by its owner only
/// (0600), opened for writing; fails (EEXIST) when the name is taken, also
/// by a symbolic link. Windows: CreateFileW(CREATE_NEW).
FileHandle createNewFile(const FileHandle& folder, const char* name);

/// A file in `folder` without a name, for its owner only, opened for
/// reading and writing (Linux: O_TMPFILE); not open where the file system or
/// the system has no such files. macOS and Windows: not open; the caller
/// falls back to createNewFile().
FileHandle openUnnamedFile(const FileHandle& folder);

/// Gives an unnamed file the name `name` in `folder` (linkat through
/// /proc/self/fd); the error or 0, EEXIST when the name is taken. Fails
/// without /proc. macOS and Windows: never reached.
int linkUnnamedFile(const FileHandle& file, const FileHandle& folder, const char* name);

/// A name by which a library that only takes names opens `file` itself,
/// whatever the folder holds meanwhile: Linux "/proc/self/fd/<n>", which
/// reaches the open file, not a name in its folder. macOS: "/dev/fd/<n>"
/// (opening it duplicates the descriptor). Empty where there is no such
/// name (no /proc) or it cannot be opened for writing. Windows: empty; a
/// port hands the library a handle of its own.
std::string nameOfOpenFile(const FileHandle& file);

/// Writes all of `bytes` to `file`, as writeAll() does to a descriptor.
int writeAll(const FileHandle& file, std::string_view bytes);

/// Appends all of `from`, from its start, to `to` (pread, write); the error
/// or 0. Windows: ReadFile with an OVERLAPPED offset, WriteFile.
int copyContent(const FileHandle& from, const FileHandle& to);

/// Puts what was written to `file` on the disk (fsync); the error or 0.
/// macOS: fcntl(F_FULLFSYNC), which also empties the disk's own cache.
/// Windows: FlushFileBuffers.
int syncToDisk(const FileHandle& file);
/// The same for the file at `path`, opened for it (and closed again).
int syncToDisk(const char* path);

/// Renames `from` in `folder` to `to`, replacing a file there in one step
/// (renameat); the error or 0. Windows: MoveFileExW(MOVEFILE_REPLACE_EXISTING).
int renameInFolder(const FileHandle& folder, const char* from, const char* to);

/// Removes `name` from `folder` (unlinkat); the error or 0. Windows:
/// DeleteFileW.
int removeFromFolder(const FileHandle& folder, const char* name);

} // namespace zq::platform
