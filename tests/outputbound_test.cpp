// The driver's bound on one file's output (lumpstat/outputbound.h): its table
// holds the report as the module prints it, and the system's reason at its
// longest; every message of the editions' sources is a row of it (checked by
// check_output_formats.cmake).
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "bspfile.h"
#include "outputbound.h"

extern const int32_t expectedversion = 28;

namespace {

// The table's report is the module's, byte for byte, at narrow and at the
// widest numbers.
TEST(OutputBound, ReportRowIsTheModulesReport)
{
    const char *format = nullptr;
    size_t widest = 0;
    for (size_t i = 0; i < std::size(printedformats); i++)
        if (printedformats[i].role == REPORT && strstr(printedformats[i].format, "planes")) {
            format = printedformats[i].format;
            widest = formatwidths[i].fixed;
        }
    ASSERT_NE(format, nullptr);
    int32_t *fields[] = {&numplanes,    &numvertexes,     &numnodes,     &numtexinfo, &numfaces,
                         &numclipnodes, &numleafs,        &nummarksurfaces, &numsurfedges, &numedges};
    // The report is made by hand, not by printf: each width's edges, where
    // a field's padding runs out, on both sides, and the widest numbers.
    for (int32_t count : {0, 7, -3, 9, 10, 9999, 10000, 99999, 100000, 999999, 1000000, -999,
                          -1000, -9999, -10000, -99999, -100000, 123456, INT32_MAX / 64,
                          INT32_MIN / 64}) {
        for (int32_t *field : fields)
            *field = count;
        texturecount = count;
        texdatasize = INT32_MIN;
        lightdatasize = count;
        visdatasize = INT32_MAX;
        entdatasize = -count;
        char module[1024], table[1024];
        FormatBSPFileSizes(module, sizeof module);
        snprintf(table, sizeof table, format, numplanes, LumpSize(LUMP_PLANES, numplanes), numvertexes,
                 LumpSize(LUMP_VERTEXES, numvertexes), numnodes, LumpSize(LUMP_NODES, numnodes), numtexinfo,
                 LumpSize(LUMP_TEXINFO, numtexinfo), numfaces, LumpSize(LUMP_FACES, numfaces), numclipnodes,
                 LumpSize(LUMP_CLIPNODES, numclipnodes), numleafs, LumpSize(LUMP_LEAFS, numleafs),
                 nummarksurfaces, LumpSize(LUMP_MARKSURFACES, nummarksurfaces), numsurfedges,
                 LumpSize(LUMP_SURFEDGES, numsurfedges), numedges, LumpSize(LUMP_EDGES, numedges), texturecount,
                 texdatasize, lightdatasize, visdatasize, entdatasize);
        EXPECT_STREQ(module, table) << "counts of " << count;
        EXPECT_LE(strlen(module), widest) << "counts of " << count;
    }
}

// No text the C library gives for an error number is longer than the bound
// the messages are measured with.
TEST(OutputBound, EveryReasonFitsItsBound)
{
    for (int e = -1000; e < 5000; e++)
        EXPECT_LE(strlen(strerror(e)), reasonbound) << "error " << e << ": " << strerror(e);
    EXPECT_LE(strlen(strerror(INT_MIN)), reasonbound);
}

// Each format's widest output, as printf makes it with the widest values:
// every field width, %llu and %% counted as printf counts them.
TEST(OutputBound, WidthsAreThoseOfPrintf)
{
    const std::string name = "name.bsp";
    const std::string reason(reasonbound, 'r');
    char out[4096];
    struct {
        const char *format;
        int length;
    } cases[] = {
        {"%s\n", snprintf(out, sizeof out, "%s\n", name.c_str())},
        {"Warning: %s is version %i, not %i\n",
         snprintf(out, sizeof out, "Warning: %s is version %i, not %i\n", name.c_str(), INT32_MIN, INT32_MIN)},
        {"Error opening %s: %s", snprintf(out, sizeof out, "Error opening %s: %s", name.c_str(), reason.c_str())},
        {"LoadFile: %s is too large (%llu bytes, at most %i)",
         snprintf(out, sizeof out, "LoadFile: %s is too large (%llu bytes, at most %i)", name.c_str(), ULLONG_MAX,
                  INT32_MIN)},
        {"LoadBSPFile: %s lump of %s lies outside the file",
         snprintf(out, sizeof out, "LoadBSPFile: %s lump of %s lies outside the file", "marksurfaces", name.c_str())},
    };
    for (const auto &c : cases) {
        bool found = false;
        for (size_t i = 0; i < std::size(printedformats); i++) {
            if (strcmp(printedformats[i].format, c.format) != 0)
                continue;
            found = true;
            const FormatWidth &w = formatwidths[i];
            EXPECT_EQ(w.fixed + w.names * name.size(), static_cast<size_t>(c.length)) << c.format;
        }
        EXPECT_TRUE(found) << c.format;
    }
}

}  // namespace
