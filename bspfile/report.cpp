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

// While its numbers fit their fields (a count of at most 5 columns, a size
// of at most 6) every line is 26 bytes: the fourteen lines' fixed text with
// the fields blank, into which each number is put from its field's end.
constexpr size_t fittedline = 26;
struct FittedReport {
    char text[14 * fittedline];
};
constexpr FittedReport fittedreport = [] {
    FittedReport r = {};
    for (size_t i = 0; i < 14; i++) {
        char *line = r.text + i * fittedline;
        for (size_t j = 0; j < fittedline; j++)
            line[j] = ' ';
        const char *text = reportlines[i].text;
        size_t at = reportlines[i].counted ? 5 : 0;
        for (; *text; text++)
            line[at++] = *text;
        line[fittedline - 1] = '\n';
    }
    return r;
}();

// Puts v right-aligned into the blank field of width columns (5 or 6) that
// ends just before end. Returns false, having written nothing, when v needs
// more columns.
static bool PutInField(char *end, int32_t v, int width)
{
    // The smallest magnitude too wide, for a number without and with its sign.
    const int32_t toowide = width == 5 ? 100000 : 1000000;
    if (v >= toowide || v <= -toowide / 10)
        return false;
    char *start = PutDigitsBefore(end, DecimalMagnitude(v));
    if (v < 0)
        start[-1] = '-';
    return true;
}

// Writes the report with every number in its field, as FormatBSPFileSizes
// does, into at (fittedreport's size). Returns false when a number is too
// wide for its field, with at holding an unfinished report.
static bool FormatFittedReport(char *at)
{
    memcpy(at, fittedreport.text, sizeof fittedreport.text);
    for (const ReportLine &l : reportlines) {
        if (l.counted && !PutInField(at + 5, ReportLineCount(l.lump), 5))
            return false;
        if (!PutInField(at + fittedline - 1, ReportLineSize(l.lump), 6))
            return false;
        at += fittedline;
    }
    return true;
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
    if (FormatFittedReport(start)) {
        at = start + sizeof fittedreport.text;
    } else {
        for (const ReportLine &l : reportlines) {
            // Every text fills the columns up to the size's: 14 after a
            // count, 19 where there is none (copies of a fixed length).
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
