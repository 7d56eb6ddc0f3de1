// The content hash, kept apart from the rest of the scan so that xxHash's
// header (in inline mode, all of its code) is compiled here only.
#include "contenthash.h"

#include "escape.h"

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
    AppendHex(out, reinterpret_cast<const char *>(canonical.digest), sizeof canonical.digest);
#else
    (void)out;
    (void)data;
    (void)length;
#endif
}
