// The walk: names followed as given; folders read whole, one open at a time,
// onto an explicit stack of sorted listings, so no depth recurses on the stack.
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#endif

#include "list.h"

// An entry of a folder: where its name lies in the folder's names, whether
// it is a folder, and its sort key: the eight bytes of its name after the
// prefix every name of the folder shares, big-endian, 0 past the name's end.
struct Entry {
    uint64_t key;
    uint32_t offset;
    uint16_t length;
    uint8_t folder;
};

// One folder being walked: its entries' names, each with its NUL, its
// entries in sorted order and the next one to visit. Frames are kept when
// popped, so their buffers serve the next folder at that depth.
struct Frame {
    std::string prefix;  // the folder's path as found, and the '/' its entries need
    std::string names;
    std::vector<Entry> entries;
    size_t next;
};

static std::vector<Frame> frames;
static size_t depth;  // frames in use

static char **argnames;
static int argcount;
static int argnext;

static std::string listentry;

void StartWalk(char **names, int count)
{
    argnames = names;
    argcount = count;
    argnext = 0;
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

static void SetFailure(WalkItem &item, const std::string &path, const char *what)
{
    item.failed = true;
    item.kind = "folder";
    item.path = path;
    item.error = what;
    item.error += ' ';
    item.error += path;
    item.error += ": ";
    item.error += strerror(errno);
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
        // Equal keys end at the same place: past the key only when both go on.
        return a.length > rest && strcmp(text + a.offset + rest, text + b.offset + rest) < 0;
    });
}

// Reads the folder path into a new frame on top of the stack, its entries
// sorted. A folder that cannot be read gives its failure in item, and no
// frame; returns whether a frame was pushed.
static bool PushFolder(const std::string &path, WalkItem &item)
{
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        SetFailure(item, path, "Error opening");
        return false;
    }
    if (frames.size() == depth)
        frames.emplace_back();
    Frame &frame = frames[depth];
    frame.prefix = path;
    if (frame.prefix.empty() || frame.prefix.back() != '/')
        frame.prefix += '/';
    frame.names.clear();
    frame.entries.clear();

    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            failure = errno;
            break;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        size_t length = strlen(name);
        // What the entry is, from the listing where it says so: the walk
        // looks at nothing but folders and maps, and never follows a link.
        bool isfolder;
#if defined(DT_DIR) && !defined(_WIN32)
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isfolder = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
        } else {
            isfolder = entry->d_type == DT_DIR;
        }
#else
        // No symbolic links here, and no type in the listing.
        struct stat st;
        std::string full = frame.prefix + name;
        isfolder = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
        if (!isfolder && !MapName(name, length))
            continue;
        Entry added = {0, static_cast<uint32_t>(frame.names.size()), static_cast<uint16_t>(length),
                       static_cast<uint8_t>(isfolder ? 1 : 0)};
        frame.entries.push_back(added);
        frame.names.append(name, length + 1);
    }
    closedir(dir);
    if (failure != 0) {
        errno = failure;
        SetFailure(item, path, "Error reading");
        return false;
    }

    SortEntries(frame);
    frame.next = 0;
    depth++;
    return true;
}

// A name given as an argument or in the list: a folder is walked, anything
// else goes to the loader as it is. True when item holds what to report.
static bool StartName(const std::string &name, WalkItem &item)
{
    struct stat st;
#ifdef _WIN32
    // The C runtime's stat does not find a folder named with a '/' after it.
    std::string looked = name;
    while (looked.size() > 1 && looked.back() == '/')
        looked.pop_back();
#else
    const std::string &looked = name;
#endif
    if (!name.empty() && stat(looked.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return !PushFolder(name, item);
    item.failed = false;
    item.path = name;
    return true;
}

WalkStep NextWalkItem(WalkItem &item)
{
    item.identified = false;
    item.folder = -1;
    item.nameoffset = 0;
    for (;;) {
        while (depth > 0) {
            Frame &frame = frames[depth - 1];
            if (frame.next == frame.entries.size()) {
                depth--;
                continue;
            }
            const Entry &entry = frame.entries[frame.next++];
            item.path.assign(frame.prefix);
            item.path.append(frame.names.data() + entry.offset, entry.length);
            if (!entry.folder) {
                item.failed = false;
                return WALK_ITEM;
            }
            // PushFolder may grow frames; frame is not used after it.
            std::string &path = item.path;
            if (!PushFolder(path, item))
                return WALK_ITEM;
        }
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
            listentry = argnames[argnext++];
            if (StartName(listentry, item))
                return WALK_ITEM;
        }
    }
}
