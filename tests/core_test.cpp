// The core helpers: name defaulting, byte order, checked reading and Error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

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

template <typename T>
T FromBytes(std::initializer_list<uint8_t> bytes)
{
    T v;
    memcpy(&v, bytes.begin(), sizeof v);
    return v;
}

template <typename T>
Bytes ToBytes(T v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(ByteOrder, BigSwapsAndLittleKeepsOnThisHost)
{
    int32_t l = FromBytes<int32_t>({1, 2, 3, 4});
    int16_t s = FromBytes<int16_t>({0x12, 0x34});
    float f = FromBytes<float>({0x00, 0x00, 0x80, 0x3f});
    if constexpr (host_little_endian) {
        EXPECT_EQ(ToBytes(BigLong(l)), (Bytes{4, 3, 2, 1}));
        EXPECT_EQ(ToBytes(BigShort(s)), (Bytes{0x34, 0x12}));
        EXPECT_EQ(ToBytes(BigFloat(f)), (Bytes{0x3f, 0x80, 0x00, 0x00}));
        EXPECT_EQ(LittleLong(l), l);
        EXPECT_EQ(LittleShort(s), s);
        EXPECT_EQ(ToBytes(LittleFloat(f)), ToBytes(f));
    } else {
        EXPECT_EQ(ToBytes(LittleLong(l)), (Bytes{4, 3, 2, 1}));
        EXPECT_EQ(ToBytes(LittleShort(s)), (Bytes{0x34, 0x12}));
        EXPECT_EQ(ToBytes(LittleFloat(f)), (Bytes{0x3f, 0x80, 0x00, 0x00}));
        EXPECT_EQ(BigLong(l), l);
        EXPECT_EQ(BigShort(s), s);
        EXPECT_EQ(ToBytes(BigFloat(f)), ToBytes(f));
    }
}

// Reading a file's bytes through the Little functions gives the same numbers
// on every host.
TEST(ByteOrder, FileOrderIsLittleEndian)
{
    EXPECT_EQ(LittleLong(FromBytes<int32_t>({0x1c, 0, 0, 0})), 28);
    EXPECT_EQ(LittleLong(FromBytes<int32_t>({0xfe, 0xff, 0xff, 0xff})), -2);
    EXPECT_EQ(LittleShort(FromBytes<int16_t>({0x00, 0x80})), INT16_MIN);
    EXPECT_EQ(BigLong(FromBytes<int32_t>({0, 0, 0, 0x1d})), 29);
    EXPECT_EQ(LittleFloat(FromBytes<float>({0x00, 0x00, 0x80, 0x3f})), 1.0f);
}

TEST(ByteOrder, FloatsKeepEveryBit)
{
    // A signalling NaN with a payload, a quiet NaN, an infinity, a denormal, -0.
    const uint32_t patterns[] = {0x7f800001u, 0xffc12345u, 0x7f800000u, 0x00000001u, 0x80000000u,
                                 0x7fbfffffu};
    for (uint32_t bits : patterns) {
        float f;
        memcpy(&f, &bits, 4);
        uint32_t back;
        float twice = BigFloat(BigFloat(f));
        memcpy(&back, &twice, 4);
        EXPECT_EQ(back, bits);
        float little = LittleFloat(f);
        memcpy(&back, &little, 4);
        EXPECT_EQ(back, host_little_endian ? bits : ByteSwap32(bits));
    }
}

TEST(LoadFile, EmptyFileGivesOneZeroByte)
{
    ScratchDir dir;
    WriteBytes(dir / "empty", {});
    void *buffer = nullptr;
    EXPECT_EQ(LoadFile((dir / "empty").c_str(), &buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(buffer)[0], 0);
    free(buffer);
}

TEST(LoadFile, WholeFileFollowedByZero)
{
    ScratchDir dir;
    Bytes content = PatternBytes(70000, 3);
    WriteBytes(dir / "f", content);
    void *buffer = nullptr;
    ASSERT_EQ(LoadFile((dir / "f").c_str(), &buffer), 70000);
    EXPECT_EQ(memcmp(buffer, content.data(), content.size()), 0);
    EXPECT_EQ(static_cast<uint8_t *>(buffer)[70000], 0);
    free(buffer);
}

// Around a multiple of 2 MiB, where a large buffer is rounded up to whole
// huge pages: every byte arrives and the closing NUL stays inside the block
// (the sanitizer builds catch a write past it).
TEST(LoadFile, SizesAroundTheHugePageRounding)
{
    ScratchDir dir;
    for (size_t size : {(size_t{4} << 20) - 1, size_t{4} << 20, (size_t{4} << 20) + 1, size_t{6} << 20}) {
        Bytes content = PatternBytes(size, static_cast<uint32_t>(size));
        WriteBytes(dir / "f", content);
        void *buffer = nullptr;
        ASSERT_EQ(LoadFile((dir / "f").c_str(), &buffer), static_cast<int32_t>(size));
        EXPECT_EQ(memcmp(buffer, content.data(), size), 0) << size;
        EXPECT_EQ(static_cast<uint8_t *>(buffer)[size], 0) << size;
        free(buffer);
    }
}

TEST(FileLength, KeepsThePosition)
{
    ScratchDir dir;
    WriteBytes(dir / "f", Bytes(300, 7));
    FILE *f = SafeOpenRead((dir / "f").c_str());
    ASSERT_EQ(fseek(f, 10, SEEK_SET), 0);
    EXPECT_EQ(filelength(f), 300);
    EXPECT_EQ(ftell(f), 10);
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
