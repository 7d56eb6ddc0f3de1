// The walk as its caller sees it, in this process: each map's identity, the
// folder it is handed with, the descriptors held, a folder swapped while the
// walk is away from it, listings that give no entry types or inode numbers
// of their own (through the walk's seam), and the --exclude matcher.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "namematch.h"
#include "names.h"
#include "support/process.h"
#include "walk.h"
#include "walkorder.h"

// The walk's seam (walk_posix.cpp, built for this test only).
extern int walklistingseam;

namespace {

constexpr int kNoTypes = 1;
constexpr int kBadInodes = 2;

void Touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Descriptors this process has open.
int OpenDescriptors()
{
    int count = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        count++;
    }
    return count - 1;  // the iterator's own
}

// What the walk gave, as the test checks it: the path after the scratch
// folder's, and for a failure its kind and message (with the scratch folder
// taken out).
struct Seen {
    std::string path, what;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << s.path << " [" << s.what << "]";
}

std::string Strip(const std::string &text, const std::string &prefix)
{
    std::string out = text;
    for (size_t at; (at = out.find(prefix)) != std::string::npos;)
        out.erase(at, prefix.size());
    return out;
}

// Checks an identified map: its identity is what the name leads to, its
// folder is the descriptor of the folder holding it, and its own name starts
// at nameoffset.
void CheckMapItem(const WalkItem &item)
{
    struct stat named, target, folder, there;
    ASSERT_EQ(stat(item.path.c_str(), &named), 0) << item.path;
    EXPECT_EQ(item.identity.device, static_cast<uint64_t>(named.st_dev)) << item.path;
    EXPECT_EQ(item.identity.inode, static_cast<uint64_t>(named.st_ino)) << item.path;
    ASSERT_GE(item.folder, 0) << item.path;
    std::string parent = item.path.substr(0, item.path.rfind('/'));
    ASSERT_EQ(stat(parent.c_str(), &target), 0);
    ASSERT_EQ(fstat(item.folder, &folder), 0) << item.path;
    EXPECT_EQ(folder.st_dev, target.st_dev) << item.path;
    EXPECT_EQ(folder.st_ino, target.st_ino) << item.path;
    ASSERT_LE(item.nameoffset, item.path.size());
    std::string name = item.path.substr(item.nameoffset);
    EXPECT_EQ(name, item.path.substr(item.path.rfind('/') + 1));
    ASSERT_EQ(fstatat(item.folder, name.c_str(), &there, 0), 0) << item.path;
    EXPECT_EQ(there.st_ino, named.st_ino) << item.path;
}

// Walks the names given to the end, checking each map item on the way.
std::vector<Seen> Walk(std::vector<std::string> names, const std::string &scratch)
{
    std::vector<char *> argv;
    argv.reserve(names.size());
    for (std::string &n : names)
        argv.push_back(n.data());
    NamesFromArguments(argv.data(), static_cast<int>(argv.size()));
    std::vector<Seen> seen;
    WalkItem item = {};
    while (NextWalkItem(item) == WALK_ITEM) {
        if (item.failed) {
            seen.push_back({Strip(item.path, scratch), std::string(item.kind) + ": " + Strip(item.error, scratch)});
        } else {
            if (item.identified)
                CheckMapItem(item);
            seen.push_back({Strip(item.path, scratch), item.identified ? "map" : "named"});
        }
    }
    return seen;
}

// Maps, folders whose names start with dots, links of every kind, a FIFO
// and files that are not maps: what the walk gives for each, whatever the
// listing says of them.
TEST(Walk, EntriesOfEveryKindWhateverTheListingGives)
{
    ScratchDir dir;
    const std::string t = dir / "t";
    for (const char *folder : {"", "/sub", "/.x", "/..z"})
        ASSERT_EQ(mkdir((t + folder).c_str(), 0755), 0);
    for (const char *file : {"/a.bsp", "/.bsp", "/sub/b.bsp", "/sub/c.txt", "/.x/d.BSP", "/..z/e.bsp", "/notes"})
        Touch(t + file);
    ASSERT_EQ(symlink("a.bsp", (t + "/link.bsp").c_str()), 0);
    ASSERT_EQ(symlink(".", (t + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("..", (t + "/up").c_str()), 0);
    ASSERT_EQ(symlink("sub", (t + "/dirlink.bsp").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (t + "/dangling.bsp").c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/fifo.bsp").c_str(), 0644), 0);
    const std::vector<Seen> want = {
        {"/t/..z/e.bsp", "map"},
        {"/t/.bsp", "map"},
        {"/t/.x/d.BSP", "map"},
        {"/t/a.bsp", "map"},
        {"/t/dangling.bsp", "open: Error opening /t/dangling.bsp: No such file or directory"},
        {"/t/dirlink.bsp", "not-regular: LoadFile: /t/dirlink.bsp is not a regular file"},
        {"/t/fifo.bsp", "not-regular: LoadFile: /t/fifo.bsp is not a regular file"},
        {"/t/link.bsp", "map"},
        {"/t/sub/b.bsp", "map"},
        {"/a.bsp", "named"},
    };
    for (int seam : {0, kNoTypes, kBadInodes}) {
        walklistingseam = seam;
        EXPECT_EQ(Walk({t, dir / "a.bsp"}, dir.path), want) << "seam " << seam;
    }
    walklistingseam = 0;
}

// A folder the walk has left for deeper ones, swapped meanwhile, is
// reached again one name at a time, and found changed: its failure, and
// the walk goes on after it. Nothing of the folder put in its place is
// walked.
TEST(Walk, FolderSwappedWhileTheWalkIsDeeperIsNeverWalked)
{
    for (bool link : {false, true}) {
        ScratchDir dir;
        std::string path = dir / "t";
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        std::vector<std::string> levels;
        for (int i = 0; i < 60; i++) {
            path += "/d";
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            Touch(path + "/z.bsp");
            levels.push_back(path);
        }
        Touch(path + "/m.bsp");
        std::vector<char *> argv;
        std::string t = dir / "t";
        argv.push_back(t.data());
        NamesFromArguments(argv.data(), 1);
        WalkItem item = {};
        ASSERT_EQ(NextWalkItem(item), WALK_ITEM);
        ASSERT_EQ(item.path, path + "/m.bsp");
        // Frames near the top are no longer held: swap the third level.
        const std::string third = levels[2];
        ASSERT_EQ(rename(third.c_str(), (third + ".old").c_str()), 0);
        if (link) {
            ASSERT_EQ(symlink("d.old", third.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(third.c_str(), 0755), 0);
            Touch(third + "/z.bsp");
        }
        std::vector<std::string> got;
        while (NextWalkItem(item) == WALK_ITEM)
            got.push_back(item.failed ? item.path + ": " + item.error : item.path);
        // The deepest levels are still held: their maps come first, each
        // from the folder found; then the swapped folder's failure.
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got[0], path + "/z.bsp");
        // A link opened as a folder without following it is not a directory.
        const std::string reason = link ? "Not a directory" : "changed during the scan";
        std::vector<std::string> tail = {third + ": Error opening " + third + ": " + reason, levels[1] + "/z.bsp",
                                         levels[0] + "/z.bsp"};
        EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), tail);
        for (size_t i = 0; i + 3 < got.size(); i++)
            EXPECT_EQ(got[i], levels[levels.size() - 1 - i] + "/z.bsp");
        EXPECT_GT(got.size(), 4u) << "no level was still held";
    }
}

// A folder swapped above a map after its listing: the map the walk gives
// next is still the file found, handed with the folder found, so that the
// check reads it from there and not from what took the folder's place.
TEST(Walk, FolderSwappedAboveAMapKeepsTheFolderFound)
{
    ScratchDir dir;
    const std::string t = dir / "t";
    for (const char *folder : {"", "/b", "/elsewhere"})
        ASSERT_EQ(mkdir((t + folder).c_str(), 0755), 0);
    for (const char *file : {"/b/a.bsp", "/b/m.bsp", "/elsewhere/a.bsp", "/elsewhere/m.bsp"})
        Touch(t + file);
    struct stat found, folder;
    ASSERT_EQ(stat((t + "/b/m.bsp").c_str(), &found), 0);
    ASSERT_EQ(stat((t + "/b").c_str(), &folder), 0);
    std::string b = t + "/b";
    std::vector<char *> argv = {b.data()};
    NamesFromArguments(argv.data(), 1);
    WalkItem item = {};
    ASSERT_EQ(NextWalkItem(item), WALK_ITEM);
    ASSERT_EQ(item.path, b + "/a.bsp");
    ASSERT_EQ(rename(b.c_str(), (t + "/b.old").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", b.c_str()), 0);
    ASSERT_EQ(NextWalkItem(item), WALK_ITEM);
    ASSERT_EQ(item.path, b + "/m.bsp");
    ASSERT_TRUE(item.identified);
    EXPECT_EQ(item.identity.inode, static_cast<uint64_t>(found.st_ino));
    struct stat held;
    ASSERT_EQ(fstat(item.folder, &held), 0);
    EXPECT_EQ(held.st_ino, folder.st_ino);
    EXPECT_EQ(NextWalkItem(item), WALK_END);
}

// A name given to the walk is looked at once: a regular file goes to the
// check marked as looked at, so that its open needs no look of its own; anything else named (a FIFO, a missing name, a link to a folder, a
// folder's maps) and every map found in a folder goes without one.
TEST(Walk, NamedRegularFileCarriesItsLook)
{
    ScratchDir dir;
    const std::string t = dir / "t";
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    Touch(t + "/empty.bsp");
    {
        int fd = open((t + "/five.bsp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "12345", 5), 5);
        close(fd);
    }
    ASSERT_EQ(symlink("five.bsp", (t + "/link.bsp").c_str()), 0);
    ASSERT_EQ(symlink(".", (t + "/folderlink").c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/fifo.bsp").c_str(), 0644), 0);
    std::vector<std::string> names = {t + "/five.bsp", t + "/empty.bsp", t + "/link.bsp", t + "/fifo.bsp",
                                      t + "/missing.bsp", t + "/folderlink"};
    std::vector<char *> argv;
    argv.reserve(names.size());
    for (std::string &n : names)
        argv.push_back(n.data());
    NamesFromArguments(argv.data(), static_cast<int>(argv.size()));
    std::vector<std::string> seen;
    WalkItem item = {};
    while (NextWalkItem(item) == WALK_ITEM) {
        std::string what = Strip(item.path, t) + (item.failed ? " failed" : item.identified ? " map" : " named");
        if (item.looked)
            what += " looked";
        seen.push_back(what);
    }
    const std::vector<std::string> expected = {
        "/five.bsp named looked",     "/empty.bsp named looked",     "/link.bsp named looked",
        "/fifo.bsp named",            "/missing.bsp named",          "/folderlink/empty.bsp map",
        "/folderlink/fifo.bsp failed", "/folderlink/five.bsp map",    "/folderlink/link.bsp map",
    };
    EXPECT_EQ(seen, expected);
}

// The walk holds a bounded number of folders however deep it is, and
// none once it ends.
TEST(Walk, DescriptorsHeldAreBounded)
{
    ScratchDir dir;
    std::string path = dir / "t";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    for (int i = 0; i < 100; i++) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        Touch(path + "/z.bsp");
    }
    const int before = OpenDescriptors();
    std::string t = dir / "t";
    std::vector<char *> argv = {t.data()};
    NamesFromArguments(argv.data(), 1);
    WalkItem item = {};
    int most = 0, items = 0;
    while (NextWalkItem(item) == WALK_ITEM) {
        EXPECT_FALSE(item.failed) << item.path << ": " << item.error;
        most = std::max(most, OpenDescriptors() - before);
        items++;
    }
    EXPECT_EQ(items, 100);
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 32);
    EXPECT_EQ(OpenDescriptors(), before);
}

// The walk's order is the one std::string gives (bytes compared as
// unsigned), whichever way a folder's names are sorted: folders of every
// size either side of where the sort changes its method, names after a
// shared prefix of 0 to 20 bytes that tie in the eight bytes after it, are
// the start of one another and hold bytes past 0x7f, listed in a random
// order. The names themselves are left as they were.
TEST(WalkOrder, SortedAsBytes)
{
    std::mt19937 random(41);
    const std::string alphabet = std::string("aAb0.-") + "\x7f\x80\xc3\xa9\xff";
    auto pick = [&](size_t length) {
        std::string text;
        for (size_t i = 0; i < length; i++)
            text += alphabet[random() % alphabet.size()];
        return text;
    };
    for (size_t count : {0, 1, 2, 3, 9, 62, 63, 64, 65, 66, 200, 1000}) {
        for (size_t shared : {0, 1, 7, 8, 9, 20}) {
            const std::string prefix = pick(shared);
            // Some names go on past a stem of eight bytes that they all
            // share, so that their keys tie.
            const std::string stem = pick(8);
            std::set<std::string> unique;
            while (unique.size() < count) {
                std::string name = prefix + (random() % 2 ? stem : "") + pick(random() % 11);
                if (!name.empty())
                    unique.insert(name);
            }
            std::vector<std::string> listed(unique.begin(), unique.end());
            std::shuffle(listed.begin(), listed.end(), random);
            std::string names;
            std::vector<SortedName> sorted;
            for (size_t i = 0; i < listed.size(); i++) {
                sorted.push_back({0, static_cast<uint32_t>(names.size()), static_cast<uint32_t>(i)});
                names += listed[i];
                names += '\0';
            }
            const std::string before = names;
            SortNames(sorted, names);
            EXPECT_EQ(names, before);
            std::vector<std::string> got;
            for (const SortedName &s : sorted) {
                ASSERT_LT(s.entry, listed.size());
                EXPECT_EQ(names.c_str() + s.offset, listed[s.entry]);
                got.push_back(listed[s.entry]);
            }
            const std::vector<std::string> expected(unique.begin(), unique.end());
            EXPECT_EQ(got, expected) << count << " names after a prefix of " << shared << " bytes";
        }
    }
}


// The scan's own matcher agrees with the host's fnmatch (flags 0, C
// locale) on every pattern feature, each on both sides.
TEST(NameMatch, OwnMatcherAgreesWithFnmatch)
{
    const char *patterns[] = {
        "", "*", "**", "?", "a", "a*", "*a", "*.bsp", "*.BSP", ".*", "a?c", "a*c", "a*b*c", "*[0-9]*",
        "[abc]", "[!abc]", "[^abc]", "[a-c]x", "[c-a]", "[]a]", "[!]a]", "[a-]", "[-a]", "[", "[a", "a[", "[]",
        "[[:digit:]]*", "[[:alpha:][:digit:]]", "[![:space:]]", "[[:upper:]]?", "[[:xdigit:]]", "[[:punct:]]",
        "\\*", "\\?", "a\\", "\\[a]", "[\\]]", "[a\\-c]", "*\\*", "x*y*z*", "*?*?", "\xc3\xa9*", "[\x80-\xff]*",
    };
    const char *names[] = {
        "", "a", "b", "c", "x", "abc", "ac", "aXc", "a.bsp", "A.BSP", ".hidden", "..z", "a1b", "9", "]", "-",
        "[", "a[", "[a", "[a]", "*", "?", "a\\", "\\", "axbyzc", "xyz", "xaybzc", " ", "F", "\xc3\xa9t\xc3\xa9", "\x80",
        "`x", "ax", "bx", "cx", "dx",
    };
    for (const char *p : patterns)
        for (const char *n : names)
            EXPECT_EQ(GlobMatches(p, n), fnmatch(p, n, 0) == 0) << "pattern '" << p << "', name '" << n << "'";
}

// A range holds both its ends and what lies between, nothing beside them,
// as the matcher of hosts without fnmatch reads it.
TEST(NameMatch, RangesHoldTheirEnds)
{
    struct {
        const char *pattern, *name;
        bool matches;
    } cases[] = {
        {"[a-c]x", "`x", false}, {"[a-c]x", "ax", true},  {"[a-c]x", "bx", true},
        {"[a-c]x", "cx", true},  {"[a-c]x", "dx", false}, {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true}, {"[0-9]", "9", true},    {"[0-9]", "0", true},
        {"[\x80-\xff]", "\xff", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GlobMatches(c.pattern, c.name), c.matches) << "pattern '" << c.pattern << "', name '" << c.name << "'";
}

// A path pattern matches name by name from the start of the path: '*' and
// '?' never match a '/', "**" matches any number of names (none too), and
// empty names count for nothing; each case on both sides.
TEST(NameMatch, PathPatterns)
{
    const struct {
        const char *pattern, *path;
        bool matches;
    } cases[] = {
        {"a/b", "a/b", true},         {"a/b", "a/b/c", false},       {"a/b", "x/a/b", false},
        {"a/b", "a", false},          {"*/old", "base/old", true},   {"*/old", "old", false},
        {"*/old", "a/b/old", false},  {"a*/old", "ab/old", true},    {"a?b/c", "a/b/c", false},
        {"**/old", "old", true},      {"**/old", "a/b/c/old", true}, {"**/old", "a/old/x", false},
        {"a/**", "a", true},          {"a/**", "a/b/c", true},       {"a/**", "b/a", false},
        {"a/**/z", "a/z", true},      {"a/**/z", "a/b/c/z", true},   {"a/**/z", "a/b/c/y", false},
        {"**/b/**/d", "a/b/c/d", true}, {"**/b/**/d", "a/c/d", false}, {"**/**/x", "x", true},
        {"/a/b", "a/b", true},        {"a//b", "a/b", true},         {"a/b/", "a/b", true},
        {"[ab]/c", "b/c", true},      {"[ab]/c", "c/c", false},      {"a\\*/b", "a*/b", true},
        {"a\\*/b", "ab/b", false},    {"*/*.bsp", "x/A.bsp", true},  {"*/*.bsp", "x/y/A.bsp", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PathMatches(c.pattern, c.path), c.matches) << "pattern '" << c.pattern << "', path '" << c.path << "'";
}

}  // namespace
