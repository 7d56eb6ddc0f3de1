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
}

int32_t GetLumpSize(int32_t lump, int32_t size)
{
    int32_t length = header->lumps[lump].filelen;
    if (length % size)
        Error("GetLumpSize: odd lump size");
    return length / size;
}

void PrintBSPFileSizes()
{
    printf("%5i planes       %6i\n", numplanes, numplanes * 20);
    printf("%5i vertexes     %6i\n", numvertexes, numvertexes * 12);
    printf("%5i nodes        %6i\n", numnodes, numnodes * 24);
    printf("%5i texinfo      %6i\n", numtexinfo, numtexinfo * 40);
    printf("%5i faces        %6i\n", numfaces, numfaces * 20);
    printf("%5i clipnodes    %6i\n", numclipnodes, numclipnodes * 8);
    printf("%5i leafs        %6i\n", numleafs, numleafs * 28);
    printf("%5i marksurfaces %6i\n", nummarksurfaces, nummarksurfaces * 2);
    printf("%5i surfedges    %6i\n", numsurfedges, numsurfedges * 4);
    printf("%5i edges        %6i\n", numedges, numedges * 4);
    // texturecount is 0 whenever the lump is empty.
    printf("%5i textures     %6i\n", texturecount, texdatasize);
    printf("      lightdata    %6i\n", lightdatasize);
    printf("      visdata      %6i\n", visdatasize);
    printf("      entdata      %6i\n", entdatasize);
}
