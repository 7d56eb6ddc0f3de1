// Names between the program, where every name is UTF-8 as on every other
// host, and the wide calls of Windows, which take and give UTF-16. Plain
// code with no host calls: built into the Windows library, and into a unit
// test anywhere (a wchar_t holds one UTF-16 unit here, whatever its width).
#pragma once

#include <cstddef>

// Converts the NUL-terminated UTF-8 name to UTF-16 in wide, which has room
// for capacity units, the NUL included. Returns the units before the NUL;
// -1 with errno EILSEQ where name is not UTF-8 (a byte that starts no
// sequence, a sequence cut short, an overlong one, a surrogate's code or a
// code past U+10FFFF), so that such bytes name no file; -1 with errno
// ENAMETOOLONG where wide has no room for it.
long WideFromUTF8(const char *name, wchar_t *wide, size_t capacity);

// Writes the units UTF-16 units of wide as UTF-8 into text, which has room
// for 3 * units bytes (no unit takes more), and returns the bytes written
// (no NUL added). An unpaired surrogate, which no UTF-8 name can hold, is
// written in the three-byte form of its own value, which WideFromUTF8 (as
// any decoder of UTF-8) refuses, and *unpaired is set (where unpaired is
// not null); it is left as it is otherwise. Never fails.
size_t UTF8FromWide(const wchar_t *wide, size_t units, char *text, bool *unpaired);
