// How a map is opened and read, in process: the whole-file read of the
// length the open descriptor gave (with a planted read that fails, waits or
// comes up short), and the scan's check of a map the walk found, which
// opens it where it was found and refuses any other file under its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "check.h"
#include "cmdlib.h"
#include "error_throws.h"
#include "support/bspfixture.h"
#include "support/lease.h"
#include "support/process.h"

// ---- The read seam -----------------------------------------------------------

// Linked with --wrap=read: each read of a descriptor above the standard
// ones is counted, and answered by the next planted answer while there is
// one (a byte count to cut the read to, or an error number).
struct PlantedRead {
    bool fails;
    int value;  // the error number, or the most bytes to give
};
static std::deque<PlantedRead> planted;
static int fileReads = 0;
// Run at the next read of a file, before it is answered.
static std::function<void()> beforeRead;

// The names are the linker's for --wrap=read.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __real_read(int fd, void *buffer, size_t count);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t count)
{
    if (fd <= 2)
        return __real_read(fd, buffer, count);
    fileReads++;
    if (beforeRead) {
        std::function<void()> change = std::move(beforeRead);
        beforeRead = nullptr;
        change();
    }
    if (planted.empty())
        return __real_read(fd, buffer, count);
    PlantedRead answer = planted.front();
    planted.pop_front();
    if (answer.fails) {
        errno = answer.value;
        return -1;
    }
    return __real_read(fd, buffer, std::min(count, static_cast<size_t>(answer.value)));
}

namespace {

Bytes Small()
{
    return MapWithCounts(SmallMapCounts()).Build();
}

// Loads path with LoadFile: its bytes, or the message it failed with.
std::string Load(const std::string &path, Bytes &bytes)
{
    void *buffer = nullptr;
    try {
        int32_t length = LoadFile(path.c_str(), &buffer);
        auto *at = static_cast<unsigned char *>(buffer);
        bytes.assign(at, at + length);
        EXPECT_EQ(at[length], 0) << "no NUL after the file's bytes";
        free(buffer);
        return "";
    } catch (const CmdlibError &e) {
        return e.message;
    }
}

// Each answer the reads may get, and what the load makes of it: an ordinary
// file is one read; a short or interrupted read is read on; a read that
// fails (once is enough) or ends before the length is a failure at once,
// never tried again.
TEST(WholeRead, AnswersOfTheReads)
{
    const Bytes file = Small();
    const int n = static_cast<int>(file.size());
    struct Case {
        const char *what;
        std::deque<PlantedRead> answers;
        const char *message;  // "" when the whole file loads
        int reads;            // reads of the file
    };
    const Case cases[] = {
        {"the whole file", {}, "", 1},
        {"a byte short, then the rest", {{false, n - 1}}, "", 2},
        {"a few bytes at a time", {{false, 7}, {false, 7}, {false, 7}}, "", 4},
        {"EINTR, then the file", {{true, EINTR}}, "", 2},
        {"EINTR twice, some bytes, EINTR, the rest", {{true, EINTR}, {true, EINTR}, {false, 9}, {true, EINTR}},
         "", 5},
        {"EIO once, then the file", {{true, EIO}}, "File read failure", 1},
        {"EAGAIN once, then the file", {{true, EAGAIN}}, "File read failure", 1},
        {"some bytes, then EIO once", {{false, 9}, {true, EIO}}, "File read failure", 2},
        {"an end of file at once", {{false, 0}}, "File read failure", 1},
        {"some bytes, then an end of file", {{false, 9}, {false, 0}}, "File read failure", 2},
        // An end of file after an interrupted read leaves errno at EINTR:
        // still the end, not an interruption to read on after.
        {"EINTR, then an end of file", {{true, EINTR}, {false, 0}}, "File read failure", 2},
        {"some bytes, EINTR, then an end of file", {{false, 9}, {true, EINTR}, {false, 0}}, "File read failure", 3},
    };
    ScratchDir dir;
    WriteBytes(dir / "m.bsp", file);
    for (const Case &c : cases) {
        planted = c.answers;
        fileReads = 0;
        Bytes got;
        EXPECT_EQ(Load(dir / "m.bsp", got), c.message) << c.what;
        if (*c.message == '\0') {
            EXPECT_EQ(got, file) << c.what;
        }
        EXPECT_EQ(fileReads, c.reads) << c.what;
        planted.clear();
    }
}

// A file longer or shorter than its descriptor measured by the time it is
// read (it grew or shrank in between): the measured length is the one read,
// and a file that ends before it fails.
TEST(WholeRead, FileThatGrewOrShrankAfterItsMeasure)
{
    ScratchDir dir;
    const Bytes file = Small();
    for (long change : {-5L, -1L, 1L, 2L, 3000L}) {
        WriteBytes(dir / "m.bsp", file);
        Bytes changed = file;
        changed.resize(static_cast<size_t>(static_cast<long>(file.size()) + change), 0x21);
        const std::string path = dir / "m.bsp";
        beforeRead = [&] {
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(changed.size())), 0);
            close(fd);
        };
        fileReads = 0;
        Bytes got;
        if (change < 0) {
            EXPECT_EQ(Load(path, got), "File read failure") << change;
        } else {
            EXPECT_EQ(Load(path, got), "") << change;
            EXPECT_EQ(got, Bytes(changed.begin(), changed.begin() + static_cast<long>(file.size()))) << change;
        }
        EXPECT_LE(fileReads, 2) << change;
        beforeRead = nullptr;
    }
}

// ---- A map the walk found ----------------------------------------------------

// Checks path as the walk's item with the identity given, found a regular
// file (not a link), opened through folder (-1: by its path, as a worker
// does); returns the failure line, or "" when the map was reported.
std::string Check(const std::string &path, size_t nameoffset, const struct stat &identity, int folder)
{
    WalkItem item = {};
    item.path = path;
    item.identified = true;
    item.regular = true;
    item.identity = {static_cast<uint64_t>(identity.st_dev), static_cast<uint64_t>(identity.st_ino)};
    item.folder = folder;
    item.nameoffset = nameoffset;
    std::string record, failure;
    int64_t bytes = 0;
    bool reported = CheckMap(item, record, failure, &bytes);
    EXPECT_EQ(reported, failure.empty()) << path;
    EXPECT_FALSE(record.empty()) << path;
    return failure;
}

// What a swap does to the walk's map between the walk's look and the check.
enum Swap {
    NONE,
    FOLDER_FOR_A_LINK,
    MAP_FOR_ANOTHER,
    MAP_FOR_A_FIFO,
    MAP_FOR_A_LINK,    // a link to a hard link of the map, outside the tree: the same file
    MAP_FOR_A_SOCKET,
    MAP_REMOVED,
};

// Each swap, for a map checked by its path (a worker) and through the
// folder the walk holds, by both loaders: the map looked at is read, or the
// check fails as changed during the scan (or as the open's own failure);
// nothing outside the tree is reported in its place.
TEST(WalkedMap, OpenedWhereItWasFoundAndOnlyThatFile)
{
    const Bytes map = Small();
    BspFixture otherFixture = MapWithCounts(SmallMapCounts());
    otherFixture.version = 29;
    const Bytes other = otherFixture.Build();
    struct Case {
        const char *what;
        Swap swap;
        bool throughFolder;
        const char *reason;  // after "Error opening PATH: ", or "" when the map is reported
    };
    const std::string enoent = strerror(ENOENT);
    const Case cases[] = {
        {"nothing changed, by path", NONE, false, ""},
        {"nothing changed, through the folder", NONE, true, ""},
        {"folder swapped for a link, by path", FOLDER_FOR_A_LINK, false, "changed during the scan"},
        {"folder swapped for a link, through the folder", FOLDER_FOR_A_LINK, true, ""},
        {"map swapped for another, by path", MAP_FOR_ANOTHER, false, "changed during the scan"},
        {"map swapped for another, through the folder", MAP_FOR_ANOTHER, true, "changed during the scan"},
        {"map swapped for a FIFO, by path", MAP_FOR_A_FIFO, false, "changed during the scan"},
        {"map swapped for a FIFO, through the folder", MAP_FOR_A_FIFO, true, "changed during the scan"},
        {"map swapped for a link to itself, by path", MAP_FOR_A_LINK, false, "changed during the scan"},
        {"map swapped for a link to itself, through the folder", MAP_FOR_A_LINK, true, "changed during the scan"},
        {"map swapped for a socket, by path", MAP_FOR_A_SOCKET, false, "changed during the scan"},
        {"map swapped for a socket, through the folder", MAP_FOR_A_SOCKET, true, "changed during the scan"},
        {"map removed, by path", MAP_REMOVED, false, enoent.c_str()},
        {"map removed, through the folder", MAP_REMOVED, true, enoent.c_str()},
    };
    for (CheckKind kind : {CHECK_FULL, CHECK_COUNT}) {
        SetUpChecks(kind, 0, FORMAT_REPORT, false);
        for (const Case &c : cases) {
            const std::string what = std::string(kind == CHECK_FULL ? "full: " : "count: ") + c.what;
            ScratchDir dir;
            std::filesystem::create_directories(dir / "tree/sub");
            std::filesystem::create_directories(dir / "outside/elsewhere");
            WriteBytes(dir / "tree/sub/m.bsp", map);
            WriteBytes(dir / "outside/elsewhere/m.bsp", other);
            const std::string path = dir / "tree/sub/m.bsp";
            const size_t nameoffset = path.size() - 5;
            struct stat found;
            ASSERT_EQ(stat(path.c_str(), &found), 0);
            int folder = open((dir / "tree/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(folder, 0);
            switch (c.swap) {
            case NONE:
                break;
            case FOLDER_FOR_A_LINK:
                std::filesystem::rename(dir / "tree/sub", dir / "sub.old");
                std::filesystem::create_directory_symlink(dir / "outside/elsewhere", dir / "tree/sub");
                break;
            case MAP_FOR_ANOTHER:
                WriteBytes(dir / "another", other);
                std::filesystem::rename(dir / "another", path);
                break;
            case MAP_FOR_A_FIFO:
                ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
                std::filesystem::rename(dir / "fifo", path);
                break;
            case MAP_FOR_A_LINK:
                ASSERT_EQ(link(path.c_str(), (dir / "outside/same.bsp").c_str()), 0);
                std::filesystem::create_symlink(dir / "outside/same.bsp", dir / "link");
                std::filesystem::rename(dir / "link", path);
                break;
            case MAP_FOR_A_SOCKET: {
                int sock = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address = {};
                address.sun_family = AF_UNIX;
                const std::string at = dir / "sock";
                ASSERT_LT(at.size(), sizeof address.sun_path);
                memcpy(address.sun_path, at.c_str(), at.size() + 1);
                ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
                close(sock);
                std::filesystem::rename(at, path);
                break;
            }
            case MAP_REMOVED:
                std::filesystem::remove(path);
                break;
            }
            std::string failure = Check(path, nameoffset, found, c.throughFolder ? folder : -1);
            close(folder);
            if (*c.reason == '\0') {
                EXPECT_EQ(failure, "") << what;
            } else {
                const std::string message = "Error opening " + path + ": " + c.reason;
                EXPECT_NE(failure.find(message), std::string::npos) << what << ": " << failure;
            }
        }
    }
}

// A walked map under another process's lease is waited for as any map is,
// by path and through the folder, and read once the holder gives it back;
// a file swapped in under the name before the open, though it is waited
// for too, is refused once it has been given back.
TEST(WalkedMap, LeasedMapIsWaitedForAndStillChecked)
{
    const Bytes map = Small();
    for (CheckKind kind : {CHECK_FULL, CHECK_COUNT}) {
        SetUpChecks(kind, 0, FORMAT_REPORT, false);
        for (bool throughFolder : {false, true}) {
            for (bool swapped : {false, true}) {
                const std::string what = std::string(kind == CHECK_FULL ? "full" : "count") +
                                         (throughFolder ? ", through the folder" : ", by path") +
                                         (swapped ? ", swapped before the open" : "");
                ScratchDir dir;
                std::filesystem::create_directories(dir / "tree");
                const std::string path = dir / "tree/m.bsp";
                WriteBytes(path, map);
                struct stat found;
                ASSERT_EQ(stat(path.c_str(), &found), 0);
                if (swapped) {
                    WriteBytes(dir / "another", map);
                    std::filesystem::rename(dir / "another", path);
                }
                LeaseHolder holder(path, true);
                if (!holder.Held())
                    GTEST_SKIP() << "this file system grants no leases";
                int folder = open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(folder, 0);
                std::string failure = Check(path, path.size() - 5, found, throughFolder ? folder : -1);
                close(folder);
                EXPECT_TRUE(holder.AskedBack(0)) << what << ": the lease was never asked for";
                if (swapped) {
                    EXPECT_NE(failure.find("Error opening " + path + ": changed during the scan"), std::string::npos)
                        << what << ": " << failure;
                } else {
                    EXPECT_EQ(failure, "") << what;
                }
            }
        }
    }
}

// ---- A map named to the scan --------------------------------------------------

// What the scan makes of path, checked as the walk gives it: with its look at
// the name (looked), or without one.
struct Checked {
    bool reported;
    std::string record, failure;
    int64_t bytes;
};

Checked CheckNamed(const std::string &path, bool looked)
{
    WalkItem item = {};
    item.path = path;
    item.folder = -1;
    item.looked = looked;
    Checked got = {};
    got.reported = CheckMap(item, got.record, got.failure, &got.bytes);
    return got;
}

// What changes under a named map between the walk's look and the check's open.
enum Change { UNCHANGED, GREW, GREW_BY_ONE, SHRANK, FOR_ANOTHER, FOR_A_FIFO, FOR_A_FOLDER, REMOVED };

// The check of a named map takes the walk's look as its own, and the open
// descriptor settles it: whatever changed under the name after the look,
// the record, failure line and bytes read are those of a check that looked
// for itself at that moment (a FIFO with no writer or a folder is refused
// unread, never waited on; a file that grew or shrank is measured on its
// descriptor), by both loaders. The check and the change are made in turn
// here, so the moment between them is certain.
TEST(NamedMap, WalksLookSettledOnTheDescriptor)
{
    const Bytes map = Small();
    BspFixture otherFixture = MapWithCounts(SmallMapCounts());
    otherFixture.version = 29;
    const Bytes other = otherFixture.Build();
    struct Case {
        const char *what;
        Change change;
        const char *failure;  // a part of the failure line, or "" when the map is reported
        bool countFailsToo;   // the counting loader, which reads less, fails as the full one does
        int reads;            // reads of the file by the full loader, at most
    };
    const std::string enoent = strerror(ENOENT);
    const Case cases[] = {
        {"unchanged", UNCHANGED, "", true, 1},
        {"grew by 3000 bytes", GREW, "", true, 1},
        {"grew by a byte", GREW_BY_ONE, "", true, 1},
        {"shrank by 5 bytes", SHRANK, "lies outside the file", false, 1},
        {"swapped for another map", FOR_ANOTHER, "", true, 1},
        {"swapped for a FIFO", FOR_A_FIFO, "is not a regular file", true, 0},
        {"swapped for a folder", FOR_A_FOLDER, "is not a regular file", true, 0},
        {"removed", REMOVED, enoent.c_str(), true, 0},
    };
    for (CheckKind kind : {CHECK_FULL, CHECK_COUNT}) {
        SetUpChecks(kind, 0, FORMAT_JSONL, false);
        for (const Case &c : cases) {
            const std::string what = std::string(kind == CHECK_FULL ? "full: " : "count: ") + c.what;
            ScratchDir dir;
            const std::string path = dir / "m.bsp";
            WriteBytes(path, map);
            struct stat look;
            ASSERT_EQ(stat(path.c_str(), &look), 0);
            Bytes changed = map;
            switch (c.change) {
            case UNCHANGED:
                break;
            case GREW:
            case GREW_BY_ONE:
            case SHRANK:
                changed.resize(map.size() + (c.change == GREW ? 3000 : c.change == GREW_BY_ONE ? 1 : -5), 0x21);
                WriteBytes(path, changed);
                break;
            case FOR_ANOTHER:
                changed = other;
                changed.resize(other.size() + 64, 0);
                WriteBytes(dir / "another", changed);
                std::filesystem::rename(dir / "another", path);
                break;
            case FOR_A_FIFO:
                std::filesystem::remove(path);
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                break;
            case FOR_A_FOLDER:
                std::filesystem::remove(path);
                std::filesystem::create_directory(path);
                break;
            case REMOVED:
                std::filesystem::remove(path);
                break;
            }
            fileReads = 0;
            Checked got = CheckNamed(path, true);
            const int reads = fileReads;
            Checked looking = CheckNamed(path, false);
            EXPECT_EQ(got.reported, looking.reported) << what;
            EXPECT_EQ(got.record, looking.record) << what;
            EXPECT_EQ(got.failure, looking.failure) << what;
            EXPECT_EQ(got.bytes, looking.bytes) << what;
            const char *failure = kind == CHECK_COUNT && !c.countFailsToo ? "" : c.failure;
            if (*failure == '\0') {
                EXPECT_TRUE(got.reported) << what << ": " << got.failure;
                if (kind == CHECK_FULL) {
                    EXPECT_EQ(got.bytes, static_cast<int64_t>(changed.size())) << what;
                }
            } else {
                EXPECT_NE(got.failure.find(failure), std::string::npos) << what << ": " << got.failure;
            }
            if (kind == CHECK_FULL) {
                EXPECT_LE(reads, c.reads) << what;
            }
        }
    }
}

}  // namespace
