// Edition 1.1 (lumpstat-1.1): banner, version 29, counting loader.
#include "bspfile.h"
#include "edition.h"

extern const int32_t expectedversion = 29;
extern const char edition_banner[banner_size] = "---Lumpstat--\nversion 1.1\n";
