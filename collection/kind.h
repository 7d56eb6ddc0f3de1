// The kind of a failure: one stable word a record carries beside its message,
// so that a script can group failures without parsing their texts.
#pragma once

#include <cstddef>

// The kind of a message that a load through the library gave (the message
// of its Error), found by the message's fixed text in one table, whatever
// the names within it. A message the table does not hold is "open": the
// load could not be had. Never fails.
const char *LoadFailureKind(const char *message, size_t length);

// Row i of that table, for its tests: the message's printf format and its
// kind; false past the last row. Never fails.
bool LoadFailureRow(size_t i, const char **format, const char **kind);
