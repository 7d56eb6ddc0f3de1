// End-to-end tests of what lies around a map: a file another process holds a
// lease on, a terminal, a file-size limit, and the writes each run makes to
// its standard output. Each runs the editions as processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/process.h"

namespace {

// A child process holding a write lease on a file, as file servers and sync
// tools do. When the kernel asks for the lease back (another process opens
// the file), the holder says so; it gives the lease back then, or only on
// Release() when it was made with giveBackAtOnce false.
class LeaseHolder {
public:
    LeaseHolder(const std::string &path, bool giveBackAtOnce)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            throw std::runtime_error("pipe failed");
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            Hold(path, giveBackAtOnce, up[1], down[0]);
        }
        close(up[1]);
        close(down[0]);
        fromHolder_ = up[0];
        toHolder_ = down[1];
        held_ = Next(10000) == 'L';
    }
    ~LeaseHolder()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(fromHolder_);
        close(toHolder_);
    }
    LeaseHolder(const LeaseHolder &) = delete;
    LeaseHolder &operator=(const LeaseHolder &) = delete;

    // False when the file system does not grant leases.
    bool Held() const { return held_; }
    // True once the kernel has asked for the lease, within timeout_ms.
    bool AskedBack(int timeout_ms) { return asked_ || (asked_ = Next(timeout_ms) == 'B'); }
    void Release() const
    {
        if (write(toHolder_, "r", 1) != 1)
            throw std::runtime_error("holder gone");
    }

private:
    // The holder's side: 'L' once the lease is held (or 'E'), 'B' when the
    // kernel asks for it back, then it gives the lease back and waits.
    [[noreturn]] static void Hold(const std::string &path, bool giveBackAtOnce, int up, int down)
    {
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        sigprocmask(SIG_BLOCK, &io, nullptr);
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            (void)!write(up, "E", 1);
            _exit(0);
        }
        (void)!write(up, "L", 1);
        int sig;
        sigwait(&io, &sig);
        (void)!write(up, "B", 1);
        char c;
        if (!giveBackAtOnce)
            (void)!read(down, &c, 1);
        fcntl(fd, F_SETLEASE, F_UNLCK);
        (void)!read(down, &c, 1);  // until killed
        _exit(0);
    }

    // The holder's next word, or 0 when none came within timeout_ms.
    char Next(int timeout_ms)
    {
        pollfd p = {fromHolder_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, timeout_ms) == 1 && read(fromHolder_, &c, 1) != 1)
            c = 0;
        return c;
    }

    int pid_ = -1, fromHolder_ = -1, toHolder_ = -1;
    bool held_ = false, asked_ = false;
};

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
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        termios raw;
        ASSERT_EQ(tcgetattr(terminal, &raw), 0);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // newlines as they are written
        ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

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

}  // namespace
