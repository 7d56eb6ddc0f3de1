// End-to-end tests of names beyond ASCII, above all on Windows, where the C
// runtime's own calls take names in the ANSI code page: a name in Greek,
// CJK or emoji is its own file (two names that differ only in a character
// that code page lacks are two files, each with its own report), as an
// argument, in a list and in a walk of a folder that has such a name too,
// and is written in UTF-8 as given, by every edition and in every format
// of the scan, on a terminal too. A name that is not UTF-8 names no file
// there.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/process.h"
#include "support/scan.h"

using namespace std::string_literals;

namespace {

// Wine takes the command line and the names on disk in the character set
// of the locale: UTF-8 for these runs, whatever the tests started with.
void Utf8Locale()
{
    setenv("LC_ALL", "C.UTF-8", 1);
}

const std::string kOmega = "\xce\xa9mega.bsp";         // U+03A9 GREEK CAPITAL LETTER OMEGA
const std::string kLatin = "Omega.bsp";                 // what the code page makes of it
const std::string kCjk = "\xe5\x9c\xb0\xe5\x9b\xb3.bsp";  // two CJK ideographs
const std::string kEmoji = "\xf0\x9f\x98\x80.bsp";      // U+1F600, a pair of surrogates in UTF-16
const std::string kFolder = "\xce\xa9\xce\xb4 \xe5\x9c\xb0 \xf0\x9f\x98\x80";  // Greek, CJK and emoji

// A second map, whose report differs from the small map's.
const MapCounts kOther = [] {
    MapCounts c = SmallMapCounts();
    c.planes = 3;
    c.edges = 7;
    return c;
}();

Bytes Other()
{
    return MapWithCounts(kOther, 7).Build();
}

struct Named {
    std::string name;
    Bytes bytes;
    std::string report;
};

// The maps of every case: the Greek name and the name the code page would
// make of it hold different maps, as do the CJK and the emoji names.
std::vector<Named> Maps(const std::string &folder)
{
    const std::string at = folder.empty() ? "" : folder + "/";
    return {
        {at + kLatin, Other(), ExpectedReport(kOther)},
        {at + kOmega, Small(), kSmallReport},
        {at + kCjk, Small(), kSmallReport},
        {at + kEmoji, Other(), ExpectedReport(kOther)},
    };
}

void Make(const ScratchDir &dir, const std::vector<Named> &maps)
{
    for (const Named &m : maps) {
        std::filesystem::create_directories(std::filesystem::path(dir / m.name).parent_path());
        WriteBytes(dir / m.name, m.bytes);
    }
}

std::string Quoted(const std::string &s)
{
    return testing::PrintToString(s);
}

// Each name as an argument is opened as given, and printed as given, by
// every edition: the file of that name and no other, whether its folder's
// name is ASCII or not, with the extension defaulted after a name beyond
// ASCII as after any other.
TEST(Names, EachEditionOpensAndPrintsEachNameAsGiven)
{
    Utf8Locale();
    ScratchDir dir;
    std::vector<Named> maps = Maps("");
    std::vector<Named> inFolder = Maps(kFolder);
    maps.insert(maps.end(), inFolder.begin(), inFolder.end());
    Make(dir, maps);
    for (Edition e : {REF, E10, E11}) {
        std::vector<std::string> args;
        std::string want = Banner(e);
        for (const Named &m : maps) {
            // Half the names without their extension, to be defaulted.
            bool bare = args.size() % 2 == 1;
            args.push_back(bare ? m.name.substr(0, m.name.size() - 4) : m.name);
            want += Framed(m.name, m.report, e == E11 ? Warn(m.name, 28, 29) : "");
        }
        ExpectRun(RunProgram(ProgramOf(e), args, dir.path, Wrapper()), want, 0, ProgramOf(e));
    }
}

// With only the name the code page makes of a Greek one on disk, the Greek
// name is a file that is not there: never the other file's report.
TEST(Names, NameOutsideTheCodePageIsNeverAnotherFile)
{
    Utf8Locale();
    ScratchDir dir;
    std::filesystem::create_directory(dir / "Omega");
    WriteBytes(dir / kLatin, Small());
    WriteBytes(dir / "Omega/a.bsp", Small());
    const std::string greekFolder = "\xce\xa9mega/a.bsp";
    const std::string missing = ": "s + strerror(ENOENT);
    for (Edition e : {REF, E10, E11}) {
        for (const std::string &name : {kOmega, greekFolder}) {
            ExpectRun(RunProgram(ProgramOf(e), {name}, dir.path, Wrapper()),
                      Banner(e) + Failed(name, "Error opening " + name + missing), 1, ProgramOf(e) + " "s + name);
        }
    }
    for (const std::string &name : {kOmega, greekFolder}) {
        Outcome o = RunScan({"--format=jsonl", name}, dir.path);
        EXPECT_EQ(o.out, JsonFailed(name, "Error opening " + name + missing, "open")) << name;
        EXPECT_EQ(o.err, ErrLine(name, "Error opening " + name + missing)) << name;
        EXPECT_EQ(o.status, 1) << name;
    }
}

// The name buffer's 1024 bytes hold the name in UTF-8 with its defaulted
// extension and NUL, on every host: a name of Greek letters that takes
// 1023 bytes with ".bsp" is printed whole and opened (here it is too long
// for any file system to hold, so the open fails), one of 1024 bytes (but
// 512 UTF-16 units) is too long.
TEST(Names, TheNameBufferHoldsUtf8Bytes)
{
    Utf8Locale();
    ScratchDir dir;
    std::string fits;
    for (int i = 0; i < 509; i++)
        fits += "\xce\xa9";
    fits += "a";  // 1019 bytes, and ".bsp"
    const std::string opened = kSep + fits + ".bsp\n" + kErr + "Error opening " + fits + ".bsp: ";
    for (Edition e : {REF, E10, E11}) {
        Outcome o = RunProgram(ProgramOf(e), {fits}, dir.path, Wrapper());
        EXPECT_EQ(o.out.compare(0, Banner(e).size() + opened.size(), Banner(e) + opened), 0) << ProgramOf(e) << "\n"
                                                                                           << o.out;
        EXPECT_EQ(o.status, 1) << ProgramOf(e);
        ExpectRun(RunProgram(ProgramOf(e), {fits + "b"}, dir.path, Wrapper()),
                  Banner(e) + kSep + kErr + "File name too long: 1024 bytes with its extension, at most 1023\n", 1,
                  ProgramOf(e));
    }
}

// The records of the maps in each format, in the order given.
std::string Records(const std::string &format, const std::vector<Named> &maps)
{
    std::string out = format == "csv" ? kCsvHeader : "";
    for (const Named &m : maps) {
        if (format == "report")
            out += ReportRecord(m.name, m.report);
        else if (format == "jsonl")
            out += JsonRecord(m.name, m.bytes);
        else
            out += CsvRecord(m.name, m.bytes);
    }
    return out;
}

// The scan reads each name as given, from the command line, from a list
// (itself a file of a Greek name) and from the listing of a folder whose own name is Greek, CJK and emoji,
// and writes it in UTF-8 in every format: each map with its own numbers,
// the walk in the byte order of the UTF-8 names, which --exclude matches.
TEST(Names, ScanReadsEachNameFromEverySourceInEveryFormat)
{
    Utf8Locale();
    ScratchDir dir;
    std::vector<Named> maps = Maps(kFolder);
    const std::string deeper = kFolder + "/\xce\xa9sub/" + kOmega;  // a Greek folder inside
    maps.insert(maps.begin() + 2, Named{deeper, Small(), kSmallReport});
    Make(dir, maps);
    std::string list;
    std::vector<std::string> names;
    for (const Named &m : maps) {
        names.push_back(m.name);
        list += m.name + '\0';
    }
    const std::string listName = "\xce\xbb\xce\xaf\xcf\x83\xcf\x84\xce\xb1";  // "list" in Greek letters
    WriteBytes(dir / listName, Bytes(list.begin(), list.end()));
    for (const std::string format : {"report", "jsonl", "csv"}) {
        const std::string want = Records(format, maps);
        std::vector<std::string> named = names;
        named.insert(named.begin(), "--format=" + format);
        const struct {
            const char *how;
            std::vector<std::string> args;
        } runs[] = {
            {"named", named},
            {"listed", {"--format=" + format, "--files0-from=" + listName}},
            {"walked", {"--format=" + format, kFolder}},
            {"walked from a list", {"--format=" + format, "--files0-from=-"}},
        };
        for (const auto &run : runs) {
            Outcome o = std::string(run.how) == "walked from a list"
                            ? RunScanShell("printf '%s\\0' \"$1\" | $P \"$2\" \"$3\"",
                                           {kFolder, run.args[0], run.args[1]}, dir.path)
                            : RunScan(run.args, dir.path);
            ExpectRun(o, want, 0, format + ", " + run.how);
        }
        // A pattern beyond ASCII leaves out the entries it names, and only
        // those: the Greek map and folder, not the Latin map.
        std::vector<Named> kept = maps;
        kept.erase(kept.begin() + 1, kept.begin() + 3);
        ExpectRun(RunScan({"--format=" + format, "--exclude=\xce\xa9*", kFolder}, dir.path), Records(format, kept),
                  0, format + ", excluded");
    }
}

// A name in a list that is not UTF-8 (here the three-byte form of a lone
// surrogate, as a Windows listing's unpaired surrogate is written) is a
// file's name on POSIX hosts, where names are bytes, and on Windows names
// no file: a failure record of kind open with its bytes in path_hex, even
// though a file of those bytes is on the disk.
TEST(Names, NameThatIsNotUtf8NamesNoFileOnWindows)
{
    Utf8Locale();
    ScratchDir dir;
    const std::string lone = "lone\xed\xa0\x80.bsp";
    const std::string lossy = "lone\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.bsp";
    const std::string shown = "lone\xed\xa0\\x80.bsp";  // 0x80 alone is a C1 control on standard error
    const std::string hex = "6c6f6e65eda0802e627370";
    WriteBytes(dir / lone, Small());
    WriteBytes(dir / "list", Bytes(lone.begin(), lone.end()));
    const std::string reason = strerror(EILSEQ);
    const std::string message = "Error opening " + lone + ": " + reason;
    std::string messageHex;
    for (unsigned char c : message) {
        const char digits[] = "0123456789abcdef";
        messageHex += digits[c >> 4];
        messageHex += digits[c & 15];
    }
    const struct {
        const char *format;
        std::string read;    // where names are bytes
        std::string failed;  // where they are UTF-16
    } formats[] = {
        {"report", ReportRecord(lone), ReportFailed(lone, message)},
        {"jsonl",
         "{\"path\":\"" + lossy + "\",\"path_hex\":\"" + hex + "\"" + JsonRecord("", Small()).substr(10),
         "{\"path\":\"" + lossy + "\",\"path_hex\":\"" + hex + "\",\"error\":\"Error opening " + lossy + ": " + reason +
             "\",\"error_hex\":\"" + messageHex + "\",\"kind\":\"open\"}\n"},
        {"csv", kCsvHeader + CsvRecord(lone, Small(), hex), kCsvHeader + CsvFailed(lone, message, "open", hex, messageHex)},
    };
    for (const auto &f : formats) {
        Outcome o = RunScan({"--format="s + f.format, "--files0-from=list"}, dir.path);
        if (ScanNative()) {
            ExpectRun(o, f.read, 0, f.format);
        } else {
            EXPECT_EQ(o.out, f.failed) << f.format;
            EXPECT_EQ(o.err, "lumpstat-scan: \"" + shown + "\": Error opening " + shown + ": " + reason + "\n")
                << f.format;
            EXPECT_EQ(o.status, 1) << f.format;
        }
    }
}

// What a terminal shows until it has shown each of names and then last
// after them, the other side is gone, or nothing more has come for a
// minute. (Wine's services may hold the terminal open after the run.)
std::string ReadTerminal(int master, const std::vector<std::string> &names, const std::string &last)
{
    std::string shown;
    char buf[4096];
    pollfd p = {master, POLLIN, 0};
    auto complete = [&] {
        size_t at = 0;
        for (const std::string &name : names)
            if ((at = shown.find(name)) == std::string::npos)
                return false;
        return shown.find(last, at) != std::string::npos;
    };
    while (!complete() && poll(&p, 1, 60000 * TimeScale()) == 1) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the program has closed its side
        shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
}

// A terminal shows each name as the user gave it: on Windows the console
// takes UTF-8 while the run writes (its own code page would show the Greek
// letter's two bytes as two other characters). A console may add its own
// control sequences and line ends, so only the names are looked for, and
// only Greek ones: wine's console draws a CJK character or an emoji in
// cells of its own and gives the terminal something else for them.
TEST(Names, TerminalShowsEachName)
{
    Utf8Locale();
    ScratchDir dir;
    const std::string greek = "\xce\xb4\xce\xad\xce\xbb\xcf\x84\xce\xb1";  // "delta" in Greek letters
    std::vector<Named> maps = {
        {greek + "/" + kLatin, Other(), ExpectedReport(kOther)},
        {greek + "/" + kOmega, Small(), kSmallReport},
    };
    Make(dir, maps);
    const std::vector<std::string> names = {maps[0].name, maps[1].name};
    const std::string misread = "\xe2\x95\xac\xe2\x8c\x90";  // the Greek letter's bytes in code page 437
    auto shows = [&](const std::string &program, const std::vector<std::string> &args, int status) {
        int master, terminal;
        ASSERT_TRUE(OpenRawTerminal(master, terminal));
        int pid = StartProgram(program, args, dir.path, Wrapper(), terminal);
        close(terminal);
        std::string shown = ReadTerminal(master, names, kSep.substr(0, kSep.size() - 1));
        EXPECT_EQ(WaitProgram(pid), status) << program;
        close(master);
        for (const std::string &name : names)
            EXPECT_NE(shown.find(name), std::string::npos) << program << " never showed " << Quoted(name) << ":\n"
                                                           << shown;
        EXPECT_EQ(shown.find(misread), std::string::npos) << program << " showed UTF-8 as another code page";
    };
    for (Edition e : {REF, E10, E11})
        shows(ProgramOf(e), names, 0);
    std::vector<std::string> scan = ScanArgs({"--format=report", greek});
    shows(ScanProgram(), scan, 0);
}

}  // namespace
