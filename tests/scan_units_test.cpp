// Unit tests of the scan's escaping (the quoted names and escaped messages
// of its failure lines, UTF-8 validation, JSON strings and CSV fields), its
// decimal writer, and its table of failure kinds against the library's
// sources and the manual page.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if LUMPSTAT_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

#include "contenthash.h"
#include "decimal.h"
#include "escape.h"
#include "kind.h"
#include "support/kinds.h"
#include "support/bspfixture.h"
#include "support/process.h"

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
// name can break it, and so is every C1 control (below); other bytes of
// 0x80 and more pass as they are.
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
        {"\x80\xff\xc3\xa9", "\"\\x80\xff\xc3\xa9\"", "\\x80\xff\xc3\xa9"},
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

// The C1 controls, U+0080 to U+009F, which a terminal obeys as it does
// ESC: as UTF-8 (C2 80 to C2 9F) each byte of the sequence is escaped; a
// byte 0x80 to 0x9F outside any valid sequence (8-bit terminals read it as
// the control itself) is escaped; every other byte from 0x80 up, valid or
// not, passes as it is. Each boundary from both sides, truncated sequences
// and overlong forms.
TEST(Escape, C1ControlsOnFailureLines)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"\x7f", "\\x7f"},                              // DEL, below 0x80
        {"\xc2\x80", "\\xc2\\x80"},                     // U+0080, the first C1 control
        {"\xc2\x9b" "31mRED", "\\xc2\\x9b" "31mRED"},     // U+009B, CSI
        {"\xc2\x9f", "\\xc2\\x9f"},                     // U+009F, the last
        {"\xc2\xa0", "\xc2\xa0"},                         // U+00A0, no control
        {"\xc2\x7f", "\xc2\\x7f"},                       // C2 then ASCII: not a sequence
        {"\x80", "\\x80"},                              // lone continuation bytes
        {"\x9b" "2J", "\\x9b" "2J"},
        {"\x9f", "\\x9f"},
        {"\xa0", "\xa0"},                                 // lone, above the C1 range
        {"\xff\xfe", "\xff\xfe"},
        {"\xc2", "\xc2"},                                 // truncated: C2 at the end
        {"a\xc2", "a\xc2"},
        {"\xe2\x80", "\xe2\\x80"},                       // truncated three-byte sequence
        {"\xe2\x80\x9b", "\xe2\x80\x9b"},                 // U+201B: 9B inside a valid sequence
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // U+1F600
        {"\xf0\x9f\x98", "\xf0\\x9f\\x98"},              // truncated four-byte sequence
        {"\xc1\x9b", "\xc1\\x9b"},                       // overlong form of U+005B
        {"\xc0\x80", "\xc0\\x80"},                       // overlong NUL
        {"\xe0\x82\x9b", "\xe0\\x82\\x9b"},              // overlong form of U+009B
        {"\xed\xa0\x80", "\xed\xa0\\x80"},               // a surrogate
        {"\xc2\xc2\x9b", "\xc2\\xc2\\x9b"},              // a lead byte, then U+009B
        {"\xc3\xa9", "\xc3\xa9"},                         // U+00E9 as it is
    };
    for (auto &c : cases) {
        EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << testing::PrintToString(c.in);
        EXPECT_EQ(Message(c.in), c.out) << testing::PrintToString(c.in);
    }
    // Whatever two bytes, nothing a terminal takes for a C1 control is left:
    // no byte 0x80 to 0x9F outside a valid sequence, no C2 80 to C2 9F.
    for (int a = 0x80; a < 256; a++)
        for (int b = 0; b < 256; b++) {
            const std::string in = {static_cast<char>(a), static_cast<char>(b)};
            for (const std::string &out : {Quoted(in), Message(in)}) {
                for (size_t i = 0; i < out.size(); i++) {
                    auto c = static_cast<unsigned char>(out[i]);
                    if (c < 0x80 || c > 0x9f)
                        continue;
                    auto before = static_cast<unsigned char>(i > 0 ? out[i - 1] : 0);
                    EXPECT_TRUE(Valid(out.substr(i > 0 ? i - 1 : i, 2)) && before != 0xc2 && before >= 0xc0)
                        << "bytes " << a << " " << b;
                }
            }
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
        // The C1 controls as \u escapes, from the first to the last; the
        // characters on each side of them as they are.
        {"\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},
        {"a\xc2\x9b[31mb", "\"a\\u009b[31mb\""},
        {"\xc2\xa0\xc2\x7f\xc2", "\"\xc2\xa0" + fffd + "\x7f" + fffd + "\""},
        {"\xdf\xbf\xc3\x80", "\"\xdf\xbf\xc3\x80\""},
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

// The shared decimal writer, two digits a step: each side of every power of
// ten, where the count of digits and the last lone digit change, and the
// ends of the 64-bit range.
// The content hash of every length from 0 to 256 (XXH3 has paths of its own
// for 0 to 16, 17 to 128, 129 to 240 and above) and of a few large ones,
// against what xxhsum -H2 prints for the same bytes in a file.
TEST(ContentHash, AsXxhsumPrintsIt)
{
    if (!ContentHashBuilt())
        GTEST_SKIP() << "built without xxHash (Debian package libxxhash-dev)";
    ScratchDir dir;
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 256; n++)
        sizes.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 65536u + 7u, (3u << 20) + 1u})
        sizes.push_back(n);
    std::vector<std::string> args = {"-H2"}, hashes;
    for (size_t n : sizes) {
        Bytes b = PatternBytes(n, static_cast<uint32_t>(n) + 1);
        WriteBytes(dir / ("h" + std::to_string(n)), b);
        args.push_back("h" + std::to_string(n));
        std::string hash;
        AppendContentHash(hash, b.empty() ? nullptr : b.data(), b.size());
        hashes.push_back(hash + "  h" + std::to_string(n) + "\n");
    }
    Outcome o = RunProgram("/bin/sh", {"-c", "command -v xxhsum >/dev/null || exit 77; exec xxhsum \"$@\"", "sh"}, dir.path);
    if (o.status == 77)
        GTEST_SKIP() << "xxhsum is not installed (Debian package xxhash)";
    args.insert(args.begin(), {"-c", "exec xxhsum \"$@\"", "sh"});
    o = RunProgram("/bin/sh", args, dir.path);
    ASSERT_EQ(o.status, 0) << o.err;
    std::string want;
    for (const std::string &h : hashes)
        want += h;
    EXPECT_EQ(o.out, want);
}

TEST(Decimal, EverySideOfEachPowerOfTen)
{
    std::vector<int64_t> values = {0, 1, 9, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1};
    for (int64_t p = 10; p <= LLONG_MAX / 10; p *= 10)
        for (int64_t v : {p - 1, p, p + 1})
            values.insert(values.end(), {v, -v});
    values.push_back(1000000000000000000LL - 1);
    values.push_back(1000000000000000000LL);
    for (int64_t v : values) {
        char buffer[24];
        memset(buffer, '#', sizeof buffer);
        char *end = PutDecimal(buffer, v);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(end - buffer)), std::to_string(v));
        EXPECT_EQ(*end, '#') << v << ": written past its end";
        EXPECT_EQ(DecimalDigits(DecimalMagnitude(v)), static_cast<int>(std::to_string(DecimalMagnitude(v)).size())) << v;
    }
    EXPECT_EQ(DecimalDigits(UINT64_MAX), 20);
    EXPECT_EQ(DecimalDigits(10000000000000000000ULL), 20);
    EXPECT_EQ(DecimalDigits(9999999999999999999ULL), 19);
    char buffer[21] = {};
    PutDigits(buffer, UINT64_MAX, 20);
    EXPECT_STREQ(buffer, "18446744073709551615");
}

// ---- Failure kinds ------------------------------------------------------------

const std::string kSource = LUMPSTAT_SOURCE_DIR;

// The format with each %s as text and each %i or %llu as number.
std::string Fill(const std::string &format, const std::string &text, const std::string &number)
{
    std::string out;
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') {
            out += format[i];
        } else if (format.compare(i + 1, 3, "llu") == 0) {
            out += number;
            i += 3;
        } else {
            out += format[i + 1] == 's' ? text : number;
            i++;
        }
    }
    return out;
}

// The scan's table, each row's format with every directive as "%".
std::vector<std::pair<std::string, std::string>> CodeRows()
{
    std::vector<std::pair<std::string, std::string>> rows;
    const char *format, *kind;
    for (size_t i = 0; LoadFailureRow(i, &format, &kind); i++)
        rows.emplace_back(Fill(format, "%", "%"), kind);
    return rows;
}

// The format literal of each Error call in text.
std::vector<std::string> ErrorFormats(const std::string &text)
{
    std::vector<std::string> formats;
    const std::string call = "Error(\"";
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at)) {
        at += call.size();
        std::string literal;
        for (; at < text.size() && text[at] != '"'; at++) {
            if (text[at] == '\\')
                literal += text[at++];
            literal += text[at];
        }
        formats.push_back(literal);
    }
    return formats;
}

std::string Kind(const std::string &message)
{
    return LoadFailureKind(message.data(), message.size());
}

// Every message format the library's loaders can give (each Error call in
// the core helpers, the platform file and the BSP module) is a row of the
// scan's table, in the form a load gives it: so a new message cannot come
// without a kind.
TEST(Kinds, EveryMessageOfTheLoadersHasARow)
{
    std::vector<std::string> sources = {kSource + "/cmdlib/core.cpp", kSource + "/cmdlib/platform.cpp"};
    for (const auto &e : std::filesystem::directory_iterator(kSource + "/bspfile"))
        if (e.path().extension() == ".cpp")
            sources.push_back(e.path().string());
    // The writer's, which no load gives.
    const std::vector<std::string> notALoad = {"File write failure"};
    std::vector<std::pair<std::string, std::string>> rows = CodeRows();
    size_t seen = 0;
    for (const std::string &source : sources) {
        std::ifstream in(source);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty()) << source;
        for (std::string format : ErrorFormats(text)) {
            seen++;
            if (std::find(notALoad.begin(), notALoad.end(), format) != notALoad.end())
                continue;
            // A load names itself where the format takes its caller's name;
            // the other names and numbers as a load might give them.
            if (format.rfind("%s: ", 0) == 0)
                format = "LoadBSPFile: " + format.substr(4);
            std::string message = Fill(format, "maps/a.bsp", "12");
            EXPECT_GE(FindLoadFailureRow(message.data(), message.size()), 0)
                << source << ": \"" << format << "\" has no kind";
        }
    }
    EXPECT_GE(seen, 18u) << "the pattern no longer finds the library's messages";
}

// The manual page's table holds the scan's rows, each with the same kind,
// and beside them only the messages of the walk, the workers and the deep
// check, which their callers give a kind; each kind word is one of the
// fifteen, and each of them has a row.
TEST(Kinds, ManualPageHoldsTheTable)
{
    std::vector<KindRow> page = ReadKindTable(kSource + "/doc/lumpstat-scan.1");
    std::vector<std::pair<std::string, std::string>> rows = CodeRows();
    const std::vector<std::string> byCaller = {"folder", "name", "worker", "reference", "archive"};
    auto givenByCaller = [&](const KindRow &r) {
        return std::find(byCaller.begin(), byCaller.end(), r.kind) != byCaller.end();
    };
    for (const auto &row : rows) {
        const std::string &form = row.first, &kind = row.second;
        auto at = std::find_if(page.begin(), page.end(),
                               [&](const KindRow &r) { return FormOf(r) == form && !givenByCaller(r); });
        ASSERT_NE(at, page.end()) << "the manual page has no row \"" << form << "\"";
        EXPECT_EQ(at->kind, kind) << form;
    }
    for (const KindRow &r : page) {
        bool inCode = std::any_of(rows.begin(), rows.end(), [&](auto &c) { return c.first == FormOf(r); });
        // A folder's "Error opening" has the text of a map's.
        EXPECT_TRUE(inCode || givenByCaller(r)) << "the manual page's row \"" << FormOf(r) << "\" (" << r.kind << ")";
        EXPECT_NE(std::find(kFailureKinds.begin(), kFailureKinds.end(), r.kind), kFailureKinds.end()) << r.kind;
    }
    for (const std::string &kind : kFailureKinds)
        EXPECT_TRUE(std::any_of(page.begin(), page.end(), [&](const KindRow &r) { return r.kind == kind; })) << kind;
}

// Each row's message, made from the page's form with plain values, gets the
// row's kind, and only that row's form holds it.
TEST(Kinds, EachFormOfThePageGetsItsKind)
{
    std::vector<KindRow> page = ReadKindTable(kSource + "/doc/lumpstat-scan.1");
    const std::string path = "maps/e1 m1.bsp";
    for (const KindRow &r : page) {
        std::string message;
        for (const FormPart &p : r.parts) {
            if (!p.varies)
                message += p.text;
            else if (p.text == "file" || p.text == "folder")
                message += path;
            else if (p.text == "lump")
                message += "planes";
            else if (p.text == "n" || p.text == "m" || p.text == "index")
                message += "12";
            else
                message += "Permission denied";
        }
        bool folder = message.find(path) != std::string::npos && r.kind == "folder";
        EXPECT_EQ(RowsOf(page, message, path, folder).size(), 1u) << message;
        if (r.kind != "folder" && r.kind != "name" && r.kind != "worker" && r.kind != "reference" &&
            r.kind != "archive") {
            EXPECT_EQ(Kind(message), r.kind) << message;
        }
    }
}

// Names that read like other messages: the fixed text after the name
// decides, never a message-like name before it.
TEST(Kinds, NamesThatReadLikeMessages)
{
    const struct {
        std::string message, kind;
    } cases[] = {
        {"Error opening maps/a.bsp: No such file or directory", "open"},
        {"Error opening x: y is version 30, not 28 or 29", "version"},
        {"Error opening x: y is version 30, not 28", "version"},
        {"Error opening LoadFile: x is not a regular file: Permission denied", "open"},
        {"LoadFile: a is version 3, not 4 is not a regular file", "not-regular"},
        {"LoadBSPFile: a lump of b lies outside the file is 123 bytes, too short for a BSP header", "too-short"},
        {"LoadBSPFile: odd lump size is version -7, not 28 or 29", "version"},
        {"LoadFile: big.bsp is too large (2147483648 bytes, at most 2147483647)", "too-large"},
        {"LoadBSPFile: planes lump of m is too large (163860 bytes, at most 163840)", "lump-bounds"},
        {"LoadBSPFile: planes lump of m has a negative length (-40)", "lump-bounds"},
        {"LoadBSPFile: planes lump of m has a negative length (x)", "open"},
        {"LoadFile: Couldn't malloc 2147483647 bytes", "memory"},
        {"LoadFile: Couldn't malloc -1 bytes", "memory"},
        {"LoadBSPFile: textures lump of a, b.bsp is too short for its texture count", "textures"},
        {"LoadBSPFile: texture directory of t lists 3 textures, more than its lump holds", "textures"},
        {"x.bsp is version 30, not 2x", "open"},  // no row: the fallback
        {"File read failure", "read"},
        {"File read failure ", "open"},
        {"", "open"},
        {"GetLumpSize: odd lump size", "lump-size"},
    };
    for (auto &c : cases)
        EXPECT_EQ(Kind(c.message), c.kind) << c.message;
}

}  // namespace
