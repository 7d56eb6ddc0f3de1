// Every open checked on its descriptor, end to end: each edition and the
// scan (its named maps, as arguments and in --files0-from, under both
// checks and at one and two jobs) run with a shim (support/open_shim.cpp)
// that swaps the map's name for something else just before its open, after
// the look at the name, or plants the answer of its first reads. Only a
// regular file is read, measured on its descriptor; a read that fails or
// comes up short is a failure, an interrupted or short read is read on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/editions.h"
#include "support/scan.h"

namespace {

// What the shim does in the runs made while this exists (open_shim.cpp):
// swap renamed over the map named name just before its first open, and the
// answers of its first reads.
class Shim {
public:
    Shim(const std::string &name, const std::string &swap, const std::string &reads)
    {
        setenv("LD_PRELOAD", LUMPSTAT_OPEN_SHIM, 1);
        // A sanitizer's runtime must otherwise come first of all libraries.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        setenv("LUMPSTAT_SHIM_NAME", name.c_str(), 1);
        if (!swap.empty())
            setenv("LUMPSTAT_SHIM_SWAP", swap.c_str(), 1);
        if (!reads.empty())
            setenv("LUMPSTAT_SHIM_READ", reads.c_str(), 1);
    }
    ~Shim()
    {
        for (const char *name : {"LD_PRELOAD", "ASAN_OPTIONS", "LUMPSTAT_SHIM_NAME", "LUMPSTAT_SHIM_SWAP",
                                 "LUMPSTAT_SHIM_READ"})
            unsetenv(name);
    }
    Shim(const Shim &) = delete;
    Shim &operator=(const Shim &) = delete;
};

// The shim needs the executables run directly, as native Linux programs.
bool ShimApplies()
{
    return NativeLinux() && ScanNative() && Wrapper().empty();
}

// A statically linked scan loads no preloaded library (the dev build's is
// dynamic, and is checked so).
bool ScanShimApplies()
{
    return ShimApplies() && !LUMPSTAT_SCAN_STATIC;
}

// What is swapped in for the map t.bsp, or planted in its reads.
enum Swap {
    NOTHING,
    FIFO_HOLDING_ITS_SIZE,       // a FIFO whose writer wrote the looked size
    TERMINAL_HOLDING_ITS_SIZE,   // a terminal with the looked size of input pending
    TERMINAL_HOLDING_LESS,       // a terminal with less input pending
    DEVICE,                      // /dev/zero, through a link renamed over the name
    SMALL_MAP,                   // the small map, for a larger file looked at
};

struct Case {
    const char *what;
    int64_t lookedsize;  // t.bsp's size at the look: 0 for the map's own
    Swap swap;
    const char *reads;    // the first reads' answers (open_shim.cpp), "" for none
    const char *message;  // the failure's message, or "" when the small map is reported
    const char *kind;     // the scan's kind of that failure
};

const std::string kNotRegular = "LoadFile: t.bsp is not a regular file";
const int64_t kGiB = int64_t{1} << 30;

const Case kCases[] = {
    {"a FIFO holding the looked size", 0, FIFO_HOLDING_ITS_SIZE, "", kNotRegular.c_str(), "not-regular"},
    {"a terminal holding the looked size", 0, TERMINAL_HOLDING_ITS_SIZE, "", kNotRegular.c_str(), "not-regular"},
    {"a terminal holding less", 0, TERMINAL_HOLDING_LESS, "", kNotRegular.c_str(), "not-regular"},
    {"a device for a map of exactly 1 GiB", kGiB, DEVICE, "", kNotRegular.c_str(), "not-regular"},
    {"a device for a map of 1 GiB + 1", kGiB + 1, DEVICE, "", kNotRegular.c_str(), "not-regular"},
    {"a small map for one of 2 GiB", 2 * kGiB, SMALL_MAP, "", "", ""},
    {"one EIO on the first read", 0, NOTHING, "EIO", "File read failure", "read"},
    {"one EAGAIN on the first read", 0, NOTHING, "EAGAIN", "File read failure", "read"},
    {"an empty first read", 0, NOTHING, "0", "File read failure", "read"},
    {"some bytes, then an EIO", 0, NOTHING, "100,EIO", "File read failure", "read"},
    {"some bytes, then an empty read", 0, NOTHING, "100,0", "File read failure", "read"},
    // The empty read after an interrupted one leaves errno at EINTR: an end all the same.
    {"an interrupted read, then an empty one", 0, NOTHING, "EINTR,0", "File read failure", "read"},
    {"an interrupted read, then the file", 0, NOTHING, "EINTR", "", ""},
    {"short reads, interrupted, then the rest", 0, NOTHING, "100,EINTR,7,EINTR,1", "", ""},
};

// The bytes pending on fd, or -1 when they cannot be told.
long Pending(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

// Waits until fd holds count bytes of input: a terminal takes what its
// other side wrote in a moment of its own. False when it never does.
bool AwaitPending(int fd, long count)
{
    for (int i = 0; i < 100 && Pending(fd) != count; i++) {
        pollfd wait = {fd, POLLIN, 0};
        poll(&wait, 1, 50);
    }
    return Pending(fd) == count;
}

// A swap made ready in dir for t.bsp, and what it leaves to be checked.
struct Prepared {
    std::string swap;       // the path the shim renames over t.bsp, or ""
    int pending = -1;       // the descriptor whose unread input must stay unread, or -1
    size_t pendingsize = 0;
    int holder = -1;        // a terminal's other side, kept open
};

// Makes t.bsp in dir as the look is to find it, and what is swapped in.
Prepared Prepare(const ScratchDir &dir, const Case &c, const Bytes &map)
{
    Prepared p;
    const std::string path = dir / "t.bsp";
    if (c.lookedsize == 0) {
        WriteBytes(path, map);
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(c.lookedsize)), 0);  // sparse
        close(fd);
    }
    const size_t looked = c.lookedsize == 0 ? map.size() : static_cast<size_t>(c.lookedsize);
    switch (c.swap) {
    case NOTHING:
        break;
    case FIFO_HOLDING_ITS_SIZE: {
        p.swap = dir / "t.swap";
        EXPECT_EQ(mkfifo(p.swap.c_str(), 0600), 0);
        // Opened for reading and writing, so that it has a writer and never waits.
        p.pending = open(p.swap.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(p.pending, 0);
        EXPECT_EQ(write(p.pending, map.data(), looked), static_cast<ssize_t>(looked));
        p.pendingsize = looked;
        break;
    }
    case TERMINAL_HOLDING_ITS_SIZE:
    case TERMINAL_HOLDING_LESS: {
        int master = -1, terminal = -1;
        EXPECT_TRUE(OpenRawTerminal(master, terminal));
        // Its input raw too, so that every byte is input at once, not a line.
        termios raw = {};
        EXPECT_EQ(tcgetattr(terminal, &raw), 0);
        cfmakeraw(&raw);
        EXPECT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
        size_t held = c.swap == TERMINAL_HOLDING_LESS ? looked / 2 : looked;
        EXPECT_EQ(write(master, map.data(), held), static_cast<ssize_t>(held));
        p.holder = master;
        p.pending = terminal;
        p.pendingsize = held;
        EXPECT_TRUE(AwaitPending(terminal, static_cast<long>(held)));
        p.swap = dir / "t.swap";
        EXPECT_EQ(symlink(ptsname(master), p.swap.c_str()), 0);
        break;
    }
    case DEVICE:
        p.swap = dir / "t.swap";
        EXPECT_EQ(symlink("/dev/zero", p.swap.c_str()), 0);
        break;
    case SMALL_MAP:
        p.swap = dir / "t.swap";
        WriteBytes(p.swap, map);
        break;
    }
    return p;
}

// Checks that what was pending in the FIFO or terminal swapped in is there
// still, unread, and closes it.
void ExpectStillPending(Prepared &p, const std::string &what)
{
    if (p.pending >= 0) {
        EXPECT_EQ(Pending(p.pending), static_cast<long>(p.pendingsize)) << what << ": the input swapped in was read";
        close(p.pending);
    }
    if (p.holder >= 0)
        close(p.holder);
}

// The map t.bsp is for a case, before any swap: the small map, or for a
// terminal, whose input queue holds less than 4 KiB, a map of no lumps.
Bytes MapFor(const Case &c)
{
    if (c.swap == TERMINAL_HOLDING_ITS_SIZE || c.swap == TERMINAL_HOLDING_LESS)
        return MapWithCounts(MapCounts{}).Build();
    return Small();
}

// Each case in each edition: the message and status 1 of the failure, or
// the small map's report; nothing read of a FIFO or terminal swapped in.
TEST(SwappedOpen, EveryEditionReadsOnlyTheRegularFileOnItsDescriptor)
{
    if (!ShimApplies())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly";
    const Bytes map = Small();
    for (Edition e : {REF, E10, E11}) {
        for (const Case &c : kCases) {
            const std::string what = std::string(ProgramOf(e)) + ": " + c.what;
            ScratchDir dir;
            Prepared p = Prepare(dir, c, MapFor(c));
            Outcome o;
            {
                Shim shim("t.bsp", p.swap, c.reads);
                o = RunProgram(ProgramOf(e), {"t"}, dir.path);
            }
            if (*c.message == '\0') {
                ExpectRun(o, Banner(e) + SmallFramed(e, "t.bsp"), 0, what);
            } else {
                ExpectRun(o, Banner(e) + Failed("t.bsp", c.message), 1, what);
            }
            ExpectStillPending(p, what);
        }
    }
}

// Each case in the scan, for t.bsp named between two sound maps, as an
// argument and in --files0-from, under both checks, at one job (checked in
// the scan's own process) and two (by a worker, long after the walk's
// look): the failure's record and line and status 1, or the map's record.
TEST(SwappedOpen, ScansNamedMapsReadOnlyTheRegularFileOnItsDescriptor)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly, linked dynamically";
    const Bytes map = Small();
    for (const char *check : {"--check=full", "--check=count"}) {
        for (const char *jobs : {"-j1", "-j2"}) {
            for (bool list : {false, true}) {
                for (const Case &c : kCases) {
                    const std::string what = std::string(check) + " " + jobs + (list ? " list: " : ": ") + c.what;
                    ScratchDir dir;
                    WriteBytes(dir / "a.bsp", map);
                    WriteBytes(dir / "z.bsp", map);
                    Prepared p = Prepare(dir, c, MapFor(c));
                    std::vector<std::string> args = {check, jobs, "--format=jsonl"};
                    if (list) {
                        const std::string names = std::string("a.bsp") + '\0' + "t.bsp" + '\0' + "z.bsp" + '\0';
                        WriteBytes(dir / "list", Bytes(names.begin(), names.end()));
                        args.emplace_back("--files0-from=list");
                    } else {
                        args.insert(args.end(), {"a.bsp", "t.bsp", "z.bsp"});
                    }
                    Outcome o;
                    {
                        Shim shim("t.bsp", p.swap, c.reads);
                        o = RunScan(args, dir.path);
                    }
                    std::string middle = *c.message == '\0' ? JsonRecord("t.bsp", map)
                                                            : JsonFailed("t.bsp", c.message, c.kind);
                    EXPECT_EQ(o.out, JsonRecord("a.bsp", map) + middle + JsonRecord("z.bsp", map)) << what;
                    EXPECT_EQ(o.status, *c.message == '\0' ? 0 : 1) << what;
                    EXPECT_EQ(o.err, *c.message == '\0' ? "" : ErrLine("t.bsp", c.message)) << what;
                    ExpectStillPending(p, what);
                }
            }
        }
    }
}

// A map found in a folder keeps its four calls (no look of its own, the
// open checked on its descriptor to be the very file the walk listed): with
// anything swapped in before its open it is "changed during the scan",
// and its reads are checked as a named map's, under both checks and at one
// and two jobs.
TEST(SwappedOpen, WalkedMapsAreTheFileTheWalkFound)
{
    if (!ScanShimApplies())
        GTEST_SKIP() << "the shim is preloaded into native Linux executables run directly, linked dynamically";
    const Bytes map = Small();
    const std::string changed = "Error opening m/t.bsp: changed during the scan";
    const std::string failure = "File read failure";
    struct WalkedCase {
        const char *what;
        Swap swap;
        const char *reads;
        const char *message;  // "" when the map is reported
        const char *kind;
    };
    const WalkedCase cases[] = {
        {"a FIFO", FIFO_HOLDING_ITS_SIZE, "", changed.c_str(), "open"},
        {"a device", DEVICE, "", changed.c_str(), "open"},
        {"another map", SMALL_MAP, "", changed.c_str(), "open"},
        {"one EIO on the first read", NOTHING, "EIO", failure.c_str(), "read"},
        {"an empty first read", NOTHING, "0", failure.c_str(), "read"},
        {"an interrupted read, then an empty one", NOTHING, "EINTR,0", failure.c_str(), "read"},
        {"an interrupted read, then the file", NOTHING, "EINTR", "", ""},
    };
    for (const char *check : {"--check=full", "--check=count"}) {
        for (const char *jobs : {"-j1", "-j2"}) {
            for (const WalkedCase &c : cases) {
                const std::string what = std::string(check) + " " + jobs + ": " + c.what;
                ScratchDir dir;
                std::filesystem::create_directory(dir / "m");
                WriteBytes(dir / "m/a.bsp", map);
                WriteBytes(dir / "m/z.bsp", map);
                Case prepared = {c.what, 0, c.swap, c.reads, c.message, c.kind};
                ScratchDir swaps;
                Prepared p = Prepare(swaps, prepared, map);
                std::filesystem::rename(swaps / "t.bsp", dir / "m/t.bsp");
                Outcome o;
                {
                    Shim shim("t.bsp", p.swap, c.reads);
                    o = RunScan({check, jobs, "--format=jsonl", "m"}, dir.path);
                }
                std::string middle = *c.message == '\0' ? JsonRecord("m/t.bsp", map)
                                                        : JsonFailed("m/t.bsp", c.message, c.kind);
                EXPECT_EQ(o.out, JsonRecord("m/a.bsp", map) + middle + JsonRecord("m/z.bsp", map)) << what;
                EXPECT_EQ(o.status, *c.message == '\0' ? 0 : 1) << what;
                EXPECT_EQ(o.err, *c.message == '\0' ? "" : ErrLine("m/t.bsp", c.message)) << what;
                ExpectStillPending(p, what);
            }
        }
    }
}

}  // namespace
