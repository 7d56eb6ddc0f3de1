// The content hash compiled for AVX2, which XXH3 reads 32 bytes a step
// with: about twice the speed of its SSE2 form on a long file. Only called
// where the CPU has AVX2 (contenthash.cpp asks); the rest of the scan
// keeps the build's own instruction set.
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

void ContentHashAVX2(const void *data, size_t length, uint64_t *high, uint64_t *low)
{
    XXH128_hash_t hash = XXH3_128bits(data, length);
    *high = hash.high64;
    *low = hash.low64;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
