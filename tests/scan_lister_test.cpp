// End-to-end tests of the lister, the process a scan with workers forks to
// list and sort the folders its walk enters: the records, failure lines and
// status are those of a scan of one job, on trees of every shape, with a
// folder swapped before its listing, with the lister ended part way and
// with no lister at all. Each case builds its files in a fresh scratch
// directory and compares the whole output, errors and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifdef LUMPSTAT_ARCHIVES
#include "support/archives.h"
#endif
#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/process.h"
#include "support/scan.h"
#include "support/shim.h"

using namespace std::string_literals;

namespace {


// A tree deeper and wider than the listings the lister lists ahead: a chain
// of 24 folders with a map before and after each level's folder, and 20
// folders side by side at the top, each with maps and two folders of its
// own, one of them empty.
void MakeDeepAndWide(const ScratchDir &dir)
{
    std::string at = "t";
    std::vector<std::string> paths;
    for (int level = 0; level < 24; level++) {
        paths.push_back(at + "/a.bsp");
        paths.push_back(at + "/z.bsp");
        at += "/m" + std::to_string(level);
    }
    paths.push_back(at + "/bottom.bsp");
    for (int i = 0; i < 20; i++) {
        std::string side = "t/s" + std::to_string(100 + i);
        paths.push_back(side + "/one.bsp");
        paths.push_back(side + "/in/two.bsp");
        paths.push_back(side + "/empty/");
        paths.push_back(side + "/three.BSP");
    }
    MakePaths(dir, paths);
}

// The scan's test build, whose lister can be made to end or be refused.
Outcome RunSeam(const std::vector<std::string> &args, const std::string &cwd)
{
    return RunProgram(LUMPSTAT_SCAN_SEAM, ScanArgs(args), cwd, Wrapper());
}

// Makes a folder whose path from the scratch directory is longer than
// PATH_MAX, by folders of 200-byte names made one inside another, with a map
// at every level: "t/" and then the levels. Returns the number of levels.
int MakeLongerThanPathMax(const ScratchDir &dir)
{
    const std::string name(200, 'n');
    int at = open((dir / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return 0;
    int levels = 0;
    for (size_t length = 2; length < PATH_MAX + 400; length += name.size() + 1) {
        int map = openat(at, "m.bsp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        Bytes bytes = Small();
        bool written = map >= 0 && write(map, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (map >= 0)
            close(map);
        int next = written && mkdirat(at, name.c_str(), 0755) == 0 ? openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(at);
        if (next < 0)
            return 0;
        at = next;
        levels++;
    }
    close(at);
    return levels;
}

// Makes, under "t", folders of 200-byte names one inside another up to
// two folders side by side whose paths from the scratch directory are
// PATH_MAX - 1 bytes (walked, though its map's own path is too long) and
// PATH_MAX bytes (refused), and a map beside them. False where it cannot.
bool MakeFoldersAtPathMax(const ScratchDir &dir)
{
    const std::string name(200, 'n');
    int at = open((dir / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t length = 1;  // "t"
    while (at >= 0 && PATH_MAX - 1 - (length + 1) > 254) {
        int next = mkdirat(at, name.c_str(), 0755) == 0 ? openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(at);
        at = next;
        length += 1 + name.size();
    }
    if (at < 0)
        return false;
    size_t below = PATH_MAX - 1 - (length + 1);
    const std::string walked(below, 'a'), refused(below + 1, 'b');
    Bytes bytes = Small();
    bool made = mkdirat(at, walked.c_str(), 0755) == 0 && mkdirat(at, refused.c_str(), 0755) == 0;
    for (const std::string &map : {walked + "/m.bsp", refused + "/m.bsp", "z.bsp"s}) {
        int fd = made ? openat(at, map.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
        made = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            close(fd);
    }
    close(at);
    return made;
}

// The same trees walked by one job and by four (the first also by 2 and
// 15): the same records, failure lines and status, byte for byte, whatever
// lists the folders.
TEST(Lister, SameOutputAsOneJob)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers, so no lister, where there is no fork";
    const struct {
        const char *title;
        std::function<void(const ScratchDir &)> make;
        std::vector<std::string> args;
    } cases[] = {
        {"deeper and wider than the listings ahead", MakeDeepAndWide, {"t"}},
        {"empty folders, and a folder of folders only",
         [](const ScratchDir &d) { MakePaths(d, {"t/e1/", "t/e2/e3/", "t/f/g/h/", "t/f/g/x.bsp", "t/y.bsp"}); },
         {"t"}},
        {"links: a folder's (not walked), a map's, a broken one, a FIFO",
         [](const ScratchDir &d) {
             MakePaths(d, {"t/real/m.bsp", "t/sub/n.bsp", "elsewhere/o.bsp"});
             ASSERT_EQ(symlink("../elsewhere", (d / "t/sub/folderlink").c_str()), 0);
             ASSERT_EQ(symlink("../real/m.bsp", (d / "t/sub/maplink.bsp").c_str()), 0);
             ASSERT_EQ(symlink("nowhere.bsp", (d / "t/sub/broken.bsp").c_str()), 0);
             ASSERT_EQ(mkfifo((d / "t/sub/pipe.bsp").c_str(), 0644), 0);
         },
         {"t"}},
        {"--exclude by name and by path", MakeDeepAndWide, {"--exclude=m5", "--exclude=s10?/in", "t"}},
        {"--max-depth 2", MakeDeepAndWide, {"--max-depth=2", "t"}},
        {"--max-depth 1", MakeDeepAndWide, {"--max-depth=1", "t"}},
        {"--max-depth 5", MakeDeepAndWide, {"--max-depth=5", "t", "t/s100"}},
        {"named folders, maps and trailing slashes", MakeDeepAndWide, {"t/s101/", "t/m0/m1", "t/a.bsp", "t/s102"}},
        {"folders of PATH_MAX - 1 and PATH_MAX bytes",
         [](const ScratchDir &d) {
             MakePaths(d, {"t/first.bsp"});
             ASSERT_TRUE(MakeFoldersAtPathMax(d));
         },
         {"t"}},
        {"a path of PATH_MAX bytes or more",
         [](const ScratchDir &d) {
             MakePaths(d, {"t/first.bsp"});
             ASSERT_GT(MakeLongerThanPathMax(d), 0);
         },
         {"t"}},
#ifdef LUMPSTAT_ARCHIVES
        {"archives in folders",
         [](const ScratchDir &d) {
             MakePaths(d, {"t/a/m.bsp", "t/b/"});
             WriteBytes(d / "t/a/maps.zip",
                        MakeArchive(ArchiveKind::ZipStored, {{"in/x.bsp", Small()}, {"y.bsp", Small()}}));
             WriteBytes(d / "t/b/c.tar", MakeArchive(ArchiveKind::Tar, {{"z.bsp", Small()}}));
         },
         {"--archives", "t"}},
#endif
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        c.make(dir);
        std::vector<std::string> one = {"-j1"};
        one.insert(one.end(), c.args.begin(), c.args.end());
        Outcome want = RunScan(one, dir.path);
        EXPECT_NE(want.out, "") << c.title;
        // Every tree at four jobs; the first, deepest and widest, at two and 15 too.
        std::vector<std::string> counts = {"-j4"};
        if (&c == &cases[0])
            counts = {"-j2", "-j4", "-j15"};
        for (const std::string &jobs : counts) {
            std::vector<std::string> args = {jobs};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Outcome o = RunScan(args, dir.path);
            EXPECT_EQ(o.out, want.out) << c.title << " " << jobs;
            EXPECT_EQ(o.err, want.err) << c.title << " " << jobs;
            EXPECT_EQ(o.status, want.status) << c.title << " " << jobs;
        }
    }
}

// The deep tree's records, spelled out, at one job and at four: the
// comparisons above stand on a walk known to be right.
TEST(Lister, DeepTreeInItsOrder)
{
    ScratchDir dir;
    MakeDeepAndWide(dir);
    std::vector<std::string> levels = {"t"};
    for (int level = 0; level < 24; level++)
        levels.push_back(levels.back() + "/m" + std::to_string(level));
    std::string want;
    for (size_t i = 0; i < 24; i++)
        want += ReportRecord(levels[i] + "/a.bsp");
    want += ReportRecord(levels[24] + "/bottom.bsp");
    for (size_t i = 24; i-- > 1;)
        want += ReportRecord(levels[i] + "/z.bsp");
    for (int i = 0; i < 20; i++) {
        std::string side = "t/s" + std::to_string(100 + i);
        want += ReportRecord(side + "/in/two.bsp") + ReportRecord(side + "/one.bsp") + ReportRecord(side + "/three.BSP");
    }
    want += ReportRecord("t/z.bsp");
    for (const char *jobs : {"-j1", "-j4"}) {
        Outcome o = RunScan({jobs, "t"}, dir.path);
        EXPECT_EQ(o.out, want) << jobs;
        EXPECT_EQ(o.err, "") << jobs;
        EXPECT_EQ(o.status, 0) << jobs;
    }
}

// An unreadable folder inside the tree, and one inside a folder the lister
// lists: the same failures at every job count.
TEST(Lister, UnreadableFolders)
{
    if (!ScanNative())
        GTEST_SKIP() << "POSIX permissions";
    ScratchDir dir;
    MakePaths(dir, {"t/a.bsp", "t/locked/in.bsp", "t/sub/deeper/locked/in.bsp", "t/sub/deeper/m.bsp", "t/z.bsp"});
    chmod(dir.path.c_str(), 0755);
    chmod((dir / "t/locked").c_str(), 0);
    chmod((dir / "t/sub/deeper/locked").c_str(), 0);
    Outcome one = RunScanUnprivileged({"-j1", "t"}, dir.path);
    Outcome four = RunScanUnprivileged({"-j4", "t"}, dir.path);
    chmod((dir / "t/locked").c_str(), 0755);
    chmod((dir / "t/sub/deeper/locked").c_str(), 0755);
    if (one.status == 125 || !Wrapper().empty())
        GTEST_SKIP() << "cannot run the scan as an unprivileged user";
    if (one.out.find("in.bsp") != std::string::npos)
        GTEST_SKIP() << "permissions are not enforced for this user";
    const std::string top = "Error opening t/locked: "s + strerror(EACCES);
    const std::string below = "Error opening t/sub/deeper/locked: "s + strerror(EACCES);
    EXPECT_EQ(one.out, ReportRecord("t/a.bsp") + ReportFailed("t/locked", top) + ReportFailed("t/sub/deeper/locked", below) +
                           ReportRecord("t/sub/deeper/m.bsp") + ReportRecord("t/z.bsp"));
    EXPECT_EQ(one.err, ErrLine("t/locked", top) + ErrLine("t/sub/deeper/locked", below));
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.err, one.err);
    EXPECT_EQ(four.status, one.status);
}

// A folder swapped for another between its parent's listing and its own
// (the shim renames the other over it just before its open, whichever
// process opens it): "changed during the scan" at every job count, and the
// folders after it walked.
TEST(Lister, FolderSwappedBeforeItsListing)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "needs the shim preloaded into the scan";
    for (const char *jobs : {"-j1", "-j2", "-j4"}) {
        ScratchDir dir;
        MakePaths(dir, {"t/a.bsp", "t/sub/b/", "t/sub/c/m.bsp", "t/z.bsp", "other/x.bsp"});
        ShimSettings shim{{"LUMPSTAT_SHIM_NAME", "b"}, {"LUMPSTAT_SHIM_SWAP", dir / "other"}};
        Outcome o = RunScan({jobs, "t"}, dir.path);
        const std::string message = "Error opening t/sub/b: changed during the scan";
        EXPECT_EQ(o.out, ReportRecord("t/a.bsp") + ReportFailed("t/sub/b", message) + ReportRecord("t/sub/c/m.bsp") +
                             ReportRecord("t/z.bsp"))
            << jobs;
        EXPECT_EQ(o.err, ErrLine("t/sub/b", message)) << jobs;
        EXPECT_EQ(o.status, 1) << jobs;
        EXPECT_TRUE(std::filesystem::exists(dir / "t/sub/b/x.bsp")) << jobs << ": the swap was made";
    }
}

// The lister ended part way (the test build's lister ends after its first N
// listings, N from 0 to past the folders ahead) or never started (refused):
// the walk lists the rest itself, and every map has its record, once, in
// order, with the status of a scan of one job.
TEST(Lister, EndedOrRefusedTheWalkListsTheRest)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers, so no lister, where there is no fork";
    ScratchDir dir;
    MakeDeepAndWide(dir);
    MakePaths(dir, {"t/s105/in/gone.bsp"});
    std::filesystem::remove(dir / "t/s105/in/gone.bsp");
    Outcome want = RunScan({"-j1", "t"}, dir.path);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *ends : {"0", "1", "3", "9", "30"}) {
        setenv("LUMPSTAT_SEAM_LISTER_ENDS", ends, 1);
        for (const char *jobs : {"-j4"}) {
            Outcome o = RunSeam({jobs, "t"}, dir.path);
            EXPECT_EQ(o.out, want.out) << "ends after " << ends << " " << jobs;
            EXPECT_EQ(o.err, want.err) << "ends after " << ends << " " << jobs;
            EXPECT_EQ(o.status, want.status) << "ends after " << ends << " " << jobs;
        }
        unsetenv("LUMPSTAT_SEAM_LISTER_ENDS");
    }
    setenv("LUMPSTAT_SEAM_LISTER_REFUSED", "1", 1);
    for (const char *jobs : {"-j2", "-j4"}) {
        Outcome o = RunSeam({jobs, "--max-depth=3", "t"}, dir.path);
        Outcome plain = RunScan({"-j1", "--max-depth=3", "t"}, dir.path);
        EXPECT_EQ(o.out, plain.out) << "refused " << jobs;
        EXPECT_EQ(o.err, plain.err) << "refused " << jobs;
        EXPECT_EQ(o.status, plain.status) << "refused " << jobs;
        o = RunSeam({jobs, "t"}, dir.path);
        EXPECT_EQ(o.out, want.out) << "refused " << jobs;
        EXPECT_EQ(o.status, want.status) << "refused " << jobs;
    }
    unsetenv("LUMPSTAT_SEAM_LISTER_REFUSED");
}

// The lister, like every worker, has been waited for by the scan when it
// exits: at the end of the walk, and on output it cannot write (a full
// device, status 2: the scan ends early, the lister still listing ahead):
// none is left to this process, which takes the scan's orphans, alive or
// not.
TEST(Lister, WaitedForBeforeTheScanExits)
{
    if (!ScanNative() || !Wrapper().empty() || !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs the scan's own processes and /dev/full";
    ScratchDir dir;
    MakeDeepAndWide(dir);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const struct {
        const char *line;
        int status;
    } runs[] = {{"exec $P -j4 t >/dev/null", 0},
                {"exec $P -j4 t >/dev/full", 2},
                {"exec $P -j15 --format=jsonl t >/dev/full", 2}};
    for (const auto &run : runs) {
        Outcome o = RunScanShell(run.line, {}, dir.path);
        EXPECT_EQ(o.status, run.status) << run.line;
        errno = 0;
        pid_t left = waitpid(-1, nullptr, WNOHANG);
        EXPECT_EQ(left, -1) << run.line << ": a process of the scan's was left";
        EXPECT_EQ(errno, ECHILD) << run.line;
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
