// The core helpers: name defaulting, byte order, checked reading and Error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <unistd.h>

#include "cmdlib.h"
#include "support/bspfixture.h"
#include "support/process.h"

namespace {

struct NameCase {
    const char *in;
    const char *out;
};

TEST(DefaultExtension, Table)
{
    const NameCase cases[] = {
        {"alpha", "alpha.bsp"},
        {"alpha.bsp", "alpha.bsp"},
        {"alpha.map", "alpha.map"},
        {"maps.old/alpha", "maps.old/alpha.bsp"},
        {".hidden", ".hidden.bsp"},
        {"dir/", "dir/.bsp"},
        {"a.b\\c", "a.b\\c"},
        {"alpha.", "alpha."},
        {"./alpha", "./alpha.bsp"},
        {"a", "a.bsp"},
        {".", "..bsp"},
        {"dir/.x", "dir/.x"},
        {"/", "/.bsp"},
        {"", ".bsp"},
        {"-v", "-v.bsp"},
    };
    for (const NameCase &c : cases) {
        char buffer[64];
        strcpy(buffer, c.in);
        DefaultExtension(buffer, ".bsp");
        EXPECT_STREQ(buffer, c.out) << "input '" << c.in << "'";
        EXPECT_EQ(HasExtension(c.in), strcmp(c.in, c.out) == 0) << "input '" << c.in << "'";
    }
}

// Each byte-order function applied to a value as it lies in a file's bytes:
// the result is the same number on every host, and floats keep every bit
// (NaN payloads, infinities, denormals, -0 included).
TEST(ByteOrder, FileBytesToHostValues)
{
    struct {
        const char *what;
        bool little;
        uint8_t bytes[4];
        uint32_t value;
    } longs[] = {
        {"LittleLong 28", true, {0x1c, 0, 0, 0}, 28},
        {"LittleLong -2", true, {0xfe, 0xff, 0xff, 0xff}, 0xfffffffeu},
        {"LittleLong mixed", true, {1, 2, 3, 4}, 0x04030201u},
        {"BigLong 29", false, {0, 0, 0, 0x1d}, 29},
        {"BigLong mixed", false, {1, 2, 3, 4}, 0x01020304u},
    };
    for (auto &c : longs) {
        int32_t stored;
        memcpy(&stored, c.bytes, 4);
        int32_t host = c.little ? LittleLong(stored) : BigLong(stored);
        EXPECT_EQ(static_cast<uint32_t>(host), c.value) << c.what;
        EXPECT_EQ(c.little ? LittleLong(host) : BigLong(host), stored) << c.what << " back";
    }

    struct {
        const char *what;
        bool little;
        uint8_t bytes[2];
        uint16_t value;
    } shorts[] = {
        {"LittleShort min", true, {0x00, 0x80}, 0x8000},
        {"LittleShort mixed", true, {0x12, 0x34}, 0x3412},
        {"BigShort mixed", false, {0x12, 0x34}, 0x1234},
    };
    for (auto &c : shorts) {
        int16_t stored;
        memcpy(&stored, c.bytes, 2);
        int16_t host = c.little ? LittleShort(stored) : BigShort(stored);
        EXPECT_EQ(static_cast<uint16_t>(host), c.value) << c.what;
        EXPECT_EQ(c.little ? LittleShort(host) : BigShort(host), stored) << c.what << " back";
    }

    // 1.0, a signalling NaN with a payload, a quiet NaN, an infinity, a
    // denormal, -0 and the largest signalling NaN.
    const uint32_t floats[] = {0x3f800000u, 0x7f800001u, 0xffc12345u, 0x7f800000u,
                               0x00000001u, 0x80000000u, 0x7fbfffffu};
    for (uint32_t bits : floats)
        for (bool little : {true, false}) {
            uint8_t bytes[4];
            for (int i = 0; i < 4; i++)
                bytes[i] = static_cast<uint8_t>(bits >> (8 * (little ? i : 3 - i)));
            float stored;
            memcpy(&stored, bytes, 4);
            float host = little ? LittleFloat(stored) : BigFloat(stored);
            uint32_t got;
            memcpy(&got, &host, 4);
            EXPECT_EQ(got, bits) << std::hex << bits << (little ? " little" : " big");
            float back = little ? LittleFloat(host) : BigFloat(host);
            uint8_t backbytes[4];
            memcpy(backbytes, &back, 4);
            EXPECT_EQ(memcmp(backbytes, bytes, 4), 0) << std::hex << bits << " back";
        }
}

// Every byte of a file arrives, followed by one byte of 0 inside the block:
// an empty file gives a block of that byte alone, and sizes around a
// multiple of 2 MiB, where a large buffer is rounded up to whole huge pages,
// keep the closing NUL inside the block too (the sanitizer builds catch a
// write past it). Before each load a block of the same size is filled with
// another byte and freed, so that a NUL left unwritten shows.
TEST(LoadFile, EveryByteThenTheNul)
{
    ScratchDir dir;
    const size_t sizes[] = {0, 1, 70000, (size_t{4} << 20) - 1, size_t{4} << 20, (size_t{4} << 20) + 1,
                            size_t{6} << 20};
    for (size_t size : sizes) {
        Bytes content = PatternBytes(size, static_cast<uint32_t>(size) + 3);
        WriteBytes(dir / "f", content);
        void *stale = malloc(size + 1);
        memset(stale, 0xa5, size + 1);
        free(stale);
        void *buffer = nullptr;
        ASSERT_EQ(LoadFile((dir / "f").c_str(), &buffer), static_cast<int32_t>(size));
        ASSERT_NE(buffer, nullptr) << size;
        EXPECT_TRUE(Bytes(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size) == content) << size;
        EXPECT_EQ(static_cast<uint8_t *>(buffer)[size], 0) << size;
        free(buffer);
    }
}

// filelength measures from wherever the stream stands and leaves it there,
// up to the largest length an int32 holds; one byte more cannot be measured.
TEST(FileLength, KeepsThePositionAndMeasuresUpTo2GiB)
{
    ScratchDir dir;
    WriteBytes(dir / "f", Bytes(300, 7));
    WriteBytes(dir / "empty", {});
    WriteBytes(dir / "max", {});
    std::filesystem::resize_file(dir / "max", (1ull << 31) - 1);  // sparse
    WriteBytes(dir / "over", {});
    std::filesystem::resize_file(dir / "over", 1ull << 31);
    struct {
        const char *name;
        long at;
        int32_t length;
    } cases[] = {{"f", 10, 300}, {"f", 0, 300}, {"empty", 0, 0}, {"max", 0, INT32_MAX}};
    for (auto &c : cases) {
        FILE *f = SafeOpenRead((dir / c.name).c_str());
        ASSERT_EQ(fseek(f, c.at, SEEK_SET), 0);
        EXPECT_EQ(filelength(f), c.length) << c.name;
        EXPECT_EQ(ftell(f), c.at) << c.name;
        fclose(f);
    }
    std::string over = dir / "over";
    Outcome o = RunInChild([&] { filelength(SafeOpenRead(over.c_str())); });
    EXPECT_EQ(o.out, "************ ERROR ************\nfilelength: file length cannot be measured\n");
    EXPECT_EQ(o.status, 1);
}

// A stream that has no length, a pipe, fails through Error rather than
// giving a length, whether anything has been written into it or not.
TEST(FileLength, PipeCannotBeMeasured)
{
    for (const char *written : {"", "some bytes"}) {
        Outcome o = RunInChild([&] {
            int p[2];
            if (pipe(p) != 0)
                _exit(3);
            if (write(p[1], written, strlen(written)) != static_cast<ssize_t>(strlen(written)))
                _exit(4);
            FILE *f = fdopen(p[0], "rb");
            printf("length %i\n", filelength(f));
        });
        EXPECT_EQ(o.out, "************ ERROR ************\nfilelength: file length cannot be measured\n")
            << "'" << written << "'";
        EXPECT_EQ(o.status, 1);
    }
}

// SafeRead reads exactly the count asked, none for 0, and leaves the stream
// just after what it read.
TEST(SafeRead, ReadsExactlyTheCount)
{
    ScratchDir dir;
    WriteBytes(dir / "f", {'a', 'b', 'c', 'd', 'e', 'f'});
    FILE *f = SafeOpenRead((dir / "f").c_str());
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    SafeRead(f, buffer, 3);
    EXPECT_EQ(std::string(buffer, 4), "abc#");
    EXPECT_EQ(ftell(f), 3);
    SafeRead(f, buffer + 3, 0);
    EXPECT_EQ(buffer[3], '#');
    EXPECT_EQ(ftell(f), 3);
    EXPECT_EQ(fgetc(f), 'd');
    fclose(f);
}

TEST(Error, BannerMessageNewlineStatusOne)
{
    Outcome o = RunInChild([] {
        printf("before\n");
        Error("value %i and %s", 42, "text");
    });
    EXPECT_EQ(o.out, "before\n************ ERROR ************\nvalue 42 and text\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
}

TEST(Error, OpenFailureNamesFileAndReason)
{
    Outcome o = RunInChild([] { SafeOpenRead("/nonexistent/dir/x.bsp"); });
    EXPECT_EQ(o.out, "************ ERROR ************\n"
                     "Error opening /nonexistent/dir/x.bsp: No such file or directory\n");
    EXPECT_EQ(o.status, 1);
}

TEST(Error, ShortReadFails)
{
    ScratchDir dir;
    WriteBytes(dir / "f", Bytes(10, 1));
    std::string path = dir / "f";
    Outcome o = RunInChild([&] {
        FILE *f = SafeOpenRead(path.c_str());
        char buffer[20];
        SafeRead(f, buffer, 11);
    });
    EXPECT_EQ(o.out, "************ ERROR ************\nFile read failure\n");
    EXPECT_EQ(o.status, 1);
}

}  // namespace
