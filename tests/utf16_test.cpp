// The conversions between the program's UTF-8 names and the UTF-16 of the
// Windows wide calls, built from their own source on every host (a
// wchar_t holds one UTF-16 unit in them, whatever its width).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "utf16.h"

namespace {

using Units = std::vector<wchar_t>;

// name in UTF-16, or the error number when it is refused.
struct Converted {
    Units units;
    int error = 0;
};

Converted Convert(const std::string &name, size_t capacity = 64)
{
    std::vector<wchar_t> wide(capacity + 1, static_cast<wchar_t>(0x7777));
    errno = 0;
    long got = WideFromUTF8(name.c_str(), wide.data(), capacity);
    Converted c;
    if (got < 0) {
        c.error = errno;
        EXPECT_EQ(wide[capacity], 0x7777) << "wrote past its room";
        return c;
    }
    EXPECT_EQ(wide[static_cast<size_t>(got)], 0) << "no NUL after " << name;
    c.units.assign(wide.begin(), wide.begin() + got);
    return c;
}

std::string Back(const Units &units, bool *unpaired)
{
    std::string text(3 * units.size() + 1, '\x55');
    size_t n = UTF8FromWide(units.data(), units.size(), text.data(), unpaired);
    EXPECT_LE(n, 3 * units.size());
    EXPECT_EQ(text[3 * units.size()], '\x55') << "wrote past 3 bytes a unit";
    text.resize(n);
    return text;
}

// Every script's names, each to its units and back to the same bytes.
TEST(Utf16, NamesOfEveryScriptGoAndComeBack)
{
    const struct {
        std::string name;
        Units units;
    } cases[] = {
        {"", {}},
        {"maps/a.bsp", {'m', 'a', 'p', 's', '/', 'a', '.', 'b', 's', 'p'}},
        {"\xce\xa9mega.bsp", {0x3a9, 'm', 'e', 'g', 'a', '.', 'b', 's', 'p'}},  // Greek capital omega
        {"\xe5\x9c\xb0\xe5\x9b\xb3", {0x5730, 0x56f3}},                          // CJK, three bytes each
        {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},                                  // an emoji: a surrogate pair
        {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", {0x80, 0x7ff, 0x800, 0xffff}},  // each length's ends
        {"\xed\x9f\xbf\xee\x80\x80", {0xd7ff, 0xe000}},                          // either side of the surrogates
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0xd800, 0xdc00, 0xdbff, 0xdfff}},  // U+10000 and U+10FFFF
    };
    for (const auto &c : cases) {
        Converted got = Convert(c.name);
        EXPECT_EQ(got.error, 0) << c.name;
        EXPECT_EQ(got.units, c.units) << c.name;
        bool unpaired = false;
        EXPECT_EQ(Back(c.units, &unpaired), c.name);
        EXPECT_FALSE(unpaired) << c.name;
    }
}

// Bytes that are not UTF-8 name no file: each is refused with EILSEQ,
// never turned into some other name.
TEST(Utf16, BytesThatAreNotUtf8AreRefused)
{
    for (const std::string bad : {
             "\x80.bsp",               // a continuation byte alone
             "a\xff",                  // a byte no sequence starts with
             "\xc0\xaf", "\xc1\xbf",   // overlong two-byte forms
             "\xe0\x9f\xbf",           // an overlong three-byte form
             "\xf0\x8f\xbf\xbf",       // an overlong four-byte form
             "\xed\xa0\x80",           // a high surrogate's code
             "\xed\xbf\xbf",           // a low surrogate's code
             "\xf4\x90\x80\x80",       // past U+10FFFF
             "\xf5\x80\x80\x80",       // a lead byte past U+10FFFF
             "\xce",                   // cut short by the end
             "\xe5\x9c.bsp",           // cut short by an ASCII byte
             "\xf0\x9f\x98",           // a four-byte form cut short
         }) {
        Converted got = Convert(bad);
        EXPECT_EQ(got.error, EILSEQ) << testing::PrintToString(bad);
    }
}

// The room for units and the NUL, on each side of its end, for names of
// one, two and three bytes a unit and for a pair.
TEST(Utf16, RoomForTheNameAndItsNul)
{
    const struct {
        std::string name;
        size_t units;
    } cases[] = {
        {"abc", 3}, {"\xce\xa9\xce\xa9", 2}, {"\xe5\x9c\xb0", 1}, {"a\xf0\x9f\x98\x80", 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Convert(c.name, c.units + 1).units.size(), c.units) << c.name;
        EXPECT_EQ(Convert(c.name, c.units).error, ENAMETOOLONG) << c.name;
    }
    EXPECT_EQ(Convert("", 1).error, 0);
    EXPECT_EQ(Convert("", 0).error, ENAMETOOLONG);
}

// A listing's name with an unpaired surrogate, which no UTF-8 name holds:
// written in the three-byte form of the surrogate's value, said to be
// unpaired, and refused as a name, so that it reaches no other file.
TEST(Utf16, UnpairedSurrogatesAreKeptButNameNoFile)
{
    const struct {
        Units units;
        std::string text;
    } cases[] = {
        {{'a', 0xd800, '.'}, "a\xed\xa0\x80."},           // a high one before an ASCII unit
        {{0xdc00, 'b'}, "\xed\xb0\x80" "b"},               // a low one first
        {{'c', 0xdbff}, "c\xed\xaf\xbf"},                  // a high one at the end
        {{0xdfff, 0xd800}, "\xed\xbf\xbf\xed\xa0\x80"},    // low then high: no pair
        {{0xd83d, 0xd83d, 0xde00}, "\xed\xa0\xbd\xf0\x9f\x98\x80"},  // a high one, then a pair
    };
    for (const auto &c : cases) {
        bool unpaired = false;
        EXPECT_EQ(Back(c.units, &unpaired), c.text);
        EXPECT_TRUE(unpaired);
        EXPECT_EQ(Convert(c.text).error, EILSEQ) << testing::PrintToString(c.text);
        EXPECT_EQ(Back(c.units, nullptr), c.text) << "without a flag to set";
    }
}

}  // namespace
