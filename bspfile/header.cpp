// Module state, header loading and record counts: the parts of the BSP
// module that both loaders share.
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
