// End-to-end tests of lumpstat-scan's walk: its order, folders swapped
// while the scan waits, trees deeper and wider than the descriptors the
// scan may open, entries of every kind, and the options that leave entries
// out (--exclude, --max-depth). Each case builds its files in a fresh
// scratch directory and compares the whole output, errors and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/lease.h"
#include "support/process.h"
#include "support/scan.h"
#include "support/shim.h"

using namespace std::string_literals;

namespace {


// The report records of a walk of folder, expected from its listings
// sorted as std::string sorts (bytes compared as unsigned), each folder
// taken at its place.
std::string ExpectedWalk(const ScratchDir &dir, const std::string &folder)
{
    std::string out;
    std::function<void(const std::string &)> walk = [&](const std::string &at) {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir / at))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            const std::string path = at + "/" + n;
            if (std::filesystem::is_directory(dir / path))
                walk(path);
            else
                out += ReportRecord(path);
        }
    };
    walk(folder);
    return out;
}

// Names that tie, one the start of another, at every length from 1 to 16
// bytes after a prefix shared by the whole folder of 0 to 8 bytes (so that
// the end of every sort key is met), as folders and maps mixed; and names
// that first differ at every byte from 1 to 16 after that prefix. Created
// in two shuffled orders, each walked as sorted.
TEST(WalkOrder, NamesThatTieOrFirstDifferAtEveryByte)
{
    const std::vector<std::string> differ = ScanNative() ? std::vector<std::string>{"A", "a", "0", "-", "\xc3\xa9", "\xff"}
                                                         : std::vector<std::string>{"A", "b", "0", "-"};
    std::vector<std::string> paths;
    for (int shared = 0; shared <= 8; shared++) {
        const std::string folder = "k" + std::to_string(shared) + "/";
        const std::string prefix(static_cast<size_t>(shared), 'p');
        for (int length = 1; length <= 16; length++) {
            // The stem's first byte is its own: each family ties only within.
            std::string stem = prefix + static_cast<char>('a' + length - 1) + std::string(static_cast<size_t>(length - 1), 'q');
            if (length % 2) {
                paths.push_back(folder + stem + "/in.bsp");
                paths.push_back(folder + stem + ".bsp/in.bsp");
                paths.push_back(folder + stem + ".bsp.bsp");
                paths.push_back(folder + stem + "_old/in.bsp");
            } else {
                paths.push_back(folder + stem + ".bsp");
                paths.push_back(folder + stem + ".bsp.bsp");
                paths.push_back(folder + stem + ".bsp.bsp.bsp");
                paths.push_back(folder + stem + ".bsp_/in.bsp");
            }
            const std::string same = prefix + "r" + std::string(static_cast<size_t>(length - 1), 's');
            for (size_t i = 0; i < differ.size(); i++)
                paths.push_back(folder + same + differ[i] + (i % 2 ? "t.bsp" : "/in.bsp"));
        }
    }
    for (unsigned seed : {1u, 2u}) {
        ScratchDir dir;
        std::vector<std::string> shuffled = paths;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
        for (std::string &p : shuffled)
            p = "t/" + p;
        MakePaths(dir, shuffled);
        const std::string expected = ExpectedWalk(dir, "t");
        const std::string one = ReportRecord("x");
        ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'),
                  std::count(one.begin(), one.end(), '\n') * static_cast<long>(paths.size()));
        Outcome o = RunScan({"t"}, dir.path);
        size_t at = std::mismatch(o.out.begin(), o.out.end(), expected.begin(), expected.end()).first - o.out.begin();
        size_t from = at > 300 ? at - 300 : 0;
        EXPECT_TRUE(o.out == expected) << "order " << seed << " differs at byte " << at << ":\n"
                                       << o.out.substr(from, 600) << "\nwhere it should be\n"
                                       << expected.substr(from, 600);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
    }
}

// A folder swapped after its parent was listed, while the scan (one job:
// the walk and the check in one process) waits on a leased map before it:
// the folder is never walked through a link, nor is another folder walked
// in its place; it is a failure record of its own name, and the walk goes
// on after it.
TEST(WalkSwap, FolderSwappedWhileTheScanWaitsIsAFailure)
{
    if (!ScanNative())
        GTEST_SKIP() << "leases and symbolic links are Linux objects";
    const struct {
        const char *title;
        std::function<void(const ScratchDir &)> swap;
        std::string reason;
    } cases[] = {
        {"a link to its own parent", [](const ScratchDir &d) { ASSERT_EQ(symlink(".", (d / "t/b").c_str()), 0); },
         "Not a directory"},
        {"a link out of the tree", [](const ScratchDir &d) { ASSERT_EQ(symlink("../elsewhere", (d / "t/b").c_str()), 0); },
         "Not a directory"},
        {"another folder", [](const ScratchDir &d) { MakePaths(d, {"t/b/m.bsp"}); }, "changed during the scan"},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        MakePaths(dir, {"t/a.bsp", "t/b/m.bsp", "t/c.bsp", "elsewhere/x.bsp"});
        LeaseHolder holder(dir / "t/a.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        Outcome o;
        std::thread scan([&] { o = RunScan({"-j1", "t"}, dir.path); });
        bool asked = holder.AskedBack(30000);
        if (asked) {
            ASSERT_EQ(rename((dir / "t/b").c_str(), (dir / "t/b.old").c_str()), 0);
            c.swap(dir);
        }
        holder.Release();
        scan.join();
        ASSERT_TRUE(asked) << c.title << ": the scan never opened the leased map";
        const std::string message = "Error opening t/b: " + c.reason;
        EXPECT_EQ(o.out, ReportRecord("t/a.bsp") + ReportFailed("t/b", message) + ReportRecord("t/c.bsp")) << c.title;
        EXPECT_EQ(o.err, ErrLine("t/b", message)) << c.title;
        EXPECT_EQ(o.status, 1) << c.title;
    }
}

// A tree deeper than the scan may open descriptors (1000 folders under a
// limit of 8 open files), with a map at every level after its folder, so
// that each level is reached again after the walk below it; and more
// folders side by side than descriptors. Every map is reported, in order,
// down to the lowest limit the manual page gives: 4 (one descriptor beyond
// the standard three), and 5 with the list read from a file.
TEST(WalkDescriptors, DeeperAndWiderThanTheDescriptorsAllowed)
{
    if (!ScanNative())
        GTEST_SKIP() << "no limit on open files to set";
    // Under a wrapper the limit would bind the wrapper, not the scan.
    const bool limited = Wrapper().empty();
    ScratchDir dir;
    std::string path = "deep";
    std::string deep;
    ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    std::vector<std::string> levels;
    for (int i = 0; i < 1000; i++) {
        path += "/d";
        ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
        WriteBytes(dir / (path + "/z.bsp"), Small());
        levels.push_back(path);
    }
    WriteBytes(dir / (path + "/deepest.bsp"), Small());
    deep = ReportRecord(path + "/deepest.bsp");
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        deep += ReportRecord(*level + "/z.bsp");
    std::string wide;
    for (int i = 0; i < 1100; i++) {
        char name[32];
        snprintf(name, sizeof name, "wide/f%04d/m.bsp", i);
        MakePaths(dir, {name});
        wide += ReportRecord(name);
    }
    const struct {
        const char *folder;
        const std::string &out;
        int files;
        bool list;  // the folder named in a list read from a file
    } trees[] = {{"deep", deep, 8, false}, {"wide", wide, 64, false}, {"deep", deep, 4, false},
                 {"wide", wide, 4, false}, {"deep", deep, 5, true},   {"wide", wide, 5, true}};
    // Descriptors this process leaves open to the programs it starts (a
    // test runner's own) count against the scan's limit: the lowest limits
    // are raised by as many.
    int inherited = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = atoi(entry.path().filename().c_str());
        int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0)
            inherited++;
    }
    for (const auto &tree : trees) {
        WriteBytes(dir / "list", Bytes(tree.folder, tree.folder + strlen(tree.folder) + 1));
        for (const char *jobs : {"-j1", "-j3"}) {
            const int files = tree.files + (tree.files <= 5 ? inherited : 0);
            const std::string limit = limited ? "ulimit -n " + std::to_string(files) + " && " : "";
            std::vector<std::string> args = {jobs, tree.list ? "--files0-from=list" : tree.folder};
            Outcome o = RunScanShell(limit + "exec $P \"$@\"", args, dir.path);
            SCOPED_TRACE(std::to_string(tree.files) + " open files" + (tree.list ? ", a list" : ""));
            EXPECT_TRUE(o.out == tree.out) << tree.folder << " " << jobs << ": " << o.out.size() << " bytes, not "
                                           << tree.out.size() << "; errors:\n"
                                           << o.err.substr(0, 500);
            EXPECT_EQ(o.err, "") << tree.folder << " " << jobs;
            EXPECT_EQ(o.status, 0) << tree.folder << " " << jobs;
        }
    }
    RunProgram("/bin/rm", {"-rf", "deep"}, dir.path);  // deeper than std::filesystem can remove
}

// Folders whose names start with dots are walked (only "." and ".." are
// left out), and a file named ".bsp" is a map. Links: a link to a map is
// a map, a link to a folder is never walked (named as a map, it is a
// failure), so no walk loops; a link that leads nowhere named as a map is
// a failure, as is a FIFO, which is never opened.
TEST(WalkEntries, DotFoldersLinksAndOtherFiles)
{
    ScratchDir dir;
    MakePaths(dir, {"t/.x/d.BSP", "t/..z/e.bsp", "t/.bsp", "t/a.bsp", "t/sub/b.bsp", "t/notes/"});
    std::string out = ReportRecord("t/..z/e.bsp") + ReportRecord("t/.bsp") + ReportRecord("t/.x/d.BSP") +
                      ReportRecord("t/a.bsp");
    // Made here, the links are what the Windows build meets under wine too:
    // a link to a folder is a folder with a reparse point there. The system
    // there lists no link that leads nowhere, which then has no record.
    ASSERT_EQ(symlink("a.bsp", (dir / "t/link.bsp").c_str()), 0);
    ASSERT_EQ(symlink(".", (dir / "t/loop").c_str()), 0);
    ASSERT_EQ(symlink("..", (dir / "t/up").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "t/dirlink.bsp").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "t/dangling.bsp").c_str()), 0);
    const std::string dangling = "Error opening t/dangling.bsp: No such file or directory";
    const std::string dirlink = "LoadFile: t/dirlink.bsp is not a regular file";
    const std::string fifo = "LoadFile: t/fifo.bsp is not a regular file";
    std::string err;
    if (ScanNative()) {
        ASSERT_EQ(mkfifo((dir / "t/fifo.bsp").c_str(), 0644), 0);
        out += ReportFailed("t/dangling.bsp", dangling) + ReportFailed("t/dirlink.bsp", dirlink) +
               ReportFailed("t/fifo.bsp", fifo);
        err = ErrLine("t/dangling.bsp", dangling) + ErrLine("t/dirlink.bsp", dirlink) + ErrLine("t/fifo.bsp", fifo);
    } else {
        out += ReportFailed("t/dirlink.bsp", dirlink);
        err = ErrLine("t/dirlink.bsp", dirlink);
    }
    out += ReportRecord("t/link.bsp");
    out += ReportRecord("t/sub/b.bsp");
    for (const char *jobs : {"-j1", "-j2"}) {
        Outcome o = RunScan({jobs, "t"}, dir.path);
        EXPECT_EQ(o.out, out) << jobs;
        EXPECT_EQ(o.err, err) << jobs;
        EXPECT_EQ(o.status, err.empty() ? 0 : 1) << jobs;
    }
}

// A folder named on the command line or in the list that cannot be opened
// is a failure record under its own name, as named.
TEST(WalkEntries, NamedFolderThatCannotBeOpened)
{
    if (!ScanNative())
        GTEST_SKIP() << "POSIX permissions";
    ScratchDir dir;
    MakePaths(dir, {"locked/in.bsp", "a.bsp"});
    WriteBytes(dir / "list", Bytes{'l', 'o', 'c', 'k', 'e', 'd', '/', 0});
    chmod(dir.path.c_str(), 0755);
    chmod((dir / "list").c_str(), 0644);
    chmod((dir / "locked").c_str(), 0);
    Outcome named = RunScanUnprivileged({"locked", "a.bsp", "locked/"}, dir.path);
    Outcome listed = RunScanUnprivileged({"--files0-from=list"}, dir.path);
    chmod((dir / "locked").c_str(), 0755);
    if (named.status == 125 || !Wrapper().empty())
        GTEST_SKIP() << "cannot run the scan as an unprivileged user";
    if (named.out.find("in.bsp") != std::string::npos)
        GTEST_SKIP() << "permissions are not enforced for this user";
    const std::string locked = "Error opening locked: Permission denied";
    const std::string slash = "Error opening locked/: Permission denied";
    EXPECT_EQ(named.out, ReportFailed("locked", locked) + ReportRecord("a.bsp") + ReportFailed("locked/", slash));
    EXPECT_EQ(named.err, ErrLine("locked", locked) + ErrLine("locked/", slash));
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(listed.out, ReportFailed("locked/", slash));
    EXPECT_EQ(listed.err, ErrLine("locked/", slash));
    EXPECT_EQ(listed.status, 1);
}

// ---- --exclude and --max-depth ---------------------------------------------------

struct LeaveOutCase {
    std::vector<std::string> args;
    std::vector<std::string> reported;  // the maps reported, in order
};

void PrintTo(const LeaveOutCase &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << a << " ";
}

class LeaveOut : public testing::TestWithParam<LeaveOutCase> {};

// An entry of a walk whose own name matches an --exclude glob is left out,
// at any depth, a folder with all it holds; names given to the scan never
// are. Entries more than --max-depth levels below a named folder are left
// out; named maps are always checked.
TEST_P(LeaveOut, OnlyTheEntriesLeftOut)
{
    const LeaveOutCase &c = GetParam();
    ScratchDir dir;
    MakePaths(dir, {"maps/a.bsp", "maps/skip.bsp", "maps/A.BSP", "maps/sub/b.bsp", "maps/sub/skip.bsp",
               "maps/sub/deeper/c.bsp", "maps/old/x.bsp", "maps/.git/y.bsp"});
    WriteBytes(dir / "list", Bytes{'m', 'a', 'p', 's', '/', 's', 'k', 'i', 'p', '.', 'b', 's', 'p', 0, 'm', 'a', 'p', 's', 0});
    std::string out;
    for (const std::string &m : c.reported)
        out += ReportRecord(m);
    Outcome o = RunScan(c.args, dir.path);
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

const std::vector<std::string> kAll = {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp",
                                       "maps/skip.bsp", "maps/sub/b.bsp", "maps/sub/deeper/c.bsp",
                                       "maps/sub/skip.bsp"};

INSTANTIATE_TEST_SUITE_P(
    Walk, LeaveOut,
    testing::Values(
        LeaveOutCase{{"maps"}, kAll},
        LeaveOutCase{{"--exclude=skip.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/sub/b.bsp",
                      "maps/sub/deeper/c.bsp"}},
        LeaveOutCase{{"--exclude", "old", "--exclude=.*", "maps"},
                     {"maps/A.BSP", "maps/a.bsp", "maps/skip.bsp", "maps/sub/b.bsp", "maps/sub/deeper/c.bsp",
                      "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--exclude=s*", "maps"}, {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp"}},
        LeaveOutCase{{"--exclude=*.bsp", "maps"}, {"maps/A.BSP"}},
        LeaveOutCase{{"--exclude=[ab].bsp", "--exclude=?.BSP", "maps"},
                     {"maps/.git/y.bsp", "maps/old/x.bsp", "maps/skip.bsp", "maps/sub/deeper/c.bsp",
                      "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--exclude=*", "maps"}, {}},
        LeaveOutCase{{"--exclude=maps", "--exclude=skip.bsp", "maps", "maps/skip.bsp"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/sub/b.bsp",
                      "maps/sub/deeper/c.bsp", "maps/skip.bsp"}},
        LeaveOutCase{{"--exclude=skip.bsp", "--exclude=sub", "--files0-from=list"},
                     {"maps/skip.bsp", "maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp"}},
        LeaveOutCase{{"--max-depth=0", "maps"}, {}},
        LeaveOutCase{{"--max-depth=0", "maps/a.bsp", "maps", "maps/sub/b.bsp"}, {"maps/a.bsp", "maps/sub/b.bsp"}},
        LeaveOutCase{{"--max-depth=1", "maps"}, {"maps/A.BSP", "maps/a.bsp", "maps/skip.bsp"}},
        LeaveOutCase{{"--max-depth", "1", "maps/sub"}, {"maps/sub/b.bsp", "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--max-depth=2", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp",
                      "maps/sub/b.bsp", "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--max-depth=3", "maps"}, kAll},
        LeaveOutCase{{"--max-depth=2", "--max-depth=003", "maps"}, kAll},
        LeaveOutCase{{"--max-depth=99999999999999999999", "maps"}, kAll},
        LeaveOutCase{{"--max-depth=1", "--exclude=a.bsp", "--files0-from=list"},
                     {"maps/skip.bsp", "maps/A.BSP", "maps/skip.bsp"}},
        // A pattern with a '/' is matched against the path below the folder
        // named, from its start: '*' within one name, "**" any number of them.
        LeaveOutCase{{"--exclude=sub/skip.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp",
                      "maps/sub/b.bsp", "maps/sub/deeper/c.bsp"}},
        LeaveOutCase{{"--exclude=/skip.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/sub/b.bsp",
                      "maps/sub/deeper/c.bsp", "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--exclude=*/skip.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp",
                      "maps/sub/b.bsp", "maps/sub/deeper/c.bsp"}},
        LeaveOutCase{{"--exclude=**/skip.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/sub/b.bsp",
                      "maps/sub/deeper/c.bsp"}},
        LeaveOutCase{{"--exclude=*/*/*.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp",
                      "maps/sub/b.bsp", "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--exclude=sub/**", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp"}},
        LeaveOutCase{{"--exclude=sub/deeper/", "--exclude=**/.git", "maps"},
                     {"maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp", "maps/sub/b.bsp",
                      "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--exclude=sub/**/*.bsp", "maps"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp"}},
        LeaveOutCase{{"--exclude=maps/sub", "--exclude=maps/*.bsp", "maps"}, kAll},
        LeaveOutCase{{"--exclude=sub/b", "--exclude=su/b.bsp", "--exclude=deeper/c.bsp", "maps"}, kAll},
        LeaveOutCase{{"--exclude=/skip.bsp", "--files0-from=list"},
                     {"maps/skip.bsp", "maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp",
                      "maps/sub/b.bsp", "maps/sub/deeper/c.bsp", "maps/sub/skip.bsp"}},
        LeaveOutCase{{"--exclude=maps/sub", "--exclude=maps/.git", "."},
                     {"./maps/A.BSP", "./maps/a.bsp", "./maps/old/x.bsp", "./maps/skip.bsp"}},
        LeaveOutCase{{"--exclude=maps/sub", "--exclude=maps/.git"},
                     {"./maps/A.BSP", "./maps/a.bsp", "./maps/old/x.bsp", "./maps/skip.bsp"}},
        LeaveOutCase{{"--exclude=sub/*", "maps/", "maps/sub"},
                     {"maps/.git/y.bsp", "maps/A.BSP", "maps/a.bsp", "maps/old/x.bsp", "maps/skip.bsp",
                      "maps/sub/b.bsp", "maps/sub/deeper/c.bsp", "maps/sub/skip.bsp"}}));

// A range in an --exclude glob holds both its ends and what lies between,
// nothing beside them, on every host: on Windows the scan's own matcher
// reads it (run there under wine), elsewhere the host's fnmatch.
TEST(LeaveOutRanges, RangeHoldsItsEndsAndWhatLiesBetween)
{
    ScratchDir dir;
    MakePaths(dir, {"m/`x.bsp", "m/ax.bsp", "m/bx.bsp", "m/cx.bsp", "m/dx.bsp", "m/bx/in.bsp"});
    const struct {
        const char *pattern;
        std::vector<std::string> reported;
    } cases[] = {
        {"[a-c]x.bsp", {"m/`x.bsp", "m/bx/in.bsp", "m/dx.bsp"}},
        {"[b-b]x.bsp", {"m/`x.bsp", "m/ax.bsp", "m/bx/in.bsp", "m/cx.bsp", "m/dx.bsp"}},
        {"[!a-c]x.bsp", {"m/ax.bsp", "m/bx/in.bsp", "m/bx.bsp", "m/cx.bsp"}},
        {"[a-c]x", {"m/`x.bsp", "m/ax.bsp", "m/bx.bsp", "m/cx.bsp", "m/dx.bsp"}},
    };
    for (const auto &c : cases) {
        std::string out;
        for (const std::string &m : c.reported)
            out += ReportRecord(m);
        Outcome o = RunScan({std::string("--exclude=") + c.pattern, "m"}, dir.path);
        EXPECT_EQ(o.out, out) << c.pattern;
        EXPECT_EQ(o.err, "") << c.pattern;
        EXPECT_EQ(o.status, 0) << c.pattern;
    }
}

// A bad --max-depth value, or either option without one, is a usage error.
TEST(LeaveOutOptions, BadValues)
{
    ScratchDir dir;
    MakePaths(dir, {"a.bsp"});
    const struct {
        std::vector<std::string> args;
        std::string message;
    } bad[] = {
        {{"--max-depth=", "a.bsp"}, "invalid value '' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth=-1", "a.bsp"}, "invalid value '-1' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth=+1", "a.bsp"}, "invalid value '+1' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth=1.5", "a.bsp"}, "invalid value '1.5' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth= 1", "a.bsp"}, "invalid value ' 1' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth=x", "a.bsp"}, "invalid value 'x' for --max-depth: a number of levels, 0 or more"},
        {{"a.bsp", "--max-depth"}, "option '--max-depth' requires an argument"},
        {{"a.bsp", "--exclude"}, "option '--exclude' requires an argument"},
    };
    for (const auto &b : bad) {
        Outcome o = RunScan(b.args, dir.path);
        EXPECT_EQ(o.out, "") << b.message;
        EXPECT_EQ(o.err, "lumpstat-scan: " + b.message + "\n" + kTryHelp);
        EXPECT_EQ(o.status, 2) << b.message;
    }
}

// ---- Names that are not the usual ones ---------------------------------------------

// Beneath a subtree deeper than the folders the walk holds open, the walk
// comes back up and goes on with the next folder beside it.
TEST(WalkDescriptors, NextFolderAfterADeepSubtree)
{
    ScratchDir dir;
    std::string path = "tree/a";
    for (int i = 0; i < 40; i++)
        path += "/d";
    MakePaths(dir, {path + "/m.bsp", "tree/b/m.bsp", "tree/c.bsp"});
    const std::string expected = ReportRecord(path + "/m.bsp") + ReportRecord("tree/b/m.bsp") + ReportRecord("tree/c.bsp");
    for (const char *jobs : {"-j1", "-j3"}) {
        Outcome o = RunScan({jobs, "tree"}, dir.path);
        EXPECT_EQ(o.out, expected) << jobs;
        EXPECT_EQ(o.err, "") << jobs;
        EXPECT_EQ(o.status, 0) << jobs;
    }
}

// An empty argument and a name in the list longer than 64 KiB are names of
// files that cannot be opened: each a failure record, the maps beside them
// checked, status 1.
TEST(WalkEntries, EmptyArgumentAndAListNameOfMoreThan64KiB)
{
    ScratchDir dir;
    MakePaths(dir, {"a.bsp"});
    const std::string a = JsonRecord("a.bsp", Small());
    Outcome o = RunScan({"--format=jsonl", "", "a.bsp"}, dir.path);
    EXPECT_EQ(o.out.rfind("{\"path\":\"\",\"error\":\"", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\"kind\":\"open\"}\n" + a), std::string::npos) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2);
    EXPECT_EQ(o.err.rfind("lumpstat-scan: \"\": ", 0), 0u) << o.err;
    EXPECT_EQ(o.status, 1);

    const std::string longname = std::string(70000, 'n') + ".bsp";
    Bytes list(longname.begin(), longname.end());
    list.push_back(0);
    list.insert(list.end(), {'a', '.', 'b', 's', 'p', 0});
    WriteBytes(dir / "list", list);
    for (const char *jobs : {"-j1", "-j2"}) {
        Outcome l = RunScan({jobs, "--format=jsonl", "--files0-from=list"}, dir.path);
        const std::string head = "{\"path\":\"" + longname + "\",\"error\":\"";
        EXPECT_EQ(l.out.compare(0, head.size(), head), 0) << jobs;
        // The reason is the host's own: this system's where the scan runs here.
        if (ScanNative()) {
            EXPECT_NE(l.out.find(strerror(ENAMETOOLONG)), std::string::npos) << jobs;
        }
        EXPECT_EQ(l.out.substr(l.out.size() - a.size()), a) << jobs;
        EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 2) << jobs;
        EXPECT_EQ(l.status, 1) << jobs;
    }
}

// ---- Listings that fail or change --------------------------------------------------

// A listing whose reading fails part way (the shim fails the read after the
// entry named) is a failure record for the folder: none of the entries it
// gave before is walked as if the folder ended there, and the walk goes on
// after it, at one job and at three, whichever entry the system gave first.
TEST(WalkListings, ReadingThatFailsPartWayIsTheFoldersFailure)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "needs the shim preloaded into the scan";
    ScratchDir dir;
    MakePaths(dir, {"maps/a.bsp", "maps/sub/m1.bsp", "maps/sub/m2.bsp", "maps/sub/m3.bsp", "maps/z.bsp"});
    const std::string message = "Error reading maps/sub: "s + strerror(EIO);
    const std::string want = ReportRecord("maps/a.bsp") + ReportFailed("maps/sub", message) + ReportRecord("maps/z.bsp");
    for (const char *after : {"m1.bsp", "m2.bsp", "m3.bsp"}) {
        ShimSettings shim{{"LUMPSTAT_SHIM_READDIR_FAILS", after}};
        for (const char *jobs : {"-j1", "-j3"}) {
            Outcome o = RunScan({jobs, "maps"}, dir.path);
            EXPECT_EQ(o.out, want) << after << " " << jobs;
            EXPECT_EQ(o.err, ErrLine("maps/sub", message)) << after << " " << jobs;
            EXPECT_EQ(o.status, 1) << after << " " << jobs;
        }
    }
}

// An entry that a listing gives without its type, gone before the walk's
// look at it (the shim removes it as the listing gives it): a file or a
// folder not named as a map makes no record at all, and one named as a map
// is a failure to open it, as a map gone before its open is; the entries
// beside it are walked.
TEST(WalkListings, EntryGoneBetweenATypelessListingAndItsLook)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "needs the shim preloaded into the scan";
    const std::string a = ReportRecord("maps/a.bsp"), rest = ReportRecord("maps/sub/m.bsp") + ReportRecord("maps/z.bsp");
    const std::string goneMessage = "Error opening maps/gone.bsp: "s + strerror(ENOENT);
    const struct {
        const char *gone;
        std::string out, err;
        int status;
    } cases[] = {
        {"notes.txt", a + ReportRecord("maps/gone.bsp") + rest, "", 0},
        {"empty", a + ReportRecord("maps/gone.bsp") + rest, "", 0},
        {"gone.bsp", a + ReportFailed("maps/gone.bsp", goneMessage) + rest, ErrLine("maps/gone.bsp", goneMessage), 1},
    };
    for (const auto &c : cases) {
        for (const char *jobs : {"-j1", "-j2"}) {
            ScratchDir dir;
            MakePaths(dir, {"maps/a.bsp", "maps/empty/", "maps/gone.bsp", "maps/sub/m.bsp", "maps/z.bsp"});
            WriteBytes(dir / "maps/notes.txt", Small());
            ShimSettings shim{{"LUMPSTAT_SHIM_GONE", c.gone}};
            Outcome o = RunScan({jobs, "maps"}, dir.path);
            EXPECT_FALSE(std::filesystem::exists(dir / ("maps/"s + c.gone))) << c.gone << ": the shim removed nothing";
            EXPECT_EQ(o.out, c.out) << c.gone << " " << jobs;
            EXPECT_EQ(o.err, c.err) << c.gone << " " << jobs;
            EXPECT_EQ(o.status, c.status) << c.gone << " " << jobs;
        }
    }
}

// A file system mounted on a folder inside the walked tree (its own device;
// in a private mount namespace of the scan's own, skipped where the system
// allows none) is walked as the folder: the maps of the mounted file
// system, never those of the folder it covers, in order among the rest, at
// every number of jobs.
TEST(WalkEntries, MountPointInsideTheTree)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs mount namespaces";
    ScratchDir dir;
    MakePaths(dir, {"t/a.bsp", "t/sub/covered.bsp", "t/z.bsp"});
    WriteBytes(dir / "other.bsp", Small(29));
    const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
    const std::string mount =
        "mount --make-rprivate / && mount -t tmpfs lumpstat t/sub && mkdir t/sub/deeper && "
        "cp other.bsp t/sub/b.bsp && cp other.bsp t/sub/deeper/c.bsp";
    Outcome probe = RunProgram("/bin/sh", {"-c", unshare + " sh -c '" + mount + "'"}, dir.path);
    if (probe.status != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    const std::string want = JsonRecord("t/a.bsp", Small()) + JsonRecord("t/sub/b.bsp", Small(29)) +
                             JsonRecord("t/sub/deeper/c.bsp", Small(29)) + JsonRecord("t/z.bsp", Small());
    for (const char *jobs : {"-j1", "-j2", "-j4"}) {
        Outcome o = RunScanShell("exec " + unshare + " sh -c '" + mount + " && exec \"$@\"' sh $P " + jobs +
                                     " --format=jsonl t",
                                 {}, dir.path);
        EXPECT_EQ(o.out, want) << jobs;
        EXPECT_EQ(o.err, "") << jobs;
        EXPECT_EQ(o.status, 0) << jobs;
    }
}

}  // namespace
