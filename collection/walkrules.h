// What the walk's two parts give each other: the rules every host's walk
// follows (walk.cpp) and the folders as the host lists them
// (walk_posix.cpp or walk_windows.cpp, whichever the build is for).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "walk.h"

// ---- The rules, in walk.cpp ---------------------------------------------

// True when the entries level levels below the folder named (its own
// entries are 1 below it) are walked: --max-depth's one rule. Never fails.
bool WithinDepth(size_t level);

// True when the walk takes a file of this name: a map (*.bsp in any letter
// case), or under --archives an archive. Never fails.
bool WalkedName(const char *name, size_t length);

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
void MarkArchive(WalkItem &item, size_t level, size_t rootlength);

// Makes item the walk's own failure: "what path: reason", of kind kind.
// Never fails.
void Fail(WalkItem &item, const char *path, size_t length, const char *what, const char *reason,
          const char *kind);

// Makes item the failure of a map the walk's look found not to be a regular
// file, in the words of the loaders' own refusal, made without opening
// anything. Never fails.
void NotRegular(WalkItem &item);

// Sorts a folder's entries byte-wise by name, as strcmp orders them. Each
// entry's name lies at names + entry.offset, entry.length bytes and a NUL;
// entry.key is set to the eight bytes of its name after the prefix every
// name of the folder shares, big-endian, 0 past the name's end. Most names
// of a folder differ within those eight bytes, so most comparisons are of
// one 64-bit key; a tie compares the rest. Never fails.
template <typename E>
void SortEntries(std::vector<E> &entries, const std::string &names)
{
    if (entries.size() < 2)
        return;
    const auto *text = reinterpret_cast<const unsigned char *>(names.data());
    const unsigned char *first = text + entries[0].offset;
    size_t shared = entries[0].length;
    for (const E &entry : entries) {
        const unsigned char *name = text + entry.offset;
        size_t i = 0;
        while (i < shared && name[i] == first[i])
            i++;
        shared = i;
    }
    for (E &entry : entries) {
        const unsigned char *name = text + entry.offset;
        uint64_t key = 0;
        for (size_t i = shared; i < shared + 8; i++)
            key = key << 8 | (i < entry.length ? name[i] : 0);
        entry.key = key;
    }
    const char *chars = names.data();
    size_t rest = shared + 8;
    std::sort(entries.begin(), entries.end(), [chars, rest](const E &a, const E &b) {
        if (a.key != b.key)
            return a.key < b.key;
        // Equal keys hold the same bytes, and a name that ends inside the
        // key ends at the same byte in both: the same name, which a folder
        // holds once. Names that fill the key go on (or end) after it.
        return a.length >= rest && strcmp(chars + a.offset + rest, chars + b.offset + rest) < 0;
    });
}

// ---- The host's part, in walk_posix.cpp or walk_windows.cpp -----------------

// Readies the host's walk before its first item. Never fails.
void StartHostWalk();

// Starts on a name given to the walk: a folder is walked (its listing
// becomes the folders' next items), anything else goes to the loader as it
// is named. True when item holds what to report: the name, or the failure
// of the folder it names. Never fails otherwise.
bool StartName(const std::string &name, WalkItem &item);

// Stores the next item of the folders being walked in item; false when
// there is none left. A folder that fails is an item. Never fails otherwise.
bool NextFromFolders(WalkItem &item);
