// The room map, built record by record in file byte order.
#include "support/roommap.h"

#include <bit>
#include <cstring>

const char roomentities[] =
    "// the world, then where a visit starts\n"
    "{\n\"classname\" \"world\"\n\"message\" \"a room\"\n}\n"
    "{\n\"classname\" \"start\"\n\"origin\" \"0 0 24\"\n}\n";

namespace {

// Appends little-endian fields to a lump.
struct Lump {
    Bytes &b;
    Lump &Long(int32_t v)
    {
        b.resize(b.size() + 4);
        PutLong(b, b.size() - 4, v);
        return *this;
    }
    Lump &Short(int32_t v)
    {
        auto u = static_cast<uint16_t>(v);
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
        return *this;
    }
    Lump &Float(float v) { return Long(std::bit_cast<int32_t>(v)); }
    Lump &Byte(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
};

}  // namespace

BspFixture RoomMap()
{
    BspFixture f;
    auto lump = [&](int32_t index) { return Lump{f.lumps[index]}; };

    // The box from -64 to 64 on each axis: plane 2a + s faces outwards on
    // axis a (s = 0 for +, 1 for -).
    for (int a = 0; a < 3; a++) {
        for (int s = 0; s < 2; s++) {
            float n[3] = {0, 0, 0};
            n[a] = s == 0 ? 1.0f : -1.0f;
            lump(LUMP_PLANES).Float(n[0]).Float(n[1]).Float(n[2]).Float(64).Long(a);
        }
    }
    // Vertex v has x from bit 0, y from bit 1, z from bit 2.
    for (int v = 0; v < 8; v++)
        lump(LUMP_VERTEXES).Float(v & 1 ? 64 : -64).Float(v & 2 ? 64 : -64).Float(v & 4 ? 64 : -64);
    // The cube's twelve edges after the unused edge 0.
    const int edges[13][2] = {{0, 0}, {0, 1}, {1, 3}, {3, 2}, {2, 0}, {4, 5}, {5, 7},
                              {7, 6}, {6, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const auto &e : edges)
        lump(LUMP_EDGES).Short(e[0]).Short(e[1]);
    // Each face's four edges, some taken backwards.
    const int loops[6][4] = {{2, 12, -6, -10}, {4, 9, -8, -11}, {-3, 11, 7, -12},
                             {1, 10, -5, -9}, {5, 6, 7, 8}, {-4, -3, -2, -1}};
    for (const auto &l : loops)
        for (int e : l)
            lump(LUMP_SURFEDGES).Long(e);
    for (int i = 0; i < 6; i++) {
        lump(LUMP_FACES).Short(i).Short(i % 2).Long(4 * i).Short(4).Short(i / 2);
        lump(LUMP_FACES).Byte(0).Byte(255).Byte(255).Byte(255).Long(i < 5 ? 16 * i : -1);
    }
    f.lumps[LUMP_LIGHTDATA] = Bytes(96, 0x80);
    // Texture i on texinfo i: a wall, a sky without images, a -1 entry.
    for (int i = 0; i < 3; i++) {
        for (float v : {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f})
            lump(LUMP_TEXINFO).Float(v);
        lump(LUMP_TEXINFO).Long(i).Long(0);
    }
    Bytes &tex = f.lumps[LUMP_TEXTURES];
    lump(LUMP_TEXTURES).Long(3).Long(ROOM_TEXTURE0).Long(ROOM_TEXTURE1).Long(-1);
    auto texture = [&](const char *name, int32_t size, bool images) {
        size_t at = tex.size();
        tex.resize(at + 16, 0);
        memcpy(&tex[at], name, strlen(name));
        lump(LUMP_TEXTURES).Long(size).Long(size);
        int32_t ofs = 40;
        for (int k = 0; k < 4; k++) {
            lump(LUMP_TEXTURES).Long(images ? ofs : 0);
            ofs += (size >> k) * (size >> k);
        }
        if (images)
            tex.resize(at + static_cast<size_t>(ofs), 7);
    };
    texture("wall", 16, true);
    texture("sky", 8, false);

    // Hull 0: node 0 splits off the solid leaf 0, node 1 likewise, node 2
    // parts the two empty leafs 1 and 2.
    const int children[3][2] = {{1, -1}, {2, -1}, {-2, -3}};
    for (int i = 0; i < 3; i++) {
        lump(LUMP_NODES).Long(2 * i).Short(children[i][0]).Short(children[i][1]);
        for (int c = 0; c < 6; c++)
            lump(LUMP_NODES).Short(c < 3 ? -64 : 64);
        lump(LUMP_NODES).Short(2 * i).Short(2);
    }
    // Leaf 0 solid, leafs 1 and 2 empty, each seeing the other.
    const int leafs[3][4] = {{-2, -1, 0, 0}, {-1, 0, 0, 3}, {-1, 1, 3, 3}};
    for (const auto &l : leafs) {
        lump(LUMP_LEAFS).Long(l[0]).Long(l[1]);
        for (int c = 0; c < 6; c++)
            lump(LUMP_LEAFS).Short(c < 3 ? -64 : 64);
        lump(LUMP_LEAFS).Short(l[2]).Short(l[3]).Byte(0).Byte(0).Byte(0).Byte(0);
    }
    for (int i = 0; i < 6; i++)
        lump(LUMP_MARKSURFACES).Short(i);
    // A row of one byte per leaf: a literal, then a run of one zero byte.
    f.lumps[LUMP_VISDATA] = {0x03, 0x00, 0x01};
    // Hull 1 from clipnode 0, hulls 2 and 3 both from clipnode 2.
    const int clip[3][2] = {{1, -2}, {-1, -2}, {-1, -2}};
    for (int i = 0; i < 3; i++)
        lump(LUMP_CLIPNODES).Long(i).Short(clip[i][0]).Short(clip[i][1]);

    for (int i = 0; i < 9; i++)
        lump(LUMP_MODELS).Float(i < 3 ? -64.0f : i < 6 ? 64.0f : 0.0f);
    lump(LUMP_MODELS).Long(0).Long(0).Long(2).Long(2).Long(2).Long(0).Long(6);

    Bytes &ent = f.lumps[LUMP_ENTDATA];
    ent.assign(roomentities, roomentities + strlen(roomentities) + 1);
    return f;
}
