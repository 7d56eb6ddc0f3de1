// The walk's order: each folder's names sorted byte-wise, as strcmp orders
// them, which every host's walk visits them in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A name of a folder's listing, placed in the walk's order by SortNames.
struct SortedName {
    uint64_t key;     // the eight bytes of the name that SortNames orders by first
    uint32_t offset;  // where the name lies in the folder's names
    uint32_t entry;   // the listing's entry it names, counted from 0
};

// Sorts a folder's names byte-wise, as strcmp orders them. names holds
// them one after another, each with its NUL, and nothing else; sorted
// holds, in that same order, each one's offset and entry (its key is set
// here: the eight bytes of the name after the prefix every name of the
// folder shares, big-endian, 0 past the name's end). names is left as it
// was. Never fails.
void SortNames(std::vector<SortedName> &sorted, std::string &names);
