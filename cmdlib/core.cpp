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

int OpenRegularRead(const char *filename, int32_t *length)
{
    OpenedFile file = {-1, 0, 0, 0};
    int error = 0;
    switch (OpenFileRead(filename, &file, &error)) {
    case OPEN_FAILED:
        Error("Error opening %s: %s", filename, strerror(error));
    case NOT_REGULAR:
        Error("LoadFile: %s is not a regular file", filename);
    case CHANGED:
        Error("Error opening %s: changed during the scan", filename);
    case OPENED:
        break;
    }
    if (file.size > INT32_MAX) {
        CloseFile(file.fd);
        Error("LoadFile: %s is too large (%llu bytes, at most %i)", filename,
              static_cast<unsigned long long>(file.size), INT32_MAX);
    }
    *length = static_cast<int32_t>(file.size);
    return file.fd;
}

int32_t LoadFile(const char *filename, void **bufferptr)
{
    int32_t length;
    int fd = OpenRegularRead(filename, &length);
    auto *buffer = static_cast<unsigned char *>(AllocFileBuffer(static_cast<size_t>(length) + 1));
    if (!buffer) {
        CloseFile(fd);
        Error("LoadFile: Couldn't malloc %i bytes", length);
    }
    // The length the descriptor gave, read in full: a read that fails, or
    // an end of the file before it, is a failure.
    bool whole = ReadFileBytes(fd, buffer, length);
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
