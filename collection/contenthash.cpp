// The content hash, kept apart from the rest of the scan so that xxHash's
// header (in inline mode, all of its code) is compiled here only.
#include "contenthash.h"

#include <cstdint>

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

#if LUMPSTAT_CONTENTS_AVX2
// contenthash_avx2.cpp: the same hash compiled for AVX2.
void ContentHashAVX2(const void *data, size_t length, uint64_t *high, uint64_t *low);
#endif

// The hash's two halves, by the fastest form this CPU runs. The short
// inputs, which XXH3 hashes without its vector loop, need no other form.
static void Hash(const void *data, size_t length, uint64_t *high, uint64_t *low)
{
#if LUMPSTAT_CONTENTS_AVX2
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (avx2 && length > 240) {
        ContentHashAVX2(data, length, high, low);
        return;
    }
#endif
#if LUMPSTAT_CONTENTS
    XXH128_hash_t hash = XXH3_128bits(length ? data : "", length);
    *high = hash.high64;
    *low = hash.low64;
#else
    (void)data;
    (void)length;
    *high = *low = 0;
#endif
}

void AppendContentHash(std::string &out, const void *data, size_t length)
{
    if (!ContentHashBuilt())
        return;
    uint64_t halves[2];
    Hash(data, length, &halves[0], &halves[1]);
    // The canonical form: the high half, then the low, each big-endian,
    // two digits a byte from a table.
    static constexpr struct HexPairs {
        char pairs[512];
        constexpr HexPairs() : pairs()
        {
            for (int i = 0; i < 256; i++) {
                pairs[2 * i] = "0123456789abcdef"[i >> 4];
                pairs[2 * i + 1] = "0123456789abcdef"[i & 15];
            }
        }
    } table;
    char hex[32];
    for (int i = 0; i < 16; i++) {
        auto byte = static_cast<unsigned>((halves[i / 8] >> (56 - 8 * (i % 8))) & 0xff);
        hex[2 * i] = table.pairs[2 * byte];
        hex[2 * i + 1] = table.pairs[2 * byte + 1];
    }
    out.append(hex, sizeof hex);
}
