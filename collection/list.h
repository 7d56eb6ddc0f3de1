// The NUL-separated list of names (--files0-from), read as it arrives, so
// that the scan never waits on it while it has other work.
#pragma once

#include <string>

// What NextListName gave.
enum ListStep { LIST_NAME, LIST_WAIT, LIST_END };

// True once StartWalkFromList has opened a list. Never fails.
bool ListActive();

// Stores the list's next name in name (a last name without its NUL still
// counts) and says LIST_NAME; LIST_WAIT when no whole name has come yet and
// the list would make the scan wait; LIST_END at its end, or where a read
// of it failed (what came before it in whole names counts).
ListStep NextListName(std::string &name);
