// Writes the example maps into the directory named on the command line:
//   example.bsp    a small, complete version 28 map
//   version29.bsp  the same lumps under version 29, which only edition 1.1 expects
//   damaged.bsp    a version 28 map whose planes lump holds a partial record
//   version30.bsp  a version 30 map, which no edition expects, with an empty
//                  textures lump
#include <cstdio>
#include <string>

#include "support/bspfixture.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: make_examples directory\n");
        return 1;
    }
    std::string dir = argv[1];

    BspFixture map = MapWithCounts(SmallMapCounts(), 1);
    WriteBytes(dir + "/example.bsp", map.Build());

    map.version = 29;
    WriteBytes(dir + "/version29.bsp", map.Build());

    map.version = 28;
    map.filelen[LUMP_PLANES] = 14 * lumpinfo[LUMP_PLANES].recordsize + 7;
    WriteBytes(dir + "/damaged.bsp", map.Build());

    map.filelen[LUMP_PLANES].reset();
    map.version = 30;
    map.lumps[LUMP_TEXTURES].clear();
    WriteBytes(dir + "/version30.bsp", map.Build());
    return 0;
}
