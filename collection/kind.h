// The kind of a failure: one stable word a record carries beside its message,
// so that a script can group failures without parsing their texts.
#pragma once

#include <cstddef>

// The kind of a message that a load through the library gave (the message
// of its Error), found by the message's fixed text in one table, whatever
// the names within it. A message the table does not hold is "open": the
// load could not be had. Never fails.
const char *LoadFailureKind(const char *message, size_t length);

// For the table's tests: row i's printf format and kind (false past the
// last row), and the index of the row a message matches (-1 for none).
// Never fail.
bool LoadFailureRow(size_t i, const char **format, const char **kind);
int FindLoadFailureRow(const char *message, size_t length);
