// Write-side file helpers: the checked counterparts of SafeOpenRead and SafeRead.
#include "cmdlib.h"

#include <cerrno>

#ifdef _WIN32
#include "platform.h"
#endif

FILE *SafeOpenWrite(const char *filename)
{
#ifdef _WIN32
    const wchar_t *wide = WideName(filename);  // every name UTF-8 (platform.h)
    FILE *f = wide ? _wfopen(wide, L"wb") : nullptr;
#else
    FILE *f = fopen(filename, "wb");
#endif
    if (!f)
        Error("Error opening %s: %s", filename, strerror(errno));
    return f;
}

void SafeWrite(FILE *f, const void *buffer, int32_t count)
{
    if (count < 0 || fwrite(buffer, 1, static_cast<size_t>(count), f) != static_cast<size_t>(count))
        Error("File write failure");
}

void SafeClose(FILE *f)
{
    // A buffered stream may report a full disk only when it is flushed, so
    // the flush and the close are checked as strictly as each write.
    bool flushed = fflush(f) == 0 && !ferror(f);
    bool closed = fclose(f) == 0;
    if (!flushed || !closed)
        Error("File write failure");
}

void SaveFile(const char *filename, const void *buffer, int32_t count)
{
    FILE *f = SafeOpenWrite(filename);
    SafeWrite(f, buffer, count);
    SafeClose(f);
}
