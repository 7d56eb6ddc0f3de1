// lumpstat-scan --contents end to end: each reported map's content hash
// (against xxhsum -H2), title, entity classes and texture names, in jsonl
// and csv; and the lump that a failed map's record names.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/bspfixture.h"
#include "support/process.h"
#include "support/roommap.h"
#include "support/scan.h"

namespace {

// The hash xxhsum -H2 prints for a file, or "" where xxhsum (Debian
// package xxhash) is not installed.
std::string Xxhsum(const ScratchDir &dir, const std::string &name)
{
    Outcome o = RunProgram("/bin/sh", {"-c", "command -v xxhsum >/dev/null || exit 77; exec xxhsum -H2 \"$0\"", name},
                           dir.path);
    if (o.status != 0)
        return "";
    return o.out.substr(0, o.out.find(' '));
}

#define SKIP_WITHOUT_XXHSUM(hash)                                                          \
    if ((hash).empty())                                                                    \
    GTEST_SKIP() << "xxhsum is not installed (Debian package xxhash)"

// A jsonl record of a reported map with fields added before its closing brace.
std::string JsonWith(const std::string &path, const Bytes &file, const std::string &fields)
{
    std::string r = JsonRecord(path, file);
    return r.insert(r.size() - 2, fields);
}

// A csv record of a reported map with its xxh128 and title (as written).
std::string CsvWith(const std::string &path, const Bytes &file, const std::string &hash, const std::string &title)
{
    std::string r = CsvRecord(path, file);
    const std::string tail = ",,,,,,,,\r\n";
    return r.substr(0, r.size() - tail.size()) + ",,,,,," + hash + "," + title + ",\r\n";
}

// The room with other entity text (the lump ends with a NUL, as the room's
// does), and its texture lump's bytes at the given offsets replaced.
struct Variant {
    std::optional<std::string> entities{};
    std::vector<std::pair<size_t, std::string>> textureBytes{};
    bool noTextures = false;
};

Bytes Room(const Variant &v)
{
    BspFixture room = RoomMap();
    if (v.entities)
        room.lumps[LUMP_ENTDATA].assign(v.entities->begin(), v.entities->end()), room.lumps[LUMP_ENTDATA].push_back(0);
    for (const auto &[at, bytes] : v.textureBytes)
        memcpy(&room.lumps[LUMP_TEXTURES][at], bytes.data(), bytes.size());
    if (v.noTextures)
        room.lumps[LUMP_TEXTURES].clear();
    return room.Build();
}

// A little-endian word as the texture directory holds it.
std::string Word(int32_t v)
{
    Bytes b(4);
    PutLong(b, 0, v);
    return std::string(b.begin(), b.end());
}

struct ContentsCase {
    const char *what;
    Variant variant;
    std::string fields;  // the jsonl fields after "xxh128", from the title on
    std::string csvTitle;
};

const std::string kFFFD = "\xef\xbf\xbd";

std::vector<ContentsCase> Cases()
{
    const std::string roomClasses = ",\"classes\":{\"world\":1,\"start\":1}";
    const std::string roomTextures = ",\"textures\":[\"wall\",\"sky\",null]";
    // Forty classes, two of them met again after the fortieth.
    std::string many, manyClasses;
    for (int i = 0; i < 40; i++) {
        many += "{\"classname\" \"c" + std::to_string(i) + "\"}\n";
        manyClasses += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\":" + (i == 5 || i == 39 ? "3" : "1");
    }
    many += "{\"classname\" \"c39\"}{\"classname\" \"c5\"}{\"classname\" \"c5\"}{\"classname\" \"c39\"}";
    return {
        {"forty classes, each counted", {many}, ",\"title\":null,\"classes\":{" + manyClasses + "}" + roomTextures, ""},
        {"the room: a title, two classes, a -1 texture entry", {},
         ",\"title\":\"a room\"" + roomClasses + roomTextures, "a room"},
        {"no title: a message in the second block only",
         {"{\"classname\" \"world\"}\n{\"classname\" \"start\" \"message\" \"not the title\"}\n"},
         ",\"title\":null" + roomClasses + roomTextures, ""},
        {"repeated and odd class names, escaped, in the order first met",
         {"{\n\"classname\" \"worldspawn\"\n\"message\" \"a\\b\tc, \"\n}\n{ classname light }\n"
          "{\"classname\" \"light\" \"classname\" \"second\"}\n{\"classname\" \"info \x01 ctl\"}\n"
          "{\"classname\" \"\"}\n{\"classname\" \"light\" \"message\" \"not the title\"}\n"},
         ",\"title\":\"a\\\\b\\tc, \",\"classes\":{\"worldspawn\":1,\"light\":3,\"info \\u0001 ctl\":1,\"\":1}" +
             roomTextures,
         "\"a\\b\tc, \""},
        {"a title and class names not UTF-8",
         {"{\"classname\" \"w\xff\" \"message\" \"t\xfe\"}\n{\"classname\" \"w\xfe\"}\n{\"classname\" \"ok\"}\n"},
         ",\"title\":\"t" + kFFFD + "\",\"title_hex\":\"74fe\",\"classes\":{\"w" + kFFFD +
             "\":2,\"ok\":1},\"classes_hex\":{\"77ff\":1,\"77fe\":1,\"6f6b\":1}" + roomTextures,
         "t\xfe"},
        {"entity text that does not parse: no title, no classes",
         {"{\"classname\" \"world\" \"message\" \"unclosed\"\n"},
         ",\"title\":null,\"classes\":null" + roomTextures, ""},
        {"a key without a value does not parse", {"{\"classname\" \"world\" \"message\"}\n"},
         ",\"title\":null,\"classes\":null" + roomTextures, ""},
        {"texture names of 16 bytes without a NUL and not UTF-8",
         {std::nullopt, {{ROOM_TEXTURE0, "abcdefghijklmnop"}, {ROOM_TEXTURE1, std::string("s\xffy\0", 4)}}},
         ",\"title\":\"a room\"" + roomClasses + ",\"textures\":[\"abcdefghijklmnop\",\"s" + kFFFD +
             "y\",null],\"textures_hex\":[null,\"73ff79\",null]",
         "a room"},
        {"texture offsets that leave no room for a name",
         {std::nullopt, {{8, Word(ROOM_TEXTURES - 15)}, {12, Word(5000)}}},
         ",\"title\":\"a room\"" + roomClasses + ",\"textures\":[\"wall\",null,null]", "a room"},
        {"an empty textures lump", {std::nullopt, {}, true},
         ",\"title\":\"a room\"" + roomClasses + ",\"textures\":[]", "a room"},
    };
}

// Each map of the table, alone and all together with several workers, in
// jsonl and csv: the record of --check=full with the map's contents after
// it, and the hash xxhsum gives the file.
TEST(ScanContents, EachMapsContents)
{
    ScratchDir dir;
    std::vector<ContentsCase> cases = Cases();
    std::vector<std::string> args = {"--contents", "-j", "3"};
    std::string alljson, allcsv = kCsvHeader;
    for (size_t i = 0; i < cases.size(); i++) {
        const ContentsCase &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "m" + std::to_string(i) + ".bsp";
        Bytes file = Room(c.variant);
        WriteBytes(dir / name, file);
        const std::string hash = Xxhsum(dir, name);
        SKIP_WITHOUT_XXHSUM(hash);
        const std::string json = JsonWith(name, file, ",\"xxh128\":\"" + hash + "\"" + c.fields);
        const std::string csv = CsvWith(name, file, hash, c.csvTitle);
        Outcome o = RunScan({"--contents", "--format=jsonl", name}, dir.path);
        EXPECT_EQ(o.out, json);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
        o = RunScan({"--format=csv", "--contents", name}, dir.path);
        EXPECT_EQ(o.out, kCsvHeader + csv);
        EXPECT_EQ(o.status, 0);
        args.push_back(name);
        alljson += json;
        allcsv += csv;
    }
    args.emplace_back("--format=jsonl");
    Outcome o = RunScan(args, dir.path);
    EXPECT_EQ(o.out, alljson);
    args.back() = "--format=csv";
    o = RunScan(args, dir.path);
    EXPECT_EQ(o.out, allcsv);
}

// Under --check=deep the contents come from the check's own parse, after
// the entity count; a map whose entity text the check refuses is a
// failure naming entdata, with no contents.
TEST(ScanContents, DeepCheckSharesTheParse)
{
    ScratchDir dir;
    Bytes room = Room({}), unclosed = Room({"{\"classname\" \"world\"\n"});
    WriteBytes(dir / "a.bsp", room);
    WriteBytes(dir / "b.bsp", unclosed);
    const std::string hash = Xxhsum(dir, "a.bsp");
    SKIP_WITHOUT_XXHSUM(hash);
    const std::string problem = "entdata: block 0 is not closed";
    Outcome o = RunScan({"--check=deep", "--contents", "--format=jsonl", "a.bsp", "b.bsp"}, dir.path);
    EXPECT_EQ(o.out, JsonWith("a.bsp", room,
                              ",\"entities\":2,\"xxh128\":\"" + hash +
                                  "\",\"title\":\"a room\",\"classes\":{\"world\":1,\"start\":1},\"textures\":[\"wall\","
                                  "\"sky\",null]") +
                         "{\"path\":\"b.bsp\",\"error\":\"" + problem + "\",\"kind\":\"reference\",\"problems\":1" +
                         JsonWhere(unclosed, "entdata") + "}\n");
    EXPECT_EQ(o.err, ErrLine("b.bsp", problem));
    EXPECT_EQ(o.status, 1);
}

// The hash of maps of sizes on each side of XXH3's internal boundaries (a
// map is at least its 124-byte header: up to 128, 129 to 240, 241 on, and
// one of several MiB), against xxhsum; the maps' lumps are empty and their
// other bytes a pattern.
TEST(ScanContents, HashAsXxhsumPrintsIt)
{
    ScratchDir dir;
    std::vector<std::string> args = {"--contents", "--format=csv"};
    std::vector<std::string> names, hashes;
    for (size_t size : {size_t{124}, size_t{127}, size_t{128}, size_t{129}, size_t{200}, size_t{240}, size_t{241},
                        size_t{1024}, size_t{(5u << 20) + 3}}) {
        Bytes file(124, 0);
        PutLong(file, 0, 28);
        Bytes pattern = PatternBytes(size - 124, static_cast<uint32_t>(size));
        file.insert(file.end(), pattern.begin(), pattern.end());
        const std::string name = "s" + std::to_string(size) + ".bsp";
        WriteBytes(dir / name, file);
        names.push_back(name);
        hashes.push_back(Xxhsum(dir, name));
        SKIP_WITHOUT_XXHSUM(hashes.back());
        args.push_back(name);
    }
    Outcome o = RunScan(args, dir.path);
    ASSERT_EQ(o.status, 0) << o.err;
    size_t at = o.out.find("\r\n") + 2;
    for (size_t i = 0; i < names.size(); i++) {
        size_t end = o.out.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string row = o.out.substr(at, end - at);
        at = end + 2;
        EXPECT_EQ(row.substr(0, names[i].size() + 1), names[i] + ",");
        // xxh128, then an empty title and lump.
        EXPECT_EQ(row.substr(row.size() - 34), hashes[i] + ",,") << names[i];
    }
}

// --contents needs a check that loads every lump; it takes no value; the
// report format is unchanged by it; a failure is unchanged by it.
TEST(ScanContents, OptionsAndFormatsWithoutContents)
{
    ScratchDir dir;
    WriteBytes(dir / "a.bsp", Small());
    const std::string needs = "lumpstat-scan: option '--contents' needs --check=full or --check=deep\n" + kTryHelp;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--contents", "--check=count", "a.bsp"}, {"-ccount", "--contents", "a.bsp"},
          {"--format=jsonl", "a.bsp", "--contents", "-c", "count"}}) {
        Outcome o = RunScan(args, dir.path);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, needs);
        EXPECT_EQ(o.status, 2);
    }
    Outcome o = RunScan({"--contents=yes", "a.bsp"}, dir.path);
    EXPECT_EQ(o.err, "lumpstat-scan: option '--contents' doesn't allow an argument\n" + kTryHelp);
    EXPECT_EQ(o.status, 2);
    for (const char *check : {"--check=full", "--check=deep"}) {
        SCOPED_TRACE(check);
        o = RunScan({"--contents", check, "a.bsp", "gone.bsp"}, dir.path);
        Outcome without = RunScan({check, "a.bsp", "gone.bsp"}, dir.path);
        EXPECT_EQ(o.out, without.out);
        EXPECT_EQ(o.status, without.status);
    }
    const std::string gone = "Error opening gone.bsp: No such file or directory";
    o = RunScan({"--contents", "--format=jsonl", "gone.bsp"}, dir.path);
    EXPECT_EQ(o.out, JsonFailed("gone.bsp", gone, "open"));
    o = RunScan({"--contents", "--format=csv", "gone.bsp"}, dir.path);
    EXPECT_EQ(o.out, kCsvHeader + CsvFailed("gone.bsp", gone, "open"));
}

// ---- The lump of a failure ------------------------------------------------------

// The small map with the lengths of some lumps made other than they are.
Bytes SmallWithLengths(const std::vector<std::pair<int32_t, int32_t>> &lengths,
                       const std::vector<std::pair<int32_t, int32_t>> &offsets = {})
{
    Bytes b = Small();
    for (auto [lump, length] : lengths)
        PutLong(b, 8 + 8 * static_cast<size_t>(lump), length);
    for (auto [lump, offset] : offsets)
        PutLong(b, 4 + 8 * static_cast<size_t>(lump), offset);
    return b;
}

// Of two lumps with partial records, each next to the other in the
// loaders' order (models, vertexes, planes, leafs, nodes, texinfo,
// clipnodes, faces, marksurfaces, surfedges, edges), the first is named,
// under both loaders, in jsonl and csv.
TEST(ScanContents, OddLumpIsTheFirstInTheLoadersOrder)
{
    const int32_t order[] = {LUMP_MODELS,    LUMP_VERTEXES,     LUMP_PLANES,    LUMP_LEAFS,
                             LUMP_NODES,     LUMP_TEXINFO,      LUMP_CLIPNODES, LUMP_FACES,
                             LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES};
    ScratchDir dir;
    const MapFacts facts = FactsOf(Small());
    for (size_t i = 0; i + 1 < std::size(order); i++) {
        for (bool reversed : {false, true}) {
            // Which of the pair comes first in the header makes no difference.
            int32_t a = order[i], b = order[i + 1];
            Bytes map = SmallWithLengths({{reversed ? b : a, facts.len[reversed ? b : a] + 1},
                                          {reversed ? a : b, facts.len[reversed ? a : b] + 1}});
            WriteBytes(dir / "a.bsp", map);
            const std::string lump = lumpinfo[a].name;
            SCOPED_TRACE(lump);
            Outcome o = RunScan({"--format=jsonl", "a.bsp"}, dir.path);
            EXPECT_EQ(o.out, JsonFailedAt("a.bsp", "LoadBSPFile: odd lump size", "lump-size", map, lump));
            o = RunScan({"--format=csv", "--check=count", "a.bsp"}, dir.path);
            EXPECT_EQ(o.out, kCsvHeader + CsvFailedAt("a.bsp", "GetLumpSize: odd lump size", "lump-size", map, lump));
        }
    }
}

// The full loader checks each lump whole before the next: the first lump
// it refuses is named, whatever a later lump holds.
TEST(ScanContents, FirstRefusedLumpIsNamed)
{
    ScratchDir dir;
    const MapFacts f = FactsOf(Small());
    const struct {
        const char *what;
        Bytes map;
        std::string message, kind, lump;
    } cases[] = {
        {"vertexes outside the file before planes odd",
         SmallWithLengths({{LUMP_PLANES, f.len[LUMP_PLANES] + 1}}, {{LUMP_VERTEXES, 1 << 30}}),
         "LoadBSPFile: vertexes lump of a.bsp lies outside the file", "lump-bounds", "vertexes"},
        {"planes odd before leafs outside the file",
         SmallWithLengths({{LUMP_PLANES, f.len[LUMP_PLANES] + 1}}, {{LUMP_LEAFS, 1 << 30}}),
         "LoadBSPFile: odd lump size", "lump-size", "planes"},
        {"a negative length of edges before textures outside the file",
         SmallWithLengths({{LUMP_EDGES, -8}}, {{LUMP_TEXTURES, -4}}),
         "LoadBSPFile: edges lump of a.bsp has a negative length (-8)", "lump-bounds", "edges"},
        {"lightdata outside the file, entdata after it",
         SmallWithLengths({}, {{LUMP_LIGHTDATA, 1 << 30}, {LUMP_ENTDATA, 1 << 30}}),
         "LoadBSPFile: lightdata lump of a.bsp lies outside the file", "lump-bounds", "lightdata"},
        {"a version the check refuses names no lump", Small(30), "a.bsp is version 30, not 28 or 29", "version", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(dir / "a.bsp", c.map);
        Outcome o = RunScan({"--format=jsonl", "a.bsp"}, dir.path);
        EXPECT_EQ(o.out, JsonFailedAt("a.bsp", c.message, c.kind, c.map, c.lump));
        EXPECT_EQ(o.status, 1);
        o = RunScan({"--format=csv", "--contents", "a.bsp"}, dir.path);
        const bool quoted = c.message.find(',') != std::string::npos;
        EXPECT_EQ(o.out, kCsvHeader + CsvFailedAt("a.bsp", quoted ? "\"" + c.message + "\"" : c.message, c.kind,
                                                  c.map, c.lump));
    }
}

}  // namespace
