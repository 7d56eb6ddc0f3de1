// End-to-end tests of lumpstat-scan --archives: maps inside zip, 7z and tar
// archives made here with libarchive's own writer. A member's record is the
// one its bytes give loose, named ARCHIVE:MEMBER (path and member in jsonl
// and csv); every failure of an archive is a record with its kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#ifdef LUMPSTAT_ARCHIVES
#include "support/archives.h"
#endif
#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/kinds.h"
#include "support/process.h"
#include "support/roommap.h"
#include "support/scan.h"

namespace {

#ifdef LUMPSTAT_ARCHIVES
// The maps of a small collection, in the walk's order of a folder holding
// them: both versions, a nested folder and three kinds of damage.
std::vector<Member> Collection()
{
    return {
        {"a.bsp", Small()},
        {"b.bsp", Small(29)},
        {"c-odd.bsp", SmallWith(LUMP_PLANES, std::nullopt, 30)},
        {"d-short.bsp", Bytes(100, 7)},
        {"e-v30.bsp", Small(30)},
        {"sub/f.BSP", Small()},
        {"sub/g-negative.bsp", SmallWith(LUMP_FACES, std::nullopt, -40)},
    };
}

// Writes a file of the scratch directory, making the folders above it.
void Put(const ScratchDir &dir, const std::string &name, const Bytes &bytes)
{
    std::filesystem::path p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    WriteBytes(p.string(), bytes);
}

void WriteLoose(const ScratchDir &dir, const std::string &folder, const std::vector<Member> &members)
{
    for (const Member &m : members) {
        std::filesystem::path p = dir / (folder + "/" + m.name);
        std::filesystem::create_directories(p.parent_path());
        WriteBytes(p.string(), m.bytes);
    }
}

// What the scan writes for an archive holding the maps of folder/, from
// what it writes for the folder: each name folder/NAME becomes ARCHIVE:NAME
// in the report and the failure lines; in jsonl and csv the path becomes
// the archive's and the member field gives NAME.
std::string AsArchived(const std::string &loose, const std::string &folder, const std::string &archive,
                       const std::string &format)
{
    const std::string from = folder + "/";
    std::string out;
    // Line by line: the first field of a csv line, or the path field of a
    // jsonl line, is the map's.
    for (size_t at = 0, end; at < loose.size(); at = end + 1) {
        end = loose.find('\n', at);
        if (end == std::string::npos)
            end = loose.size() - 1;
        std::string line = loose.substr(at, end - at + 1);
        const std::string path = "{\"path\":\"" + from;
        if (format == "jsonl" && line.compare(0, path.size(), path) == 0) {
            size_t close = line.find('"', path.size());
            std::string member = line.substr(path.size(), close - path.size());
            line = "{\"path\":\"" + archive + "\",\"member\":\"" + member + line.substr(close);
        } else if (format == "csv" && line.compare(0, from.size(), from) == 0) {
            size_t comma = line.find(',');
            std::string member = line.substr(from.size(), comma - from.size());
            // The member and member_hex columns, empty for a file, come
            // before the last three (xxh128, title and lump, which hold no
            // comma here).
            size_t cut = line.size() - 2;
            for (int k = 0; k < 3; k++)
                cut = line.rfind(',', cut - 1);
            line = archive + line.substr(comma, cut - 2 - comma) + "," + member + "," + line.substr(cut);
        }
        out += line;
    }
    size_t at = 0;
    while ((at = out.find(from, at)) != std::string::npos) {
        out.replace(at, from.size(), archive + ":");
        at += archive.size() + 1;
    }
    return out;
}

// The jsonl record of an archive's own failure.
std::string ArchiveFailed(const std::string &archive, const std::string &message, const std::string &kind = "archive")
{
    return JsonFailed(archive, message, kind);
}

// The jsonl record of a member's failure.
std::string MemberFailed(const std::string &archive, const std::string &member, const std::string &message,
                         const std::string &kind)
{
    return "{\"path\":\"" + archive + "\",\"member\":\"" + member + "\",\"error\":\"" + message +
           "\",\"kind\":\"" + kind + "\"}\n";
}

// The jsonl record of a reported member.
std::string MemberRecord(const std::string &archive, const std::string &member, const Bytes &bytes)
{
    std::string r = JsonRecord("X", bytes);
    return "{\"path\":\"" + archive + "\",\"member\":\"" + member + "\"" + r.substr(std::string("{\"path\":\"X\"").size());
}

// The lines of text, each with its newline.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size() - 1;
        lines.push_back(text.substr(at, end - at + 1));
    }
    return lines;
}

// Calls change(zip, at, local) on each header of the member named name:
// its local header (PK\3\4) and its central directory entry (PK\1\2).
// Returns the headers changed.
int PatchZipMember(Bytes &z, const std::string &name, const std::function<void(Bytes &, size_t, bool)> &change)
{
    int patched = 0;
    for (size_t i = 0; i + 46 < z.size(); i++) {
        bool local = z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 3 && z[i + 3] == 4;
        bool central = z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 1 && z[i + 3] == 2;
        if (!local && !central)
            continue;
        size_t at = i + (local ? 30 : 46);
        size_t length = z[i + (local ? 26 : 28)] | (z[i + (local ? 27 : 29)] << 8);
        if (at + length > z.size() || std::string(z.begin() + static_cast<long>(at),
                                                  z.begin() + static_cast<long>(at + length)) != name)
            continue;
        change(z, i, local);
        patched++;
    }
    return patched;
}

#endif

// Whether the scan under test reads archives, as its --version says (the
// Windows build, run through wine, does not).
bool Built()
{
    static const bool built = [] {
        ScratchDir dir;
        return RunScan({"--version"}, dir.path).out.find("\nfeatures: +archives ") != std::string::npos;
    }();
    return built;
}

}  // namespace

// --version names the build's features; without libarchive --archives is
// refused with status 2.
TEST(Archives, VersionNamesTheFeatureAndABuildWithoutItRefusesTheOption)
{
    ScratchDir dir;
    Outcome v = RunScan({"--version"}, dir.path);
    EXPECT_EQ(v.out.substr(0, v.out.rfind(' ')), std::string("lumpstat-scan ") + LUMPSTAT_VERSION + "\nfeatures: " +
                                                    (Built() ? "+" : "-") + "archives");
    EXPECT_EQ(v.status, 0);
#ifdef LUMPSTAT_ARCHIVES
    // Built here with libarchive, the native scan reads archives.
    if (ScanNative()) {
        EXPECT_TRUE(Built());
    }
#endif
    if (Built())
        return;
    WriteBytes(dir / "a.bsp", Small());
    Outcome o = RunScan({"--archives", "a.bsp"}, dir.path);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "lumpstat-scan: this build reads no archives\n");
    EXPECT_EQ(o.status, 2);
}

#ifdef LUMPSTAT_ARCHIVES

// The same maps loose and archived give the same records apart from their
// names, in every archive format (one case each), every record format and
// every check, at one job and at eight.
class SameRecords : public testing::TestWithParam<size_t> {};

TEST_P(SameRecords, AsTheLooseMapsInEveryFormatAndCheck)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    std::vector<Member> maps = Collection();
    WriteLoose(dir, "loose", maps);
    {
        const ArchiveFormat &kind = ArchiveFormats()[GetParam()];
        std::string name = std::string("maps") + kind.suffix;
        Put(dir, name, MakeArchive(kind.kind, maps));
        for (const char *format : {"report", "jsonl", "csv"}) {
            for (const char *check : {"count", "full", "deep"}) {
                std::vector<std::string> common = {std::string("--format=") + format, std::string("--check=") + check};
                std::vector<std::string> looseargs = common;
                looseargs.insert(looseargs.end(), {"-j1", "loose"});
                Outcome loose = RunScan(looseargs, dir.path);
                std::string want = AsArchived(loose.out, "loose", name, format);
                std::string wanterr = AsArchived(loose.err, "loose", name, "report");
                for (const char *jobs : {"-j1", "-j8"}) {
                    std::vector<std::string> args = common;
                    args.insert(args.end(), {jobs, "--archives", name});
                    Outcome o = RunScan(args, dir.path);
                    EXPECT_TRUE(o.out == want) << name << " " << format << " " << check << " " << jobs << ":\n"
                                               << o.out << "\nwanted:\n" << want;
                    EXPECT_EQ(o.err, wanterr) << name << " " << format << " " << check << " " << jobs;
                    EXPECT_EQ(o.status, 1) << name << " " << format << " " << check << " " << jobs;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, SameRecords, testing::Range(size_t{0}, ArchiveFormats().size()),
                         [](const testing::TestParamInfo<size_t> &param) {
                             std::string name = ArchiveFormats()[param.param].suffix + 1;
                             for (char &c : name)
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name + "_" + std::to_string(param.param);
                         });

// --contents gives a member the hash, title, classes and textures of its
// own bytes, as the same map loose has them, under both checks that load,
// in jsonl and csv; a failed member names its lump.
TEST(Archives, MembersHaveTheirOwnContents)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir probe;
    // A build without --contents refuses it (status 2) before any map.
    if (RunScan({"--contents", "gone.bsp"}, probe.path).status == 2)
        GTEST_SKIP() << "this scan has no --contents";
    ScratchDir dir;
    BspFixture other = RoomMap();
    const char text[] = "{\"classname\" \"world\" \"message\" \"another room\"}";
    other.lumps[LUMP_ENTDATA].assign(text, text + sizeof text);
    std::vector<Member> maps = {{"a.bsp", RoomMap().Build()},
                                {"b.bsp", other.Build()},
                                {"c.bsp", SmallWith(LUMP_PLANES, std::nullopt, 41)},
                                {"d.bsp", Small()}};
    WriteLoose(dir, "loose", maps);
    Put(dir, "maps.zip", MakeArchive(ArchiveKind::ZipDeflated, maps));
    for (const char *format : {"jsonl", "csv"}) {
        for (const char *check : {"--check=full", "--check=deep"}) {
            SCOPED_TRACE(std::string(format) + " " + check);
            const std::string f = std::string("--format=") + format;
            Outcome loose = RunScan({f, check, "--contents", "-j1", "loose"}, dir.path);
            Outcome o = RunScan({f, check, "--contents", "--archives", "maps.zip"}, dir.path);
            EXPECT_EQ(o.out, AsArchived(loose.out, "loose", "maps.zip", format));
            EXPECT_NE(o.out.find("another room"), std::string::npos);
            EXPECT_EQ(o.status, 1);
        }
    }
}

// --expect applies to members as to loose maps.
TEST(Archives, ExpectAppliesToMembers)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    Put(dir, "m.zip", MakeArchive(ArchiveKind::ZipDeflated, {{"a.bsp", Small()}, {"b.bsp", Small(29)}}));
    Outcome o = RunScan({"--archives", "--format=jsonl", "--expect=29", "m.zip"}, dir.path);
    // The member's header was read: its record has its version and size.
    std::string failed = MemberFailed("m.zip", "a.bsp", "m.zip:a.bsp is version 28, not 29", "version");
    failed.insert(failed.size() - 2, JsonWhere(Small()));
    EXPECT_EQ(o.out, failed + MemberRecord("m.zip", "b.bsp", Small(29)));
    EXPECT_EQ(o.err, ErrLine("m.zip:a.bsp", "m.zip:a.bsp is version 28, not 29"));
    EXPECT_EQ(o.status, 1);
}

// In a walk, a file with an archive's name (in any letter case) is read at
// its place under --archives; without it, archives are left out of walks
// and a named one is checked as a map, and fails as one.
TEST(Archives, WalkOrderAndArchivesLeftAloneWithoutTheOption)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    Bytes zip = MakeArchive(ArchiveKind::ZipStored, {{"in.bsp", Small()}});
    Put(dir, "maps/a.bsp", Small());
    Put(dir, "maps/b.Tar.GZ", MakeArchive(ArchiveKind::TarGz, {{"x.bsp", Small(29)}}));
    Put(dir, "maps/c.bsp", Small());
    Put(dir, "maps/d.tgz", MakeArchive(ArchiveKind::TarGz, {{"y.bsp", Small()}}));
    Put(dir, "maps/e.zip", zip);
    Put(dir, "maps/f.rar", zip);  // not a name the walk reads
    Outcome o = RunScan({"--archives", "--format=jsonl", "maps"}, dir.path);
    EXPECT_EQ(o.out, JsonRecord("maps/a.bsp", Small()) + MemberRecord("maps/b.Tar.GZ", "x.bsp", Small(29)) +
                         JsonRecord("maps/c.bsp", Small()) + MemberRecord("maps/d.tgz", "y.bsp", Small()) +
                         MemberRecord("maps/e.zip", "in.bsp", Small()));
    EXPECT_EQ(o.status, 0);
    Outcome without = RunScan({"--format=jsonl", "maps"}, dir.path);
    EXPECT_EQ(without.out, JsonRecord("maps/a.bsp", Small()) + JsonRecord("maps/c.bsp", Small()));
    EXPECT_EQ(without.status, 0);
    Outcome named = RunScan({"--format=jsonl", "maps/e.zip"}, dir.path);
    EXPECT_EQ(named.out.find("{\"path\":\"maps/e.zip\",\"error\":"), 0u) << named.out;
    EXPECT_EQ(named.status, 1);
}

namespace {

// A run with --archives --format=jsonl and its arguments, and the members
// of the one archive whose records it must give, in order.
struct MemberCase {
    std::vector<std::string> args;
    std::vector<std::string> members;
};

// Runs each case in dir: exactly the records of its members of archive,
// status 0.
void ExpectMemberRecords(const ScratchDir &dir, const std::string &archive, const std::vector<MemberCase> &cases)
{
    for (const MemberCase &c : cases) {
        std::vector<std::string> args = {"--archives", "--format=jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = RunScan(args, dir.path);
        std::string want;
        for (const std::string &m : c.members)
            want += MemberRecord(archive, m, Small());
        EXPECT_EQ(o.out, want) << c.args[0];
        EXPECT_EQ(o.status, 0) << c.args[0];
    }
}

}  // namespace

// --exclude and --max-depth apply inside an archive as in a folder holding
// its members' paths; an archive inside an archive is never opened.
TEST(Archives, ExcludeMaxDepthAndArchivesInsideArchives)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    Bytes inner = MakeArchive(ArchiveKind::ZipStored, {{"inner.bsp", Small()}});
    std::vector<Member> members = {
        {"a.bsp", Small()},           {"skip/b.bsp", Small()},      {"sub/c.bsp", Small()},
        {"sub/deep/d.bsp", Small()},  {"sub/skip.bsp", Small()},    {"nested.zip", inner},
        {"notes.txt", Bytes(10, 1)},  {"sub/", {}},
    };
    Put(dir, "top/m.zip", MakeArchive(ArchiveKind::ZipDeflated, members));
    const std::vector<MemberCase> cases = {
        {{"top/m.zip"}, {"a.bsp", "skip/b.bsp", "sub/c.bsp", "sub/deep/d.bsp", "sub/skip.bsp"}},
        {{"--exclude=skip*", "top/m.zip"}, {"a.bsp", "sub/c.bsp", "sub/deep/d.bsp"}},
        {{"--max-depth=2", "top/m.zip"}, {"a.bsp", "skip/b.bsp", "sub/c.bsp", "sub/skip.bsp"}},
        {{"--max-depth=1", "top/m.zip"}, {"a.bsp"}},
        {{"--max-depth=0", "top/m.zip"}, {}},
        // In a walk the archive itself is a level below the folder named.
        {{"--max-depth=2", "top"}, {"a.bsp"}},
        {{"--max-depth=3", "--exclude=deep", "top"}, {"a.bsp", "skip/b.bsp", "sub/c.bsp", "sub/skip.bsp"}},
        // A pattern with a '/' is matched against the path below the folder
        // named: the archive's, then its members' parts.
        {{"--exclude=sub/deep", "top/m.zip"}, {"a.bsp", "skip/b.bsp", "sub/c.bsp", "sub/skip.bsp"}},
        {{"--exclude=m.zip/sub", "top"}, {"a.bsp", "skip/b.bsp"}},
    };
    ExpectMemberRecords(dir, "top/m.zip", cases);
}

// A tar made of a folder's "." names its members "./a.bsp", "./sub/c.bsp":
// those "." parts (and empty ones) are no level and no part of the path
// --exclude matches, so the members lie where a zip's of the same folder
// do; the records keep the members' names as the archive holds them.
TEST(Archives, DotPartsOfMemberNamesAreNoLevel)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    std::vector<Member> members = {
        {"./a.bsp", Small()}, {"./sub/c.bsp", Small()}, {"./.hidden/h.bsp", Small()}, {"./sub//d.bsp", Small()},
    };
    Put(dir, "top/d.tar", MakeArchive(ArchiveKind::Tar, members));
    const std::vector<MemberCase> cases = {
        {{"top/d.tar"}, {"./a.bsp", "./sub/c.bsp", "./.hidden/h.bsp", "./sub//d.bsp"}},
        {{"--max-depth=1", "top/d.tar"}, {"./a.bsp"}},
        {{"--max-depth=2", "top"}, {"./a.bsp"}},
        {{"--max-depth=3", "top"}, {"./a.bsp", "./sub/c.bsp", "./.hidden/h.bsp", "./sub//d.bsp"}},
        {{"--exclude=.*", "top"}, {"./a.bsp", "./sub/c.bsp", "./sub//d.bsp"}},
        {{"--exclude=d.tar/sub", "top"}, {"./a.bsp", "./.hidden/h.bsp"}},
        {{"--exclude=sub/c.bsp", "top/d.tar"}, {"./a.bsp", "./.hidden/h.bsp", "./sub//d.bsp"}},
    };
    ExpectMemberRecords(dir, "top/d.tar", cases);
}

// Archives that fail, whole or in part: each failure is a record with its
// kind, the members before it keep their records, and the scan goes on to
// the next name.
TEST(Archives, NotAnArchiveEmptyArchivesAndTheNextNameAfterAFailure)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    Put(dir, "junk.zip", Bytes(300, 'x'));
    Put(dir, "zero.tar", Bytes());
    Put(dir, "empty.zip", MakeArchive(ArchiveKind::ZipStored, {}));
    Put(dir, "empty.tar", MakeArchive(ArchiveKind::Tar, {}));
    Put(dir, "empty.7z", MakeArchive(ArchiveKind::SevenZip, {}));
    Put(dir, "a.bsp", Small());
    Outcome o = RunScan({"--archives", "--format=jsonl", "junk.zip", "zero.tar", "empty.zip", "empty.tar",
                         "empty.7z", "missing.zip", "a.bsp"},
                        dir.path);
    EXPECT_EQ(o.out, ArchiveFailed("junk.zip", "junk.zip is not an archive: Unrecognized archive format") +
                         ArchiveFailed("zero.tar", "zero.tar is not an archive: Unrecognized archive format") +
                         JsonFailed("missing.zip", "Error opening missing.zip: No such file or directory", "open") +
                         JsonRecord("a.bsp", Small()));
    EXPECT_EQ(o.status, 1);
}

// An archive cut short, at several points: the records of the members
// wholly before the cut, then one failure for the archive saying where it
// stopped. A byte flipped in a member's data fails its checksum so.
TEST(Archives, TruncatedAndCorruptArchivesStopAtTheDamage)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    std::vector<Member> members = {{"a.bsp", Small()}, {"b.bsp", Small(29)}, {"c.bsp", Small()}};
    for (ArchiveKind kind : {ArchiveKind::Tar, ArchiveKind::ZipStored, ArchiveKind::TarGz}) {
        Bytes whole = MakeArchive(kind, members);
        for (double fraction : {0.2, 0.5, 0.8, 0.97}) {
            size_t cut = static_cast<size_t>(static_cast<double>(whole.size()) * fraction);
            Put(dir, "cut.tar", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
            Outcome o = RunScan({"--archives", "--format=jsonl", "cut.tar"}, dir.path);
            std::vector<std::string> lines = Lines(o.out);
            ASSERT_FALSE(lines.empty()) << fraction;
            // Every line but the last is a member's record, in order.
            for (size_t i = 0; i + 1 < lines.size(); i++)
                EXPECT_EQ(lines[i], MemberRecord("cut.tar", members[i].name, members[i].bytes)) << fraction;
            EXPECT_LE(lines.size(), members.size() + 1) << fraction;
            const std::string &last = lines.back();
            EXPECT_EQ(last.find("{\"path\":\"cut.tar\",\"error\":\"cut.tar is "), 0u) << fraction << ": " << last;
            EXPECT_NE(last.find("\"kind\":\"archive\"}"), std::string::npos) << last;
            EXPECT_EQ(o.status, 1);
        }
    }
    // A flipped byte in b.bsp's data, in a stored zip: its checksum fails.
    Bytes zip = MakeArchive(ArchiveKind::ZipStored, members);
    Bytes b = Small(29);
    auto at = std::search(zip.begin(), zip.end(), b.begin(), b.end());
    ASSERT_NE(at, zip.end());
    at[3000] ^= 0x40;
    Put(dir, "flip.zip", zip);
    Outcome o = RunScan({"--archives", "--format=jsonl", "flip.zip"}, dir.path);
    std::vector<std::string> lines = Lines(o.out);
    ASSERT_EQ(lines.size(), 2u) << o.out;
    EXPECT_EQ(lines[0], MemberRecord("flip.zip", "a.bsp", Small()));
    EXPECT_EQ(lines[1].find("{\"path\":\"flip.zip\",\"error\":\"flip.zip is damaged at entry 2 (b.bsp): "), 0u)
        << lines[1];
    EXPECT_EQ(o.status, 1);
}

// A zip with the member's compression method set in both its headers
// (at 8 in the local header, 10 in the central entry).
static Bytes WithMethod(Bytes zip, const std::string &member, uint8_t method)
{
    EXPECT_EQ(PatchZipMember(zip, member, [method](Bytes &z, size_t at, bool local) {
                  z[at + (local ? 8 : 10)] = method;
                  z[at + (local ? 9 : 11)] = 0;
              }),
              2);
    return zip;
}

// A member stored with a method libarchive does not read fails alone, kind
// archive; the members after it are checked.
TEST(Archives, MemberOfAMethodNotReadFailsAndTheOthersAreChecked)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    std::vector<Member> members = {{"a.bsp", Small()}, {"b.bsp", Small(29)}, {"c.bsp", Small()}};
    Put(dir, "m.zip", WithMethod(MakeArchive(ArchiveKind::ZipStored, members), "b.bsp", 6));
    for (const char *jobs : {"-j1", "-j2"}) {
        Outcome o = RunScan({jobs, "--archives", "--format=jsonl", "m.zip", "m.zip"}, dir.path);
        std::vector<std::string> lines = Lines(o.out);
        ASSERT_EQ(lines.size(), 6u) << o.out;
        for (size_t twice = 0; twice < 6; twice += 3) {
            EXPECT_EQ(lines[twice], MemberRecord("m.zip", "a.bsp", Small()));
            EXPECT_EQ(lines[twice + 1].find("{\"path\":\"m.zip\",\"member\":\"b.bsp\",\"error\":\"m.zip:b.bsp cannot be "
                                            "read: "),
                      0u)
                << lines[twice + 1];
            EXPECT_NE(lines[twice + 1].find("\"kind\":\"archive\"}"), std::string::npos) << lines[twice + 1];
            EXPECT_EQ(lines[twice + 2], MemberRecord("m.zip", "c.bsp", Small()));
        }
        EXPECT_EQ(o.status, 1);
    }
}

// An encrypted member fails as such; the others are checked. libarchive
// encrypts a whole archive (traditional zip encryption); a member of a
// plain archive is marked encrypted by its flag in both its headers.
TEST(Archives, EncryptedMemberFailsAndTheOthersAreChecked)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    Put(dir, "locked.zip", MakeArchive(ArchiveKind::ZipDeflated, {{"a.bsp", Small(), true}, {"b.bsp", Small(29), true}}));
    Outcome o = RunScan({"--archives", "--format=jsonl", "locked.zip"}, dir.path);
    EXPECT_EQ(o.out, MemberFailed("locked.zip", "a.bsp", "locked.zip:a.bsp is encrypted", "archive") +
                         MemberFailed("locked.zip", "b.bsp", "locked.zip:b.bsp is encrypted", "archive"));
    EXPECT_EQ(o.err, ErrLine("locked.zip:a.bsp", "locked.zip:a.bsp is encrypted") +
                         ErrLine("locked.zip:b.bsp", "locked.zip:b.bsp is encrypted"));
    EXPECT_EQ(o.status, 1);

    Bytes zip = MakeArchive(ArchiveKind::ZipStored, {{"a.bsp", Small()}, {"b.bsp", Small()}, {"c.bsp", Small(29)}});
    EXPECT_EQ(PatchZipMember(zip, "b.bsp", [](Bytes &z, size_t at, bool local) {
                  z[at + (local ? 6 : 8)] |= 1;  // general purpose flags, bit 0: encrypted
              }),
              2);
    Put(dir, "mixed.zip", zip);
    Outcome m = RunScan({"--archives", "--format=jsonl", "mixed.zip"}, dir.path);
    EXPECT_EQ(m.out, MemberRecord("mixed.zip", "a.bsp", Small()) +
                         MemberFailed("mixed.zip", "b.bsp", "mixed.zip:b.bsp is encrypted", "archive") +
                         MemberRecord("mixed.zip", "c.bsp", Small(29)));
    EXPECT_EQ(m.status, 1);
}

// Sizes: a member whose stored size is past the map limit fails as
// too-large without being inflated; one that inflates past its stored size
// fails there; the archive goes on after each.
TEST(Archives, StoredSizePastTheLimitAndAMemberThatInflatesPastItsSize)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    // A stored zip whose b.bsp says 4 GiB - 16 bytes in both its headers.
    Bytes b(100, 9);
    std::vector<Member> members = {{"a.bsp", Small()}, {"b.bsp", b}, {"c.bsp", Small(29)}};
    Bytes zip = MakeArchive(ArchiveKind::ZipStored, members);
    // b.bsp's uncompressed size in both its headers.
    auto patch = [](Bytes &z, uint32_t uncompressed) {
        return PatchZipMember(z, "b.bsp", [uncompressed](Bytes &bytes, size_t at, bool local) {
            for (int k = 0; k < 4; k++)
                bytes[at + (local ? 22 : 24) + k] = static_cast<uint8_t>(uncompressed >> (8 * k));
        });
    };
    ASSERT_EQ(patch(zip, 0xFFFFFFF0u), 2);
    Put(dir, "big.zip", zip);
    Outcome o = RunScan({"--archives", "--format=jsonl", "big.zip"}, dir.path);
    EXPECT_EQ(o.out, MemberRecord("big.zip", "a.bsp", Small()) +
                         MemberFailed("big.zip", "b.bsp",
                                      "LoadFile: big.zip:b.bsp is too large (4294967280 bytes, at most 2147483647)",
                                      "too-large") +
                         MemberRecord("big.zip", "c.bsp", Small(29)));
    EXPECT_EQ(o.status, 1);

    // A deflated b.bsp that says it holds 50 bytes and inflates to 8 MiB.
    std::vector<Member> bomb = {{"a.bsp", Small()}, {"b.bsp", Bytes(8 << 20, 0)}, {"c.bsp", Small(29)}};
    Bytes deflated = MakeArchive(ArchiveKind::ZipDeflated, bomb);
    ASSERT_EQ(patch(deflated, 50), 2);
    Put(dir, "bomb.zip", deflated);
    Outcome p = RunScan({"--archives", "--format=jsonl", "bomb.zip"}, dir.path);
    EXPECT_EQ(p.out, MemberRecord("bomb.zip", "a.bsp", Small()) +
                         MemberFailed("bomb.zip", "b.bsp", "bomb.zip:b.bsp inflates past its stored size (50 bytes)",
                                      "archive") +
                         MemberRecord("bomb.zip", "c.bsp", Small(29)));
    EXPECT_EQ(p.status, 1);
}

// Names that are hostile in an archive are only names: nothing is written
// anywhere, and each is escaped as a path is.
TEST(Archives, HostileMemberNamesAreOnlyNames)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    std::string longname = std::string(65000, 'n') + ".bsp";
    std::vector<Member> members = {
        {"../up.bsp", Small()}, {"/abs.bsp", Small()}, {"tab\there\n.bsp", Small()},
        {"bad\xff\xfe.bsp", Small()}, {longname, Small()},
    };
    Put(dir, "work/evil.tar", MakeArchive(ArchiveKind::Tar, members));
    Outcome o = RunScan({"--archives", "--format=jsonl", "evil.tar"}, dir / "work");
    EXPECT_EQ(o.out, MemberRecord("evil.tar", "../up.bsp", Small()) + MemberRecord("evil.tar", "/abs.bsp", Small()) +
                         MemberRecord("evil.tar", "tab\\there\\n.bsp", Small()) +
                         MemberRecord("evil.tar", "bad\xef\xbf\xbd\xef\xbf\xbd.bsp\",\"member_hex\":\"626164fffe2e627370",
                                      Small()) +
                         MemberRecord("evil.tar", longname, Small()));
    EXPECT_EQ(o.status, 0);
    Outcome r = RunScan({"--archives", "evil.tar"}, dir / "work");
    EXPECT_NE(r.out.find("evil.tar:tab\there\n.bsp\n"), std::string::npos);
    // Nothing but the archive, in the folder or above it.
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path))
        found.push_back(e.path().lexically_relative(dir.path).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"work", "work/evil.tar"}));
    // A failed member's name on standard error is quoted and escaped.
    std::vector<Member> bad = {{"x\x1b[2J.bsp", Bytes(10, 0)}};
    Put(dir, "work/esc.zip", MakeArchive(ArchiveKind::ZipStored, bad));
    Outcome e = RunScan({"--archives", "esc.zip"}, dir / "work");
    EXPECT_EQ(e.err, "lumpstat-scan: \"esc.zip:x\\x1b[2J.bsp\": LoadBSPFile: esc.zip:x\\x1b[2J.bsp is 10 bytes, too "
                     "short for a BSP header\n");
}

// A zip whose names are flagged as UTF-8 (general purpose bit 11, as zip
// writers set it for a name outside ASCII): each such member is read under
// its stored name.
TEST(Archives, MembersNamedInUtf8AreEachReported)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    std::vector<Member> members = {
        {"before.bsp", Small()}, {"caf\xc3\xa9.bsp", Small(29)}, {"\xe5\x9c\xb0\xe5\x9b\xb3.bsp", Small()},
        {"after.bsp", Small()},
    };
    Bytes zip = MakeArchive(ArchiveKind::ZipStored, members);
    // Each local header's flags at 6, each central entry's at 8.
    for (size_t at = 0; at + 10 <= zip.size(); at++) {
        if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 3 && zip[at + 3] == 4)
            zip[at + 7] |= 0x08;
        if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 1 && zip[at + 3] == 2)
            zip[at + 9] |= 0x08;
    }
    Put(dir, "work/u.zip", zip);
    Outcome o = RunScan({"--archives", "--format=jsonl", "u.zip"}, dir / "work");
    EXPECT_EQ(o.out, MemberRecord("u.zip", "before.bsp", Small()) + MemberRecord("u.zip", "caf\xc3\xa9.bsp", Small(29)) +
                         MemberRecord("u.zip", "\xe5\x9c\xb0\xe5\x9b\xb3.bsp", Small()) +
                         MemberRecord("u.zip", "after.bsp", Small()));
    EXPECT_EQ(o.status, 0);
}

// The progress line on a terminal while an archive next in order is read:
// its members are counted among the maps found as they are written, so the
// line never shows more maps done than found. Standard output is a pipe left
// unread for a while after the first records, so that the line is due while
// the archive is still being written out.
TEST(Archives, ProgressNeverShowsMoreDoneThanFound)
{
    if (!Built() || !ScanNative())
        GTEST_SKIP() << "needs archives and a pseudo-terminal";
    ScratchDir dir;
    std::vector<Member> members;
    members.reserve(3000);
    for (int i = 0; i < 3000; i++)
        members.push_back({"m" + std::to_string(10000 + i) + ".bsp", Small()});
    Put(dir, "work/big.zip", MakeArchive(ArchiveKind::ZipStored, members));
    for (const char *jobs : {"-j1", "-j2"}) {
        SCOPED_TRACE(jobs);
        int master, terminal;
        ASSERT_TRUE(OpenRawTerminal(master, terminal));
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = Launch(ScanWords({jobs, "--archives", "big.zip", "big.zip"}), dir / "work",
                           {{out[1], 1}, {terminal, 2}});
        close(terminal);
        close(out[1]);
        std::string shown, written;
        ReadUntilBothEnd(master, out[0], shown, written, 300000);
        EXPECT_EQ(WaitProgram(pid), 0);
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 6000 * 17);
        // Every "\rDONE/FOUND maps" the terminal was shown.
        int lines = 0;
        for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
            size_t from = at + 1;
            if (shown.compare(from, 3, "\033[K") == 0)
                from += 3;
            long done = 0, found = 0;
            if (sscanf(shown.c_str() + from, "%ld/%ld maps", &done, &found) != 2)
                continue;
            lines++;
            EXPECT_LE(done, found) << shown.substr(at, 40);
        }
        EXPECT_GT(lines, 0) << shown;
        EXPECT_NE(shown.find("lumpstat-scan: 6000 maps, 0 failed"), std::string::npos) << shown;
    }
}

// A zip of 100000 members: every member's record, in the archive's order,
// at one job and at four. Under a checker (valgrind), which makes each run
// fifty times as long, 10000.
TEST(Archives, ZipOfAHundredThousandMembers)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    Bytes tiny = Small();
    std::vector<Member> members;
    const int count = Wrapper().empty() ? 100000 : 10000;
    members.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "m%06d.bsp", i);
        members.push_back({name, tiny});
    }
    Put(dir, "many.zip", MakeArchive(ArchiveKind::ZipDeflated, members));
    std::string want;
    for (const Member &m : members)
        want += kSep + "many.zip:" + m.name + "\n" + kSmallReport + kSep;
    for (const char *jobs : {"-j1", "-j4"}) {
        Outcome o = RunScan({"--archives", "--check=count", jobs, "many.zip"}, dir.path);
        EXPECT_TRUE(o.out == want) << jobs << ": " << o.out.size() << " bytes";
        EXPECT_EQ(o.status, 0) << jobs;
    }
}

// Archives and maps mixed: the records come in the walk's order, byte for
// byte the same from one job to sixty-four.
TEST(Archives, OrderIsTheSameAtEveryJobCount)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    ScratchDir dir;
    for (int i = 0; i < 40; i++) {
        char name[32];
        snprintf(name, sizeof name, "maps/%02d", i);
        if (i % 3 == 0) {
            Put(dir, (std::string(name) + ".bsp"), Small(28 + i % 2));
            continue;
        }
        std::vector<Member> members;
        members.reserve(7);
        for (int k = 0; k < 1 + i % 7; k++)
            members.push_back({"m" + std::to_string(k) + ".bsp", k == 2 ? Bytes(50, 1) : Small(28 + k % 2)});
        const ArchiveFormat &kind = ArchiveFormats()[static_cast<size_t>(i) % ArchiveFormats().size()];
        Put(dir, (std::string(name) + kind.suffix), MakeArchive(kind.kind, members));
    }
    Put(dir, "maps/50.zip", Bytes(10, 'z'));
    Outcome first = RunScan({"--archives", "--format=jsonl", "-j1", "maps"}, dir.path);
    EXPECT_EQ(first.status, 1);
    EXPECT_GT(Lines(first.out).size(), 100u);
    for (const char *jobs : {"-j2", "-j3", "-j8", "-j64"}) {
        Outcome o = RunScan({"--archives", "--format=jsonl", jobs, "maps"}, dir.path);
        EXPECT_TRUE(o.out == first.out) << jobs;
        EXPECT_EQ(o.err, first.err) << jobs;
        EXPECT_EQ(o.status, 1) << jobs;
    }
}

// Each failure an archive gives has exactly one form of the manual page's
// table of kinds, whose kind is the record's: the archive's own failures,
// a member's, and a member too large, each named as the record names it.
TEST(Archives, EveryArchiveFailureIsOfOneFormOfTheManualPage)
{
    if (!Built())
        GTEST_SKIP() << "this scan reads no archives";
    const std::vector<KindRow> page = ReadKindTable(std::string(LUMPSTAT_SOURCE_DIR) + "/doc/lumpstat-scan.1");
    ScratchDir dir;
    Put(dir, "junk.zip", Bytes(300, 'x'));
    std::vector<Member> members = {{"a.bsp", Small()}, {"b.bsp", Small(29)}};
    Bytes tar = MakeArchive(ArchiveKind::Tar, members);
    tar.resize(tar.size() - 4000);  // into b.bsp's data
    Put(dir, "cut.tar", tar);
    Bytes gz = MakeArchive(ArchiveKind::TarGz, members);
    gz.resize(40);  // into the first header
    Put(dir, "cut.tar.gz", gz);
    Put(dir, "locked.zip", MakeArchive(ArchiveKind::ZipStored, {{"a.bsp", Small(), true}}));
    Bytes bomb = MakeArchive(ArchiveKind::ZipDeflated, {{"b.bsp", Bytes(1 << 20, 0)}});
    ASSERT_EQ(PatchZipMember(bomb, "b.bsp", [](Bytes &z, size_t at, bool local) {
                  z[at + (local ? 22 : 24)] = 50;
                  for (int k = 1; k < 4; k++)
                      z[at + (local ? 22 : 24) + k] = 0;
              }),
              2);
    Put(dir, "bomb.zip", bomb);
    Put(dir, "method.zip", WithMethod(MakeArchive(ArchiveKind::ZipStored, members), "b.bsp", 6));
    Outcome o = RunScan({"--archives", "--format=csv", "junk.zip", "cut.tar", "cut.tar.gz", "locked.zip", "bomb.zip",
                         "method.zip"},
                        dir.path);
    // Each failure line: lumpstat-scan: "NAME": MESSAGE.
    size_t seen = 0;
    for (const std::string &line : Lines(o.err)) {
        size_t close = line.find("\": ");
        ASSERT_NE(close, std::string::npos) << line;
        std::string name = line.substr(16, close - 16);
        std::string message = line.substr(close + 3, line.size() - close - 4);
        std::vector<const KindRow *> rows = RowsOf(page, message, name, false);
        ASSERT_EQ(rows.size(), 1u) << "forms of the manual page that \"" << message << "\" is of";
        EXPECT_EQ(rows[0]->kind, "archive") << message;
        EXPECT_NE(o.out.find("," + rows[0]->kind + ","), std::string::npos);
        seen++;
    }
    EXPECT_EQ(seen, 6u) << o.err;
    EXPECT_EQ(o.status, 1);
}

#endif
