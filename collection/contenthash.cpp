// The content hash, kept apart from the rest of the scan so that xxHash's
// header (in inline mode, all of its code) is compiled here only.
#include "contenthash.h"

// Set where the build has xxHash (collection/CMakeLists.txt).
#ifndef LUMPSTAT_CONTENTS
#define LUMPSTAT_CONTENTS 0
#endif
#if LUMPSTAT_CONTENTS
#include <xxhash.h>
#endif

bool ContentHashBuilt()
{
    return LUMPSTAT_CONTENTS != 0;
}

void AppendContentHash(std::string &out, const void *data, size_t length)
{
#if LUMPSTAT_CONTENTS
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(length ? data : "", length));
    // Written into a buffer and appended once: every record has one.
    static const char digits[] = "0123456789abcdef";
    char hex[2 * sizeof canonical.digest];
    for (size_t i = 0; i < sizeof canonical.digest; i++) {
        hex[2 * i] = digits[canonical.digest[i] >> 4];
        hex[2 * i + 1] = digits[canonical.digest[i] & 15];
    }
    out.append(hex, sizeof hex);
#else
    (void)out;
    (void)data;
    (void)length;
#endif
}
