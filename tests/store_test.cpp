// The lump store: the full loader, byte-order conversion and the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bspfile.h"
#include "cmdlib.h"
#include "support/bspfixture.h"
#include "support/process.h"
#include "support/records.h"
#include "support/store.h"

extern const int32_t expectedversion = 28;

namespace {

int32_t Long(const Bytes &b, size_t at)
{
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

int16_t Short(const Bytes &b, size_t at)
{
    return static_cast<int16_t>(b[at] | b[at + 1] << 8);
}

uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// A lump's bytes in a file, as its directory entry says.
Bytes FileLump(const Bytes &file, int lump)
{
    int32_t ofs = Long(file, 4 + 8 * lump), len = Long(file, 8 + 8 * lump);
    return Bytes(file.begin() + ofs, file.begin() + ofs + len);
}

TEST(FullLoader, LoadsEveryLumpInHostOrder)
{
    ScratchDir dir;
    BspFixture f = MapWithCounts(SmallMapCounts(), 5);
    // Chosen values, little-endian in the file.
    Bytes &planes = f.lumps[LUMP_PLANES];
    const uint8_t type[4] = {0x02, 0x01, 0x00, 0x00};
    memcpy(&planes[16], type, 4);
    const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3f};
    memcpy(&planes[12], one, 4);
    Bytes &faces = f.lumps[LUMP_FACES];
    faces[0] = 0xfe;
    faces[1] = 0xff;
    Bytes file = f.Build();
    WriteBytes(dir / "m.bsp", file);

    LoadBSPFile((dir / "m.bsp").c_str());
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(numplanes, 14);
    EXPECT_EQ(dplanes[0].type, 0x102);
    EXPECT_EQ(dplanes[0].dist, 1.0f);
    EXPECT_EQ(dfaces[0].planenum, -2);
    EXPECT_EQ(dfaces[1].firstedge, Long(faces, 24));
    EXPECT_EQ(dnodes[3].children[1], Short(f.lumps[LUMP_NODES], 3 * 24 + 6));
    EXPECT_EQ(dleafs[2].visofs, Long(f.lumps[LUMP_LEAFS], 2 * 28 + 4));
    EXPECT_EQ(dedges[5].v[1], Short(f.lumps[LUMP_EDGES], 5 * 4 + 2));
    EXPECT_EQ(dsurfedges[7], Long(f.lumps[LUMP_SURFEDGES], 7 * 4));
    EXPECT_EQ(dmarksurfaces[9], Short(f.lumps[LUMP_MARKSURFACES], 9 * 2));
    EXPECT_EQ(dmodels[1].numfaces, Long(f.lumps[LUMP_MODELS], 64 + 60));
    EXPECT_EQ(Bits(dvertexes[4].point[2]), static_cast<uint32_t>(Long(f.lumps[LUMP_VERTEXES], 4 * 12 + 8)));
    EXPECT_EQ(texturecount, 3);
    EXPECT_EQ(memcmp(dentdata, f.lumps[LUMP_ENTDATA].data(), 250), 0);
    EXPECT_EQ(memcmp(dlightdata, f.lumps[LUMP_LIGHTDATA].data(), 2051), 0);
    // The texture directory is in host order too.
    int32_t word;
    memcpy(&word, dtexdata + 8, 4);
    EXPECT_EQ(word, Long(f.lumps[LUMP_TEXTURES], 8));
}

// A store holding file-order bytes: every structured lump gets its records.
void FillStoreFromFile(const BspFixture &f)
{
    for (int lump = 0; lump < HEADER_LUMPS; lump++) {
        const Bytes &b = f.lumps[lump];
        CountOf(lump) = static_cast<int32_t>(b.size()) / lumpinfo[lump].recordsize;
        if (!b.empty())
            memcpy(StoreOf(lump), b.data(), b.size());
    }
}

// Each record field is checked in ByteOrder.EveryFieldOfAFullStore; here the
// texture directory and the plain bytes around it, converted directly.
TEST(SwapBSPFile, ConvertsEveryFieldBothWays)
{
    BspFixture f = MapWithCounts(SmallMapCounts(), 9);
    FillStoreFromFile(f);

    SwapBSPFile(false);
    int32_t word;
    memcpy(&word, dtexdata, 4);
    EXPECT_EQ(word, 3);
    memcpy(&word, dtexdata + 12, 4);
    EXPECT_EQ(word, Long(f.lumps[LUMP_TEXTURES], 12));
    // Bytes after the directory, and the byte lumps, are never converted.
    EXPECT_EQ(memcmp(dtexdata + 16, f.lumps[LUMP_TEXTURES].data() + 16, 1200), 0);
    EXPECT_EQ(memcmp(dlightdata, f.lumps[LUMP_LIGHTDATA].data(), 2051), 0);

    if constexpr (host_little_endian) {
        for (int lump = 0; lump < HEADER_LUMPS; lump++)
            EXPECT_EQ(StoreBytes(lump), f.lumps[lump]) << lumpinfo[lump].name;
    }

    SwapBSPFile(true);
    for (int lump = 0; lump < HEADER_LUMPS; lump++)
        EXPECT_EQ(StoreBytes(lump), f.lumps[lump]) << lumpinfo[lump].name;
}

// Exactly the records in use are converted, each way: in a store filled in
// part, the record just past each lump's last one, and the word just past
// the texture directory, keep their bytes (a conversion that runs one
// record or word too far changes them on a big-endian host).
TEST(SwapBSPFile, ConvertsOnlyTheRecordsInUse)
{
    BspFixture f = MapWithCounts(SmallMapCounts(), 12);
    FillStoreFromFile(f);
    struct Beyond {
        uint8_t *at;
        Bytes bytes;
    };
    std::vector<Beyond> beyond;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        if (lumpinfo[lump].recordsize == 1)
            continue;
        auto *end = static_cast<uint8_t *>(StoreOf(lump)) + StoreBytes(lump).size();
        beyond.push_back({end, PatternBytes(static_cast<size_t>(lumpinfo[lump].recordsize), 100 + lump)});
    }
    const int32_t textures = SmallMapCounts().textures;
    beyond.push_back({dtexdata + 4 + 4 * textures, {0x01, 0x02, 0x03, 0x04}});
    for (Beyond &b : beyond)
        memcpy(b.at, b.bytes.data(), b.bytes.size());
    Bytes lastOffset(dtexdata + 4 * textures, dtexdata + 4 * textures + 4);

    SwapBSPFile(false);
    for (Beyond &b : beyond)
        EXPECT_EQ(Bytes(b.at, b.at + b.bytes.size()), b.bytes) << "after loading, at " << static_cast<void *>(b.at);
    int32_t word;
    memcpy(&word, dtexdata + 4 * textures, 4);
    EXPECT_EQ(word, Long(lastOffset, 0)) << "the directory's last word";
    SwapBSPFile(true);
    for (Beyond &b : beyond)
        EXPECT_EQ(Bytes(b.at, b.at + b.bytes.size()), b.bytes) << "after writing, at " << static_cast<void *>(b.at);
    EXPECT_EQ(Bytes(dtexdata + 4 * textures, dtexdata + 4 * textures + 4), lastOffset);
}

TEST(SwapBSPFile, NegativeTextureCountConvertsOnlyTheCount)
{
    BspFixture f;
    f.lumps[LUMP_TEXTURES] = TextureLump(-2, 8, 4);
    Bytes original = f.lumps[LUMP_TEXTURES];
    FillStoreFromFile(f);
    SwapBSPFile(false);
    int32_t word;
    memcpy(&word, dtexdata, 4);
    EXPECT_EQ(word, -2);
    EXPECT_EQ(memcmp(dtexdata + 4, original.data() + 4, 8), 0);
    SwapBSPFile(true);
    EXPECT_EQ(StoreBytes(LUMP_TEXTURES), original);
}

// A store filled by hand meets the same texture-directory check as a load,
// naming the store: a count word must be there, and the words it counts
// must lie within the lump. Both directions read the count in host order.
TEST(SwapBSPFile, TextureDirectoryOfAStoreFilledByHand)
{
    const std::string banner = "************ ERROR ************\n";
    struct {
        int32_t size, count;
        const char *message;  // null when the directory fits
    } cases[] = {
        {3, 0, "SwapBSPFile: textures lump of the lump store is too short for its texture count"},
        {4, 0, nullptr},
        {4, 1, "SwapBSPFile: texture directory of the lump store lists 1 textures, more than its lump holds"},
        {8, 1, nullptr},
        {11, 2, "SwapBSPFile: texture directory of the lump store lists 2 textures, more than its lump holds"},
        {12, 2, nullptr},
        {-4, 0, "SwapBSPFile: textures lump of the lump store is too short for its texture count"},
    };
    for (auto &c : cases)
        for (bool todisk : {false, true}) {
            Outcome o = RunInChild([&] {
                FillStoreFromFile(BspFixture{});
                texdatasize = c.size;
                int32_t count = todisk ? c.count : LittleLong(c.count);
                memcpy(dtexdata, &count, sizeof count);
                SwapBSPFile(todisk);
                printf("converted\n");
            });
            EXPECT_EQ(o.out, c.message ? banner + c.message + "\n" : "converted\n") << c.size << " " << c.count;
            EXPECT_EQ(o.status, c.message ? 1 : 0);
        }
}

// The report prints the fixed zero line for an empty textures lump, even
// when texturecount still holds a count: a library caller may empty the
// lump after a load.
TEST(Report, EmptyTexturesLumpPrintsTheFixedLine)
{
    ScratchDir dir;
    WriteBytes(dir / "m.bsp", MapWithCounts(SmallMapCounts(), 3).Build());
    std::string path = dir / "m.bsp";
    Outcome o = RunInChild([&] {
        LoadBSPFile(path.c_str());
        texdatasize = 0;
        PrintBSPFileSizes();
    });
    MapCounts noTextures = SmallMapCounts();
    noTextures.textures = 0;
    noTextures.texturebytes = 0;
    EXPECT_EQ(o.out, ExpectedReport(noTextures));
    EXPECT_NE(o.out.find("\n    0 textures          0\n"), std::string::npos);
    EXPECT_EQ(o.status, 0);
}

// Fills every record of every structured lump with its field values, in
// file order.
void FillWithFieldValues(BspFixture &f)
{
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
        if (!FieldWidths(lump).empty())
            f.lumps[lump] = RecordsInOrder(lump, static_cast<int32_t>(f.lumps[lump].size()) / lumpinfo[lump].recordsize,
                                           std::endian::little);
}

// Counts the fields of the store that do not hold their value in host order,
// naming the first.
size_t StoreFieldsNotInHostOrder(std::string &first)
{
    size_t wrong = 0;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        std::string here;
        size_t n = FieldsNotInHostOrder(lump, StoreOf(lump), CountOf(lump), here);
        if (n > 0 && wrong == 0)
            first = here;
        wrong += n;
    }
    return wrong;
}

// Every field of every record type, in a store filled to capacity, is in
// host order after a load and back in file order, byte for byte, after a
// write. On a little-endian host this shows that nothing is converted.
TEST(ByteOrder, EveryFieldOfAFullStore)
{
    ScratchDir dir;
    BspFixture f = MapWithCounts(FullStoreCounts(), 13);
    FillWithFieldValues(f);
    WriteBytes(dir / "in.bsp", f.Build());
    LoadBSPFile((dir / "in.bsp").c_str());
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
        ASSERT_EQ(CountOf(lump), lumpinfo[lump].capacity / lumpinfo[lump].recordsize) << lumpinfo[lump].name;

    std::string first;
    EXPECT_EQ(StoreFieldsNotInHostOrder(first), 0u) << "first: " << first;
    // The texture directory, count and offsets, in host order; the rest not.
    int32_t word;
    memcpy(&word, dtexdata, 4);
    EXPECT_EQ(word, 100);
    memcpy(&word, dtexdata + 4 * 100, 4);
    EXPECT_EQ(word, Long(f.lumps[LUMP_TEXTURES], 4 * 100));
    EXPECT_EQ(memcmp(dtexdata + 404, f.lumps[LUMP_TEXTURES].data() + 404, 1000), 0);

    WriteBSPFile((dir / "out.bsp").c_str());
    Bytes out = ReadBytes(dir / "out.bsp");
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
        EXPECT_TRUE(FileLump(out, lump) == f.lumps[lump]) << lumpinfo[lump].name;  // no 2 MiB dump on failure
}

// Lumps that overlap the header hold the header's bytes as the file stores
// them, and are written back as they were read.
TEST(FullLoader, LumpsOverTheHeaderRoundTrip)
{
    ScratchDir dir;
    BspFixture f = MapWithCounts(SmallMapCounts(), 6);
    f.fileofs[LUMP_TEXTURES] = 0;
    f.filelen[LUMP_TEXTURES] = 124;
    f.fileofs[LUMP_PLANES] = 0;
    f.filelen[LUMP_PLANES] = 20;
    f.fileofs[LUMP_ENTDATA] = 4;
    f.filelen[LUMP_ENTDATA] = 16;
    Bytes file = f.Build();
    WriteBytes(dir / "in.bsp", file);

    LoadBSPFile((dir / "in.bsp").c_str());
    EXPECT_EQ(texturecount, 28);  // the version word
    EXPECT_EQ(numplanes, 1);
    EXPECT_EQ(Bits(dplanes[0].normal[0]), 28u);
    EXPECT_EQ(Bits(dplanes[0].normal[1]), static_cast<uint32_t>(Long(file, 4)));
    EXPECT_EQ(dplanes[0].type, Long(file, 16));
    EXPECT_EQ(memcmp(dentdata, file.data() + 4, 16), 0);

    WriteBSPFile((dir / "out.bsp").c_str());
    Bytes out = ReadBytes(dir / "out.bsp");
    EXPECT_EQ(FileLump(out, LUMP_TEXTURES), Bytes(file.begin(), file.begin() + 124));
    EXPECT_EQ(FileLump(out, LUMP_PLANES), Bytes(file.begin(), file.begin() + 20));
    EXPECT_EQ(FileLump(out, LUMP_ENTDATA), Bytes(file.begin() + 4, file.begin() + 20));
}

class Writer : public testing::Test {
protected:
    ScratchDir dir;
    Bytes LoadAndWrite(const BspFixture &f)
    {
        WriteBytes(dir / "in.bsp", f.Build());
        LoadBSPFile((dir / "in.bsp").c_str());
        WriteBSPFile((dir / "out.bsp").c_str());
        return ReadBytes(dir / "out.bsp");
    }
};

TEST_F(Writer, LayoutOfTheWrittenFile)
{
    MapCounts c = SmallMapCounts();  // 25 marksurfaces: an odd count
    c.vertexes = 0;
    BspFixture f = MapWithCounts(c, 2);
    Bytes out = LoadAndWrite(f);

    EXPECT_EQ(Long(out, 0), 28);
    EXPECT_EQ(Long(out, 4 + 8 * LUMP_PLANES), 124);
    // Every lump in write order starts where the one before it ended, padded.
    const int32_t order[] = {LUMP_PLANES,   LUMP_LEAFS,     LUMP_VERTEXES,     LUMP_NODES,
                             LUMP_TEXINFO,  LUMP_FACES,     LUMP_CLIPNODES,    LUMP_MARKSURFACES,
                             LUMP_SURFEDGES, LUMP_EDGES,    LUMP_MODELS,       LUMP_LIGHTDATA,
                             LUMP_VISDATA,  LUMP_ENTDATA,   LUMP_TEXTURES};
    int32_t at = static_cast<int32_t>(sizeof(dheader_t));
    for (int32_t lump : order) {
        int32_t ofs = Long(out, 4 + 8 * lump), len = Long(out, 8 + 8 * lump);
        EXPECT_EQ(ofs, at) << lumpinfo[lump].name;
        EXPECT_EQ(ofs % 4, 0) << lumpinfo[lump].name;
        EXPECT_EQ(len, static_cast<int32_t>(f.lumps[lump].size())) << lumpinfo[lump].name;
        EXPECT_EQ(FileLump(out, lump), f.lumps[lump]) << lumpinfo[lump].name;
        for (int32_t pad = ofs + len; pad < ((ofs + len + 3) & ~3); pad++)
            EXPECT_EQ(out[static_cast<size_t>(pad)], 0) << "padding after " << lumpinfo[lump].name;
        at = (ofs + len + 3) & ~3;
    }
    EXPECT_EQ(static_cast<int32_t>(out.size()), at);
    // The odd marksurfaces lump: 50 bytes recorded, 2 padding bytes written.
    EXPECT_EQ(Long(out, 8 + 8 * LUMP_MARKSURFACES), 50);
    EXPECT_EQ(Long(out, 4 + 8 * LUMP_SURFEDGES), Long(out, 4 + 8 * LUMP_MARKSURFACES) + 52);
    // The empty vertexes lump sits at the offset where nodes begins.
    EXPECT_EQ(Long(out, 8 + 8 * LUMP_VERTEXES), 0);
    EXPECT_EQ(Long(out, 4 + 8 * LUMP_VERTEXES), Long(out, 4 + 8 * LUMP_NODES));
}

TEST_F(Writer, RoundTripKeepsCountsAndLumps)
{
    BspFixture f = MapWithCounts(SmallMapCounts(), 11);
    WriteBytes(dir / "in.bsp", f.Build());
    LoadBSPFile((dir / "in.bsp").c_str());
    std::vector<Bytes> loaded;
    loaded.reserve(HEADER_LUMPS);
    for (int lump = 0; lump < HEADER_LUMPS; lump++)
        loaded.push_back(StoreBytes(lump));  // host order

    WriteBSPFile((dir / "out.bsp").c_str());
    Bytes out = ReadBytes(dir / "out.bsp");
    LoadBSPFile((dir / "out.bsp").c_str());
    EXPECT_EQ(numplanes, 14);
    EXPECT_EQ(nummarksurfaces, 25);
    EXPECT_EQ(texdatasize, 1216);
    EXPECT_EQ(texturecount, 3);
    for (int lump = 0; lump < HEADER_LUMPS; lump++) {
        EXPECT_EQ(FileLump(out, lump), f.lumps[lump]) << lumpinfo[lump].name;
        EXPECT_EQ(StoreBytes(lump), loaded[static_cast<size_t>(lump)]) << lumpinfo[lump].name;
    }
}

// A lump of a single byte is copied into the store and written back.
TEST_F(Writer, OneByteLumpKeepsItsByte)
{
    MapCounts one;
    one.entdata = 1;
    BspFixture f = MapWithCounts(one, 8);
    f.lumps[LUMP_ENTDATA] = {0xa7};
    Bytes out = LoadAndWrite(f);
    EXPECT_EQ(entdatasize, 1);
    EXPECT_EQ(dentdata[0], 0xa7);
    EXPECT_EQ(FileLump(out, LUMP_ENTDATA), Bytes{0xa7});
}

TEST_F(Writer, PaddingNeverCarriesBytesOfAnEarlierFile)
{
    MapCounts big = SmallMapCounts();
    WriteBytes(dir / "big.bsp", MapWithCounts(big, 3).Build());
    LoadBSPFile((dir / "big.bsp").c_str());

    MapCounts small;
    small.marksurfaces = 3;  // 6 bytes, then 2 bytes of padding
    small.entdata = 5;
    small.lightdata = 7;
    small.visdata = 1;
    Bytes out = LoadAndWrite(MapWithCounts(small, 4));
    for (int lump : {LUMP_MARKSURFACES, LUMP_ENTDATA, LUMP_LIGHTDATA, LUMP_VISDATA}) {
        int32_t end = Long(out, 4 + 8 * lump) + Long(out, 8 + 8 * lump);
        for (int32_t pad = end; pad % 4; pad++)
            EXPECT_EQ(out[static_cast<size_t>(pad)], 0) << lumpinfo[lump].name;
    }
    // The smaller file's counts only.
    EXPECT_EQ(numplanes, 0);
    EXPECT_EQ(entdatasize, 5);
}

TEST_F(Writer, FailuresEndTheRun)
{
    BspFixture f = MapWithCounts(SmallMapCounts(), 2);
    WriteBytes(dir / "in.bsp", f.Build());
    std::string in = dir / "in.bsp";
    Outcome open = RunInChild([&] {
        LoadBSPFile(in.c_str());
        WriteBSPFile("/nonexistent/dir/out.bsp");
    });
    EXPECT_EQ(open.out, "************ ERROR ************\n"
                        "Error opening /nonexistent/dir/out.bsp: No such file or directory\n");
    EXPECT_EQ(open.status, 1);

    if (std::filesystem::exists("/dev/full")) {
        Outcome full = RunInChild([&] {
            LoadBSPFile(in.c_str());
            WriteBSPFile("/dev/full");
        });
        EXPECT_EQ(full.out, "************ ERROR ************\nFile write failure\n");
        EXPECT_EQ(full.status, 1);

        // An empty store fits in the stream's buffer: only the flush fails.
        Outcome empty = RunInChild([&] {
            WriteBytes(in, BspFixture{}.Build());
            LoadBSPFile(in.c_str());
            WriteBSPFile("/dev/full");
        });
        EXPECT_EQ(empty.out, "************ ERROR ************\nFile write failure\n");
        EXPECT_EQ(empty.status, 1);
    }
}

// The writer seeks back to write the directory: an output that cannot seek
// fails rather than getting the header appended at its end.
TEST_F(Writer, UnseekableOutputFails)
{
    WriteBytes(dir / "in.bsp", MapWithCounts(SmallMapCounts(), 2).Build());
    std::string in = dir / "in.bsp";
    Outcome o = RunInChild([&] {
        LoadBSPFile(in.c_str());
        WriteBSPFile("/dev/stdout");  // the pipe to this test
    });
    const std::string error = "************ ERROR ************\nFile write failure\n";
    ASSERT_GE(o.out.size(), error.size());
    EXPECT_EQ(o.out.substr(o.out.size() - error.size()), error);
    EXPECT_EQ(o.status, 1);
}

}  // namespace
