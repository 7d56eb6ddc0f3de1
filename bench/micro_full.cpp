// Micro-benchmarks of the full loader. (The store's byte-order conversion does
// nothing on a little-endian host, so it has no benchmark of its own.)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bspfile.h"
#include "support/bspfixture.h"

extern const int32_t expectedversion = 28;

namespace {

void FullLoad(benchmark::State &state, const MapCounts &counts, const char *name)
{
    std::string path = std::string(P_tmpdir) + "/lumpstat-micro-" + name + ".bsp";
    Bytes bytes = MapWithCounts(counts).Build();
    WriteBytes(path, bytes);
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark loop variable is unused by design
    for (auto _ : state)
        LoadBSPFile(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    remove(path.c_str());
}

void BM_FullLoadSmall(benchmark::State &state) { FullLoad(state, SmallMapCounts(), "small"); }
void BM_FullLoadFull(benchmark::State &state) { FullLoad(state, FullStoreCounts(), "full"); }

}  // namespace

BENCHMARK(BM_FullLoadSmall);
BENCHMARK(BM_FullLoadFull);
BENCHMARK_MAIN();
