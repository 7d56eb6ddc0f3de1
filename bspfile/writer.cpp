// The BSP writer: the lump store written out as a version 28 file.
#include "bspfile.h"
#include "cmdlib.h"

static dheader_t outheader;
// The map file being written: open only while WriteBSPFile runs.
static FILE *wadfile;

// Appends one lump at the stream's position, zero-padded to a multiple of 4
// bytes, and records its unpadded length in the directory.
static void AddLump(int32_t lumpnum, const void *data, int32_t len)
{
    static const uint8_t padding[3] = {0, 0, 0};
    lump_t &lump = header->lumps[lumpnum];
    lump.fileofs = LittleLong(static_cast<int32_t>(ftell(wadfile)));
    lump.filelen = LittleLong(len);
    SafeWrite(wadfile, data, len);
    SafeWrite(wadfile, padding, ((len + 3) & ~3) - len);
}

void WriteBSPFile(const char *filename)
{
    header = &outheader;
    memset(header, 0, sizeof(dheader_t));

    SwapBSPFile(true);

    header->version = LittleLong(BSPVERSION);

    wadfile = SafeOpenWrite(filename);
    SafeWrite(wadfile, header, sizeof(dheader_t));  // reserves the space

    AddLump(LUMP_PLANES, dplanes, LumpSize(LUMP_PLANES, numplanes));
    AddLump(LUMP_LEAFS, dleafs, LumpSize(LUMP_LEAFS, numleafs));
    AddLump(LUMP_VERTEXES, dvertexes, LumpSize(LUMP_VERTEXES, numvertexes));
    AddLump(LUMP_NODES, dnodes, LumpSize(LUMP_NODES, numnodes));
    AddLump(LUMP_TEXINFO, texinfo, LumpSize(LUMP_TEXINFO, numtexinfo));
    AddLump(LUMP_FACES, dfaces, LumpSize(LUMP_FACES, numfaces));
    AddLump(LUMP_CLIPNODES, dclipnodes, LumpSize(LUMP_CLIPNODES, numclipnodes));
    AddLump(LUMP_MARKSURFACES, dmarksurfaces, LumpSize(LUMP_MARKSURFACES, nummarksurfaces));
    AddLump(LUMP_SURFEDGES, dsurfedges, LumpSize(LUMP_SURFEDGES, numsurfedges));
    AddLump(LUMP_EDGES, dedges, LumpSize(LUMP_EDGES, numedges));
    AddLump(LUMP_MODELS, dmodels, LumpSize(LUMP_MODELS, nummodels));
    AddLump(LUMP_LIGHTDATA, dlightdata, lightdatasize);
    AddLump(LUMP_VISDATA, dvisdata, visdatasize);
    AddLump(LUMP_ENTDATA, dentdata, entdatasize);
    AddLump(LUMP_TEXTURES, dtexdata, texdatasize);

    // The seek back and the final flush are checked too: a full disk may
    // show only there.
    if (fseek(wadfile, 0, SEEK_SET) != 0)
        Error("File write failure");
    SafeWrite(wadfile, header, sizeof(dheader_t));
    SafeClose(wadfile);
    wadfile = nullptr;
}
