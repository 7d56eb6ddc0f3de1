// Both loaders in one program, with the Error that throws, as a program that
// goes on after a failed map uses them: what a failed load leaves behind,
// the version a program requires, and the header and length that outlive
// the load.
#include <gtest/gtest.h>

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
const Form kForms[] = {{"counting", LoadBSPCounts}, {"full", LoadBSPStore}};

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
        // A file that cannot be opened, after a good one.
        ASSERT_EQ(Load(form.load, dir / "good.bsp"), "");
        EXPECT_NE(Load(form.load, dir / "missing.bsp"), "");
        EXPECT_EQ(Counts(), zero) << form.name;
        EXPECT_EQ(LoadedBSPLength(), 0) << form.name;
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

}  // namespace
