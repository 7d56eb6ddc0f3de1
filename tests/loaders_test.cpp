// Both loaders in one program, with the Error that throws, as a program that
// goes on after a failed map uses them: what a failed load leaves behind,
// the version a program requires, and the header and length that outlive
// the load.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error_throws.h"
#include "loader.h"
#include "support/bspfixture.h"
#include "support/process.h"

extern const int32_t expectedversion = 28;

namespace {

using Loader = void (*)(const char *);
struct Form {
    const char *name;
    Loader load;
};
const Form kForms[] = {
    {"counting", LoadBSPCounts}, {"counting, header only", ReadBSPCounts}, {"full", LoadBSPStore}};

// Every count, size and texturecount, in one vector for comparison.
std::vector<int32_t> Counts()
{
    return {nummodels,   numvertexes,     numplanes,    numleafs,  numnodes,    numtexinfo,
            numclipnodes, numfaces,       nummarksurfaces, numsurfedges, numedges, texdatasize,
            visdatasize, lightdatasize,   entdatasize,  texturecount};
}

// The little-endian word at b[at].
int32_t Long(const Bytes &b, size_t at)
{
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string Report()
{
    char out[1024];
    int length = FormatBSPFileSizes(out, sizeof out);
    return std::string(out, static_cast<size_t>(length));
}

// Runs one load; returns the message it failed with, or "" when it loaded.
std::string Load(Loader load, const std::string &path)
{
    try {
        load(path.c_str());
        return "";
    } catch (const CmdlibError &e) {
        return e.message;
    }
}

struct RequiredVersionGuard {
    explicit RequiredVersionGuard(int32_t v) { requiredversion = v; }
    ~RequiredVersionGuard() { requiredversion = 0; }
    RequiredVersionGuard(const RequiredVersionGuard &) = delete;
    RequiredVersionGuard &operator=(const RequiredVersionGuard &) = delete;
};

BspFixture Small(int32_t version = 28)
{
    BspFixture f = MapWithCounts(SmallMapCounts());
    f.version = version;
    return f;
}

TEST(BothLoaders, ReportTheSameMapAlike)
{
    ScratchDir dir;
    WriteBytes(dir / "m.bsp", Small().Build());
    for (const Form &form : kForms) {
        EXPECT_EQ(Load(form.load, dir / "m.bsp"), "") << form.name;
        EXPECT_EQ(Report(), ExpectedReport(SmallMapCounts())) << form.name;
    }
}

// A failed load of each kind frees the file (the sanitizer builds see a
// leak otherwise) and sets every count to 0, and the next map loads as if
// the failure had never been.
TEST(BothLoaders, FailedLoadLeavesNothingBehind)
{
    ScratchDir dir;
    struct Damage {
        const char *what;
        BspFixture map;
    };
    std::vector<Damage> damages;
    auto with = [](int32_t lump, std::optional<int32_t> ofs, std::optional<int32_t> len) {
        BspFixture f = Small();
        f.fileofs[lump] = ofs;
        f.filelen[lump] = len;
        return f;
    };
    damages.push_back({"odd lump, last in counting order", with(LUMP_ENTDATA, {}, {}) });
    damages.back().map.filelen[LUMP_MARKSURFACES] = 3;
    damages.push_back({"wrong version", Small(30)});
    damages.push_back({"textures lump of 2 bytes", with(LUMP_TEXTURES, {}, 2)});
    damages.push_back({"textures lump outside the file", with(LUMP_TEXTURES, 1 << 30, 8)});
    BspFixture shorter = Small();
    shorter.truncate = 100;
    damages.push_back({"shorter than a header", shorter});
    BspFixture overrun = Small();
    overrun.lumps[LUMP_TEXTURES] = TextureLump(1000, 0, 1);
    overrun.lumps[LUMP_TEXTURES].resize(16);
    damages.push_back({"texture directory past its lump", overrun});
    const std::vector<int32_t> zero(16, 0);

    for (const Form &form : kForms) {
        RequiredVersionGuard required(EITHER_BSPVERSION);
        for (const Damage &d : damages) {
            SCOPED_TRACE(std::string(form.name) + ": " + d.what);
            WriteBytes(dir / "bad.bsp", d.map.Build());
            WriteBytes(dir / "good.bsp", Small().Build());
            // A good map first, so that a count left behind would show.
            ASSERT_EQ(Load(form.load, dir / "good.bsp"), "");
            std::string message = Load(form.load, dir / "bad.bsp");
            if (message.empty())
                continue;  // this form accepts this damage (the counting form reads less)
            EXPECT_EQ(Counts(), zero) << message;
            EXPECT_EQ(filedata, nullptr);
            EXPECT_EQ(header, nullptr);
            ASSERT_EQ(Load(form.load, dir / "good.bsp"), "");
            EXPECT_EQ(Report(), ExpectedReport(SmallMapCounts()));
        }
        // A file that cannot be opened, or too short for a header, after a
        // good one: the header the load leaves is zero, as is the length.
        for (const char *name : {"missing.bsp", "short.bsp"}) {
            WriteBytes(dir / "short.bsp", Bytes(sizeof(dheader_t) - 1, 0x55));
            ASSERT_EQ(Load(form.load, dir / "good.bsp"), "");
            ASSERT_NE(LoadedBSPHeader().version, 0);
            EXPECT_NE(Load(form.load, dir / name), "");
            EXPECT_EQ(Counts(), zero) << form.name << ": " << name;
            EXPECT_EQ(LoadedBSPLength(), 0) << form.name << ": " << name;
            const dheader_t &h = LoadedBSPHeader();
            EXPECT_EQ(h.version, 0) << form.name << ": " << name;
            for (const lump_t &lump : h.lumps) {
                EXPECT_EQ(lump.fileofs, 0) << form.name << ": " << name;
                EXPECT_EQ(lump.filelen, 0) << form.name << ": " << name;
            }
        }
    }
}

// The number of descriptors this process holds, or -1 where it cannot tell.
int OpenDescriptors()
{
    std::error_code failed;
    std::filesystem::directory_iterator it("/proc/self/fd", failed);
    if (failed)
        return -1;
    int count = 0;
    for (; it != std::filesystem::directory_iterator(); ++it)
        count++;
    return count;
}

// The counting form that reads only the header and the count word gives
// what the one that reads the whole file gives, map by map: the same counts
// or the same message, its bounds taken from the file's size. No
// descriptor is left open by a load, whichever way it ends.
TEST(BothLoaders, HeaderOnlyCountingAgreesWithWholeFile)
{
    ScratchDir dir;
    struct Map {
        const char *what;
        BspFixture map;
    };
    std::vector<Map> maps = {{"small", Small()}, {"version 29", Small(29)}, {"version 30", Small(30)}};
    auto with = [&](const char *what, int32_t lump, std::optional<int32_t> ofs, std::optional<int32_t> len) {
        BspFixture f = Small();
        f.fileofs[lump] = ofs;
        f.filelen[lump] = len;
        maps.push_back({what, f});
    };
    with("odd planes", LUMP_PLANES, {}, 21);
    with("textures lump of 2 bytes", LUMP_TEXTURES, {}, 2);
    with("textures lump of a negative length", LUMP_TEXTURES, {}, -8);
    with("textures lump outside the file", LUMP_TEXTURES, 1 << 30, 8);
    with("textures lump at a negative offset", LUMP_TEXTURES, -4, 8);
    with("vertexes outside the file", LUMP_VERTEXES, 1 << 20, 12);
    BspFixture shorter = Small();
    shorter.truncate = 100;
    maps.push_back({"shorter than a header", shorter});
    BspFixture exact = Small();
    exact.truncate = sizeof(dheader_t);
    maps.push_back({"a header alone", exact});
    // The count word's four bytes end at the file's last byte, then one
    // past it, in a file within the first block read and in one beyond it;
    // and the word across that block's end, and just inside it.
    for (int32_t light : {0, 9000}) {
        for (int32_t cut : {0, 1}) {
            MapCounts counts = SmallMapCounts();
            counts.lightdata = light;
            BspFixture f = MapWithCounts(counts);
            f.lumps[LUMP_TEXTURES] = TextureLump(2, 0, 1);
            Bytes built = f.Build();
            f.fileofs[LUMP_TEXTURES] = static_cast<int32_t>(built.size()) - 4 + cut;
            maps.push_back({cut == 0 ? "count word the file's last bytes" : "count word one byte past the file", f});
        }
    }
    for (int32_t at : {4092, 4093}) {
        MapCounts counts = SmallMapCounts();
        counts.lightdata = 9000;
        BspFixture f = MapWithCounts(counts);
        f.fileofs[LUMP_TEXTURES] = at;
        maps.push_back({at == 4092 ? "count word the first block's last bytes" : "count word across the first block's end", f});
    }
    RequiredVersionGuard required(EITHER_BSPVERSION);
    const int before = OpenDescriptors();
    for (const Map &m : maps) {
        SCOPED_TRACE(m.what);
        WriteBytes(dir / "m.bsp", m.map.Build());
        std::string whole = Load(LoadBSPCounts, dir / "m.bsp");
        std::vector<int32_t> wholecounts = Counts();
        int32_t wholelength = LoadedBSPLength();
        EXPECT_EQ(Load(ReadBSPCounts, dir / "m.bsp"), whole);
        EXPECT_EQ(Counts(), wholecounts);
        EXPECT_EQ(LoadedBSPLength(), wholelength);
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    EXPECT_EQ(Load(ReadBSPCounts, dir / "missing.bsp"), "Error opening " + (dir / "missing.bsp") + ": " +
                                                             strerror(ENOENT));
    EXPECT_EQ(OpenDescriptors(), before);
}

// A library caller's texturecount follows each map: after a map with
// textures, one whose textures lump is empty gives 0 (the report prints its
// fixed zero line whatever texturecount holds, so only a caller sees it),
// and one whose directory counts no texture gives 0 too.
TEST(BothLoaders, TextureCountOfEachMap)
{
    ScratchDir dir;
    struct Step {
        const char *what;
        Bytes textures;
        int32_t count;
    } steps[] = {
        {"three textures", TextureLump(3, 40, 1), 3},
        {"an empty textures lump", {}, 0},
        {"five textures", TextureLump(5, 0, 2), 5},
        {"a directory of no texture", TextureLump(0, 12, 3), 0},
        {"one texture", TextureLump(1, 0, 4), 1},
        {"an empty textures lump again", {}, 0},
    };
    for (const Form &form : kForms)
        for (const Step &s : steps) {
            BspFixture f = Small();
            f.lumps[LUMP_TEXTURES] = s.textures;
            WriteBytes(dir / "m.bsp", f.Build());
            ASSERT_EQ(Load(form.load, dir / "m.bsp"), "") << form.name << ": " << s.what;
            EXPECT_EQ(texturecount, s.count) << form.name << ": " << s.what;
            EXPECT_EQ(texdatasize, static_cast<int32_t>(s.textures.size())) << form.name << ": " << s.what;
        }
}

// The odd lump last in counting order fails both forms after every other
// count has been set: the reset covers them all.
TEST(BothLoaders, OddLumpFailsBothForms)
{
    ScratchDir dir;
    BspFixture f = Small();
    f.filelen[LUMP_ENTDATA] = std::nullopt;
    f.filelen[LUMP_MARKSURFACES] = 3;
    WriteBytes(dir / "m.bsp", f.Build());
    EXPECT_EQ(Load(LoadBSPCounts, dir / "m.bsp"), "GetLumpSize: odd lump size");
    EXPECT_EQ(Load(LoadBSPStore, dir / "m.bsp"), "LoadBSPFile: odd lump size");
}

TEST(BothLoaders, RequiredVersion)
{
    struct Case {
        int32_t required;
        int32_t version;
        const char *message;  // "" when the map loads
    };
    const Case cases[] = {
        {EITHER_BSPVERSION, 28, ""},
        {EITHER_BSPVERSION, 29, ""},
        {EITHER_BSPVERSION, 27, "m.bsp is version 27, not 28 or 29"},
        {EITHER_BSPVERSION, 30, "m.bsp is version 30, not 28 or 29"},
        {EITHER_BSPVERSION, INT32_MIN, "m.bsp is version -2147483648, not 28 or 29"},
        {EITHER_BSPVERSION, -1, "m.bsp is version -1, not 28 or 29"},
        {29, 29, ""},
        {29, 28, "m.bsp is version 28, not 29"},
        {28, 28, ""},
        {28, 29, "m.bsp is version 29, not 28"},
    };
    for (const Form &form : kForms)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(form.name) + " requiring " + std::to_string(c.required) +
                         " of version " + std::to_string(c.version));
            // In a child, to see that nothing at all is printed: no warning.
            ScratchDir dir;
            WriteBytes(dir / "m.bsp", Small(c.version).Build());
            RequiredVersionGuard required(c.required);
            Outcome run = RunInChild([&] {
                if (chdir(dir.path.c_str()) != 0)
                    _exit(3);
                std::string message = Load(form.load, "m.bsp");
                fputs(message.c_str(), stderr);
            });
            EXPECT_EQ(run.err, c.message);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.status, 0);
        }
}

// Without requiredversion, each form keeps its edition's rule for the
// program's expectedversion: the counting form warns, the full form fails.
TEST(BothLoaders, EditionRuleByDefault)
{
    ScratchDir dir;
    WriteBytes(dir / "m.bsp", Small(29).Build());
    Outcome counting = RunInChild([&] {
        if (chdir(dir.path.c_str()) != 0)
            _exit(3);
        fputs(Load(LoadBSPCounts, "m.bsp").c_str(), stderr);
    });
    EXPECT_EQ(counting.out, "Warning: m.bsp is version 29, not 28\n");
    EXPECT_EQ(counting.err, "");
    Outcome full = RunInChild([&] {
        if (chdir(dir.path.c_str()) != 0)
            _exit(3);
        fputs(Load(LoadBSPStore, "m.bsp").c_str(), stderr);
    });
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, "m.bsp is version 29, not 28");
}

// The directory and the file's length stay readable after the load, while
// header itself is gone.
TEST(BothLoaders, LoadedHeaderOutlivesTheLoad)
{
    ScratchDir dir;
    Bytes file = Small(29).Build();
    file.resize(file.size() + 7);  // bytes after the last lump count too
    WriteBytes(dir / "m.bsp", file);
    RequiredVersionGuard required(EITHER_BSPVERSION);
    for (const Form &form : kForms) {
        ASSERT_EQ(Load(form.load, dir / "m.bsp"), "") << form.name;
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(LoadedBSPLength(), static_cast<int32_t>(file.size()));
        const dheader_t &h = LoadedBSPHeader();
        EXPECT_EQ(h.version, 29);
        for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
            size_t at = 4 + 8 * static_cast<size_t>(lump);
            EXPECT_EQ(h.lumps[lump].fileofs, Long(file, at)) << form.name << " lump " << lump;
            EXPECT_EQ(h.lumps[lump].filelen, Long(file, at + 4)) << form.name << " lump " << lump;
        }
    }
}

// FormatBSPFileSizes into buffers on each side of the report's length:
// never a byte past the buffer, always a closing NUL, and the report's
// length returned whatever the buffer holds.
TEST(Report, FormattedIntoBuffersOfEverySizeNearTheReport)
{
    numplanes = 12;
    const std::string whole = Report();
    const size_t length = whole.size();
    for (size_t size : {size_t{0}, size_t{1}, length - 1, length, length + 1, length + 2}) {
        std::vector<char> buffer(length + 8, '#');
        int got = FormatBSPFileSizes(buffer.data(), size);
        EXPECT_EQ(got, static_cast<int>(length)) << size;
        size_t kept = size == 0 ? 0 : std::min(size - 1, length);
        EXPECT_EQ(std::string(buffer.data(), kept), whole.substr(0, kept)) << size;
        if (size > 0) {
            EXPECT_EQ(buffer[kept], '\0') << size;
        }
        for (size_t at = size; at < buffer.size(); at++)
            ASSERT_EQ(buffer[at], '#') << "byte " << at << " written past a buffer of " << size;
    }
    numplanes = 0;
}

// The formatted report is what PrintBSPFileSizes prints, near the widest
// too: record counts whose sizes (count times record size) stay in int32.
TEST(Report, FormattedAsPrinted)
{
    for (int32_t value : {0, 7, -53687091}) {
        for (int32_t *count : {&numplanes, &numvertexes, &numnodes, &numtexinfo, &numfaces,
                               &numclipnodes, &numleafs, &nummarksurfaces, &numsurfedges,
                               &numedges})
            *count = value;
        for (int32_t *size : {&texdatasize, &visdatasize, &lightdatasize, &entdatasize, &texturecount})
            *size = value < 0 ? INT32_MIN : value;
        Outcome printed = RunInChild([] { PrintBSPFileSizes(); });
        EXPECT_EQ(printed.out, Report()) << value;
    }
    numplanes = numvertexes = numnodes = numtexinfo = numfaces = numclipnodes = numleafs =
        nummarksurfaces = numsurfedges = numedges = texdatasize = visdatasize = lightdatasize =
            entdatasize = texturecount = 0;
}

// The report as the fourteen printf formats of its lines give it, for the
// values now in the module state.
std::string PrintfReport()
{
    char out[1024];
    int32_t textures = texdatasize != 0 ? texturecount : 0;
    int length = snprintf(out, sizeof out,
                          "%5i planes       %6i\n%5i vertexes     %6i\n%5i nodes        %6i\n"
                          "%5i texinfo      %6i\n%5i faces        %6i\n%5i clipnodes    %6i\n"
                          "%5i leafs        %6i\n%5i marksurfaces %6i\n%5i surfedges    %6i\n"
                          "%5i edges        %6i\n%5i textures     %6i\n      lightdata    %6i\n"
                          "      visdata      %6i\n      entdata      %6i\n",
                          numplanes, numplanes * 20, numvertexes, numvertexes * 12, numnodes, numnodes * 24,
                          numtexinfo, numtexinfo * 40, numfaces, numfaces * 20, numclipnodes, numclipnodes * 8,
                          numleafs, numleafs * 28, nummarksurfaces, nummarksurfaces * 2, numsurfedges,
                          numsurfedges * 4, numedges, numedges * 4, textures, texdatasize, lightdatasize,
                          visdatasize, entdatasize);
    return std::string(out, static_cast<size_t>(length));
}

// Each number on each side of its field's width (a count's 5 columns, a
// size's 6, with and without a sign), alone in an otherwise narrow report
// and everywhere at once: the report is the printf formats' text, byte for
// byte, whether it is made in its fixed columns or widened.
TEST(Report, FieldsOnEachSideOfTheirWidthAsPrintfGivesThem)
{
    int32_t *const counts[] = {&numplanes, &numvertexes, &numnodes, &numtexinfo, &numfaces, &numclipnodes,
                               &numleafs, &nummarksurfaces, &numsurfedges, &numedges, &texturecount};
    int32_t *const sizes[] = {&texdatasize, &lightdatasize, &visdatasize, &entdatasize};
    // Counts whose sizes stay in int32 for every record size.
    const int32_t countvalues[] = {0, 9, 99999, 100000, -9999, -10000, 1000000, -53687091};
    const int32_t sizevalues[] = {0, 1, 999999, 1000000, -99999, -100000, INT32_MAX, INT32_MIN};
    auto reset = [&] {
        for (int32_t *c : counts)
            *c = 3;
        for (int32_t *s : sizes)
            *s = 40;
    };
    for (int32_t value : countvalues) {
        for (int32_t *count : counts) {
            reset();
            *count = value;
            EXPECT_EQ(Report(), PrintfReport()) << "a count of " << value;
        }
        reset();
        for (int32_t *count : counts)
            *count = value;
        EXPECT_EQ(Report(), PrintfReport()) << "every count " << value;
    }
    for (int32_t value : sizevalues) {
        for (int32_t *size : sizes) {
            reset();
            *size = value;
            EXPECT_EQ(Report(), PrintfReport()) << "a size of " << value;
        }
    }
    for (int32_t *c : counts)
        *c = 0;
    for (int32_t *s : sizes)
        *s = 0;
}

}  // namespace
