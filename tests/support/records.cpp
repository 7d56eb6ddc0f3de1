/*
 * Builds lump records with predictable contents, then recomputes the same values to check a store
 * of them after conversion. FieldWidths drives both the writer and the checker, and FieldValue
 * depends on its arguments alone, so no expected data has to be kept between the two. A record's
 * widths must add up to its recordsize in lumpinfo, because RecordsInOrder sizes the buffer by one
 * and fills it by the other.
 */
#include "records.h"

#include <cstring>

std::vector<int> FieldWidths(int32_t lump)
{
    switch (lump) {
    case LUMP_MODELS: return std::vector<int>(16, 4);  // 9 floats, 7 int32
    case LUMP_VERTEXES: return {4, 4, 4};
    case LUMP_PLANES: return {4, 4, 4, 4, 4};
    case LUMP_TEXINFO: return std::vector<int>(10, 4);
    case LUMP_FACES: return {2, 2, 4, 2, 2, 1, 1, 1, 1, 4};
    case LUMP_NODES: return {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    case LUMP_LEAFS: return {4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1};
    case LUMP_CLIPNODES: return {4, 2, 2};
    case LUMP_EDGES: return {2, 2};
    case LUMP_SURFEDGES: return {4};
    case LUMP_MARKSURFACES: return {2};
    default: return {};
    }
}

uint32_t FieldValue(int32_t lump, int32_t record, int field, int width)
{
    // Floats that must keep every bit: a signalling NaN with a payload, a
    // quiet NaN and the largest signalling NaN.
    if (record == 0 && ((lump == LUMP_PLANES && field == 1) || (lump == LUMP_MODELS && field == 2)))
        return lump == LUMP_PLANES ? 0x7f800001u : 0xffc12345u;
    if (record == 2 && lump == LUMP_TEXINFO && field == 7)
        return 0x7fbfffffu;
    uint32_t v = (static_cast<uint32_t>(lump) * 0x9e3779b9u) ^ (static_cast<uint32_t>(record) * 0x85ebca6bu) ^
                 (static_cast<uint32_t>(field) * 0xc2b2ae35u);
    // Folds high bits into the low ones, which are all that the narrower fields keep.
    v ^= v >> 15;
    if (width == 1)
        return v & 0xff;
    // Two equal bytes would look the same swapped, so one bit is flipped: 0x4141 becomes 0x4041.
    if (width == 2)
        return ((v & 0xff) == ((v >> 8) & 0xff) ? v ^ 0x100 : v) & 0xffff;
    // Unequal outer bytes are enough to make a reversal show: 0x12345612 becomes 0x13345612, which
    // reversed is 0x12563413.
    return (v & 0xff) == (v >> 24) ? v ^ 0x1000000 : v;
}

void PutField(Bytes &b, size_t at, uint32_t v, int width, std::endian order)
{
    for (int k = 0; k < width; k++) {
        // In big-endian order the first byte of a 4-byte field takes shift 3, the most
        // significant.
        int shift = order == std::endian::little ? k : width - 1 - k;
        b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * shift));
    }
}

Bytes RecordsInOrder(int32_t lump, int32_t count, std::endian order)
{
    std::vector<int> widths = FieldWidths(lump);
    // Starts zeroed, and stays so for a lump without widths.
    Bytes b(static_cast<size_t>(count) * static_cast<size_t>(lumpinfo[lump].recordsize));
    size_t at = 0;
    for (int32_t r = 0; r < count; r++)
        for (size_t i = 0; i < widths.size(); i++) {
            PutField(b, at, FieldValue(lump, r, static_cast<int>(i), widths[i]), widths[i], order);
            at += static_cast<size_t>(widths[i]);
        }
    return b;
}

size_t FieldsNotInHostOrder(int32_t lump, const void *store, int32_t count, std::string &first)
{
    std::vector<int> widths = FieldWidths(lump);
    const auto *p = static_cast<const uint8_t *>(store);
    size_t wrong = 0;
    for (int32_t r = 0; r < count; r++)
        for (size_t i = 0; i < widths.size(); i++) {
            uint32_t want = FieldValue(lump, r, static_cast<int>(i), widths[i]), have = 0;
            if (widths[i] == 4) {
                // Copied rather than dereferenced, since store promises no alignment.
                memcpy(&have, p, 4);
            } else if (widths[i] == 2) {
                uint16_t h;
                memcpy(&h, p, 2);
                have = h;
            } else {
                have = *p;
            }
            // The counter moves only on a mismatch, so first is set once and left untouched when
            // every field matches.
            if (have != want && wrong++ == 0)
                first = std::string(lumpinfo[lump].name) + " record " + std::to_string(r) + " field " +
                        std::to_string(i);
            p += widths[i];
        }
    return wrong;
}
