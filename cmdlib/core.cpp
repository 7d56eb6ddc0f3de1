// Core helpers: the fatal-error path, checked reading and whole-file loading.
#include "cmdlib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#define close _close
#define read _read
#else
#include <unistd.h>
#endif

#ifdef CMDLIB_ERROR_THROWS
#include "error_throws.h"
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void Error(const char *error, ...)
{
    va_list argptr;
#ifdef CMDLIB_ERROR_THROWS
    // A caller that goes on after a failure (the collection scan, the fuzz
    // targets) gets the whole message, however long the names in it.
    va_start(argptr, error);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above (a false alarm of the analyzer)
    int length = vsnprintf(nullptr, 0, error, argptr);
    va_end(argptr);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    va_start(argptr, error);
    vsnprintf(message.data(), message.size() + 1, error, argptr);
    va_end(argptr);
    throw CmdlibError{std::move(message)};
#else
    printf("%s", errorbanner);
    va_start(argptr, error);
    vprintf(error, argptr);
    va_end(argptr);
    printf("\n");
    exit(1);
#endif
}

FILE *SafeOpenRead(const char *filename)
{
    FILE *f = fopen(filename, "rb");
    if (!f)
        Error("Error opening %s: %s", filename, strerror(errno));
    return f;
}

void SafeRead(FILE *f, void *buffer, int32_t count)
{
    if (count < 0 || fread(buffer, 1, static_cast<size_t>(count), f) != static_cast<size_t>(count))
        Error("File read failure");
}

int32_t filelength(FILE *f)
{
    // ftell returns a long, which is 32 bits on some hosts: a failure there
    // shows as -1 rather than as a wrapped length.
    long pos = ftell(f);
    if (pos < 0 || fseek(f, 0, SEEK_END) != 0)
        Error("filelength: file length cannot be measured");
    long end = ftell(f);
    fseek(f, pos, SEEK_SET);
    if (end < 0 || end > INT32_MAX)
        Error("filelength: file length cannot be measured");
    return static_cast<int32_t>(end);
}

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

#if !defined(_WIN32)
// A non-blocking open of a regular file that another process holds a write
// lease on fails at once with EWOULDBLOCK, once the kernel has asked the
// holder to give the lease back. Opens the same file again and waits, as a
// blocking open would, until the holder releases it or the kernel breaks the
// lease (after the system's lease-break time). The name is opened only as a
// path, which never blocks, and the waiting open goes through that very
// inode, so a FIFO swapped in under the name meanwhile is never waited on.
// Returns -1 with errno set when that cannot be done.
static int OpenLeased(const char *filename)
{
    int saved = errno;
#if defined(__linux__) && defined(O_PATH)
    int path = open(filename, O_PATH | O_CLOEXEC);
    if (path >= 0) {
        // Only a regular file is waited for; anything else is opened as
        // before, without blocking, for the caller to refuse.
        struct stat st;
        int flags = O_RDONLY | O_CLOEXEC;
        if (fstat(path, &st) != 0 || !S_ISREG(st.st_mode))
            flags |= O_NONBLOCK;
        char self[32];
        snprintf(self, sizeof self, "/proc/self/fd/%d", path);
        int fd;
        do
            fd = open(self, flags);
        while (fd < 0 && errno == EINTR);
        close(path);
        if (fd >= 0)
            return fd;
    }
#endif
    errno = saved;  // no way to wait: report the open's own failure
    return -1;
}
#endif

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

// Opens a file for LoadFile and checks what was opened, not the name: a file
// swapped for another between a check and the open cannot slip through. The
// open does not block, so a FIFO is refused rather than waited on. Returns
// the descriptor and stores the file's length, measured on the descriptor.
// Fails through Error when the file cannot be opened, is not a regular file
// or is longer than an int32 can count.
static int OpenRegularRead(const char *filename, int32_t *length)
{
#ifdef _WIN32
    // Windows has no FIFOs in its file system, and a directory cannot be
    // opened as a file: look at the name first so that it is named as such.
    struct _stat64 named;
    if (_stat64(filename, &named) == 0 && (named.st_mode & _S_IFMT) != _S_IFREG)
        Error("LoadFile: %s is not a regular file", filename);
    int fd = _open(filename, _O_RDONLY | _O_BINARY);
#else
    // O_NONBLOCK only matters for the open itself: reads of a regular file
    // never wait either way.
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EWOULDBLOCK)
        fd = OpenLeased(filename);
#endif
    if (fd < 0)
        Error("Error opening %s: %s", filename, strerror(errno));

#ifdef _WIN32
    struct _stat64 st;
    bool measured = _fstat64(fd, &st) == 0;
    bool regular = measured && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    bool measured = fstat(fd, &st) == 0;
    bool regular = measured && S_ISREG(st.st_mode);
#endif
    int saved = errno;
    if (!measured) {
        close(fd);
        Error("Error opening %s: %s", filename, strerror(saved));
    }
    if (!regular) {
        close(fd);
        Error("LoadFile: %s is not a regular file", filename);
    }
    if (st.st_size > INT32_MAX) {
        close(fd);
        Error("LoadFile: %s is too large (%llu bytes, at most %i)", filename,
              static_cast<unsigned long long>(st.st_size), INT32_MAX);
    }
    *length = static_cast<int32_t>(st.st_size);
    return fd;
}

// Reads exactly count bytes from a descriptor straight into the buffer, so
// every byte of the file is read once. Returns false when the file ends
// early or cannot be read.
static bool ReadAll(int fd, void *buffer, int32_t count)
{
    auto *at = static_cast<unsigned char *>(buffer);
    int32_t left = count;
    while (left > 0) {
        // One call moves at most 1 GiB, within every host's limit.
        unsigned chunk = static_cast<unsigned>(left < (1 << 30) ? left : (1 << 30));
        auto got = read(fd, at, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        left -= static_cast<int32_t>(got);
    }
    return true;
}

int32_t LoadFile(const char *filename, void **bufferptr)
{
    int32_t length;
    int fd = OpenRegularRead(filename, &length);
    void *buffer = AllocFileBuffer(static_cast<size_t>(length) + 1);
    if (!buffer) {
        close(fd);
        Error("LoadFile: Couldn't malloc %i bytes", length);
    }
    static_cast<unsigned char *>(buffer)[length] = 0;
    bool whole = ReadAll(fd, buffer, length);
    close(fd);
    if (!whole) {
        // Freed here, not left to the exit: a caller whose Error throws
        // (the fuzz targets) goes on after it.
        free(buffer);
        Error("File read failure");
    }

    *bufferptr = buffer;
    return length;
}

bool HasExtension(const char *path)
{
    // Scan back from the last character: a '/' ends the search, and a dot
    // counts only when it is not the name's first character.
    for (size_t i = strlen(path); i > 1; i--) {
        char c = path[i - 1];
        if (c == '/')
            return false;
        if (c == '.')
            return true;
    }
    return false;
}

void DefaultExtension(char *path, const char *extension)
{
    if (!HasExtension(path))
        strcat(path, extension);
}
