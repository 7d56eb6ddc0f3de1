// The size report that every edition prints for each file it loads.
#include <cstdio>
#include <cstring>
#include <string>

#include "bspfile.h"

// Writes v as printf's "%*i" does with this width: right-aligned, wider
// when it needs more columns. Returns the end of what it wrote.
static char *PutField(char *at, int32_t v, int width)
{
    uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    int digits = 1;
    for (uint32_t rest = magnitude; rest >= 10; rest /= 10)
        digits++;
    int length = digits + (v < 0 ? 1 : 0);
    for (; width > length; width--)
        *at++ = ' ';
    if (v < 0)
        *at++ = '-';
    // The digits straight into place, from the last: most of the report's
    // time is its numbers.
    char *end = at + digits;
    char *digit = end;
    do {
        *--digit = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return end;
}

// Each line's text between its count (five columns; none for the byte
// lumps, whose text fills those columns) and its size (six columns).
struct ReportLine {
    const char *text;
    int32_t lump;
};
static constexpr ReportLine reportlines[14] = {
    {" planes       ", LUMP_PLANES},         {" vertexes     ", LUMP_VERTEXES},
    {" nodes        ", LUMP_NODES},          {" texinfo      ", LUMP_TEXINFO},
    {" faces        ", LUMP_FACES},          {" clipnodes    ", LUMP_CLIPNODES},
    {" leafs        ", LUMP_LEAFS},          {" marksurfaces ", LUMP_MARKSURFACES},
    {" surfedges    ", LUMP_SURFEDGES},      {" edges        ", LUMP_EDGES},
    {" textures     ", LUMP_TEXTURES},       {"      lightdata    ", LUMP_LIGHTDATA},
    {"      visdata      ", LUMP_VISDATA},   {"      entdata      ", LUMP_ENTDATA},
};
static_assert(std::char_traits<char>::length(reportlines[0].text) == 14);
static_assert(std::char_traits<char>::length(reportlines[13].text) == 19);

int FormatBSPFileSizes(char *out, size_t size)
{
    // Written by hand rather than by snprintf: a run over many small files
    // spends much of its own time here. An empty textures lump prints the
    // fixed line "    0 textures          0", whatever texturecount holds.
    const int32_t counts[] = {numplanes,    numvertexes, numnodes,        numtexinfo,
                              numfaces,     numclipnodes, numleafs,       nummarksurfaces,
                              numsurfedges, numedges,    texdatasize != 0 ? texturecount : 0};
    const int32_t bytesizes[] = {texdatasize, lightdatasize, visdatasize, entdatasize};
    // Fourteen lines of at most 37 bytes, every number at its widest: made
    // in out when it holds them with the NUL, else here and cut to fit.
    char report[14 * 37];
    char *start = size > sizeof report ? out : report;
    char *at = start;
    int line = 0;
    for (const ReportLine &l : reportlines) {
        // Every text fills the columns up to the size's: 14 after a count, 19
        // where there is none (copies of a fixed length, made in place).
        if (line < 11) {
            at = PutField(at, counts[line], 5);
            memcpy(at, l.text, 14);
            at += 14;
        } else {
            memcpy(at, l.text, 19);
            at += 19;
        }
        int32_t lumpsize = line < 10 ? LumpSize(l.lump, counts[line]) : bytesizes[line - 10];
        at = PutField(at, lumpsize, 6);
        *at++ = '\n';
        line++;
    }
    // snprintf's contract: at most size bytes with the closing NUL.
    auto length = static_cast<size_t>(at - start);
    if (start == out) {
        out[length] = 0;
    } else if (size > 0) {
        size_t copied = length < size ? length : size - 1;
        memcpy(out, report, copied);
        out[copied] = 0;
    }
    return static_cast<int>(length);
}

void PrintBSPFileSizes()
{
    char report[14 * 37 + 1];
    int length = FormatBSPFileSizes(report, sizeof report);
    fwrite(report, 1, static_cast<size_t>(length), stdout);
}
