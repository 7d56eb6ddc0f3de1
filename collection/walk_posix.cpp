// The walk on POSIX hosts: folders read whole onto an explicit stack of
// sorted listings, so no depth recurses on the stack. Each folder of a walk
// is opened relative to its parent's descriptor, never through a symbolic
// link, and must be the folder its parent's listing found; a map is handed
// on with the descriptor of the folder it was found in. In a scan with
// workers the folders inside the folders named are listed by the lister
// (lister.h), asked ahead of the walk: this process only takes each listing
// whole into its frame, and the maps in it are opened by their paths.
// Where the lister cannot start or ends, the walk lists the rest here.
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

#include "lister.h"
#include "listing.h"
#include "walk.h"
#include "walkrules.h"

// One folder being walked: its path, its listing in the walk's order and
// the next entry to visit, how many of its folder entries have been asked
// of the lister, the folder's own identity and, while this process holds
// it, its descriptor. A folder the lister listed (apart) is never held: its
// maps are opened by their paths. Frames are kept when popped, so their
// buffers serve the next folder at that depth.
struct Frame {
    std::string prefix;  // the folder's path as found, and the '/' its entries need
    size_t pathlength;   // the folder's path without that '/'
    size_t nameat;       // where the folder's own name starts in prefix (0 for a named folder)
    Listing list;
    size_t next;
    size_t asked;  // of list.folders
    bool apart;
    uint64_t device;
    uint64_t inode;
    int fd;
};

static std::vector<Frame> frames;
static size_t depth;          // frames in use
static std::string rootname;  // the named folder at the bottom of the stack, as named

// The length of the named folder's path with its '/', as MarkArchive and
// Excluded count it.
static size_t RootLength()
{
    return frames[0].prefix.size();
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

// Starts a new frame on top of the stack for the folder found at path with
// the identity given, its listing not yet in it. Returns the frame.
static Frame &NewFrame(uint64_t device, uint64_t inode, const char *path, size_t pathlength,
                       size_t nameat)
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
    frame.asked = 0;
    frame.apart = false;
    depth++;
    return frame;
}

// Lists the open folder fd, found at path with the identity given, into a new
// frame on top of the stack, in the walk's order; the frame holds fd, or a
// reach of it again later where no second descriptor could be had. A listing
// that fails gives its failure in item, and no frame; returns whether a
// frame was pushed.
static bool PushFolder(int fd, uint64_t device, uint64_t inode, const char *path,
                       size_t pathlength, size_t nameat, WalkItem &item)
{
    NewFrame(device, inode, path, pathlength, nameat);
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
    int failure = ReadListing(filled.list, listfd, filled.prefix, RootLength(), device, inode,
                              folders);
    if (failure != 0) {
        Abandon(depth - 1);
        Fail(item, path, pathlength, "Error reading", strerror(failure), "folder");
        return false;
    }
    PutInWalkOrder(filled.list);
    return true;
}

// ---- The lister -------------------------------------------------------------------

// Whether the folders found in the folders named are listed by the lister
// (ListFoldersInLister), and the most listings asked of it ahead of the
// walk, and bytes of them held, before the walk comes to them.
static bool apartwanted;
constexpr size_t aheadlistings = 8;
constexpr size_t aheadbytes = 4 << 20;

void ListFoldersInLister()
{
    apartwanted = true;
}

// The path of entry in frame, into path.
static void EntryPath(const Frame &frame, const Entry &entry, std::string &path)
{
    path.assign(frame.prefix);
    path.append(frame.list.names, entry.offset, entry.length);
}

// Asks the lister for the listing of entry, a folder of frame i. Starts the
// lister on its first request.
static void Ask(size_t i, const Entry &entry, const std::string &path)
{
    // Frame i's folders lie i + 1 levels below the folder named, their
    // folders' entries i + 3.
    RequestListing(path, entry.device, entry.inode, RootLength(), WithinDepth(i + 3));
}

// Asks the lister for the listings the walk comes to next, in the walk's
// order as far as it is known (the top frame's folders first, then those
// below), while few enough are on their way or held.
static void AskAhead()
{
    static std::string path;
    if (!apartwanted || scarce)
        return;
    for (size_t i = depth; i-- > 0;) {
        Frame &frame = frames[i];
        while (frame.asked < frame.list.folders.size()) {
            if (ListingsAsked() >= aheadlistings || ListingBytesHeld() >= aheadbytes)
                return;
            const Entry &entry = frame.list.entries[frame.list.folders[frame.asked]];
            if (frame.list.folders[frame.asked] >= frame.next &&
                frame.prefix.size() + entry.length < PATH_MAX) {
                if (!ListerRunning() && !StartLister())
                    return;
                EntryPath(frame, entry, path);
                Ask(i, entry, path);
            }
            frame.asked++;
        }
    }
}

// Whether the walk waits for the lister before it enters the folder entry
// of the top frame at path (asked for here where it was not yet).
static bool WaitsForListing(const Entry &entry, const std::string &path)
{
    if (!ListerRunning())
        return ListingOf(path) == LISTING_COMING;
    ListingState state = ListingOf(path);
    if (state == LISTING_NONE) {
        Ask(depth - 1, entry, path);
        state = ListingOf(path);
    }
    return state == LISTING_COMING;
}

// Pushes the folder entry of the top frame, at item.path, as the lister
// listed it. Returns whether a frame was pushed; otherwise item holds the
// folder's failure.
static bool PushListed(const Entry &entry, WalkItem &item)
{
    size_t nameat = frames[depth - 1].prefix.size();
    Frame &frame = NewFrame(entry.device, entry.inode, item.path.data(), item.path.size(), nameat);
    frame.apart = true;
    int error = 0;
    switch (TakeListing(item.path, frame.list, error)) {
    case LISTING_LISTED:
        return true;
    case LISTING_OPEN_FAILED:
        Fail(item, item.path.data(), item.path.size(), "Error opening", strerror(error), "folder");
        break;
    case LISTING_CHANGED:
        Fail(item, item.path.data(), item.path.size(), "Error opening", changed, "folder");
        break;
    case LISTING_READ_FAILED:
        Fail(item, item.path.data(), item.path.size(), "Error reading", strerror(error), "folder");
        break;
    }
    depth--;
    return false;
}

int HostWaitDescriptor()
{
    return ListerReplyDescriptor();
}

// ---- Entering folders -------------------------------------------------------------

// Walks the folder entry of the top frame, whose path is in item.path: as
// the lister listed it, where it did, else opened relative to the frame's
// folder, never through a link, and checked to be the folder the listing
// found. Returns whether a frame was pushed; otherwise item holds the
// failure.
static bool EnterFolder(const Entry &entry, WalkItem &item)
{
    size_t parent = depth - 1;
    if (item.path.size() >= PATH_MAX) {
        Fail(item, item.path.data(), item.path.size(), "Error opening", strerror(ENAMETOOLONG),
             "folder");
        return false;
    }
    if (ListingOf(item.path) == LISTING_WHOLE)
        return PushListed(entry, item);
    if (!scarce && !Reach(parent, item))
        return false;
    const Frame &frame = frames[parent];
    const char *name = frame.list.names.data() + entry.offset;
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
    if (!PushFolder(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    name.data(), name.size(), 0, item))
        return false;
    AskAhead();
    return true;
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

FolderStep NextFromFolders(WalkItem &item)
{
    while (depth > 0) {
        Frame &frame = frames[depth - 1];
        if (frame.next == frame.list.entries.size()) {
            Release(frame);
            depth--;
            continue;
        }
        // A copy: entering a folder may grow frames.
        const Entry entry = frame.list.entries[frame.next];
        size_t nameoffset = frame.prefix.size();
        item.path.resize(nameoffset + entry.length);
        memcpy(item.path.data(), frame.prefix.data(), nameoffset);
        memcpy(item.path.data() + nameoffset, frame.list.names.data() + entry.offset,
               entry.length);
        if (entry.type == ENTRY_FOLDER && item.path.size() < PATH_MAX && apartwanted &&
            !scarce && WaitsForListing(entry, item.path))
            return FOLDERS_WAIT;
        frame.next++;
        switch (entry.type) {
        case ENTRY_FOLDER:
            if (EnterFolder(entry, item)) {
                AskAhead();
                continue;
            }
            return FOLDERS_ITEM;
        case ENTRY_MAP:
        case ENTRY_LINKED_MAP:
            if (item.path.size() >= PATH_MAX) {
                Fail(item, item.path.data(), item.path.size(), "Error opening",
                     strerror(ENAMETOOLONG), "open");
                return FOLDERS_ITEM;
            }
            if (scarce) {
                // The map is opened by its path, with the one descriptor left.
                Release(frames[depth - 1]);
            } else if (!frame.apart && frame.fd < 0 && !Reach(depth - 1, item)) {
                return FOLDERS_ITEM;
            }
            item.failed = false;
            item.identified = true;
            item.identity = {entry.device, entry.inode};
            item.regular = entry.type == ENTRY_MAP;
            item.folder = frames[depth - 1].fd;
            item.nameoffset = nameoffset;
            MarkArchive(item, depth, RootLength());
            return FOLDERS_ITEM;
        case ENTRY_NOT_REGULAR:
            NotRegular(item);
            return FOLDERS_ITEM;
        case ENTRY_MAP_GONE:
        case ENTRY_FOLDER_GONE: {
            std::string path = item.path;
            Fail(item, path.data(), path.size(), "Error opening",
                 strerror(entry.error),
                 entry.type == ENTRY_MAP_GONE ? "open" : "folder");
            return FOLDERS_ITEM;
        }
        case ENTRY_SKIPPED:
            continue;
        }
    }
    return FOLDERS_NONE;
}
