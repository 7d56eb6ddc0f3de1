// File-name helpers. Each scan runs from the end of the string towards its
// start; some test the character at the current position and others the one
// before it, and that difference decides their edge cases. HasExtension and
// DefaultExtension live in core.cpp, since edition 1.1 carries only that
// file of the library and the driver needs them.
#include "cmdlib.h"

void DefaultPath(char *path, const char *basepath)
{
    if (path[0] == '/')
        return;
    // Shift the path right in place, then put the base in front of it.
    size_t baselen = strlen(basepath);
    memmove(path + baselen, path, strlen(path) + 1);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the NUL moved with the path ends the result
    memcpy(path, basepath, baselen);
}

void StripFilename(char *path)
{
    size_t length = strlen(path);
    if (length == 0)
        return;
    size_t i = length - 1;
    while (i > 0 && path[i] != '/')
        i--;
    path[i] = 0;
}

void StripExtension(char *path)
{
    size_t length = strlen(path);
    if (length == 0)
        return;
    size_t i = length - 1;
    while (i > 0 && path[i] != '.') {
        i--;
        if (path[i] == '/')
            return;
    }
    if (i != 0)
        path[i] = 0;
}

// Position where the last component of a non-empty path starts. The last
// character itself is never taken as a separator.
static size_t LastComponent(const char *path, size_t length)
{
    size_t i = length - 1;
    while (i != 0 && path[i - 1] != '/')
        i--;
    return i;
}

void ExtractFilePath(const char *path, char *dest)
{
    size_t length = strlen(path);
    size_t i = length ? LastComponent(path, length) : 0;
    memcpy(dest, path, i);
    dest[i] = 0;
}

void ExtractFileBase(const char *path, char *dest)
{
    size_t length = strlen(path);
    size_t i = length ? LastComponent(path, length) : 0;
    while (path[i] && path[i] != '.')
        *dest++ = path[i++];
    *dest = 0;
}

void ExtractFileExtension(const char *path, char *dest)
{
    size_t length = strlen(path);
    size_t i = length ? length - 1 : 0;
    while (i != 0 && path[i - 1] != '.')
        i--;
    if (i == 0) {
        dest[0] = 0;
        return;
    }
    strcpy(dest, path + i);
}
