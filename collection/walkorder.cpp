// The walk's order: a folder's names sorted byte-wise, as strcmp orders
// them, mostly by one 64-bit key each, in a radix sort.
#include "walkorder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

static std::vector<SortedName> spare;  // the radix sort's second buffer

// The eight bytes from at as one big-endian number, those past the length
// bytes left of the name 0; the names buffer holds eight bytes from at.
static uint64_t KeyAt(const unsigned char *at, size_t length)
{
    uint64_t key;
    memcpy(&key, at, sizeof key);
    if constexpr (std::endian::native == std::endian::little)
        key = __builtin_bswap64(key);
    if (length >= 8)
        return key;
    return length == 0 ? 0 : key & ~uint64_t{0} << (8 * (8 - length));
}

// Where the first of the eight bytes that differ in two words read from
// memory lies, given their exclusive or (never 0).
static size_t FirstDifferingByte(uint64_t difference)
{
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<size_t>(std::countr_zero(difference)) / 8;
    else
        return static_cast<size_t>(std::countl_zero(difference)) / 8;
}

// Orders two names of equal keys by the rest of their bytes, which starts
// rest bytes in. Equal keys hold the same bytes, and a name that ends inside
// the key ends at the same byte in both: the same name, which a folder
// holds once. So both go on (or end) after the key.
static bool RestBefore(const char *names, size_t rest, const SortedName &a, const SortedName &b)
{
    return strcmp(names + a.offset + rest, names + b.offset + rest) < 0;
}

// Sorts sorted by key, keeping the order of equal keys (an LSD radix sort
// over the key bytes that differ between names), through spare.
static void RadixSort(std::vector<SortedName> &sorted)
{
    uint64_t ored = 0, anded = ~uint64_t{0};
    for (const SortedName &s : sorted) {
        ored |= s.key;
        anded &= s.key;
    }
    uint64_t varying = ored ^ anded;
    size_t n = sorted.size();
    spare.resize(n);
    SortedName *from = sorted.data(), *to = spare.data();
    uint32_t counts[256];
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xff) == 0)
            continue;
        memset(counts, 0, sizeof counts);
        for (size_t i = 0; i < n; i++)
            counts[(from[i].key >> shift) & 0xff]++;
        uint32_t at = 0;
        for (uint32_t &count : counts) {
            uint32_t here = count;
            count = at;
            at += here;
        }
        for (size_t i = 0; i < n; i++)
            to[counts[(from[i].key >> shift) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    if (from != sorted.data())
        sorted.swap(spare);
}

// Below this many names a comparison sort costs less than the radix sort's
// passes over its 256 counts.
constexpr size_t radixfrom = 64;

void SortNames(std::vector<SortedName> &sorted, std::string &names)
{
    size_t n = sorted.size();
    if (n < 2)
        return;
    // Names are read eight bytes at a time, which may run past the last one
    // into padding.
    size_t end = names.size();
    names.append(8, '\0');
    const auto *text = reinterpret_cast<const unsigned char *>(names.data());
    // The prefix every name shares: no longer than the first name, and ended
    // by each name's NUL at the latest, so that no read runs on past a NUL
    // by more than the padding.
    const unsigned char *first = text + sorted[0].offset;
    size_t shared = sorted[1].offset - sorted[0].offset - 1;
    for (size_t i = 1; i < n && shared > 0; i++) {
        const unsigned char *name = text + sorted[i].offset;
        size_t j = 0;
        while (j < shared) {
            uint64_t a, b;
            memcpy(&a, name + j, sizeof a);
            memcpy(&b, first + j, sizeof b);
            if (a != b) {
                j += FirstDifferingByte(a ^ b);
                break;
            }
            j += 8;
        }
        shared = std::min(shared, j);
    }
    // Each name's length comes from where the next one starts.
    for (size_t i = 0; i < n; i++) {
        size_t length = (i + 1 < n ? sorted[i + 1].offset : end) - sorted[i].offset - 1;
        sorted[i].key = KeyAt(text + sorted[i].offset + shared, length - shared);
    }
    names.resize(end);
    const char *chars = names.data();
    size_t rest = shared + 8;
    if (n < radixfrom) {
        std::sort(sorted.begin(), sorted.end(), [chars, rest](const SortedName &a, const SortedName &b) {
            return a.key != b.key ? a.key < b.key : RestBefore(chars, rest, a, b);
        });
        return;
    }
    RadixSort(sorted);
    // Names of one key are ordered by the rest of their bytes.
    for (size_t i = 1; i < n; i++) {
        if (sorted[i].key != sorted[i - 1].key)
            continue;
        size_t from = i - 1;
        while (i + 1 < n && sorted[i + 1].key == sorted[from].key)
            i++;
        std::sort(sorted.begin() + static_cast<ptrdiff_t>(from), sorted.begin() + static_cast<ptrdiff_t>(i + 1),
                  [chars, rest](const SortedName &a, const SortedName &b) { return RestBefore(chars, rest, a, b); });
    }
}
