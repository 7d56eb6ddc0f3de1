// Byte-order conversion of the whole lump store. Every conversion is its own
// inverse, so one routine serves both directions.
#include "cmdlib.h"
#include "loader.h"

static void SwapShorts(int16_t *v, int n)
{
    for (int i = 0; i < n; i++)
        v[i] = LittleShort(v[i]);
}

static void SwapLongs(int32_t *v, int n)
{
    for (int i = 0; i < n; i++)
        v[i] = LittleLong(v[i]);
}

// Floats are converted as the 32-bit words they are stored in, so that every
// bit survives (see the byte-order note in cmdlib.h).
static void SwapFloats(float *v, int n)
{
    for (int i = 0; i < n; i++) {
        int32_t bits;
        memcpy(&bits, &v[i], sizeof bits);
        bits = LittleLong(bits);
        memcpy(&v[i], &bits, sizeof bits);
    }
}

// The texture directory: a count n, then n offset words, which must lie
// within the textures lump, since exactly those words are converted. The
// count is read in host order: as it stands when writing, converted when
// loading. During a load the messages name the file, otherwise the store.
static int32_t TextureDirectoryCount(bool todisk, const char *loadname)
{
    CheckTextureCountWord(texdatasize, loadname);
    int32_t count;
    memcpy(&count, dtexdata, sizeof count);
    if (!todisk)
        count = LittleLong(count);
    if (!TextureDirectoryFits(count, texdatasize)) {
        if (loadname)
            AbandonBSPLoad();
        Error("%s: texture directory of %s lists %i textures, more than its lump holds",
              loadname ? "LoadBSPFile" : "SwapBSPFile", loadname ? loadname : "the lump store",
              count);
    }
    return count;
}

void SwapBSPFile(bool todisk)
{
    SwapBSPStore(todisk, nullptr);
}

void SwapBSPStore(bool todisk, const char *loadname)
{
    for (int i = 0; i < nummodels; i++) {
        dmodel_t &d = dmodels[i];
        SwapFloats(d.mins, 3);
        SwapFloats(d.maxs, 3);
        SwapFloats(d.origin, 3);
        SwapLongs(d.headnode, 4);
        SwapLongs(&d.visleafs, 1);
        SwapLongs(&d.firstface, 1);
        SwapLongs(&d.numfaces, 1);
    }

    for (int i = 0; i < numvertexes; i++)
        SwapFloats(dvertexes[i].point, 3);

    for (int i = 0; i < numplanes; i++) {
        SwapFloats(dplanes[i].normal, 3);
        SwapFloats(&dplanes[i].dist, 1);
        SwapLongs(&dplanes[i].type, 1);
    }

    for (int i = 0; i < numtexinfo; i++) {
        SwapFloats(&texinfo[i].vecs[0][0], 8);
        SwapLongs(&texinfo[i].texture, 1);
        SwapLongs(&texinfo[i].flags, 1);
    }

    for (int i = 0; i < numfaces; i++) {
        dface_t &f = dfaces[i];
        SwapShorts(&f.planenum, 1);
        SwapShorts(&f.side, 1);
        SwapLongs(&f.firstedge, 1);
        SwapShorts(&f.numedges, 1);
        SwapShorts(&f.texinfo, 1);
        SwapLongs(&f.lightofs, 1);
    }

    for (int i = 0; i < numnodes; i++) {
        dnode_t &d = dnodes[i];
        SwapLongs(&d.planenum, 1);
        SwapShorts(d.children, 2);
        SwapShorts(d.mins, 3);
        SwapShorts(d.maxs, 3);
        SwapShorts(&d.firstface, 1);
        SwapShorts(&d.numfaces, 1);
    }

    for (int i = 0; i < numleafs; i++) {
        dleaf_t &d = dleafs[i];
        SwapLongs(&d.contents, 1);
        SwapLongs(&d.visofs, 1);
        SwapShorts(d.mins, 3);
        SwapShorts(d.maxs, 3);
        SwapShorts(&d.firstmarksurface, 1);
        SwapShorts(&d.nummarksurfaces, 1);
    }

    for (int i = 0; i < numclipnodes; i++) {
        SwapLongs(&dclipnodes[i].planenum, 1);
        SwapShorts(dclipnodes[i].children, 2);
    }

    if (texdatasize != 0) {
        int32_t count = TextureDirectoryCount(todisk, loadname);
        // dtexdata is a byte array, so its words are converted as bytes.
        for (int i = 0; i <= (count > 0 ? count : 0); i++) {
            int32_t word;
            memcpy(&word, dtexdata + 4 * i, sizeof word);
            word = LittleLong(word);
            memcpy(dtexdata + 4 * i, &word, sizeof word);
        }
    }

    SwapShorts(dmarksurfaces, nummarksurfaces);
    SwapLongs(dsurfedges, numsurfedges);
    SwapShorts(&dedges[0].v[0], 2 * numedges);
}
