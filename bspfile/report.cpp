// The size report that every edition prints for each file it loads, and the
// counts it gives, which the scan's records give too.
#include <cstdio>
#include <cstring>
#include <string>

#include "bspfile.h"
#include "decimal.h"

static_assert(std::char_traits<char>::length(reportlines[0].text) == 14);
static_assert(std::char_traits<char>::length(reportlines[13].text) == 19);

// Writes v as printf's "%*i" does with this width: right-aligned, wider
// when it needs more columns. Returns the end of what it wrote.
static char *PutField(char *at, int32_t v, int width)
{
    uint64_t magnitude = DecimalMagnitude(v);
    int digits = DecimalDigits(magnitude);
    int length = digits + (v < 0 ? 1 : 0);
    for (; width > length; width--)
        *at++ = ' ';
    if (v < 0)
        *at++ = '-';
    return PutDigits(at, magnitude, digits);
}

int FormatBSPFileSizes(char *out, size_t size)
{
    // Written by hand rather than by snprintf: a run over many small files
    // spends much of its own time here. An empty textures lump prints the
    // fixed line "    0 textures          0", whatever texturecount holds.
    // Fourteen lines of at most 37 bytes, every number at its widest: made
    // in out when it holds them with the NUL, else here and cut to fit.
    char report[14 * 37];
    char *start = size > sizeof report ? out : report;
    char *at = start;
    for (const ReportLine &l : reportlines) {
        // Every text fills the columns up to the size's: 14 after a count, 19
        // where there is none (copies of a fixed length, made in place).
        if (l.counted) {
            at = PutField(at, ReportLineCount(l.lump), 5);
            memcpy(at, l.text, 14);
            at += 14;
        } else {
            memcpy(at, l.text, 19);
            at += 19;
        }
        at = PutField(at, ReportLineSize(l.lump), 6);
        *at++ = '\n';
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
