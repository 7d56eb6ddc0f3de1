// Files of one to two GiB: each case here holds such a file in memory, so
// CTest runs these cases one at a time. The files are sparse, so they take
// no room on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cmdlib.h"
#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/process.h"

namespace {

// Whether a checker such as valgrind wraps the executables: it cannot hold
// a second copy of a 2 GiB block.
bool Checked()
{
    return getenv("LUMPSTAT_TEST_WRAPPER") != nullptr;
}

// A map padded with zeros to just under 2 GiB is reported on every host,
// 32-bit ones included, where a plain allocation of its size succeeds: the
// buffer's alignment for huge pages is only ever an extra. The last size
// reported is 2^31 - 2 (a buffer of 2^31 - 1 bytes, the largest block a
// 32-bit host gives).
TEST(LargeFiles, MapJustUnder2GiBIsReported)
{
    if (Checked())
        GTEST_SKIP() << "a 2 GiB buffer under a memory checker";
    ScratchDir dir;
    for (uint64_t size : {(1ull << 31) - (4ull << 20), (1ull << 31) - 2}) {
        WriteBytes(dir / "big.bsp", Small());
        std::filesystem::resize_file(dir / "big.bsp", size);
        for (Edition e : {REF, E10, E11}) {
            Outcome o = RunProgram(ProgramOf(e), {"big"}, dir.path, Wrapper());
            ExpectRun(o, Banner(e) + SmallFramed(e, "big.bsp"), 0, std::string(ProgramOf(e)) + " " + std::to_string(size));
        }
    }
}

// The largest file an int32 can measure is measured, not called too large:
// it is either read (an all-zero header of version 0) or refused for memory.
TEST(Hostile, LargestMeasurableFile)
{
    ScratchDir dir;
    WriteBytes(dir / "max.bsp", {});
    std::filesystem::resize_file(dir / "max.bsp", (1ull << 31) - 1);
    const std::string noMemory = Failed("max.bsp", "LoadFile: Couldn't malloc 2147483647 bytes");
    for (Edition e : {REF, E10, E11}) {
        // Natively a limit makes the outcome exact (and spares reading 2 GiB).
        Outcome o;
        if (Wrapper().empty() && NativeLinux())
            o = RunShell("ulimit -v 400000 && exec $P \"$@\"", e, {"max"}, dir.path);
        if (o.status == -1 || o.err.find("Sanitizer") != std::string::npos)
            o = RunProgram(ProgramOf(e), {"max"}, dir.path, Wrapper());
        std::string read = e == REF ? Failed("max.bsp", "max.bsp is version 0, not 28")
                                    : Framed("max.bsp", ExpectedReport(MapCounts{}),
                                             Warn("max.bsp", 0, e == E10 ? 28 : 29));
        // Refused for memory, or read: whichever it printed, all of it.
        const bool refused = o.out == Banner(e) + noMemory;
        ExpectRun(o, Banner(e) + (refused ? noMemory : read), e == REF || refused ? 1 : 0, ProgramOf(e));
    }
}


// A file larger than one read moves (1 GiB) arrives whole and in order:
// distinct bytes at its start, on each side of the 1 GiB mark and at its
// end are where they belong, and the closing NUL follows them.
TEST(LoadFile, FileOfSeveralReadsArrivesInOrder)
{
    if (!std::string(LUMPSTAT_EMULATOR).empty() || Checked())
        GTEST_SKIP() << "a 1 GiB buffer natively only";
    ScratchDir dir;
    const std::string path = dir / "big";
    const size_t size = (size_t{1} << 30) + 4096;
    const struct {
        size_t at;
        uint8_t value;
    } marks[] = {{0, 0x11}, {1, 0x22}, {(size_t{1} << 30) - 1, 0x33}, {size_t{1} << 30, 0x44}, {size - 1, 0x55}};
    WriteBytes(path, {});
    std::filesystem::resize_file(path, size);
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (auto &m : marks) {
        ASSERT_EQ(fseeko(f, static_cast<off_t>(m.at), SEEK_SET), 0);
        ASSERT_EQ(fputc(m.value, f), m.value);
    }
    ASSERT_EQ(fclose(f), 0);

    void *buffer = nullptr;
    ASSERT_EQ(LoadFile(path.c_str(), &buffer), static_cast<int32_t>(size));
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    for (auto &m : marks)
        EXPECT_EQ(bytes[m.at], m.value) << "at " << m.at;
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[(size_t{1} << 30) + 1], 0);
    EXPECT_EQ(bytes[size], 0);
    free(buffer);
}

}  // namespace
