// The host-specific half of the tool library and the driver (platform.h):
// POSIX, with Linux's leases, /proc and heap settings where they exist, and
// the Windows C runtime.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#include <stdio_ext.h>
#endif

#include "cmdlib.h"
#ifdef _WIN32
#include "utf16.h"
#endif

// ---- Opening a file -------------------------------------------------------

// The file the next OpenFileRead is to open (ExpectNextOpen).
static struct {
    bool set;
    int folder;
    const char *name;
    uint64_t device, inode;
} expected;

// The caller's look at the next OpenFileRead's name (ExpectNextOpenLooked).
static struct {
    bool set;
    int64_t size;
} lookedat;

void ExpectNextOpen(int folder, const char *name, uint64_t device, uint64_t inode)
{
    expected = {true, folder, name, device, inode};
}

void ExpectNextOpenLooked(int64_t size)
{
    lookedat = {true, size};
}

#ifdef _WIN32

// Windows has no FIFOs in its file system, and a directory cannot be opened
// as a file: the look at the name is what names it as such. The C runtime's
// stat cannot look at every name its open takes (it fails on names past
// MAX_PATH), so a failed look leaves the verdict to the descriptor. Its
// files have no inode numbers, so a file the walk found is checked only to
// be a regular file.
OpenStatus OpenFileRead(const char *filename, int *fd, int64_t *size, int *error)
{
    bool walked = expected.set;
    expected.set = false;
    lookedat.set = false;
    const wchar_t *wide = WideName(filename);
    if (!wide) {
        *error = errno;
        return OPEN_FAILED;
    }
    struct _stat64 named;
    bool looked = !walked && _wstat64(wide, &named) == 0;
    if (looked && (named.st_mode & _S_IFMT) != _S_IFREG)
        return NOT_REGULAR;
    int got = _wopen(wide, _O_RDONLY | _O_BINARY);
    if (got < 0) {
        *error = errno;
        return OPEN_FAILED;
    }
    *fd = got;
    if (looked) {
        *size = named.st_size;
        return OPENED_BY_NAME;
    }
    OpenStatus status = CheckOpenFile(got, size, error);
    if (status != OPENED)
        _close(got);
    return status;
}

OpenStatus CheckOpenFile(int fd, int64_t *size, int *error)
{
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0) {
        *error = errno;
        return OPEN_FAILED;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return NOT_REGULAR;
    *size = st.st_size;
    return OPENED;
}

#else

// Every read-open of a map: it never waits (not on a FIFO's writer, not on
// a lease), never makes a terminal the controlling terminal, and is not
// inherited by programs a library caller starts. O_NONBLOCK matters only
// for the open: reads of a regular file never wait either way.
constexpr int readflags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

static OpenStatus Failed(int *error)
{
    *error = errno;
    return OPEN_FAILED;
}

// Checks what a descriptor holds: a regular file is kept in *fd, with its
// status in *st; anything else is closed and refused.
static OpenStatus CheckOpened(int got, struct stat *st, int *fd, int *error)
{
    if (fstat(got, st) != 0) {
        *error = errno;
        close(got);
        return OPEN_FAILED;
    }
    if (!S_ISREG(st->st_mode)) {
        close(got);
        return NOT_REGULAR;
    }
    *fd = got;
    return OPENED;
}

OpenStatus CheckOpenFile(int fd, int64_t *size, int *error)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Failed(error);
    if (!S_ISREG(st.st_mode))
        return NOT_REGULAR;
    *size = st.st_size;
    return OPENED;
}

#if defined(__linux__)
// True when /proc is the kernel's, where /proc/self/fd/N reopens the very
// inode descriptor N holds. Chroots and minimal containers have no /proc,
// or something else mounted there.
static bool ProcReopens()
{
    struct statfs fs;
    return statfs("/proc/self/fd", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

// Opens the file under the name (relative to folder) as a path, which never
// blocks and reads nothing; a regular file is then opened for reading
// through that very inode by a blocking open, which waits until the lease
// holder gives the lease back or the kernel breaks it. A FIFO swapped in
// meanwhile is refused unopened.
static OpenStatus OpenLeasedThroughProc(int folder, const char *name, struct stat *st, int *fd, int *error)
{
    int path = openat(folder, name, O_PATH | O_CLOEXEC);
    if (path < 0)
        return Failed(error);
    int held = -1;
    OpenStatus status = CheckOpened(path, st, &held, error);  // closes what is refused
    if (status != OPENED)
        return status;
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", held);
    int got;
    do
        got = open(self, readflags & ~O_NONBLOCK);
    while (got < 0 && errno == EINTR);
    int saved = errno;
    close(held);
    if (got < 0) {
        *error = saved;
        return OPEN_FAILED;
    }
    return CheckOpened(got, st, fd, error);
}
#endif

// Looks at the name and opens it again without blocking, a few times a
// second, until the open succeeds, keeping the descriptor only when it holds
// the file just looked at; when the name changed between the look and the
// open, it looks again. Every failure but the lease's own ends the wait.
static OpenStatus OpenLeasedByName(int folder, const char *name, struct stat *st, int *fd, int *error)
{
    for (;;) {
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);  // an interrupted pause only shortens one wait
        struct stat named;
        if (fstatat(folder, name, &named, 0) != 0)
            return Failed(error);
        if (!S_ISREG(named.st_mode))
            return NOT_REGULAR;
        int got = openat(folder, name, readflags);
        if (got < 0) {
            if (errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return Failed(error);
        }
        OpenStatus status = CheckOpened(got, st, fd, error);
        if (status != OPENED)
            return status;
        if (st->st_dev == named.st_dev && st->st_ino == named.st_ino)
            return OPENED;
        close(*fd);
    }
}

// A non-blocking open of a regular file that another process holds a write
// lease on fails at once with EWOULDBLOCK, once the kernel has asked the
// holder to give the lease back; this waits for it as a blocking open would.
static OpenStatus OpenLeased(int folder, const char *name, struct stat *st, int *fd, int *error)
{
#if defined(__linux__)
    if (ProcReopens())
        return OpenLeasedThroughProc(folder, name, st, fd, error);
#endif
    return OpenLeasedByName(folder, name, st, fd, error);
}

// Opens the file a walk found (ExpectNextOpen) with no look at its name:
// one open and one fstat, which checks both its identity and its type.
static OpenStatus OpenExpected(const char *filename, int *fd, int64_t *size, int *error)
{
    int folder = expected.folder >= 0 ? expected.folder : AT_FDCWD;
    const char *name = expected.folder >= 0 ? expected.name : filename;
    struct stat st;
    OpenStatus status;
    int got = openat(folder, name, readflags);
    if (got >= 0) {
        if (fstat(got, &st) != 0) {
            *error = errno;
            close(got);
            return OPEN_FAILED;
        }
        *fd = got;
        status = S_ISREG(st.st_mode) ? OPENED : NOT_REGULAR;
    } else if (errno == EWOULDBLOCK) {
        // The wait looks at the name before it reopens, so whatever it
        // refuses was not the regular file the walk found.
        status = OpenLeased(folder, name, &st, fd, error);
        if (status == NOT_REGULAR)
            return CHANGED;
        if (status != OPENED)
            return status;
    } else {
        return Failed(error);
    }
    if (static_cast<uint64_t>(st.st_dev) != expected.device || static_cast<uint64_t>(st.st_ino) != expected.inode)
        status = CHANGED;
    if (status != OPENED) {
        close(*fd);
        return status;
    }
    *size = st.st_size;
    return OPENED;
}

OpenStatus OpenFileRead(const char *filename, int *fd, int64_t *size, int *error)
{
    bool looked = lookedat.set;
    lookedat.set = false;
    if (expected.set) {
        expected.set = false;
        return OpenExpected(filename, fd, size, error);
    }
    struct stat st;
    if (looked) {
        st.st_size = static_cast<off_t>(lookedat.size);
    } else {
        if (stat(filename, &st) != 0)
            return Failed(error);
        if (!S_ISREG(st.st_mode))
            return NOT_REGULAR;
    }
    int got = open(filename, readflags);
    if (got >= 0) {
        *fd = got;
        *size = st.st_size;
        return OPENED_BY_NAME;
    }
    if (errno != EWOULDBLOCK)
        return Failed(error);
    OpenStatus status = OpenLeased(AT_FDCWD, filename, &st, fd, error);
    if (status == OPENED)
        *size = st.st_size;
    return status;
}

#endif

// One call moves at most 1 GiB, within every host's limit.
constexpr int64_t readchunk = int64_t{1} << 30;

int64_t ReadFileOnce(int fd, void *buffer, int64_t count)
{
    unsigned chunk = static_cast<unsigned>(count < readchunk ? count : readchunk);
    for (;;) {
#ifdef _WIN32
        auto got = _read(fd, buffer, chunk);
#else
        auto got = read(fd, buffer, chunk);
#endif
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

bool ReadFileBytes(int fd, void *buffer, int32_t count)
{
    auto *at = static_cast<unsigned char *>(buffer);
    int32_t left = count;
    while (left > 0) {
        int64_t got = ReadFileOnce(fd, at, left);
        if (got <= 0)
            return false;
        at += got;
        left -= static_cast<int32_t>(got);
    }
    return true;
}

bool ReadFileBytesAt(int fd, int64_t offset, void *buffer, int32_t count)
{
#ifdef _WIN32
    if (_lseeki64(fd, offset, SEEK_SET) != offset)
        return false;
    return ReadFileBytes(fd, buffer, count);
#else
    auto *at = static_cast<unsigned char *>(buffer);
    int32_t left = count;
    while (left > 0) {
        ssize_t got = pread(fd, at, static_cast<size_t>(left), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        offset += got;
        left -= static_cast<int32_t>(got);
    }
    return true;
#endif
}

void CloseFile(int fd)
{
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
}

#ifdef _WIN32

// ---- Windows: names in UTF-8 -------------------------------------------------

// The longest name a wide call takes, in UTF-16 units with its NUL.
constexpr size_t widecapacity = 32768;
static wchar_t widename[widecapacity];

const wchar_t *WideName(const char *name)
{
    return WideFromUTF8(name, widename, widecapacity) < 0 ? nullptr : widename;
}

// The C runtime's own parse of the command line, in UTF-16 (a function of
// its startup that no header declares): the arguments its narrow vector
// was made from.
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int glob, void *startinfo);

// A console's output code page before the run set it to UTF-8; 0 while
// it has not been changed.
static UINT consolepage;

static void RestoreConsolePage()
{
    if (consolepage != 0)
        SetConsoleOutputCP(consolepage);
}

// An interrupt or a closed console ends the process without the exit's
// handlers: the page is set back here first.
static BOOL WINAPI ConsoleEnds(DWORD event)
{
    (void)event;
    RestoreConsolePage();
    return FALSE;  // the system's own handling goes on: the process ends
}

static bool IsConsole(DWORD which)
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

bool UseUTF8(int *argc, char ***argv)
{
    int count = 0;
    wchar_t **wide = nullptr;
    wchar_t **environment = nullptr;
    int startinfo = 0;  // its new-handler mode: the C runtime's default
    if (__wgetmainargs(&count, &wide, &environment, 0, &startinfo) < 0 || !wide || count < 0)
        return false;
    // One block: the vector, then each argument's bytes; no unit of UTF-16
    // takes more than three bytes of UTF-8.
    size_t room = (static_cast<size_t>(count) + 1) * sizeof(char *);
    for (int i = 0; i < count; i++)
        room += 3 * wcslen(wide[i]) + 1;
    auto **args = static_cast<char **>(malloc(room));
    if (!args)
        return false;
    char *text = reinterpret_cast<char *>(args + count + 1);
    for (int i = 0; i < count; i++) {
        args[i] = text;
        text += UTF8FromWide(wide[i], wcslen(wide[i]), text, nullptr);
        *text++ = 0;
    }
    args[count] = nullptr;
    *argc = count;
    *argv = args;

    if (IsConsole(STD_OUTPUT_HANDLE) || IsConsole(STD_ERROR_HANDLE)) {
        UINT page = GetConsoleOutputCP();
        if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            consolepage = page;
            atexit(RestoreConsolePage);
            SetConsoleCtrlHandler(ConsoleEnds, TRUE);
        }
    }
    return true;
}

#endif

// ---- The heap ---------------------------------------------------------------

// A fresh multi-megabyte buffer is paid for page by page as it is first
// written, which costs several times the read itself. On Linux a large
// buffer is aligned for transparent huge pages, so it faults in 2 MiB at a
// time; it stays one heap block that free releases. The rounding and the
// alignment ask for more than the size, which near 2 GiB passes the largest
// block a 32-bit host can give: whenever the aligned block cannot be had,
// the plain one is asked for, so no size a plain allocation serves is
// refused.
void *AllocFileBuffer(size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t huge = size_t{2} << 20;
    if (size >= 2 * huge) {
        void *buffer = aligned_alloc(huge, (size + huge - 1) & ~(huge - 1));
        if (buffer) {
            // Only whole huge pages inside the file's bytes: the tail keeps
            // small pages, so no memory beyond the file is touched.
            madvise(buffer, size & ~(huge - 1), MADV_HUGEPAGE);  // advice only
            return buffer;
        }
    }
#endif
    return malloc(size);
}

void KeepFileBuffersInHeap()
{
#if defined(__GLIBC__)
    // Freed buffers of up to 32 MiB stay in the heap rather than being
    // unmapped, so each later file of a run reuses pages the first one
    // already faulted in.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// ---- Standard output and signals ----------------------------------------------

void StandardOutputAsBytes()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

void FileSizeLimitFailsWrites()
{
#ifdef SIGXFSZ
    signal(SIGXFSZ, SIG_IGN);
#endif
}

bool StandardOutputIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

size_t StandardOutputPending(size_t unknown)
{
#if defined(__GLIBC__)
    (void)unknown;
    return __fpending(stdout);
#else
    return unknown;
#endif
}

bool CloseStandardOutput()
{
    return fclose(stdout) == 0;
}

// ---- Descriptors, processes and CPUs ---------------------------------------------

bool DescriptorIsTerminal(int fd)
{
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

void PrepareStandardDescriptors()
{
#ifdef _WIN32
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#else
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Open the other way, so that every use of it fails as before.
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
#endif
}

bool WriteFully(int fd, const void *data, size_t length)
{
    const char *at = static_cast<const char *>(data);
    while (length > 0) {
#ifdef _WIN32
        unsigned chunk = length < (1u << 30) ? static_cast<unsigned>(length) : (1u << 30);
        long written = _write(fd, at, chunk);
#else
        long written = write(fd, at, length);
#endif
        if (written < 0) {
            if (errno == EINTR)
                continue;
#ifndef _WIN32
            // A descriptor another program left non-blocking: wait for room.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait = {fd, POLLOUT, 0};
                poll(&wait, 1, -1);
                continue;
            }
#endif
            return false;
        }
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

int OpenStreamRead(const char *filename)
{
#ifdef _WIN32
    const wchar_t *wide = WideName(filename);
    return wide ? _wopen(wide, _O_RDONLY | _O_BINARY) : -1;
#else
    int fd;
    do
        fd = open(filename, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

bool ReadWouldWait(int fd)
{
#ifdef _WIN32
    (void)fd;
    return false;
#else
    pollfd look = {fd, POLLIN, 0};
    return poll(&look, 1, 0) == 0;
#endif
}

int UsableProcessors()
{
#if defined(_WIN32)
    return 1;  // the scan has no workers here
#else
#if defined(__linux__) && defined(CPU_COUNT_S)
    // A mask as large as the kernel's: doubled until the call takes it.
    for (size_t cpus = 1024; cpus <= (size_t{1} << 22); cpus *= 2) {
        cpu_set_t *mask = CPU_ALLOC(cpus);
        if (!mask)
            break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        int got = sched_getaffinity(0, size, mask) == 0 ? CPU_COUNT_S(size, mask) : -1;
        int error = errno;
        CPU_FREE(mask);
        if (got > 0)
            return got;
        if (got == 0 || error != EINVAL)
            break;
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (online > 1 << 20 ? 1 << 20 : static_cast<int>(online)) : 1;
#endif
}

#ifndef _WIN32
static void CloseFrom(unsigned first, unsigned last)
{
    if (first > last)
        return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (close_range(first, last, 0) == 0)
        return;
#endif
    // No close_range (an older kernel or C library): every number to the limit.
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 1 << 20)
        limit = 1 << 20;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned long>(limit); fd++)
        close(static_cast<int>(fd));
}
#endif

void DetachWorker(int keep, int alsokeep)
{
#ifdef _WIN32
    (void)keep;
    (void)alsokeep;
#else
    unsigned low = static_cast<unsigned>(keep < alsokeep ? keep : alsokeep);
    unsigned high = static_cast<unsigned>(keep < alsokeep ? alsokeep : keep);
    CloseFrom(3, low - 1);
    CloseFrom(low + 1, high - 1);
    CloseFrom(high + 1, ~0u);
#if defined(__linux__)
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the call took effect.
    if (getppid() != parent)
        _exit(0);
#endif
#endif
}
