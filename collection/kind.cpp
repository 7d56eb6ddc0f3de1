// The table of every message the library's loaders give, by its printf
// format as a load gives it (a load names itself LoadBSPFile where the
// source's format takes the caller's name), with the kind of failure it
// reports. The manual page lists the same rows; a test holds the two, and
// the library's sources, together.
#include "kind.h"

#include <cstring>

struct KindRow {
    const char *format;
    const char *kind;
};

// A row matches the whole message. Every row but the last ends in fixed
// text, which no name can supply in its place, so a name that itself reads
// like a message (a map named "Error opening x: y") is still classified by
// what follows it; the last row ends in the system's reason and is tried
// last.
static constexpr KindRow kindrows[] = {
    {"LoadFile: %s is not a regular file", "not-regular"},
    {"LoadFile: %s is too large (%llu bytes, at most %i)", "too-large"},
    {"LoadFile: Couldn't malloc %i bytes", "memory"},
    {"File read failure", "read"},
    {"filelength: file length cannot be measured", "read"},
    {"LoadBSPFile: %s is %i bytes, too short for a BSP header", "too-short"},
    {"%s is version %i, not 28 or 29", "version"},
    {"%s is version %i, not %i", "version"},
    {"GetLumpSize: odd lump size", "lump-size"},
    {"LoadBSPFile: odd lump size", "lump-size"},
    {"LoadBSPFile: %s lump of %s has a negative length (%i)", "lump-bounds"},
    {"LoadBSPFile: %s lump of %s lies outside the file", "lump-bounds"},
    {"LoadBSPFile: %s lump of %s is too large (%i bytes, at most %i)", "lump-bounds"},
    {"LoadBSPFile: textures lump of %s is too short for its texture count", "textures"},
    {"LoadBSPFile: texture directory of %s lists %i textures, more than its lump holds",
     "textures"},
    {"Error opening %s: %s", "open"},
};

// Whether s[0, n) matches the format from f: %s stands for one or more
// bytes, %i for a decimal number with an optional '-', %llu for one without.
// NOLINTNEXTLINE(misc-no-recursion): one level for each %s of a format, two at most
static bool Matches(const char *f, const char *s, size_t n)
{
    for (; *f != 0; f++) {
        if (*f != '%') {
            if (n == 0 || *s != *f)
                return false;
            s++;
            n--;
            continue;
        }
        f++;
        if (*f == 's') {
            for (size_t taken = 1; taken <= n; taken++)
                if (Matches(f + 1, s + taken, n - taken))
                    return true;
            return false;
        }
        if (strncmp(f, "llu", 3) == 0)
            f += 2;
        else if (*f == 'i' && n > 0 && *s == '-') {
            s++;
            n--;
        }
        size_t digits = 0;
        while (digits < n && s[digits] >= '0' && s[digits] <= '9')
            digits++;
        if (digits == 0)
            return false;
        s += digits;
        n -= digits;
    }
    return n == 0;
}

// Whether the fixed text after the format's last directive ends s: a quick
// refusal of most rows before any search.
static bool TailMatches(const char *f, const char *s, size_t n)
{
    const char *last = strrchr(f, '%');
    const char *tail = f;
    if (last)
        tail = strncmp(last + 1, "llu", 3) == 0 ? last + 4 : last + 2;
    size_t length = strlen(tail);
    return length <= n && memcmp(s + n - length, tail, length) == 0;
}

int FindLoadFailureRow(const char *message, size_t length)
{
    for (size_t i = 0; i < sizeof kindrows / sizeof kindrows[0]; i++)
        if (TailMatches(kindrows[i].format, message, length) &&
            Matches(kindrows[i].format, message, length))
            return static_cast<int>(i);
    return -1;
}

const char *LoadFailureKind(const char *message, size_t length)
{
    int row = FindLoadFailureRow(message, length);
    return row < 0 ? "open" : kindrows[row].kind;
}

bool LoadFailureRow(size_t i, const char **format, const char **kind)
{
    if (i >= sizeof kindrows / sizeof kindrows[0])
        return false;
    *format = kindrows[i].format;
    *kind = kindrows[i].kind;
    return true;
}
