// Module state, header loading, record counts and the size report: the parts
// of the BSP module that both loaders share.
#include "bspfile.h"

#include <cstdlib>

#include "cmdlib.h"

int32_t nummodels, numvertexes, numplanes, numleafs, numnodes, numtexinfo, numclipnodes,
    numfaces, nummarksurfaces, numsurfedges, numedges;
int32_t texdatasize, visdatasize, lightdatasize, entdatasize;
int32_t texturecount;

dheader_t *header;
uint8_t *filedata;
const char *loadname;

// The header of the file being loaded, in host order. The file's own bytes
// stay as they are: a lump may overlap the header, and must then be read
// from the bytes as stored, not from words already converted.
static dheader_t loadheader;

int32_t LoadBSPHeader(const char *filename)
{
    void *buffer;
    int32_t length = LoadFile(filename, &buffer);
    if (length < static_cast<int32_t>(sizeof(dheader_t))) {
        free(buffer);
        Error("LoadBSPFile: %s is %i bytes, too short for a BSP header", filename, length);
    }
    filedata = static_cast<uint8_t *>(buffer);
    loadname = filename;
    memcpy(&loadheader, filedata, sizeof loadheader);
    header = &loadheader;
    header->version = LittleLong(header->version);
    for (lump_t &lump : header->lumps) {
        lump.fileofs = LittleLong(lump.fileofs);
        lump.filelen = LittleLong(lump.filelen);
    }
    return length;
}

void FreeBSPData()
{
    free(filedata);
    filedata = nullptr;
    header = nullptr;
    loadname = nullptr;
}

int32_t GetLumpSize(int32_t lump, int32_t size)
{
    int32_t length = header->lumps[lump].filelen;
    if (length % size)
        Error("GetLumpSize: odd lump size");
    return length / size;
}

// The byte size of count records of a lump.
static int32_t SizeOf(int32_t lump, int32_t count)
{
    return count * lumpinfo[lump].recordsize;
}

void PrintBSPFileSizes()
{
    // One call for the fourteen lines: a run over many small files spends
    // much of its own time here. An empty textures lump prints the fixed
    // line "    0 textures          0", whatever texturecount holds.
    printf("%5i planes       %6i\n"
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
           numplanes, SizeOf(LUMP_PLANES, numplanes), numvertexes, SizeOf(LUMP_VERTEXES, numvertexes),
           numnodes, SizeOf(LUMP_NODES, numnodes), numtexinfo, SizeOf(LUMP_TEXINFO, numtexinfo),
           numfaces, SizeOf(LUMP_FACES, numfaces), numclipnodes, SizeOf(LUMP_CLIPNODES, numclipnodes),
           numleafs, SizeOf(LUMP_LEAFS, numleafs), nummarksurfaces,
           SizeOf(LUMP_MARKSURFACES, nummarksurfaces), numsurfedges,
           SizeOf(LUMP_SURFEDGES, numsurfedges), numedges, SizeOf(LUMP_EDGES, numedges),
           texdatasize != 0 ? texturecount : 0, texdatasize, lightdatasize, visdatasize,
           entdatasize);
}
