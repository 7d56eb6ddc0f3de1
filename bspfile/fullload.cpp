// The lump store and the full loader, which copies every lump of a file into
// its fixed-capacity array after checking that the copy stays in bounds.
#include <cstdlib>

#include "cmdlib.h"
#include "loader.h"

// Static and zero at start: pages a file never reaches are never touched.
dmodel_t dmodels[MAX_MODELS];
dvertex_t dvertexes[MAX_VERTEXES];
dplane_t dplanes[MAX_PLANES];
dleaf_t dleafs[MAX_LEAFS];
dnode_t dnodes[MAX_NODES];
texinfo_t texinfo[MAX_TEXINFO];
dclipnode_t dclipnodes[MAX_CLIPNODES];
dface_t dfaces[MAX_FACES];
int16_t dmarksurfaces[MAX_MARKSURFACES];
int32_t dsurfedges[MAX_SURFEDGES];
dedge_t dedges[MAX_EDGES];
uint8_t dtexdata[MAX_TEXDATA];
uint8_t dvisdata[MAX_VISDATA];
uint8_t dlightdata[MAX_LIGHTDATA];
uint8_t dentdata[MAX_ENTDATA];

static_assert(sizeof dmodels == lumpinfo[LUMP_MODELS].capacity);
static_assert(sizeof dvertexes == lumpinfo[LUMP_VERTEXES].capacity);
static_assert(sizeof dplanes == lumpinfo[LUMP_PLANES].capacity);
static_assert(sizeof dleafs == lumpinfo[LUMP_LEAFS].capacity);
static_assert(sizeof dnodes == lumpinfo[LUMP_NODES].capacity);
static_assert(sizeof texinfo == lumpinfo[LUMP_TEXINFO].capacity);
static_assert(sizeof dclipnodes == lumpinfo[LUMP_CLIPNODES].capacity);
static_assert(sizeof dfaces == lumpinfo[LUMP_FACES].capacity);
static_assert(sizeof dmarksurfaces == lumpinfo[LUMP_MARKSURFACES].capacity);
static_assert(sizeof dsurfedges == lumpinfo[LUMP_SURFEDGES].capacity);
static_assert(sizeof dedges == lumpinfo[LUMP_EDGES].capacity);
static_assert(sizeof dtexdata == lumpinfo[LUMP_TEXTURES].capacity);
static_assert(sizeof dvisdata == lumpinfo[LUMP_VISDATA].capacity);
static_assert(sizeof dlightdata == lumpinfo[LUMP_LIGHTDATA].capacity);
static_assert(sizeof dentdata == lumpinfo[LUMP_ENTDATA].capacity);

// The file being loaded, for CopyLump's messages (its length, for the
// bounds checks, is loadlength).
static const char *loadname;

int32_t CopyLump(int32_t lump, void *dest, int32_t size)
{
    const char *name = lumpinfo[lump].name;
    int32_t ofs = header->lumps[lump].fileofs;
    int32_t length = header->lumps[lump].filelen;
    int32_t capacity = lumpinfo[lump].capacity;

    if (length % size) {
        AbandonBSPLoad();
        Error("LoadBSPFile: odd lump size");
    }
    if (length < 0) {
        AbandonBSPLoad();
        Error("LoadBSPFile: %s lump of %s has a negative length (%i)", name, loadname, length);
    }
    // An empty lump copies nothing, so its offset does not matter.
    if (length > 0 && !LumpInFile(ofs, length, loadlength)) {
        AbandonBSPLoad();
        Error("LoadBSPFile: %s lump of %s lies outside the file", name, loadname);
    }
    if (length > capacity) {
        AbandonBSPLoad();
        Error("LoadBSPFile: %s lump of %s is too large (%i bytes, at most %i)", name, loadname,
              length, capacity);
    }

    if (length > 0)
        memcpy(dest, filedata + ofs, static_cast<size_t>(length));
    return length / size;
}

void LoadBSPStore(const char *filename)
{
    LoadBSPHeader(filename);
    loadname = filename;
    CheckBSPVersion(filename, true);

    nummodels = CopyLump(LUMP_MODELS, dmodels, sizeof(dmodel_t));
    numvertexes = CopyLump(LUMP_VERTEXES, dvertexes, sizeof(dvertex_t));
    numplanes = CopyLump(LUMP_PLANES, dplanes, sizeof(dplane_t));
    numleafs = CopyLump(LUMP_LEAFS, dleafs, sizeof(dleaf_t));
    numnodes = CopyLump(LUMP_NODES, dnodes, sizeof(dnode_t));
    numtexinfo = CopyLump(LUMP_TEXINFO, texinfo, sizeof(texinfo_t));
    numclipnodes = CopyLump(LUMP_CLIPNODES, dclipnodes, sizeof(dclipnode_t));
    numfaces = CopyLump(LUMP_FACES, dfaces, sizeof(dface_t));
    nummarksurfaces = CopyLump(LUMP_MARKSURFACES, dmarksurfaces, sizeof(dmarksurfaces[0]));
    numsurfedges = CopyLump(LUMP_SURFEDGES, dsurfedges, sizeof(dsurfedges[0]));
    numedges = CopyLump(LUMP_EDGES, dedges, sizeof(dedge_t));
    texdatasize = CopyLump(LUMP_TEXTURES, dtexdata, 1);
    visdatasize = CopyLump(LUMP_VISDATA, dvisdata, 1);
    lightdatasize = CopyLump(LUMP_LIGHTDATA, dlightdata, 1);
    entdatasize = CopyLump(LUMP_ENTDATA, dentdata, 1);

    // The store no longer needs the file's bytes (a program that reads them
    // after the load keeps them); its conversion names the file in the
    // texture directory's messages.
    if (keptfiledata) {
        *keptfiledata = filedata;
        filedata = nullptr;
    }
    FreeBSPData();
    loadname = nullptr;
    SwapBSPStore(false, filename);

    texturecount = 0;
    if (texdatasize != 0)
        memcpy(&texturecount, dtexdata, sizeof texturecount);
}
