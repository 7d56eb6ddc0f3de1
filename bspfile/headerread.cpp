// The collection scan's reading of a map: the header and the texture count
// word read from the open file, nothing else, and what the last load left
// for the scan's records. No edition carries it.
#include <cstdlib>

#include "cmdlib.h"
#include "loader.h"
#include "platform.h"
#include "scanhost.h"

// The first bytes of the file ReadBSPHeader opened: one read of a block
// costs no more than one of the header alone, and holds the texture count
// too wherever the textures lump starts near the header.
static uint8_t firstbytes[4096];
static int32_t firstlength;

const dheader_t &LoadedBSPHeader()
{
    return loadheader;
}

int32_t LoadedBSPLength()
{
    return loadlength;
}

// The bytes the last full load kept, where keeping is on.
static uint8_t *keptbytes;

void KeepLoadedBSPBytes(bool keep)
{
    ReleaseLoadedBSPBytes();
    keptfiledata = keep ? &keptbytes : nullptr;
}

const uint8_t *LoadedBSPBytes()
{
    return keptbytes;
}

void ReleaseLoadedBSPBytes()
{
    free(keptbytes);
    keptbytes = nullptr;
}

int32_t ReadBSPHeader(const char *filename)
{
    ResetBSPCounts();
    loadheader = dheader_t{};
    loadlength = 0;

    int32_t length;
    int fd = OpenRegularRead(filename, &length);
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

void ReadBSPCounts(const char *filename)
{
    int32_t length = ReadBSPHeader(filename);
    int32_t countword = CountLumps(filename, length);
    if (countword >= 0) {
        int32_t count;
        ReadLoadedBytes(countword, &count, sizeof count);
        texturecount = LittleLong(count);
    }
    FreeBSPData();
}
