// Edition settings, fixed when each executable is built: every edition links
// exactly one edition_*.cpp, which also defines expectedversion (bspfile.h).
#pragma once

#include <cstddef>

// Printed once before the first file; empty for the reference edition. The
// fixed size bounds every edition's banner, so that the driver can count on
// it fitting in one write with the first file's output.
constexpr size_t banner_size = 32;
extern const char edition_banner[banner_size];
