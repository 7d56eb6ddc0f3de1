// The scan end to end as the walk's maps are opened: a folder swapped for a
// symbolic link above a map after the walk listed it, while the worker that
// holds the map waits on a leased map placed before it in the walk's order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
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

// Two workers, each waiting on a leased map (a1.bsp, a2.bsp); the folder b
// after them in the walk's order has been listed and its map handed out
// once the scan itself sleeps. Then b is swapped for a link to a folder
// outside the tree holding a map of another version. The map under b is a
// failure record, "changed during the scan", and nothing from outside the
// tree is reported.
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
        asleep = ProcessState(pid) == 'S';
        if (!asleep)
            usleep(10000);
    }
    ASSERT_TRUE(asleep) << "the scan never waited for its workers";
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

}  // namespace
