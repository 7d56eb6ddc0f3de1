// The rest of the tool library: write-side helpers, file names, text scanning.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdlib.h"
#include "support/bspfixture.h"
#include "support/process.h"

namespace {

TEST(SaveFile, CountZeroEmptiesTheFile)
{
    ScratchDir dir;
    WriteBytes(dir / "f", Bytes(100, 1));
    SaveFile((dir / "f").c_str(), "", 0);
    EXPECT_EQ(ReadBytes(dir / "f"), Bytes{});
    SaveFile((dir / "new").c_str(), "", 0);
    EXPECT_TRUE(ReadBytes(dir / "new").empty());
}

TEST(SaveFile, OverALongerFileLeavesExactlyTheNewBytes)
{
    ScratchDir dir;
    WriteBytes(dir / "f", Bytes(1000, 1));
    SaveFile((dir / "f").c_str(), "abc", 3);
    EXPECT_EQ(ReadBytes(dir / "f"), (Bytes{'a', 'b', 'c'}));
}

TEST(SaveFile, OpenFailureUsesTheReadMessage)
{
    Outcome o = RunInChild([] { SaveFile("/nonexistent/dir/out", "x", 1); });
    EXPECT_EQ(o.out, "************ ERROR ************\n"
                     "Error opening /nonexistent/dir/out: No such file or directory\n");
    EXPECT_EQ(o.status, 1);
}

TEST(SaveFile, FullDeviceFailsAtTheFlush)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Small enough to sit in the stream's buffer: only the close can notice.
    Outcome o = RunInChild([] { SaveFile("/dev/full", "abc", 3); });
    EXPECT_EQ(o.out, "************ ERROR ************\nFile write failure\n");
    EXPECT_EQ(o.status, 1);
    Outcome big = RunInChild([] {
        static char block[1 << 20];
        SaveFile("/dev/full", block, sizeof block);
    });
    EXPECT_EQ(big.out, "************ ERROR ************\nFile write failure\n");
    EXPECT_EQ(big.status, 1);
}

// A negative count is refused before any byte moves, and a stream whose
// error flag is already set cannot be closed as a success.
TEST(CheckedIo, NegativeCountsAndAFailedStream)
{
    ScratchDir dir;
    std::string path = dir / "f";
    WriteBytes(path, Bytes(16, 1));
    struct {
        const char *what;
        std::function<void()> body;
        const char *message;
    } cases[] = {
        {"SafeRead", [&] { char b[16]; SafeRead(SafeOpenRead(path.c_str()), b, -1); }, "File read failure"},
        {"SafeWrite", [&] { SafeWrite(SafeOpenWrite(path.c_str()), "x", -1); }, "File write failure"},
        {"SaveFile", [&] { SaveFile(path.c_str(), "x", -1); }, "File write failure"},
        {"SafeClose", [&] {
             FILE *f = SafeOpenWrite(path.c_str());
             (void)fgetc(f);  // reading a write-only stream sets its error flag
             SafeClose(f);
         }, "File write failure"},
    };
    for (auto &c : cases) {
        Outcome o = RunInChild(c.body);
        EXPECT_EQ(o.out, std::string("************ ERROR ************\n") + c.message + "\n") << c.what;
        EXPECT_EQ(o.status, 1) << c.what;
    }
}

// ---- File names ----

struct PathCase {
    const char *in;
    const char *out;
};

using InPlace = void (*)(char *);
using Extract = void (*)(const char *, char *);

// Each case also checks that nothing is written past the result's NUL.
void CheckInPlace(InPlace op, const char *opname, std::initializer_list<PathCase> cases)
{
    for (const PathCase &c : cases) {
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        strcpy(buffer, c.in);
        op(buffer);
        EXPECT_STREQ(buffer, c.out) << opname << "('" << c.in << "')";
        EXPECT_EQ(buffer[strlen(c.in) + 1], '#') << opname << "('" << c.in << "')";
    }
}

void CheckExtract(Extract op, const char *opname, std::initializer_list<PathCase> cases)
{
    for (const PathCase &c : cases) {
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        op(c.in, buffer);
        EXPECT_STREQ(buffer, c.out) << opname << "('" << c.in << "')";
        EXPECT_EQ(buffer[strlen(c.out) + 1], '#') << opname << "('" << c.in << "')";
    }
}

TEST(FileNames, DefaultPath)
{
    struct {
        const char *path, *base, *out;
    } cases[] = {
        {"maps/alpha.bsp", "base/", "base/maps/alpha.bsp"},
        {"/abs/alpha.bsp", "base/", "/abs/alpha.bsp"},
        {"alpha", "base", "basealpha"},
        {"", "base/", "base/"},
        {"x", "", "x"},
    };
    for (auto &c : cases) {
        char buffer[64];
        strcpy(buffer, c.path);
        DefaultPath(buffer, c.base);
        EXPECT_STREQ(buffer, c.out) << c.path << " with " << c.base;
    }
}

// Into a heap block of exactly the result's size (base, path and NUL): the
// sanitizer builds catch any byte written past it.
TEST(FileNames, DefaultPathIntoABufferOfExactlyItsResult)
{
    struct {
        const char *path, *base;
    } cases[] = {{"alpha", "base/"}, {"", "base/"}, {"x", ""}, {"maps/alpha.bsp", "a/b/c/"}};
    for (auto &c : cases) {
        size_t size = strlen(c.base) + strlen(c.path) + 1;
        std::unique_ptr<char[]> buffer(new char[size]);
        memcpy(buffer.get(), c.path, strlen(c.path) + 1);
        DefaultPath(buffer.get(), c.base);
        EXPECT_EQ(std::string(buffer.get(), size), std::string(c.base) + c.path + '\0') << c.path;
    }
}

// Long paths, into a buffer of exactly the result's size and a guard byte.
// The buffer past the path is filled with one byte and the guard holds
// another, which neither the result nor the fill can put there: a copy of
// one byte too many, of the fill or of a NUL, changes it.
TEST(FileNames, DefaultPathHasNoLengthLimit)
{
    std::string path(3000, 'p');
    std::string base(2000, 'b');
    std::vector<char> buffer(path.size() + base.size() + 2, '#');
    buffer.back() = '\x7f';
    strcpy(buffer.data(), path.c_str());
    DefaultPath(buffer.data(), base.c_str());
    EXPECT_EQ(std::string(buffer.data()), base + path);
    EXPECT_EQ(buffer.back(), '\x7f');
}

TEST(FileNames, StripFilename)
{
    CheckInPlace(StripFilename, "StripFilename",
                 {{"a/b/c", "a/b"}, {"a/", "a"}, {"a/b/", "a/b"}, {"abc", ""}, {"/abc", ""},
                  {"x", ""}, {"/", ""}, {"", ""}});
}

TEST(FileNames, StripExtension)
{
    CheckInPlace(StripExtension, "StripExtension",
                 {{"a.b", "a"}, {"a.b.c", "a.b"}, {"dir.x/file", "dir.x/file"}, {".bsp", ".bsp"},
                  {"a/.b", "a/"}, {"a.", "a"}, {"a.b/", "a"}, {"abc", "abc"}, {"", ""}});
    // By design the last character is never taken as a '/': "a.b/" loses
    // ".b/", while a '/' after the dot keeps "dir.x/file" whole.
}

TEST(FileNames, ExtractFilePath)
{
    CheckExtract(ExtractFilePath, "ExtractFilePath",
                 {{"a/b/c", "a/b/"}, {"abc", ""}, {"a/", ""}, {"a/b/", "a/"}, {"/abc", "/"}, {"", ""}});
}

TEST(FileNames, ExtractFileBase)
{
    CheckExtract(ExtractFileBase, "ExtractFileBase",
                 {{"maps/alpha.bsp", "alpha"}, {"a.b.c", "a"}, {"a/.x", ""}, {"a/", "a/"},
                  {"abc", "abc"}, {"", ""}});
}

TEST(FileNames, ExtractFileExtension)
{
    CheckExtract(ExtractFileExtension, "ExtractFileExtension",
                 {{"alpha.bsp", "bsp"}, {"a.b.c", "c"}, {"abc", ""}, {".bsp", "bsp"}, {"a.", ""},
                  {"a..", "."}, {"dir.x/file", "x/file"}, {"", ""}});
    // By design the last dot counts even before a '/': "dir.x/file" gives "x/file".
}

// ---- Text scanning ----

std::vector<std::string> Tokens(const char *text)
{
    std::vector<std::string> out;
    for (const char *p = COM_Parse(text); p; p = COM_Parse(p))
        out.emplace_back(com_token);
    return out;
}

TEST(ComParse, Table)
{
    using V = std::vector<std::string>;
    struct {
        const char *text;
        V tokens;
    } cases[] = {
        {"{ \"class name\" value }", V{"{", "class name", "value", "}"}},
        {"key:value", V{"key", ":", "value"}},
        {"f(x)", V{"f", "(", "x", ")"}},
        {"// comment only\n", V{}},
        {"a//b", V{"a//b"}},
        {"/x", V{"/x"}},
        {"x // c", V{"x"}},
        {"  \t\n ", V{}},
        {"\"\"", V{""}},
        {"a\"b c", V{"a\"b", "c"}},
        {"'q'", V{"'", "q", "'"}},
        {"\"multi\nline\" next", V{"multi\nline", "next"}},
        {"// one\n// two\nword", V{"word"}},
        {"\xc3\xa9t\xc3\xa9 \x7f", V{"\xc3\xa9t\xc3\xa9", "\x7f"}},
        {"longer-word \"ab\" c", V{"longer-word", "ab", "c"}},  // a quoted token after a longer one
    };
    for (auto &c : cases)
        EXPECT_EQ(Tokens(c.text), c.tokens) << "text '" << c.text << "'";
}

TEST(ComParse, EndOfTextSetsEofAndNullKeepsIt)
{
    com_eof = false;
    EXPECT_EQ(COM_Parse("   "), nullptr);
    EXPECT_TRUE(com_eof);
    com_eof = false;
    strcpy(com_token, "stale");
    EXPECT_EQ(COM_Parse(nullptr), nullptr);
    EXPECT_STREQ(com_token, "");
    EXPECT_FALSE(com_eof);
    const char *after = COM_Parse("\"\"");
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(com_token, "");
    EXPECT_FALSE(com_eof);
}

TEST(ComParse, LongTokensAreCutButConsumedWhole)
{
    std::string word(5000, 'w');
    std::string text = word + " next \"" + std::string(3000, 'q') + "\" last";
    const char *p = COM_Parse(text.c_str());
    EXPECT_EQ(std::string(com_token), std::string(1023, 'w'));
    p = COM_Parse(p);
    EXPECT_STREQ(com_token, "next");
    p = COM_Parse(p);
    EXPECT_EQ(std::string(com_token), std::string(1023, 'q'));
    p = COM_Parse(p);
    EXPECT_STREQ(com_token, "last");
    EXPECT_EQ(COM_Parse(p), nullptr);
}

TEST(ComParse, UnclosedQuoteRunsToTheEnd)
{
    com_eof = false;
    std::string text = "\"open to the end";
    const char *p = COM_Parse(text.c_str());
    EXPECT_STREQ(com_token, "open to the end");
    EXPECT_EQ(p, text.c_str() + text.size());
    EXPECT_EQ(COM_Parse(p), nullptr);
    EXPECT_TRUE(com_eof);
}

TEST(Strings, CaseInsensitiveComparison)
{
    struct {
        const char *a, *b;
        int n, result;
    } cases[] = {
        {"ABC", "abc", 99999, 0}, {"abc", "abd", 99999, -1}, {"abd", "abc", 99999, -1},
        {"abcX", "ABCY", 3, 0},   {"abcX", "ABCY", 4, -1},   {"x", "y", 0, 0},
        {"abc", "abcd", -1, -1},  {"abc", "ABC", -5, 0},     {"[", "{", 99999, -1},
        {"\xe9", "\xc9", 99999, -1},
    };
    // By design every difference gives -1, whichever string sorts first.
    for (auto &c : cases)
        EXPECT_EQ(Q_strncasecmp(c.a, c.b, c.n), c.result) << c.a << " " << c.b << " " << c.n;
    EXPECT_EQ(Q_strcasecmp("MiXeD", "mixed"), 0);
    EXPECT_EQ(Q_strcasecmp("abc", "ab"), -1);
}

TEST(Strings, CaseConversion)
{
    char s[] = "Hello, World! \xe9z{}";
    EXPECT_STREQ(strupr(s), "HELLO, WORLD! \xe9Z{}");
    EXPECT_STREQ(strlower(s), "hello, world! \xe9z{}");
    // The ends of each range, and the characters just outside them.
    char edges[] = "`az{@AZ[";
    EXPECT_STREQ(strupr(edges), "`AZ{@AZ[");
    EXPECT_STREQ(strlower(edges), "`az{@az[");
    EXPECT_EQ(Q_strcasecmp("`az{@AZ[", "`AZ{@az["), 0);
    EXPECT_EQ(Q_strcasecmp("@", "`"), -1);
    EXPECT_EQ(Q_strcasecmp("[", "{"), -1);
}

TEST(Arguments, CheckParm)
{
    char a0[] = "prog", a1[] = "-Verbose", a2[] = "file", a3[] = "-verbose";
    char *argv[] = {a0, a1, a2, a3};
    myargc = 4;
    myargv = argv;
    EXPECT_EQ(CheckParm("-verbose"), 1);
    EXPECT_EQ(CheckParm("FILE"), 2);
    EXPECT_EQ(CheckParm("prog"), 0);
    EXPECT_EQ(CheckParm("-quiet"), 0);
    myargc = 2;  // the match is the only argument
    EXPECT_EQ(CheckParm("-VERBOSE"), 1);
    char b0[] = "-x", b1[] = "a", b2[] = "-X";
    char *named[] = {b0, b1, b2};
    myargc = 3;
    myargv = named;
    EXPECT_EQ(CheckParm("-x"), 2);  // the program's own name is never a match
    myargc = 2;
    EXPECT_EQ(CheckParm("-x"), 0);
    myargc = 0;
    myargv = nullptr;
    EXPECT_EQ(CheckParm("-verbose"), 0);
}

TEST(Numbers, Table)
{
    struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"$1F", 31},      {"0x1F", 31},   {"0X1F", 0},          {"-12", -12},
        {"$", 0},         {"0x", 0},      {"  42abc", 42},      {"", 0},
        {"$ffffffff", -1}, {"0x123456789", 0x23456789}, {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN}, {"0", 0}, {"$aBc", 0xabc},
    };
    // By design only a lower-case "0x" is a prefix: "0X1F" parses as decimal 0.
    for (auto &c : cases)
        EXPECT_EQ(ParseNum(c.text), c.value) << c.text;
    EXPECT_EQ(ParseHex(""), 0);
    EXPECT_EQ(ParseHex("7fffffff"), INT32_MAX);
    // The ends of each digit range.
    EXPECT_EQ(ParseHex("09afAF"), 0x09afaf);
    EXPECT_EQ(ParseHex("F0"), 0xf0);
}

TEST(Numbers, BadHexDigitsEndTheRun)
{
    struct {
        const char *text;
        const char *named;
        bool hex;
    } cases[] = {
        {"fg", "fg", true},
        {"$fg", "fg", false},
        {"0x1z", "1z", false},
        {"12 ", "12 ", true},
        {"/", "/", true},  // the characters just outside the digit ranges
        {":", ":", true},
        {"`", "`", true},
        {"g", "g", true},
        {"@", "@", true},
        {"G", "G", true},
    };
    for (auto &c : cases) {
        Outcome o = RunInChild([&] { c.hex ? ParseHex(c.text) : ParseNum(c.text); });
        EXPECT_EQ(o.out, std::string("************ ERROR ************\nBad hex number: ") + c.named + "\n");
        EXPECT_EQ(o.status, 1);
    }
}

}  // namespace
