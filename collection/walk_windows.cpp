// The walk on Windows: no descriptors of folders here, so folders are
// listed by their paths onto an explicit stack of sorted listings, and maps
// are read by their names. A symbolic link or junction to a folder is a
// folder with a reparse point, never walked; the system lists no link that
// leads nowhere, so such a link gets no record.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.h"
#include "utf16.h"
#include "walk.h"
#include "walkorder.h"
#include "walkrules.h"

// What the listing found an entry to be.
enum EntryType : uint8_t {
    ENTRY_FOLDER,       // walked at its place
    ENTRY_NAMED_MAP,    // a map known by its name only, to be looked at by the check
    ENTRY_NOT_REGULAR,  // named *.bsp, but a link to a folder: a failure
};

// An entry of a folder: where its name lies in the folder's names, and
// what it is.
struct Entry {
    uint32_t offset;
    uint16_t length;
    EntryType type;
};

// One folder being walked: its path, its entries' names (each with its NUL),
// its entries in the listing's order, its names in the walk's order and the
// next one to visit. Frames are kept
// when popped, so their buffers serve the next folder at that depth.
struct Frame {
    std::string prefix;  // the folder's path as found, and the '/' its entries need
    std::string names;
    std::vector<Entry> entries;
    std::vector<SortedName> sorted;
    size_t next;
};

static std::vector<Frame> frames;
static size_t depth;  // frames in use

// Nothing to ready: the walk holds no descriptors here.
void StartHostWalk()
{
}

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
    if (frame.prefix.empty() || frame.prefix.back() != '/')
        frame.prefix += '/';
    frame.names.clear();
    frame.entries.clear();
    frame.sorted.clear();
    // The new folder lies depth levels below the folder named; its
    // folders' entries, depth + 2.
    bool folders = WithinDepth(depth + 2);
    bool excluding = Excluding();
    size_t rootlength = frames[0].prefix.size();  // this frame's own, at depth 0
    int failure = 0;
    bool first = true;
    std::string name;
    while (NextWideEntry(listing, found, first, failure)) {
        size_t units = wcslen(found.name);
        name.resize(3 * units);
        name.resize(UTF8FromWide(found.name, units, name.data(), nullptr));
        if (name == "." || name == "..")
            continue;
        if (excluding && Excluded(frame.prefix, rootlength, name.c_str()))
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
        auto offset = static_cast<uint32_t>(frame.names.size());
        frame.sorted.push_back({0, offset, static_cast<uint32_t>(frame.entries.size())});
        frame.entries.push_back({offset, static_cast<uint16_t>(length), type});
        frame.names.append(name.c_str(), length + 1);
    }
    _findclose(listing);
    if (failure != 0) {
        Fail(item, path.data(), path.size(), "Error reading", strerror(failure), "folder");
        return false;
    }
    SortNames(frame.sorted, frame.names);
    frame.next = 0;
    depth++;
    return true;
}

bool StartName(const std::string &name, WalkItem &item)
{
    struct _stat64 st;
    // The C runtime's stat does not find a folder named with a '/' after it.
    std::string looked = name;
    while (looked.size() > 1 && looked.back() == '/')
        looked.pop_back();
    const wchar_t *wide = name.empty() ? nullptr : WideName(looked.c_str());
    if (wide && _wstat64(wide, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        if (!WithinDepth(1))  // a named folder's own entries
            return false;
        return !PushFolderByPath(name, item);
    }
    item.failed = false;
    item.path = name;
    return true;
}

FolderStep NextFromFolders(WalkItem &item)
{
    while (depth > 0) {
        Frame &frame = frames[depth - 1];
        if (frame.next == frame.sorted.size()) {
            depth--;
            continue;
        }
        const Entry &entry = frame.entries[frame.sorted[frame.next++].entry];
        item.path.assign(frame.prefix);
        item.path.append(frame.names.data() + entry.offset, entry.length);
        if (entry.type == ENTRY_NOT_REGULAR) {
            NotRegular(item);
            return FOLDERS_ITEM;
        }
        if (entry.type != ENTRY_FOLDER) {
            item.failed = false;
            MarkArchive(item, depth, frames[0].prefix.size());
            return FOLDERS_ITEM;
        }
        // PushFolderByPath may grow frames; frame is not used after it.
        std::string path = item.path;
        if (!PushFolderByPath(path, item))
            return FOLDERS_ITEM;
    }
    return FOLDERS_NONE;
}

int HostWaitDescriptor()
{
    return -1;  // every folder is listed as the walk comes to it
}

void ListFoldersInLister()
{
    // No fork: the walk lists every folder itself.
}
