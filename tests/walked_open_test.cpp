// The scan end to end as the walk's maps are opened: a folder swapped for a
// symbolic link above a map after the walk listed it, while the worker that
// holds the map waits on a leased map placed before it in the walk's order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/lease.h"
#include "support/scan.h"

namespace {

// Reads all a started run writes until it closes its side.
std::string ReadAll(int fd)
{
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

// Whether the scan sleeps in poll on just count descriptors, as /proc
// shows its call: with its walk over, on its workers' replies alone.
bool PollsOn(int pid, unsigned long count)
{
    if (ProcessState(pid) != 'S')
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string fds, nfds;
    if (!(in >> number >> fds >> nfds))
        return false;
    bool poll = false;
#ifdef SYS_poll
    poll = poll || number == SYS_poll;
#endif
#ifdef SYS_ppoll
    poll = poll || number == SYS_ppoll;
#endif
    return poll && std::stoul(nfds, nullptr, 16) == count;
}

// Two workers, each waiting on a leased map (a1.bsp, a2.bsp); the folder b
// after them in the walk's order has been listed and its map handed out
// once the walk is over and the scan sleeps on its two workers' replies
// alone. Then b is swapped for a link to a folder outside the tree holding
// a map of another version. The map under b is a failure record, "changed
// during the scan", and nothing from outside the tree is reported.
TEST(WalkedMaps, FolderSwappedAboveAMapAfterTheListing)
{
    if (!ScanNative() || !Wrapper().empty())
        GTEST_SKIP() << "needs leases, fork and the scan's own process state";
    ScratchDir dir;
    std::filesystem::create_directories(dir / "t/b");
    std::filesystem::create_directories(dir / "outside");
    WriteBytes(dir / "t/a1.bsp", Small());
    WriteBytes(dir / "t/a2.bsp", Small());
    WriteBytes(dir / "t/b/m.bsp", Small());
    WriteBytes(dir / "outside/m.bsp", Small(29));
    std::vector<std::unique_ptr<LeaseHolder>> holders;
    for (const char *name : {"t/a1.bsp", "t/a2.bsp"}) {
        holders.push_back(std::make_unique<LeaseHolder>(dir / name, false));
        if (!holders.back()->Held())
            GTEST_SKIP() << "this file system grants no leases";
    }
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int pid = StartProgram(ScanProgram(), {"-j2", "--format=jsonl", "t"}, dir.path, "", p[1]);
    close(p[1]);
    for (auto &h : holders)
        ASSERT_TRUE(h->AskedBack(60000)) << "a leased map was never opened";
    bool asleep = false;
    for (int i = 0; i < 6000 && !asleep; i++) {
        asleep = PollsOn(pid, 2);
        if (!asleep)
            usleep(10000);
    }
    ASSERT_TRUE(asleep) << "the scan never waited for its workers alone";
    std::filesystem::rename(dir / "t/b", dir / "b.old");
    std::filesystem::create_directory_symlink("../outside", dir / "t/b");
    for (auto &h : holders)
        h->Release();
    std::string out = ReadAll(p[0]);
    close(p[0]);
    EXPECT_EQ(WaitProgram(pid), 1);
    std::vector<std::string> lines;
    std::istringstream split(out);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_NE(lines[0].find("\"path\":\"t/a1.bsp\",\"version\":28"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"path\":\"t/a2.bsp\",\"version\":28"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2] + "\n", JsonFailed("t/b/m.bsp", "Error opening t/b/m.bsp: changed during the scan", "open"));
    EXPECT_EQ(out.find("\"version\":29"), std::string::npos) << "a map outside the tree was read";
}

// What is put in the place of t/b.bsp, a regular file when the walk
// listed it, while the scan is held on leased maps before it.
enum Swapped { A_LINK_OUTSIDE, A_LINK_INSIDE, A_SOCKET };

// A link put in the place of a map the walk listed as a regular file is
// refused as changed during the scan, whatever it leads to: here the very
// file, through a hard link outside the tree or beside it, so that the
// device and inode the walk found are those the link leads to. A socket
// put there is refused the same way. At -j1 the scan, at -j2 both workers,
// wait on leased maps (a1.bsp, a2.bsp) listed before it, so the swap comes
// after the listing and before the map's open.
TEST(WalkedMaps, LinkOrSocketSwappedInForAListedMapIsRefused)
{
    if (!ScanNative() || !Wrapper().empty())
        GTEST_SKIP() << "needs leases, fork and the scan's own process state";
    const struct {
        const char *what;
        Swapped swap;
    } cases[] = {
        {"a link to a hard link of the map outside the tree", A_LINK_OUTSIDE},
        {"a link to a hard link of the map in the tree", A_LINK_INSIDE},
        {"a socket", A_SOCKET},
    };
    for (const auto &c : cases) {
        for (const char *jobs : {"-j1", "-j2"}) {
            SCOPED_TRACE(std::string(c.what) + " " + jobs);
            ScratchDir dir;
            std::filesystem::create_directories(dir / "t");
            std::filesystem::create_directories(dir / "outside");
            WriteBytes(dir / "t/a1.bsp", Small());
            WriteBytes(dir / "t/a2.bsp", Small());
            WriteBytes(dir / "t/b.bsp", Small(29));
            std::vector<std::unique_ptr<LeaseHolder>> holders;
            for (const char *name : {"t/a1.bsp", "t/a2.bsp"}) {
                holders.push_back(std::make_unique<LeaseHolder>(dir / name, false));
                if (!holders.back()->Held())
                    GTEST_SKIP() << "this file system grants no leases";
            }
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            int pid = StartProgram(ScanProgram(), {jobs, "--format=jsonl", "t"}, dir.path, "", p[1]);
            close(p[1]);
            // -j1 opens a2.bsp only after a1.bsp; -j2 has a worker in each.
            size_t waiting = std::string(jobs) == "-j1" ? 1 : 2;
            for (size_t i = 0; i < waiting; i++)
                ASSERT_TRUE(holders[i]->AskedBack(60000)) << "a leased map was never opened";
            const std::string map = dir / "t/b.bsp";
            switch (c.swap) {
            case A_LINK_OUTSIDE:
                ASSERT_EQ(link(map.c_str(), (dir / "outside/b.bsp").c_str()), 0);
                std::filesystem::create_symlink("../outside/b.bsp", dir / "new");
                std::filesystem::rename(dir / "new", map);
                break;
            case A_LINK_INSIDE:
                ASSERT_EQ(link(map.c_str(), (dir / "t/b.keep").c_str()), 0);
                std::filesystem::create_symlink("b.keep", dir / "new");
                std::filesystem::rename(dir / "new", map);
                break;
            case A_SOCKET: {
                int sock = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address = {};
                address.sun_family = AF_UNIX;
                const std::string at = dir / "sock";
                ASSERT_LT(at.size(), sizeof address.sun_path);
                memcpy(address.sun_path, at.c_str(), at.size() + 1);
                ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
                close(sock);
                std::filesystem::rename(at, map);
                break;
            }
            }
            for (auto &h : holders)
                h->Release();
            std::string out = ReadAll(p[0]);
            close(p[0]);
            EXPECT_EQ(WaitProgram(pid), 1);
            EXPECT_EQ(out, JsonRecord("t/a1.bsp", Small()) + JsonRecord("t/a2.bsp", Small()) +
                               JsonFailed("t/b.bsp", "Error opening t/b.bsp: changed during the scan", "open"));
        }
    }
}

// A file bind-mounted over a map of a walked folder is read as the map,
// at every number of jobs, as it is when named: the listing gives the
// covered file's inode, the descriptor the mounted one's, and a look at
// the name, which is the mount point, settles it. In a private mount
// namespace of the scan's own (as an unprivileged user, with a user
// namespace too), skipped where the system allows none.
TEST(WalkedMaps, FileBindMountedIntoAWalkedFolderIsRead)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs mount namespaces";
    ScratchDir dir;
    std::filesystem::create_directories(dir / "t");
    std::filesystem::create_directories(dir / "other");
    WriteBytes(dir / "t/m0.bsp", Small());
    WriteBytes(dir / "t/m1.bsp", Small());
    WriteBytes(dir / "other/m0.bsp", Small(29));
    const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
    const std::string mount = "mount --make-rprivate / && mount --bind other/m0.bsp t/m1.bsp";
    Outcome probe = RunProgram("/bin/sh", {"-c", unshare + " sh -c '" + mount + "'"}, dir.path);
    if (probe.status != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    const std::string want = JsonRecord("t/m0.bsp", Small()) + JsonRecord("t/m1.bsp", Small(29));
    for (const char *jobs : {"-j1", "-j2", "-j4"}) {
        for (const char *named : {"t", "t/m0.bsp t/m1.bsp"}) {
            Outcome o = RunScanShell("exec " + unshare + " sh -c '" + mount + " && exec \"$@\"' sh $P " + jobs +
                                         " --format=jsonl " + named,
                                     {}, dir.path);
            EXPECT_EQ(o.out, want) << jobs << " " << named;
            EXPECT_EQ(o.err, "") << jobs << " " << named;
            EXPECT_EQ(o.status, 0) << jobs << " " << named;
        }
    }
}

}  // namespace
