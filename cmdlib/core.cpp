// Core helpers: the fatal-error path, checked reading and whole-file loading.
#include "cmdlib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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
    // Fuzz builds hand control back to the harness instead of exiting; the
    // message is still formatted so that every format and argument is used.
    char message[1024];
    va_start(argptr, error);
    vsnprintf(message, sizeof message, error, argptr);
    va_end(argptr);
    throw CmdlibError{message};
#else
    printf("************ ERROR ************\n");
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
// written, which costs several times the read itself. Two things cut that
// cost on Linux, and the buffer stays one heap block that free releases:
// - a large buffer is aligned for transparent huge pages, so it faults in
//   2 MiB at a time;
// - glibc keeps freed buffers of up to 32 MiB in its heap rather than
//   unmapping them, so the next file of a run reuses pages already faulted.
static void *AllocFileBuffer(size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t huge = size_t{2} << 20;
#if defined(__GLIBC__)
    static bool tuned;
    if (!tuned) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        tuned = true;
    }
#endif
    if (size >= 2 * huge) {
        void *buffer = aligned_alloc(huge, (size + huge - 1) & ~(huge - 1));
        // Only whole huge pages inside the file's bytes: the tail keeps small
        // pages, so no memory beyond the file is touched.
        if (buffer)
            madvise(buffer, size & ~(huge - 1), MADV_HUGEPAGE);  // advice only
        return buffer;
    }
#endif
    return malloc(size);
}

int32_t LoadFile(const char *filename, void **bufferptr)
{
    // Only a regular file has a length to measure; opening a FIFO would
    // block and a directory or device has no meaningful size.
    std::error_code ec;
    auto status = std::filesystem::status(filename, ec);
    if (!ec && std::filesystem::exists(status)) {
        if (!std::filesystem::is_regular_file(status))
            Error("LoadFile: %s is not a regular file", filename);
        auto size = std::filesystem::file_size(filename, ec);
        if (!ec && size > static_cast<std::uintmax_t>(INT32_MAX))
            Error("LoadFile: %s is too large (%llu bytes, at most %i)", filename,
                  static_cast<unsigned long long>(size), INT32_MAX);
    }

    FILE *f = SafeOpenRead(filename);
    int32_t length = filelength(f);
    void *buffer = AllocFileBuffer(static_cast<size_t>(length) + 1);
    if (!buffer) {
        fclose(f);
        Error("LoadFile: Couldn't malloc %i bytes", length);
    }
    static_cast<unsigned char *>(buffer)[length] = 0;
    SafeRead(f, buffer, length);
    fclose(f);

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
