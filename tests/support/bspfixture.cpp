#include "bspfixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {
void PutLong(Bytes &b, size_t at, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(u >> (8 * i));  // little-endian on every host
}
}  // namespace

Bytes BspFixture::Build() const
{
    Bytes file(124, 0);
    PutLong(file, 0, version);
    for (int i = 0; i < 15; i++) {
        int32_t ofs = static_cast<int32_t>(file.size());
        file.insert(file.end(), lumps[i].begin(), lumps[i].end());
        file.resize((file.size() + 3) & ~size_t{3}, 0);
        PutLong(file, 4 + 8 * i, fileofs[i].value_or(ofs));
        PutLong(file, 8 + 8 * i, filelen[i].value_or(static_cast<int32_t>(lumps[i].size())));
    }
    if (truncate)
        file.resize(*truncate);
    return file;
}

Bytes PatternBytes(size_t length, uint32_t seed)
{
    Bytes b(length);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    return b;
}

Bytes TextureLump(int32_t count, int32_t extra, uint32_t seed)
{
    size_t words = 1 + (count > 0 ? static_cast<size_t>(count) : 0);
    Bytes b(4 * words);
    PutLong(b, 0, count);
    for (size_t i = 1; i < words; i++)
        PutLong(b, 4 * i, static_cast<int32_t>(4 * words + 16 * (i - 1)));
    Bytes rest = PatternBytes(static_cast<size_t>(extra), seed);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

BspFixture MapWithCounts(const MapCounts &c, uint32_t seed)
{
    BspFixture f;
    auto fill = [&](int lump, int32_t count, size_t size) {
        f.lumps[lump] = PatternBytes(static_cast<size_t>(count) * size, seed * 31 + lump);
    };
    fill(1, c.planes, 20);
    fill(3, c.vertexes, 12);
    fill(5, c.nodes, 24);
    fill(6, c.texinfo, 40);
    fill(7, c.faces, 20);
    fill(9, c.clipnodes, 8);
    fill(10, c.leafs, 28);
    fill(11, c.marksurfaces, 2);
    fill(12, c.edges, 4);
    fill(13, c.surfedges, 4);
    fill(14, c.models, 64);
    fill(8, c.lightdata, 1);
    fill(4, c.visdata, 1);
    if (c.textures != 0 || c.texturebytes != 0)
        f.lumps[2] = TextureLump(c.textures, c.texturebytes, seed);
    // Entity text: printable lines, so that the example map reads naturally.
    std::string ents;
    while (ents.size() < static_cast<size_t>(c.entdata))
        ents += "{\n\"name\" \"example level\"\n}\n";
    ents.resize(static_cast<size_t>(c.entdata));
    f.lumps[0].assign(ents.begin(), ents.end());
    return f;
}

MapCounts SmallMapCounts()
{
    MapCounts c;
    c.planes = 14;
    c.vertexes = 32;
    c.nodes = 12;
    c.texinfo = 6;
    c.faces = 22;
    c.clipnodes = 27;
    c.leafs = 13;
    c.marksurfaces = 25;
    c.surfedges = 88;
    c.edges = 54;
    c.models = 2;
    c.textures = 3;
    c.texturebytes = 1200;
    c.lightdata = 2051;
    c.visdata = 9;
    c.entdata = 250;
    return c;
}

MapCounts FullStoreCounts()
{
    MapCounts c;
    c.planes = 8192;
    c.vertexes = 65535;
    c.nodes = 32767;
    c.texinfo = 4096;
    c.faces = 65535;
    c.clipnodes = 32767;
    c.leafs = 32767;
    c.marksurfaces = 65536;
    c.surfedges = 512000;
    c.edges = 256000;
    c.models = 256;
    c.textures = 100;
    c.texturebytes = 0x200000 - 404;  // the directory takes 404 bytes
    c.lightdata = 0x100000;
    c.visdata = 0x100000;
    c.entdata = 65536;
    return c;
}

std::string ExpectedReport(const MapCounts &c)
{
    std::string out;
    char line[128];
    auto add = [&](int32_t count, const char *label, int64_t size) {
        snprintf(line, sizeof line, "%5d %-12s %6lld\n", count, label, static_cast<long long>(size));
        out += line;
    };
    add(c.planes, "planes", c.planes * 20LL);
    add(c.vertexes, "vertexes", c.vertexes * 12LL);
    add(c.nodes, "nodes", c.nodes * 24LL);
    add(c.texinfo, "texinfo", c.texinfo * 40LL);
    add(c.faces, "faces", c.faces * 20LL);
    add(c.clipnodes, "clipnodes", c.clipnodes * 8LL);
    add(c.leafs, "leafs", c.leafs * 28LL);
    add(c.marksurfaces, "marksurfaces", c.marksurfaces * 2LL);
    add(c.surfedges, "surfedges", c.surfedges * 4LL);
    add(c.edges, "edges", c.edges * 4LL);
    int64_t texbytes = c.textures == 0 && c.texturebytes == 0
                           ? 0
                           : 4 + 4LL * (c.textures > 0 ? c.textures : 0) + c.texturebytes;
    if (texbytes)
        add(c.textures, "textures", texbytes);
    else
        out += "    0 textures          0\n";
    auto bytes = [&](const char *label, int64_t size) {
        snprintf(line, sizeof line, "      %-12s %6lld\n", label, static_cast<long long>(size));
        out += line;
    };
    bytes("lightdata", c.lightdata);
    bytes("visdata", c.visdata);
    bytes("entdata", c.entdata);
    return out;
}

void WriteBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
