// The walk: the maps named as arguments or in a NUL-separated list, and the
// maps found in folders walked in byte-wise sorted order, one at a time.
#pragma once

#include <string>

// One thing the walk found: a map to load, or a failure found by the walk
// itself (a folder that cannot be read, an empty name), with its message.
struct WalkItem {
    std::string path;
    std::string error;
    bool failed;
};

// Starts a walk over count names. Never fails.
void StartWalk(char **names, int count);

// Starts a walk over the NUL-separated names read from listname ("-" for
// standard input). Fails, printing its message and ending the process with
// status 2, when the list cannot be opened.
void StartWalkFromList(const char *listname);

// Stores the next thing found in item, which keeps its buffers from one call
// to the next; false at the end of the walk. A folder is walked in place,
// its entries in byte-wise sorted order: a folder entry (never a symbolic
// link to one) is walked, any other entry named *.bsp in any letter case is
// a map, the rest is skipped. A list that cannot be read ends the process
// with status 2.
bool NextWalkItem(WalkItem &item);
