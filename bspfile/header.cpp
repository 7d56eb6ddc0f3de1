// Module state, header loading and the version check: the parts of the BSP
// module that both loaders share.
#include <cstdlib>

#include "cmdlib.h"
#include "loader.h"
#include "platform.h"

// Holds the state of one load at a time and the steps that open, check and end it. A header goes
// into loadheader as raw bytes, ConvertHeader turns it to host order and sets header, and the
// version check and lump sizes then read from that copy. FreeBSPData ends a load but leaves the
// counts standing as its result, while AbandonBSPLoad also zeroes them on failure.
int32_t nummodels, numvertexes, numplanes, numleafs, numnodes, numtexinfo, numclipnodes,
    numfaces, nummarksurfaces, numsurfedges, numedges;
int32_t texdatasize, visdatasize, lightdatasize, entdatasize;
int32_t texturecount;

dheader_t *header;
uint8_t *filedata;
int32_t requiredversion;

dheader_t loadheader;
int32_t loadlength;
int loadfd = -1;
uint8_t **keptfiledata;

// Entries stand in the header's lump order. Four of them point at byte sizes, not record counts.
int32_t *const lumpcounts[HEADER_LUMPS] = {
    &entdatasize,   &numplanes,    &texdatasize, &numvertexes,     &visdatasize,
    &numnodes,      &numtexinfo,   &numfaces,    &lightdatasize,   &numclipnodes,
    &numleafs,      &nummarksurfaces, &numedges, &numsurfedges,    &nummodels,
};

void ResetBSPCounts()
{
    nummodels = numvertexes = numplanes = numleafs = numnodes = numtexinfo = numclipnodes = 0;
    numfaces = nummarksurfaces = numsurfedges = numedges = 0;
    texdatasize = visdatasize = lightdatasize = entdatasize = 0;
    texturecount = 0;
}

// Run it once for each fresh copy: on a big-endian host a second run would swap the words back.
void ConvertHeader()
{
    header = &loadheader;
    header->version = LittleLong(header->version);
    for (lump_t &lump : header->lumps) {
        lump.fileofs = LittleLong(lump.fileofs);
        lump.filelen = LittleLong(lump.filelen);
    }
}

int32_t GetLumpSize(int32_t lump, int32_t size)
{
    int32_t length = header->lumps[lump].filelen;
    // With 20-byte records, 60 bytes give 3 and 50 fail. A negative multiple passes and returns a
    // negative count.
    if (length % size) {
        AbandonBSPLoad();
        Error("GetLumpSize: odd lump size");
    }
    return length / size;
}

int32_t LoadBSPHeader(const char *filename)
{
    // Cleared before the file is opened, so a failed open leaves no counts from the previous file.
    ResetBSPCounts();
    loadheader = dheader_t{};
    loadlength = 0;

    void *buffer;
    int32_t length = LoadFile(filename, &buffer);
    if (length < static_cast<int32_t>(sizeof(dheader_t))) {
        // filedata does not own the buffer yet, so FreeBSPData could not release it.
        free(buffer);
        Error("LoadBSPFile: %s is %i bytes, too short for a BSP header", filename, length);
    }
    filedata = static_cast<uint8_t *>(buffer);
    loadlength = length;
    memcpy(&loadheader, filedata, sizeof loadheader);
    ConvertHeader();
    return length;
}

void FreeBSPData()
{
    // filedata may be null here, after a header-only read or once LoadBSPStore has handed the
    // bytes over; free ignores null.
    free(filedata);
    filedata = nullptr;
    header = nullptr;
    if (loadfd >= 0) {
        CloseFile(loadfd);
        loadfd = -1;
    }
}

void AbandonBSPLoad()
{
    FreeBSPData();
    ResetBSPCounts();
}

void CheckBSPVersion(const char *filename, bool mismatchfatal)
{
    int32_t version = loadheader.version;
    int32_t wanted = requiredversion != 0 ? requiredversion : expectedversion;
    if (wanted == EITHER_BSPVERSION ? version == 28 || version == 29 : version == wanted)
        return;
    // A non-zero requiredversion makes a mismatch fatal even for a loader that would only warn.
    if (requiredversion == 0 && !mismatchfatal) {
        printf("Warning: %s is version %i, not %i\n", filename, version, wanted);
        return;
    }
    AbandonBSPLoad();
    if (wanted == EITHER_BSPVERSION)
        Error("%s is version %i, not 28 or 29", filename, version);
    Error("%s is version %i, not %i", filename, version, wanted);
}

void CheckTextureCountWord(int32_t lumpsize, const char *loadname)
{
    if (lumpsize >= 4)
        return;
    // Without a file name no load is under way, so the store's counts are kept.
    if (loadname)
        AbandonBSPLoad();
    Error("%s: textures lump of %s is too short for its texture count",
          loadname ? "LoadBSPFile" : "SwapBSPFile", loadname ? loadname : "the lump store");
}
