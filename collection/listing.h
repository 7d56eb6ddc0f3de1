// A folder's listing as the POSIX walk takes it: which entries are maps and
// folders, what the look at each found, and the walk's order of them. The
// walk's own process and the lister process (lister.h) list folders by the
// same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "walkorder.h"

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
// error number of a look that failed. No padding: entries go whole through
// the lister's pipe.
struct Entry {
    uint64_t device;
    uint64_t inode;
    uint32_t offset;
    int32_t error;
    uint16_t length;
    EntryType type;
    uint8_t unused[5];
};
static_assert(sizeof(Entry) == 32, "an entry has no padding");

// A folder's listing: its entries' names (each with its NUL), and once
// PutInWalkOrder has run, its entries in the walk's order (none left out)
// and where its folder entries lie among them.
struct Listing {
    std::string names;
    std::vector<Entry> entries;
    std::vector<uint32_t> folders;
    std::vector<SortedName> sorted;  // PutInWalkOrder's own
    std::vector<Entry> listed;       // PutInWalkOrder's own
};

#ifdef LUMPSTAT_WALK_SEAM
// Tests only: listings as some file systems give them (walk_test.cpp).
extern int walklistingseam;
constexpr int SEAM_NO_TYPES = 1;     // every entry's type is DT_UNKNOWN
constexpr int SEAM_BAD_INODES = 2;   // no "." entry, and every inode number wrong
#endif

// Reads the listing of the open folder fd (which it closes), whose path with
// its '/' is prefix (the folder named's own path with its '/' its first
// rootlength bytes) and whose identity is device and inode, into listing, in
// the listing's order: which entries are maps and folders, from the
// listing's types where it gives them (a link is looked at only when named
// as a map, and is never walked), and their identities, from the listing's
// inode numbers where those are the file system's own (its "." entry has
// the folder's inode), else from a look at each map. Folders are looked at
// by fstatat, never taken by the listing's inode number: a mount point's is
// the folder it covers. folders says whether the entries' folders are kept
// (the depth allows their entries); entries --exclude leaves out are not.
// Returns 0, or the error number of the listing.
int ReadListing(Listing &listing, int fd, const std::string &prefix, size_t rootlength,
                uint64_t device, uint64_t inode, bool folders);

// Puts a listing ReadListing gave in the walk's order: its entries sorted
// by name, byte-wise, those a second look left out dropped, and its folder
// entries' places noted. Never fails.
void PutInWalkOrder(Listing &listing);
