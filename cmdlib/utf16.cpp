// UTF-8 names to and from the UTF-16 of the Windows wide calls (utf16.h).
#include "utf16.h"

#include <cerrno>
#include <cstdint>

// Both directions go through one code point at a time and share no state. Going to UTF-16, a
// sequence is decoded and checked before its units are written, but a failure further on leaves
// the earlier units in wide with no NUL, so wide is usable only when the result is not -1. Going
// back, nothing is refused, so a name with a lone surrogate does not survive the round trip.
long WideFromUTF8(const char *name, wchar_t *wide, size_t capacity)
{
    const auto *at = reinterpret_cast<const unsigned char *>(name);
    size_t units = 0;
    while (*at) {
        // The lead byte: how many continuation bytes follow, and the least
        // code that needs them (anything less is an overlong form).
        uint32_t code = *at;
        int more = 0;
        uint32_t least = 0;
        if (code >= 0xc2 && code <= 0xdf) {
            more = 1;
            least = 0x80;
        } else if (code >= 0xe0 && code <= 0xef) {
            more = 2;
            least = 0x800;
        } else if (code >= 0xf0 && code <= 0xf4) {
            more = 3;
            least = 0x10000;
        } else if (code >= 0x80) {
            errno = EILSEQ;  // a continuation byte, or one no sequence starts with
            return -1;
        }
        // Keeps the lead byte's payload bits: the mask is 0x3f for one continuation byte, so 0xc2
        // gives 2, and 0x0f for three.
        code &= 0x7fu >> more;
        at++;
        for (int i = 0; i < more; i++, at++) {
            if ((*at & 0xc0) != 0x80) {  // the NUL too: a sequence cut short
                errno = EILSEQ;
                return -1;
            }
            code = code << 6 | (*at & 0x3f);
        }
        // The lead byte alone cannot rule these out: e0 80 80 decodes to 0, ed a0 80 to 0xd800 and
        // f4 90 80 80 to 0x110000.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            errno = EILSEQ;
            return -1;
        }
        size_t need = code >= 0x10000 ? 2 : 1;
        if (units + need >= capacity) {  // and the NUL
            errno = ENAMETOOLONG;
            return -1;
        }
        if (need == 2) {
            wide[units++] = static_cast<wchar_t>(0xd800 + ((code - 0x10000) >> 10));
            wide[units++] = static_cast<wchar_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            wide[units++] = static_cast<wchar_t>(code);
        }
    }
    // True only for an empty name with capacity 0, as each pass above leaves a unit free.
    if (units >= capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    wide[units] = 0;
    return static_cast<long>(units);
}

size_t UTF8FromWide(const wchar_t *wide, size_t units, char *text, bool *unpaired)
{
    auto *out = reinterpret_cast<unsigned char *>(text);
    for (size_t i = 0; i < units; i++) {
        // Drops the upper bits a wider or signed wchar_t may carry.
        uint32_t code = static_cast<uint32_t>(wide[i]) & 0xffff;
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < units &&
            (static_cast<uint32_t>(wide[i + 1]) & 0xfc00) == 0xdc00) {
            // Takes the second unit too, so the loop skips it: d83d de00 gives 0x10000 + 0xf400 +
            // 0x200 = 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + ((static_cast<uint32_t>(wide[++i]) & 0xffff) - 0xdc00);
        } else if (code >= 0xd800 && code <= 0xdfff) {
            if (unpaired)
                *unpaired = true;
        }
        // A pair's four bytes stay within the six its two units allow.
        if (code < 0x80) {
            *out++ = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            *out++ = static_cast<unsigned char>(0xc0 | code >> 6);
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            *out++ = static_cast<unsigned char>(0xe0 | code >> 12);
            *out++ = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3f));
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3f));
        } else {
            *out++ = static_cast<unsigned char>(0xf0 | code >> 18);
            *out++ = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3f));
            *out++ = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3f));
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3f));
        }
    }
    return static_cast<size_t>(reinterpret_cast<char *>(out) - text);
}
