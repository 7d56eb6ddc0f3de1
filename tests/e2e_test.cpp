// End-to-end tests: each case builds its files in a fresh scratch directory,
// runs one edition as a process there and compares the whole standard output
// and the exit status. Nothing may ever appear on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/process.h"

namespace {

struct File {
    std::string name;
    Bytes bytes;
};

struct Case {
    std::string title;
    Edition edition;
    std::vector<File> files;
    std::vector<std::string> args;
    std::string expected;
    int status;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

// The textures lump's count word moved to the file's last four bytes (which
// hold 7), then shifted back by shift bytes: past the end once shift > 0.
Bytes CountWordAtEnd(int32_t version, int32_t shift)
{
    Bytes file = Small(version);
    PutLong(file, file.size() - 4, 7);
    return WithEntry(std::move(file), LUMP_TEXTURES, 4 - shift, 4, true);
}

std::vector<Case> CountingCases()
{
    std::vector<Case> cases;
    for (Edition e : {E10, E11}) {
        const std::string b = Banner(e);
        const int want = e == E10 ? 28 : 29;
        const std::string w28 = e == E11 ? Warn("map.bsp", 28, 29) : "";
        const bool isE10 = e == E10;
        const char *ed = isE10 ? "1.0" : "1.1";
        auto title = [&](const char *t) { return std::string(ed) + ": " + t; };

        cases.push_back({title("no arguments"), e, {}, {}, kUsage, 1});
        cases.push_back({title("default extension"), e, {{"map.bsp", Small()}}, {"map"},
                         b + Framed("map.bsp", kSmallReport, w28), 0});
        cases.push_back({title("own extension kept"), e, {{"alpha.map", Small(want)}}, {"alpha.map"},
                         b + Framed("alpha.map", kSmallReport), 0});
        cases.push_back({title("expected version has no warning"), e, {{"map.bsp", Small(want)}}, {"map.bsp"},
                         b + Framed("map.bsp", kSmallReport), 0});
        cases.push_back({title("version 30 warns and reports"), e, {{"map.bsp", Small(30)}}, {"map"},
                         b + Framed("map.bsp", kSmallReport, Warn("map.bsp", 30, want)), 0});
        cases.push_back({title("option-like argument is a file name"), e, {}, {"-v"},
                         b + Failed("-v.bsp", "Error opening -v.bsp: No such file or directory"), 1});
        cases.push_back({title("second of three files missing"), e,
                         {{"a.bsp", Small(want)}, {"c.bsp", Small(want)}}, {"a", "b", "c"},
                         b + Framed("a.bsp", kSmallReport) +
                             Failed("b.bsp", "Error opening b.bsp: No such file or directory"),
                         1});
        cases.push_back({title("odd planes lump after the warning"), e,
                         {{"map.bsp", SmallWith(LUMP_PLANES, std::nullopt, 41, 28)}}, {"map"},
                         b + Failed("map.bsp", "GetLumpSize: odd lump size", w28), 1});
        cases.push_back({title("odd models lump although unreported"), e,
                         {{"map.bsp", SmallWith(LUMP_MODELS, std::nullopt, 65, want)}}, {"map"},
                         b + Failed("map.bsp", "GetLumpSize: odd lump size"), 1});
        cases.push_back({title("negative whole planes lump prints its sign"), e,
                         {{"map.bsp", SmallWith(LUMP_PLANES, std::nullopt, -40, want)}}, {"map"},
                         b + Framed("map.bsp", SmallReportWith("   14 planes          280\n",
                                                               "   -2 planes          -40\n")),
                         0});
        cases.push_back({title("negative planes lump of -1 is odd"), e,
                         {{"map.bsp", SmallWith(LUMP_PLANES, std::nullopt, -1, want)}}, {"map"},
                         b + Failed("map.bsp", "GetLumpSize: odd lump size"), 1});
        cases.push_back({title("empty textures lump prints the zero line"), e,
                         {{"map.bsp", SmallWithLump(LUMP_TEXTURES, {})}}, {"map"},
                         b + Framed("map.bsp", SmallReportWith("    3 textures       1216\n",
                                                               "    0 textures          0\n"), w28),
                         0});
        cases.push_back({title("wide counts widen their field"), e,
                         {{"map.bsp", SmallWith(LUMP_SURFEDGES, std::nullopt, 4 * 123456, want)}}, {"map"},
                         b + Framed("map.bsp", SmallReportWith("   88 surfedges       352\n",
                                                               "123456 surfedges    493824\n")),
                         0});
        cases.push_back({title("lump past the end is counted as stated"), e,
                         {{"map.bsp", SmallWith(LUMP_VISDATA, 1 << 30, 9, want)}}, {"map"},
                         b + Framed("map.bsp", kSmallReport), 0});
        cases.push_back({title("file shorter than a header"), e, {{"map.bsp", Bytes(123, 0)}}, {"map"},
                         b + Failed("map.bsp", "LoadBSPFile: map.bsp is 123 bytes, too short for a BSP header"), 1});
        cases.push_back({title("file of one byte"), e, {{"map.bsp", Bytes(1, 28)}}, {"map"},
                         b + Failed("map.bsp", "LoadBSPFile: map.bsp is 1 bytes, too short for a BSP header"), 1});
        cases.push_back({title("empty file"), e, {{"map.bsp", {}}}, {"map"},
                         b + Failed("map.bsp", "LoadBSPFile: map.bsp is 0 bytes, too short for a BSP header"), 1});
        const std::string tooShort = "LoadBSPFile: textures lump of map.bsp is too short for its texture count";
        const std::string countOutside = "LoadBSPFile: textures lump of map.bsp lies outside the file";
        for (int32_t len : {1, 3})
            cases.push_back({title("textures lump of ") + std::to_string(len) + " bytes", e,
                             {{"map.bsp", SmallWith(LUMP_TEXTURES, std::nullopt, len, want)}}, {"map"},
                             b + Failed("map.bsp", tooShort), 1});
        cases.push_back({title("textures lump of its count word alone"), e,
                         {{"map.bsp", SmallWith(LUMP_TEXTURES, std::nullopt, 4, want)}}, {"map"},
                         b + Framed("map.bsp", SmallReportWith("    3 textures       1216\n",
                                                               "    3 textures          4\n")),
                         0});
        cases.push_back({title("negative textures lump is reported with its sign"), e,
                         {{"map.bsp", SmallWith(LUMP_TEXTURES, std::nullopt, -8, want)}}, {"map"},
                         b + Framed("map.bsp", SmallReportWith("    3 textures       1216\n",
                                                               "    3 textures         -8\n")),
                         0});
        cases.push_back({title("negative textures lump with its count outside the file"), e,
                         {{"map.bsp", SmallWith(LUMP_TEXTURES, 1 << 20, -8, want)}}, {"map"},
                         b + Failed("map.bsp", countOutside), 1});
        cases.push_back({title("texture count outside the file"), e,
                         {{"map.bsp", SmallWith(LUMP_TEXTURES, 1 << 20, std::nullopt, want)}}, {"map"},
                         b + Failed("map.bsp", countOutside), 1});
        for (int32_t ofs : {-4, -1})
            cases.push_back({title("texture count at offset ") + std::to_string(ofs), e,
                             {{"map.bsp", SmallWith(LUMP_TEXTURES, ofs, std::nullopt, want)}}, {"map"},
                             b + Failed("map.bsp", countOutside), 1});
        cases.push_back({title("texture count ending at the end of the file"), e,
                         {{"map.bsp", CountWordAtEnd(want, 0)}}, {"map"},
                         b + Framed("map.bsp", SmallReportWith("    3 textures       1216\n",
                                                               "    7 textures          4\n")),
                         0});
        for (int32_t shift : {1, 2, 3})
            cases.push_back({title("texture count straddling the end by ") + std::to_string(shift), e,
                             {{"map.bsp", CountWordAtEnd(want, shift)}}, {"map"},
                             b + Failed("map.bsp", countOutside), 1});
        cases.push_back({title("names with percent signs are printed as they are"), e,
                         {{"100%s%n.bsp", Small(want)}}, {"100%s%n", "x%d"},
                         b + Framed("100%s%n.bsp", kSmallReport) +
                             Failed("x%d.bsp", "Error opening x%d.bsp: No such file or directory"),
                         1});
        cases.push_back({title("empty argument opens .bsp"), e, {{".bsp", Small(want)}}, {""},
                         b + Framed(".bsp", kSmallReport), 0});
    }
    return cases;
}

std::vector<Case> ReferenceCases()
{
    const std::string sizeError = "LoadBSPFile: map.bsp is 100 bytes, too short for a BSP header";
    BspFixture bigTextures = MapWithCounts(kSmall);
    bigTextures.lumps[LUMP_TEXTURES] = TextureLump(-5, 40, 7);
    MapCounts negative = kSmall;
    negative.textures = -5;
    negative.texturebytes = 40;
    auto outside = [](const char *lump) {
        return Failed("map.bsp", std::string("LoadBSPFile: ") + lump + " lump of map.bsp lies outside the file");
    };
    auto negativeLength = [](const char *lump, int32_t len) {
        return Failed("map.bsp", std::string("LoadBSPFile: ") + lump + " lump of map.bsp has a negative length (" +
                                     std::to_string(len) + ")");
    };
    const std::string textures = "    3 textures       1216\n";
    std::vector<Case> cases = {
        {"ref: no arguments", REF, {}, {}, kUsage, 1},
        {"ref: valid map, no banner", REF, {{"map.bsp", Small()}}, {"map"}, Framed("map.bsp", kSmallReport), 0},
        {"ref: version 29 is fatal", REF, {{"map.bsp", Small(29)}, {"b.bsp", Small()}}, {"map", "b"},
         Failed("map.bsp", "map.bsp is version 29, not 28"), 1},
        {"ref: odd lump", REF, {{"map.bsp", SmallWith(LUMP_PLANES, std::nullopt, 41)}}, {"map"},
         Failed("map.bsp", "LoadBSPFile: odd lump size"), 1},
        {"ref: negative planes lump of -1 is odd", REF, {{"map.bsp", SmallWith(LUMP_PLANES, std::nullopt, -1)}},
         {"map"}, Failed("map.bsp", "LoadBSPFile: odd lump size"), 1},
        {"ref: negative whole lump", REF, {{"map.bsp", SmallWith(LUMP_PLANES, std::nullopt, -40)}}, {"map"},
         negativeLength("planes", -40), 1},
        {"ref: negative models lump of one record", REF, {{"map.bsp", SmallWith(LUMP_MODELS, std::nullopt, -64)}},
         {"map"}, negativeLength("models", -64), 1},
        {"ref: negative byte lump of -1", REF, {{"map.bsp", SmallWith(LUMP_VISDATA, std::nullopt, -1)}}, {"map"},
         negativeLength("visdata", -1), 1},
        {"ref: negative textures lump", REF, {{"map.bsp", SmallWith(LUMP_TEXTURES, std::nullopt, -8)}}, {"map"},
         negativeLength("textures", -8), 1},
        {"ref: lump past the end", REF, {{"map.bsp", SmallWith(LUMP_VISDATA, 1 << 30, std::nullopt)}}, {"map"},
         outside("visdata"), 1},
        {"ref: 1-byte lump far past the end", REF, {{"map.bsp", SmallWith(LUMP_VISDATA, INT32_MAX, 1)}}, {"map"},
         outside("visdata"), 1},
        {"ref: lump at a negative offset", REF, {{"map.bsp", SmallWith(LUMP_VERTEXES, -12, std::nullopt)}}, {"map"},
         outside("vertexes"), 1},
        {"ref: lump at offset -1", REF, {{"map.bsp", SmallWith(LUMP_VERTEXES, -1, std::nullopt)}}, {"map"},
         outside("vertexes"), 1},
        {"ref: last lump one byte past the end", REF,
         {{"map.bsp", [] { Bytes b = MapWithCounts(kSmall).Build(); b.pop_back(); return b; }()}},
         {"map"}, outside("models"), 1},
        {"ref: lump ending exactly at the end of the file", REF,
         {{"map.bsp", WithEntry(Small(), LUMP_ENTDATA, kSmall.entdata, kSmall.entdata, true)}}, {"map"},
         Framed("map.bsp", kSmallReport), 0},
        {"ref: lump ending one byte past the end of the file", REF,
         {{"map.bsp", WithEntry(Small(), LUMP_ENTDATA, kSmall.entdata - 1, kSmall.entdata, true)}}, {"map"},
         outside("entdata"), 1},
        {"ref: lump offset near INT32_MAX", REF, {{"map.bsp", SmallWith(LUMP_LIGHTDATA, INT32_MAX - 2, std::nullopt)}},
         {"map"}, outside("lightdata"), 1},
        {"ref: empty lump with any offset", REF, {{"map.bsp", SmallWith(LUMP_VISDATA, -99, 0)}}, {"map"},
         Framed("map.bsp", SmallReportWith("      visdata           9\n", "      visdata           0\n")), 0},
        {"ref: textures lump of 1 byte", REF, {{"map.bsp", SmallWithLump(LUMP_TEXTURES, Bytes(1, 1))}}, {"map"},
         Failed("map.bsp", "LoadBSPFile: textures lump of map.bsp is too short for its texture count"), 1},
        {"ref: textures lump of 3 bytes", REF, {{"map.bsp", SmallWithLump(LUMP_TEXTURES, Bytes(3, 0))}}, {"map"},
         Failed("map.bsp", "LoadBSPFile: textures lump of map.bsp is too short for its texture count"), 1},
        {"ref: textures lump of its count word alone", REF, {{"map.bsp", SmallWithLump(LUMP_TEXTURES, TextureLump(0, 0, 1))}},
         {"map"}, Framed("map.bsp", SmallReportWith(textures, "    0 textures          4\n")), 0},
        {"ref: texture count of 1 in a lump of its count word alone", REF,
         {{"map.bsp", [] { Bytes t = TextureLump(0, 0, 1); PutLong(t, 0, 1); return SmallWithLump(LUMP_TEXTURES, t); }()}},
         {"map"}, Failed("map.bsp", "LoadBSPFile: texture directory of map.bsp lists 1 textures, more than its lump holds"), 1},
        {"ref: texture count of 1 with its one word", REF, {{"map.bsp", SmallWithLump(LUMP_TEXTURES, TextureLump(1, 0, 1))}},
         {"map"}, Framed("map.bsp", SmallReportWith(textures, "    1 textures          8\n")), 0},
        {"ref: texture directory filling its lump", REF,
         {{"map.bsp", SmallWithLump(LUMP_TEXTURES, TextureLump(3, 0, 1) /*16 bytes*/)}},
         {"map"}, Framed("map.bsp", SmallReportWith(textures, "    3 textures         16\n")), 0},
        {"ref: texture directory one byte short", REF,
         {{"map.bsp", [] { Bytes t = TextureLump(3, 0, 1); t.resize(15); return SmallWithLump(LUMP_TEXTURES, t); }()}},
         {"map"}, Failed("map.bsp", "LoadBSPFile: texture directory of map.bsp lists 3 textures, more than its lump holds"), 1},
        {"ref: huge texture count", REF,
         {{"map.bsp", [] { Bytes t = TextureLump(0, 8, 1); t[3] = 0x7f; return SmallWithLump(LUMP_TEXTURES, t); }()}},
         {"map"}, Failed("map.bsp", "LoadBSPFile: texture directory of map.bsp lists 2130706432 textures, more than its lump holds"), 1},
        {"ref: negative texture count is reported", REF, {{"map.bsp", bigTextures.Build()}}, {"map"},
         Framed("map.bsp", ExpectedReport(negative)), 0},
        {"ref: file shorter than a header", REF, {{"map.bsp", Bytes(100, 0)}}, {"map"},
         Failed("map.bsp", sizeError), 1},
        {"ref: file of one byte", REF, {{"map.bsp", Bytes(1, 28)}}, {"map"},
         Failed("map.bsp", "LoadBSPFile: map.bsp is 1 bytes, too short for a BSP header"), 1},
        {"ref: percent in names", REF, {{"%s.bsp", Small(29)}}, {"%s"},
         Failed("%s.bsp", "%s.bsp is version 29, not 28"), 1},
    };

    // Every lump of the store: the largest lump that fits, and one record
    // more. The capacities in records (bytes for the byte lumps) are the
    // tool's promise to its users, so they are written out here rather than
    // taken from the module: a changed limit must fail a test.
    constexpr int32_t capacities[HEADER_LUMPS] = {
        65536 /*entdata*/, 8192 /*planes*/,   0x200000 /*textures*/, 65535 /*vertexes*/,
        0x100000 /*visdata*/, 32767 /*nodes*/, 4096 /*texinfo*/,     65535 /*faces*/,
        0x100000 /*lightdata*/, 32767 /*clipnodes*/, 32767 /*leafs*/, 65536 /*marksurfaces*/,
        256000 /*edges*/,  512000 /*surfedges*/, 256 /*models*/,
    };
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        const lumpinfo_t &info = lumpinfo[lump];
        const int32_t capacity = capacities[lump] * info.recordsize;
        MapCounts fits = kSmall;
        Bytes full, over;
        if (lump == LUMP_TEXTURES) {
            fits.textures = 0;
            fits.texturebytes = capacity - 4;
            full = TextureLump(0, capacity - 4, 1);
            over = TextureLump(0, capacity - 3, 1);
        } else {
            fits.*CountMember(lump) = capacities[lump];
            full = Bytes(static_cast<size_t>(capacity), 0);
            over = Bytes(static_cast<size_t>(capacity + info.recordsize), 0);
        }
        int32_t overlen = static_cast<int32_t>(over.size());
        cases.push_back({std::string("ref: ") + info.name + " lump filling the store", REF,
                         {{"map.bsp", SmallWithLump(lump, std::move(full))}}, {"map"},
                         Framed("map.bsp", ExpectedReport(fits)), 0});
        cases.push_back({std::string("ref: ") + info.name + " lump one record over the store", REF,
                         {{"map.bsp", SmallWithLump(lump, std::move(over))}}, {"map"},
                         Failed("map.bsp", std::string("LoadBSPFile: ") + info.name + " lump of map.bsp is too large (" +
                                               std::to_string(overlen) + " bytes, at most " +
                                               std::to_string(capacity) + ")"),
                         1});
    }
    return cases;
}

// Lumps whose bytes overlap the header are read as the file holds them, in
// every edition and on every host.
std::vector<Case> OverHeaderCases()
{
    std::vector<Case> cases;
    for (Edition e : {REF, E10, E11}) {
        const std::string w = e == E11 ? Warn("map.bsp", 28, 29) : "";
        const std::string ed = e == REF ? "ref" : e == E10 ? "1.0" : "1.1";
        cases.push_back({ed + ": textures lump over the whole header", e,
                         {{"map.bsp", SmallWith(LUMP_TEXTURES, 0, 124)}}, {"map"},
                         Banner(e) + Framed("map.bsp", SmallReportWith("    3 textures       1216\n",
                                                                       "   28 textures        124\n"), w),
                         0});
        cases.push_back({ed + ": planes lump at offset 0", e,
                         {{"map.bsp", SmallWith(LUMP_PLANES, 0, 20)}}, {"map"},
                         Banner(e) + Framed("map.bsp", SmallReportWith("   14 planes          280\n",
                                                                       "    1 planes           20\n"), w),
                         0});
        cases.push_back({ed + ": entdata lump at offset 4", e,
                         {{"map.bsp", SmallWith(LUMP_ENTDATA, 4, 16)}}, {"map"},
                         Banner(e) + Framed("map.bsp", SmallReportWith("      entdata         250\n",
                                                                       "      entdata          16\n"), w),
                         0});
    }
    return cases;
}

class Lumpstat : public testing::TestWithParam<Case> {};

TEST_P(Lumpstat, WholeOutputAndStatus)
{
    const Case &c = GetParam();
    ScratchDir dir;
    for (const File &f : c.files)
        WriteBytes(dir / f.name, f.bytes);
    Outcome o = RunProgram(ProgramOf(c.edition), c.args, dir.path, Wrapper());
    ExpectRun(o, c.expected, c.status, c.title);
}

INSTANTIATE_TEST_SUITE_P(Counting, Lumpstat, testing::ValuesIn(CountingCases()));
INSTANTIATE_TEST_SUITE_P(Reference, Lumpstat, testing::ValuesIn(ReferenceCases()));
INSTANTIATE_TEST_SUITE_P(OverHeader, Lumpstat, testing::ValuesIn(OverHeaderCases()));

// Every edition that accepts a file prints the same fourteen lines for it
// (edition 1.1 given the same maps as version 29 files).
TEST(Editions, SameReportForEveryValidMap)
{
    ScratchDir dir;
    std::vector<MapCounts> maps = {SmallMapCounts(), MapCounts{}};
    MapCounts odd;  // odd marksurfaces, textures with no extra bytes
    odd.marksurfaces = 1;
    odd.textures = 1;
    odd.models = 1;
    maps.push_back(odd);
    maps.push_back(FullStoreCounts());

    std::vector<std::string> args28, args29;
    std::string body28, body29;
    for (size_t i = 0; i < maps.size(); i++) {
        for (int32_t version : {28, 29}) {
            std::string name = "m" + std::to_string(i) + "-v" + std::to_string(version) + ".bsp";
            BspFixture f = MapWithCounts(maps[i], static_cast<uint32_t>(i));
            f.version = version;
            WriteBytes(dir / name, f.Build());
            (version == 28 ? args28 : args29).push_back(name);
            (version == 28 ? body28 : body29) += Framed(name, ExpectedReport(maps[i]));
        }
    }
    struct {
        Edition e;
        const std::vector<std::string> &args;
        std::string expected;
    } runs[] = {{REF, args28, body28}, {E10, args28, Banner(E10) + body28}, {E11, args29, Banner(E11) + body29}};
    for (auto &r : runs) {
        Outcome o = RunProgram(ProgramOf(r.e), r.args, dir.path, Wrapper());
        ExpectRun(o, r.expected, 0, ProgramOf(r.e));
    }
}

// A second, smaller file reports only its own values, in every edition.
TEST(Editions, SecondSmallerFileReportsOnlyItself)
{
    ScratchDir dir;
    MapCounts tiny;
    tiny.planes = 1;
    tiny.entdata = 3;
    WriteBytes(dir / "big.bsp", Small());
    WriteBytes(dir / "tiny.bsp", MapWithCounts(tiny).Build());
    for (Edition e : {REF, E10, E11}) {
        Outcome o = RunProgram(ProgramOf(e), {"big", "tiny"}, dir.path, Wrapper());
        std::string expected = Banner(e) + SmallFramed(e, "big.bsp") +
                               Framed("tiny.bsp", ExpectedReport(tiny), e == E11 ? Warn("tiny.bsp", 28, 29) : "");
        ExpectRun(o, expected, 0, ProgramOf(e));
    }
}

// Names up to the 1023 bytes of the name buffer work; longer ones fail cleanly.
TEST(Editions, LongNames)
{
    ScratchDir dir;
    const std::string withext = NameOfLength(dir, 1023, 'd');
    const std::string name = withext.substr(0, withext.size() - 4);
    WriteBytes(dir / withext, Small());
    const std::string huge(5000, 'x');
    for (Edition e : {REF, E10, E11}) {
        const std::string fits = Banner(e) + SmallFramed(e, withext);
        ExpectRun(RunProgram(ProgramOf(e), {name}, dir.path, Wrapper()), fits, 0, "1019 bytes and .bsp");
        ExpectRun(RunProgram(ProgramOf(e), {withext}, dir.path, Wrapper()), fits, 0, "1023 bytes with .bsp");
        ExpectRun(RunProgram(ProgramOf(e), {name + "n"}, dir.path, Wrapper()),
                  Banner(e) + kSep + kErr + "File name too long: 1024 bytes with its extension, at most 1023\n", 1,
                  "1020 bytes and .bsp");
        ExpectRun(RunProgram(ProgramOf(e), {huge + ".bsp"}, dir.path, Wrapper()),
                  Banner(e) + kSep + kErr + "File name too long: 5004 bytes with its extension, at most 1023\n", 1,
                  "5004 bytes");
    }
}

// Splits output into its units: the banner, and each file's block from its
// separator line to the next one.
std::vector<std::string> Units(const std::string &out, const std::string &banner)
{
    std::vector<std::string> units;
    size_t at = 0;
    while (at < out.size()) {
        if (!banner.empty() && out.compare(at, banner.size(), banner) == 0) {
            units.push_back(banner);
            at += banner.size();
            continue;
        }
        size_t end = out.find(kSep, at + kSep.size());
        end = end == std::string::npos ? out.size() : end + kSep.size();
        units.push_back(out.substr(at, end - at));
        at = end;
    }
    return units;
}

// Runs sharing one output, as xargs -P starts them: every report and banner
// arrives whole, and the reports, sorted, are those of one serial run.
TEST(Editions, SideBySideRunsKeepReportsWhole)
{
    // Whole writes to a shared pipe are a POSIX promise (up to PIPE_BUF);
    // the Windows C runtime may split even one buffered flush into lines.
    if (!NativeLinux())
        GTEST_SKIP() << "atomic pipe writes are a POSIX promise";
    ScratchDir dir;
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 400; i++) {
        // Long names make reports big enough that a buffer-load ends mid-report.
        std::string name = "map-" + std::to_string(i) + "-" + std::string(150, 'x');
        MapCounts c = kSmall;
        c.planes = i;
        WriteBytes(dir / (name + ".bsp"), MapWithCounts(c, static_cast<uint32_t>(i)).Build());
        names.push_back(name);
        list += name + "\n";
    }
    WriteBytes(dir / "list", Bytes(list.begin(), list.end()));

    // The same batches one after another give the units to expect (a batch
    // of 20 long names also stays within a Windows command line).
    auto unitsOf = [&](const std::string &line, Edition e) {
        ExpectRun(RunShell(line, e, {}, dir.path), "", 0, std::string(ProgramOf(e)) + " " + line);
        Bytes out = ReadBytes(dir / "out");
        std::vector<std::string> units = Units(std::string(out.begin(), out.end()), Banner(e));
        std::sort(units.begin(), units.end());
        return units;
    };
    for (Edition e : {REF, E10, E11}) {
        std::vector<std::string> want = unitsOf("xargs -n 20 $P < list > out", e);
        ASSERT_EQ(want.size(), names.size() + (e == REF ? 0 : names.size() / 20));
        for (const char *into : {"> out", "| cat > out"}) {
            std::vector<std::string> got = unitsOf(std::string("xargs -n 20 -P 8 $P < list ") + into, e);
            EXPECT_TRUE(got == want) << ProgramOf(e) << " " << into << ": " << got.size() << " units, "
                                     << want.size() << " wanted";
        }
    }
}

}  // namespace

namespace {

// Files that are not maps at all: each ends in a framed error, status 1, and
// nothing hangs, crashes or reaches standard error. Sparse files stand for
// the large ones; 2^32 + 520 would read as a 520-byte file if its size were
// measured in 32 bits.
TEST(Hostile, NonRegularAndOversizedFiles)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "maps.bsp");
    ASSERT_EQ(mkfifo((dir / "pipe.bsp").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", dir / "null.bsp");
    if (NativeLinux()) {
        // A socket left in the file system by a server that bound it.
        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = dir / "sock.bsp";
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(sock);
    }
    struct Sparse {
        const char *name;
        uint64_t size;
    } sparse[] = {{"edge.bsp", 1ull << 31}, {"huge.bsp", 3ull << 30}, {"wrap.bsp", 1ull << 32},
                  {"wrap520.bsp", (1ull << 32) + 520}};
    for (auto &f : sparse) {
        WriteBytes(dir / f.name, {});
        std::filesystem::resize_file(dir / f.name, f.size);
    }

    struct {
        std::string arg;
        std::string lines;
        bool linuxOnly;  // FIFOs and /dev/null are Linux objects, not Windows ones
    } cases[] = {
        {"maps", Failed("maps.bsp", "LoadFile: maps.bsp is not a regular file"), false},
        {"pipe", Failed("pipe.bsp", "LoadFile: pipe.bsp is not a regular file"), true},
        {"null", Failed("null.bsp", "LoadFile: null.bsp is not a regular file"), true},
        {"sock", Failed("sock.bsp", "LoadFile: sock.bsp is not a regular file"), true},
        {"/dev/null", Failed("/dev/null.bsp", "Error opening /dev/null.bsp: No such file or directory"), false},
        {"edge", Failed("edge.bsp", "LoadFile: edge.bsp is too large (2147483648 bytes, at most 2147483647)"), false},
        {"huge", Failed("huge.bsp", "LoadFile: huge.bsp is too large (3221225472 bytes, at most 2147483647)"), false},
        {"wrap", Failed("wrap.bsp", "LoadFile: wrap.bsp is too large (4294967296 bytes, at most 2147483647)"), false},
        {"wrap520", Failed("wrap520.bsp", "LoadFile: wrap520.bsp is too large (4294967816 bytes, at most 2147483647)"),
         false},
    };
    for (Edition e : {REF, E10, E11})
        for (auto &c : cases) {
            if (c.linuxOnly && !NativeLinux())
                continue;
            Outcome o = RunProgram(ProgramOf(e), {c.arg}, dir.path, Wrapper());
            ExpectRun(o, Banner(e) + c.lines, 1, std::string(ProgramOf(e)) + " " + c.arg);
        }
}

// A name that changes between a regular file and a FIFO while the tool runs
// (renamed over it from another thread): whatever the tool opened, it never
// waits on a FIFO. Each run either reports the map or refuses a FIFO.
TEST(Hostile, FileSwappedForAFifo)
{
    if (!NativeLinux())
        GTEST_SKIP() << "FIFOs are Linux objects";
    ScratchDir dir;
    WriteBytes(dir / "regular", Small());
    // The map is there before the first run, whichever the swapper's first
    // swap makes it.
    WriteBytes(dir / "map.bsp", Small());
    std::atomic<bool> stop{false};
    // The loop allocates nothing: a fork while this thread holds the heap's
    // lock would leave the child (which allocates before its exec) stuck.
    std::thread swapper([&] {
        const std::string regular = dir / "regular", link = dir / "link", fifo = dir / "fifo",
                          map = dir / "map.bsp";
        while (!stop) {
            if (::link(regular.c_str(), link.c_str()) == 0)
                rename(link.c_str(), map.c_str());
            if (mkfifo(fifo.c_str(), 0600) == 0)
                rename(fifo.c_str(), map.c_str());
        }
    });
    const std::string refused = Failed("map.bsp", "LoadFile: map.bsp is not a regular file");
    for (Edition e : {REF, E10, E11}) {
        const std::string report = SmallFramed(e, "map.bsp");
        // A slow wrapper (valgrind, an emulator) pays seconds per run.
        const int runs = Wrapper().empty() ? 100 : 10;
        for (int run = 0; run < runs; run++) {
            Outcome o = RunShell("exec timeout 10 $P \"$@\"", e, {"map"}, dir.path);
            // Whichever of the two it printed, it printed all of it and
            // exited as that output says.
            const bool reported = o.out == Banner(e) + report;
            ExpectRun(o, Banner(e) + (reported ? report : refused), reported ? 0 : 1,
                      std::string(ProgramOf(e)) + " run " + std::to_string(run));
            if (!reported && o.out != Banner(e) + refused)
                break;
        }
    }
    stop = true;
    swapper.join();
}

// A FIFO under a map's name is refused by its name, never opened: a writer
// waiting in its open for a reader is still waiting after every run, rather
// than being let through to a reader that closes at once (which kills a
// shell writer with SIGPIPE).
TEST(Hostile, FifoWithAWaitingWriterIsNeverOpened)
{
    if (!NativeLinux())
        GTEST_SKIP() << "FIFOs are Linux objects";
    ScratchDir dir;
    const std::string fifo = dir / "ff.bsp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int opened[2];
    ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
    fflush(stdout);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        signal(SIGPIPE, SIG_DFL);
        int fd = open(fifo.c_str(), O_WRONLY);  // waits for a reader
        (void)!write(opened[1], "o", 1);
        _exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1);
    }
    close(opened[1]);
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; i++) {
        waiting = ProcessState(writer) == 'S';
        if (!waiting)
            usleep(10000);
    }
    ASSERT_TRUE(waiting) << "the writer never reached its open";
    pollfd p = {opened[0], POLLIN, 0};
    for (Edition e : {REF, E10, E11}) {
        Outcome o = RunProgram(ProgramOf(e), {"ff"}, dir.path, Wrapper());
        ExpectRun(o, Banner(e) + Failed("ff.bsp", "LoadFile: ff.bsp is not a regular file"), 1, ProgramOf(e));
        // A released writer says so at once; give it a moment to.
        EXPECT_EQ(poll(&p, 1, 200), 0) << ProgramOf(e) << " opened the FIFO and let its writer through";
    }
    // The writer was waiting all along: a reader now lets it through.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char c = 0;
    EXPECT_EQ(poll(&p, 1, 60000), 1);
    EXPECT_EQ(read(opened[0], &c, 1), 1);
    int status = -1;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    close(reader);
    close(opened[0]);
}

// With the address space limited, every allocation on the way from the
// command line to the loaded file fails in turn somewhere in a sweep of
// limits: each must end in a framed error and status 1, never in an abort.
// Below some limit the dynamic loader itself cannot start the program.
TEST(Hostile, AllocationFailures)
{
    if (!Wrapper().empty() || !NativeLinux())
        GTEST_SKIP() << "a limit on the emulator or wrapper is not a limit on the program";
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's own memory cannot fit a limited address space";
    ScratchDir dir;
    const std::string name = "a-map-with-a-name-longer-than-sixteen-bytes";
    WriteBytes(dir / (name + ".bsp"), Small());
    WriteBytes(dir / "big.bsp", {});
    std::filesystem::resize_file(dir / "big.bsp", (1ull << 31) - 1);  // sparse
    // The dynamic loader gives up with status 127 and a message of its own
    // ("error while loading shared libraries", "out of memory"), or crashes
    // before the program runs; the tool itself only ever exits with 0 or 1.
    auto notStarted = [](const Outcome &o) {
        return o.out.empty() && (o.status == 127 || (o.status == 128 + SIGSEGV && o.err.empty()));
    };
    for (Edition e : {REF, E10, E11}) {
        const std::string b = Banner(e);
        const std::string w = e == E11 ? Warn(name + ".bsp", 28, 29) : "";
        const std::string reported = b + Framed(name + ".bsp", kSmallReport, w);
        const std::string whole = reported + Failed("big.bsp", "LoadFile: Couldn't malloc 2147483647 bytes");
        const std::string noMemory = "Cannot allocate memory";
        const std::vector<std::string> allowed = {
            whole,
            b + Failed(name + ".bsp", "LoadFile: Couldn't malloc " + std::to_string(Small().size()) + " bytes"),
            b + Failed(name + ".bsp", "Error opening " + name + ".bsp: " + noMemory),
            reported + Failed("big.bsp", "Error opening big.bsp: " + noMemory),
        };
        int started = 0;
        bool sawWhole = false;
        for (int kib = 4000; kib <= 100000 && !sawWhole; kib += 16) {
            Outcome o = RunShell("ulimit -v " + std::to_string(kib) + " && exec $P \"$@\"", e,
                                 {name, "big"}, dir.path);
            if (o.err.find("Sanitizer") != std::string::npos)
                GTEST_SKIP() << "this build cannot start with a limited address space";
            if (notStarted(o))
                continue;
            started++;
            sawWhole = o.out == whole;
            // One of the allowed outputs, whole (a failure shows it against
            // the run's full output).
            const bool isAllowed = std::find(allowed.begin(), allowed.end(), o.out) != allowed.end();
            ExpectRun(o, isAllowed ? o.out : whole, 1, std::to_string(kib) + " KiB");
            if (o.status != 1)
                break;
        }
        EXPECT_GT(started, 0);
        EXPECT_TRUE(sawWhole) << ProgramOf(e);
    }
}

// Memory stays flat through a run: each file's buffer is given back before
// the next file is read. The lowest address-space limit (in MiB steps)
// under which one 8 MiB map loads, with 4 MiB to spare, must hold a run over
// many such maps; a load that kept each file's buffer, or the aligned block
// of a large file, runs out of memory after a few.
TEST(Hostile, MemoryStaysFlatThroughARun)
{
    if (!Wrapper().empty() || !NativeLinux())
        GTEST_SKIP() << "a limit on the emulator or wrapper is not a limit on the program";
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's own memory cannot fit a limited address space";
    ScratchDir dir;
    const std::vector<std::string> maps = {"a", "b", "c", "d"};
    for (const std::string &m : maps) {
        WriteBytes(dir / (m + ".bsp"), Small());
        std::filesystem::resize_file(dir / (m + ".bsp"), 8 << 20);  // zeros after the lumps
    }
    std::vector<std::string> args;
    for (int round = 0; round < 6; round++)
        args.insert(args.end(), maps.begin(), maps.end());
    for (Edition e : {REF, E10, E11}) {
        auto report = [&](const std::string &m) { return SmallFramed(e, m + ".bsp"); };
        int lowest = 0;
        for (int mib = 8; mib <= 400 && lowest == 0; mib++) {
            Outcome o = RunShell("ulimit -v " + std::to_string(mib << 10) + " && exec $P \"$@\"", e, {"a"}, dir.path);
            if (o.status == 0 && o.out == Banner(e) + report("a"))
                lowest = mib;
        }
        ASSERT_GT(lowest, 0) << ProgramOf(e) << " never loaded one map";
        std::string all = Banner(e);
        for (const std::string &m : args)
            all += report(m);
        const int kib = (lowest + 4) << 10;
        Outcome o = RunShell("ulimit -v " + std::to_string(kib) + " && exec $P \"$@\"", e, args, dir.path);
        ExpectRun(o, all, 0, std::string(ProgramOf(e)) + " under a limit of " + std::to_string(kib) + " KiB");
    }
}

// A file that ends before the length it was measured at (a sysfs attribute
// says 4096 bytes and holds a few dozen; a map can be cut while it is
// read) ends the run promptly with a read failure: an end of file is never
// taken for progress.
TEST(Hostile, FileEndingBeforeItsMeasuredLength)
{
    if (!NativeLinux())
        GTEST_SKIP() << "needs a sysfs attribute";
    const char *attributes[] = {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                                "/sys/power/state", "/sys/kernel/uevent_seqnum"};
    std::string attribute;
    for (const char *a : attributes) {
        struct stat st;
        if (stat(a, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096 && access(a, R_OK) == 0) {
            attribute = a;
            break;
        }
    }
    if (attribute.empty())
        GTEST_SKIP() << "no readable sysfs attribute of 4096 bytes";
    ScratchDir dir;
    std::filesystem::create_symlink(attribute, dir / "short.bsp");
    for (Edition e : {REF, E10, E11}) {
        Outcome o = RunShell("exec timeout 20 $P \"$@\"", e, {"short"}, dir.path);
        ExpectRun(o, Banner(e) + Failed("short.bsp", "File read failure"), 1, std::string(ProgramOf(e)) + " " + attribute);
    }
}

// With standard input closed, the map's own open may get descriptor 0,
// which is as good as any other.
TEST(Hostile, StandardInputClosed)
{
    if (!NativeLinux())
        GTEST_SKIP() << "needs a shell to close standard input";
    ScratchDir dir;
    WriteBytes(dir / "one.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        Outcome o = RunShell("exec $P \"$@\" <&-", e, {"one", "one"}, dir.path);
        const std::string one = SmallFramed(e, "one.bsp");
        ExpectRun(o, Banner(e) + one + one, 0, ProgramOf(e));
    }
}

// More files in one run than the process may hold open: a file left open
// would end the run early. Under the sanitizers a buffer left unfreed fails
// the run at exit.
TEST(Hostile, MoreFilesThanTheOpenFileLimit)
{
    if (!NativeLinux())
        GTEST_SKIP() << "no open-file limit to set";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    std::vector<std::string> args(200, "map");
    for (Edition e : {REF, E10, E11}) {
        std::string expected = Banner(e);
        for (size_t i = 0; i < args.size(); i++)
            expected += SmallFramed(e, "map.bsp");
        Outcome o = RunShell("ulimit -n 64 && exec $P \"$@\"", e, args, dir.path);
        ExpectRun(o, expected, 0, ProgramOf(e));
    }
}

// Output that cannot be written ends the run at the first failed write: no
// later file is opened (inotify sees every open of the watched file), and
// the status is 1 however little was left to write at the end. Reports are
// written a few at a time, so a single short report is only written, and
// fails, at the end of its run.
TEST(Hostile, FailedWriteStopsTheRun)
{
    if (!NativeLinux() || !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full and inotify";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    WriteBytes(dir / "never.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        for (size_t files : {1, 9, 30, 500}) {
            std::vector<std::string> args(files, "map");
            args.emplace_back("never");
            int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, (dir / "never.bsp").c_str(), IN_OPEN), 0);
            Outcome o = RunShell("exec $P \"$@\" >/dev/full", e, args, dir.path);
            char event[4096];
            ssize_t opened = read(watch, event, sizeof event);
            close(watch);
            ExpectRun(o, "", 1, std::string(ProgramOf(e)) + " " + std::to_string(files) + " files");
            if (files > 1) {
                EXPECT_LT(opened, 0) << ProgramOf(e) << " opened a file after a failed write";
            }
        }
    }
}

// The write syscalls a finished child made, from /proc, read before it is
// reaped; -1 where they cannot be read.
long WritesOf(pid_t pid)
{
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        return -1;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long value = -1;
        io >> value;
        if (key == "syscw:")
            return value;
    }
    return -1;
}

// A failed write is the run's last: the output left in the buffer is not
// tried again on the way out, whether the write failed inside the run or at
// its end (one file), and the close of standard output adds none.
TEST(Hostile, FailedWriteIsTheOnlyWrite)
{
    if (!NativeLinux() || !Wrapper().empty() || !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full and the program's own write count";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        for (size_t files : {1, 2, 9, 30, 500}) {
            int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(full, 0);
            pid_t pid = StartProgram(ProgramOf(e), std::vector<std::string>(files, "map"), dir.path, "", full);
            close(full);
            long writes = WritesOf(pid);
            int status = WaitProgram(pid);
            if (writes < 0)
                GTEST_SKIP() << "no write count in /proc";
            EXPECT_EQ(writes, 1) << ProgramOf(e) << " " << files << " files";
            EXPECT_EQ(status, 1) << ProgramOf(e) << " " << files << " files";
        }
    }
}

// A file system may report a lost write only when the file is closed (NFS
// can): the run then ends with status 1, after output that had all been
// handed over. The driver is built here with a close that fails that way.
TEST(Hostile, FailedCloseOfStandardOutputIsStatusOne)
{
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    const std::string two = Banner(E10) + SmallFramed(E10, "map.bsp") + SmallFramed(E10, "map.bsp");
    Outcome failing = RunProgram(LUMPSTAT_CLOSE_FAILS, {"map", "map"}, dir.path, LUMPSTAT_EMULATOR);
    ExpectRun(failing, two, 1, "a failed close");
    // The same driver with the ordinary close.
    Outcome closing = RunProgram(LUMPSTAT_10, {"map", "map"}, dir.path, LUMPSTAT_EMULATOR);
    ExpectRun(closing, two, 0, "a close that succeeds");
}

}  // namespace
