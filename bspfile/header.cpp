// Module state, header loading and the version check: the parts of the BSP
// module that both loaders share.
#include <cstdlib>

#include "cmdlib.h"
#include "loader.h"
#include "platform.h"

int32_t nummodels, numvertexes, numplanes, numleafs, numnodes, numtexinfo, numclipnodes,
    numfaces, nummarksurfaces, numsurfedges, numedges;
int32_t texdatasize, visdatasize, lightdatasize, entdatasize;
int32_t texturecount;

dheader_t *header;
uint8_t *filedata;
int32_t requiredversion;

// The header of the last file loaded, in host order, and its length. The
// file's own bytes stay as they are: a lump may overlap the header, and must
// then be read from the bytes as stored, not from words already converted.
static dheader_t loadheader;
static int32_t loadlength;
// The file ReadBSPHeader opened, or -1, and its first bytes: one read of a
// block costs no more than one of the header alone, and holds the texture
// count too wherever the textures lump starts near the header.
static int loadfd = -1;
static uint8_t firstbytes[4096];
static int32_t firstlength;
// The last full load's file, kept after it where keepbytes asks for it.
static bool keepbytes;
static uint8_t *keptbytes;

const dheader_t &LoadedBSPHeader()
{
    return loadheader;
}

int32_t LoadedBSPLength()
{
    return loadlength;
}

void KeepLoadedBSPBytes(bool keep)
{
    keepbytes = keep;
}

const uint8_t *LoadedBSPBytes()
{
    return keptbytes;
}

// Releases the bytes kept from the last load: each load starts with it, so
// that the next file's buffer can take their place in the heap.
static void ReleaseKeptBytes()
{
    free(keptbytes);
    keptbytes = nullptr;
}

static void ResetBSPCounts()
{
    nummodels = numvertexes = numplanes = numleafs = numnodes = numtexinfo = numclipnodes = 0;
    numfaces = nummarksurfaces = numsurfedges = numedges = 0;
    texdatasize = visdatasize = lightdatasize = entdatasize = 0;
    texturecount = 0;
}

// Points header at the host-order copy of the header bytes in loadheader.
static void ConvertHeader()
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
    if (length % size) {
        AbandonBSPLoad();
        Error("GetLumpSize: odd lump size");
    }
    return length / size;
}

int32_t LoadBSPHeader(const char *filename)
{
    ReleaseKeptBytes();
    ResetBSPCounts();
    loadheader = dheader_t{};
    loadlength = 0;

    void *buffer;
    int32_t length = LoadFile(filename, &buffer);
    if (length < static_cast<int32_t>(sizeof(dheader_t))) {
        free(buffer);
        Error("LoadBSPFile: %s is %i bytes, too short for a BSP header", filename, length);
    }
    filedata = static_cast<uint8_t *>(buffer);
    loadlength = length;
    memcpy(&loadheader, filedata, sizeof loadheader);
    ConvertHeader();
    return length;
}

int32_t ReadBSPHeader(const char *filename)
{
    ReleaseKeptBytes();
    ResetBSPCounts();
    loadheader = dheader_t{};
    loadlength = 0;

    int32_t length;
    int fd = OpenFileMeasured(filename, &length);
    if (length < static_cast<int32_t>(sizeof(dheader_t))) {
        CloseFile(fd);
        Error("LoadBSPFile: %s is %i bytes, too short for a BSP header", filename, length);
    }
    int32_t first = length < static_cast<int32_t>(sizeof firstbytes) ? length : static_cast<int32_t>(sizeof firstbytes);
    if (!ReadFileBytesAt(fd, 0, firstbytes, first)) {
        CloseFile(fd);
        Error("File read failure");
    }
    loadfd = fd;
    loadlength = length;
    firstlength = first;
    memcpy(&loadheader, firstbytes, sizeof loadheader);
    ConvertHeader();
    return length;
}

void ReadLoadedBytes(int64_t offset, void *buffer, int32_t count)
{
    if (offset >= 0 && offset <= firstlength - count) {
        memcpy(buffer, firstbytes + offset, static_cast<size_t>(count));
        return;
    }
    if (!ReadFileBytesAt(loadfd, offset, buffer, count)) {
        AbandonBSPLoad();
        Error("File read failure");
    }
}

void FreeBSPData()
{
    free(filedata);
    filedata = nullptr;
    header = nullptr;
    if (loadfd >= 0) {
        CloseFile(loadfd);
        loadfd = -1;
    }
}

void EndBSPStoreLoad()
{
    if (keepbytes) {
        keptbytes = filedata;
        filedata = nullptr;
    }
    FreeBSPData();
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
    if (loadname)
        AbandonBSPLoad();
    Error("%s: textures lump of %s is too short for its texture count",
          loadname ? "LoadBSPFile" : "SwapBSPFile", loadname ? loadname : "the lump store");
}
