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
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#include <stdio_ext.h>
#endif

#include "cmdlib.h"
#include "readflags.h"
#ifdef _WIN32
#include "utf16.h"
#endif

// ---- Opening a file -------------------------------------------------------

PendingOpen nextopen;
void (*beforeleasewait)();

#ifdef _WIN32

// Windows has no FIFOs in its file system, and a directory cannot be opened
// as a file: the look at the name is what names it as such. The C runtime's
// stat cannot look at every name its open takes (it fails on names past
// MAX_PATH), so a failed look leaves the verdict to the descriptor.
OpenStatus OpenFileRead(const char *filename, OpenedFile *file, int *error)
{
    if (nextopen.set) {
        nextopen.set = false;
        *file = nextopen.file;
        *error = nextopen.error;
        return nextopen.status;
    }
    const wchar_t *wide = WideName(filename);
    if (!wide) {
        *error = errno;
        return OPEN_FAILED;
    }
    struct _stat64 named;
    if (_wstat64(wide, &named) == 0 && (named.st_mode & _S_IFMT) != _S_IFREG)
        return NOT_REGULAR;
    return OpenLookedFile(filename, file, error);
}

OpenStatus OpenLookedFile(const char *filename, OpenedFile *file, int *error)
{
    const wchar_t *wide = WideName(filename);
    int got = wide ? _wopen(wide, _O_RDONLY | _O_BINARY) : -1;
    if (got < 0) {
        *error = errno;
        return OPEN_FAILED;
    }
    struct _stat64 st;
    if (_fstat64(got, &st) != 0) {
        *error = errno;
        _close(got);
        return OPEN_FAILED;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(got);
        return NOT_REGULAR;
    }
    *file = {got, st.st_size, 0, 0};
    return OPENED;
}

#else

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

#if defined(__linux__)
// True when /proc is the kernel's, where /proc/self/fd/N reopens the very
// inode descriptor N holds. Chroots and minimal containers have no /proc,
// or something else mounted there.
static bool ProcReopens()
{
    struct statfs fs;
    return statfs("/proc/self/fd", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

// Opens the file under the name as a path, which never blocks and reads
// nothing; a regular file is then opened for reading through that very inode
// by a blocking open, which waits until the lease holder gives the lease back
// or the kernel breaks it. A FIFO swapped in meanwhile is refused unopened.
static OpenStatus OpenLeasedThroughProc(const char *filename, struct stat *st, int *fd, int *error)
{
    int path = open(filename, O_PATH | O_CLOEXEC);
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
static OpenStatus OpenLeasedByName(const char *filename, struct stat *st, int *fd, int *error)
{
    for (;;) {
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);  // an interrupted pause only shortens one wait
        struct stat named;
        if (stat(filename, &named) != 0)
            return Failed(error);
        if (!S_ISREG(named.st_mode))
            return NOT_REGULAR;
        int got = open(filename, readflags);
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
static OpenStatus OpenLeased(const char *filename, struct stat *st, int *fd, int *error)
{
    if (beforeleasewait)
        beforeleasewait();
#if defined(__linux__)
    if (ProcReopens())
        return OpenLeasedThroughProc(filename, st, fd, error);
#endif
    return OpenLeasedByName(filename, st, fd, error);
}

OpenStatus OpenFileRead(const char *filename, OpenedFile *file, int *error)
{
    if (nextopen.set) {
        nextopen.set = false;
        *file = nextopen.file;
        *error = nextopen.error;
        return nextopen.status;
    }
    struct stat named;
    if (stat(filename, &named) != 0)
        return Failed(error);
    if (!S_ISREG(named.st_mode))
        return NOT_REGULAR;
    return OpenLookedFile(filename, file, error);
}

OpenStatus OpenLookedFile(const char *filename, OpenedFile *file, int *error)
{
    struct stat st;
    int fd = -1;
    int got = open(filename, readflags);
    OpenStatus status;
    if (got >= 0)
        status = CheckOpened(got, &st, &fd, error);
    else if (errno == EWOULDBLOCK)
        status = OpenLeased(filename, &st, &fd, error);
    else
        return Failed(error);
    if (status == OPENED)
        *file = {fd, static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                 static_cast<uint64_t>(st.st_ino)};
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
