// End-to-end tests of what lies around a map: a file another process holds a
// lease on, with and without /proc, a terminal, a file-size limit, and the
// writes each run makes to its standard output. Each runs the editions as
// processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/hideproc.h"
#include "support/lease.h"
#include "support/process.h"

namespace {

// A regular file under a lease is read once its holder gives the lease back:
// the open waits for the holder, as a blocking open would, and the run is
// the same as for any other file.
TEST(Lease, FileIsReadOnceTheHolderGivesItBack)
{
    if (!NativeLinux())
        GTEST_SKIP() << "leases are Linux objects";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        LeaseHolder holder(dir / "map.bsp", true);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        Outcome o = RunProgram(ProgramOf(e), {"map"}, dir.path, Wrapper());
        ExpectRun(o, Banner(e) + SmallFramed(e, "map.bsp"), 0, ProgramOf(e));
        EXPECT_TRUE(holder.AskedBack(0)) << "the lease was never asked for";
    }
}

// How a run's process is set up before the edition starts in it.
struct RunSetup {
    bool hideProc = false;    // a mount namespace with an empty file system on /proc
    int openFiles = 0;        // the open-file limit; 0 leaves it as it is
    bool closeStdin = false;  // so that descriptor 0 is the first free one
    bool newSession = false;  // a session of its own, with no controlling terminal
    // With hideProc: the empty file system on /proc gets self/fd/0 to 63,
    // each a regular file holding these bytes, as if it were the kernel's.
    const Bytes *fakeProcFiles = nullptr;
};

// In the child, after HideProc: fills /proc with the look of the kernel's
// descriptor links, as regular files of bytes. False when it cannot.
bool FakeProcDescriptors(const Bytes &bytes)
{
    if (mkdir("/proc/self", 0755) != 0 || mkdir("/proc/self/fd", 0755) != 0)
        return false;
    for (int fd = 0; fd < 64; fd++) {
        std::string name = "/proc/self/fd/" + std::to_string(fd);
        int out = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (out < 0 || write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        close(out);
    }
    return true;
}

// In the child, before the exec: false when the setup cannot be made.
bool Prepare(const RunSetup &s)
{
    for (int fd = 3; fd < 1024; fd++)
        close(fd);  // nothing of the test's reaches the program's descriptor count
    if (s.newSession && setsid() < 0)
        return false;
    if (s.hideProc && !HideProc())
        return false;
    if (s.fakeProcFiles && !FakeProcDescriptors(*s.fakeProcFiles))
        return false;
    if (s.openFiles > 0) {
        rlimit limit = {static_cast<rlim_t>(s.openFiles), static_cast<rlim_t>(s.openFiles)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
    }
    if (s.closeStdin)
        close(0);
    return true;
}

// The exit status of a child whose setup could not be made.
constexpr int kNoSetup = 125;

// Starts edition e with args in cwd, set up as asked, with standard output
// and standard error on outfd. Returns the child's pid.
pid_t StartSetUp(Edition e, const std::vector<std::string> &args, const std::string &cwd, const RunSetup &setup,
                 int outfd)
{
    std::vector<std::string> words;
    std::istringstream split(Wrapper());
    for (std::string w; split >> w;)
        words.push_back(w);
    words.emplace_back(ProgramOf(e));
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outfd, 1);
        dup2(outfd, 2);
        if (!Prepare(setup))
            _exit(kNoSetup);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Reads what a started run writes until it ends, then waits for it. A run
// still going after seconds is killed, and the outcome says so.
Outcome Finish(pid_t pid, int out, int seconds, bool &finished)
{
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[4096];
    finished = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {out, POLLIN, 0};
        int ready = left.count() <= 0 ? 0 : poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            finished = true;
            break;
        }
        o.out.append(buf, static_cast<size_t>(n));
    }
    if (!finished)
        kill(pid, SIGKILL);
    close(out);
    o.status = WaitProgram(pid);
    return o;
}

// Runs edition e set up as asked: its whole output (standard error included)
// and status, or kNoSetup.
Outcome RunSetUp(Edition e, const std::vector<std::string> &args, const std::string &cwd, const RunSetup &setup)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = StartSetUp(e, args, cwd, setup, p[1]);
    close(p[1]);
    bool finished = false;
    Outcome o = Finish(pid, p[0], 120, finished);
    EXPECT_TRUE(finished) << ProgramOf(e) << " did not finish within 120 s";
    return o;
}

// The sequences of maps of one run: 'L' a map under a lease that its holder
// gives back when asked, 'o' an ordinary one.
struct LeaseRun {
    const char *what;
    RunSetup setup;
    std::string maps;
};

// Each leased map is read once its holder gives it back, and every other
// map as usual, in every setting: at the open-file limit, with standard
// input closed, with more leased maps than free descriptors (a descriptor
// left open by the wait fails a later one), and without /proc.
void ExpectLeasedMapsRead(const std::vector<LeaseRun> &runs)
{
    ScratchDir dir;
    for (Edition e : {REF, E10, E11}) {
        for (const LeaseRun &r : runs) {
            std::vector<std::string> args;
            std::vector<std::unique_ptr<LeaseHolder>> holders;
            std::string expected = Banner(e);
            for (size_t i = 0; i < r.maps.size(); i++) {
                std::string name = (r.maps[i] == 'L' ? "leased" : "plain") + std::to_string(i);
                WriteBytes(dir / (name + ".bsp"), Small());
                if (r.maps[i] == 'L') {
                    holders.push_back(std::make_unique<LeaseHolder>(dir / (name + ".bsp"), true));
                    if (!holders.back()->Held())
                        GTEST_SKIP() << "this file system grants no leases";
                }
                args.push_back(name);
                expected += SmallFramed(e, name + ".bsp");
            }
            Outcome o = RunSetUp(e, args, dir.path, r.setup);
            ExpectRun(o, expected, 0, std::string(ProgramOf(e)) + ": " + r.what);
            for (auto &h : holders)
                EXPECT_TRUE(h->AskedBack(0)) << ProgramOf(e) << ": " << r.what << ": a lease was never asked for";
        }
    }
}

// Setups whose descriptor limits a wrapper (valgrind, an emulator) cannot
// start under.
bool LowLimitsRun()
{
    return Wrapper().empty();
}

TEST(Lease, LeasedMapsAreReadInEverySetting)
{
    if (!NativeLinux())
        GTEST_SKIP() << "leases are Linux objects";
    std::vector<LeaseRun> runs = {
        {"standard input closed", {.closeStdin = true}, "LoLo"},
        {"a leased map, then ordinary ones, then another", {.openFiles = 5}, "LooLo"},
        {"more leased maps than free descriptors", {.openFiles = 6}, "LLLLLLLL"},
        {"ordinary maps at one free descriptor", {.openFiles = 4}, "ooo"},
    };
    if (!LowLimitsRun())
        runs = {runs[0]};
    ExpectLeasedMapsRead(runs);
}

// Without /proc (chroots, minimal containers) a leased map is read all the
// same, by opening its name again until the holder has given it back; that
// needs no descriptor but the map's own.
TEST(Lease, LeasedMapsAreReadWithoutProc)
{
    if (!NativeLinux())
        GTEST_SKIP() << "leases are Linux objects";
    if (!CanHideProc())
        GTEST_SKIP() << "no mount namespace for a test here, or a sanitizer or wrapper that needs /proc";
    std::vector<LeaseRun> runs = {
        {"no /proc", {.hideProc = true}, "L"},
        {"no /proc, standard input closed", {.hideProc = true, .closeStdin = true}, "LoLo"},
        {"no /proc, a leased map, then ordinary ones, then another", {.hideProc = true, .openFiles = 4}, "LooLo"},
        {"no /proc, more leased maps than free descriptors", {.hideProc = true, .openFiles = 5}, "LLLLLL"},
    };
    if (!LowLimitsRun())
        runs = {runs[0], runs[1]};
    ExpectLeasedMapsRead(runs);
}

// The number of times a process has given up the processor of its own
// accord (each pause of a wait is one), or -1 when it cannot be read.
long VoluntarySwitches(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Without /proc, a holder that keeps its lease through several of the
// wait's pauses (each a fresh look and open of the name) still has its map
// read once it gives the lease back: the retries neither fail the map nor
// leave a descriptor behind.
TEST(Lease, HeldPastTheFirstPauseWithoutProc)
{
    if (!NativeLinux())
        GTEST_SKIP() << "leases are Linux objects";
    if (!CanHideProc())
        GTEST_SKIP() << "no mount namespace for a test here, or a sanitizer or wrapper that needs /proc";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    WriteBytes(dir / "plain.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        LeaseHolder holder(dir / "map.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid_t pid = StartSetUp(e, {"map", "plain"}, dir.path, {.hideProc = true, .openFiles = 5}, p[1]);
        close(p[1]);
        ASSERT_TRUE(holder.AskedBack(60000)) << ProgramOf(e) << ": the map was never opened";
        // The first open asked for the lease; three more pauses mean the
        // name has been looked at and opened again at least twice.
        long asked = VoluntarySwitches(pid);
        ASSERT_GE(asked, 0);
        for (int i = 0; i < 60000 && VoluntarySwitches(pid) < asked + 3; i++)
            usleep(1000);
        EXPECT_GE(VoluntarySwitches(pid), asked + 3) << ProgramOf(e) << ": the wait never paused again";
        holder.Release();
        bool finished = false;
        Outcome o = Finish(pid, p[0], 120, finished);
        EXPECT_TRUE(finished) << ProgramOf(e);
        ExpectRun(o, Banner(e) + SmallFramed(e, "map.bsp") + SmallFramed(e, "plain.bsp"), 0, ProgramOf(e));
    }
}

// A file system at /proc that is not the kernel's (here one whose
// self/fd/N are regular files of another map) is not taken for it: the wait
// for a lease goes by the name, and the map under the name is the one read.
TEST(Lease, ProcThatIsNotTheKernelsIsNotUsed)
{
    if (!NativeLinux())
        GTEST_SKIP() << "leases are Linux objects";
    if (!CanHideProc())
        GTEST_SKIP() << "no mount namespace for a test here, or a sanitizer or wrapper that needs /proc";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    const Bytes impostor = SmallWith(LUMP_PLANES, std::nullopt, 0);
    for (Edition e : {REF, E10, E11}) {
        LeaseHolder holder(dir / "map.bsp", true);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        Outcome o = RunSetUp(e, {"map"}, dir.path, {.hideProc = true, .fakeProcFiles = &impostor});
        ExpectRun(o, Banner(e) + SmallFramed(e, "map.bsp"), 0, ProgramOf(e));
        EXPECT_TRUE(holder.AskedBack(0)) << ProgramOf(e) << ": the lease was never asked for";
    }
}

// The wait for a lease through /proc needs a second descriptor: at the
// open-file limit it fails at once, with its own cause, not the first
// open's "Resource temporarily unavailable", and is never retried.
TEST(Lease, WaitAtTheDescriptorLimitNamesItsCause)
{
    if (!NativeLinux() || !LowLimitsRun())
        GTEST_SKIP() << "needs leases and a low open-file limit on the program itself";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        LeaseHolder holder(dir / "map.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        Outcome o = RunSetUp(e, {"map"}, dir.path, {.openFiles = 4});
        ExpectRun(o, Banner(e) + Failed("map.bsp", std::string("Error opening map.bsp: ") + strerror(EMFILE)), 1,
                  ProgramOf(e));
        // The run ended without waiting, so the holder may hear of the ask
        // only after it.
        EXPECT_TRUE(holder.AskedBack(10000)) << ProgramOf(e);
    }
}

// While the holder is being asked for the lease, the name changes: a FIFO
// is put there, or the name is removed. Either the map first opened is read
// (the wait holds that file, not the name), or the change is met and the
// run ends with its own error; nothing waits on the FIFO.
TEST(Lease, NameChangedWhileTheHolderIsAsked)
{
    if (!NativeLinux())
        GTEST_SKIP() << "leases are Linux objects";
    std::vector<RunSetup> setups = {{}};
    if (CanHideProc())
        setups.push_back({.hideProc = true});
    ScratchDir dir;
    for (Edition e : {REF, E10, E11}) {
        for (const RunSetup &setup : setups) {
            for (bool fifo : {true, false}) {
                const std::string what = std::string(ProgramOf(e)) + (setup.hideProc ? ", no /proc" : "") +
                                         (fifo ? ": FIFO put under the name" : ": name removed");
                WriteBytes(dir / "map.bsp", Small());
                LeaseHolder holder(dir / "map.bsp", false);
                if (!holder.Held())
                    GTEST_SKIP() << "this file system grants no leases";
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                pid_t pid = StartSetUp(e, {"map"}, dir.path, setup, p[1]);
                close(p[1]);
                ASSERT_TRUE(holder.AskedBack(60000)) << what << ": the map was never opened";
                if (fifo) {
                    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
                    ASSERT_EQ(rename((dir / "fifo").c_str(), (dir / "map.bsp").c_str()), 0);
                } else {
                    ASSERT_EQ(unlink((dir / "map.bsp").c_str()), 0);
                }
                holder.Release();
                bool finished = false;
                Outcome o = Finish(pid, p[0], 120, finished);
                EXPECT_TRUE(finished) << what << ": did not finish within 120 s";
                const std::string read = Banner(e) + SmallFramed(e, "map.bsp");
                const std::string met =
                    Banner(e) + Failed("map.bsp", fifo ? "LoadFile: map.bsp is not a regular file"
                                                       : std::string("Error opening map.bsp: ") + strerror(ENOENT));
                EXPECT_TRUE(o.out == read || o.out == met) << what << ": " << o.out;
                EXPECT_EQ(o.status, o.out == read ? 0 : 1) << what;
                unlink((dir / "map.bsp").c_str());
            }
        }
    }
}

// Waits up to seconds for a process to sleep (in a blocking call).
bool WaitUntilAsleep(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (ProcessState(pid) == 'S')
            return true;
        usleep(10000);
    }
    return false;
}

// A session leader without a controlling terminal, given a map name that
// is a link to a terminal, refuses it without opening it: the terminal does
// not become its controlling terminal. The run's standard output is a full
// pipe, so that it is still alive, blocked in writing its error, when the
// terminal is asked for its session.
TEST(Terminal, MapNamingATerminalIsNotAcquired)
{
    if (!NativeLinux())
        GTEST_SKIP() << "needs a pseudo-terminal";
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal to be had";
    ScratchDir dir;
    std::filesystem::create_symlink(ptsname(master), dir / "tty.bsp");
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);  // keeps the terminal there
    ASSERT_GE(slave, 0);
    for (Edition e : {REF, E10, E11}) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        size_t filled = 0;
        for (char fill[4096] = {}; write(p[1], fill, sizeof fill) > 0;)
            filled += sizeof fill;
        for (char one = 0; write(p[1], &one, 1) == 1;)
            filled++;
        ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);

        pid_t pid = StartSetUp(e, {"tty"}, dir.path, {.newSession = true}, p[1]);
        close(p[1]);
        bool blocked = WaitUntilAsleep(pid, 60);
        EXPECT_TRUE(blocked) << ProgramOf(e) << ": never blocked in its write";
        pid_t session = tcgetsid(master);
        EXPECT_EQ(session, -1) << ProgramOf(e) << " made the terminal its controlling terminal";
        bool finished = false;
        Outcome o = Finish(pid, p[0], 120, finished);
        EXPECT_TRUE(finished) << ProgramOf(e);
        ASSERT_GE(o.out.size(), filled);
        EXPECT_EQ(o.out.substr(filled), Banner(e) + Failed("tty.bsp", "LoadFile: tty.bsp is not a regular file"))
            << ProgramOf(e);
        EXPECT_EQ(o.status, 1) << ProgramOf(e);
    }
    close(slave);
    close(master);
}

// Reads what the terminal shows until nothing more comes for quiet_ms, or
// until the other side is gone.
std::string ReadTerminal(int master, int quiet_ms)
{
    std::string shown;
    char buf[4096];
    pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) == 1) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the program has closed its side
        shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
}

// On a terminal each file's output (the banner with the first) is shown as
// soon as that file is done: the first report is there while the second
// file's open still waits for its lease holder.
TEST(Terminal, EachReportIsShownWhenItsFileIsDone)
{
    if (!NativeLinux())
        GTEST_SKIP() << "needs a pseudo-terminal and leases";
    ScratchDir dir;
    WriteBytes(dir / "first.bsp", Small());
    WriteBytes(dir / "second.bsp", Small());
    for (Edition e : {REF, E10, E11}) {
        const std::string w = e == E11 ? Warn("first.bsp", 28, 29) : "";
        const std::string first = Banner(e) + Framed("first.bsp", kSmallReport, w);
        const std::string second = SmallFramed(e, "second.bsp");

        LeaseHolder holder(dir / "second.bsp", false);
        if (!holder.Held())
            GTEST_SKIP() << "this file system grants no leases";
        int master, terminal;
        ASSERT_TRUE(OpenRawTerminal(master, terminal));

        int pid = StartProgram(ProgramOf(e), {"first", "second"}, dir.path, Wrapper(), terminal);
        close(terminal);
        bool waiting = holder.AskedBack(60000);
        std::string before = ReadTerminal(master, 200);
        holder.Release();
        std::string after = ReadTerminal(master, 60000);
        close(master);
        EXPECT_EQ(WaitProgram(pid), 0) << ProgramOf(e);
        EXPECT_TRUE(waiting) << "the second file was never opened";
        EXPECT_EQ(before, first) << ProgramOf(e) << ": shown before the second file was read";
        EXPECT_EQ(before + after, first + second) << ProgramOf(e);
    }
}

// A file-size limit is output that cannot be written, like a full disk: the
// last report is cut where the limit falls and the run ends with status 1,
// not with the limit's signal.
TEST(Limits, FileSizeLimitEndsTheRunWithStatusOne)
{
    if (!NativeLinux())
        GTEST_SKIP() << "no file-size limit to set";
    ScratchDir dir;
    WriteBytes(dir / "map.bsp", Small());
    std::vector<std::string> args(40, "map");
    constexpr size_t limit = 4 * 512;  // ulimit -f counts 512-byte blocks in sh
    for (Edition e : {REF, E10, E11}) {
        std::string whole = Banner(e);
        for (size_t i = 0; i < args.size(); i++)
            whole += SmallFramed(e, "map.bsp");
        Outcome o = RunShell("ulimit -f 4 && exec $P \"$@\" > out", e, args, dir.path);
        Bytes out = ReadBytes(dir / "out");
        std::string written(out.begin(), out.end());
        ExpectRun(o, "", 1, ProgramOf(e));  // all of it went to out
        EXPECT_EQ(written.size(), limit) << ProgramOf(e);
        EXPECT_EQ(whole.compare(0, written.size(), written), 0) << ProgramOf(e) << ": not a cut copy";
    }
}

// Runs an edition with a record-preserving socket as its standard output,
// so that each write arrives as one message of its own size.
std::vector<std::string> Writes(Edition e, const std::vector<std::string> &args, const std::string &cwd,
                                int &status)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        throw std::runtime_error("socketpair failed");
    int pid = StartProgram(ProgramOf(e), args, cwd, Wrapper(), sv[1]);
    close(sv[1]);
    std::vector<std::string> writes;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = recv(sv[0], buf.data(), buf.size(), 0)) > 0;)
        writes.emplace_back(buf.data(), static_cast<size_t>(n));
    close(sv[0]);
    status = WaitProgram(pid);
    return writes;
}

// Each write to standard output holds only whole files' output, at most
// 4096 bytes, with the banner going out with the first file's: so runs that
// share a pipe never cut into each other's reports. Long names make a
// file's output large, and a file that warns and then fails names itself
// three times.
TEST(Writes, WholeFilesAtMost4096BytesEach)
{
    if (!NativeLinux())
        GTEST_SKIP() << "needs a record-preserving socket as standard output";
    ScratchDir dir;
    struct Run {
        const char *what;
        std::vector<std::string> names;
        std::vector<Bytes> maps;
    };
    const std::string longest = NameOfLength(dir, 1023, 'a');
    const std::string short252 = NameOfLength(dir, 252, 'b');
    const std::string long997 = NameOfLength(dir, 997, 'c');
    const Bytes countOutside = SmallWith(LUMP_TEXTURES, 1 << 20, std::nullopt, 28);
    std::vector<std::string> six;
    for (char c : {'d', 'e', 'f', 'g', 'h', 'i'})
        six.push_back(NameOfLength(dir, 880, c));
    Run runs[] = {
        {"the longest first name", {longest, longest}, {Small(), Small()}},
        {"a name of 252 bytes, then one of 997 that warns and fails", {short252, long997}, {Small(), countOutside}},
        {"six names of 880 bytes", six, std::vector<Bytes>(6, Small())},
        {"small files", std::vector<std::string>(12, "m.bsp"), std::vector<Bytes>(12, Small())},
    };
    for (Edition e : {REF, E10, E11}) {
        for (const Run &r : runs) {
            // The output to expect, as the units no write may split.
            std::vector<std::string> units;
            bool failed = false;
            for (size_t i = 0; i < r.names.size() && !failed; i++) {
                const std::string &n = r.names[i];
                WriteBytes(dir / n, r.maps[i]);
                std::string w = e == E11 ? Warn(n, 28, 29) : "";
                if (r.maps[i] == countOutside) {
                    units.push_back(Failed(n, "LoadBSPFile: textures lump of " + n + " lies outside the file", w));
                    failed = true;
                } else {
                    units.push_back(Framed(n, kSmallReport, w));
                }
            }
            units[0] = Banner(e) + units[0];
            int status = -1;
            std::vector<std::string> writes = Writes(e, r.names, dir.path, status);
            EXPECT_EQ(status, failed ? 1 : 0) << ProgramOf(e) << ": " << r.what;

            std::string expected, got;
            std::vector<size_t> ends;
            ends.reserve(units.size());
            for (const std::string &u : units)
                ends.push_back((expected += u).size());
            for (const std::string &w : writes) {
                EXPECT_LE(w.size(), 4096u) << ProgramOf(e) << ": " << r.what;
                got += w;
                EXPECT_NE(std::find(ends.begin(), ends.end(), got.size()), ends.end())
                    << ProgramOf(e) << ": " << r.what << ": a write ends inside a file's output";
            }
            EXPECT_EQ(got, expected) << ProgramOf(e) << ": " << r.what;
            if (std::string(r.what) == "small files") {
                EXPECT_LT(writes.size(), units.size()) << ProgramOf(e) << ": small files share writes";
            }
        }
    }
}


// The widest output a map can give the counting editions: a version word of
// INT32_MIN (so the warning prints it), every lump length the negative whole
// number of records nearest INT32_MIN, and a texture count of INT32_MIN; 128
// bytes in all.
Bytes WidestMap()
{
    Bytes file(128, 0);
    PutLong(file, 0, INT32_MIN);
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        int32_t size = lumpinfo[lump].recordsize;
        PutLong(file, 4 + 8 * static_cast<size_t>(lump), 124);
        PutLong(file, 8 + 8 * static_cast<size_t>(lump), INT32_MIN / size * size);
    }
    PutLong(file, 124, INT32_MIN);  // the textures lump's count word
    return file;
}

// The widest map's report.
std::string WidestReport()
{
    MapCounts c;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
        if (int32_t MapCounts::*member = CountMember(lump))
            c.*member = INT32_MIN / lumpinfo[lump].recordsize;
    std::string report = ExpectedReport(c);
    const std::string empty = "    0 textures          0\n";
    report.replace(report.find(empty), empty.size(), "-2147483648 textures     -2147483648\n");
    return report;
}

// The widest map under short names of several lengths, many to a run: each
// write holds only whole files' output and at most 4096 bytes, however the
// names' lengths fall (one file's output is 2 x name + 574 bytes here).
TEST(Writes, WidestMapUnderShortNamesAtMost4096BytesEach)
{
    if (!NativeLinux())
        GTEST_SKIP() << "needs a record-preserving socket as standard output";
    ScratchDir dir;
    const Bytes widest = WidestMap();
    std::vector<std::vector<std::string>> runs = {
        {"www.", "ww.", "wwwww.", "ww.", "wwwwwwww.", "wwwwwwww.", "wwwwwwww.", "wwwwwww."},
    };
    // Names of 2 to 12 bytes in a fixed shuffle, ending in a dot so that no
    // extension is added.
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::vector<std::string> mix;
        for (uint32_t i = 0, x = seed; i < 60; i++) {
            x = x * 1103515245u + 12345u;
            mix.push_back(std::string(1 + (x >> 16) % 11, 'w') + ".");
        }
        runs.push_back(mix);
    }
    for (const auto &names : runs)
        for (const std::string &n : names)
            WriteBytes(dir / n, widest);
    const std::string report = WidestReport();
    for (Edition e : {E10, E11}) {
        const int want = e == E10 ? 28 : 29;
        for (const auto &names : runs) {
            std::string expected = Banner(e);
            std::vector<size_t> ends;
            ends.reserve(names.size());
            for (const std::string &n : names)
                ends.push_back((expected += Framed(n, report, Warn(n, INT32_MIN, want))).size());
            int status = -1;
            std::vector<std::string> writes = Writes(e, names, dir.path, status);
            EXPECT_EQ(status, 0) << ProgramOf(e);
            std::string got;
            size_t largest = 0;
            for (const std::string &w : writes) {
                largest = std::max(largest, w.size());
                got += w;
                EXPECT_NE(std::find(ends.begin(), ends.end(), got.size()), ends.end())
                    << ProgramOf(e) << ": a write ends inside a file's output";
            }
            EXPECT_LE(largest, 4096u) << ProgramOf(e) << ": " << names.size() << " names";
            EXPECT_EQ(got, expected) << ProgramOf(e);
        }
    }
}

}  // namespace
