// The full loader over arbitrary files; every file it accepts must survive
// a write and a reload with the same counts and lump bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bspfile.h"
#include "cmdlib.h"
#include "fuzz_support.h"

extern const int32_t expectedversion = 28;

namespace {

struct Snapshot {
    std::vector<int32_t> counts;
    std::vector<std::vector<uint8_t>> lumps;
};

void Add(Snapshot &s, int32_t count, const void *data, int32_t bytes)
{
    s.counts.push_back(count);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    s.lumps.emplace_back(p, p + bytes);
}

Snapshot Take()
{
    Snapshot s;
    Add(s, nummodels, dmodels, nummodels * 64);
    Add(s, numvertexes, dvertexes, numvertexes * 12);
    Add(s, numplanes, dplanes, numplanes * 20);
    Add(s, numleafs, dleafs, numleafs * 28);
    Add(s, numnodes, dnodes, numnodes * 24);
    Add(s, numtexinfo, texinfo, numtexinfo * 40);
    Add(s, numclipnodes, dclipnodes, numclipnodes * 8);
    Add(s, numfaces, dfaces, numfaces * 20);
    Add(s, nummarksurfaces, dmarksurfaces, nummarksurfaces * 2);
    Add(s, numsurfedges, dsurfedges, numsurfedges * 4);
    Add(s, numedges, dedges, numedges * 4);
    Add(s, texdatasize, dtexdata, texdatasize);
    Add(s, visdatasize, dvisdata, visdatasize);
    Add(s, lightdatasize, dlightdata, lightdatasize);
    Add(s, entdatasize, dentdata, entdatasize);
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
        FreeBSPData();  // the loader's buffer, when it stopped midway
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
