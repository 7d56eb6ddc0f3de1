// Builds BSP files in memory for tests, fuzz seeds, benchmarks and the
// example maps: a header, then the lumps in index order, each on a 4-byte
// boundary, with any directory entry open to override for a damaged file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bspfile.h"

using Bytes = std::vector<uint8_t>;

struct BspFixture {
    int32_t version = 28;
    std::array<Bytes, HEADER_LUMPS> lumps;
    std::array<std::optional<int32_t>, HEADER_LUMPS> fileofs;  // override the laid-out offset
    std::array<std::optional<int32_t>, HEADER_LUMPS> filelen;  // override the true length
    std::optional<size_t> truncate;                  // cut the file to this many bytes

    Bytes Build() const;
};

// Record counts of the structured lumps and sizes of the byte lumps.
struct MapCounts {
    int32_t planes = 0, vertexes = 0, nodes = 0, texinfo = 0, faces = 0, clipnodes = 0,
            leafs = 0, marksurfaces = 0, surfedges = 0, edges = 0, models = 0;
    int32_t textures = 0;  // texture count; 0 with texturebytes 0 gives an empty lump
    int32_t texturebytes = 0;  // bytes of the textures lump after the directory
    int32_t lightdata = 0, visdata = 0, entdata = 0;
};

// Stores v at b[at] as a file holds it, little-endian.
void PutLong(Bytes &b, size_t at, int32_t v);

// The member of MapCounts that holds a lump's record count (its byte size for
// the byte lumps); null for the textures lump, which is built from two.
int32_t MapCounts::*CountMember(int32_t lump);

// length deterministic bytes, a different run for each seed.
Bytes PatternBytes(size_t length, uint32_t seed);

// The textures lump: count n, n offset words, then extra bytes.
Bytes TextureLump(int32_t count, int32_t extra, uint32_t seed);

// A map whose lumps hold exactly the given counts, filled with pattern bytes.
BspFixture MapWithCounts(const MapCounts &counts, uint32_t seed = 1);

// A small but complete map, used as the example map and in many tests.
MapCounts SmallMapCounts();

// A map that fills every lump of the full loader's store to its capacity.
MapCounts FullStoreCounts();

// The report lines PrintBSPFileSizes should print for these counts.
std::string ExpectedReport(const MapCounts &counts);

void WriteBytes(const std::string &path, const Bytes &bytes);
Bytes ReadBytes(const std::string &path);
