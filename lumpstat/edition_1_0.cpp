// Edition 1.0 (lumpstat-1.0): banner, version 28, counting loader.
#include "bspfile.h"
#include "edition.h"

extern const int32_t expectedversion = 28;
extern const char edition_banner[banner_size] = "---Lumpstat--\nversion 1.0\n";
