// Unit tests of the scan's escaping: the quoted names and escaped messages
// of its failure lines, UTF-8 validation, JSON strings and CSV fields.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#if LUMPSTAT_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

#include "escape.h"

using namespace std::string_literals;

namespace {

std::string Quoted(const std::string &s)
{
    std::string out;
    AppendQuotedName(out, s.data(), s.size());
    return out;
}
std::string Message(const std::string &s)
{
    std::string out;
    AppendEscapedMessage(out, s.data(), s.size());
    return out;
}
std::string Json(const std::string &s)
{
    std::string out;
    AppendJSONString(out, s.data(), s.size());
    return out;
}
std::string Csv(const std::string &s)
{
    std::string out;
    AppendCSVField(out, s.data(), s.size());
    return out;
}
bool Valid(const std::string &s) { return ValidUTF8(s.data(), s.size()); }

// Every byte below 0x20 and 0x7f is escaped in a failure line, so that no
// name can break it; bytes of 0x80 and more pass as they are.
TEST(Escape, FailureLineNamesAndMessages)
{
    struct {
        std::string in, quoted, message;
    } cases[] = {
        {"", "\"\"", ""},
        {"maps/a b.bsp", "\"maps/a b.bsp\"", "maps/a b.bsp"},
        {"a\nb", "\"a\\nb\"", "a\\nb"},
        {"\r\t", "\"\\r\\t\"", "\\r\\t"},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
        {"back\\slash", "\"back\\\\slash\"", "back\\slash"},
        {"\x01\x1f\x7f\x20", "\"\\x01\\x1f\\x7f \"", "\\x01\\x1f\\x7f "},
        {"\x1b[31m", "\"\\x1b[31m\"", "\\x1b[31m"},
        {"\0nul"s, "\"\\x00nul\"", "\\x00nul"},
        {"\x80\xff\xc3\xa9", "\"\x80\xff\xc3\xa9\"", "\x80\xff\xc3\xa9"},
        {"\x0b\x0c\x08", "\"\\x0b\\x0c\\x08\"", "\\x0b\\x0c\\x08"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Quoted(c.in), c.quoted) << c.in;
        EXPECT_EQ(Message(c.in), c.message) << c.in;
    }
    // Whatever the bytes, the result holds no control byte at all.
    for (int b = 0; b < 256; b++) {
        std::string one(1, static_cast<char>(b));
        for (const std::string &out : {Quoted(one), Message(one)})
            for (unsigned char c : out)
                EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << b;
    }
}

// RFC 3629: each side of every boundary of the encoding.
TEST(Escape, Utf8Validation)
{
    const std::vector<std::string> valid = {
        "", "ascii", "\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
        "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "caf\xc3\xa9", "\0"s,
    };
    const std::vector<std::string> invalid = {
        "\x80",             // a continuation byte alone
        "\xbf",             //
        "\xc0\x80",         // overlong forms
        "\xc1\xbf",         //
        "\xe0\x9f\xbf",     //
        "\xf0\x8f\xbf\xbf", //
        "\xed\xa0\x80",     // surrogates
        "\xed\xbf\xbf",     //
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\xf5\x80\x80\x80", //
        "\xf8\x88\x80\x80\x80", "\xfe", "\xff",
        "\xc3",             // cut short
        "\xe2\x82",         //
        "\xf0\x9f\x98",     //
        "\xc3(",            // a lead byte before a byte that does not continue it
        "a\xe2\x82z",       //
    };
    for (const std::string &s : valid)
        EXPECT_TRUE(Valid(s)) << testing::PrintToString(s);
    for (const std::string &s : invalid)
        EXPECT_FALSE(Valid(s)) << testing::PrintToString(s);
}

TEST(Escape, JsonStrings)
{
    const std::string fffd = "\xef\xbf\xbd";
    struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"\0"s, "\"\\u0000\""},
        {"\x7f/", "\"\x7f/\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"\xff", "\"" + fffd + "\""},
        {"a\xc3(b", "\"a" + fffd + "(b\""},
        {"\xc0\x80", "\"" + fffd + fffd + "\""},
        {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"\xe2\x82", "\"" + fffd + fffd + "\""},
    };
    for (auto &c : cases)
        EXPECT_EQ(Json(c.in), c.out) << testing::PrintToString(c.in);
}

// A JSON parser that refuses strings that are not UTF-8 reads every
// string the scan writes, and gives back the bytes themselves whenever
// they were UTF-8; it also agrees with ValidUTF8 about which ones are.
TEST(Escape, JsonStringsReadBackWithAParser)
{
#if !LUMPSTAT_HAVE_JSON
    GTEST_SKIP() << "built without nlohmann/json (Debian package nlohmann-json3-dev)";
#else
    uint32_t x = 12345;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    // Bytes drawn mostly from the edges of the encoding.
    const unsigned char pool[] = {0x00, 0x01, 0x1f, 0x20, '"', '\\', 'a', 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                  0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int i = 0; i < 20000; i++) {
        std::string s;
        for (uint32_t n = next() % 8; n > 0; n--)
            s += static_cast<char>(pool[next() % sizeof pool]);
        std::string out = Json(s);
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(out)) << testing::PrintToString(s) << " -> " << out;
        ASSERT_TRUE(j.is_string());
        // The bytes with no character that JSON escapes, as a raw JSON
        // string: the parser's own check of UTF-8.
        std::string raw;
        for (unsigned char c : s)
            if (c >= 0x20 && c != '"' && c != '\\')
                raw += static_cast<char>(c);
        bool parserValid = nlohmann::json::accept("\"" + raw + "\"");
        bool rawValid = Valid(raw);
        EXPECT_EQ(rawValid, parserValid) << testing::PrintToString(raw);
        if (Valid(s)) {
            EXPECT_EQ(j.get<std::string>(), s) << testing::PrintToString(s);
        }
    }
#endif
}

// A field is quoted, with its quotes doubled, exactly when it holds a
// comma, a quote, a CR or an LF; every other byte is as it is.
TEST(Escape, CsvFields)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {" spaced \t", " spaced \t"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"a\rb", "\"a\rb\""},
        {"a\nb", "\"a\nb\""},
        {"\xff\x01'", "\xff\x01'"},
    };
    for (auto &c : cases)
        EXPECT_EQ(Csv(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Escape, HexAndIntegers)
{
    std::string hex;
    AppendHex(hex, "\x00\x0f\xf0\xff a"s.data(), 6);
    EXPECT_EQ(hex, "000ff0ff2061");
    for (long long v : {0LL, 7LL, -1LL, 2147483647LL, -2147483648LL, LLONG_MAX, LLONG_MIN}) {
        std::string out = "x";
        AppendInt(out, v);
        EXPECT_EQ(out, "x" + std::to_string(v));
    }
}

}  // namespace
