// A small map whose every reference holds: one room, a box of six faces,
// with a node tree, clipnode hulls, one model, textures with their images,
// visibility and entity text. The reference check passes it; the tests
// break one field at a time and name the records by the numbers below.
#pragma once

#include "support/bspfixture.h"

// Its counts: 6 planes, 8 vertexes, 13 edges (edge 0 unused), 24
// surfedges, 6 faces, 3 texinfo, 3 textures (the last a -1 entry) in a
// textures lump of 436 bytes, 6 marksurfaces, 3 leafs, 3 nodes, 3
// clipnodes, 1 model, 96 bytes of lightdata, 3 of visdata and 2 entity
// blocks in the entity text.
BspFixture RoomMap();

// The room's entity text, without the NUL the lump ends with.
extern const char roomentities[];

// The textures lump's layout: texture 0's header (16 by 16, four images
// after it), texture 1's header (8 by 8, no images) in the lump's last 40
// bytes.
constexpr int32_t ROOM_TEXTURE0 = 16, ROOM_TEXTURE1 = 396, ROOM_TEXTURES = 436;
