// Core helpers: the fatal-error path, checked reading and whole-file loading.
#include "cmdlib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#ifdef CMDLIB_ERROR_THROWS
#include "error_throws.h"
#endif

#include "platform.h"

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
#ifdef _WIN32
    const wchar_t *wide = WideName(filename);  // every name UTF-8 (platform.h)
    FILE *f = wide ? _wfopen(wide, L"rb") : nullptr;
#else
    FILE *f = fopen(filename, "rb");
#endif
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

// Fails through Error when a file of size bytes is longer than an int32
// can count, closing fd first.
static int32_t CountedLength(const char *filename, int fd, int64_t size)
{
    if (size > INT32_MAX) {
        CloseFile(fd);
        Error("LoadFile: %s is too large (%llu bytes, at most %i)", filename,
              static_cast<unsigned long long>(size), INT32_MAX);
    }
    return static_cast<int32_t>(size);
}

// The descriptor's own verdict on what it holds: its length as measured
// there. Fails through Error, closing fd and freeing release (null for
// none) first, when it is not a regular file, cannot be looked at or is
// longer than an int32 can count.
static int32_t MeasuredLength(const char *filename, int fd, void *release)
{
    int64_t size = 0;
    int error = 0;
    OpenStatus status = CheckOpenFile(fd, &size, &error);
    if (status == OPENED && size <= INT32_MAX)
        return static_cast<int32_t>(size);
    free(release);
    if (status == OPEN_FAILED) {
        CloseFile(fd);
        Error("Error opening %s: %s", filename, strerror(error));
    }
    if (status != OPENED) {
        CloseFile(fd);
        Error("LoadFile: %s is not a regular file", filename);
    }
    return CountedLength(filename, fd, size);
}

// Opens a file for LoadFile and returns the descriptor, storing the file's
// length and whether it was measured on the descriptor (*checked) or only
// by the look at the name. Fails through Error when the file cannot be
// opened, is not a regular file (or not the one expected) or is longer than
// an int32 can count.
static int OpenRegularRead(const char *filename, int32_t *length, bool *checked)
{
    int fd = -1;
    int64_t size = 0;
    int error = 0;
    switch (OpenFileRead(filename, &fd, &size, &error)) {
    case OPEN_FAILED:
        Error("Error opening %s: %s", filename, strerror(error));
    case NOT_REGULAR:
        Error("LoadFile: %s is not a regular file", filename);
    case CHANGED:
        Error("Error opening %s: changed during the scan", filename);
    case OPENED:
        *checked = true;
        break;
    case OPENED_BY_NAME:
        *checked = false;
        break;
    }
    *length = CountedLength(filename, fd, size);
    return fd;
}

int OpenFileMeasured(const char *filename, int32_t *length)
{
    bool checked = false;
    int fd = OpenRegularRead(filename, length, &checked);
    if (!checked)
        *length = MeasuredLength(filename, fd, nullptr);
    return fd;
}

// Allocates the buffer for length bytes and the 0 after them. Fails
// through Error, closing fd and freeing release (null for none) first, when
// there is no memory for it.
static unsigned char *FileBuffer(int fd, int32_t length, void *release)
{
    void *buffer = AllocFileBuffer(static_cast<size_t>(length) + 1);
    if (!buffer) {
        free(release);
        CloseFile(fd);
        Error("LoadFile: Couldn't malloc %i bytes", length);
    }
    return static_cast<unsigned char *>(buffer);
}

int32_t LoadFile(const char *filename, void **bufferptr)
{
    int32_t length;
    bool checked = false;
    int fd = OpenRegularRead(filename, &length, &checked);
    unsigned char *buffer = FileBuffer(fd, length, nullptr);
    // One read asks for a byte more than the length: exactly the length
    // back is the whole file as measured. Anything else (an empty answer,
    // which a FIFO gives too, fewer bytes, more, a failure) is settled on
    // the descriptor, as the open's own check: measured there, and read on
    // to that length.
    int64_t got = ReadFileOnce(fd, buffer, int64_t{length} + 1);
    bool whole = true;
    if (got != length || got == 0) {
        int32_t measured = MeasuredLength(filename, fd, buffer);
        if (measured != length) {
            unsigned char *resized = FileBuffer(fd, measured, buffer);
            if (got > 0)
                memcpy(resized, buffer, static_cast<size_t>(got < measured ? got : measured));
            free(buffer);
            buffer = resized;
            length = measured;
        }
        int32_t have = got < 0 ? 0 : got < length ? static_cast<int32_t>(got) : length;
        whole = ReadFileBytes(fd, buffer + have, length - have);
    }
    CloseFile(fd);
    if (!whole) {
        // Freed here, not left to the exit: a caller whose Error throws
        // (the fuzz targets) goes on after it.
        free(buffer);
        Error("File read failure");
    }
    buffer[length] = 0;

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
