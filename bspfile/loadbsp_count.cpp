// LoadBSPFile of the counting editions: the counting loader.
#include "bspfile.h"

void LoadBSPFile(const char *filename)
{
    LoadBSPCounts(filename);
}
