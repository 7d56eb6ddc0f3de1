// lumpstat-scan --check=deep end to end: a map whose references hold is
// reported as under --check=full, with its entity count; a map whose
// references do not is a failure naming the first problem, with their
// number, in each format.
#include <gtest/gtest.h>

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

TEST(ScanDeep, AnUnknownCheckIsAUsageError)
{
    Maps m;
    Outcome o = RunScan({"--check=deeper", "a.bsp"}, m.dir.path);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("deeper"), std::string::npos) << o.err;
    EXPECT_EQ(o.status, 2);
}

}  // namespace
