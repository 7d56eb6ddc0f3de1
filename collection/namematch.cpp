// Glob matching of names: the host's fnmatch, or a matcher of our own where
// the C runtime has none (Windows).
#include "namematch.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fnmatch.h>
#endif

// Whether byte c is in the character class named by the bytes [name, end).
// False for a class that does not exist.
static bool InClass(const unsigned char *name, const unsigned char *end, unsigned char c)
{
    static const struct {
        const char *name;
        int (*test)(int);
    } classes[] = {
        {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
        {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
        {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
    };
    auto length = static_cast<size_t>(end - name);
    for (const auto &cls : classes)
        if (strlen(cls.name) == length && memcmp(cls.name, name, length) == 0)
            return c < 0x80 && cls.test(c) != 0;
    return false;
}

// Matches byte c against the bracket expression whose body starts at p
// (just after its '['), storing in *end the byte after its closing ']'.
// Returns 1 or 0, or -1 when the expression is not closed (its '[' is then
// an ordinary byte).
static int MatchBracket(const unsigned char *p, unsigned char c, const unsigned char **end)
{
    bool negate = *p == '!' || *p == '^';
    if (negate)
        p++;
    bool matched = false;
    for (bool first = true;; first = false) {
        if (*p == 0)
            return -1;
        if (*p == ']' && !first) {
            *end = p + 1;
            return matched != negate ? 1 : 0;
        }
        if (p[0] == '[' && p[1] == ':') {
            const unsigned char *close = p + 2;
            while (*close && !(close[0] == ':' && close[1] == ']'))
                close++;
            if (*close) {
                matched = matched || InClass(p + 2, close, c);
                p = close + 2;
                continue;
            }
        }
        if (*p == '\\' && *++p == 0)
            return -1;
        unsigned char low = *p++, high = low;
        if (p[0] == '-' && p[1] != ']' && p[1] != 0) {
            p++;
            if (*p == '\\' && *++p == 0)
                return -1;
            high = *p++;
        }
        matched = matched || (low <= c && c <= high);
    }
}

bool GlobMatches(const char *pattern, const char *name)
{
    const auto *p = reinterpret_cast<const unsigned char *>(pattern);
    const auto *n = reinterpret_cast<const unsigned char *>(name);
    // After a '*': where the pattern goes on, and the byte of the name it
    // was last tried at. A mismatch tries one byte further on.
    const unsigned char *starp = nullptr, *starn = nullptr;
    for (;;) {
        if (*p == '*') {
            starp = ++p;
            starn = n;
            continue;
        }
        if (*p == 0 && *n == 0)
            return true;
        if (*p != 0 && *n != 0) {
            const unsigned char *after = p + 1;
            bool same;
            if (*p == '?') {
                same = true;
            } else if (*p == '[') {
                const unsigned char *end = nullptr;
                int found = MatchBracket(p + 1, *n, &end);
                same = found < 0 ? *n == '[' : found == 1;
                if (found >= 0)
                    after = end;
            } else if (*p == '\\' && p[1] != 0) {
                same = p[1] == *n;
                after = p + 2;
            } else {
                // A backslash that ends the pattern matches nothing.
                same = *p != '\\' && *p == *n;
            }
            if (same) {
                p = after;
                n++;
                continue;
            }
        }
        if (!starp || *starn == 0)
            return false;
        p = starp;
        n = ++starn;
    }
}

bool NameMatches(const char *pattern, const char *name)
{
#ifdef _WIN32
    return GlobMatches(pattern, name);
#else
    return fnmatch(pattern, name, 0) == 0;
#endif
}

// The names of a '/'-separated path, without the empty ones.
static std::vector<std::string> SplitPath(const char *path)
{
    std::vector<std::string> names;
    for (const char *at = path; *at;) {
        size_t length = strcspn(at, "/");
        if (length > 0)
            names.emplace_back(at, length);
        at += length;
        if (*at == '/')
            at++;
    }
    return names;
}

bool PathMatches(const char *pattern, const char *path)
{
    std::vector<std::string> globs = SplitPath(pattern), names = SplitPath(path);
    // As a '*' in a glob over bytes: after a "**", where the pattern goes on
    // and the name it was last tried at; a mismatch tries one name further.
    size_t p = 0, n = 0, starp = 0, starn = 0;
    bool star = false;
    for (;;) {
        if (p < globs.size() && globs[p] == "**") {
            star = true;
            starp = ++p;
            starn = n;
            continue;
        }
        if (p == globs.size() && n == names.size())
            return true;
        if (p < globs.size() && n < names.size() && NameMatches(globs[p].c_str(), names[n].c_str())) {
            p++;
            n++;
            continue;
        }
        if (!star || starn == names.size())
            return false;
        p = starp;
        n = ++starn;
    }
}
