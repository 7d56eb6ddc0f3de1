// LoadBSPFile of the reference edition: the full loader.
#include "bspfile.h"

void LoadBSPFile(const char *filename)
{
    LoadBSPStore(filename);
}
