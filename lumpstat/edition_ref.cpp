// Reference edition (lumpstat): no banner, version 28, full loader.
#include "bspfile.h"
#include "edition.h"

extern const int32_t expectedversion = 28;
extern const char edition_banner[banner_size] = "";
