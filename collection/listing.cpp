// A folder's listing as the POSIX walk takes it, read by the walk's own
// process or by the lister process: the same rules in both.
#include "listing.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walkrules.h"

#ifdef LUMPSTAT_WALK_SEAM
int walklistingseam;
#endif

// Entries of the listing being read that the listing alone calls regular
// files: looked at once it is read, where its inode numbers are not the
// file system's.
static std::vector<uint32_t> unlooked;

// The listing's next entry, or null at its end or where reading it fails;
// failure is then 0 at the end, else the error number.
static const dirent *NextEntry(DIR *dir, int &failure)
{
    errno = 0;
    const dirent *found = readdir(dir);
    failure = found ? 0 : errno;
    return found;
}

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

int ReadListing(Listing &listing, int fd, const std::string &prefix, size_t rootlength,
                uint64_t folderdevice, uint64_t folderinode, bool folders)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return error;
    }
    listing.names.clear();
    listing.entries.clear();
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
                trusted = inode == folderinode;
            continue;
        }
        if (excluding && Excluded(prefix, rootlength, name))
            continue;
        size_t length = strlen(name);
        bool mapname = WalkedName(name, length);
        if (!mapname && !folders)
            continue;
        auto offset = static_cast<uint32_t>(listing.names.size());
        Entry entry = {folderdevice, inode, offset, 0, static_cast<uint16_t>(length), ENTRY_MAP, {}};
        switch (type) {
        case DT_REG:
            if (!mapname)
                continue;
            unlooked.push_back(static_cast<uint32_t>(listing.entries.size()));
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
        listing.entries.push_back(entry);
        listing.names.append(name, length + 1);
    }
    if (failure == 0 && !trusted) {
        for (uint32_t i : unlooked) {
            Entry &entry = listing.entries[i];
            const char *name = listing.names.data() + entry.offset;
            if (!Look(dirfd(dir), name, true, folders, false, entry))
                entry.type = ENTRY_SKIPPED;
        }
    }
    closedir(dir);
    return failure;
}


void PutInWalkOrder(Listing &listing)
{
    listing.sorted.clear();
    for (uint32_t i = 0; i < listing.entries.size(); i++)
        listing.sorted.push_back({0, listing.entries[i].offset, i});
    SortNames(listing.sorted, listing.names);
    listing.listed.clear();
    listing.folders.clear();
    for (const SortedName &s : listing.sorted) {
        const Entry &entry = listing.entries[s.entry];
        if (entry.type == ENTRY_SKIPPED)
            continue;
        if (entry.type == ENTRY_FOLDER)
            listing.folders.push_back(static_cast<uint32_t>(listing.listed.size()));
        listing.listed.push_back(entry);
    }
    listing.entries.swap(listing.listed);
}
