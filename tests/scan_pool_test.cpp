// End-to-end tests of lumpstat-scan's processes: its workers (started,
// replaced, refused, ended), the list read as it arrives, what reaches
// standard output and standard error and when, and the options around them.
// Each moment a case depends on is made certain: a lease held on a map keeps
// a worker in its open, a pipe kept open keeps the list going.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef LUMPSTAT_ARCHIVES
#include "support/archives.h"
#endif
#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/lease.h"
#include "support/process.h"
#include "support/scan.h"
#include "support/shim.h"

namespace {

// ---- Running the scan ----------------------------------------------------------

// The scan's test build, whose check ends the worker with status N for a
// map named exit-N.bsp, and whose close of standard output fails (EIO) where
// LUMPSTAT_SEAM_CLOSE_FAILS is set.
const char *SeamProgram()
{
    return LUMPSTAT_SCAN_SEAM;
}

// Where the process tree is the scan's own: no wrapper process in between.
bool PlainProcesses()
{
    return ScanNative() && Wrapper().empty() && std::filesystem::exists("/proc/self/task");
}

// The words that run program with args: the wrapper's (an emulator or a
// checker) first, as every run of the tests has them.
std::vector<std::string> Words(const char *program, const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    std::istringstream wrapper(Wrapper());
    for (std::string w; wrapper >> w;)
        words.push_back(w);
    words.emplace_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// In the child: runs as the unprivileged user where the test is root.
void Unprivileged()
{
    if (!BecomeUnprivileged())
        _exit(125);
}

// Reads both pipes to their ends.
void ReadBoth(int out, int err, std::string &o, std::string &e)
{
    ReadUntilBothEnd(out, err, o, e);
}

// Reads fd until what was read holds want (true), or 30 s pass (false).
bool ReadUntil(int fd, std::string &got, const std::string &want)
{
    char buf[65536];
    while (got.find(want) == std::string::npos) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000 * TimeScale()) <= 0)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The process's children, from /proc.
std::vector<pid_t> Children(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> kids;
    for (pid_t kid; in >> kid;)
        kids.push_back(kid);
    return kids;
}

// What each open descriptor of a process names, by number.
std::vector<std::pair<int, std::string>> Descriptors(pid_t pid)
{
    std::vector<std::pair<int, std::string>> fds;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(folder.c_str());
    if (!d)
        return fds;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        fds.emplace_back(atoi(e->d_name), std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Waits (up to 30 s) for a child of pid to hold path open, and gives it.
pid_t ChildHolding(pid_t pid, const std::string &path)
{
    std::string real = std::filesystem::canonical(path);
    for (int i = 0; i < 3000 * TimeScale(); i++) {
        for (pid_t kid : Children(pid))
            for (const auto &fd : Descriptors(kid))
                if (fd.second == real)
                    return kid;
        usleep(10000);
    }
    return 0;
}

// Waits (up to 30 s) for pid to have count children, and gives them.
std::vector<pid_t> WaitForChildren(pid_t pid, size_t count)
{
    std::vector<pid_t> kids;
    for (int i = 0; i < 3000 * TimeScale(); i++) {
        kids = Children(pid);
        if (kids.size() >= count)
            break;
        usleep(10000);
    }
    return kids;
}

// Whether the process has ended: gone from /proc, or a zombie there, within
// 30 s (a worker killed as its parent ends goes a moment later).
bool Ended(pid_t pid)
{
    for (int i = 0; i < 3000 * TimeScale(); i++) {
        char state = ProcessState(pid);
        if (state == 0 || state == 'Z')
            return true;
        // An orphan reparented to this process (a subreaper) is reaped here.
        waitpid(pid, nullptr, WNOHANG);
        usleep(10000);
    }
    return false;
}

// ---- Records -------------------------------------------------------------------------

// A format's option and its records for the small map, and for a map
// whose worker ended.
struct Format {
    const char *option;
    std::string header;
    std::function<std::string(const std::string &)> good;
    std::function<std::string(const std::string &, const std::string &)> bad;
};

std::vector<Format> Formats()
{
    return {
        {"--format=report", "", [](const std::string &n) { return ReportRecord(n); }, ReportFailed},
        {"--format=jsonl", "", [](const std::string &n) { return JsonRecord(n, Small()); },
         [](const std::string &n, const std::string &m) { return JsonFailed(n, m, "worker"); }},
        {"--format=csv", kCsvHeader, [](const std::string &n) { return CsvRecord(n, Small()); },
         [](const std::string &n, const std::string &m) { return CsvFailed(n, m, "worker"); }},
    };
}

// The whole of a file's bytes.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// count small maps maps/m000.bsp..., their names in order.
std::vector<std::string> MakeMaps(const ScratchDir &dir, int count, const std::string &folder = "maps")
{
    std::filesystem::create_directories(dir / folder);
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/m%03d.bsp", i);
        names.push_back(folder + name);
        WriteBytes(dir / names.back(), Small());
    }
    return names;
}

// ---- Workers ---------------------------------------------------------------------------

// A worker killed (as the out-of-memory killer kills) while it checks a map
// costs that map only: its record says how the check ended, every other map
// has its own record once, in order, and the scan ends with status 1. The
// lease holds the worker in its open, so the map it is in is certain.
TEST(Workers, KilledWorkerCostsOnlyTheMapInItsHands)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    const std::string message = "the check of this map ended by signal 9 (" + std::string(strsignal(SIGKILL)) + ")";
    for (const Format &f : Formats()) {
        ScratchDir dir;
        std::vector<std::string> names = MakeMaps(dir, 40);
        LeaseHolder holder(dir / names[20], false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {"-j4", f.option, "maps"}), dir.path, {{out[1], 1}, {err[1], 2}});
        close(out[1]);
        close(err[1]);
        ASSERT_TRUE(holder.AskedBack(30000)) << f.option;
        pid_t worker = ChildHolding(pid, dir / names[20]);
        ASSERT_GT(worker, 0) << f.option << ": no worker holds the leased map";
        kill(worker, SIGKILL);
        holder.Release();
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        std::string want = f.header;
        for (size_t i = 0; i < names.size(); i++)
            want += i == 20 ? f.bad(names[i], message) : f.good(names[i]);
        EXPECT_TRUE(o == want) << f.option << ":\n" << o;
        EXPECT_EQ(e, ErrLine(names[20], message)) << f.option;
        EXPECT_EQ(WaitProgram(pid), 1) << f.option;
    }
}

// The same with the maps named in a list, so that each worker holds names
// it has not yet looked at: those the killed worker held, queued behind the
// map in its hands, are looked at and checked by the others, and every map
// but that one has its own record once, in order.
TEST(Workers, KilledWorkerHoldingUnlookedNames)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    const std::string message = "the check of this map ended by signal 9 (" + std::string(strsignal(SIGKILL)) + ")";
    for (const Format &f : Formats()) {
        ScratchDir dir;
        std::vector<std::string> names = MakeMaps(dir, 200);
        std::string list;
        for (const std::string &name : names)
            list += name + '\0';
        WriteBytes(dir / "list", Bytes(list.begin(), list.end()));
        LeaseHolder holder(dir / names[20], false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {"-j3", f.option, "--files0-from=list"}), dir.path,
                           {{out[1], 1}, {err[1], 2}});
        close(out[1]);
        close(err[1]);
        ASSERT_TRUE(holder.AskedBack(30000)) << f.option;
        pid_t worker = ChildHolding(pid, dir / names[20]);
        ASSERT_GT(worker, 0) << f.option << ": no worker holds the leased map";
        kill(worker, SIGKILL);
        holder.Release();
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        std::string want = f.header;
        for (size_t i = 0; i < names.size(); i++)
            want += i == 20 ? f.bad(names[i], message) : f.good(names[i]);
        EXPECT_TRUE(o == want) << f.option << ":\n" << o;
        EXPECT_EQ(e, ErrLine(names[20], message)) << f.option;
        EXPECT_EQ(WaitProgram(pid), 1) << f.option;
    }
}

// A worker that ends with a status of its own (the test build's check ends
// it for a map named exit-N.bsp) costs that map alone, whichever worker
// holds it, at two and at eight workers.
TEST(Workers, WorkerEndingWithAStatusCostsOnlyItsMap)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers without fork";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 30);
    WriteBytes(dir / "maps/m010-exit-3.bsp", Small());
    WriteBytes(dir / "maps/exit-7.bsp", Small());
    for (const char *jobs : {"-j2", "-j8"}) {
        Outcome o = RunProgram(SeamProgram(), {jobs, "--format=jsonl", "maps"}, dir.path, Wrapper());
        // exit-7.bsp sorts before every m...; m010-exit-3.bsp just before
        // m010.bsp, and only a name that starts so ends its worker.
        std::string want = JsonFailed("maps/exit-7.bsp", "the check of this map ended with status 7", "worker");
        for (const std::string &n : names) {
            if (n == "maps/m010.bsp")
                want += JsonRecord("maps/m010-exit-3.bsp", Small());
            want += JsonRecord(n, Small());
        }
        EXPECT_TRUE(o.out == want) << jobs << ":\n" << o.out;
        EXPECT_EQ(o.err, ErrLine("maps/exit-7.bsp", "the check of this map ended with status 7")) << jobs;
        EXPECT_EQ(o.status, 1) << jobs;
    }
}

#ifdef LUMPSTAT_ARCHIVES
// The jsonl record of an archive member that passed.
std::string MemberJson(const std::string &archive, const std::string &member)
{
    std::string r = JsonRecord("X", Small());
    return "{\"path\":\"" + archive + "\",\"member\":\"" + member + "\"" + r.substr(std::string("{\"path\":\"X\"").size());
}

// A worker that ends part way through an archive (the test build's member
// check ends it at a member named exit-N.bsp) costs that archive's
// remaining members only: the members before keep their records, the
// archive gets one failure of kind worker, and every other map and archive
// has its records, in order, at two and at eight workers.
TEST(Workers, WorkerEndingInAnArchiveCostsOnlyItsRemainingMembers)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers without fork";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 12);
    std::vector<Member> members = {{"m1.bsp", Small()}, {"m2.bsp", Small()}, {"exit-5.bsp", Small()},
                                   {"m4.bsp", Small()}};
    WriteBytes(dir / "maps/m004.zip", MakeArchive(ArchiveKind::ZipDeflated, members));
    WriteBytes(dir / "maps/m008.tar.xz", MakeArchive(ArchiveKind::TarXz, {{"x.bsp", Small()}, {"y.bsp", Small()}}));
    const std::string message = "the check of this archive ended with status 5";
    for (const char *jobs : {"-j2", "-j8"}) {
        Outcome o = RunProgram(SeamProgram(), {jobs, "--archives", "--format=jsonl", "maps"}, dir.path, Wrapper());
        std::string want;
        for (const std::string &n : names) {
            want += JsonRecord(n, Small());
            if (n == "maps/m004.bsp")
                want += MemberJson("maps/m004.zip", "m1.bsp") + MemberJson("maps/m004.zip", "m2.bsp") +
                        JsonFailed("maps/m004.zip", message, "worker");
            if (n == "maps/m008.bsp")
                want += MemberJson("maps/m008.tar.xz", "x.bsp") + MemberJson("maps/m008.tar.xz", "y.bsp");
        }
        EXPECT_TRUE(o.out == want) << jobs << ":\n" << o.out;
        EXPECT_EQ(o.err, ErrLine("maps/m004.zip", message)) << jobs;
        EXPECT_EQ(o.status, 1) << jobs;
    }
}

// A worker killed while it holds an archive (its open waits on a lease)
// costs that archive alone: one failure of kind worker, and every other
// map and archive has its records, in order, in every format.
TEST(Workers, KilledWorkerCostsOnlyTheArchiveInItsHands)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    const std::string message = "the check of this archive ended by signal 9 (" + std::string(strsignal(SIGKILL)) + ")";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 30);
    std::vector<Member> big;
    big.reserve(200);
    for (int i = 0; i < 200; i++)
        big.push_back({"big" + std::to_string(i) + ".bsp", Small()});
    WriteBytes(dir / "maps/m010.zip", MakeArchive(ArchiveKind::ZipDeflated, big));
    WriteBytes(dir / "maps/m020.7z", MakeArchive(ArchiveKind::SevenZip, {{"s.bsp", Small()}}));
    LeaseHolder holder(dir / "maps/m010.zip", false);
    if (!holder.Held())
        GTEST_SKIP() << "this file system grants no leases";
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j4", "--archives", "--format=jsonl", "maps"}), dir.path,
                       {{out[1], 1}, {err[1], 2}});
    close(out[1]);
    close(err[1]);
    ASSERT_TRUE(holder.AskedBack(30000));
    pid_t worker = ChildHolding(pid, dir / "maps/m010.zip");
    ASSERT_GT(worker, 0) << "no worker holds the leased archive";
    kill(worker, SIGKILL);
    holder.Release();
    std::string o, e;
    ReadBoth(out[0], err[0], o, e);
    std::string want;
    for (const std::string &n : names) {
        // m020.7z sorts before m020.bsp, m010.zip after m010.bsp.
        if (n == "maps/m020.bsp")
            want += MemberJson("maps/m020.7z", "s.bsp");
        want += JsonRecord(n, Small());
        if (n == "maps/m010.bsp")
            want += JsonFailed("maps/m010.zip", message, "worker");
    }
    EXPECT_TRUE(o == want) << o;
    EXPECT_EQ(e, ErrLine("maps/m010.zip", message));
    EXPECT_EQ(WaitProgram(pid), 1);
}
#endif

// Workers are started from the second map to check on: a run that finds one
// map (named, or the only map of a folder) checks it in the scan's own
// process and starts none, at four jobs, however many of the walk's own
// failures (FIFOs) come after it; with two maps the first is checked by a
// worker. The first map is
// leased, so the scan (or its worker) is certain to be in that map's open
// while the test looks at its children.
TEST(Workers, OneMapStartsNoWorker)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    struct Case {
        const char *what;
        int maps;
        int fifos;  // after the maps
        std::vector<std::string> args;
        bool workers;
    } cases[] = {
        {"one map named", 1, 0, {"maps/m000.bsp"}, false},
        {"one map in a folder", 1, 0, {"maps"}, false},
        {"one map and 8 FIFOs in a folder", 1, 8, {"maps"}, false},
        {"one map and 15 FIFOs in a folder", 1, 15, {"maps"}, false},
        {"one map and 16 FIFOs in a folder", 1, 16, {"maps"}, false},
        {"one map and 30 FIFOs in a folder", 1, 30, {"maps"}, false},
        {"two maps in a folder", 2, 0, {"maps"}, true},
        {"two maps named", 2, 0, {"maps/m000.bsp", "maps/m001.bsp"}, true},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        std::vector<std::string> names = MakeMaps(dir, c.maps);
        std::string want, wantErr;
        for (const std::string &n : names)
            want += ReportRecord(n);
        for (int i = 0; i < c.fifos; i++) {
            const std::string fifo = "maps/n" + std::to_string(10 + i) + ".bsp";
            ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
            const std::string message = "LoadFile: " + fifo + " is not a regular file";
            want += ReportFailed(fifo, message);
            wantErr += "lumpstat-scan: \"" + fifo + "\": " + message + "\n";
        }
        LeaseHolder holder(dir / names[0], false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> args = {"-j4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t pid = Launch(Words(ScanProgram(), args), dir.path, {{out[1], 1}, {err[1], 2}});
        close(out[1]);
        close(err[1]);
        ASSERT_TRUE(holder.AskedBack(30000)) << c.what;
        EXPECT_EQ(!Children(pid).empty(), c.workers) << c.what;
        holder.Release();
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        EXPECT_EQ(WaitProgram(pid), c.fifos > 0 ? 1 : 0) << c.what;
        EXPECT_TRUE(o == want) << c.what << ": " << o;
        EXPECT_EQ(e, wantErr) << c.what;
    }
}

// Waits (up to 30 s) for the scan to wait in poll: its hand-out is done,
// so the workers it has are all it starts until something comes back.
bool WaitsInPoll(pid_t pid)
{
    std::string wchan;
    for (int i = 0; i < 3000 * TimeScale() && wchan != "do_sys_poll"; i++) {
        usleep(10000);
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::getline(in, wchan);
    }
    return wchan == "do_sys_poll";
}

// No more workers than maps to check: with every map leased, each worker
// is held in its map's open, and once the scan waits in poll it has started
// one worker a map, however many more jobs it may run.
TEST(Workers, NoMoreWorkersThanMaps)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    struct Case {
        const char *jobs;
        int maps;
        bool named;
    } cases[] = {{"-j4", 2, false}, {"-j4", 2, true}, {"-j15", 5, false}, {"-j15", 5, true}, {"-j3", 3, false}};
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.maps) + (c.named ? " named at " : " in a folder at ") + c.jobs;
        ScratchDir dir;
        std::vector<std::string> names = MakeMaps(dir, c.maps);
        std::vector<std::unique_ptr<LeaseHolder>> holders;
        std::string want;
        for (const std::string &n : names) {
            holders.push_back(std::make_unique<LeaseHolder>(dir / n, false));
            if (!holders.back()->Held())
                GTEST_SKIP() << "this file system grants no leases";
            want += ReportRecord(n);
        }
        std::vector<std::string> args = {c.jobs};
        if (c.named)
            args.insert(args.end(), names.begin(), names.end());
        else
            args.emplace_back("maps");
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), args), dir.path, {{out[1], 1}});
        close(out[1]);
        for (auto &h : holders)
            ASSERT_TRUE(h->AskedBack(30000)) << what;
        EXPECT_TRUE(WaitsInPoll(pid)) << what;
        EXPECT_EQ(Children(pid).size(), names.size()) << what;
        for (auto &h : holders)
            h->Release();
        std::string o, e;
        ReadBoth(out[0], -1, o, e);
        EXPECT_EQ(WaitProgram(pid), 0) << what;
        EXPECT_TRUE(o == want) << what << ": " << o;
    }
}

// No map waits behind one held up in its worker while another worker is
// idle: one map of 1,000 is leased at four jobs, and every other map is
// checked (counted by the test build, which adds a byte to a file for each
// map it has checked) and every record before it is written while the
// lease is still held; once it is given back every record comes out in the
// walk's order. The leased map is the first
// (its worker takes maps while it waits) or one far into the walk.
TEST(Workers, NoMapWaitsBehindAHeldOne)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(180);
    for (int leased : {0, 1, 700, 999}) {
        ScratchDir dir;
        std::vector<std::string> names = MakeMaps(dir, 1000);
        std::string want;
        for (const std::string &n : names)
            want += JsonRecord(n, Small());
        LeaseHolder holder(dir / names[static_cast<size_t>(leased)], false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        const std::string count = dir / "count";
        // Into a file: the records before the leased map are written as they come.
        int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        setenv("LUMPSTAT_SEAM_COUNT", count.c_str(), 1);
        pid_t pid = Launch(Words(SeamProgram(), {"-j4", "--format=jsonl", "maps"}), dir.path, {{out, 1}});
        unsetenv("LUMPSTAT_SEAM_COUNT");
        close(out);
        ASSERT_TRUE(holder.AskedBack(30000)) << leased;
        uintmax_t checked = 0;
        for (int i = 0; i < 3000 * TimeScale() && checked < names.size() - 1; i++) {
            usleep(10000);
            std::error_code ec;
            uintmax_t size = std::filesystem::file_size(count, ec);
            checked = ec ? 0 : size;
        }
        EXPECT_EQ(checked, names.size() - 1) << "checked while map " << leased << " was held";
        // And every record before the held map is out: its worker sent the
        // replies it had finished before it waited.
        std::string before;
        for (int k = 0; k < leased; k++)
            before += JsonRecord(names[static_cast<size_t>(k)], Small());
        std::string so;
        for (int i = 0; i < 3000 * TimeScale() && so.size() < before.size(); i++) {
            usleep(10000);
            std::ifstream in(dir / "out", std::ios::binary);
            so.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_TRUE(so == before) << "while map " << leased << " was held: " << so.size() << " bytes of "
                                  << before.size();
        holder.Release();
        EXPECT_EQ(WaitProgram(pid), 0) << leased;
        std::ifstream in(dir / "out", std::ios::binary);
        std::string o((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(o == want) << leased << ": " << o.size() << " bytes of " << want.size();
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(count, ec), names.size()) << leased;
    }
}

// A named map held in its worker by a lease, then a named folder: the
// folder's look comes back while the map's worker has not answered, and
// the scan looks at that map itself and leaves it with its worker. No
// second worker is given it, so at two jobs the other checks every map of
// the folder while the lease is held; once it is given back every record
// comes out in order, the held map's once.
TEST(Workers, HeldNamedMapBeforeAFolderStaysWithItsWorker)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 50);
    std::filesystem::create_directory(dir / "held");
    WriteBytes(dir / "held/m.bsp", Small());
    std::string want = JsonRecord("held/m.bsp", Small());
    for (const std::string &n : names)
        want += JsonRecord(n, Small());
    for (bool listed : {false, true}) {
        LeaseHolder holder(dir / "held/m.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        const std::string count = dir / "count";
        std::filesystem::remove(count);
        std::vector<std::string> args = {"-j2", "--format=jsonl"};
        if (listed) {
            const std::string list = std::string("held/m.bsp") + '\0' + "maps" + '\0';
            WriteBytes(dir / "list", Bytes(list.begin(), list.end()));
            args.emplace_back("--files0-from=list");
        } else {
            args.insert(args.end(), {"held/m.bsp", "maps"});
        }
        int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        setenv("LUMPSTAT_SEAM_COUNT", count.c_str(), 1);
        pid_t pid = Launch(Words(SeamProgram(), args), dir.path, {{out, 1}});
        unsetenv("LUMPSTAT_SEAM_COUNT");
        close(out);
        ASSERT_TRUE(holder.AskedBack(30000)) << listed;
        uintmax_t checked = 0;
        for (int i = 0; i < 3000 * TimeScale() && checked < names.size(); i++) {
            usleep(10000);
            std::error_code ec;
            uintmax_t size = std::filesystem::file_size(count, ec);
            checked = ec ? 0 : size;
        }
        EXPECT_EQ(checked, names.size()) << (listed ? "listed" : "named") << ": checked while the map was held";
        holder.Release();
        EXPECT_EQ(WaitProgram(pid), 0) << listed;
        EXPECT_EQ(ReadText(dir / "out"), want) << listed;
    }
}

// A window of records all finished at once is written out and the walk
// goes on: the first of two maps is held in its worker by a lease while the
// second and the walk's own failures (FIFOs) fill every other slot of the
// window, and the scan waits; the lease is given back only once the scan
// waits in poll, so that the first map's reply is the one that finishes the
// whole window.
TEST(Workers, WindowFinishedAtOnceIsWrittenAndTheWalkGoesOn)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 2);
    std::string want = ReportRecord(names[0]) + ReportRecord(names[1]), wantErr;
    for (int i = 0; i < 600; i++) {
        const std::string fifo = "maps/n" + std::to_string(1000 + i) + ".bsp";
        ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
        const std::string message = "LoadFile: " + fifo + " is not a regular file";
        want += ReportFailed(fifo, message);
        wantErr += "lumpstat-scan: \"" + fifo + "\": " + message + "\n";
    }
    WriteBytes(dir / "maps/z.bsp", Small());
    want += ReportRecord("maps/z.bsp");
    LeaseHolder holder(dir / names[0], false);
    if (!holder.Held())
        GTEST_SKIP() << "this file system grants no leases";
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j2", "maps"}), dir.path, {{out[1], 1}, {err[1], 2}});
    close(out[1]);
    close(err[1]);
    ASSERT_TRUE(holder.AskedBack(30000));
    // The scan has no more room once the window is full: it waits in poll.
    std::string wchan;
    for (int i = 0; i < 3000 * TimeScale() && wchan != "do_sys_poll"; i++) {
        usleep(10000);
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::getline(in, wchan);
    }
    EXPECT_EQ(wchan, "do_sys_poll");
    holder.Release();
    std::string o, e;
    ReadBoth(out[0], err[0], o, e);
    EXPECT_EQ(WaitProgram(pid), 1);
    EXPECT_TRUE(o == want) << o.size() << " bytes of " << want.size();
    EXPECT_EQ(e, wantErr);
}

// -j4 runs four workers, and none is left once the scan ends, however it
// ends: its maps done (status 0), output that cannot be written (status 2),
// the reader gone (SIGPIPE). The first map is leased, so the workers are
// all started and waiting while the test counts them.
TEST(Workers, FourWorkersAndNoneLeftHoweverTheScanEnds)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(120);
    // Orphaned workers come to this process, which can then see them end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct Ending {
        const char *what;
        int status;
    } endings[] = {{"done", 0}, {"full", 2}, {"reader gone", 128 + SIGPIPE}};
    for (const Ending &end : endings) {
        ScratchDir dir;
        std::vector<std::string> names = MakeMaps(dir, 40);
        LeaseHolder holder(dir / names[0], false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        int target = end.status == 2 ? full : out[1];
        pid_t pid = Launch(Words(ScanProgram(), {"-j4", "maps"}), dir.path, {{target, 1}, {err[1], 2}});
        close(out[1]);
        close(err[1]);
        close(full);
        ASSERT_TRUE(holder.AskedBack(30000)) << end.what;
        std::vector<pid_t> workers = WaitForChildren(pid, 4);
        EXPECT_EQ(workers.size(), 4u) << end.what;
        if (end.status == 128 + SIGPIPE)
            close(out[0]);
        holder.Release();
        std::string o, e;
        ReadBoth(end.status != 128 + SIGPIPE ? out[0] : -1, err[0], o, e);
        EXPECT_EQ(WaitProgram(pid), end.status) << end.what;
        EXPECT_EQ(e, end.status == 2 ? "lumpstat-scan: write error: No space left on device\n" : "") << end.what;
        if (end.status == 0) {
            std::string want;
            for (const std::string &n : names)
                want += ReportRecord(n);
            EXPECT_TRUE(o == want) << end.what;
        }
        for (pid_t w : workers)
            EXPECT_TRUE(Ended(w)) << end.what << ": worker " << w << " outlived the scan";
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Every worker the scan started has been waited for by the scan when it
// exits: at the end of its maps, with or without failed ones, and on output
// it cannot write (a full device, status 2), whatever the workers are doing
// then: none is left to this process, which takes the scan's orphans,
// alive or not.
TEST(Workers, EveryWorkerWaitedForBeforeTheScanExits)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 40);
    WriteBytes(dir / "maps/bad.bsp", Bytes(10, 0));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const struct {
        const char *line;
        int status;
    } runs[] = {{"exec $P -j4 maps/m000.bsp maps/m001.bsp maps/m002.bsp maps/m003.bsp maps/m004.bsp", 0},
                {"exec $P -j4 maps", 1},
                {"exec $P -j4 maps >/dev/full", 2},
                {"exec $P -j4 --format=jsonl maps >/dev/full", 2}};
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

// The default number of workers is the number of CPUs the scan may run on:
// started on two CPUs of this machine it runs two workers.
TEST(Workers, DefaultJobsFollowTheAffinityMask)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 3)
        GTEST_SKIP() << "fewer than three CPUs to choose two from";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; cpu++)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &two);
            taken++;
        }
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 40);
    LeaseHolder holder(dir / names.back(), false);
    if (!holder.Held())
        GTEST_SKIP() << "this file system grants no leases";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"maps"}), dir.path, {{out[1], 1}},
                       [&] { sched_setaffinity(0, sizeof two, &two); });
    close(out[1]);
    // The leased map is the last: once a worker has asked for it, every map
    // was handed out and every worker started.
    ASSERT_TRUE(holder.AskedBack(30000));
    EXPECT_EQ(Children(pid).size(), 2u);
    holder.Release();
    std::string o, e;
    ReadBoth(out[0], -1, o, e);
    EXPECT_EQ(WaitProgram(pid), 0);
}

// A worker holds nothing of the scan's but its standard descriptors and its
// own channel: no descriptor the scan was started with, no other worker's
// channel; with the list on standard input, its standard input is the null
// device. The list is a pipe kept open and the last map leased, so the
// worker in that map's open is there to look at.
TEST(Workers, WorkersHoldOnlyTheirOwnChannel)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 3);
    LeaseHolder holder(dir / names[2], false);
    if (!holder.Held())
        GTEST_SKIP() << "this file system grants no leases";
    int list[2], out[2], extra[2];
    ASSERT_EQ(pipe2(list, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);
    std::string all;
    for (const std::string &n : names)
        all += n + '\0';
    ASSERT_EQ(write(list[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    pid_t pid = Launch(Words(ScanProgram(), {"-j3", "--files0-from=-"}), dir.path,
                       {{list[0], 0}, {out[1], 1}, {extra[1], 5}});
    close(list[0]);
    close(out[1]);
    close(extra[1]);
    ASSERT_TRUE(holder.AskedBack(30000));
    // The worker in the leased map's open is past its start, certainly.
    pid_t worker = ChildHolding(pid, dir / names[2]);
    ASSERT_GT(worker, 0);
    for (pid_t w : {worker}) {
        std::vector<std::pair<int, std::string>> fds = Descriptors(w);
        std::string seen;
        int sockets = 0, pipes = 0;
        for (const auto &[fd, target] : fds) {
            seen += std::to_string(fd) + "=" + target + " ";
            if (fd > 2 && target.rfind("socket:", 0) == 0)
                sockets++;
            else if (fd > 2 && target.rfind("pipe:", 0) == 0)
                pipes++;
            else if (fd > 2 && target.rfind(std::filesystem::canonical(dir.path).string(), 0) != 0)
                ADD_FAILURE() << "worker " << w << " holds " << fd << " = " << target;
        }
        // Its channel: requests in on a socket, replies out on a pipe.
        EXPECT_EQ(sockets, 1) << seen;
        EXPECT_EQ(pipes, 1) << seen;
        ASSERT_FALSE(fds.empty());
        EXPECT_EQ(fds[0].first, 0) << seen;
        EXPECT_EQ(fds[0].second, "/dev/null") << seen;
    }
    holder.Release();
    close(list[1]);
    std::string o, e;
    ReadBoth(out[0], -1, o, e);
    close(extra[0]);
    EXPECT_EQ(WaitProgram(pid), 0);
    EXPECT_TRUE(o == ReportRecord(names[0]) + ReportRecord(names[1]) + ReportRecord(names[2]));
}

// More jobs than the limit on open files would allow descriptors for: the
// scan starts the workers it can and waits on their channels only, however
// many jobs were asked for (a wait on every job's channel is refused once
// it passes the limit). At the limit's edge, and far past it.
TEST(Workers, MoreJobsThanTheLimitOnOpenFilesAllows)
{
    if (!ScanNative() || !Wrapper().empty())
        GTEST_SKIP() << "a low limit on open files for the scan alone";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 200);
    std::string want;
    for (const std::string &n : names)
        want += JsonRecord(n, Small());
    for (const char *limits : {"ulimit -n 16; exec $P -j15", "ulimit -n 32; exec $P -j16", "ulimit -n 32; exec $P -j1024"}) {
        Outcome o = RunScanShell(std::string(limits) + " --format=jsonl maps", {}, dir.path);
        EXPECT_EQ(o.err, "") << limits;
        EXPECT_TRUE(o.out == want) << limits << ":\n" << o.out.substr(0, 400);
        EXPECT_EQ(o.status, 0) << limits;
    }
}

// Every limit on open files from the least the scan runs under to past
// what fifteen workers need: wherever the system refuses a worker's socket
// pair or its reply pipe (at some limit each), that worker is refused and
// the scan goes on with those it has, never waiting for one: every record,
// nothing on standard error, status 0.
TEST(Workers, EveryLimitOnOpenFilesAroundTheWorkersNeeds)
{
    if (!ScanNative() || !Wrapper().empty())
        GTEST_SKIP() << "a low limit on open files for the scan alone";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 60);
    std::string want;
    for (const std::string &n : names)
        want += JsonRecord(n, Small());
    for (int limit = 6; limit <= 48; limit++) {
        Outcome o = RunScanShell("ulimit -n " + std::to_string(limit) + "; exec $P -j15 --format=jsonl maps", {}, dir.path);
        EXPECT_EQ(o.err, "") << limit;
        EXPECT_TRUE(o.out == want) << limit << ":\n" << o.out.substr(0, 400);
        EXPECT_EQ(o.status, 0) << limit;
    }
}

// A high -j under a limit on the address space: the window of records
// grows with the maps in flight, not with the jobs asked for, so the scan
// runs as it does at -j1 (where a window sized for every job would not fit
// in the limit). Where the system refuses memory all the same, the scan
// ends with status 2 and its message after the records finished, never by
// an exception.
TEST(Workers, HighJobsUnderALimitOnMemory)
{
    if (!ScanNative() || !Wrapper().empty() || kSanitized)
        GTEST_SKIP() << "an emulator, a checker or a sanitizer needs more room than the limit leaves";
    RunDeadline deadline(120);
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 600);
    std::string want;
    for (const std::string &n : names)
        want += JsonRecord(n, Small());
    for (const char *jobs : {"-j1", "-j512", "-j1024"}) {
        Outcome o = RunScanShell(std::string("ulimit -v 60000; exec $P ") + jobs + " --format=jsonl maps", {}, dir.path);
        EXPECT_EQ(o.err, "") << jobs;
        EXPECT_TRUE(o.out == want) << jobs << ": " << std::count(o.out.begin(), o.out.end(), '\n') << " records";
        EXPECT_EQ(o.status, 0) << jobs;
    }
    // Far less room, from the least in which one job runs: whatever is
    // refused, each record written is the next map's, whole, and the end
    // is a status with its message, never a signal.
    int least = 0;
    for (int kib = 10000; kib <= 60000 && least == 0; kib += 1000) {
        Outcome o = RunScanShell("ulimit -v " + std::to_string(kib) + "; exec $P -j1 --format=jsonl maps", {}, dir.path);
        if (o.status == 0 && o.out == want)
            least = kib;
    }
    ASSERT_GT(least, 0) << "one job never ran";
    for (const char *jobs : {"-j512", "-j1024"}) {
        for (int kib = least; kib <= least + 6000; kib += 1000) {
            const std::string what = std::string(jobs) + " under " + std::to_string(kib) + " KiB";
            Outcome o = RunScanShell("ulimit -v " + std::to_string(kib) + "; exec $P " + jobs + " --format=jsonl maps",
                                     {}, dir.path);
            EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 2) << what << ": " << o.status << " " << o.err;
            std::istringstream lines(o.out);
            size_t count = 0;
            for (std::string line; std::getline(lines, line); count++) {
                ASSERT_LT(count, names.size()) << what;
                EXPECT_EQ(line.rfind("{\"path\":\"" + names[count] + "\",", 0), 0u) << what << ": " << line;
            }
            if (o.status == 0) {
                EXPECT_TRUE(o.out == want) << what;
                EXPECT_EQ(o.err, "") << what;
            }
            if (o.status == 2) {
                const std::string end = "lumpstat-scan: memory exhausted\n";
                EXPECT_TRUE(o.err.size() >= end.size() && o.err.compare(o.err.size() - end.size(), end.size(), end) == 0)
                    << what << ": " << o.err;
            }
        }
    }
}

// Where the system refuses workers (a user of its own at its process
// limit), the scan goes on with those it has: at a limit of one process it
// checks every map itself, at two it runs one worker, at three two; it holds
// no channel of a worker it could not start, and a worker killed leaves its
// other maps to the one left, or to the scan itself where it was the only
// one (the rest checked, no wait for a worker that never comes).
TEST(Workers, RefusedWorkersLeaveTheirMapsToOthers)
{
    if (!PlainProcesses() || geteuid() != 0)
        GTEST_SKIP() << "needs the scan's own processes, /proc and a user of its own";
    RunDeadline deadline(120);
    ScratchDir dir;
    chmod(dir.path.c_str(), 0755);
    std::vector<std::string> names = MakeMaps(dir, 40);
    const std::string message = "the check of this map ended by signal 9 (" + std::string(strsignal(SIGKILL)) + ")";
    // A user no other process runs as, so that its count of processes is the scan's.
    const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
    // A leak checker's exit needs a process of its own, which the limit refuses.
    const char *given = getenv("ASAN_OPTIONS");
    const std::string sanitizer = (given ? std::string(given) + ":" : "") + "detect_leaks=0";
    for (rlim_t limit : {1, 2, 3}) {
        LeaseHolder holder(dir / names[20], false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {"-j4", "maps"}), dir.path, {{out[1], 1}, {err[1], 2}}, [&] {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
                _exit(125);
            setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
            rlimit l = {limit, limit};
            setrlimit(RLIMIT_NPROC, &l);
        });
        close(out[1]);
        close(err[1]);
        ASSERT_TRUE(holder.AskedBack(30000)) << limit;
        std::vector<pid_t> workers = Children(pid);
        EXPECT_EQ(workers.size(), static_cast<size_t>(limit - 1)) << limit;
        // Its channels, not counting what this test was started with and
        // the scan inherited.
        std::vector<std::pair<int, std::string>> inherited = Descriptors(getpid());
        int sockets = 0, pipes = 0;
        for (const auto &fd : Descriptors(pid)) {
            if (fd.first <= 2 || std::any_of(inherited.begin(), inherited.end(),
                                             [&](const auto &mine) { return mine.second == fd.second; }))
                continue;
            sockets += fd.second.rfind("socket:", 0) == 0 ? 1 : 0;
            pipes += fd.second.rfind("pipe:", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(sockets, static_cast<int>(workers.size())) << limit;
        EXPECT_EQ(pipes, static_cast<int>(workers.size())) << limit;
        std::string want;
        if (limit == 1) {
            for (const std::string &n : names)
                want += ReportRecord(n);
        } else {
            pid_t worker = ChildHolding(pid, dir / names[20]);
            ASSERT_GT(worker, 0);
            kill(worker, SIGKILL);
            for (size_t i = 0; i < names.size(); i++)
                want += i == 20 ? ReportFailed(names[i], message) : ReportRecord(names[i]);
        }
        holder.Release();
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        int status = WaitProgram(pid);
        if (status == 125)
            GTEST_SKIP() << "cannot run the scan as a user of its own";
        EXPECT_TRUE(o == want) << limit << ":\n" << o;
        EXPECT_EQ(e, limit == 1 ? "" : ErrLine(names[20], message)) << limit;
        EXPECT_EQ(status, limit == 1 ? 0 : 1) << limit;
        EXPECT_EQ(Children(pid).size(), 0u);
    }
}

// Started with SIGCHLD ignored (so that the system would reap its workers
// unasked), the scan still ends, with every record.
TEST(Workers, StartedWithChildSignalIgnored)
{
    if (!ScanNative())
        GTEST_SKIP() << "no workers without fork";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 50);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j4", "maps"}), dir.path, {{out[1], 1}},
                       [] { signal(SIGCHLD, SIG_IGN); });
    close(out[1]);
    std::string o, e;
    ReadBoth(out[0], -1, o, e);
    std::string want;
    for (const std::string &n : names)
        want += ReportRecord(n);
    EXPECT_EQ(WaitProgram(pid), 0);
    EXPECT_TRUE(o == want);
}

// A worker's buffer of requests stays bounded however many it is sent: a
// list naming one map a million times, at two jobs, then a leased map in
// whose open the test finds the workers, each of which has taken about half
// a million requests through its buffer by then; neither has ever held more
// than a few MiB more than it needs for one (its peak resident memory).
// Only in a plain build: a sanitizer's or an emulator's memory and time
// would say nothing of the scan's.
TEST(Workers, RequestBufferBoundedOverAMillionRequests)
{
    if (!PlainProcesses() || kSanitized)
        GTEST_SKIP() << "needs the scan's own processes, /proc and a plain build";
    RunDeadline deadline(300);
    ScratchDir dir;
    MakeMaps(dir, 1);
    WriteBytes(dir / "maps/last.bsp", Small());
    std::string list;
    for (int i = 0; i < 1000000; i++)
        list += std::string("maps/m000.bsp") + '\0';
    list += std::string("maps/last.bsp") + '\0';
    WriteBytes(dir / "list", Bytes(list.begin(), list.end()));
    LeaseHolder holder(dir / "maps/last.bsp", false);
    if (!holder.Held())
        GTEST_SKIP() << "this file system grants no leases";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j2", "--check=count", "--format=csv", "--files0-from=list"}), dir.path,
                       {{out[1], 1}});
    close(out[1]);
    size_t lines = 0;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
        close(out[0]);
    });
    EXPECT_TRUE(holder.AskedBack(240000));
    std::vector<pid_t> workers = Children(pid);
    EXPECT_EQ(workers.size(), 2u);
    for (pid_t w : workers) {
        std::ifstream status("/proc/" + std::to_string(w) + "/status");
        long peak = -1;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                peak = atol(line.c_str() + 6);
        EXPECT_GT(peak, 0) << w;
        // A buffer that kept half a million requests would hold 40 MiB.
        EXPECT_LT(peak, 24 * 1024) << "worker " << w << " peaked at " << peak << " KiB";
    }
    holder.Release();
    reader.join();
    EXPECT_EQ(lines, 1000002u);  // the header and every record
    EXPECT_EQ(WaitProgram(pid), 0);
}

// Requests that fill a worker's channel many times over (200 maps under
// paths of 3 KiB, at two workers) all reach their workers: every record.
TEST(Workers, LongNamesFillTheChannel)
{
    if (!ScanNative())
        GTEST_SKIP() << "names this long are past the Windows build's limits";
    ScratchDir dir;
    std::string folder = "maps";
    while (folder.size() < 3000)
        folder += "/" + std::string(250, 'd');
    std::vector<std::string> names = MakeMaps(dir, 200, folder);
    Outcome o = RunScan({"-j2", "--format=jsonl", "maps"}, dir.path);
    std::string want;
    for (const std::string &n : names)
        want += JsonRecord(n, Small());
    EXPECT_TRUE(o.out == want);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

// A folder that cannot be read, at a slot of the window used many times
// before (more than the window's size of entries ahead of it), has its own
// record once: no earlier record, failure line or byte count comes again;
// at one job as at two, with status 1.
TEST(Workers, UnreadableFolderInAReusedSlot)
{
    if (!ScanNative())
        GTEST_SKIP() << "POSIX permissions";
    ScratchDir dir;
    chmod(dir.path.c_str(), 0755);
    std::vector<std::string> names = MakeMaps(dir, 700, "maps/a");
    std::filesystem::create_directory(dir / "maps/b");
    WriteBytes(dir / "maps/b/in.bsp", Small());
    WriteBytes(dir / "maps/c.bsp", Bytes(123, 0));
    WriteBytes(dir / "maps/d.bsp", Small());
    chmod((dir / "maps/b").c_str(), 0);
    const std::string locked = "Error opening maps/b: Permission denied";
    const std::string shortMsg = "LoadBSPFile: maps/c.bsp is 123 bytes, too short for a BSP header";
    for (const char *jobs : {"-j1", "-j2"}) {
        std::vector<std::string> words = Words(ScanProgram(), {jobs, "--summary", "maps"});
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(words, dir.path, {{out[1], 1}, {err[1], 2}}, Unprivileged);
        close(out[1]);
        close(err[1]);
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        int status = WaitProgram(pid);
        if (status == 125)
            GTEST_SKIP() << "cannot run the scan as an unprivileged user";
        std::string want;
        for (const std::string &n : names)
            want += ReportRecord(n);
        want += ReportFailed("maps/b", locked) + ReportFailed("maps/c.bsp", shortMsg) + ReportRecord("maps/d.bsp");
        EXPECT_TRUE(o == want) << jobs;
        const std::string errs = ErrLine("maps/b", locked) + ErrLine("maps/c.bsp", shortMsg);
        EXPECT_EQ(e.substr(0, errs.size()), errs) << jobs;
        // 701 small maps read whole, and the short one.
        const std::string totals = "lumpstat-scan: 703 maps, 2 failed, " +
                                   std::to_string(701 * static_cast<long>(Small().size()) + 123) + " bytes read, ";
        EXPECT_EQ(e.substr(errs.size(), totals.size()), totals) << jobs;
        EXPECT_EQ(status, 1) << jobs;
    }
    chmod((dir / "maps/b").c_str(), 0755);
}

// On a kernel without close_range (the shim refuses it), a worker still
// holds nothing of the scan's but its standard descriptors and its own
// channel: the descriptors the scan was started with are closed, one below
// the first kept and two far above them, one past the limit on open files
// the scan runs under. The worker is looked at in the leased map's open.
TEST(Workers, WithoutCloseRangeAWorkerHoldsOnlyItsOwnChannel)
{
    if (!PlainProcesses() || !ScanShimApplies())
        GTEST_SKIP() << "needs the scan's own processes, /proc and the shim";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 3);
    LeaseHolder holder(dir / names[2], false);
    if (!holder.Held())
        GTEST_SKIP() << "this file system grants no leases";
    ShimSettings shim{{"LUMPSTAT_SHIM_NO_CLOSE_RANGE", "1"}};
    int out[2], extra[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j3", "maps"}), dir.path, {{out[1], 1}, {extra[1], 3}, {extra[1], 90}, {extra[1], 700}},
                       [] {
                           rlimit limit;
                           getrlimit(RLIMIT_NOFILE, &limit);
                           limit.rlim_cur = 512;
                           setrlimit(RLIMIT_NOFILE, &limit);
                       });
    close(out[1]);
    close(extra[1]);
    ASSERT_TRUE(holder.AskedBack(30000));
    pid_t worker = ChildHolding(pid, dir / names[2]);
    ASSERT_GT(worker, 0);
    std::string seen;
    int sockets = 0, pipes = 0;
    for (const auto &[fd, target] : Descriptors(worker)) {
        seen += std::to_string(fd) + "=" + target + " ";
        if (fd > 2 && target.rfind("socket:", 0) == 0)
            sockets++;
        else if (fd > 2 && target.rfind("pipe:", 0) == 0)
            pipes++;
        else if (fd > 2 && target.rfind(std::filesystem::canonical(dir.path).string(), 0) != 0)
            ADD_FAILURE() << "worker " << worker << " holds " << fd << " = " << target;
    }
    // Its channel only: requests in on a socket, replies out on a pipe
    // (the extra pipe, had it stayed, would be a second).
    EXPECT_EQ(sockets, 1) << seen;
    EXPECT_EQ(pipes, 1) << seen;
    holder.Release();
    std::string o, e;
    ReadBoth(out[0], -1, o, e);
    close(extra[0]);
    EXPECT_EQ(WaitProgram(pid), 0);
    EXPECT_TRUE(o == ReportRecord(names[0]) + ReportRecord(names[1]) + ReportRecord(names[2]));
}

// Workers killed while they hold many maps, late in a long run: every
// worker is held in the open of a leased map far into the walk (so that
// each has its reply ring wrapped many times over and every slot of the
// window has been used before), the last one held with the maps the others
// had queued, paths of 3 KiB, so that some of its requests are not yet
// sent; then every one is killed. Each killed worker's map fails alone;
// the maps they held go to the workers started in their places, whose
// requests and replies start clean; failing maps among them have their
// failure lines in their own places. Every record and line comes once, in
// order, at two jobs and at three.
TEST(Workers, KilledWorkerHoldingManyMapsLateInALongRun)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    RunDeadline deadline(240);
    const std::string message = "the check of this map ended by signal 9 (" + std::string(strsignal(SIGKILL)) + ")";
    ScratchDir dir;
    std::string folder = "maps";
    while (folder.size() < 3000)
        folder += "/" + std::string(250, 'd');
    // As many as three-digit names sort in order.
    std::vector<std::string> names = MakeMaps(dir, 1000, folder);
    // Every 37th map too short for its header: a failure with its line.
    auto failing = [](size_t i) { return i % 37 == 5; };
    for (size_t i = 0; i < names.size(); i++)
        if (failing(i))
            WriteBytes(dir / names[i], Bytes(123, 0));
    auto shortMessage = [](const std::string &n) { return "LoadBSPFile: " + n + " is 123 bytes, too short for a BSP header"; };
    for (const char *jobs : {"-j2", "-j3"}) {
        const std::vector<size_t> leased = std::string(jobs) == "-j2" ? std::vector<size_t>{600, 601}
                                                                      : std::vector<size_t>{600, 601, 602};
        std::vector<std::unique_ptr<LeaseHolder>> holders;
        for (size_t i : leased) {
            holders.push_back(std::make_unique<LeaseHolder>(dir / names[i], false));
            if (!holders.back()->Held())
                GTEST_SKIP() << "this file system grants no leases";
        }
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {jobs, "maps"}), dir.path, {{out[1], 1}, {err[1], 2}});
        close(out[1]);
        close(err[1]);
        // The records come out while the workers wait: read them meanwhile.
        std::string o, e;
        std::thread reader([&] { ReadBoth(out[0], err[0], o, e); });
        for (auto &holder : holders)
            EXPECT_TRUE(holder->AskedBack(60000)) << jobs;
        // Each held in a leased map's open; the last held has taken the
        // maps the others had queued, and nothing took its own: every one
        // is killed, so that the one holding many certainly is.
        std::vector<pid_t> held;
        for (size_t i : leased) {
            held.push_back(ChildHolding(pid, dir / names[i]));
            EXPECT_GT(held.back(), 0) << jobs << ": no worker holds " << i;
        }
        std::sort(held.begin(), held.end());
        EXPECT_TRUE(std::adjacent_find(held.begin(), held.end()) == held.end()) << jobs << ": a worker holds two leased maps";
        for (pid_t w : held)
            if (w > 0)
                kill(w, SIGKILL);
        for (auto &holder : holders)
            holder->Release();
        reader.join();
        std::string want, wanterr;
        for (size_t i = 0; i < names.size(); i++) {
            if (std::find(leased.begin(), leased.end(), i) != leased.end()) {
                want += ReportFailed(names[i], message);
                wanterr += ErrLine(names[i], message);
            } else if (failing(i)) {
                want += ReportFailed(names[i], shortMessage(names[i]));
                wanterr += ErrLine(names[i], shortMessage(names[i]));
            } else {
                want += ReportRecord(names[i]);
            }
        }
        EXPECT_TRUE(o == want) << jobs << ": " << o.size() << " bytes of " << want.size();
        EXPECT_TRUE(e == wanterr) << jobs << ": " << e.size() << " bytes of " << wanterr.size();
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
    }
}

// ---- The walk, as the scan's process holds it -------------------------------------------

// A folder whose listing cannot be started (the shim fails fdopendir on it)
// is a failure record of its own, and the scan holds no descriptor of it
// afterwards: looked at while the scan (or its worker) is in the open of a
// leased map after it, at one job and at two.
TEST(Walk, FolderWhoseListingCannotStartLeavesNoDescriptor)
{
    if (!PlainProcesses() || !ScanShimApplies())
        GTEST_SKIP() << "needs the scan's own processes, /proc and the shim";
    ShimSettings shim{{"LUMPSTAT_SHIM_FDOPENDIR_FAILS", "sub"}};
    const std::string message = "Error reading maps/sub: " + std::string(strerror(ENOMEM));
    for (const char *jobs : {"-j1", "-j2"}) {
        ScratchDir dir;
        MakeMaps(dir, 1);
        std::filesystem::create_directories(dir / "maps/sub");
        WriteBytes(dir / "maps/sub/in.bsp", Small());
        WriteBytes(dir / "maps/z.bsp", Small());
        LeaseHolder holder(dir / "maps/z.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {jobs, "maps"}), dir.path, {{out[1], 1}, {err[1], 2}});
        close(out[1]);
        close(err[1]);
        ASSERT_TRUE(holder.AskedBack(30000)) << jobs;
        const std::string sub = std::filesystem::canonical(dir / "maps/sub").string();
        for (const auto &[fd, target] : Descriptors(pid))
            EXPECT_NE(target, sub) << jobs << ": the scan still holds " << fd << " = " << target;
        holder.Release();
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        EXPECT_EQ(o, ReportRecord("maps/m000.bsp") + ReportFailed("maps/sub", message) + ReportRecord("maps/z.bsp")) << jobs;
        EXPECT_EQ(e, ErrLine("maps/sub", message)) << jobs;
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
    }
}

// The folders the walk holds open are fitted to the limit on open files:
// a quarter of what the limit leaves beyond sixteen, at most 32, so that the
// checks and the workers keep descriptors of their own. Counted at the
// bottom of a tree 40 folders deep, while the scan is in the open of the
// leased map there, under each limit.
TEST(Walk, FoldersHeldFitTheLimitOnOpenFiles)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    ScratchDir dir;
    std::string path = "tree";
    for (int i = 0; i < 40; i++)
        path += "/d";
    std::filesystem::create_directories(dir / path);
    WriteBytes(dir / (path + "/m.bsp"), Small());
    const std::string tree = std::filesystem::canonical(dir / "tree").string();
    const struct {
        rlim_t limit;
        size_t most;
    } cases[] = {{24, 2}, {64, 12}, {143, 31}, {144, 32}, {1024, 32}};
    for (const auto &c : cases) {
        LeaseHolder holder(dir / (path + "/m.bsp"), false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {"-j1", "tree"}), dir.path, {{out[1], 1}}, [&] {
            rlimit l = {c.limit, c.limit};
            setrlimit(RLIMIT_NOFILE, &l);
        });
        close(out[1]);
        ASSERT_TRUE(holder.AskedBack(30000)) << c.limit;
        size_t folders = 0;
        for (const auto &fd : Descriptors(pid))
            if (fd.second.rfind(tree, 0) == 0 && fd.second.find(".bsp") == std::string::npos)
                folders++;
        EXPECT_EQ(folders, c.most) << "under a limit of " << c.limit;
        holder.Release();
        std::string o, e;
        ReadBoth(out[0], -1, o, e);
        EXPECT_EQ(o, ReportRecord(path + "/m.bsp")) << c.limit;
        EXPECT_EQ(WaitProgram(pid), 0) << c.limit;
    }
}

// Out of descriptors while folders are held (the scan started holding
// fifty of its caller's, so that the folders it would hold under its limit
// on open files do not all fit): the next folder is opened all the same,
// once a held one is given up, and every map of a tree 30 folders deep (one
// at each level) is reported, in order, at one job and at two; no hang,
// nothing on standard error.
TEST(Walk, OutOfDescriptorsAFolderIsOpenedOnceAHeldOneIsGivenUp)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    ScratchDir dir;
    std::vector<std::string> levels;
    std::string path = "tree";
    for (int i = 0; i < 30; i++) {
        path += "/a";
        levels.push_back(path);
    }
    std::filesystem::create_directories(dir / path);
    std::string want;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        WriteBytes(dir / (*level + "/z.bsp"), Small());
        want += ReportRecord(*level + "/z.bsp");
    }
    for (const char *jobs : {"-j1", "-j2"}) {
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Launch(Words(ScanProgram(), {jobs, "tree"}), dir.path, {{out[1], 1}, {err[1], 2}}, [] {
            int null = open("/dev/null", O_RDONLY);
            for (int fd = 3; fd < 53; fd++)
                if (fd != null)
                    dup2(null, fd);
            rlimit l = {64, 64};
            setrlimit(RLIMIT_NOFILE, &l);
        });
        close(out[1]);
        close(err[1]);
        std::string o, e;
        ReadBoth(out[0], err[0], o, e);
        EXPECT_TRUE(o == want) << jobs << ":\n" << o.substr(0, 600);
        EXPECT_EQ(e, "") << jobs;
        EXPECT_EQ(WaitProgram(pid), 0) << jobs;
    }
}

// The number of poll, ppoll, read and readv calls the shim counted in the scan's
// own process (its file, see open_shim.cpp), or 0 before the first.
unsigned long CountedCalls(const std::string &file)
{
    return strtoul(ReadText(file).c_str(), nullptr, 10);
}

// A list on a FIFO fed one name at a time, each only once the record of the
// one before is out and the scan waits in poll, at two jobs: the scan makes
// a few calls a name (counted by the shim), never a stream of them while
// it waits for the next.
TEST(List, SlowListCostsNoCallsWhileItWaits)
{
    if (!PlainProcesses() || !ScanShimApplies())
        GTEST_SKIP() << "needs the scan's own processes, /proc and the shim";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 20);
    ASSERT_EQ(mkfifo((dir / "list").c_str(), 0600), 0);
    ShimSettings shim{{"LUMPSTAT_SHIM_CALLS", dir / "calls"}};
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j2", "--format=jsonl", "--files0-from=list"}), dir.path, {{out[1], 1}});
    close(out[1]);
    int list = open((dir / "list").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(list, 0);
    std::string o, want;
    unsigned long most = 0;
    for (const std::string &n : names) {
        std::string named = n + '\0';
        ASSERT_EQ(write(list, named.data(), named.size()), static_cast<ssize_t>(named.size()));
        want += JsonRecord(n, Small());
        ASSERT_TRUE(ReadUntil(out[0], o, want)) << n;
        ASSERT_TRUE(WaitsInPoll(pid)) << n;
        unsigned long before = CountedCalls(dir / "calls");
        // Still in the same wait a while later: not one call more.
        for (int look = 0; look < 10; look++)
            ASSERT_TRUE(WaitsInPoll(pid)) << n;
        unsigned long after = CountedCalls(dir / "calls");
        EXPECT_EQ(after, before) << n << ": calls while the scan waits for the list";
        most = after;
    }
    close(list);
    std::string rest, e;
    ReadBoth(out[0], -1, rest, e);
    EXPECT_TRUE(o + rest == want);
    EXPECT_EQ(WaitProgram(pid), 0);
    // A few calls a name: the list's poll and read, the worker's reply.
    EXPECT_LE(most, 20u * names.size()) << most << " calls for " << names.size() << " names";
}

// A folder whose listing the lister holds back (the test build's lister
// waits on a FIFO before it lists a folder named held*): the walk waits for
// the listing in poll, on the lister's replies, and makes no call while it
// waits; once the listing comes, every record comes out, in order.
TEST(List, WaitForAListingCostsNoCalls)
{
    if (!PlainProcesses() || !ScanShimApplies())
        GTEST_SKIP() << "needs the scan's own processes, /proc and the shim";
    ScratchDir dir;
    for (const char *name : {"t/a.bsp", "t/held/m.bsp", "t/z.bsp"}) {
        std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
        WriteBytes(dir / name, Small());
    }
    ASSERT_EQ(mkfifo((dir / "hold").c_str(), 0600), 0);
    ShimSettings shim{{"LUMPSTAT_SHIM_CALLS", dir / "calls"}, {"LUMPSTAT_SEAM_LISTER_HOLD", dir / "hold"}};
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = Launch(Words(SeamProgram(), {"-j2", "--format=jsonl", "t"}), dir.path, {{out[1], 1}});
    close(out[1]);
    std::string o, want = JsonRecord("t/a.bsp", Small());
    ASSERT_TRUE(ReadUntil(out[0], o, want));
    ASSERT_TRUE(WaitsInPoll(pid));
    unsigned long before = CountedCalls(dir / "calls");
    for (int look = 0; look < 10; look++)
        ASSERT_TRUE(WaitsInPoll(pid));
    EXPECT_EQ(CountedCalls(dir / "calls"), before) << "calls while the scan waits for a listing";
    EXPECT_EQ(o, want) << "a record of the held folder before its listing";
    int hold = open((dir / "hold").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    close(hold);
    std::string rest, e;
    ReadBoth(out[0], -1, rest, e);
    EXPECT_TRUE(o + rest == want + JsonRecord("t/held/m.bsp", Small()) + JsonRecord("t/z.bsp", Small())) << o + rest;
    EXPECT_EQ(WaitProgram(pid), 0);
}

// No room for the list's next name while the list is still readable: both
// workers are held in the opens of the two leased first maps, each with as
// many maps queued behind as it takes, and the next map waits for one of
// them. The scan then waits in poll and makes no call while it waits (it
// does not wait on a list it has no room for); once the leases are given
// back every record comes out, in order. Nothing but the leases' end can
// move the scan on, and no worker is idle to take maps back, so the moment
// is certain.
TEST(List, NoCallsWhileNoMapHasRoomAndTheListIsReadable)
{
    if (!PlainProcesses() || !ScanShimApplies())
        GTEST_SKIP() << "needs the scan's own processes, /proc and the shim";
    RunDeadline deadline(120);
    ScratchDir dir;
    // Names long enough that the list's first read (64 KiB) leaves most of
    // them in the pipe, which holds them all.
    std::vector<std::string> names = MakeMaps(dir, 800, "maps/" + std::string(200, 'd'));
    LeaseHolder first(dir / names[0], false), second(dir / names[1], false);
    if (!first.Held() || !second.Held())
        GTEST_SKIP() << "this file system grants no leases";
    ShimSettings shim{{"LUMPSTAT_SHIM_CALLS", dir / "calls"}, {"LUMPSTAT_SEAM_COUNT", dir / "checked"}};
    int list[2], out[2];
    ASSERT_EQ(pipe2(list, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(list[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    std::string all;
    for (const std::string &n : names)
        all += n + '\0';
    ASSERT_EQ(write(list[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    pid_t pid = Launch(Words(SeamProgram(), {"-j2", "--format=jsonl", "--files0-from=-"}), dir.path,
                       {{list[0], 0}, {out[1], 1}});
    close(out[1]);
    ASSERT_TRUE(first.AskedBack(30000));
    ASSERT_TRUE(second.AskedBack(30000));
    ASSERT_TRUE(WaitsInPoll(pid));
    unsigned long before = CountedCalls(dir / "calls");
    for (int look = 0; look < 10; look++)
        ASSERT_TRUE(WaitsInPoll(pid));
    EXPECT_EQ(CountedCalls(dir / "calls"), before) << "calls while no map has room";
    EXPECT_EQ(ReadText(dir / "checked"), "") << "a map checked while both workers are held";
    pollfd readable = {list[0], POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 1) << "the list was read to its end";
    first.Release();
    second.Release();
    close(list[0]);
    close(list[1]);
    std::string o, e;
    ReadBoth(out[0], -1, o, e);
    std::string want;
    for (const std::string &n : names)
        want += JsonRecord(n, Small());
    EXPECT_TRUE(o == want);
    EXPECT_EQ(WaitProgram(pid), 0);
}

// ---- The list, as it arrives -----------------------------------------------------------

// The list is read as it arrives: a name is checked and its record written
// while the list is still open (a feeder that names maps as they appear),
// at one job and at four, standard output a pipe.
TEST(List, RecordArrivesWhileTheListIsOpen)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a pipe kept open as the list";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 2);
    for (const char *jobs : {"-j1", "-j4"}) {
        int list[2], out[2];
        ASSERT_EQ(pipe2(list, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> args = ScanArgs({jobs, "--format=jsonl", "--files0-from=-"});
        pid_t pid = Launch(Words(ScanProgram(), args), dir.path, {{list[0], 0}, {out[1], 1}});
        close(list[0]);
        close(out[1]);
        std::string first = names[0] + '\0';
        ASSERT_EQ(write(list[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
        std::string o;
        EXPECT_TRUE(ReadUntil(out[0], o, JsonRecord(names[0], Small()))) << jobs << ": " << o;
        // And the next name, in the same list, once it comes.
        std::string second = names[1];
        ASSERT_EQ(write(list[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
        close(list[1]);
        std::string e;
        ReadBoth(out[0], -1, o, e);
        EXPECT_EQ(o, JsonRecord(names[0], Small()) + JsonRecord(names[1], Small())) << jobs;
        EXPECT_EQ(WaitProgram(pid), 0) << jobs;
    }
}

// A list that fails part way ends the scan with status 2 and its message
// only after every map named before the failure has its record, in order,
// at every number of jobs. The list is a pseudo-terminal's master side: the
// names come written on the terminal side, whose close makes the master's
// next read fail with EIO once it has given every byte. The last map is
// leased: its check (in the scan or a worker) has certainly begun, so every
// name has been read, when the terminal side closes, and it is still in
// hand when the read fails. The output goes to files, so that no record
// waits for the test to read it.
TEST(List, ListFailingPartWayKeepsEveryRecordNamedBeforeIt)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a pseudo-terminal as the list";
    RunDeadline deadline(120);
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 300);
    std::string all, want;
    for (const std::string &n : names) {
        all += n + '\0';
        want += JsonRecord(n, Small());
    }
    for (const char *jobs : {"-j1", "-j2", "-j4", "-j16"}) {
        LeaseHolder holder(dir / names.back(), false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int master = -1, terminal = -1;
        if (!OpenRawTerminal(master, terminal))
            GTEST_SKIP() << "no pseudo-terminal";
        // The scan holds no copy of the terminal side, which would keep it open.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        ASSERT_GE(err, 0);
        pid_t pid = Launch(Words(ScanProgram(), {jobs, "--format=jsonl", "--files0-from=-"}), dir.path,
                           {{master, 0}, {out, 1}, {err, 2}});
        close(master);
        close(out);
        close(err);
        for (size_t at = 0; at < all.size();) {
            ssize_t n = write(terminal, all.data() + at, all.size() - at);
            ASSERT_GT(n, 0) << jobs;
            at += static_cast<size_t>(n);
        }
        EXPECT_TRUE(holder.AskedBack(60000)) << jobs << ": the last map was never opened";
        close(terminal);
        holder.Release();
        EXPECT_EQ(WaitProgram(pid), 2) << jobs;
        std::string o = ReadText(dir / "out"), e = ReadText(dir / "err");
        EXPECT_TRUE(o == want) << jobs << ": " << std::count(o.begin(), o.end(), '\n') << " records";
        EXPECT_EQ(e, "lumpstat-scan: error reading '-': " + std::string(strerror(EIO)) + "\n") << jobs;
    }
}

// ---- Options ---------------------------------------------------------------------------

// Values and options the scan takes, each with the whole run it gives.
TEST(Options, AcceptedValuesAndOverrides)
{
    ScratchDir dir;
    WriteBytes(dir / "a.bsp", Small());
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-j", "9", "a.bsp"}, ReportRecord("a.bsp")},
        {{"-j", "19", "a.bsp"}, ReportRecord("a.bsp")},
        {{"--jobs=1024", "a.bsp"}, ReportRecord("a.bsp")},
        {{"--format=csv", "--format=jsonl", "a.bsp"}, JsonRecord("a.bsp", Small())},
        {{"-f", "jsonl", "-f", "report", "a.bsp"}, ReportRecord("a.bsp")},
        {{"--check=count", "--check=full", "--format=jsonl", "a.bsp"}, JsonRecord("a.bsp", Small())},
        {{"--expect=29", "--expect=28", "a.bsp"}, ReportRecord("a.bsp")},
    };
    for (const auto &c : cases) {
        Outcome o = RunScan(c.args, dir.path);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.out, c.out) << what;
        EXPECT_EQ(o.err, "") << what;
        EXPECT_EQ(o.status, 0) << what;
    }
    // A later --check wins: count reports what full refuses.
    WriteBytes(dir / "odd.bsp", SmallWith(LUMP_PLANES, std::nullopt, 21));
    Outcome full = RunScan({"--check=count", "--check=full", "odd.bsp"}, dir.path);
    Outcome count = RunScan({"--check=full", "--check=count", "odd.bsp"}, dir.path);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.out, count.out);
}

TEST(Options, UsageErrorsOfTheOptionsWithoutValues)
{
    for (const char *option : {"--quiet=x", "--summary=x", "--help=x"}) {
        Outcome o = RunScan({option, "a.bsp"}, ".");
        std::string name = std::string(option).substr(0, strcspn(option, "="));
        EXPECT_EQ(o.err, "lumpstat-scan: option '" + name + "' doesn't allow an argument\n" + kTryHelp) << option;
        EXPECT_EQ(o.out, "") << option;
        EXPECT_EQ(o.status, 2) << option;
    }
}

// --help and --version on a full disk, and a list that is a folder: status
// 2 and what went wrong.
TEST(Options, InformationThatCannotBeWrittenAndAListThatIsAFolder)
{
    if (!ScanNative() || !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "folder");
    for (const char *option : {"--help", "--version"}) {
        Outcome o = RunScanShell(std::string("exec $P ") + option + " >/dev/full", {}, dir.path);
        EXPECT_EQ(o.err, "lumpstat-scan: write error: No space left on device\n") << option;
        EXPECT_EQ(o.status, 2) << option;
    }
    Outcome o = RunScan({"--files0-from=folder"}, dir.path);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "lumpstat-scan: error reading 'folder': Is a directory\n");
    EXPECT_EQ(o.status, 2);
}

// --summary writes the totals line once at the end on standard error,
// whatever standard error is, with --quiet too. Its bytes are the sizes of
// the maps checked, a map too short for its header among them (its load
// read it whole), under each check.
TEST(Options, SummaryWhateverStandardErrorIs)
{
    ScratchDir dir;
    WriteBytes(dir / "a.bsp", Small());
    WriteBytes(dir / "b.bsp", Bytes(123, 0));
    const std::string shortMsg = "LoadBSPFile: b.bsp is 123 bytes, too short for a BSP header";
    const std::string totals = "lumpstat-scan: 2 maps, 1 failed, " + std::to_string(Small().size() + 123) + " bytes read, ";
    for (const char *quiet : {"", "--quiet", "--check=count"}) {
        std::vector<std::string> args = {"--summary", "a.bsp", "b.bsp"};
        if (*quiet)
            args.insert(args.begin(), quiet);
        Outcome o = RunScan(args, dir.path);
        EXPECT_EQ(o.out, ReportRecord("a.bsp") + ReportFailed("b.bsp", shortMsg)) << quiet;
        std::string err = ErrLine("b.bsp", shortMsg);
        ASSERT_EQ(o.err.substr(0, err.size() + totals.size()), err + totals) << quiet;
        std::string time = o.err.substr(err.size() + totals.size());
        EXPECT_TRUE(time.size() >= 7 && time.compare(time.size() - 3, 3, " s\n") == 0 &&
                    time[time.size() - 6] == '.')
            << quiet << ": " << time;
        EXPECT_EQ(o.status, 1) << quiet;
    }
    Outcome none = RunScan({"a.bsp"}, dir.path);
    EXPECT_EQ(none.err, "");
}

// ---- Output ------------------------------------------------------------------------------

// Standard output a non-blocking pipe of one page, read a little at a time:
// each short write resumes where it stopped, the scan waits for room (not
// for input), and every byte arrives in order, records of more than 4096
// bytes among them.
TEST(Output, ShortWritesToANonBlockingPipe)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a non-blocking pipe";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 20);
    // Names longer than the system takes: failure records of over 4096 bytes.
    const std::string longname = "maps/" + std::string(5000, 'e') + ".bsp";
    Outcome whole = RunScan({"maps", longname, "maps", longname}, dir.path);
    ASSERT_GT(whole.out.size(), 2 * 5000u);
    for (const char *jobs : {"-j1", "-j3"}) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid = Launch(Words(ScanProgram(), ScanArgs({jobs, "maps", longname, "maps", longname})), dir.path,
                           {{out[1], 1}, {null, 2}});
        close(null);
        close(out[1]);
        std::string o;
        char buf[1000];
        for (;;) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                break;
            ssize_t n = read(out[0], buf, sizeof buf);  // less than a write each time
            if (n <= 0)
                break;
            o.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        EXPECT_TRUE(o == whole.out) << jobs << ": " << o.size() << " bytes of " << whole.out.size();
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
    }
}

// The single-letter state of a process (R, S, D...), from /proc.
char ProcessState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// Records written out from the workers' reply rings keep their bytes until
// the write that takes them is made: with standard output a pipe nobody
// reads, the scan is held in a write while each worker checks every map it
// holds and fills its ring (records of about 2 KB, many rings' worth in
// all); once all of them wait, the pipe is read, and every record is
// whole, once, in order.
TEST(Output, RecordsFromTheRingsKeptUntilWritten)
{
    if (!PlainProcesses())
        GTEST_SKIP() << "needs the scan's own processes and /proc";
    ScratchDir dir;
    std::string folder = "maps";
    for (int i = 0; i < 6; i++)
        folder += "/" + std::string(240, static_cast<char>('a' + i));
    MakeMaps(dir, 900, folder);
    Outcome whole = RunScan({"-j1", "--format=jsonl", "maps"}, dir.path);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_GT(whole.out.size(), 900u * 2000);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = Launch(Words(ScanProgram(), ScanArgs({"-j2", "--format=jsonl", "maps"})), dir.path,
                       {{out[1], 1}, {null, 2}});
    close(null);
    close(out[1]);
    // Held in its write, the scan reads no reply: the workers end up waiting
    // (for requests, or for room for their replies), and stay so, as does
    // the lister that listed the folders (the third child).
    bool settled = false;
    for (int i = 0; i < 3000 * TimeScale() && !settled; i++) {
        usleep(10000);
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::string wchan;
        std::getline(in, wchan);
        std::vector<pid_t> kids = Children(pid);
        // "pipe_write", or "anon_pipe_write" on later kernels.
        settled = wchan.size() >= 10 && wchan.compare(wchan.size() - 10, 10, "pipe_write") == 0 &&
                  kids.size() == 3;
        for (pid_t kid : kids)
            settled = settled && ProcessState(kid) == 'S';
    }
    EXPECT_TRUE(settled) << "the scan never waited in its write with both workers idle";
    std::string o;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        o.append(buf, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_EQ(WaitProgram(pid), 0);
    EXPECT_TRUE(o == whole.out) << o.size() << " bytes of " << whole.out.size();
}

// A record longer than 4096 bytes that cannot be written, and a close of
// standard output that fails (the test build's, as on a file system that
// reports a lost write only then): status 2 and the write error.
TEST(Output, FailedLongWriteAndFailedClose)
{
    if (!ScanNative() || !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full";
    ScratchDir dir;
    const std::string longname = std::string(5000, 'e') + ".bsp";
    Outcome whole = RunScan({longname}, dir.path);
    ASSERT_GT(whole.out.size(), 5000u);
    Outcome o = RunScanShell("exec $P \"$@\" >/dev/full", {longname}, dir.path);
    EXPECT_EQ(o.err, whole.err + "lumpstat-scan: write error: No space left on device\n");
    EXPECT_EQ(o.status, 2);
    WriteBytes(dir / "a.bsp", Small());
    Outcome c = RunProgram("/bin/sh", {"-c", "LUMPSTAT_SEAM_CLOSE_FAILS=1 exec " + Wrapper() + " \"$0\" a.bsp", SeamProgram()},
                           dir.path);
    EXPECT_EQ(c.out, ReportRecord("a.bsp"));
    EXPECT_EQ(c.err, "lumpstat-scan: write error: " + std::string(strerror(EIO)) + "\n");
    EXPECT_EQ(c.status, 2);
}

// A limit on the size of the file standard output is: the write past it
// fails (the signal it would send is not the scan's end), status 2 and the
// write error, the file a cut copy of the whole output.
TEST(Output, FileSizeLimitIsAWriteErrorAndStatusTwo)
{
    if (!ScanNative() || !Wrapper().empty())
        GTEST_SKIP() << "the limit would bind the wrapper";
    ScratchDir dir;
    MakeMaps(dir, 60);
    Outcome whole = RunScan({"--format=jsonl", "maps"}, dir.path);
    ASSERT_GT(whole.out.size(), 4u * 2048);
    for (const char *jobs : {"-j1", "-j3"}) {
        // sh's ulimit -f counts blocks of 512 bytes.
        Outcome o = RunScanShell(std::string("ulimit -f 4 && exec $P ") + jobs + " --format=jsonl maps >out", {},
                                 dir.path);
        Bytes out = ReadBytes(dir / "out");
        EXPECT_EQ(o.err, "lumpstat-scan: write error: " + std::string(strerror(EFBIG)) + "\n") << jobs;
        EXPECT_EQ(o.status, 2) << jobs;
        EXPECT_EQ(out.size(), 4u * 512) << jobs;
        EXPECT_EQ(whole.out.compare(0, out.size(), std::string(out.begin(), out.end())), 0) << jobs;
    }
}

// On a terminal: each record is written as soon as it is ready (while the
// next map is held by a lease), and once the progress line has been drawn
// (the first map done draws it), each failure line and the write error
// start on a cleared line.
TEST(Output, OnATerminal)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a pseudo-terminal";
    ScratchDir dir;
    WriteBytes(dir / "a.bsp", Small());
    WriteBytes(dir / "b.bsp", Bytes(123, 0));
    WriteBytes(dir / "c.bsp", Small());
    const std::string shortMsg = "LoadBSPFile: b.bsp is 123 bytes, too short for a BSP header";
    for (const char *jobs : {"-j1", "-j3"}) {
        LeaseHolder holder(dir / "c.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int master, terminal, errmaster, errterminal;
        ASSERT_TRUE(OpenRawTerminal(master, terminal));
        ASSERT_TRUE(OpenRawTerminal(errmaster, errterminal));
        pid_t pid = Launch(Words(ScanProgram(), {jobs, "a.bsp", "b.bsp", "c.bsp"}), dir.path,
                           {{terminal, 1}, {errterminal, 2}});
        close(terminal);
        close(errterminal);
        std::string shown, err;
        EXPECT_TRUE(ReadUntil(master, shown, ReportRecord("a.bsp") + ReportFailed("b.bsp", shortMsg))) << jobs;
        EXPECT_TRUE(ReadUntil(errmaster, err, ErrLine("b.bsp", shortMsg))) << jobs;
        EXPECT_TRUE(holder.AskedBack(30000));
        holder.Release();
        ReadBoth(master, errmaster, shown, err);
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
        EXPECT_EQ(shown, ReportRecord("a.bsp") + ReportFailed("b.bsp", shortMsg) + ReportRecord("c.bsp")) << jobs;
        // The first map done draws the line (one map found so far at one job),
        // and the failure line clears it.
        size_t at = MatchAt(err, 0, "\r\033[K1/#");
        EXPECT_NE(at, std::string::npos) << jobs << ": " << err;
        size_t failure = err.find("\r\033[K" + ErrLine("b.bsp", shortMsg));
        EXPECT_NE(failure, std::string::npos) << jobs << ": " << err;
    }
    // The write error starts on a cleared line too.
    int master, terminal;
    ASSERT_TRUE(OpenRawTerminal(master, terminal));
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    pid_t pid = Launch(Words(ScanProgram(), {"-j1", "a.bsp"}), dir.path, {{full, 1}, {terminal, 2}});
    close(terminal);
    close(full);
    std::string err, none;
    ReadBoth(master, -1, err, none);
    EXPECT_EQ(WaitProgram(pid), 2);
    size_t drawn = MatchAt(err, 0, "\r\033[K1/1 maps, # maps/s, 0 failed");
    ASSERT_NE(drawn, std::string::npos) << err;
    EXPECT_EQ(err.substr(drawn), "\r\033[Klumpstat-scan: write error: No space left on device\n");
}

// Every write to standard output cut short by the shim to leave exactly its
// last byte, records of more than 4096 bytes among them: each write goes on
// with that one byte, and the output is whole and in order, at one job and
// three.
TEST(Output, ShortWriteLeavingOneByte)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly, linked dynamically";
    ScratchDir dir;
    MakeMaps(dir, 30);
    const std::string longname = "maps/" + std::string(5000, 'e') + ".bsp";
    for (const char *format : {"--format=report", "--format=jsonl"}) {
        Outcome whole = RunScan({format, "maps", longname, "maps"}, dir.path);
        ASSERT_GT(whole.out.size(), 2 * 4096u);
        for (const char *jobs : {"-j1", "-j3"}) {
            const std::string report = dir / "report";
            std::filesystem::remove(report);
            Outcome o;
            std::string answers = "-1";
            for (int i = 0; i < 40; i++)
                answers += ",-1";
            {
                ShimSettings shim{{"LUMPSTAT_SHIM_WRITE", answers}, {"LUMPSTAT_SHIM_REPORT", report}};
                o = RunScan({jobs, format, "maps", longname, "maps"}, dir.path);
            }
            EXPECT_TRUE(o.out == whole.out) << format << " " << jobs << ": " << o.out.size() << " bytes of "
                                            << whole.out.size();
            EXPECT_EQ(o.err, whole.err) << format << " " << jobs;
            EXPECT_EQ(o.status, 1) << format << " " << jobs;
            EXPECT_FALSE(ReadShimReport(report).empty()) << format << " " << jobs << ": the shim was not loaded";
        }
    }
}

// Records share writes up to what the output takes whole: 4096 bytes to a
// pipe or a socket, where scans sharing it must never tear each other's
// records, and 64 KiB to a file or device. The shim reports the largest
// write to standard output, which at one job comes within a record of the
// limit.
TEST(Output, WritesAsLargeAsTheOutputTakesWhole)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly, linked dynamically";
    ScratchDir dir;
    MakeMaps(dir, 300);
    Outcome whole = RunScan({"--format=jsonl", "maps"}, dir.path);
    ASSERT_EQ(whole.status, 0) << whole.err;
    size_t longest = 0;
    for (size_t at = 0, end; (end = whole.out.find('\n', at)) != std::string::npos; at = end + 1)
        longest = std::max(longest, end + 1 - at);
    ASSERT_GT(whole.out.size(), 3 * 65536u);
    struct Case {
        const char *what;
        size_t limit;
    };
    for (const Case &c : {Case{"file", 65536}, Case{"/dev/null", 65536}, Case{"pipe", 4096}, Case{"socket", 4096}}) {
        for (const char *jobs : {"-j1", "-j3"}) {
            const std::string report = dir / "report";
            const std::string file = dir / "out";
            std::filesystem::remove(report);
            int ends[2] = {-1, -1};
            const std::string what = c.what;
            if (what == "file")
                ends[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            else if (what == "/dev/null")
                ends[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
            else if (what == "pipe")
                ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            else
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            ASSERT_GE(ends[1], 0);
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            pid_t pid;
            {
                ShimSettings shim{{"LUMPSTAT_SHIM_REPORT", report}};
                pid = Launch(Words(ScanProgram(), ScanArgs({jobs, "--format=jsonl", "maps"})), dir.path,
                             {{ends[1], 1}, {null, 2}});
            }
            close(null);
            close(ends[1]);
            std::string o;
            if (ends[0] >= 0) {
                char buf[65536];
                for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
                    o.append(buf, static_cast<size_t>(n));
                close(ends[0]);
            }
            EXPECT_EQ(WaitProgram(pid), 0) << c.what << " " << jobs;
            if (what == "file")
                o = ReadText(file);
            if (what != "/dev/null") {
                EXPECT_TRUE(o == whole.out) << c.what << " " << jobs << ": " << o.size() << " bytes";
            }
            size_t largest = 0;
            for (const ShimCounts &counts : ReadShimReport(report))
                largest = std::max(largest, counts.largest);
            EXPECT_LE(largest, c.limit) << c.what << " " << jobs;
            // With workers the scan writes what it holds before each wait,
            // however little that is; one job never waits.
            if (std::string(jobs) == "-j1") {
                EXPECT_GT(largest, c.limit - longest) << c.what << " " << jobs;
            }
        }
    }
}

// Standard output a non-blocking pipe, full before the scan starts: the
// scan's write is refused (EAGAIN) and it waits for room in poll, asleep,
// until the pipe is read; once it is, the output goes on. The shim counts
// the refused writes and the waits: one refusal, followed by a wait, never
// a write tried again and again.
TEST(Output, FullNonBlockingOutputIsWaitedForNotSpunOn)
{
    if (!ScanShimApplies() || !PlainProcesses())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly, linked dynamically";
    ScratchDir dir;
    MakeMaps(dir, 3);
    Outcome whole = RunScan({"--format=jsonl", "maps"}, dir.path);
    // One job: the scan's only wait in poll is the one for room.
    for (const char *jobs : {"-j1"}) {
        const std::string report = dir / "report";
        std::filesystem::remove(report);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
        size_t filled = 0;
        for (char fill[4096] = {}; write(out[1], fill, sizeof fill) > 0;)
            filled += sizeof fill;
        for (char one = 0; write(out[1], &one, 1) == 1;)
            filled++;
        pid_t pid;
        {
            ShimSettings shim{{"LUMPSTAT_SHIM_REPORT", report}};
            pid = Launch(Words(ScanProgram(), {jobs, "--format=jsonl", "maps"}), dir.path, {{out[1], 1}});
        }
        close(out[1]);
        EXPECT_TRUE(WaitsInPoll(pid)) << jobs << ": the scan never waited for room";
        std::string o;
        ReadUntil(out[0], o, std::string(filled, '\0') + whole.out);
        close(out[0]);
        EXPECT_EQ(WaitProgram(pid), 0) << jobs;
        EXPECT_TRUE(o == std::string(filled, '\0') + whole.out) << jobs;
        std::vector<ShimCounts> counts = ReadShimReport(report);
        long eagain = 0, polls = 0;
        for (const ShimCounts &c : counts) {
            eagain += c.eagain;
            polls += c.polls;
        }
        // Once the pipe is read it has room for all the rest.
        EXPECT_EQ(eagain, 1) << jobs << ": the refused write was tried again without a wait for room";
        EXPECT_GE(polls, eagain) << jobs;
    }
}

// Standard error a file, standard output a pipe: a failure line goes out
// with the records around it, not at the end. The names come from a list
// on a FIFO the test keeps open, so the scan waits for more: by then the
// records of every name given have gone out, and the failure line of the
// first is in the file already, at one job and three.
TEST(Output, FailureLinesGoOutWithTheRecords)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a FIFO";
    ScratchDir dir;
    const std::string message = "LoadBSPFile: a.bsp is 123 bytes, too short for a BSP header";
    WriteBytes(dir / "a.bsp", Bytes(123, 0));
    std::string names = std::string("a.bsp") + '\0';
    std::string records = JsonFailed("a.bsp", message, "too-short");
    for (const std::string &name : MakeMaps(dir, 20)) {
        names += name + '\0';
        records += JsonRecord(name, Small());
    }
    ASSERT_GT(records.size(), 4096u);
    ASSERT_EQ(mkfifo((dir / "list").c_str(), 0600), 0);
    for (const char *jobs : {"-j1", "-j3"}) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const std::string errfile = dir / "err";
        int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(err, 0);
        pid_t pid = Launch(Words(ScanProgram(), {jobs, "--format=jsonl", "--files0-from=list"}), dir.path,
                           {{out[1], 1}, {err, 2}});
        close(out[1]);
        close(err);
        int list = open((dir / "list").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(list, 0);
        ASSERT_EQ(write(list, names.data(), names.size()), static_cast<ssize_t>(names.size()));
        std::string o;
        EXPECT_TRUE(ReadUntil(out[0], o, records)) << jobs;
        EXPECT_EQ(ReadText(errfile), ErrLine("a.bsp", message)) << jobs << ": the failure line was held back";
        close(list);
        std::string e;
        ReadBoth(out[0], -1, o, e);
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
        EXPECT_EQ(o, records) << jobs;
        EXPECT_EQ(ReadText(errfile), ErrLine("a.bsp", message)) << jobs;
    }
}

// Standard output and standard error one file (2>&1): each failure line
// stands right before its own record, after every record before it, at
// every job count; records of over 64 KiB in all lie between failures, so
// that the writes gathering them are cut at each failure.
TEST(Output, FailureLinesBetweenTheirRecordsInOneFile)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs one descriptor for both streams";
    ScratchDir dir;
    std::vector<std::string> names = MakeMaps(dir, 400);
    std::string want;
    for (size_t i = 0; i < names.size(); i++) {
        if (i % 97 == 3) {
            WriteBytes(dir / names[i], Bytes(123, 0));
            const std::string message = "LoadBSPFile: " + names[i] + " is 123 bytes, too short for a BSP header";
            want += ErrLine(names[i], message) + JsonFailed(names[i], message, "too-short");
        } else {
            want += JsonRecord(names[i], Small());
        }
    }
    ASSERT_GT(want.size(), 2 * 65536u);
    for (const char *jobs : {"-j1", "-j2", "-j4"}) {
        const std::string file = dir / "both";
        int both = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(both, 0);
        pid_t pid = Launch(Words(ScanProgram(), ScanArgs({jobs, "--format=jsonl", "maps"})), dir.path,
                           {{both, 1}, {both, 2}});
        close(both);
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
        EXPECT_TRUE(ReadText(file) == want) << jobs << ": " << ReadText(file).size() << " bytes of " << want.size();
    }
}

// On a terminal, failure lines and the progress line are written as they
// come, and the line is redrawn at most every 100 ms, on a clock the test
// sets (the shim's). The first map done draws it at once; a map done 99 ms
// after that draws nothing, one done 100 ms after draws it anew, and one
// done in the same moment nothing again. The scan is held between those
// moments: at one job by leases on the third and fifth maps, so that what
// the scan has written while it sits in an open is shown; at three by a
// list on a FIFO that gives the names two at a time, each pair only once
// the failure line of the one before is shown.
TEST(Output, ProgressOnATerminalAtMostEvery100ms)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly, linked dynamically";
    ScratchDir dir;
    for (const char *name : {"a.bsp", "c.bsp", "e.bsp"})
        WriteBytes(dir / name, Small());
    for (const char *name : {"b.bsp", "d.bsp", "f.bsp"})
        WriteBytes(dir / name, Bytes(123, 0));
    auto failure = [](const std::string &name) {
        return ErrLine(name, "LoadBSPFile: " + name + " is 123 bytes, too short for a BSP header");
    };
    const std::string clock = dir / "clock";
    // Replaced whole, so that the scan never reads it half written.
    auto setClock = [&](const char *ms) {
        WriteBytes(clock + ".new", Bytes(ms, ms + strlen(ms)));
        std::filesystem::rename(clock + ".new", clock);
    };
    ASSERT_EQ(mkfifo((dir / "list").c_str(), 0600), 0);
    for (bool leased : {true, false}) {
        const std::string jobs = leased ? "-j1" : "-j3";
        setClock("0");
        // Leases only where they hold the scan.
        std::unique_ptr<LeaseHolder> c, e;
        if (leased) {
            c = std::make_unique<LeaseHolder>(dir / "c.bsp", false);
            e = std::make_unique<LeaseHolder>(dir / "e.bsp", false);
            if (!c->Held() || !e->Held())
                GTEST_SKIP() << "this file system grants no leases";
        }
        int master, terminal;
        ASSERT_TRUE(OpenRawTerminal(master, terminal));
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::vector<std::string> args = {jobs};
        if (leased)
            args.insert(args.end(), {"a.bsp", "b.bsp", "c.bsp", "d.bsp", "e.bsp", "f.bsp"});
        else
            args.emplace_back("--files0-from=list");
        pid_t pid;
        {
            ShimSettings shim{{"LUMPSTAT_SHIM_CLOCK", clock}};
            pid = Launch(Words(ScanProgram(), args), dir.path, {{null, 1}, {terminal, 2}});
        }
        close(null);
        close(terminal);
        int list = leased ? -1 : open((dir / "list").c_str(), O_WRONLY | O_CLOEXEC);
        // The next two maps, done at the time given.
        auto next = [&](LeaseHolder *holder, const char *ms, const char *first, const char *second) {
            if (holder) {
                ASSERT_TRUE(holder->AskedBack(30000)) << jobs;
                setClock(ms);
                holder->Release();
                return;
            }
            setClock(ms);
            const std::string names = std::string(first) + '\0' + second + '\0';
            ASSERT_EQ(write(list, names.data(), names.size()), static_cast<ssize_t>(names.size()));
        };
        // At 0 ms: a.bsp draws the line, b.bsp's failure clears it.
        if (!leased) {
            ASSERT_GE(list, 0);
            next(nullptr, "0", "a.bsp", "b.bsp");
        }
        std::string shown;
        EXPECT_TRUE(ReadUntil(master, shown, failure("b.bsp"))) << jobs << ": " << shown;
        size_t drawn = MatchAt(shown, 0, "\r\033[K1/# maps, 0 maps/s, 0 failed\r\033[K");
        EXPECT_NE(drawn, std::string::npos) << jobs << ": " << shown;
        if (drawn != std::string::npos) {
            EXPECT_EQ(shown.substr(drawn), failure("b.bsp")) << jobs;
        }
        // At 99 ms: c.bsp and d.bsp draw nothing.
        next(c.get(), "99", "c.bsp", "d.bsp");
        shown.clear();
        EXPECT_TRUE(ReadUntil(master, shown, failure("d.bsp"))) << jobs << ": " << shown;
        EXPECT_EQ(shown, failure("d.bsp")) << jobs << ": drawn again within 100 ms";
        // At 100 ms: e.bsp draws it; f.bsp, in the same moment, only clears it.
        next(e.get(), "100", "e.bsp", "f.bsp");
        if (list >= 0)
            close(list);
        shown.clear();
        std::string none;
        ReadBoth(master, -1, shown, none);
        EXPECT_EQ(WaitProgram(pid), 1) << jobs;
        drawn = MatchAt(shown, 0, "\r\033[K5/# maps, 50 maps/s, 2 failed\r\033[K");
        EXPECT_NE(drawn, std::string::npos) << jobs << ": not drawn again after 100 ms: " << shown;
        if (drawn != std::string::npos) {
            EXPECT_EQ(MatchAt(shown, drawn, failure("f.bsp") + "lumpstat-scan: 6 maps, 3 failed, # bytes read, 0.10 s\n"),
                      shown.size())
                << jobs << ": " << shown;
        }
    }
}

}  // namespace
