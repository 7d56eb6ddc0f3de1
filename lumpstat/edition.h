// Edition settings, fixed when each executable is built: every edition links
// exactly one edition_*.cpp, which also defines expectedversion (bspfile.h).
#pragma once

// Printed once before the first file; empty for the reference edition.
extern const char edition_banner[];
