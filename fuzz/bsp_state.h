// What the loader targets check of the BSP module after a failed load.
#pragma once

#include "loader.h"

// True when every count, size and texturecount is 0 and no file is held.
inline bool NothingLeftAfterFailure()
{
    return !header && !filedata &&
           (nummodels | numvertexes | numplanes | numleafs | numnodes | numtexinfo |
            numclipnodes | numfaces | nummarksurfaces | numsurfedges | numedges | texdatasize |
            visdatasize | lightdatasize | entdatasize | texturecount) == 0;
}
