/*
 * Turns a set of record counts into the bytes of a map file and into the report text expected for
 * it. MapWithCounts fills a fixture's lumps from MapCounts, and Build lays them out behind a
 * header whose directory it patches as it goes. ExpectedReport works from the same counts and
 * lumpinfo, without parsing the built bytes, so both sides must agree on record sizes and on the
 * textures layout. Contents depend only on counts and seeds, which makes runs repeatable.
 */
#include "bspfixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

void PutLong(Bytes &b, size_t at, int32_t v)
{
    // Shifting an unsigned copy keeps negative values well defined: -2 is stored as FE FF FF FF.
    // The four bytes are overwritten in place, so b must already reach at + 4.
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(u >> (8 * i));  // little-endian on every host
}

Bytes BspFixture::Build() const
{
    Bytes file(sizeof(dheader_t), 0);
    PutLong(file, 0, version);
    for (int i = 0; i < HEADER_LUMPS; i++) {
        int32_t ofs = static_cast<int32_t>(file.size());
        file.insert(file.end(), lumps[i].begin(), lumps[i].end());
        // Padding follows the lump and is not counted in its directory length: a 250-byte lump is
        // recorded as 250 and followed by 2 zero bytes.
        file.resize((file.size() + 3) & ~size_t{3}, 0);
        // An override changes just the directory entry; the lump's bytes stay where they were laid
        // out. Lump 2, for example, has its offset at byte 20 and its length at 24.
        PutLong(file, 4 + 8 * i, fileofs[i].value_or(ofs));
        PutLong(file, 8 + 8 * i, filelen[i].value_or(static_cast<int32_t>(lumps[i].size())));
    }
    // Cutting comes last, so the directory still describes the full layout; a size above the built
    // one extends the file with zeros instead.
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
    // A negative count is stored as given but gets no offset words.
    size_t words = 1 + (count > 0 ? static_cast<size_t>(count) : 0);
    Bytes b(4 * words);
    PutLong(b, 0, count);
    // Offsets start just past the directory and step by 16 whatever extra is: count 3 gives 16, 32
    // and 48.
    for (size_t i = 1; i < words; i++)
        PutLong(b, 4 * i, static_cast<int32_t>(4 * words + 16 * (i - 1)));
    Bytes rest = PatternBytes(static_cast<size_t>(extra), seed);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

int32_t MapCounts::*CountMember(int32_t lump)
{
    // Entries must follow the lump index order; the assertion below pins just the textures and
    // models positions.
    constexpr int32_t MapCounts::*members[HEADER_LUMPS] = {
        &MapCounts::entdata,  &MapCounts::planes,   nullptr,
        &MapCounts::vertexes, &MapCounts::visdata,  &MapCounts::nodes,
        &MapCounts::texinfo,  &MapCounts::faces,    &MapCounts::lightdata,
        &MapCounts::clipnodes, &MapCounts::leafs,   &MapCounts::marksurfaces,
        &MapCounts::edges,    &MapCounts::surfedges, &MapCounts::models,
    };
    static_assert(LUMP_TEXTURES == 2 && LUMP_MODELS == HEADER_LUMPS - 1);
    return members[lump];
}

BspFixture MapWithCounts(const MapCounts &c, uint32_t seed)
{
    BspFixture f;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        if (lump == LUMP_TEXTURES || lump == LUMP_ENTDATA)
            continue;
        // CountMember is null for textures, so the skip above must come before this dereference.
        size_t bytes = static_cast<size_t>(c.*CountMember(lump)) * static_cast<size_t>(lumpinfo[lump].recordsize);
        f.lumps[lump] = PatternBytes(bytes, seed * 31 + static_cast<uint32_t>(lump));
    }
    if (c.textures != 0 || c.texturebytes != 0)
        f.lumps[LUMP_TEXTURES] = TextureLump(c.textures, c.texturebytes, seed);
    // Entity text: printable lines, so that the example map reads naturally.
    std::string ents;
    while (ents.size() < static_cast<size_t>(c.entdata))
        ents += "{\n\"name\" \"example level\"\n}\n";
    // Whole 27-byte blocks are appended until there is enough, then cut to the exact size,
    // possibly mid-block: 250 takes ten blocks, 270 bytes, less 20.
    ents.resize(static_cast<size_t>(c.entdata));
    f.lumps[LUMP_ENTDATA].assign(ents.begin(), ents.end());
    return f;
}

MapCounts SmallMapCounts()
{
    return {.planes = 14, .vertexes = 32, .nodes = 12, .texinfo = 6, .faces = 22, .clipnodes = 27,
            .leafs = 13, .marksurfaces = 25, .surfedges = 88, .edges = 54, .models = 2, .textures = 3,
            .texturebytes = 1200, .lightdata = 2051, .visdata = 9, .entdata = 250};
}

MapCounts FullStoreCounts()
{
    MapCounts c;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
        if (lump != LUMP_TEXTURES)
            c.*CountMember(lump) = lumpinfo[lump].capacity / lumpinfo[lump].recordsize;
    c.textures = 100;
    // The count word and 100 offsets take 404 bytes of the capacity, leaving the rest for texture
    // data.
    c.texturebytes = lumpinfo[LUMP_TEXTURES].capacity - 4 * (1 + c.textures);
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
    // The report's order, which is not the lump table's.
    for (int32_t lump : {LUMP_PLANES, LUMP_VERTEXES, LUMP_NODES, LUMP_TEXINFO, LUMP_FACES,
                         LUMP_CLIPNODES, LUMP_LEAFS, LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES}) {
        int32_t count = c.*CountMember(lump);
        add(count, lumpinfo[lump].name, static_cast<int64_t>(count) * lumpinfo[lump].recordsize);
    }
    bool notextures = c.textures == 0 && c.texturebytes == 0;
    // Mirrors TextureLump: 3 textures with 1200 bytes give 4 + 12 + 1200 = 1216, while an empty
    // lump has not even the count word and reports 0.
    add(notextures ? 0 : c.textures, "textures",
        notextures ? 0 : 4 + 4LL * (c.textures > 0 ? c.textures : 0) + c.texturebytes);
    for (int32_t lump : {LUMP_LIGHTDATA, LUMP_VISDATA, LUMP_ENTDATA}) {
        snprintf(line, sizeof line, "      %-12s %6d\n", lumpinfo[lump].name, c.*CountMember(lump));
        out += line;
    }
    return out;
}

void WriteBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this check covers both steps.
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
