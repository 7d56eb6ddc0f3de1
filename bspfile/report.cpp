// The size report that every edition prints for each file it loads.
#include <cstdio>

#include "bspfile.h"

int FormatBSPFileSizes(char *out, size_t size)
{
    // One call for the fourteen lines: a run over many small files spends
    // much of its own time here. An empty textures lump prints the fixed
    // line "    0 textures          0", whatever texturecount holds.
    return snprintf(out, size,
                    "%5i planes       %6i\n"
                    "%5i vertexes     %6i\n"
                    "%5i nodes        %6i\n"
                    "%5i texinfo      %6i\n"
                    "%5i faces        %6i\n"
                    "%5i clipnodes    %6i\n"
                    "%5i leafs        %6i\n"
                    "%5i marksurfaces %6i\n"
                    "%5i surfedges    %6i\n"
                    "%5i edges        %6i\n"
                    "%5i textures     %6i\n"
                    "      lightdata    %6i\n"
                    "      visdata      %6i\n"
                    "      entdata      %6i\n",
                    numplanes, LumpSize(LUMP_PLANES, numplanes), numvertexes,
                    LumpSize(LUMP_VERTEXES, numvertexes), numnodes, LumpSize(LUMP_NODES, numnodes),
                    numtexinfo, LumpSize(LUMP_TEXINFO, numtexinfo), numfaces,
                    LumpSize(LUMP_FACES, numfaces), numclipnodes,
                    LumpSize(LUMP_CLIPNODES, numclipnodes), numleafs, LumpSize(LUMP_LEAFS, numleafs),
                    nummarksurfaces, LumpSize(LUMP_MARKSURFACES, nummarksurfaces), numsurfedges,
                    LumpSize(LUMP_SURFEDGES, numsurfedges), numedges, LumpSize(LUMP_EDGES, numedges),
                    texdatasize != 0 ? texturecount : 0, texdatasize, lightdatasize, visdatasize,
                    entdatasize);
}

void PrintBSPFileSizes()
{
    // Fourteen lines of at most 37 bytes, every number at its widest.
    char report[14 * 37 + 1];
    int length = FormatBSPFileSizes(report, sizeof report);
    fwrite(report, 1, static_cast<size_t>(length), stdout);
}
