// The BSP writer: the lump store written out as a version 28 file.
#include "bspfile.h"
#include "cmdlib.h"

static dheader_t outheader;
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

    AddLump(LUMP_PLANES, dplanes, numplanes * static_cast<int32_t>(sizeof(dplane_t)));
    AddLump(LUMP_LEAFS, dleafs, numleafs * static_cast<int32_t>(sizeof(dleaf_t)));
    AddLump(LUMP_VERTEXES, dvertexes, numvertexes * static_cast<int32_t>(sizeof(dvertex_t)));
    AddLump(LUMP_NODES, dnodes, numnodes * static_cast<int32_t>(sizeof(dnode_t)));
    AddLump(LUMP_TEXINFO, texinfo, numtexinfo * static_cast<int32_t>(sizeof(texinfo_t)));
    AddLump(LUMP_FACES, dfaces, numfaces * static_cast<int32_t>(sizeof(dface_t)));
    AddLump(LUMP_CLIPNODES, dclipnodes, numclipnodes * static_cast<int32_t>(sizeof(dclipnode_t)));
    AddLump(LUMP_MARKSURFACES, dmarksurfaces, nummarksurfaces * 2);
    AddLump(LUMP_SURFEDGES, dsurfedges, numsurfedges * 4);
    AddLump(LUMP_EDGES, dedges, numedges * static_cast<int32_t>(sizeof(dedge_t)));
    AddLump(LUMP_MODELS, dmodels, nummodels * static_cast<int32_t>(sizeof(dmodel_t)));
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
