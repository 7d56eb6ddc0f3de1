// End-to-end tests of the names a scan with workers is given: each is
// looked at by the worker that checks it, not by the scan's own process,
// and a folder among them is walked at its place all the same. Every case
// compares the whole output, failure lines, totals line and status with
// the scan's at one job, where the scan looks at each name itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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

namespace {

// The tree every table case names parts of: maps, folders (one nested,
// one empty, one named as an archive), a link to a folder, a FIFO and a
// file that is no map; under --archives, an archive of one map.
void MakeTree(const ScratchDir &dir)
{
    for (const char *folder : {"f1/deep", "f2", "empty", "box.zip"})
        std::filesystem::create_directories(dir / folder);
    for (const char *map : {"a.bsp", "b.bsp", "z.bsp", "f1/x.bsp", "f1/y.bsp", "f1/deep/n.bsp", "f2/w.bsp",
                            "box.zip/c.bsp"})
        WriteBytes(dir / map, Small());
    WriteBytes(dir / "bad.bsp", Bytes(10, 'x'));
    std::filesystem::create_directory_symlink("f1", dir / "link");
    ASSERT_EQ(mkfifo((dir / "fifo.bsp").c_str(), 0644), 0);
#ifdef LUMPSTAT_ARCHIVES
    WriteBytes(dir / "pack.zip", MakeArchive(ArchiveKind::ZipStored, {{"in/m.bsp", Small()}}));
#endif
}

// Writes names as a --files0-from list, each ended by its NUL.
void WriteList(const std::string &path, const std::vector<std::string> &names)
{
    std::string bytes;
    for (const std::string &name : names) {
        bytes += name;
        bytes += '\0';
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// The scan's standard error with the totals line's time, which no two runs
// share, put as "T s".
std::string WithoutTime(const std::string &err)
{
    size_t end = err.rfind(" s\n");
    size_t start = err.rfind(", ", end);
    if (end == std::string::npos || start == std::string::npos || end + 3 != err.size())
        return err;
    return err.substr(0, start + 2) + "T" + err.substr(end);
}

// Runs the scan at one job and at each of jobs on the same arguments and
// expects the same output, failure lines, totals and status.
void ExpectSameAtEveryJob(const std::vector<std::string> &args, const std::string &cwd, const std::string &what,
                          const std::vector<std::string> &jobs = {"-j2", "-j4"})
{
    std::vector<std::string> one = {"-j1", "--summary"};
    one.insert(one.end(), args.begin(), args.end());
    Outcome want = RunScan(one, cwd);
    ASSERT_NE(want.err.find(" maps, "), std::string::npos) << what << ": no totals line:\n" << want.err;
    for (const std::string &j : jobs) {
        std::vector<std::string> many = {j, "--summary"};
        many.insert(many.end(), args.begin(), args.end());
        Outcome got = RunScan(many, cwd);
        EXPECT_TRUE(got.out == want.out) << what << " " << j << ":\n" << got.out << "\nwanted:\n" << want.out;
        EXPECT_EQ(WithoutTime(got.err), WithoutTime(want.err)) << what << " " << j;
        EXPECT_EQ(got.status, want.status) << what << " " << j;
    }
}

struct NamesCase {
    const char *what;
    std::vector<std::string> names;
    std::vector<std::string> options;
};

// Names of every kind, folders first, in the middle, last, several and
// nested, in a list and as arguments.
TEST(LookedByWorkers, NamesOfEveryKindGiveWhatOneJobGives)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers without fork";
    ScratchDir dir;
    MakeTree(dir);
    const std::vector<NamesCase> cases = {
        {"files only", {"a.bsp", "b.bsp", "z.bsp", "f1/x.bsp"}, {}},
        {"a folder first", {"f1", "a.bsp", "b.bsp"}, {}},
        {"a folder between", {"a.bsp", "f1", "b.bsp", "z.bsp"}, {}},
        {"a folder last", {"a.bsp", "b.bsp", "f2"}, {}},
        {"several folders", {"f1", "a.bsp", "f2", "empty", "b.bsp", "f1", "z.bsp"}, {}},
        {"nested folders", {"f1/deep", "a.bsp", "f1", "f1/deep/n.bsp"}, {}},
        {"a link to a folder", {"a.bsp", "link", "b.bsp", "link/x.bsp"}, {}},
        {"a FIFO, a missing name, no map", {"a.bsp", "fifo.bsp", "missing.bsp", "bad.bsp", "f2", "b.bsp"}, {}},
        {"a missing name last", {"a.bsp", "missing"}, {}},
        {"a folder as an archive's name", {"box.zip", "a.bsp"}, {}},
        {"--max-depth=0", {"a.bsp", "f1", "b.bsp", "f2", "empty"}, {"--max-depth=0"}},
        {"--max-depth=1", {"f1", "a.bsp", "f1/deep"}, {"--max-depth=1"}},
        {"--check=count", {"a.bsp", "f1", "bad.bsp"}, {"--check=count"}},
#ifdef LUMPSTAT_ARCHIVES
        {"--archives", {"pack.zip", "a.bsp", "box.zip", "f1", "missing.zip", "b.bsp", "pack.zip"}, {"--archives"}},
        {"--archives, no folder", {"a.bsp", "pack.zip", "b.bsp"}, {"--archives"}},
        {"--archives, a folder first", {"f2", "pack.zip", "box.zip", "a.bsp"}, {"--archives", "--max-depth=0"}},
#endif
    };
    for (const NamesCase &c : cases) {
        for (const char *format : {"--format=jsonl", "--format=report"}) {
            std::vector<std::string> args = c.options;
            args.emplace_back(format);
            std::vector<std::string> listed = args;
            WriteList(dir / "list", c.names);
            listed.emplace_back("--files0-from=list");
            ExpectSameAtEveryJob(listed, dir.path, std::string(c.what) + " listed " + format);
            std::vector<std::string> named = args;
            named.insert(named.end(), c.names.begin(), c.names.end());
            ExpectSameAtEveryJob(named, dir.path, std::string(c.what) + " named " + format);
        }
    }
    // An empty entry of a list names nothing, before and after a folder.
    const std::vector<std::vector<std::string>> empties = {{"a.bsp", "", "b.bsp"}, {"a.bsp", "", "f1", "", "z.bsp"},
                                                           {"f2", ""}};
    for (const auto &names : empties) {
        WriteList(dir / "list", names);
        ExpectSameAtEveryJob({"--format=jsonl", "--files0-from=list"}, dir.path, "empty entries");
    }
    // And an empty argument, which is a name no file has.
    ExpectSameAtEveryJob({"--format=jsonl", "a.bsp", "", "f2", ""}, dir.path, "empty arguments");
}

// A folder named after more names than the window holds at two jobs, so
// that the names after it are in flight (some checked, some waiting) when
// it comes back; and one named near the start, with the rest of a long
// list after it, and one near the end. Each gives what one job gives.
TEST(LookedByWorkers, FolderAfterMoreNamesThanTheWindowHolds)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers without fork";
    ScratchDir dir;
    MakeTree(dir);
    std::filesystem::create_directories(dir / "many");
    std::vector<std::string> maps;
    for (int i = 0; i < 1500; i++) {
        char name[32];
        snprintf(name, sizeof name, "many/m%04d.bsp", i);
        maps.emplace_back(name);
        WriteBytes(dir / name, i % 97 == 5 ? Bytes(20, 'x') : Small());
    }
    for (size_t at : {size_t{3}, size_t{700}, size_t{1490}}) {
        std::vector<std::string> names(maps.begin(), maps.begin() + static_cast<long>(at));
        names.emplace_back("f1");
        names.insert(names.end(), maps.begin() + static_cast<long>(at), maps.end());
        names.emplace_back("f2");
        WriteList(dir / "list", names);
        ExpectSameAtEveryJob({"--format=jsonl", "--files0-from=list"}, dir.path,
                             "a folder after " + std::to_string(at), {"-j2", "-j3"});
        ExpectSameAtEveryJob({"--format=csv", "-q", "--files0-from=list"}, dir.path,
                             "a folder after " + std::to_string(at) + " (csv)", {"-j2"});
    }
}

// Reads fd into text until it holds lines lines or ends.
void ReadLines(int fd, std::string &text, long lines)
{
    char buffer[4096];
    while (std::count(text.begin(), text.end(), '\n') < lines) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// A folder that comes back while the walk waits on its list (a FIFO the
// test keeps open) is walked at once: its records come out before the list
// gives another name, and the walk then goes on with the list.
TEST(LookedByWorkers, WalkWaitingOnTheListWalksTheFolderAtOnce)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers without fork";
    ScratchDir dir;
    MakeTree(dir);
    WriteList(dir / "whole", {"f1", "a.bsp"});
    Outcome want = RunScan({"-j1", "--format=jsonl", "--files0-from=whole"}, dir.path);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(std::count(want.out.begin(), want.out.end(), '\n'), 4) << want.out;
    const std::string folder = want.out.substr(0, want.out.rfind("{\"path\":\"a.bsp\""));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int pid = StartProgram(ScanProgram(), ScanArgs({"-j2", "--format=jsonl", "--files0-from=fifo"}), dir.path,
                           Wrapper(), out[1]);
    close(out[1]);
    int list = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(list, 0);
    ASSERT_EQ(write(list, "f1", 3), 3);
    std::string got;
    ReadLines(out[0], got, 3);
    EXPECT_EQ(got, folder);
    ASSERT_EQ(write(list, "a.bsp", 6), 6);
    close(list);
    ReadLines(out[0], got, 5);
    close(out[0]);
    EXPECT_EQ(got, want.out);
    EXPECT_EQ(WaitProgram(pid), 0);
}

// The looks a shim's report (LUMPSTAT_SHIM_LOOKS) holds of path: by the
// scan's own process, and by its workers.
struct Looks {
    int scan = 0, workers = 0;
};
Looks LooksAt(const std::string &report, const std::string &path)
{
    Looks looks;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line == "scan " + path)
            looks.scan++;
        else if (line == "worker " + path)
            looks.workers++;
    }
    return looks;
}

// The scan's own process makes no look at a listed map at four jobs: the
// worker that checks it does, once; at one job the scan looks at each
// itself (so the shim is seen to count). A folder in the list is looked at
// by its worker, and by the scan once it comes back.
TEST(LookedByWorkers, TheScanMakesNoLookAtAListedMap)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "needs the shim preloaded into a native, dynamically linked scan";
    ScratchDir dir;
    std::filesystem::create_directories(dir / "maps");
    std::vector<std::string> names;
    for (int i = 0; i < 60; i++) {
        names.push_back("maps/m" + std::to_string(i) + ".bsp");
        WriteBytes(dir / names.back(), Small());
    }
    WriteList(dir / "list", names);
    for (const char *jobs : {"-j4", "-j1"}) {
        const std::string report = dir / (std::string("looks") + jobs);
        Outcome o;
        {
            ShimSettings shim({{"LUMPSTAT_SHIM_LOOKS", report}});
            o = RunScan({jobs, "--format=jsonl", "--files0-from=list"}, dir.path);
        }
        EXPECT_EQ(o.status, 0) << jobs << o.err;
        for (const std::string &name : names) {
            Looks looks = LooksAt(report, name);
            if (std::string(jobs) == "-j4") {
                EXPECT_EQ(looks.scan, 0) << name;
                EXPECT_EQ(looks.workers, 1) << name;
            } else {
                EXPECT_EQ(looks.scan, 1) << name;
                EXPECT_EQ(looks.workers, 0) << name;
            }
        }
    }
    // A folder among them: from there on the scan looks at each name itself.
    names.insert(names.begin() + 30, "maps");
    WriteList(dir / "list", names);
    const std::string report = dir / "looks-folder";
    Outcome o;
    {
        ShimSettings shim({{"LUMPSTAT_SHIM_LOOKS", report}});
        o = RunScan({"-j4", "--format=jsonl", "--files0-from=list"}, dir.path);
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 120) << o.out;
    EXPECT_EQ(LooksAt(report, "maps").workers, 1);
    EXPECT_EQ(LooksAt(report, "maps").scan, 1);
    // A name after the folder is given again, and looked at here; one
    // before it only where its worker had not answered when the folder
    // came back.
    EXPECT_EQ(LooksAt(report, names.back()).scan, 1);
    EXPECT_LE(LooksAt(report, names.front()).scan, 1);
}

}  // namespace
