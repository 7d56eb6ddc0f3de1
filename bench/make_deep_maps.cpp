// Writes N maps whose every reference holds, for timing the reference
// check against the full load alone:
//   make_deep_maps FOLDER N small|64k|64k-tree|tree|chain
// small: the room map of the tests (1.6 KB); 64k: the room with a thousand
// more vertexes, two thousand edges, four thousand surfedges and a
// thousand faces, padded with lightdata to 65,536 bytes; 64k-tree: 800
// faces under a tree of 100 nodes and 101 leafs with their visibility and
// clipnode hulls, padded to 65,536 bytes; tree: the same with 4,000 nodes
// and 8,000 faces, about 1 MiB; chain: 32,767 nodes each the front child
// of the one before, 1 MiB. FOLDER/NNNNN.bsp; prints nothing and exits 1
// on the first failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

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

// A map whose hull 0 is a tree of nodes nodes: a balanced one over nodes +
// 1 leafs, or a chain in which each node's front child is the next node
// and its back child one of 16 leafs,
// with faces faces of four edges spread over the nodes and leafs, a
// visibility row for each leaf and a clipnode tree of the same shape for
// the three other hulls; the room gives the textures, texinfo and entity
// text, and lightdata pads the map to size bytes. Every reference holds.
BspFixture TreeMap(int32_t nodes, int32_t faces, bool chain, size_t size)
{
    BspFixture f = RoomMap();
    const int32_t leafs = chain ? 16 : nodes + 1, planes = 64, vertexes = 2 * faces + 2;
    for (int32_t lump : {LUMP_PLANES, LUMP_VERTEXES, LUMP_EDGES, LUMP_SURFEDGES, LUMP_FACES,
                         LUMP_NODES, LUMP_LEAFS, LUMP_MARKSURFACES, LUMP_VISDATA, LUMP_CLIPNODES,
                         LUMP_MODELS, LUMP_LIGHTDATA})
        f.lumps[lump].clear();
    auto floats = [&](int32_t lump, float v) {
        int32_t bits;
        memcpy(&bits, &v, 4);
        Append(f.lumps[lump], bits, 4);
    };
    for (int32_t i = 0; i < planes; i++) {
        for (int c = 0; c < 3; c++)
            floats(LUMP_PLANES, c == i % 3 ? 1.0f : 0.0f);
        floats(LUMP_PLANES, static_cast<float>(i));
        Append(f.lumps[LUMP_PLANES], i % 6, 4);
    }
    for (int32_t i = 0; i < vertexes; i++)
        for (int c = 0; c < 3; c++)
            floats(LUMP_VERTEXES, static_cast<float>(i * 3 + c));
    // Edge 0 unused; face i has the edges 2i + 1 and 2i + 2, each twice.
    Append(f.lumps[LUMP_EDGES], 0, 2);
    Append(f.lumps[LUMP_EDGES], 0, 2);
    for (int32_t i = 1; i <= 2 * faces; i++) {
        Append(f.lumps[LUMP_EDGES], i, 2);
        Append(f.lumps[LUMP_EDGES], (i + 1) % vertexes, 2);
    }
    for (int32_t i = 0; i < faces; i++) {
        for (int32_t e : {2 * i + 1, 2 * i + 2, -(2 * i + 2), -(2 * i + 1)})
            Append(f.lumps[LUMP_SURFEDGES], e, 4);
        Bytes &l = f.lumps[LUMP_FACES];
        Append(l, i % planes, 2);
        Append(l, i % 2, 2);
        Append(l, 4 * i, 4);
        Append(l, 4, 2);
        Append(l, i % 3, 2);
        Append(l, 0, 4);
        Append(l, i % 2 ? -1 : 16 * (i % 6), 4);
    }
    // A child of node i, in the node's form: at least 0 a node, else the
    // leaf -1 - child.
    auto child = [&](int32_t i, int side) {
        if (chain)
            return side == 0 ? (i + 1 < nodes ? i + 1 : -1) : -1 - (1 + i % (leafs - 1));
        int32_t c = 2 * i + 1 + side;
        return c < nodes ? c : -1 - (c - nodes);
    };
    for (int32_t i = 0; i < nodes; i++) {
        Bytes &l = f.lumps[LUMP_NODES];
        Append(l, i % planes, 4);
        Append(l, child(i, 0), 2);
        Append(l, child(i, 1), 2);
        for (int c = 0; c < 6; c++)
            Append(l, c < 3 ? -64 : 64, 2);
        // The faces spread over the nodes.
        int32_t first = static_cast<int32_t>(static_cast<int64_t>(i) * faces / nodes);
        Append(l, first, 2);
        Append(l, static_cast<int32_t>(static_cast<int64_t>(i + 1) * faces / nodes) - first, 2);
    }
    for (int32_t i = 0; i < faces; i++)
        Append(f.lumps[LUMP_MARKSURFACES], i, 2);
    // Each leaf's row: one bit for each leaf the world sees but leaf 0. A
    // leaf sees bands of leafs: literal bytes, coded between runs of zero
    // bytes of up to 255 each; each row at its own offset.
    const int32_t row = (leafs - 1 + 7) / 8;
    Bytes &vis = f.lumps[LUMP_VISDATA];
    std::vector<int32_t> visofs(static_cast<size_t>(leafs));
    for (int32_t i = 0; i < leafs; i++) {
        visofs[static_cast<size_t>(i)] = static_cast<int32_t>(vis.size());
        int32_t out = 0;
        for (int32_t band = 0; out < row; band++) {
            int32_t zeros = std::min(row - out, 1 + (i * 37 + band * 101) % 150);
            for (; zeros > 0; zeros -= std::min(zeros, 255)) {
                vis.push_back(0);
                vis.push_back(static_cast<uint8_t>(std::min(zeros, 255)));
                out += std::min(zeros, 255);
            }
            int32_t literals = std::min(row - out, 1 + (i * 11 + band * 7) % 24);
            for (int32_t k = 0; k < literals; k++)
                vis.push_back(static_cast<uint8_t>(1 + (i + k) % 255));
            out += literals;
        }
    }
    for (int32_t i = 0; i < leafs; i++) {
        Bytes &l = f.lumps[LUMP_LEAFS];
        Append(l, i == 0 ? -2 : -1, 4);
        Append(l, visofs[static_cast<size_t>(i)], 4);
        for (int c = 0; c < 6; c++)
            Append(l, c < 3 ? -64 : 64, 2);
        int32_t first = static_cast<int32_t>(static_cast<int64_t>(i) * faces / leafs);
        Append(l, first, 2);
        Append(l, static_cast<int32_t>(static_cast<int64_t>(i + 1) * faces / leafs) - first, 2);
        Append(l, 0, 4);
    }
    // The clipnodes: the nodes' shape, a leaf's place a contents value.
    for (int32_t i = 0; i < nodes; i++) {
        Append(f.lumps[LUMP_CLIPNODES], i % planes, 4);
        for (int side = 0; side < 2; side++) {
            int32_t c = child(i, side);
            Append(f.lumps[LUMP_CLIPNODES], c >= 0 ? c : -1 - (c & 1), 2);
        }
    }
    for (int i = 0; i < 9; i++)
        floats(LUMP_MODELS, i < 3 ? -64.0f : i < 6 ? 64.0f : 0.0f);
    for (int32_t v : {0, 0, 0, 0, leafs - 1, 0, faces})
        Append(f.lumps[LUMP_MODELS], v, 4);
    f.lumps[LUMP_LIGHTDATA].resize(96, 0x80);
    size_t built = f.Build().size();
    if (built < size)
        f.lumps[LUMP_LIGHTDATA].resize(f.lumps[LUMP_LIGHTDATA].size() + (size - built), 0x80);
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string shape = argc == 4 ? argv[3] : "";
    BspFixture f;
    if (shape == "small")
        f = RoomMap();
    else if (shape == "64k")
        f = LargeRoom();
    else if (shape == "64k-tree")
        f = TreeMap(100, 800, false, 65536);
    else if (shape == "tree")
        f = TreeMap(4000, 8000, false, 1 << 20);
    else if (shape == "chain")
        f = TreeMap(32767, 100, true, 1 << 20);
    else {
        fprintf(stderr, "usage: make_deep_maps FOLDER N small|64k|64k-tree|tree|chain\n");
        return 1;
    }
    const std::string folder = argv[1];
    const long n = strtol(argv[2], nullptr, 10);
    const Bytes map = f.Build();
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
