// The lump store seen lump by lump, for tests that link the full loader.
#pragma once

#include <cstdint>

#include "bspfile.h"
#include "bspfixture.h"

// Each lump's count or size variable.
inline int32_t &CountOf(int32_t lump)
{
    int32_t *counts[HEADER_LUMPS] = {&entdatasize, &numplanes, &texdatasize, &numvertexes, &visdatasize,
                                     &numnodes, &numtexinfo, &numfaces, &lightdatasize, &numclipnodes,
                                     &numleafs, &nummarksurfaces, &numedges, &numsurfedges, &nummodels};
    return *counts[lump];
}

// Each lump's store array.
inline void *StoreOf(int32_t lump)
{
    void *arrays[HEADER_LUMPS] = {dentdata, dplanes, dtexdata, dvertexes, dvisdata, dnodes, texinfo, dfaces,
                                  dlightdata, dclipnodes, dleafs, dmarksurfaces, dedges, dsurfedges, dmodels};
    return arrays[lump];
}

// What the store holds for a lump, as its count says.
inline Bytes StoreBytes(int32_t lump)
{
    const auto *p = static_cast<const uint8_t *>(StoreOf(lump));
    return Bytes(p, p + CountOf(lump) * lumpinfo[lump].recordsize);
}
