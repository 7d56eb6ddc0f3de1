// The full loader over arbitrary files; every file it accepts must survive
// a write and a reload with the same counts and lump bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bsp_state.h"
#include "cmdlib.h"
#include "fuzz_support.h"

extern const int32_t expectedversion = 28;

namespace {

struct Snapshot {
    std::vector<int32_t> counts;
    std::vector<std::vector<uint8_t>> lumps;
};

// One lump's count and the store bytes it covers, sized from the lump table.
void Add(Snapshot &s, int32_t lump, int32_t count, const void *data)
{
    s.counts.push_back(count);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    s.lumps.emplace_back(p, p + count * lumpinfo[lump].recordsize);
}

Snapshot Take()
{
    Snapshot s;
    Add(s, LUMP_MODELS, nummodels, dmodels);
    Add(s, LUMP_VERTEXES, numvertexes, dvertexes);
    Add(s, LUMP_PLANES, numplanes, dplanes);
    Add(s, LUMP_LEAFS, numleafs, dleafs);
    Add(s, LUMP_NODES, numnodes, dnodes);
    Add(s, LUMP_TEXINFO, numtexinfo, texinfo);
    Add(s, LUMP_CLIPNODES, numclipnodes, dclipnodes);
    Add(s, LUMP_FACES, numfaces, dfaces);
    Add(s, LUMP_MARKSURFACES, nummarksurfaces, dmarksurfaces);
    Add(s, LUMP_SURFEDGES, numsurfedges, dsurfedges);
    Add(s, LUMP_EDGES, numedges, dedges);
    Add(s, LUMP_TEXTURES, texdatasize, dtexdata);
    Add(s, LUMP_VISDATA, visdatasize, dvisdata);
    Add(s, LUMP_LIGHTDATA, lightdatasize, dlightdata);
    Add(s, LUMP_ENTDATA, entdatasize, dentdata);
    s.counts.push_back(texturecount);
    return s;
}

// Loads a file; false when the loader rejected it.
bool Load(const char *name)
{
    try {
        LoadBSPFile(name);
        return true;
    } catch (const CmdlibError &) {
        // A failed load leaves nothing behind for the next file.
        if (!NothingLeftAfterFailure())
            FuzzFailure("state left set after a failed load");
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SilenceStdout();
    std::string in = ScratchFile(data, size, ".bsp");
    if (!Load(in.c_str()))
        return 0;
    if (header || filedata)
        FuzzFailure("header or file data left set after a load");
    PrintBSPFileSizes();
    Snapshot loaded = Take();

    std::string out = ScratchFile(nullptr, 0, "-out.bsp");
    try {
        WriteBSPFile(out.c_str());
    } catch (const CmdlibError &e) {
        FuzzFailure("writing an accepted file failed: " + e.message);
    }
    if (!Load(out.c_str()))
        FuzzFailure("the written file does not load");
    Snapshot reloaded = Take();
    if (reloaded.counts != loaded.counts)
        FuzzFailure("counts differ after a round trip");
    if (reloaded.lumps != loaded.lumps)
        FuzzFailure("lump bytes differ after a round trip");
    return 0;
}
