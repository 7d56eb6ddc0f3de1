// What the walk's two parts give each other: the rules every host's walk
// follows (walk.cpp) and the folders as the host lists them
// (walk_posix.cpp or walk_windows.cpp, whichever the build is for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archivemaps.h"
#include "walk.h"

// ---- The rules, in walk.cpp ---------------------------------------------

// True when the entries level levels below the folder named (its own
// entries are 1 below it) are walked: --max-depth's one rule. Never fails.
bool WithinDepth(size_t level);

// Whether the walk reads archives (--archives, ReadArchivesInWalk).
extern bool walkarchives;

// True when the name ends in ".bsp", in any letter case. Never fails.
inline bool MapName(const char *name, size_t length)
{
    if (length < 4)
        return false;
    const char *end = name + length - 4;
    return end[0] == '.' && (end[1] | 0x20) == 'b' && (end[2] | 0x20) == 's' &&
           (end[3] | 0x20) == 'p';
}

// True when the walk takes a file of this name: a map, or under --archives
// an archive. Never fails.
inline bool WalkedName(const char *name, size_t length)
{
    return MapName(name, length) || (walkarchives && ArchiveName(name, length));
}

// True when --exclude gave any pattern. Never fails.
bool Excluding();

// True when --exclude leaves out the entry name of the folder whose path,
// with its '/', is prefix, by its name or by its path below the folder
// named, whose own path with its '/' is rootlength bytes of prefix. Never
// fails.
bool Excluded(const std::string &prefix, size_t rootlength, const char *name);

// Marks item, lying level levels below the folder named, an archive where
// its path names one and archives are read; rootlength is the length of
// the folder named's path with its '/'. Never fails.
inline void MarkArchive(WalkItem &item, size_t level, size_t rootlength)
{
    item.archive = walkarchives && ArchiveName(item.path.data(), item.path.size());
    item.level = level;
    item.rootlength = level > 0 ? rootlength : item.path.size();
}

// Makes item the walk's own failure: "what path: reason", of kind kind.
// Never fails.
void Fail(WalkItem &item, const char *path, size_t length, const char *what, const char *reason,
          const char *kind);

// Makes item the failure of a map the walk's look found not to be a regular
// file, in the words of the loaders' own refusal, made without opening
// anything. Never fails.
void NotRegular(WalkItem &item);

// ---- The host's part, in walk_posix.cpp or walk_windows.cpp -----------------

// Readies the host's walk before its first item. Never fails.
void StartHostWalk();

// Starts on a name given to the walk: a folder is walked (its listing
// becomes the folders' next items), anything else goes to the loader as it
// is named. True when item holds what to report: the name, or the failure
// of the folder it names. Never fails otherwise.
bool StartName(const std::string &name, WalkItem &item);

// What NextFromFolders gave: an item, none left, or nothing until the
// descriptor HostWaitDescriptor gives is readable.
enum FolderStep { FOLDERS_ITEM, FOLDERS_NONE, FOLDERS_WAIT };

// Stores the next item of the folders being walked in item, and says so;
// FOLDERS_NONE when there is none left. A folder that fails is an item.
// Never fails otherwise.
FolderStep NextFromFolders(WalkItem &item);

// The descriptor to wait on after FOLDERS_WAIT. Never fails.
int HostWaitDescriptor();
