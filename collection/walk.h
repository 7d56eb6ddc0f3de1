// The walk: the maps named to the scan (names.h: its arguments or its
// list, whichever were set up), and the maps found in the folders named,
// walked in byte-wise sorted order, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file a walk found under a name: the check refuses a descriptor that
// holds any other file, so nothing swapped in above it redirects the read.
struct MapIdentity {
    uint64_t device;
    uint64_t inode;
};

// One thing the walk found: a map to load, or a failure found by the walk
// itself, with its message and the kind of failure it is ("folder": a folder
// that cannot be opened, read, or is no longer the folder its parent's
// listing found; "name": an empty name; "open": a map the walk's look could
// not reach, or whose path is longer than the system allows; "not-regular":
// a map the walk's look found not to be a regular file). identified says
// whether identity holds the file found in a folder (the listing's inode
// number on the folder's device where the listing's own "." entry shows its
// inode numbers are the file system's, else a look at the name; a link's
// target); regular says the listing gave a regular file, not a link to
// one, so that a link put in its place is refused, whatever it leads to; a
// name given to the walk is read as named, unidentified. Where this process holds the folder the map was found in
// (every map of a walk on POSIX hosts), folder is its descriptor (valid
// until the next NextWalkItem; never to be closed by the caller) and the
// map's own name starts at path[nameoffset]; elsewhere folder is -1.
// looked says that the walk's look at a name given to it found a regular
// file (on POSIX hosts), so that the check's open of that name needs no
// look of its own.
struct WalkItem {
    std::string path;
    std::string error;
    const char *kind;
    bool failed;
    bool identified;
    MapIdentity identity;
    bool regular;
    bool looked;
    int folder;
    size_t nameoffset;
    bool archive;       // an archive to read (--archives), not a map
    size_t level;       // the levels it lies below the folder named (0: named itself)
    size_t rootlength;  // path's part that names that folder, with its '/' (all of a name given)
};

// What NextWalkItem gave: an item, nothing yet (the names have no whole name
// ready: wait for WalkWaitDescriptor to be readable), or the walk's end.
enum WalkStep { WALK_ITEM, WALK_WAIT, WALK_END };

// Stores the next thing found in item, which keeps its buffers from one call
// to the next, and says so with WALK_ITEM; WALK_END at the end of the walk.
// The names come from NextName (names.h), which must have been set up; an
// empty entry of a list is a failure of kind "name".
// A folder is walked in place, its entries in the order strcmp gives their
// names: a folder entry (never a symbolic link to one) is walked, any other
// entry named *.bsp in any letter case is a map, the rest is skipped. Each
// folder of a walk is opened relative to its parent's descriptor (or, by a
// lister, by its path), never through a link, and must be the folder the
// parent's listing found, or it is a failure; a bounded number of folders
// is held open, and one no longer held is reached again from the nearest
// one held, name by name, with the same checks. A list whose read fails ends the walk there (EndIfListFailed).
WalkStep NextWalkItem(WalkItem &item);

// Where the walk ended on a read of the list that failed, ends the process
// with status 2 and "error reading 'F': REASON", after the records finished
// (FatalError, through EndIfNamesFailed); returns otherwise. For the end of
// the scan, once every map named before the failure has its record.
void EndIfListFailed();

// Leaves out of every walk each entry (file or folder, at any depth) whose
// own name matches the glob pattern (NameMatches); a folder left out is
// not walked. Names given to the walk are never left out. Never fails.
void ExcludeFromWalk(const char *pattern);

// Leaves out of every walk the entries more than levels below the folder
// named (its own entries are 1 below it); 0 walks nothing in a named
// folder. Names given to the walk are never left out. Never fails.
void LimitWalkDepth(size_t levels);

// Makes every walk read archives (--archives): a file found in a folder
// whose name ArchiveName takes, and a name given to the walk that it takes,
// is an item with archive set. Never fails.
void ReadArchivesInWalk();

// True when a walk leaves out an entry of this own name, whose path below
// the folder named is below and which lies level levels below it
// (--exclude, --max-depth): the rule a walk applies to each part of an
// archive member's name. Never fails.
bool WalkLeavesOut(const char *name, const char *below, size_t level);

// The descriptor to wait on after WALK_WAIT (the list's, or the lister's
// replies where the walk waits for a folder's listing), or -1 when the walk
// never waits. Never fails.
int WalkWaitDescriptor();

// Has the folders found inside the folders named listed and sorted by a
// lister process (lister.h), ahead of the walk, where the host has one; the
// walk lists them itself where it cannot start or ends. For a scan with
// workers, after every option is set. Never fails.
void ListFoldersInLister();
