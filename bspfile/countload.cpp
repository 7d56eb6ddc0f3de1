// The counting loader: reads only the header and the texture count, so it
// has no capacity limits and copies nothing out of the file.
#include "cmdlib.h"
#include "loader.h"

static int32_t CountLump(int32_t lump)
{
    return GetLumpSize(lump, lumpinfo[lump].recordsize);
}

int32_t CountLumps(const char *filename, int32_t length)
{
    CheckBSPVersion(filename, false);

    nummodels = CountLump(LUMP_MODELS);
    numvertexes = CountLump(LUMP_VERTEXES);
    numplanes = CountLump(LUMP_PLANES);
    numleafs = CountLump(LUMP_LEAFS);
    numnodes = CountLump(LUMP_NODES);
    numtexinfo = CountLump(LUMP_TEXINFO);
    numclipnodes = CountLump(LUMP_CLIPNODES);
    numfaces = CountLump(LUMP_FACES);
    nummarksurfaces = CountLump(LUMP_MARKSURFACES);
    numsurfedges = CountLump(LUMP_SURFEDGES);
    numedges = CountLump(LUMP_EDGES);
    texdatasize = CountLump(LUMP_TEXTURES);
    visdatasize = CountLump(LUMP_VISDATA);
    lightdatasize = CountLump(LUMP_LIGHTDATA);
    entdatasize = CountLump(LUMP_ENTDATA);

    // The texture count is the first word of the textures lump; the lump's
    // other bytes are never looked at, so only those four must be present.
    // A negative length is reported as it stands, like every other lump's.
    texturecount = 0;
    if (texdatasize == 0)
        return -1;
    const lump_t &textures = header->lumps[LUMP_TEXTURES];
    if (texdatasize > 0)
        CheckTextureCountWord(texdatasize, filename);
    if (!LumpInFile(textures.fileofs, 4, length)) {
        AbandonBSPLoad();
        Error("LoadBSPFile: textures lump of %s lies outside the file", filename);
    }
    return textures.fileofs;
}

void LoadBSPCounts(const char *filename)
{
    int32_t length = LoadBSPHeader(filename);
    int32_t countword = CountLumps(filename, length);
    if (countword >= 0) {
        int32_t count;
        memcpy(&count, filedata + countword, sizeof count);
        texturecount = LittleLong(count);
    }
    FreeBSPData();
}
