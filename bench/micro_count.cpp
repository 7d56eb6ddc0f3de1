// Micro-benchmarks of the counting loader and the size report, to see how
// much of a run is the tool's own work rather than the kernel's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bspfile.h"
#include "support/bspfixture.h"

extern const int32_t expectedversion = 28;

namespace {

std::string MapFile(const char *name, const MapCounts &counts)
{
    std::string path = std::string(P_tmpdir) + "/lumpstat-micro-" + name + ".bsp";
    WriteBytes(path, MapWithCounts(counts).Build());
    return path;
}

void CountingLoad(benchmark::State &state, const MapCounts &counts, const char *name)
{
    std::string path = MapFile(name, counts);
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark loop variable is unused by design
    for (auto _ : state)
        LoadBSPFile(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ReadBytes(path).size()));
    remove(path.c_str());
}

void BM_CountingLoadSmall(benchmark::State &state) { CountingLoad(state, SmallMapCounts(), "small"); }
void BM_CountingLoadFull(benchmark::State &state) { CountingLoad(state, FullStoreCounts(), "full"); }

// The report goes to /dev/null while it is timed; the results table, which
// shares standard output, comes back afterwards.
void BM_PrintBSPFileSizes(benchmark::State &state)
{
    std::string path = MapFile("print", SmallMapCounts());
    LoadBSPFile(path.c_str());
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark loop variable is unused by design
    for (auto _ : state)
        PrintBSPFileSizes();
    fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_CountingLoadSmall);
BENCHMARK(BM_CountingLoadFull);
BENCHMARK(BM_PrintBSPFileSizes);
BENCHMARK_MAIN();
