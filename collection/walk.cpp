// The walk: names followed as given; folders read whole onto an explicit
// stack of sorted listings, so no depth recurses on the stack. Each folder of
// a walk is opened relative to its parent's descriptor, never through a
// symbolic link, and must be the folder its parent's listing found.
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "archivemaps.h"
#include "list.h"
#include "namematch.h"
#ifdef _WIN32
#include "platform.h"
#include "utf16.h"
#endif

// What the walk's look found an entry to be.
enum EntryType : uint8_t {
    ENTRY_FOLDER,       // walked at its place
    ENTRY_MAP,          // a regular file, with its identity
    ENTRY_LINKED_MAP,   // a link to a regular file, with the target's identity
    ENTRY_NAMED_MAP,    // a map known by its name only, to be looked at by the check
    ENTRY_LISTED_MAP,   // a regular file whose identity is the listing's inode number
    ENTRY_NOT_REGULAR,  // named *.bsp, but not a regular file: a failure
    ENTRY_MAP_GONE,     // named *.bsp, and the look failed: a failure (inode holds errno)
    ENTRY_FOLDER_GONE,  // a folder whose look failed: a failure (inode holds errno)
    ENTRY_SKIPPED,      // found by a second look to be neither: left out
};

// An entry of a folder: where its name lies in the folder's names, what it
// is, its identity (device and inode) where the look gave one, and its sort
// key: the eight bytes of its name after the prefix every name of the folder
// shares, big-endian, 0 past the name's end.
struct Entry {
    uint64_t key;
    uint64_t device;
    uint64_t inode;
    uint32_t offset;
    uint16_t length;
    EntryType type;
};

// One folder being walked: its path, its entries' names (each with its NUL),
// its entries in sorted order and the next one to visit, the folder's own
// identity and, while this process holds it, its descriptor. Frames are kept
// when popped, so their buffers serve the next folder at that depth.
struct Frame {
    std::string prefix;  // the folder's path as found, and the '/' its entries need
    size_t pathlength;   // the folder's path without that '/'
    size_t nameat;       // where the folder's own name starts in prefix (0 for a named folder)
    std::string names;
    std::vector<Entry> entries;
    size_t next;
    uint64_t device;
    uint64_t inode;
    int fd;
};

static std::vector<Frame> frames;
static size_t depth;        // frames in use
static std::string rootname;  // the named folder at the bottom of the stack, as named

static char **argnames;
static int argcount;
static int argnext;

static std::string listentry;

static std::vector<std::string> excluded;      // patterns matched against a name
static std::vector<std::string> excludedpaths;  // and against the path below the folder named
static std::string belowroot;                   // that path, for the entry being matched
static size_t maxdepth = SIZE_MAX;
static bool walkarchives;

#ifdef LUMPSTAT_WALK_SEAM
// Tests only: listings as some file systems give them (walk_test.cpp).
int walklistingseam;
constexpr int SEAM_NO_TYPES = 1;     // every entry's type is DT_UNKNOWN
constexpr int SEAM_BAD_INODES = 2;   // no "." entry, and every inode number wrong
#endif

void StartWalk(char **names, int count)
{
    argnames = names;
    argcount = count;
    argnext = 0;
}

void ExcludeFromWalk(const char *pattern)
{
    // A '/' at the end says nothing more (every entry a pattern leaves out
    // is left out whole); one anywhere else makes it a path pattern.
    std::string kept = pattern;
    while (kept.size() > 1 && kept.back() == '/')
        kept.pop_back();
    if (kept.find('/') == std::string::npos)
        excluded.push_back(kept);
    else
        excludedpaths.push_back(kept);
}

void LimitWalkDepth(size_t levels)
{
    maxdepth = levels;
}

// True when the name ends in ".bsp", in any letter case.
static bool MapName(const char *name, size_t length)
{
    if (length < 4)
        return false;
    const char *end = name + length - 4;
    return end[0] == '.' && (end[1] | 0x20) == 'b' && (end[2] | 0x20) == 's' &&
           (end[3] | 0x20) == 'p';
}

// Whether the entry name of the folder frame is left out: by its name, or
// by its path below the folder named at the bottom of the stack.
static bool Excluded(const Frame &frame, const char *name)
{
    for (const std::string &pattern : excluded)
        if (NameMatches(pattern.c_str(), name))
            return true;
    if (excludedpaths.empty())
        return false;
    belowroot.assign(frame.prefix, frames[0].prefix.size());
    belowroot += name;
    for (const std::string &pattern : excludedpaths)
        if (PathMatches(pattern.c_str(), belowroot.c_str()))
            return true;
    return false;
}

void ReadArchivesInWalk()
{
    walkarchives = true;
}

bool WalkLeavesOut(const char *name, const char *below, size_t level)
{
    if (level > maxdepth)
        return true;
    for (const std::string &pattern : excluded)
        if (NameMatches(pattern.c_str(), name))
            return true;
    for (const std::string &pattern : excludedpaths)
        if (PathMatches(pattern.c_str(), below))
            return true;
    return false;
}

// True when the walk takes a file of this name: a map, or under
// --archives an archive.
static bool WalkedName(const char *name, size_t length)
{
    return MapName(name, length) || (walkarchives && ArchiveName(name, length));
}

// Marks item an archive where its path names one and archives are read,
// lying level levels below the folder named.
static void MarkArchive(WalkItem &item, size_t level)
{
    item.archive = walkarchives && ArchiveName(item.path.data(), item.path.size());
    item.level = level;
    item.rootlength = level > 0 ? frames[0].prefix.size() : item.path.size();
}

// A failure record of the walk's own: "what path: reason".
static void Fail(WalkItem &item, const char *path, size_t length, const char *what,
                 const char *reason, const char *kind)
{
    item.failed = true;
    item.kind = kind;
    item.path.assign(path, length);
    item.error = what;
    item.error += ' ';
    item.error.append(path, length);
    item.error += ": ";
    item.error += reason;
}

// The failure of a map the walk's look found not to be a regular file, in
// the words of the loaders' own refusal, made without opening anything.
static void NotRegular(WalkItem &item)
{
    item.failed = true;
    item.kind = "not-regular";
    item.error = "LoadFile: " + item.path + " is not a regular file";
}

// Sorts a frame's entries byte-wise by name, as strcmp orders them. Most
// names of a folder differ within eight bytes of the prefix they all share,
// so most comparisons are of one 64-bit key; a tie compares the rest.
static void SortEntries(Frame &frame)
{
    std::vector<Entry> &entries = frame.entries;
    if (entries.size() < 2)
        return;
    const auto *names = reinterpret_cast<const unsigned char *>(frame.names.data());
    const unsigned char *first = names + entries[0].offset;
    size_t shared = entries[0].length;
    for (const Entry &entry : entries) {
        const unsigned char *name = names + entry.offset;
        size_t i = 0;
        while (i < shared && name[i] == first[i])
            i++;
        shared = i;
    }
    for (Entry &entry : entries) {
        const unsigned char *name = names + entry.offset;
        uint64_t key = 0;
        for (size_t i = shared; i < shared + 8; i++)
            key = key << 8 | (i < entry.length ? name[i] : 0);
        entry.key = key;
    }
    const char *text = frame.names.data();
    size_t rest = shared + 8;
    std::sort(entries.begin(), entries.end(), [text, rest](const Entry &a, const Entry &b) {
        if (a.key != b.key)
            return a.key < b.key;
        // Equal keys hold the same bytes, and a name that ends inside the
        // key ends at the same byte in both: the same name, which a folder
        // holds once. Names that fill the key go on (or end) after it.
        return a.length >= rest && strcmp(text + a.offset + rest, text + b.offset + rest) < 0;
    });
}

#ifndef _WIN32

// The listing's next entry, or null at its end or where reading it fails;
// failure is then 0 at the end, else the error number.
static const dirent *NextEntry(DIR *dir, int &failure)
{
    errno = 0;
    const dirent *found = readdir(dir);
    failure = found ? 0 : errno;
    return found;
}

// ---- Descriptors of folders -----------------------------------------------------

// Folders held open at most, the nearest to the current one; fewer under a
// low limit on open files, and fewer again once the system has run out, so
// that the checks and the workers' pipes keep descriptors of their own.
static size_t heldlimit;
static size_t held;
// Only one descriptor is left beyond those the scan holds at its start:
// no folder is held while another is opened or a map is read, and each is
// opened by its path, checked as ever to be the one the listing found.
static bool scarce;

static void SetHeldLimit()
{
    rlimit limit;
    rlim_t room = 32 * 4 + 16;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < room)
        room = limit.rlim_cur;
    heldlimit = room > 20 ? static_cast<size_t>(room - 16) / 4 : 1;
    if (room <= 20) {
        int first = fcntl(0, F_DUPFD_CLOEXEC, 0);
        int second = first >= 0 ? fcntl(0, F_DUPFD_CLOEXEC, 0) : -1;
        scarce = second < 0;
        for (int fd : {first, second})
            if (fd >= 0)
                close(fd);
    }
}

static void Release(Frame &frame)
{
    if (frame.fd >= 0) {
        close(frame.fd);
        frame.fd = -1;
        held--;
    }
}

// Closes the held folder farthest from the current one, other than frame
// keep; false when there is none.
static bool ReleaseFarthest(size_t keep)
{
    for (size_t i = 0; i < depth; i++) {
        if (i != keep && frames[i].fd >= 0) {
            Release(frames[i]);
            return true;
        }
    }
    return false;
}

// Holds fd as frame i's descriptor, giving up the farthest ones past the limit.
static void Hold(size_t i, int fd)
{
    frames[i].fd = fd;
    held++;
    while (held > heldlimit && ReleaseFarthest(i)) {
    }
}

// Opens a folder: name relative to the folder at (never through a link
// where it ends), or a named folder by its name (follow: following links,
// as named, at AT_FDCWD). Out of descriptors, gives up held folders other
// than frame keep, each time lowering the limit, and tries again. -1 with
// errno on failure.
static int OpenFolder(int at, const char *name, size_t keep, bool follow)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    for (;;) {
        int fd = openat(at, name, flags);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        int error = errno;
        if (!ReleaseFarthest(keep)) {
            errno = error;
            return -1;
        }
        heldlimit = held > 1 ? held : 1;
    }
}

// A second descriptor of the folder fd, for its listing, which closes it.
static int DuplicateFolder(int fd, size_t keep)
{
    for (;;) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0 || (errno != EMFILE && errno != ENFILE))
            return copy;
        if (!ReleaseFarthest(keep))
            return -1;
        heldlimit = held > 1 ? held : 1;
    }
}

static const char changed[] = "changed during the scan";

// Opens the folder of frame i (or its name, for a frame about to be
// filled) from the folder that holds it and checks that it is the folder
// with the given identity. On failure, stores the folder's failure in item
// and returns -1.
static int OpenChecked(size_t i, const char *name, const char *path, size_t pathlength,
                       uint64_t device, uint64_t inode, WalkItem &item)
{
    int at = i == 0 ? AT_FDCWD : frames[i - 1].fd;
    std::string whole;
    if (scarce && i > 0) {
        // The one descriptor left goes to this folder, opened by its path.
        for (size_t k = 0; k < depth; k++)
            Release(frames[k]);
        whole.assign(path, pathlength);
        at = AT_FDCWD;
        name = whole.c_str();
    }
    int fd = OpenFolder(at, name, i - 1, i == 0);
    if (fd < 0) {
        Fail(item, path, pathlength, "Error opening", strerror(errno), "folder");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        Fail(item, path, pathlength, "Error opening", strerror(errno), "folder");
        close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode) {
        Fail(item, path, pathlength, "Error opening", changed, "folder");
        close(fd);
        return -1;
    }
    return fd;
}

// Ends the walk of frames from i up, closing what they hold.
static void Abandon(size_t i)
{
    while (depth > i)
        Release(frames[--depth]);
}

// Makes sure this process holds frame k's folder: reached again, where it
// is not, from the nearest folder still held (or by the named folder's
// name), one name at a time, each checked to be the folder found before.
// On failure, stores the failure of the folder that could not be reached in
// item, ends the walk of it and what lies in it, and returns false.
static bool Reach(size_t k, WalkItem &item)
{
    if (frames[k].fd >= 0)
        return true;
    size_t from = k;
    while (!scarce && from > 0 && frames[from - 1].fd < 0)
        from--;
    std::string name;
    for (size_t i = from; i <= k; i++) {
        Frame &frame = frames[i];
        if (i == 0)
            name = rootname;
        else
            name.assign(frame.prefix, frame.nameat, frame.pathlength - frame.nameat);
        int fd = OpenChecked(i, name.c_str(), frame.prefix.data(), frame.pathlength, frame.device,
                             frame.inode, item);
        if (fd < 0) {
            Abandon(i);
            return false;
        }
        Hold(i, fd);
    }
    return true;
}

// ---- Listings ---------------------------------------------------------------------

// Fills in what a look (fstatat, links not followed) says a named entry is;
// false when the walk leaves it out.
static bool FromLook(int dirfd, const char *name, bool mapname, bool folders,
                     const struct stat &st, Entry &entry)
{
    if (S_ISDIR(st.st_mode)) {
        if (!folders)
            return false;
        entry.type = ENTRY_FOLDER;
    } else if (!mapname) {
        return false;
    } else if (S_ISLNK(st.st_mode)) {
        // A link named as a map is read as its target: a regular file is
        // a map with the target's identity; anything else is refused.
        struct stat target;
        if (fstatat(dirfd, name, &target, 0) != 0) {
            entry.type = ENTRY_MAP_GONE;
            entry.inode = static_cast<uint64_t>(errno);
            return true;
        }
        entry.type = S_ISREG(target.st_mode) ? ENTRY_LINKED_MAP : ENTRY_NOT_REGULAR;
        entry.device = static_cast<uint64_t>(target.st_dev);
        entry.inode = static_cast<uint64_t>(target.st_ino);
        return true;
    } else {
        entry.type = S_ISREG(st.st_mode) ? ENTRY_MAP : ENTRY_NOT_REGULAR;
    }
    entry.device = static_cast<uint64_t>(st.st_dev);
    entry.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

// Looks at a named entry with fstatat and fills in what it is; false when
// the walk leaves it out (or it went away and is neither map nor folder).
static bool Look(int dirfd, const char *name, bool mapname, bool folders, bool wasfolder,
                 Entry &entry)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return FromLook(dirfd, name, mapname, folders, st, entry);
    if (!wasfolder && !mapname)
        return false;
    entry.type = wasfolder ? ENTRY_FOLDER_GONE : ENTRY_MAP_GONE;
    entry.inode = static_cast<uint64_t>(errno);
    return true;
}

// Reads the listing of the open folder fd into frame, whose own identity it
// has: which entries are maps and folders, from the listing's types where it
// gives them (a link is looked at only when named as a map, and is never
// walked), and their identities, from the listing's inode numbers where
// those are the file system's own (its "." entry has the folder's inode),
// else from a look at each map. Folders are looked at by fstatat, never
// taken by the listing's inode number: a mount point's is the folder it
// covers. folders says whether the entries' folders are kept (the depth
// allows their entries). Returns 0, or the error number of the listing.
static int ReadListing(Frame &frame, int fd, bool folders)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return error;
    }
    frame.names.clear();
    frame.entries.clear();
    bool trusted = false;
    int failure = 0;
    while (const dirent *found = NextEntry(dir, failure)) {
        const char *name = found->d_name;
        unsigned char type = found->d_type;
        auto inode = static_cast<uint64_t>(found->d_ino);
#ifdef LUMPSTAT_WALK_SEAM
        if (walklistingseam == SEAM_NO_TYPES)
            type = DT_UNKNOWN;
        if (walklistingseam == SEAM_BAD_INODES) {
            if (name[0] == '.' && name[1] == 0)
                continue;
            inode = ~inode;
        }
#endif
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            if (name[1] == 0)
                trusted = inode == frame.inode;
            continue;
        }
        if ((!excluded.empty() || !excludedpaths.empty()) && Excluded(frame, name))
            continue;
        size_t length = strlen(name);
        bool mapname = WalkedName(name, length);
        if (!mapname && !folders)
            continue;
        Entry entry = {0, frame.device, inode, static_cast<uint32_t>(frame.names.size()),
                       static_cast<uint16_t>(length), ENTRY_LISTED_MAP};
        switch (type) {
        case DT_REG:
            if (!mapname)
                continue;
            break;
        case DT_LNK:
            if (!mapname || !Look(dirfd(dir), name, true, folders, false, entry))
                continue;
            break;
        case DT_DIR:
            if (!folders || !Look(dirfd(dir), name, mapname, folders, true, entry))
                continue;
            break;
        case DT_UNKNOWN:
            if (!Look(dirfd(dir), name, mapname, folders, false, entry))
                continue;
            break;
        default:  // a FIFO, socket or device
            if (!mapname)
                continue;
            entry.type = ENTRY_NOT_REGULAR;
            break;
        }
        frame.entries.push_back(entry);
        frame.names.append(name, length + 1);
    }
    if (failure == 0) {
        for (Entry &entry : frame.entries) {
            if (entry.type != ENTRY_LISTED_MAP)
                continue;
            if (trusted) {
                entry.type = ENTRY_MAP;
                continue;
            }
            const char *name = frame.names.data() + entry.offset;
            if (!Look(dirfd(dir), name, true, folders, false, entry))
                entry.type = ENTRY_SKIPPED;
        }
    }
    closedir(dir);
    return failure;
}

// Lists the open folder fd, found at path with the identity given, into a new
// frame on top of the stack, sorted; the frame holds fd, or a reach of it
// again later where no second descriptor could be had. A listing that fails
// gives its failure in item, and no frame; returns whether a frame was
// pushed.
static bool PushFolder(int fd, uint64_t device, uint64_t inode, const char *path,
                       size_t pathlength, size_t nameat, WalkItem &item)
{
    if (frames.size() == depth)
        frames.emplace_back();
    Frame &frame = frames[depth];
    frame.prefix.assign(path, pathlength);
    frame.pathlength = pathlength;
    frame.nameat = nameat;
    if (frame.prefix.empty() || frame.prefix.back() != '/')
        frame.prefix += '/';
    frame.device = device;
    frame.inode = inode;
    frame.fd = -1;
    frame.next = 0;
    depth++;
    int listfd = scarce ? -1 : DuplicateFolder(fd, depth - 1);
    if (listfd >= 0) {
        Hold(depth - 1, fd);
    } else {
        listfd = fd;  // listed through the only descriptor: reached again when needed
    }
    bool folders = depth + 1 <= maxdepth;
    int failure = ReadListing(frames[depth - 1], listfd, folders);
    if (failure != 0) {
        Abandon(depth - 1);
        Fail(item, path, pathlength, "Error reading", strerror(failure), "folder");
        return false;
    }
    SortEntries(frames[depth - 1]);
    return true;
}

// Walks the folder entry of the top frame, whose path is in item.path: opened
// relative to the frame's folder, never through a link, and checked to be the
// folder the listing found. Returns whether a frame was pushed; otherwise
// item holds the failure.
static bool EnterFolder(const Entry &entry, WalkItem &item)
{
    size_t parent = depth - 1;
    if (item.path.size() >= PATH_MAX) {
        Fail(item, item.path.data(), item.path.size(), "Error opening", strerror(ENAMETOOLONG),
             "folder");
        return false;
    }
    if (!scarce && !Reach(parent, item))
        return false;
    const Frame &frame = frames[parent];
    const char *name = frame.names.data() + entry.offset;
    size_t nameat = frame.prefix.size();
    int fd = OpenChecked(depth, name, item.path.data(), item.path.size(), entry.device, entry.inode,
                         item);
    if (fd < 0)
        return false;
    // PushFolder may grow frames: the path is copied first.
    std::string path = item.path;
    return PushFolder(fd, entry.device, entry.inode, path.data(), path.size(), nameat, item);
}

// A named folder: opened by its name, following links; a failure is its
// record. Returns whether a frame was pushed.
static bool StartFolder(int fd, const std::string &name, WalkItem &item)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        Fail(item, name.data(), name.size(), "Error opening", strerror(errno), "folder");
        close(fd);
        return false;
    }
    rootname = name;
    return PushFolder(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      name.data(), name.size(), 0, item);
}

// A name given as an argument or in the list: a folder is walked, anything
// else goes to the loader as it is. True when item holds what to report.
static bool StartName(const std::string &name, WalkItem &item)
{
    item.failed = false;
    item.path = name;
    if (name.empty())
        return true;
    // One look tells a folder from a map; a regular file's size goes to the
    // check, whose open then needs no look of its own.
    struct stat st;
    bool looked = stat(name.c_str(), &st) == 0;
    if (looked && S_ISREG(st.st_mode)) {
        item.looked = true;
        item.lookedsize = static_cast<int64_t>(st.st_size);
        MarkArchive(item, 0);
        return true;
    }
    if (looked && !S_ISDIR(st.st_mode))
        return true;
    if (looked && maxdepth == 0)
        return false;
    int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder, or one that cannot be opened: only a look tells.
        int error = errno;
        if (error == ENOTDIR || (!looked && (stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))))
            return true;
        if (maxdepth == 0)
            return false;
        Fail(item, name.data(), name.size(), "Error opening", strerror(error), "folder");
        return true;
    }
    if (maxdepth == 0) {
        close(fd);
        return false;
    }
    return !StartFolder(fd, name, item);
}

// The next item of the walk in progress; false when the stack is empty.
static bool NextFromFolders(WalkItem &item)
{
    while (depth > 0) {
        Frame &frame = frames[depth - 1];
        if (frame.next == frame.entries.size()) {
            Release(frame);
            depth--;
            continue;
        }
        const Entry entry = frame.entries[frame.next++];
        item.path.assign(frame.prefix);
        item.path.append(frame.names.data() + entry.offset, entry.length);
        size_t nameoffset = frame.prefix.size();
        switch (entry.type) {
        case ENTRY_FOLDER:
            if (EnterFolder(entry, item))
                continue;
            return true;
        case ENTRY_MAP:
        case ENTRY_LINKED_MAP:
            if (item.path.size() >= PATH_MAX) {
                Fail(item, item.path.data(), item.path.size(), "Error opening",
                     strerror(ENAMETOOLONG), "open");
                return true;
            }
            if (scarce) {
                // The map is opened by its path, with the one descriptor left.
                Release(frames[depth - 1]);
            } else if (!Reach(depth - 1, item)) {
                return true;
            }
            item.failed = false;
            item.identified = true;
            item.identity = {entry.device, entry.inode};
            item.regular = entry.type == ENTRY_MAP;
            item.folder = frames[depth - 1].fd;
            item.nameoffset = nameoffset;
            MarkArchive(item, depth);
            return true;
        case ENTRY_NOT_REGULAR:
            NotRegular(item);
            return true;
        case ENTRY_MAP_GONE:
        case ENTRY_FOLDER_GONE: {
            std::string path = item.path;
            Fail(item, path.data(), path.size(), "Error opening",
                 strerror(static_cast<int>(entry.inode)),
                 entry.type == ENTRY_MAP_GONE ? "open" : "folder");
            return true;
        }
        case ENTRY_SKIPPED:
            continue;
        case ENTRY_NAMED_MAP:
        case ENTRY_LISTED_MAP:
            item.failed = false;
            MarkArchive(item, depth);
            return true;
        }
    }
    return false;
}

#else  // _WIN32

// No descriptors of folders here: folders are listed by their paths, and
// maps are read by their names. A symbolic link or junction to a folder is
// a folder with a reparse point, never walked; the system lists no link
// that leads nowhere, so such a link gets no record.

// The listing's next entry after first (the one _wfindfirst64 gave), or
// false at its end or where reading it fails; failure is then 0 at the
// end, else the error number.
static bool NextWideEntry(intptr_t listing, _wfinddata64_t &found, bool &first, int &failure)
{
    failure = 0;
    if (first) {
        first = false;
        return true;
    }
    if (_wfindnext64(listing, &found) == 0)
        return true;
    failure = errno == ENOENT ? 0 : errno;  // ENOENT: no more entries
    return false;
}

// Lists the folder at path into a new frame on top of the stack, sorted. A
// folder that cannot be read gives its failure in item, and no frame;
// returns whether a frame was pushed. The listing's names are UTF-16, each
// taken into the frame as UTF-8; a name with an unpaired surrogate keeps
// it in the form no UTF-8 decoder takes, so that its open fails with
// EILSEQ rather than reaching a file of another name.
static bool PushFolderByPath(const std::string &path, WalkItem &item)
{
    std::string pattern = path;
    if (pattern.empty() || pattern.back() != '/')
        pattern += '/';
    pattern += '*';
    const wchar_t *wide = WideName(pattern.c_str());
    _wfinddata64_t found;
    intptr_t listing = wide ? _wfindfirst64(wide, &found) : -1;
    if (listing == -1) {
        Fail(item, path.data(), path.size(), "Error opening", strerror(errno), "folder");
        return false;
    }
    if (frames.size() == depth)
        frames.emplace_back();
    Frame &frame = frames[depth];
    frame.prefix = path;
    frame.pathlength = path.size();
    if (frame.prefix.empty() || frame.prefix.back() != '/')
        frame.prefix += '/';
    frame.names.clear();
    frame.entries.clear();
    frame.fd = -1;
    bool folders = depth + 2 <= maxdepth;
    int failure = 0;
    bool first = true;
    std::string name;
    while (NextWideEntry(listing, found, first, failure)) {
        size_t units = wcslen(found.name);
        name.resize(3 * units);
        name.resize(UTF8FromWide(found.name, units, name.data(), nullptr));
        if (name == "." || name == "..")
            continue;
        if ((!excluded.empty() || !excludedpaths.empty()) && Excluded(frame, name.c_str()))
            continue;
        size_t length = name.size();
        std::string full = frame.prefix + name;
        // An entry no UTF-8 name reaches is taken as the listing gave it, to
        // fail by its name as a map or a folder.
        const wchar_t *widefull = WideName(full.c_str());
        DWORD attributes = widefull ? GetFileAttributesW(widefull) : found.attrib;
        bool isfolder = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool islink = isfolder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        bool mapname = WalkedName(name.c_str(), length);
        if (islink ? !mapname : isfolder ? !folders : !mapname)
            continue;
        EntryType type = islink ? ENTRY_NOT_REGULAR : isfolder ? ENTRY_FOLDER : ENTRY_NAMED_MAP;
        Entry added = {0, 0, 0, static_cast<uint32_t>(frame.names.size()),
                       static_cast<uint16_t>(length), type};
        frame.entries.push_back(added);
        frame.names.append(name.c_str(), length + 1);
    }
    _findclose(listing);
    if (failure != 0) {
        Fail(item, path.data(), path.size(), "Error reading", strerror(failure), "folder");
        return false;
    }
    SortEntries(frame);
    frame.next = 0;
    depth++;
    return true;
}

static bool StartName(const std::string &name, WalkItem &item)
{
    struct _stat64 st;
    // The C runtime's stat does not find a folder named with a '/' after it.
    std::string looked = name;
    while (looked.size() > 1 && looked.back() == '/')
        looked.pop_back();
    const wchar_t *wide = name.empty() ? nullptr : WideName(looked.c_str());
    if (wide && _wstat64(wide, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        if (maxdepth == 0)
            return false;
        return !PushFolderByPath(name, item);
    }
    item.failed = false;
    item.path = name;
    return true;
}

static bool NextFromFolders(WalkItem &item)
{
    while (depth > 0) {
        Frame &frame = frames[depth - 1];
        if (frame.next == frame.entries.size()) {
            depth--;
            continue;
        }
        const Entry &entry = frame.entries[frame.next++];
        item.path.assign(frame.prefix);
        item.path.append(frame.names.data() + entry.offset, entry.length);
        if (entry.type == ENTRY_NOT_REGULAR) {
            NotRegular(item);
            return true;
        }
        if (entry.type != ENTRY_FOLDER) {
            item.failed = false;
            MarkArchive(item, depth);
            return true;
        }
        // PushFolderByPath may grow frames; frame is not used after it.
        std::string path = item.path;
        if (!PushFolderByPath(path, item))
            return true;
    }
    return false;
}

#endif

WalkStep NextWalkItem(WalkItem &item)
{
#ifndef _WIN32
    if (heldlimit == 0)
        SetHeldLimit();
#endif
    for (;;) {
        item.identified = false;
        item.regular = false;
        item.looked = false;
        item.folder = -1;
        item.nameoffset = 0;
        item.archive = false;
        item.level = 0;
        item.rootlength = 0;
        if (NextFromFolders(item))
            return WALK_ITEM;
        if (ListActive()) {
            ListStep step = NextListName(listentry);
            if (step != LIST_NAME)
                return step == LIST_WAIT ? WALK_WAIT : WALK_END;
            if (listentry.empty()) {
                item.failed = true;
                item.kind = "name";
                item.path.clear();
                item.error = "invalid zero-length file name";
                return WALK_ITEM;
            }
            if (StartName(listentry, item))
                return WALK_ITEM;
        } else {
            if (argnext == argcount)
                return WALK_END;
            if (StartName(argnames[argnext++], item))
                return WALK_ITEM;
        }
    }
}
