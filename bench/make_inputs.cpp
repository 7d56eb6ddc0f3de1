// Writes the benchmark inputs into a directory:
//   a-count.bsp   one 64 MiB map (its lightdata lump alone; the counting
//                 editions have no capacity limits)
//   a-full.bsp    one map that fills every lump of the store, for lumpstat
//   b/NNNN.bsp    2000 maps of about 64 KiB
//   c/NNN.bsp     200 maps of about 6 MiB that fit the store
//   d/N.bsp       4 maps of 64 MiB that either check reads: a small map's
//                 lumps, then bytes no lump names
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/bspfixture.h"

static std::string Name(const std::string &dir, int i, int width)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%0*d.bsp", width, i);
    return dir + "/" + buf;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: make_inputs directory\n");
        return 1;
    }
    std::string dir = argv[1];
    std::filesystem::create_directories(dir + "/b");
    std::filesystem::create_directories(dir + "/c");
    std::filesystem::create_directories(dir + "/d");

    MapCounts big;
    big.lightdata = 64 << 20;
    WriteBytes(dir + "/a-count.bsp", MapWithCounts(big).Build());

    WriteBytes(dir + "/a-full.bsp", MapWithCounts(FullStoreCounts()).Build());

    MapCounts small = SmallMapCounts();
    small.lightdata = 60000;
    for (int i = 0; i < 2000; i++)
        WriteBytes(Name(dir + "/b", i, 4), MapWithCounts(small, static_cast<uint32_t>(i)).Build());

    MapCounts medium = SmallMapCounts();
    medium.surfedges = 512000;
    medium.faces = 10000;
    medium.textures = 20;
    medium.texturebytes = 0x200000 - 100;
    medium.lightdata = 0x100000;
    medium.visdata = 0x100000 - 40000;
    for (int i = 0; i < 200; i++)
        WriteBytes(Name(dir + "/c", i, 3), MapWithCounts(medium, static_cast<uint32_t>(i)).Build());

    for (int i = 0; i < 4; i++) {
        Bytes large = MapWithCounts(SmallMapCounts(), static_cast<uint32_t>(i)).Build();
        large.resize(64 << 20, 0x5a);
        WriteBytes(Name(dir + "/d", i, 1), large);
    }
    return 0;
}
