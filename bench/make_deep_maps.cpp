// Writes N maps whose every reference holds, for timing the reference
// check against the full load alone:
//   make_deep_maps FOLDER N small|64k
// small: the room map of the tests (1.6 KB); 64k: the room with a thousand
// more vertexes, two thousand edges, four thousand surfedges and a
// thousand faces, padded with lightdata to 65,536 bytes. FOLDER/NNNNN.bsp;
// prints nothing and exits 1 on the first failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/bspfixture.h"
#include "support/roommap.h"

namespace {

void Append(Bytes &lump, int32_t v, int width)
{
    for (int i = 0; i < width; i++)
        lump.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

// The room with many more records, every reference of them in bounds.
BspFixture LargeRoom()
{
    BspFixture f = RoomMap();
    const int32_t vertexes = 8, edges = 13, surfedges = 24, faces = 6;
    const int32_t more = 1000;
    for (int32_t i = 0; i < more; i++) {
        for (int c = 0; c < 3; c++) {
            float v = static_cast<float>(i * 3 + c);
            int32_t bits;
            memcpy(&bits, &v, 4);
            Append(f.lumps[LUMP_VERTEXES], bits, 4);
        }
    }
    for (int32_t i = 0; i < 2 * more; i++) {
        Append(f.lumps[LUMP_EDGES], vertexes + i / 2, 2);
        Append(f.lumps[LUMP_EDGES], vertexes + (i / 2 + 1) % more, 2);
    }
    for (int32_t i = 0; i < 4 * more; i++)
        Append(f.lumps[LUMP_SURFEDGES], (i % 2 ? -1 : 1) * (edges + i / 2), 4);
    for (int32_t i = 0; i < more; i++) {
        Bytes &l = f.lumps[LUMP_FACES];
        Append(l, i % 6, 2);
        Append(l, i % 2, 2);
        Append(l, surfedges + 4 * i, 4);
        Append(l, 4, 2);
        Append(l, i % 3, 2);
        Append(l, 0, 4);
        Append(l, i % 2 ? -1 : 16 * (i % 6), 4);
    }
    // The world's faces: all of them.
    Bytes &model = f.lumps[LUMP_MODELS];
    model.resize(60);
    Append(model, faces + more, 4);
    size_t size = f.Build().size();
    f.lumps[LUMP_LIGHTDATA].resize(f.lumps[LUMP_LIGHTDATA].size() + (65536 - size), 0x80);
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "small") != 0 && strcmp(argv[3], "64k") != 0)) {
        fprintf(stderr, "usage: make_deep_maps FOLDER N small|64k\n");
        return 1;
    }
    const std::string folder = argv[1];
    const long n = strtol(argv[2], nullptr, 10);
    const Bytes map = (strcmp(argv[3], "small") == 0 ? RoomMap() : LargeRoom()).Build();
    char name[32];
    for (long i = 0; i < n; i++) {
        snprintf(name, sizeof name, "/%05ld.bsp", i);
        FILE *out = fopen((folder + name).c_str(), "wb");
        if (!out || fwrite(map.data(), 1, map.size(), out) != map.size() || fclose(out) != 0) {
            perror((folder + name).c_str());
            return 1;
        }
    }
    return 0;
}
