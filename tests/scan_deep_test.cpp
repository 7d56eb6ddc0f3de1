// lumpstat-scan --check=deep end to end: a map whose references hold is
// reported as under --check=full, with its entity count; a map whose
// references do not is a failure naming the first problem, with their
// number, in each format.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/bspfixture.h"
#include "support/process.h"
#include "support/roommap.h"
#include "support/scan.h"

namespace {

// The room with face 2's plane one past the last plane, and its texinfo
// too: two problems, the plane's first.
Bytes BrokenRoom()
{
    BspFixture room = RoomMap();
    Bytes &faces = room.lumps[LUMP_FACES];
    faces[2 * 20 + 0] = 6;
    faces[2 * 20 + 10] = 3;
    return room.Build();
}

const std::string kBroken = "faces 2: plane 6 is not below the 6 planes";

// The room's report lines, as the editions print them.
std::string RoomReport()
{
    MapCounts c = {.planes = 6, .vertexes = 8, .nodes = 3, .texinfo = 3, .faces = 6, .clipnodes = 3,
                   .leafs = 3, .marksurfaces = 6, .surfedges = 24, .edges = 13, .models = 1,
                   .textures = 3, .texturebytes = ROOM_TEXTURES - 16, .lightdata = 96, .visdata = 3,
                   .entdata = static_cast<int32_t>(strlen(roomentities) + 1)};
    return ExpectedReport(c);
}

// A scratch folder holding the room, the broken room and a map the full
// load refuses.
struct Maps {
    ScratchDir dir;
    Bytes room = RoomMap().Build(), broken = BrokenRoom();
    Maps()
    {
        WriteBytes(dir / "a.bsp", room);
        WriteBytes(dir / "b.bsp", broken);
        Bytes small(100, 0);
        WriteBytes(dir / "c.bsp", small);
    }
};

const std::string kShort = "LoadBSPFile: c.bsp is 100 bytes, too short for a BSP header";

TEST(ScanDeep, Report)
{
    Maps m;
    Outcome o = RunScan({"--check=deep", "a.bsp", "b.bsp", "c.bsp"}, m.dir.path);
    EXPECT_EQ(o.out, ReportRecord("a.bsp", RoomReport()) + ReportFailed("b.bsp", kBroken) +
                         ReportFailed("c.bsp", kShort));
    EXPECT_EQ(o.err, ErrLine("b.bsp", kBroken) + ErrLine("c.bsp", kShort));
    EXPECT_EQ(o.status, 1);
    // A passing map's report is the one --check=full writes, which passes
    // the broken room.
    Outcome full = RunScan({"--check=full", "a.bsp", "b.bsp"}, m.dir.path);
    EXPECT_EQ(full.out, ReportRecord("a.bsp", RoomReport()) + ReportRecord("b.bsp", RoomReport()));
    EXPECT_EQ(full.status, 0);
}

TEST(ScanDeep, JsonLines)
{
    Maps m;
    Outcome o = RunScan({"-c", "deep", "--format=jsonl", "a.bsp", "b.bsp", "c.bsp"}, m.dir.path);
    std::string passed = JsonRecord("a.bsp", m.room);
    passed.insert(passed.size() - 2, ",\"entities\":2");
    EXPECT_EQ(o.out, passed + "{\"path\":\"b.bsp\",\"error\":\"" + kBroken + "\",\"kind\":\"reference\",\"problems\":2" +
                         JsonWhere(m.broken, "faces") + "}\n" + JsonFailed("c.bsp", kShort, "too-short"));
    EXPECT_EQ(o.err, ErrLine("b.bsp", kBroken) + ErrLine("c.bsp", kShort));
    EXPECT_EQ(o.status, 1);
    // Other checks count no entities.
    Outcome full = RunScan({"--format=jsonl", "a.bsp"}, m.dir.path);
    EXPECT_EQ(full.out, JsonRecord("a.bsp", m.room));
}

TEST(ScanDeep, Csv)
{
    Maps m;
    Outcome o = RunScan({"--check=deep", "--format=csv", "a.bsp", "b.bsp", "c.bsp"}, m.dir.path);
    std::string passed = CsvRecord("a.bsp", m.room);
    passed.insert(passed.size() - 8, "2");
    const std::string size = std::to_string(m.broken.size());
    EXPECT_EQ(o.out, kCsvHeader + passed + "b.bsp,28," + size + std::string(26, ',') + kBroken +
                         ",,,reference,,,,2,,,,,faces\r\n" + CsvFailed("c.bsp", "\"" + kShort + "\"", "too-short"));
    EXPECT_EQ(o.err, ErrLine("b.bsp", kBroken) + ErrLine("c.bsp", kShort));
    EXPECT_EQ(o.status, 1);
    Outcome full = RunScan({"--format=csv", "--check=count", "a.bsp"}, m.dir.path);
    EXPECT_EQ(full.out, kCsvHeader + CsvRecord("a.bsp", m.room));
}

// Many workers, and a map that passes after one that failed: each record
// has its own map's numbers, in the walk's order.
TEST(ScanDeep, RecordsInOrderAcrossWorkers)
{
    Maps m;
    std::vector<std::string> args = {"--check=deep", "--format=jsonl", "-j", "3"};
    std::string expected;
    std::string passed = JsonRecord("a.bsp", m.room);
    passed.insert(passed.size() - 2, ",\"entities\":2");
    for (int i = 0; i < 8; i++) {
        args.emplace_back(i % 2 ? "b.bsp" : "a.bsp");
        expected += i % 2 ? "{\"path\":\"b.bsp\",\"error\":\"" + kBroken + "\",\"kind\":\"reference\",\"problems\":2" +
                                JsonWhere(m.broken, "faces") + "}\n"
                          : passed;
    }
    Outcome o = RunScan(args, m.dir.path);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.status, 1);
}

// ---- One worker, many maps ---------------------------------------------------------

void PutShort(Bytes &b, size_t at, int32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
}

// The room with more of what a smaller map's counts end before: planes,
// vertexes, clipnodes, visibility bytes and entity text, all of them valid.
Bytes LargerRoom()
{
    BspFixture room = RoomMap();
    Bytes &planes = room.lumps[LUMP_PLANES];
    for (int i = 0; i < 10; i++)
        planes.insert(planes.end(), planes.begin(), planes.begin() + 20);
    Bytes &vertexes = room.lumps[LUMP_VERTEXES];
    for (int i = 0; i < 10; i++)
        vertexes.insert(vertexes.end(), vertexes.begin(), vertexes.begin() + 12);
    // More clipnodes whose children are contents values.
    Bytes &clipnodes = room.lumps[LUMP_CLIPNODES];
    for (int i = 0; i < 5; i++)
        clipnodes.insert(clipnodes.end(), {0, 0, 0, 0, 0xff, 0xff, 0xfe, 0xff});
    // Literal bytes after the rows, which no leaf's row reaches.
    room.lumps[LUMP_VISDATA].insert(room.lumps[LUMP_VISDATA].end(), 6, 0x01);
    const std::string text = "{ \"classname\" \"world\" }\n{ \"classname\" \"x\" }\n";
    room.lumps[LUMP_ENTDATA].assign(text.begin(), text.end());
    room.lumps[LUMP_ENTDATA].push_back(0);
    return room.Build();
}

// Each map after the larger one, checked by the one process: the store past
// its counts holds the larger map's records and text, which no check reads;
// each map's problems are its own, counted from 0.
TEST(ScanDeep, MapsAfterALargerOneInTheSameWorker)
{
    struct Case {
        const char *name;
        std::function<void(BspFixture &)> change;
        int problems;  // -1: passes
        std::string message;
        std::string lump{};  // the lump the first problem concerns
    };
    const Case cases[] = {
        // The vertex one past the count, which the larger map has.
        {"edge", [](BspFixture &f) { PutShort(f.lumps[LUMP_EDGES], 4, 8); }, 1,
         "edges 1: first vertex 8 is not below the 8 vertexes", "edges"},
        {"plane", [](BspFixture &f) { PutShort(f.lumps[LUMP_FACES], 2 * 20, 6); }, 1,
         "faces 2: plane 6 is not below the 6 planes", "faces"},
        // No clipnodes, each hull's head 0: the larger map's clipnode 0 is no tree.
        {"hull", [](BspFixture &f) {
             f.lumps[LUMP_CLIPNODES].clear();
             for (int h = 1; h < 4; h++)
                 PutLong(f.lumps[LUMP_MODELS], 36 + 4 * static_cast<size_t>(h), 0);
         }, 3, "models 0: hull 1 clipnode 0 is not below the 0 clipnodes", "models"},
        // A run of no zero bytes, which ends, before leaf 1's literal.
        {"empty run", [](BspFixture &f) {
             f.lumps[LUMP_VISDATA] = {0x00, 0x00, 0x03, 0x00, 0x01};
             PutLong(f.lumps[LUMP_LEAFS], 2 * 28 + 4, 3);
         }, -1, ""},
        // Leaf 2's row a zero byte with no count after it: the larger map's
        // literal bytes past the lump's end are no count.
        {"row past the bytes", [](BspFixture &f) { f.lumps[LUMP_VISDATA] = {0x03, 0x00}; }, 1,
         "leafs 2: visibility from 1 runs past the 2 bytes of visdata", "leafs"},
        // Leaf 2's row the literal byte that ends the lump.
        {"literal last", [](BspFixture &f) {
             f.lumps[LUMP_VISDATA] = {0x00, 0x01, 0x03};
             PutLong(f.lumps[LUMP_LEAFS], 2 * 28 + 4, 2);
         }, -1, ""},
        // Text that ends at its length, with no NUL: the larger map's '}'
        // after it is not read.
        {"text", [](BspFixture &f) {
             const std::string text = "{ \"classname\" \"world\" ";
             f.lumps[LUMP_ENTDATA].assign(text.begin(), text.end());
         }, 1, "entdata: block 0 is not closed", "entdata"},
        // Height 0: the images, whose offsets run past the lump, are not looked at.
        {"texture", [](BspFixture &f) {
             Bytes &tex = f.lumps[LUMP_TEXTURES];
             PutLong(tex, ROOM_TEXTURE0 + 20, 0);
             for (size_t k = 0; k < 4; k++)
                 PutLong(tex, ROOM_TEXTURE0 + 24 + 4 * k, INT32_MAX);
         }, 1, "textures 0: height 0 is not positive", "textures"},
        // A cycle at clipnode 2, which no hull's head leads to: the word after
        // the four heads (the visible leafs, 2) is no head.
        {"four hulls", [](BspFixture &f) {
             PutLong(f.lumps[LUMP_MODELS], 36 + 8, 0);
             PutLong(f.lumps[LUMP_MODELS], 36 + 12, 0);
             PutShort(f.lumps[LUMP_CLIPNODES], 2 * 8 + 4, 2);
         }, -1, ""},
    };
    ScratchDir dir;
    const Bytes larger = LargerRoom();
    WriteBytes(dir / "large.bsp", larger);
    std::string passedlarge = JsonRecord("large.bsp", larger);
    passedlarge.insert(passedlarge.size() - 2, ",\"entities\":2");
    for (int jobs : {1, 2}) {
        std::vector<std::string> args = {"--check=deep", "--format=jsonl", "-j", std::to_string(jobs)};
        std::string expected;
        for (const Case &c : cases) {
            BspFixture f = RoomMap();
            c.change(f);
            const Bytes map = f.Build();
            const std::string name = std::string(c.name) + ".bsp";
            WriteBytes(dir / name, map);
            // The larger map, the case, and the room after the case.
            for (const std::string &n : {std::string("large.bsp"), name, std::string("a.bsp")})
                args.push_back(n);
            std::string record = JsonRecord(name, map);
            record.insert(record.size() - 2, ",\"entities\":2");
            std::string room = JsonRecord("a.bsp", RoomMap().Build());
            room.insert(room.size() - 2, ",\"entities\":2");
            expected += passedlarge;
            expected += c.problems < 0 ? record
                                       : "{\"path\":\"" + name + "\",\"error\":\"" + c.message +
                                             "\",\"kind\":\"reference\",\"problems\":" +
                                             std::to_string(c.problems) + JsonWhere(map, c.lump) + "}\n";
            expected += room;
        }
        WriteBytes(dir / "a.bsp", RoomMap().Build());
        Outcome o = RunScan(args, dir.path);
        EXPECT_EQ(o.out, expected) << "-j " << jobs;
        EXPECT_EQ(o.status, 1);
    }
}

TEST(ScanDeep, AnUnknownCheckIsAUsageError)
{
    Maps m;
    Outcome o = RunScan({"--check=deeper", "a.bsp"}, m.dir.path);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("deeper"), std::string::npos) << o.err;
    EXPECT_EQ(o.status, 2);
}

}  // namespace
