// The BSP module built with its byte-order conversions forced to swap (the
// _swapped twins, CMDLIB_FORCE_SWAP): it reads and writes files in the
// opposite of the host's byte order. A map in that order, loaded by either
// loader, must give every count and every field of every record in host
// order, and written back must give the same bytes: so on a little-endian
// host, where the ordinary conversions do nothing, a conversion left out,
// done twice, done at the wrong width or stopped one record short fails
// here as it would on a big-endian host.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "bspfile.h"
#include "loader.h"
#include "support/bspfixture.h"
#include "support/process.h"
#include "support/records.h"
#include "support/store.h"

extern const int32_t expectedversion = 28;

namespace {

// The order the twin reads and writes.
constexpr std::endian kOpposite =
    std::endian::native == std::endian::little ? std::endian::big : std::endian::little;

// The order in which the writer lays out the lumps.
constexpr int32_t kWriteOrder[HEADER_LUMPS] = {
    LUMP_PLANES,    LUMP_LEAFS,     LUMP_VERTEXES,  LUMP_NODES,     LUMP_TEXINFO,
    LUMP_FACES,     LUMP_CLIPNODES, LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES,
    LUMP_MODELS,    LUMP_LIGHTDATA, LUMP_VISDATA,   LUMP_ENTDATA,   LUMP_TEXTURES,
};

// Records of each structured lump, bytes of each byte lump but textures:
// at least three of each, so that the first, a middle and the last record
// all differ, and odd sizes, so that padding follows.
constexpr int32_t kCounts[HEADER_LUMPS] = {
    11 /*entdata*/, 5 /*planes*/, 0 /*textures*/, 4 /*vertexes*/, 5 /*visdata*/, 4 /*nodes*/,
    3 /*texinfo*/, 5 /*faces*/, 13 /*lightdata*/, 3 /*clipnodes*/, 3 /*leafs*/, 7 /*marksurfaces*/,
    5 /*edges*/, 6 /*surfedges*/, 3 /*models*/,
};

constexpr int32_t kTextureExtra = 10;  // bytes after the texture directory

// The texture directory's offset word i, a value whose bytes differ when
// reversed.
uint32_t TextureOffset(int32_t i)
{
    return 0x11000000u + 0x00010203u * static_cast<uint32_t>(i + 1);
}

// The words of a texture directory counting textures: the count and an
// offset for each (none for a count below 0).
int32_t DirectoryWords(int32_t textures)
{
    return 1 + (textures > 0 ? textures : 0);
}

// The textures lump: the count, its offsets and the extra bytes.
Bytes TexturesInOrder(int32_t textures, std::endian order)
{
    Bytes b(4 * static_cast<size_t>(DirectoryWords(textures)));
    PutField(b, 0, static_cast<uint32_t>(textures), 4, order);
    for (int32_t i = 0; i < textures; i++)
        PutField(b, 4 * static_cast<size_t>(1 + i), TextureOffset(i), 4, order);
    Bytes extra = PatternBytes(kTextureExtra, 77);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Each lump's bytes in the given order.
std::array<Bytes, HEADER_LUMPS> LumpsInOrder(int32_t textures, std::endian order)
{
    std::array<Bytes, HEADER_LUMPS> lumps;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        if (lump == LUMP_TEXTURES)
            lumps[lump] = TexturesInOrder(textures, order);
        else if (lumpinfo[lump].recordsize == 1)
            lumps[lump] = PatternBytes(static_cast<size_t>(kCounts[lump]), 50 + static_cast<uint32_t>(lump));
        else
            lumps[lump] = RecordsInOrder(lump, kCounts[lump], order);
    }
    return lumps;
}

// The whole file as the writer lays it out: the header, then the lumps in
// write order, each padded with zeros to a multiple of 4 bytes.
Bytes FileInOrder(const std::array<Bytes, HEADER_LUMPS> &lumps, std::endian order)
{
    Bytes file(sizeof(dheader_t), 0);
    PutField(file, 0, BSPVERSION, 4, order);
    for (int32_t lump : kWriteOrder) {
        size_t at = 4 + 8 * static_cast<size_t>(lump);
        PutField(file, at, static_cast<uint32_t>(file.size()), 4, order);
        PutField(file, at + 4, static_cast<uint32_t>(lumps[lump].size()), 4, order);
        file.insert(file.end(), lumps[lump].begin(), lumps[lump].end());
        file.resize((file.size() + 3) & ~size_t{3}, 0);
    }
    return file;
}

// Where two files first differ, for a failure that does not dump them.
std::string FirstDifference(const Bytes &a, const Bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(i);
}

int32_t HostWord(const uint8_t *at)
{
    int32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// Every count and size, and texturecount, as the file says.
void ExpectCounts(const char *loader, int32_t textures)
{
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        int32_t want = lump == LUMP_TEXTURES ? 4 * DirectoryWords(textures) + kTextureExtra : kCounts[lump];
        EXPECT_EQ(CountOf(lump), want) << loader << ": " << lumpinfo[lump].name;
    }
    EXPECT_EQ(texturecount, textures) << loader;
}

// The record just past each structured lump's last one, in the store: bytes
// a conversion that runs one record too far would change.
struct Beyond {
    int32_t lump;
    Bytes bytes;
};

std::vector<Beyond> MarkBeyondTheLastRecords()
{
    std::vector<Beyond> beyond;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        int32_t size = lumpinfo[lump].recordsize;
        if (size == 1)
            continue;
        Bytes mark = PatternBytes(static_cast<size_t>(size), 200 + static_cast<uint32_t>(lump));
        memcpy(static_cast<uint8_t *>(StoreOf(lump)) + kCounts[lump] * size, mark.data(), mark.size());
        beyond.push_back({lump, mark});
    }
    return beyond;
}

void ExpectBeyondUntouched(const std::vector<Beyond> &beyond, const char *when)
{
    for (const Beyond &b : beyond) {
        const uint8_t *at = static_cast<const uint8_t *>(StoreOf(b.lump)) + kCounts[b.lump] * lumpinfo[b.lump].recordsize;
        EXPECT_EQ(Bytes(at, at + b.bytes.size()), b.bytes)
            << when << ": the record after the last of " << lumpinfo[b.lump].name << " was converted";
    }
}

// A map in the twin's order with a texture directory of textures offsets:
// both loaders read it in host order, and the full loader's store, written
// back, is the same file byte for byte.
class OppositeOrder : public testing::TestWithParam<int32_t> {};

TEST_P(OppositeOrder, LoadedInHostOrderAndWrittenBackAsItWas)
{
    const int32_t textures = GetParam();
    ScratchDir dir;
    const std::array<Bytes, HEADER_LUMPS> lumps = LumpsInOrder(textures, kOpposite);
    const Bytes file = FileInOrder(lumps, kOpposite);
    WriteBytes(dir / "in.bsp", file);

    LoadBSPCounts((dir / "in.bsp").c_str());
    ExpectCounts("counting loader", textures);
    const dheader_t &h = LoadedBSPHeader();
    EXPECT_EQ(h.version, BSPVERSION);
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
        EXPECT_EQ(h.lumps[lump].filelen, static_cast<int32_t>(lumps[lump].size())) << lumpinfo[lump].name;

    const std::vector<Beyond> beyond = MarkBeyondTheLastRecords();
    LoadBSPStore((dir / "in.bsp").c_str());
    ExpectCounts("full loader", textures);
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        if (FieldWidths(lump).empty()) {
            if (lump != LUMP_TEXTURES) {
                EXPECT_EQ(StoreBytes(lump), lumps[lump]) << lumpinfo[lump].name << " is plain bytes";
            }
            continue;
        }
        std::string first;
        EXPECT_EQ(FieldsNotInHostOrder(lump, StoreOf(lump), CountOf(lump), first), 0u)
            << lumpinfo[lump].name << ", first: " << first;
    }
    // The texture directory in host order, its last offset included; the
    // bytes after it as they were.
    EXPECT_EQ(HostWord(dtexdata), textures);
    for (int32_t i = 0; i < textures; i++)
        EXPECT_EQ(static_cast<uint32_t>(HostWord(dtexdata + 4 * (1 + i))), TextureOffset(i)) << "texture offset " << i;
    const Bytes &tex = lumps[LUMP_TEXTURES];
    EXPECT_EQ(Bytes(dtexdata + 4 * DirectoryWords(textures), dtexdata + tex.size()),
              Bytes(tex.end() - kTextureExtra, tex.end()))
        << "the bytes after the texture directory";
    ExpectBeyondUntouched(beyond, "after loading");

    WriteBSPFile((dir / "out.bsp").c_str());
    Bytes out = ReadBytes(dir / "out.bsp");
    EXPECT_TRUE(out == file) << FirstDifference(out, file);
    ExpectBeyondUntouched(beyond, "after writing");
}

// One texture, whose offset is the directory's last word, several, and a
// negative count, which lists no offsets but is converted itself.
INSTANTIATE_TEST_SUITE_P(Textures, OppositeOrder, testing::Values(1, 4, -2));

}  // namespace
