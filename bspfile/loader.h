// Loader internals of the BSP module: shared by its source files and seen by
// its tests, never by the module's users.
#pragma once

#include <cstdint>

#include "bspfile.h"

// The whole file being loaded, as LoadFile read it; null between loads.
extern uint8_t *filedata;

// The header of the last file loaded, in host order, and its length
// (LoadedBSPHeader, LoadedBSPLength). The file's own bytes stay as they
// are: a lump may overlap the header, and must then be read from the bytes
// as stored, not from words already converted.
extern dheader_t loadheader;
extern int32_t loadlength;

// The file ReadBSPHeader opened, which FreeBSPData closes, or -1.
extern int loadfd;

// Where a full load that succeeds leaves the file's bytes instead of
// freeing them, or null (the start): set by KeepLoadedBSPBytes.
extern uint8_t **keptfiledata;

// Sets every count, size and texturecount to 0. Never fails.
void ResetBSPCounts();

// Points header at loadheader, converted in place to host order. Never fails.
void ConvertHeader();

// Starts a load: sets every count, size and texturecount to 0, reads
// filename with LoadFile into filedata and points header at a host-order
// copy of its header. Returns the file length. Fails through Error with
// LoadFile's messages, or "LoadBSPFile: %s is %i bytes, too short for a BSP
// header".
int32_t LoadBSPHeader(const char *filename);

// The collection scan's reading (module bspfile_scan, headerread.cpp), which
// no edition carries.

// Starts a load that reads only what it uses: sets every count, size and
// texturecount to 0, opens filename (OpenRegularRead), reads its first
// block (4 KiB, or the whole of a smaller file) and points header at a
// host-order copy of the header in it; filedata stays null
// and the file stays open for ReadLoadedBytes until FreeBSPData. Returns the
// file length, measured on the open descriptor. Fails through Error with
// LoadFile's messages for the open, "File read failure", or LoadBSPHeader's
// "too short" message.
int32_t ReadBSPHeader(const char *filename);

// Reads count bytes at offset of the file ReadBSPHeader opened, from the
// block already read where they lie in it. Fails through Error with "File
// read failure", abandoning the load.
void ReadLoadedBytes(int64_t offset, void *buffer, int32_t count);

// Sets every count and size from the loaded header of a file of length
// bytes, after its version check, as the counting loader does. Returns the
// offset of the texture count word, or -1 when the textures lump is empty
// and has none. Fails through Error like LoadBSPCounts, abandoning the load.
int32_t CountLumps(const char *filename, int32_t length);

// Ends a load: frees filedata, closes the file ReadBSPHeader opened, and
// sets filedata and header to null.
void FreeBSPData();

// Ends a load that is about to fail: FreeBSPData, and every count, size and
// texturecount back to 0, so that a caller whose Error throws goes on with
// no count of the failed file left (the lump store keeps whatever lumps the
// full loader copied before the failure, and LoadedBSPHeader the header it
// read). Call it just before Error.
void AbandonBSPLoad();

// Compares the loaded header's version with what this program accepts (see
// requiredversion); mismatchfatal is the loader's own rule for its edition's
// expected version. Fails through Error with "%s is version %i, not %i" or
// "%s is version %i, not 28 or 29"; prints the warning otherwise.
void CheckBSPVersion(const char *filename, bool mismatchfatal);

// The one check that a textures lump of lumpsize bytes holds its count word.
// loadname is the file being loaded, or null for the store on its own.
// Fails through Error with "LoadBSPFile: textures lump of %s is too short
// for its texture count" (or "SwapBSPFile: ... of the lump store ...").
void CheckTextureCountWord(int32_t lumpsize, const char *loadname);

// SwapBSPFile for a caller that names the file being loaded, or null: the
// texture directory's messages name that file and a failure abandons the
// load.
void SwapBSPStore(bool todisk, const char *loadname);

// True when the length bytes at offset lie wholly inside a file of filesize
// bytes. Computed in 64 bits, so no sum can overflow.
constexpr bool LumpInFile(int64_t offset, int64_t length, int64_t filesize)
{
    return offset >= 0 && length >= 0 && length <= filesize - offset;
}

// True when a texture directory of count offsets, after its count word, fits
// a textures lump of lumpsize bytes. A count of 0 or less lists no offsets.
constexpr bool TextureDirectoryFits(int32_t count, int32_t lumpsize)
{
    return count <= 0 || 4 + 4 * static_cast<int64_t>(count) <= lumpsize;
}
