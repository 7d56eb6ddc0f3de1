// The walk on POSIX hosts: folders read whole onto an explicit stack of
// sorted listings, so no depth recurses on the stack. Each folder of a walk
// is opened relative to its parent's descriptor, never through a symbolic
// link, and must be the folder its parent's listing found; a map is handed
// on with the descriptor of the folder it was found in.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walk.h"
#include "walkorder.h"
#include "walkrules.h"

// What the walk's look found an entry to be.
enum EntryType : uint8_t {
    ENTRY_FOLDER,       // walked at its place
    ENTRY_MAP,          // a regular file, with its identity
    ENTRY_LINKED_MAP,   // a link to a regular file, with the target's identity
    ENTRY_NOT_REGULAR,  // named *.bsp, but not a regular file: a failure
    ENTRY_MAP_GONE,     // named *.bsp, and the look failed: a failure (error)
    ENTRY_FOLDER_GONE,  // a folder whose look failed: a failure (error)
    ENTRY_SKIPPED,      // found by a second look to be neither: left out
};

// An entry of a folder: where its name lies in the folder's names, what it
// is, its identity (device and inode) where the look gave one, and the
// error number of a look that failed.
struct Entry {
    uint64_t device;
    uint64_t inode;
    uint32_t offset;
    uint16_t length;
    EntryType type;
    int error;
};

// One folder being walked: its path, its entries' names (each with its NUL),
// its entries in the listing's order, its names in the walk's order and the
// next one to visit, the folder's own
// identity and, while this process holds it, its descriptor. Frames are kept
// when popped, so their buffers serve the next folder at that depth.
struct Frame {
    std::string prefix;  // the folder's path as found, and the '/' its entries need
    size_t pathlength;   // the folder's path without that '/'
    size_t nameat;       // where the folder's own name starts in prefix (0 for a named folder)
    std::string names;
    std::vector<Entry> entries;
    std::vector<SortedName> sorted;
    size_t next;
    uint64_t device;
    uint64_t inode;
    int fd;
};

static std::vector<Frame> frames;
static size_t depth;          // frames in use
static std::string rootname;  // the named folder at the bottom of the stack, as named

// Entries of the listing being read that the listing alone calls regular
// files: looked at once it is read, where its inode numbers are not the
// file system's.
static std::vector<uint32_t> unlooked;

#ifdef LUMPSTAT_WALK_SEAM
// Tests only: listings as some file systems give them (walk_test.cpp).
int walklistingseam;
constexpr int SEAM_NO_TYPES = 1;     // every entry's type is DT_UNKNOWN
constexpr int SEAM_BAD_INODES = 2;   // no "." entry, and every inode number wrong
#endif

// The length of the named folder's path with its '/', as MarkArchive and
// Excluded count it.
static size_t RootLength()
{
    return frames[0].prefix.size();
}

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
static size_t descriptorlimit;
static size_t descriptorsheld;  // frames whose fd is open
// Only one descriptor is left beyond those the scan holds at its start:
// no folder is held while another is opened or a map is read, and each is
// opened by its path, checked as ever to be the one the listing found.
static bool scarce;

// Fits the folders held to the limit on open files.
void StartHostWalk()
{
    rlimit limit;
    rlim_t room = 32 * 4 + 16;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < room)
        room = limit.rlim_cur;
    descriptorlimit = room > 20 ? static_cast<size_t>(room - 16) / 4 : 1;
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
        descriptorsheld--;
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
    descriptorsheld++;
    while (descriptorsheld > descriptorlimit && ReleaseFarthest(i)) {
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
        descriptorlimit = descriptorsheld > 1 ? descriptorsheld : 1;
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
        descriptorlimit = descriptorsheld > 1 ? descriptorsheld : 1;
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
            entry.error = errno;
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
    entry.error = errno;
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
    frame.sorted.clear();
    unlooked.clear();
    bool excluding = Excluding();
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
        if (excluding && Excluded(frame.prefix, RootLength(), name))
            continue;
        size_t length = strlen(name);
        bool mapname = WalkedName(name, length);
        if (!mapname && !folders)
            continue;
        auto offset = static_cast<uint32_t>(frame.names.size());
        Entry entry = {frame.device, inode, offset, static_cast<uint16_t>(length), ENTRY_MAP, 0};
        switch (type) {
        case DT_REG:
            if (!mapname)
                continue;
            unlooked.push_back(static_cast<uint32_t>(frame.entries.size()));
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
        frame.sorted.push_back({0, offset, static_cast<uint32_t>(frame.entries.size())});
        frame.entries.push_back(entry);
        frame.names.append(name, length + 1);
    }
    if (failure == 0 && !trusted) {
        for (uint32_t i : unlooked) {
            Entry &entry = frame.entries[i];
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
    // The new folder lies depth - 1 levels below the folder named; its
    // folders' entries, depth + 1.
    bool folders = WithinDepth(depth + 1);
    Frame &filled = frames[depth - 1];
    int failure = ReadListing(filled, listfd, folders);
    if (failure != 0) {
        Abandon(depth - 1);
        Fail(item, path, pathlength, "Error reading", strerror(failure), "folder");
        return false;
    }
    SortNames(filled.sorted, filled.names);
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

bool StartName(const std::string &name, WalkItem &item)
{
    item.failed = false;
    item.path = name;
    if (name.empty())
        return true;
    // One look tells a folder from a map; the check's open of a regular
    // file then needs no look of its own.
    struct stat st;
    bool looked = stat(name.c_str(), &st) == 0;
    if (looked && S_ISREG(st.st_mode)) {
        item.looked = true;
        MarkArchive(item, 0, 0);
        return true;
    }
    if (looked && !S_ISDIR(st.st_mode))
        return true;
    bool walked = WithinDepth(1);  // a named folder's own entries
    if (looked && !walked)
        return false;
    int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder, or one that cannot be opened: only a look tells.
        int error = errno;
        if (error == ENOTDIR || (!looked && (stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))))
            return true;
        if (!walked)
            return false;
        Fail(item, name.data(), name.size(), "Error opening", strerror(error), "folder");
        return true;
    }
    if (!walked) {
        close(fd);
        return false;
    }
    return !StartFolder(fd, name, item);
}

bool LookAtName(WalkItem &item)
{
    struct stat st;
    if (stat(item.path.c_str(), &st) != 0)
        return false;
    item.looked = S_ISREG(st.st_mode);
    return S_ISDIR(st.st_mode);
}

void AbandonFolders()
{
    Abandon(0);
}

bool NextFromFolders(WalkItem &item)
{
    while (depth > 0) {
        Frame &frame = frames[depth - 1];
        if (frame.next == frame.sorted.size()) {
            Release(frame);
            depth--;
            continue;
        }
        // A copy: entering a folder may grow frames.
        const Entry entry = frame.entries[frame.sorted[frame.next++].entry];
        size_t nameoffset = frame.prefix.size();
        item.path.resize(nameoffset + entry.length);
        memcpy(item.path.data(), frame.prefix.data(), nameoffset);
        memcpy(item.path.data() + nameoffset, frame.names.data() + entry.offset, entry.length);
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
            } else if (frames[depth - 1].fd < 0 && !Reach(depth - 1, item)) {
                return true;
            }
            item.failed = false;
            item.identified = true;
            item.identity = {entry.device, entry.inode};
            item.regular = entry.type == ENTRY_MAP;
            item.folder = frames[depth - 1].fd;
            item.nameoffset = nameoffset;
            MarkArchive(item, depth, RootLength());
            return true;
        case ENTRY_NOT_REGULAR:
            NotRegular(item);
            return true;
        case ENTRY_MAP_GONE:
        case ENTRY_FOLDER_GONE: {
            std::string path = item.path;
            Fail(item, path.data(), path.size(), "Error opening",
                 strerror(entry.error),
                 entry.type == ENTRY_MAP_GONE ? "open" : "folder");
            return true;
        }
        case ENTRY_SKIPPED:
            continue;
        }
    }
    return false;
}
