// End-to-end tests of lumpstat-scan: each case builds its files in a fresh
// scratch directory, runs the scan as a process there and compares the whole
// standard output, the whole standard error and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if LUMPSTAT_HAVE_JSON
#include <nlohmann/json.hpp>
#endif
#if LUMPSTAT_HAVE_LIBCSV
#include <csv.h>
#endif

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/process.h"
#include "support/scan.h"

using namespace std::string_literals;

namespace {

// ---- Fixtures -------------------------------------------------------------------

// A file to make in the scratch directory; a name ending in "/" is a
// directory. Parent directories are made as needed.
struct Entry {
    std::string name;
    // Ignored for a name that ends in "/", since Make goes on to the next entry before it would
    // write them.
    Bytes bytes;
};

// Makes the entries in the order given. A directory that is there already is no error, so a test
// can call this again on the same scratch folder to add files to a tree it made earlier, as the
// csv parser test does with its last name.
void Make(const ScratchDir &dir, const std::vector<Entry> &entries)
{
    for (const Entry &e : entries) {
        std::filesystem::path p = dir / e.name;
        // The test for empty comes first because back() on an empty string is undefined. The
        // branch lets a table ask for a directory with nothing in it, such as "empty/", which no
        // file's parent path would bring about.
        if (!e.name.empty() && e.name.back() == '/') {
            std::filesystem::create_directories(p);
            continue;
        }
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        WriteBytes(p.string(), e.bytes);
    }
}

// One kind of damage the loaders know, with the message each check gives
// (empty when the counting check reports the map, with countReport).
struct Damage {
    const char *what;
    Bytes file;
    // Both take the path as it was given to the scan, because most messages hold it. One damage
    // can so stand as bad.bsp in the table of cases and as maps/g003/x-bad.bsp in a collection,
    // with the right text in each.
    std::function<std::string(const std::string &)> full, count;
    // Read when count returns an empty string: the report text the counting check then prints for
    // the map. It stays empty where that check fails the map as the full load does.
    std::string countReport;
    // Empty where the failure is of the file as a whole, its header or its version; the parser
    // tests then expect no lump in the record.
    std::string lump{};  // the lump the full load's failure concerns
};

// The damaged maps, with what each check says of them. The table of cases sets them between good
// maps, the collections spread them over their folders, and the parser tests find a record's
// damage again by comparing file bytes. A new row must therefore have bytes that no other row and
// no good map of a collection has.
std::vector<Damage> Damages()
{
    // The lambda it returns copies before and after, so the texts outlive this call, though the
    // parameters are references to temporaries of the table below.
    auto msg = [](const std::string &before, const std::string &after) {
        return [=](const std::string &n) { return before + n + after; };
    };
    // For the messages that do not name the file: the path is taken, to fit the field's type, and
    // dropped.
    auto fixed = [](const std::string &m) { return [=](const std::string &) { return m; }; };
    // An empty message stands for "the counting check accepts this map", and countReport then says
    // what it reports.
    auto none = [](const std::string &) { return std::string(); };
    const int32_t planesCapacity = lumpinfo[LUMP_PLANES].capacity;
    // The directory of three textures needs a count word and three offsets, 4 + 3 * 4 = 16 bytes.
    // Cut to 15, the lump still holds its count but is one byte short of the directory that the
    // count announces.
    Bytes overrun = TextureLump(3, 0, 1);
    overrun.resize(15);
    // The models lump is the last in the file: it starts at 6488 and is 128 bytes long, which ends
    // at 6616, the file's size. With one byte gone its end lies past the end of the file, while
    // the header stays as it was.
    Bytes truncated = Small();
    truncated.pop_back();
    // The counting check accepts what it can report from the header's lengths: -40 bytes of
    // 20-byte planes give -2, and a lump past the end of the file is still counted. It does fail a
    // length that is no whole number of records, as 41 is for planes, and a textures lump whose
    // count word cannot be read, because that count stands in the lump and not in the header.
    return {
        {"odd lump", SmallWith(LUMP_PLANES, std::nullopt, 41), fixed("LoadBSPFile: odd lump size"),
         fixed("GetLumpSize: odd lump size"), "", "planes"},
        {"lump outside the file", SmallWith(LUMP_VISDATA, 1 << 30, std::nullopt),
         msg("LoadBSPFile: visdata lump of ", " lies outside the file"), none, kSmallReport, "visdata"},
        {"truncated file", truncated, msg("LoadBSPFile: models lump of ", " lies outside the file"), none,
         kSmallReport, "models"},
        {"negative length", SmallWith(LUMP_PLANES, std::nullopt, -40),
         msg("LoadBSPFile: planes lump of ", " has a negative length (-40)"), none,
         SmallReportWith("   14 planes          280\n", "   -2 planes          -40\n"), "planes"},
        {"too large for the store", SmallWithLump(LUMP_PLANES, Bytes(static_cast<size_t>(planesCapacity) + 20, 0)),
         msg("LoadBSPFile: planes lump of ",
             " is too large (" + std::to_string(planesCapacity + 20) + " bytes, at most " +
                 std::to_string(planesCapacity) + ")"),
         none, SmallReportWith("   14 planes          280\n", " 8193 planes       163860\n"), "planes"},
        {"short header", Bytes(123, 0), msg("LoadBSPFile: ", " is 123 bytes, too short for a BSP header"),
         msg("LoadBSPFile: ", " is 123 bytes, too short for a BSP header"), ""},
        {"empty file", Bytes(), msg("LoadBSPFile: ", " is 0 bytes, too short for a BSP header"),
         msg("LoadBSPFile: ", " is 0 bytes, too short for a BSP header"), ""},
        {"textures lump too short for its count", SmallWith(LUMP_TEXTURES, std::nullopt, 3),
         msg("LoadBSPFile: textures lump of ", " is too short for its texture count"),
         msg("LoadBSPFile: textures lump of ", " is too short for its texture count"), "", "textures"},
        {"texture directory overrun", SmallWithLump(LUMP_TEXTURES, overrun),
         msg("LoadBSPFile: texture directory of ", " lists 3 textures, more than its lump holds"), none,
         SmallReportWith("    3 textures       1216\n", "    3 textures         15\n"), "textures"},
        {"texture count outside the file", SmallWith(LUMP_TEXTURES, 1 << 20, std::nullopt),
         msg("LoadBSPFile: textures lump of ", " lies outside the file"),
         msg("LoadBSPFile: textures lump of ", " lies outside the file"), "", "textures"},
        {"version 30", Small(30), msg("", " is version 30, not 28 or 29"), msg("", " is version 30, not 28 or 29"), ""},
        {"version 0, a header of zeros", Bytes(124, 0), msg("", " is version 0, not 28 or 29"),
         msg("", " is version 0, not 28 or 29"), ""},
    };
}

// Every byte of s in lower-case hex.
std::string Hex(const std::string &s)
{
    std::string h;
    // The bytes are taken as unsigned. A negative char would widen to an int such as ffffffc3, and
    // the two characters that fit in b would then be "ff" instead of "c3".
    for (unsigned char c : s) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

// ---- The table ------------------------------------------------------------------

struct Case {
    // Names the case in a failure's output, through PrintTo and the message on each comparison.
    std::string title;
    std::vector<Entry> files;
    std::vector<std::string> args;
    std::string out;
    // The whole of standard error, so an empty string also asserts that the scan printed no
    // warning.
    std::string err;
    int status;
    bool posixOnly = false;  // symbolic links, FIFOs, names Windows cannot hold
    // Runs after files have been made, in the same scratch folder, for what Make cannot create:
    // links, FIFOs, sockets. It may rely on the folders that files brought about. Left null,
    // nothing more is done.
    std::function<void(const ScratchDir &)> setup = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints a case by its title; without it a
// failed case would be dumped as the raw bytes of the object.
void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

// Good maps of both versions, each damage under both checks, and the version that --expect asks
// for. The good maps around a damaged one show that a failure costs its own record and no other,
// and sets the status to 1.
std::vector<Case> MapCases()
{
    std::vector<Case> cases;
    const std::string zeros = ExpectedReport(MapCounts{});
    // A header and nothing else: a version word and 15 pairs of offset and length, 4 + 15 * 8 =
    // 124 bytes. With the pairs at zero every lump is empty, and both checks report zeros. One
    // byte less is the "short header" of Damages.
    Bytes header29(124, 0);
    PutLong(header29, 0, 29);
    cases.push_back({"version 28 map", {{"a.bsp", Small(28)}}, {"a.bsp"}, ReportRecord("a.bsp"), "", 0});
    cases.push_back({"version 29 map, no warning", {{"a.bsp", Small(29)}}, {"a.bsp"}, ReportRecord("a.bsp"), "", 0});
    for (const char *check : {"--check=full", "--check=count"})
        cases.push_back({std::string("a header alone, ") + check, {{"a.bsp", header29}}, {check, "a.bsp"},
                         ReportRecord("a.bsp", zeros), "", 0});
    cases.push_back({"both versions under --check=count", {{"a.bsp", Small(28)}, {"b.bsp", Small(29)}},
                     {"--check=count", "a.bsp", "b.bsp"}, ReportRecord("a.bsp") + ReportRecord("b.bsp"), "", 0});
    for (const char *check : {"-cfull", "--check=count"})
        for (int32_t want : {28, 29}) {
            // The map whose version is not the one asked for. Wanting 28, that is b.bsp, and the
            // message reads "b.bsp is version 29, not 28", in place of the "not 28 or 29" given
            // where no version is asked for.
            const std::string other = want == 28 ? "b.bsp" : "a.bsp";
            const std::string good = want == 28 ? "a.bsp" : "b.bsp";
            const std::string message = other + " is version " + (want == 28 ? "29" : "28") + ", not " +
                                        std::to_string(want);
            // The failed record stands where the good one would, in the order of the arguments, so
            // the pair is written for 28 and swapped over for 29.
            std::vector<std::string> out = {ReportRecord("a.bsp"), ReportFailed("b.bsp", message)};
            if (want == 29)
                out = {ReportFailed("a.bsp", message), ReportRecord("b.bsp")};
            cases.push_back({std::string("--expect=") + std::to_string(want) + " " + check,
                             {{"a.bsp", Small(28)}, {"b.bsp", Small(29)}},
                             {"--expect=" + std::to_string(want), check, "a.bsp", "b.bsp"}, out[0] + out[1],
                             ErrLine(other, message), 1});
        }
    for (const Damage &d : Damages()) {
        // Two cases for each damage, one per check. The damaged map is the middle one of three, so
        // its record must come between those of its neighbours.
        for (bool count : {false, true}) {
            std::vector<std::string> args = {"good.bsp", "bad.bsp", "last.bsp"};
            if (count)
                args.insert(args.begin(), "--check=count");
            // An empty text can come from the counting check alone. It turns the middle record
            // into countReport, and the expected standard error and status into those of a clean
            // run.
            const std::string m = count ? d.count("bad.bsp") : d.full("bad.bsp");
            const std::string middle = m.empty() ? ReportRecord("bad.bsp", d.countReport) : ReportFailed("bad.bsp", m);
            cases.push_back({std::string(count ? "count: " : "full: ") + d.what + ", and the scan goes on",
                             {{"good.bsp", Small(29)}, {"bad.bsp", d.file}, {"last.bsp", Small(28)}}, args,
                             ReportRecord("good.bsp") + middle + ReportRecord("last.bsp"),
                             m.empty() ? "" : ErrLine("bad.bsp", m), m.empty() ? 0 : 1});
        }
    }
    // The store's capacity from each side.
    const int32_t cap = lumpinfo[LUMP_PLANES].capacity;
    // The largest planes lump that loads: 8192 planes of 20 bytes fill the store's 163840 bytes
    // exactly. The "too large" damage has one plane more, 163860 bytes, so the two cases hold the
    // limit from both sides.
    MapCounts fits = kSmall;
    fits.planes = cap / 20;
    cases.push_back({"full: planes lump filling the store", {{"a.bsp", SmallWithLump(LUMP_PLANES, Bytes(cap, 0))}},
                     {"a.bsp"}, ReportRecord("a.bsp", ExpectedReport(fits)), "", 0});
    return cases;
}

// How names given as arguments become records: files read under the very name given, folders
// walked in byte order, links, and objects that are not regular files. Records and failure lines
// are named by the path as typed, with the walked part added to it.
std::vector<Case> PathCases()
{
    const std::string noFile = ": No such file or directory";
    std::vector<Case> cases;
    // map.bsp exists beside the missing name, so a scan that completed "map" to "map.bsp" would
    // give a good record here and fail the case.
    cases.push_back({"a name is read as named, with no extension added", {{"map.bsp", Small()}, {"alpha.map", Small()}},
                     {"map", "alpha.map"},
                     ReportFailed("map", "Error opening map" + noFile) + ReportRecord("alpha.map"),
                     ErrLine("map", "Error opening map" + noFile), 1});
    cases.push_back({"a missing file between two maps", {{"a.bsp", Small()}, {"c.bsp", Small()}},
                     {"a.bsp", "b.bsp", "c.bsp"},
                     ReportRecord("a.bsp") + ReportFailed("b.bsp", "Error opening b.bsp" + noFile) +
                         ReportRecord("c.bsp"),
                     ErrLine("b.bsp", "Error opening b.bsp" + noFile), 1});
    cases.push_back({"the same map twice", {{"a.bsp", Small()}}, {"a.bsp", "a.bsp"},
                     ReportRecord("a.bsp") + ReportRecord("a.bsp"), "", 0});
    // Entries in byte order (upper case first, bytes of 0x80 and more
    // last), each directory walked at its place, whatever its name.
    std::vector<Entry> tree = {
        {"maps/a.bsp", Small()},      {"maps/B.bsp", Small()},        {"maps/a/b.bsp", Small()},
        {"maps/a-b.bsp", Small()},    {"maps/a0.bsp", Small()},       {"maps/notes.txt", Small()},
        {"maps/z.BSP", Small()},      {"maps/y.Bsp", Small()},        {"maps/sub.bsp/d.bsp", Small()},
        {"maps/sub.bsp/e.txt", Small()}, {"maps/empty/", {}},         {"maps/x.bsp.txt", Small()},
        {"maps/.bsp", Small()},
    };
    // Names are compared within their folder, byte by byte. Folder "a" comes before "a-b.bsp"
    // because it is a prefix of it, then "-" (0x2d), "." (0x2e) and "0" (0x30) order the rest.
    // Sorting whole paths would differ: the "/" (0x2f) of "maps/a/b.bsp" would put it after
    // "maps/a.bsp". The extension counts in either case, and the .txt files have no record.
    const std::vector<std::string> order = {"maps/.bsp",  "maps/B.bsp",  "maps/a/b.bsp", "maps/a-b.bsp",
                                            "maps/a.bsp", "maps/a0.bsp", "maps/sub.bsp/d.bsp",
                                            "maps/y.Bsp", "maps/z.BSP"};
    std::string walked;
    for (const std::string &n : order)
        walked += ReportRecord(n);
    cases.push_back({"a walk in byte order, directories at their place", tree, {"maps"}, walked, "", 0});
    cases.push_back({"a trailing slash is not doubled", tree, {"maps/"}, walked, "", 0});
    cases.push_back({"a directory named .bsp given as an argument is walked", tree, {"maps/sub.bsp"},
                     ReportRecord("maps/sub.bsp/d.bsp"), "", 0});
    cases.push_back({"an empty directory: no record, status 0", {{"empty/", {}}}, {"empty"}, "", "", 0});
    // The csv header comes out even though no map follows it, so a reader of the output has its
    // columns in that case too.
    cases.push_back({"an empty directory in csv: the header alone", {{"empty/", {}}}, {"--format=csv", "empty"},
                     kCsvHeader, "", 0});
    cases.push_back({"options after the paths", {{"a.bsp", Small()}}, {"a.bsp", "--format=csv"},
                     kCsvHeader + CsvRecord("a.bsp", Small()), "", 0});
    cases.push_back({"-- ends the options", {{"-x.bsp", Small()}}, {"--", "-x.bsp"}, ReportRecord("-x.bsp"), "", 0});
    cases.push_back({"./-x", {{"-x.bsp", Small()}}, {"./-x.bsp"}, ReportRecord("./-x.bsp"), "", 0});

    // Symbolic links: an argument is followed; in a walk a link to a map is
    // read, a link to a directory is never followed (named *.bsp, it is a
    // failure through the loader), and one that leads nowhere fails.
    auto links = [](const ScratchDir &d) {
        // Leads from maps back to the folder that holds maps, so a walk that followed it would
        // come round to maps again. Its name does not end in .bsp and it has no record at all. The
        // targets are relative to the folder of the link, not to the folder the scan runs in.
        std::filesystem::create_directory_symlink("..", d / "maps/up");
        std::filesystem::create_directory_symlink("sub", d / "maps/sub-link.bsp");
        std::filesystem::create_symlink("real.bsp", d / "maps/link.bsp");
        std::filesystem::create_symlink("nowhere.bsp", d / "maps/gone.bsp");
        // A link to itself: opening it fails with "Too many levels of symbolic links", which is a
        // different reason from that of gone.bsp, whose target is missing.
        std::filesystem::create_symlink("loop.bsp", d / "maps/loop.bsp");
        // Lies beside maps and not in it, so the walk of "maps" does not meet it; the case that
        // gives it as an argument does.
        std::filesystem::create_directory_symlink("maps", d / "maps-link");
    };
    const std::vector<Entry> linked = {{"maps/real.bsp", Small()}, {"maps/sub/in.bsp", Small()}};
    const std::string gone = "Error opening maps/gone.bsp" + noFile;
    const std::string loop = "Error opening maps/loop.bsp: Too many levels of symbolic links";
    const std::string dirLink = "LoadFile: maps/sub-link.bsp is not a regular file";
    // The folder sub is walked before sub-link.bsp is read, since "sub" is a prefix of that name.
    // The map in sub appears once: the link to the folder gives a failure record and does not lead
    // into it.
    cases.push_back({"symbolic links in a walk", linked, {"maps"},
                     ReportFailed("maps/gone.bsp", gone) + ReportRecord("maps/link.bsp") +
                         ReportFailed("maps/loop.bsp", loop) + ReportRecord("maps/real.bsp") +
                         ReportRecord("maps/sub/in.bsp") + ReportFailed("maps/sub-link.bsp", dirLink),
                     ErrLine("maps/gone.bsp", gone) + ErrLine("maps/loop.bsp", loop) +
                         ErrLine("maps/sub-link.bsp", dirLink),
                     1, true, links});
    // The same tree reached through a link that is an argument. Its records keep the "maps-link/"
    // that was typed and are not resolved to "maps/", and the links inside it are treated as in
    // any walk: sub-link.bsp still fails.
    cases.push_back({"symbolic links as arguments are followed", linked,
                     {"maps-link", "maps/link.bsp", "maps/loop.bsp"},
                     ReportFailed("maps-link/gone.bsp", "Error opening maps-link/gone.bsp" + noFile) +
                         ReportRecord("maps-link/link.bsp") +
                         ReportFailed("maps-link/loop.bsp",
                                      "Error opening maps-link/loop.bsp: Too many levels of symbolic links") +
                         ReportRecord("maps-link/real.bsp") + ReportRecord("maps-link/sub/in.bsp") +
                         ReportFailed("maps-link/sub-link.bsp", "LoadFile: maps-link/sub-link.bsp is not a regular file") +
                         ReportRecord("maps/link.bsp") + ReportFailed("maps/loop.bsp", loop),
                     ErrLine("maps-link/gone.bsp", "Error opening maps-link/gone.bsp" + noFile) +
                         ErrLine("maps-link/loop.bsp",
                                 "Error opening maps-link/loop.bsp: Too many levels of symbolic links") +
                         ErrLine("maps-link/sub-link.bsp", "LoadFile: maps-link/sub-link.bsp is not a regular file") +
                         ErrLine("maps/loop.bsp", loop),
                     1, true, links});
    auto devices = [](const ScratchDir &d) {
        // Make has created this folder already for zz.bsp, which create_directory accepts without
        // an error.
        std::filesystem::create_directory(d / "maps");
        std::filesystem::create_symlink("/dev/null", d / "maps/null.bsp");
        if (mkfifo((d / "maps/pipe.bsp").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = d / "maps/sock.bsp";
        // sun_path is a fixed array, and a scratch folder with a long name could pass its end. The
        // size is checked before the copy below, which takes the closing NUL as well and so needs
        // one byte more than the path's length.
        if (path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("scratch path too long for a socket");
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // It is bind that creates the socket's file in the folder. Nothing listens on it, as the
        // scan is expected to refuse it by its type.
        if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot make a socket");
        close(s);  // its name stays
    };
    auto notRegular = [](const std::string &n) { return "LoadFile: " + n + " is not a regular file"; };
    cases.push_back({"a FIFO, a socket and a device named *.bsp", {{"maps/zz.bsp", Small()}}, {"maps"},
                     ReportFailed("maps/null.bsp", notRegular("maps/null.bsp")) +
                         ReportFailed("maps/pipe.bsp", notRegular("maps/pipe.bsp")) +
                         ReportFailed("maps/sock.bsp", notRegular("maps/sock.bsp")) + ReportRecord("maps/zz.bsp"),
                     ErrLine("maps/null.bsp", notRegular("maps/null.bsp")) +
                         ErrLine("maps/pipe.bsp", notRegular("maps/pipe.bsp")) +
                         ErrLine("maps/sock.bsp", notRegular("maps/sock.bsp")),
                     1, true, devices});
    return cases;
}

// One name that holds a quote, a backslash, controls and invalid UTF-8, taken through each output,
// since each has its own rule for such bytes. The expected texts are written out by hand so that
// they do not share a mistake with a helper that would build them.
std::vector<Case> NameCases()
{
    // A newline, a tab, a quote, a backslash, a byte 0x01, 0x7f and bytes
    // that are not UTF-8: raw in the report, escaped on standard error.
    const std::string odd = "it's \"q\"\\\t\x01\x7f\n\xff\xc3\x28 \xc3\xa9.bsp";
    // The name as the failure line quotes it: quotes and backslashes get a backslash, controls
    // become escapes, and 0xff and 0xc3 stay as they are, as they are not controls.
    const std::string quoted = "\"it's \\\"q\\\"\\\\\\t\\x01\\x7f\\n\xff\xc3\x28 \xc3\xa9.bsp\"";
    // The same name inside the message, which has no quotes around it. There the quotes and the
    // backslash stay single and just the controls are escaped, so the backslash followed by a tab
    // reads as two backslashes and a t.
    const std::string inMessage = "it's \"q\"\\\\t\\x01\\x7f\\n\xff\xc3\x28 \xc3\xa9.bsp";
    // The name in a JSON string. Byte 0xff and byte 0xc3 each become U+FFFD. The 0xc3 would begin
    // a two-byte character, but the "(" after it cannot continue one, so it is replaced alone and
    // the "(" is kept. 0x7f needs no escape in JSON and stays raw.
    const std::string lossy = "it's \\\"q\\\"\\\\\\t\\u0001\x7f\\n\xef\xbf\xbd\xef\xbf\xbd( \xc3\xa9.bsp";
    const std::string hex = Hex(odd);
    const std::string shortMsg = " is 123 bytes, too short for a BSP header";
    std::vector<Case> cases;
    cases.push_back({"names in the report as they are", {{odd, Small()}, {"-dash.bsp", Small()}},
                     {"--", odd, "-dash.bsp"}, ReportRecord(odd) + ReportRecord("-dash.bsp"), "", 0, true});
    cases.push_back({"a failed name quoted and escaped on standard error", {{odd, Bytes(123, 0)}}, {odd},
                     ReportFailed(odd, "LoadBSPFile: " + odd + shortMsg),
                     "lumpstat-scan: " + quoted + ": LoadBSPFile: " + inMessage + shortMsg + "\n", 1, true});
    // JsonRecord with an empty name starts with {"path":"" which is ten characters. Cutting those
    // off leaves the rest of the record from the comma on, to follow a path and a path_hex written
    // here.
    cases.push_back({"a name that is not UTF-8 in jsonl: lossy, with its bytes in hex", {{odd, Small()}},
                     {"--format=jsonl", odd},
                     "{\"path\":\"" + lossy + "\",\"path_hex\":\"" + hex + "\"" + JsonRecord("", Small()).substr(10),
                     "", 0, true});
    // The message holds the name, so it is not valid UTF-8 either and needs its own field of exact
    // bytes, beside the one for the path.
    const std::string errhex = Hex("LoadBSPFile: " + odd + shortMsg);
    cases.push_back({"a failed name that is not UTF-8 in jsonl", {{odd, Bytes(123, 0)}}, {"--format=jsonl", odd},
                     "{\"path\":\"" + lossy + "\",\"path_hex\":\"" + hex + "\",\"error\":\"LoadBSPFile: " + lossy +
                         shortMsg + "\",\"error_hex\":\"" + errhex + "\",\"kind\":\"too-short\"}\n",
                     "lumpstat-scan: " + quoted + ": LoadBSPFile: " + inMessage + shortMsg + "\n", 1, true});
    // In csv the name goes inside quotes with its own quotes doubled and every other byte as it
    // is, the newline and the invalid bytes included. The exact bytes are given in hex as well,
    // since a reader may refuse or replace the invalid ones.
    const std::string csvName = "\"" + std::string("it's \"\"q\"\"\\\t\x01\x7f\n\xff\xc3\x28 \xc3\xa9.bsp") + "\"";
    // A lone CR is enough to need quotes, as is a comma. Spaces and single quotes are not, so the
    // last name stands bare.
    cases.push_back({"names in csv: quoted when they hold a quote, comma, CR or LF",
                     {{odd, Small()}, {"a,b.bsp", Small()}, {"c\rd.bsp", Small()}, {"plain 'x'.bsp", Small()}},
                     {"--format=csv", odd, "a,b.bsp", "c\rd.bsp", "plain 'x'.bsp"},
                     kCsvHeader + CsvRecord(csvName, Small(), hex) + CsvRecord("\"a,b.bsp\"", Small()) +
                         CsvRecord("\"c\rd.bsp\"", Small()) + CsvRecord("plain 'x'.bsp", Small()),
                     "", 0, true});
    // The message repeats the name and with it the comma, so both fields are quoted. The name is
    // valid UTF-8, and no hex field is filled.
    cases.push_back({"a failed map in csv", {{"a,b.bsp", Bytes(123, 0)}}, {"-f", "csv", "a,b.bsp"},
                     kCsvHeader + CsvFailed("\"a,b.bsp\"", "\"LoadBSPFile: a,b.bsp" + shortMsg + "\"", "too-short"),
                     ErrLine("a,b.bsp", "LoadBSPFile: a,b.bsp" + shortMsg), 1});
    cases.push_back({"names with spaces and quotes, walked", {{"m/it's a \"map\".bsp", Small()}}, {"--format=jsonl", "m"},
                     JsonRecord("m/it's a \\\"map\\\".bsp", Small()), "", 0, true});
    return cases;
}

// The jsonl and csv records. The small map is written out as literal text in both, while the other
// cases build their text with JsonRecord and CsvRecord; the literal records guard against a fault
// that the scan and those helpers would have in common.
std::vector<Case> FormatCases()
{
    const Bytes v29 = Small(29);
    const std::string missing = "Error opening b.bsp: No such file or directory";
    // One record written out in full, as the manual page shows it.
    const std::string small =
        "{\"path\":\"a.bsp\",\"version\":28,\"bytes\":6616,\"lumps\":{"
        "\"planes\":{\"offset\":376,\"length\":280,\"count\":14},\"vertexes\":{\"offset\":1872,\"length\":384,\"count\":32},"
        "\"nodes\":{\"offset\":2268,\"length\":288,\"count\":12},\"texinfo\":{\"offset\":2556,\"length\":240,\"count\":6},"
        "\"faces\":{\"offset\":2796,\"length\":440,\"count\":22},\"clipnodes\":{\"offset\":5288,\"length\":216,\"count\":27},"
        "\"leafs\":{\"offset\":5504,\"length\":364,\"count\":13},"
        "\"marksurfaces\":{\"offset\":5868,\"length\":50,\"count\":25},"
        "\"surfedges\":{\"offset\":6136,\"length\":352,\"count\":88},\"edges\":{\"offset\":5920,\"length\":216,\"count\":54},"
        "\"textures\":{\"offset\":656,\"length\":1216,\"count\":3},\"lightdata\":{\"offset\":3236,\"length\":2051},"
        "\"visdata\":{\"offset\":2256,\"length\":9},\"entdata\":{\"offset\":124,\"length\":250},"
        "\"models\":{\"offset\":6488,\"length\":128,\"count\":2}}}\n";
    // The count and size of models stand after the error field, which is the empty one between 250
    // and 2, and not with the other lumps. The fields after them are empty for a good map that was
    // neither checked deeply nor read from an archive. The three lumps of plain bytes, 2051, 9 and
    // 250, have a size and no count.
    const std::string smallCsv =
        "a.bsp,28,6616,14,280,32,384,12,288,6,240,22,440,27,216,13,364,25,50,88,352,54,216,3,1216,2051,9,250,,2,128,,,,,,,,,,\r\n";
    Bytes negative = SmallWith(LUMP_PLANES, std::nullopt, -40);
    // A textures lump of no bytes is a map without textures and counts 0, whereas one of 3 bytes
    // fails, because it has something in it but not a whole count word.
    Bytes emptyTextures = SmallWithLump(LUMP_TEXTURES, {});
    // Four bytes are the count word alone: the count can be read, the directory it announces is
    // not there. The counting check needs no more than that word, hence the -ccount of its case.
    Bytes countOnly = SmallWith(LUMP_TEXTURES, std::nullopt, 4);
    return {
        {"jsonl: the small map written out", {{"a.bsp", Small()}}, {"--format=jsonl", "a.bsp"}, small, "", 0},
        {"csv: the small map written out", {{"a.bsp", Small()}}, {"--format=csv", "a.bsp"}, kCsvHeader + smallCsv, "", 0},
        {"jsonl: both versions and a failure", {{"a.bsp", Small()}, {"c.bsp", v29}},
         {"-f", "jsonl", "a.bsp", "b.bsp", "c.bsp"},
         JsonRecord("a.bsp", Small()) + JsonFailed("b.bsp", missing, "open") + JsonRecord("c.bsp", v29), ErrLine("b.bsp", missing),
         1},
        {"csv: both versions and a failure", {{"a.bsp", Small()}, {"c.bsp", v29}}, {"--format", "csv", "a.bsp", "b.bsp", "c.bsp"},
         kCsvHeader + CsvRecord("a.bsp", Small()) + CsvFailed("b.bsp", missing, "open") + CsvRecord("c.bsp", v29),
         ErrLine("b.bsp", missing), 1},
        {"jsonl: a negative length under --check=count", {{"a.bsp", negative}}, {"-c", "count", "-f", "jsonl", "a.bsp"},
         JsonRecord("a.bsp", negative), "", 0},
        {"csv: a negative length under --check=count", {{"a.bsp", negative}}, {"--check=count", "--format=csv", "a.bsp"},
         kCsvHeader + CsvRecord("a.bsp", negative), "", 0},
        {"jsonl: an empty textures lump counts 0", {{"a.bsp", emptyTextures}}, {"--format=jsonl", "a.bsp"},
         JsonRecord("a.bsp", emptyTextures), "", 0},
        {"csv: a textures lump of its count word alone", {{"a.bsp", countOnly}}, {"--format=csv", "-ccount", "a.bsp"},
         kCsvHeader + CsvRecord("a.bsp", countOnly), "", 0},
        {"report is the default format", {{"a.bsp", Small()}}, {"--format=report", "a.bsp"}, ReportRecord("a.bsp"), "", 0},
    };
}

// Names from a file, each ended by a NUL. A name in the list is treated as an argument would be, a
// folder being walked at its place. A bad name is a failure record with status 1, but a list that
// cannot be opened ends the scan with status 2 and no record.
std::vector<Case> ListCases()
{
    auto list = [](const std::string &names) { return Bytes(names.begin(), names.end()); };
    const std::string empty = "invalid zero-length file name";
    const std::string missing = "Error opening gone.bsp: No such file or directory";
    // The s after the literal makes a std::string of its full length; a plain literal would end at
    // the first NUL. The two NULs in a row make an empty name, and a.bsp is listed twice and
    // reported twice.
    std::vector<Entry> files = {{"a.bsp", Small()}, {"maps/b.bsp", Small(29)}, {"maps/c.txt", Small()},
                                {"list", list("a.bsp\0maps\0\0gone.bsp\0a.bsp\0"s)}};
    // The folder gives maps/b.bsp alone, as c.txt is no map. The empty name has a record of its
    // own with an empty path, and the names after it are still read.
    const std::string out = ReportRecord("a.bsp") + ReportRecord("maps/b.bsp") + ReportFailed("", empty) +
                            ReportFailed("gone.bsp", missing) + ReportRecord("a.bsp");
    const std::string err = ErrLine("", empty) + ErrLine("gone.bsp", missing);
    std::vector<Case> cases = {
        {"--files0-from=FILE: a map, a directory, an empty name, a missing file", files, {"--files0-from=list"}, out,
         err, 1},
        {"--files0-from FILE as two words", files, {"--files0-from", "list"}, out, err, 1},
        {"--files0-from: an empty list", {{"list", {}}}, {"--files0-from=list"}, "", "", 0},
        {"--files0-from: a list that cannot be opened", {}, {"--files0-from=nolist"}, "",
         "lumpstat-scan: cannot open 'nolist' for reading: No such file or directory\n", 2},
        {"--files0-from: a list with a newline in a name", {{"a\nb.bsp", Small()}, {"list", list("a\nb.bsp\0"s)}},
         {"--files0-from=list", "--format=jsonl"}, JsonRecord("a\\nb.bsp", Small()), "", 0, true},
    };
    return cases;
}

// --files0-from=- reads the names from standard input, a pipe or a file,
// as find -print0 writes them.
TEST(Lists, NamesFromStandardInput)
{
    ScratchDir dir;
    // The list is "maps/c.bsp" and then "maps", so c.bsp is read twice: once by name, before the
    // others, and once at its place in the walk. The expected text has its failure in both spots.
    Make(dir, {{"maps/a.bsp", Small()}, {"maps/sub/b.bsp", Small(29)}, {"maps/c.bsp", Bytes(123, 0)},
               {"list", Bytes{'m', 'a', 'p', 's', '/', 'c', '.', 'b', 's', 'p', 0, 'm', 'a', 'p', 's', 0}}});
    const std::string c = "LoadBSPFile: maps/c.bsp is 123 bytes, too short for a BSP header";
    const std::string fromList = ReportFailed("maps/c.bsp", c) + ReportRecord("maps/a.bsp") +
                                 ReportFailed("maps/c.bsp", c) + ReportRecord("maps/sub/b.bsp");
    // With exec the shell becomes the scan, and the status is the scan's own. In the pipeline
    // below, the status is that of the last command, which is the scan again.
    Outcome file = RunScanShell("exec $P --files0-from=- < list", {}, dir.path);
    EXPECT_EQ(file.out, fromList);
    EXPECT_EQ(file.err, ErrLine("maps/c.bsp", c) + ErrLine("maps/c.bsp", c));
    EXPECT_EQ(file.status, 1);
    Outcome piped = RunScanShell("cat list | $P --files0-from=-", {}, dir.path);
    EXPECT_EQ(piped.out, fromList);
    EXPECT_EQ(piped.status, 1);
    if (ScanNative()) {
        // find's order is the directory's, not the walk's: compare sorted.
        Outcome found = RunScanShell("find maps -name '*.bsp' -print0 | $P --files0-from=- --format=csv", {}, dir.path);
        std::vector<std::string> lines;
        // Cuts the csv output into records with their line ends kept. That works here because no
        // name in this tree holds a CR and LF, which a quoted field could.
        for (size_t at = 0, end; (end = found.out.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(found.out.substr(at, end + 2 - at));
        // The header is the first line and is left out of the sort, so that it is still checked to
        // come first.
        std::sort(lines.begin() + 1, lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{kCsvHeader, CsvRecord("maps/a.bsp", Small()),
                                                   CsvFailed("maps/c.bsp", "\"" + c + "\"", "too-short"), CsvRecord("maps/sub/b.bsp", Small(29))}));
        EXPECT_EQ(found.status, 1);
    }
}

// What the scan does when it is given no names, and the one conflict between ways of giving them.
// The bad options themselves are in the test of options below.
std::vector<Case> UsageCases()
{
    auto usage = [](const std::string &m) { return "lumpstat-scan: " + m + "\n" + kTryHelp; };
    // The names carry the "./" of the folder walked. Files that are not maps have no record, and
    // an empty folder is no error. With --max-depth=1 the map in sub is out of reach, while
    // --exclude drops b.bsp, so each option removes one of the three maps.
    return {
        // No name walks the current folder, its maps named as find . names them.
        {"no PATH walks .", {{"a.bsp", Small()}, {"sub/b.bsp", Small(29)}, {"c.txt", Small()}}, {},
         ReportRecord("./a.bsp") + ReportRecord("./sub/b.bsp"), "", 0},
        {"no PATH, options only", {{"a.bsp", Small()}, {"sub/b.bsp", Small(29)}}, {"--format=csv", "-j", "2"},
         kCsvHeader + CsvRecord("./a.bsp", Small()) + CsvRecord("./sub/b.bsp", Small(29)), "", 0},
        {"no PATH in an empty folder", {}, {"--format=jsonl"}, "", "", 0},
        {"no PATH, with --max-depth and --exclude", {{"a.bsp", Small()}, {"b.bsp", Small()}, {"sub/c.bsp", Small()}},
         {"--max-depth=1", "--exclude=b.bsp"}, ReportRecord("./a.bsp"), "", 0},
        {"PATH and --files0-from", {{"list", {}}}, {"--files0-from=list", "a.bsp"}, "",
         usage("file names given both on the command line and with --files0-from"), 2},
    };
}

class Scan : public testing::TestWithParam<Case> {};

// Runs one row of the tables above. The three results are compared in full, so an extra line or a
// record in the wrong place fails the case as surely as a wrong number.
TEST_P(Scan, WholeOutputErrorsAndStatus)
{
    const Case &c = GetParam();
    if (c.posixOnly && !ScanNative())
        GTEST_SKIP() << "symbolic links, FIFOs and such names are POSIX objects";
    // A new folder for each case, so file names such as a.bsp can be used by many cases with
    // different contents.
    ScratchDir dir;
    Make(dir, c.files);
    // Must follow Make: the setups put links and special files into folders that Make has created.
    if (c.setup)
        c.setup(dir);
    Outcome o = RunScan(c.args, dir.path);
    EXPECT_EQ(o.out, c.out) << c.title;
    EXPECT_EQ(o.err, c.err) << c.title;
    EXPECT_EQ(o.status, c.status) << c.title;
}

// A test is named by the prefix, the suite and the row's index, as
// Maps/Scan.WholeOutputErrorsAndStatus/0. A row put in the middle of a table renumbers those after
// it; the title is what identifies a case in the output.
INSTANTIATE_TEST_SUITE_P(Maps, Scan, testing::ValuesIn(MapCases()));
INSTANTIATE_TEST_SUITE_P(Paths, Scan, testing::ValuesIn(PathCases()));
INSTANTIATE_TEST_SUITE_P(Names, Scan, testing::ValuesIn(NameCases()));
INSTANTIATE_TEST_SUITE_P(Formats, Scan, testing::ValuesIn(FormatCases()));
INSTANTIATE_TEST_SUITE_P(Lists, Scan, testing::ValuesIn(ListCases()));
INSTANTIATE_TEST_SUITE_P(Usage, Scan, testing::ValuesIn(UsageCases()));

// Many names that share a long prefix and differ anywhere after it, some
// a prefix of others, with upper case, digits, dots, dashes and bytes of
// 0x80 and more: the walk takes them in the order of their bytes, compared
// as unsigned, each folder at its place.
TEST(Walk, ByteOrderOfManyNames)
{
    // Windows drops a dot at the end of a name: none there.
    const std::string alphabet = ScanNative() ? "aAb0.-_\xc3\xa9\xff" : "aAb0-_";
    // The start of a xorshift generator. It is fixed, so the same tree is made in each run and a
    // failure can be repeated. It must not be zero, since shifts and exclusive ors of zero give
    // zero for ever.
    uint32_t x = 2463534242u;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    ScratchDir dir;
    std::vector<std::string> folders = {"maps"};
    std::filesystem::create_directory(dir / "maps");
    for (int i = 0; i < 400; i++) {
        std::string name = "a-long-shared-prefix-of-names";
        // Half of them share twelve more bytes, and differ only after those.
        if (next() % 2)
            name += "AAAAaaaa0000";
        // Adds from 0 to 13 characters. Short tails make some names prefixes of others, which is
        // where a comparison that stops at the shorter length goes wrong.
        for (uint32_t n = next() % 14; n > 0; n--)
            name += alphabet[next() % alphabet.size()];
        // A reference into folders, which push_back below may move in memory. It is used to build
        // path and must not be read after that.
        const std::string &folder = folders[next() % folders.size()];
        std::string path = folder + "/" + name;
        // A name drawn before, whether it became a folder or a map, is passed over, so the tree
        // has somewhat fewer than 400 entries.
        if (std::filesystem::exists(dir / path) || std::filesystem::exists(dir / (path + ".bsp")))
            continue;
        // Folders two deep at most, within a Windows path's 260 bytes.
        if (next() % 8 == 0 && std::count(path.begin(), path.end(), '/') <= 2) {
            std::filesystem::create_directory(dir / path);
            folders.push_back(path);
        } else {
            // The extension's case takes part in the byte order too, so ".BSP" sorts before ".bsp"
            // after the same stem.
            WriteBytes(dir / (path + (next() % 2 ? ".bsp" : ".BSP")), Small());
        }
    }
    // The walk to expect, by recursion over sorted listings.
    std::function<void(const std::string &, std::string &)> walk = [&](const std::string &folder, std::string &out) {
        std::vector<std::string> names;
        // The listing comes in the directory's own order, and the sort after it gives the order to
        // expect. Names are compared without the folder before them and without a "/" after them,
        // as the walk does within one folder.
        for (const auto &e : std::filesystem::directory_iterator(dir / folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned char
        for (const std::string &n : names) {
            // Each file in the tree was given the extension, so what is not a folder is a map and
            // has a record.
            if (std::filesystem::is_directory(dir / (folder + "/" + n)))
                walk(folder + "/" + n, out);
            else
                out += ReportRecord(folder + "/" + n);
        }
    };
    std::string expected;
    walk("maps", expected);
    Outcome o = RunScan({"maps"}, dir.path);
    // The form with both ends of both ranges stops at the shorter text, so at is a valid place in
    // either. It serves the message below: the two outputs are long, and the test shows 400 bytes
    // from just before the first difference instead of the whole of them.
    size_t at = std::mismatch(o.out.begin(), o.out.end(), expected.begin(), expected.end()).first - o.out.begin();
    size_t from = at > 200 ? at - 200 : 0;
    EXPECT_TRUE(o.out == expected) << "the walk's order differs at byte " << at << ":\n"
                                   << o.out.substr(from, 400) << "\nwhere it should be\n"
                                   << expected.substr(from, 400);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

// ---- Options ----------------------------------------------------------------------

// A bad option or value is a usage error: nothing on standard output, one
// message naming the scan and the line that points to --help, status 2.
// The limits of --jobs from each side.
TEST(Options, BadOptionsAndValues)
{
    ScratchDir dir;
    WriteBytes(dir / "a.bsp", Small());
    // Each row has one fault and a map that could be read, so an empty standard output shows that
    // the options are checked before any map is.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } bad[] = {
        {{"--format=xml", "a.bsp"}, "invalid value 'xml' for --format: report, jsonl or csv"},
        {{"-f", "JSONL", "a.bsp"}, "invalid value 'JSONL' for --format: report, jsonl or csv"},
        {{"--format=", "a.bsp"}, "invalid value '' for --format: report, jsonl or csv"},
        {{"--check=fast", "a.bsp"}, "invalid value 'fast' for --check: full, count or deep"},
        {{"--expect=30", "a.bsp"}, "invalid value '30' for --expect: 28 or 29"},
        {{"--expect=27", "a.bsp"}, "invalid value '27' for --expect: 28 or 29"},
        {{"--jobs=0", "a.bsp"}, "invalid value '0' for --jobs: a number from 1 to 1024"},
        {{"-j", "-1", "a.bsp"}, "invalid value '-1' for --jobs: a number from 1 to 1024"},
        {{"-j", "x", "a.bsp"}, "invalid value 'x' for --jobs: a number from 1 to 1024"},
        {{"-j", "5000", "a.bsp"}, "invalid value '5000' for --jobs: a number from 1 to 1024"},
        {{"--jobs=1025", "a.bsp"}, "invalid value '1025' for --jobs: a number from 1 to 1024"},
        {{"--jobs=99999999999999999999", "a.bsp"},
         "invalid value '99999999999999999999' for --jobs: a number from 1 to 1024"},
        {{"--jobs=4x", "a.bsp"}, "invalid value '4x' for --jobs: a number from 1 to 1024"},
        {{"--max-depth=x", "a.bsp"}, "invalid value 'x' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth=", "a.bsp"}, "invalid value '' for --max-depth: a number of levels, 0 or more"},
        {{"--max-depth=-1", "a.bsp"}, "invalid value '-1' for --max-depth: a number of levels, 0 or more"},
        {{"--bogus", "a.bsp"}, "unrecognized option '--bogus'"},
        // A prefix of two or more long options names them all.
        {{"--f=csv", "a.bsp"}, "option '--f=csv' is ambiguous; possibilities: '--format' '--files0-from'"},
        {{"--f", "a.bsp"}, "option '--f' is ambiguous; possibilities: '--format' '--files0-from'"},
        {{"--ex=28", "a.bsp"}, "option '--ex=28' is ambiguous; possibilities: '--expect' '--exclude'"},
        {{"--fx=csv", "a.bsp"}, "unrecognized option '--fx=csv'"},
        {{"-z", "a.bsp"}, "invalid option -- 'z'"},
        {{"a.bsp", "--format"}, "option '--format' requires an argument"},
        {{"a.bsp", "-j"}, "option requires an argument -- 'j'"},
    };
    for (const auto &b : bad) {
        Outcome o = RunProgram(ScanProgram(), b.args, dir.path, Wrapper());
        EXPECT_EQ(o.err, "lumpstat-scan: " + b.message + "\n" + kTryHelp) << b.args[0];
        EXPECT_EQ(o.status, 2) << b.args[0];
        EXPECT_EQ(o.out, "") << b.args[0];
    }
    WriteBytes(dir / "b.bsp", Small(29));
    // The accepted side of the limits, 1 and 1024 for --jobs, against 0 and 1025 above. The last
    // two are prefixes that fit one long option each: --fo is no longer --files0-from, and --exp
    // is no longer --exclude.
    for (const char *good : {"--jobs=1", "--jobs=1024", "-j8", "--expect=28", "--expect=29", "-q", "--quiet",
                             "--fo=report", "--exp=28"}) {
        // --expect=29 fails a version 28 map, so it gets one of its own version; the other options
        // are tried on a.bsp.
        const char *map = std::string(good) == "--expect=29" ? "b.bsp" : "a.bsp";
        Outcome o = RunProgram(ScanProgram(), {good, map}, dir.path, Wrapper());
        EXPECT_EQ(o.out, ReportRecord(map)) << good;
        EXPECT_EQ(o.err, "") << good;
        EXPECT_EQ(o.status, 0) << good;
    }
}

// --help names every option on standard output; --version prints the
// package's version and the build's features. Both end with status 0, whatever follows them.
TEST(Options, HelpAndVersion)
{
    ScratchDir dir;
    for (const char *help : {"--help", "-h"}) {
        Outcome o = RunProgram(ScanProgram(), {help}, dir.path, Wrapper());
        EXPECT_EQ(o.status, 0) << help;
        EXPECT_EQ(o.err, "") << help;
        for (const char *option : {"--format", "--check", "--expect", "--jobs", "--files0-from", "--quiet", "--help",
                                   "--version", "--archives", "report", "jsonl", "csv", "full", "count"})
            EXPECT_NE(o.out.find(option), std::string::npos) << help << " does not name " << option;
        // What a walk with no name, a path pattern and the smallest depth that walks anything do.
        for (const char *said : {"[PATH]...", "With no PATH and no\nlist of names (--files0-from), the folder walked is the current one",
                                 "--max-depth=1 is this folder only", "path below the folder named"}) {
            // The help text wraps with indented lines. The loop takes away the spaces that follow
            // a newline, one at a time, until no line begins with one. The newlines stay, which is
            // why one expected phrase has a newline in the middle.
            std::string flat = o.out;
            for (size_t at; (at = flat.find("\n ")) != std::string::npos;)
                flat.erase(at + 1, 1);
            EXPECT_NE(flat.find(said), std::string::npos) << help << " does not say " << said;
        }
    }
    for (const char *version : {"--version", "-V"}) {
        // The name does not exist, and yet no failure is reported: the version is printed and the
        // scan ends before it looks at its arguments' files.
        Outcome o = RunProgram(ScanProgram(), {version, "nothing.bsp"}, dir.path, Wrapper());
        // The version, then the features of this build.
        EXPECT_EQ(o.out.find(std::string("lumpstat-scan ") + LUMPSTAT_VERSION + "\nfeatures: "), 0u) << version;
        // The text after the first newline, so the second line with its own newline. It is
        // compared with each form the two features can give, which also shows that nothing follows
        // it.
        const std::string features = o.out.substr(o.out.find('\n') + 1);
        EXPECT_TRUE(features == "features: +archives +contents\n" || features == "features: +archives -contents\n" ||
                    features == "features: -archives +contents\n" || features == "features: -archives -contents\n")
            << o.out;
        // --contents is refused (status 2) exactly where the build has it not.
        const bool contents = RunProgram(ScanProgram(), {"--contents", "gone.bsp"}, dir.path, Wrapper()).status != 2;
        EXPECT_EQ(features.find(contents ? "+contents" : "-contents"), features.find("contents") - 1) << o.out;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
    }
}

// ---- Collections --------------------------------------------------------------------

// A collection of maps in nested folders: both versions, every kind of
// damage, a missing name and odd names on POSIX hosts. Returns the paths
// of its maps in the order of the walk of "maps".
std::vector<std::string> MakeCollection(const ScratchDir &dir, int groups, std::vector<Entry> *made = nullptr)
{
    // The entries are added in the order the walk will meet them: folders by their three digits,
    // then in each the maps m00 to m11, then "x-bad", then "y odd". The tests that pair records
    // with entries by position rely on this, so a new name must be put where its bytes sort.
    std::vector<Damage> damages = Damages();
    std::vector<Entry> entries;
    for (int g = 0; g < groups; g++) {
        char group[32];
        snprintf(group, sizeof group, "maps/g%03d/", g);
        for (int i = 0; i < 12; i++) {
            MapCounts c = kSmall;
            // The count of planes differs for each good map, so that no two have the same report:
            // in group 3 the map 5 has 3 * 12 + 5 = 41 planes. Records that changed places would
            // then show by their contents too and not by their names alone.
            c.planes = g * 12 + i;
            BspFixture f = MapWithCounts(c, static_cast<uint32_t>(g * 100 + i));
            f.version = i % 3 == 0 ? 29 : 28;
            char name[32];
            snprintf(name, sizeof name, "m%02d.bsp", i);
            entries.push_back({group + std::string(name), f.Build()});
        }
        // Goes round the 12 kinds of damage, one a group. A collection of 12 groups or more so has
        // every kind, and group 12 starts again with the first.
        const Damage &d = damages[static_cast<size_t>(g) % damages.size()];
        entries.push_back({group + std::string("x-bad.bsp"), d.file});
        if (ScanNative() && g % 5 == 0)
            entries.push_back({group + std::string("y odd \"name\"\n\xff.bsp"), Small()});
    }
    Make(dir, entries);
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const Entry &e : entries)
        paths.push_back(e.name);
    // For the callers that need the bytes of each map to work out its record, and not just its
    // path.
    if (made)
        *made = entries;
    return paths;  // made in the walk's order already
}

// However many workers, the same bytes in every format: records in the
// order of the walk, whole.
TEST(Collection, OneJobOrEightGiveTheSameBytes)
{
    if (!ScanNative())
        GTEST_SKIP() << "one job where there is no fork";
    ScratchDir dir;
    MakeCollection(dir, 40);
    for (const char *format : {"report", "jsonl", "csv"})
        for (const char *check : {"full", "count"}) {
            // The folder g003 is named again after the walk that covers it, so workers are given
            // the same maps twice and the second set must come at the end, in order.
            std::vector<std::string> base = {std::string("--format=") + format, std::string("--check=") + check, "maps",
                                             "maps/g003"};
            auto with = [&](const char *jobs) {
                std::vector<std::string> a = base;
                a.insert(a.begin(), jobs);
                return RunScan(a, dir.path);
            };
            Outcome one = with("--jobs=1"), eight = with("--jobs=8"), dflt = RunScan(base, dir.path);
            std::string what = std::string(format) + " " + check;
            // Makes sure the comparisons below are not between outputs that are all empty: 40
            // groups of 12 good maps at 100 bytes or more each are at least 48000 bytes.
            EXPECT_GT(one.out.size(), 40u * 12 * 100) << what;
            EXPECT_EQ(one.status, 1) << what;
            // Compared as a truth value, since EXPECT_EQ would print both outputs whole when they
            // differ. Standard error is short enough to be shown.
            EXPECT_TRUE(one.out == eight.out) << what << ": -j 1 and -j 8 differ";
            EXPECT_EQ(one.err, eight.err) << what;
            EXPECT_EQ(one.status, eight.status) << what;
            EXPECT_TRUE(one.out == dflt.out) << what << ": -j 1 and the default differ";
        }
}

// For version 28 maps under --check=full, each record of the report format
// is what lumpstat prints for that one map, good or damaged; with
// --expect=28 so is that of a version 29 map.
TEST(Collection, ReportEqualsLumpstatMapByMap)
{
    ScratchDir dir;
    std::vector<Entry> entries;
    std::vector<std::string> paths = MakeCollection(dir, 13, &entries);
    std::string expected;
    // A collection holds maps of version 29 too, and the version asked for here turns them into
    // the failures that lumpstat gives for them.
    std::vector<std::string> args = {"--expect=28"};
    for (const std::string &p : paths) {
        if (p.find('\n') != std::string::npos)
            continue;  // lumpstat's output of such a name is the same, but a Windows host has no such name
        Outcome one = RunProgram(ProgramOf(REF), {p}, dir.path, Wrapper());
        // Nothing may come on standard error, even for a damaged map: lumpstat puts that message
        // on standard output, and its output can thus stand as the record to expect.
        ASSERT_EQ(one.err, "");
        expected += one.out;
        args.push_back(p);
    }
    Outcome o = RunScan(args, dir.path);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.status, 1);
}

// A map whose output is longer than a pipe holds at once.
std::string BigName(const ScratchDir &dir, char fill, size_t length)
{
    std::string path;
    // Adds folders of 199 bytes and a slash, under the 255 bytes that common file systems allow a
    // name, while more than 205 bytes are left. From 6 to 205 bytes remain for the file name, so
    // there is room for ".bsp" and something before it. For 1000 that is four folders and a name
    // of 200 bytes.
    while (path.size() + 200 + 5 < length) {
        path += std::string(199, fill) + "/";
        std::filesystem::create_directories(dir / path);
    }
    return path + std::string(length - path.size() - 4, fill) + ".bsp";
}

// Each write to standard output holds whole records, at most 4096 bytes
// of them unless one record alone is longer: so scans sharing a pipe never
// cut into each other's records. A failed map names itself twice in its
// report record and twice in its jsonl record.
TEST(Collection, EachWriteHoldsWholeRecords)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a record-preserving socket as standard output";
    ScratchDir dir;
    std::vector<std::string> names;
    names.reserve(30);
    for (int i = 0; i < 30; i++)
        names.push_back("s" + std::to_string(i) + ".bsp");
    // Lengths on both sides of what fits in 4096 bytes. A failed map writes its name twice: at
    // 2000 bytes that makes 4000 for the names, and at 2100 it makes 4200, so that such a record
    // must go out alone in a longer write.
    for (size_t length : {1000, 2000, 2100, 3000})
        names.push_back(BigName(dir, static_cast<char>('a' + length / 500), length));
    // With 34 names these are the places 3, 10, 17, 24 and 31, and 32 by the second condition. The
    // last two are the names of 2000 and 2100 bytes, which have to fail for their names to be
    // written twice.
    for (size_t i = 0; i < names.size(); i++)
        WriteBytes(dir / names[i], i % 7 == 3 || i == names.size() - 2 ? Bytes(123, 0) : Small());
    for (const char *format : {"report", "jsonl", "csv"}) {
        std::vector<std::string> args = {std::string("--format=") + format, "-j4"};
        args.insert(args.end(), names.begin(), names.end());
        Outcome whole = RunScan(args, dir.path);
        // The records, to compare the writes with.
        std::vector<std::string> records;
        std::string csvHeader = std::string(format) == "csv" ? kCsvHeader : "";
        // The offsets in the output at which a write may end. The csv header counts as a unit of
        // its own in front; in the other formats it is empty and the first offset is 0.
        std::vector<size_t> ends = {csvHeader.size()};
        for (const std::string &n : names) {
            Outcome one = RunScan({std::string("--format=") + format, n}, dir.path);
            // Each map scanned alone gives its record. In csv such a run prints the header as
            // well, which is cut off here.
            records.push_back(one.out.substr(csvHeader.size()));
            ends.push_back(ends.back() + records.back().size());
        }
        int sv[2];
        // A SOCK_SEQPACKET socket keeps messages apart, so one recv returns what one write of the
        // scan sent. A pipe would run the writes together and hide their borders.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid = Launch(ScanWords(args), dir.path, {{sv[1], 1}, {quiet, 2}});
        // The scan has its own copy by now. While this one stayed open, recv would not see the end
        // of the stream and the loop below would wait for ever.
        close(sv[1]);
        close(quiet);
        std::vector<std::string> writes;
        // Has to be larger than the longest write, because the part of a message that does not fit
        // is thrown away.
        std::vector<char> buf(1 << 17);
        for (ssize_t n; (n = recv(sv[0], buf.data(), buf.size(), 0)) > 0;)
            writes.emplace_back(buf.data(), static_cast<size_t>(n));
        close(sv[0]);
        EXPECT_EQ(WaitProgram(pid), 1) << format;
        std::string got;
        for (const std::string &w : writes) {
            size_t start = got.size();
            got += w;
            auto at = std::find(ends.begin(), ends.end(), got.size());
            EXPECT_NE(at, ends.end()) << format << ": a write ends inside a record";
            // Whether the write began at the offset just before the one it ends at, which makes it
            // one record and nothing more. That is the case in which it may be longer than 4096
            // bytes.
            bool oneRecord = at != ends.begin() && *(at - 1) == start;
            EXPECT_TRUE(w.size() <= 4096 || oneRecord) << format << ": a write of " << w.size() << " bytes";
        }
        EXPECT_EQ(got, whole.out) << format;
        EXPECT_EQ(got, csvHeader + [&] { std::string all; for (auto &r : records) all += r; return all; }()) << format;
    }
}

// ---- Real parsers --------------------------------------------------------------

// The kind the manual page's table gives a map's failure message, or a
// note that it gives none or several.
[[maybe_unused]] std::string PageKindOf(const std::string &message, const std::string &path)
{
    // Read once and kept, as the parser tests ask for a kind for each failed map.
    static const std::vector<KindRow> page = ReadKindTable(std::string(LUMPSTAT_SOURCE_DIR) + "/doc/lumpstat-scan.1");
    std::vector<const KindRow *> rows = RowsOf(page, message, path, false);
    // A message must be of exactly one form. Otherwise the text returned is no kind, and the
    // caller's comparison fails with the number of rows in its message.
    return rows.size() == 1 ? rows[0]->kind : std::to_string(rows.size()) + " rows of the manual page";
}

[[maybe_unused]] std::string Unhex(const std::string &h)
{
    std::string s;
    // Takes two digits at a time, the reverse of Hex. A single digit left at the end is passed
    // over.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Every jsonl line is one JSON object that a strict parser (which also
// refuses strings that are not UTF-8) reads, with the fields and values of
// its map; the exact bytes of a name that is not UTF-8 come back from
// path_hex.
TEST(Parsers, JsonlReadsAsJson)
{
#if !LUMPSTAT_HAVE_JSON
    GTEST_SKIP() << "built without nlohmann/json (Debian package nlohmann-json3-dev)";
#else
    ScratchDir dir;
    std::vector<Entry> entries;
    MakeCollection(dir, 12, &entries);
    Outcome o = RunScan({"--format=jsonl", "--check=full", "maps"}, dir.path);
    EXPECT_EQ(o.status, 1);
    std::vector<Damage> damages = Damages();
    size_t at = 0, line = 0;
    // The lines are taken in step with the entries, which stand in the order of the walk. A record
    // too few or in the wrong place shows at the first name that does not agree.
    for (const Entry &e : entries) {
        size_t end = o.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "no record for " << e.name;
        std::string text = o.out.substr(at, end - at);
        at = end + 1;
        line++;
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception &x) {
            FAIL() << "line " << line << " is not JSON: " << x.what() << "\n" << text;
        }
        ASSERT_TRUE(j.is_object()) << text;
        // The path field has lost the invalid bytes of such a name, so the name can be got back
        // from the hex field alone.
        std::string path = j.contains("path_hex") ? Unhex(j.at("path_hex").get<std::string>()) : j.at("path").get<std::string>();
        EXPECT_EQ(path, e.name);
        EXPECT_EQ(j.contains("path_hex"), e.name.find('\xff') != std::string::npos) << text;
        bool bad = e.name.find("x-bad") != std::string::npos;
        if (bad && j.contains("error")) {
            std::string error = j.contains("error_hex") ? Unhex(j.at("error_hex").get<std::string>()) : j.at("error").get<std::string>();
            // An entry does not say which damage it has, so it is looked up by its bytes, which
            // differ from one damage to the next.
            auto found = std::find_if(damages.begin(), damages.end(), [&](const Damage &d) { return d.file == e.bytes; });
            ASSERT_NE(found, damages.end());
            EXPECT_EQ(error, found->full(e.name)) << text;
            EXPECT_EQ(j.at("kind").get<std::string>(), PageKindOf(error, e.name)) << text;
            // A map whose header was read has its version and size, and
            // the lump its failure concerns.
            const bool read = e.bytes.size() >= 124;
            EXPECT_EQ(j.contains("version"), read) << text;
            if (read) {
                EXPECT_EQ(j.at("version").get<int32_t>(), FactsOf(e.bytes).version) << text;
                EXPECT_EQ(j.at("bytes").get<int64_t>(), static_cast<int64_t>(e.bytes.size())) << text;
            }
            EXPECT_EQ(j.contains("lump") ? j.at("lump").get<std::string>() : "", found->lump) << text;
            // Counts the keys, so that one too many is noticed: path, error and kind make 3,
            // version and bytes add 2 when the header was read, and lump adds 1. An odd planes
            // lump gives 6, a file of 123 bytes gives 3.
            EXPECT_EQ(j.size(), (j.contains("path_hex") ? 4u : 3u) + (read ? 2u : 0u) + (found->lump.empty() ? 0u : 1u))
                << text;
            continue;
        }
        ASSERT_FALSE(j.contains("error")) << text;
        MapFacts f = FactsOf(e.bytes);
        EXPECT_EQ(j.at("version").get<int>(), f.version);
        EXPECT_EQ(j.at("bytes").get<int64_t>(), f.bytes);
        const nlohmann::json &lumps = j.at("lumps");
        EXPECT_EQ(lumps.size(), 15u);
        for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
            const nlohmann::json &l = lumps.at(lumpinfo[lump].name);
            EXPECT_EQ(l.at("offset").get<int32_t>(), f.ofs[lump]) << lumpinfo[lump].name;
            EXPECT_EQ(l.at("length").get<int32_t>(), f.len[lump]) << lumpinfo[lump].name;
            // Lumps of plain bytes have no records to count, and the key must be absent there, not
            // zero.
            EXPECT_EQ(l.contains("count"), !ByteLump(lump)) << lumpinfo[lump].name;
            if (!ByteLump(lump)) {
                EXPECT_EQ(l.at("count").get<int32_t>(), f.Count(lump)) << lumpinfo[lump].name;
            }
        }
    }
    // The loop took one line for each entry; this shows that nothing is left after the last of
    // them.
    EXPECT_EQ(at, o.out.size()) << "more records than maps";
#endif
}

// The C1 controls (U+0080 to U+009F) of a name are \u escapes in a jsonl
// record, as the C0 ones are, so no reader of the text meets a terminal
// control; a JSON parser gives back the name's very bytes, in the path and
// in the error that holds it.
TEST(Parsers, JsonlEscapesC1Controls)
{
    if (!ScanNative())
        GTEST_SKIP() << "arguments reach a Windows program through its code page, which has no C1 controls";
    ScratchDir dir;
    // U+0080 and U+009F are the ends of the range and U+009B is inside it. U+00A0 is the first
    // character after it and must stay raw, so an escape that reaches one too far is caught.
    const std::string c1 = "c1 \xc2\x80 \xc2\x9b[31m \xc2\x9f \xc2\xa0.bsp";
    const std::string escaped = "c1 \\u0080 \\u009b[31m \\u009f \xc2\xa0.bsp";
    // No file has this name, so the same characters are also seen in an error message.
    const std::string gone = "gone" + c1;
    WriteBytes(dir / c1, Small());
    Outcome o = RunScan({"--format=jsonl", gone, c1}, dir.path);
    EXPECT_EQ(o.out, JsonFailed("gone" + escaped, "Error opening gone" + escaped + ": No such file or directory", "open") +
                         JsonRecord(escaped, Small()));
    EXPECT_EQ(o.status, 1);
    // In UTF-8 these characters are 0xc2 and a byte from 0x80 to 0x9f. The whole output is
    // searched for each pair, whichever field it might be in.
    for (unsigned char c = 0x80; c <= 0x9f; c++)
        EXPECT_EQ(o.out.find("\xc2"s + static_cast<char>(c)), std::string::npos) << "a raw C1 control " << int(c);
#if LUMPSTAT_HAVE_JSON
    size_t at = 0;
    for (const std::string &name : {gone, c1}) {
        size_t end = o.out.find('\n', at);
        // The comparison of the whole output has already failed if a line is missing; stopping
        // here keeps the parser from being handed a piece of text that is no line.
        if (end == std::string::npos)
            break;
        nlohmann::json j = nlohmann::json::parse(o.out.substr(at, end - at));
        at = end + 1;
        EXPECT_EQ(j.at("path").get<std::string>(), name);
        EXPECT_FALSE(j.contains("path_hex"));
        if (j.contains("error")) {
            EXPECT_EQ(j.at("error").get<std::string>(), "Error opening " + name + ": No such file or directory");
        }
    }
#endif
}

#if LUMPSTAT_HAVE_LIBCSV
// Where libcsv's callbacks put what they are given: fields gather in row until the record ends,
// and row is then moved into rows.
struct CsvRows {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
};
#endif

// The csv output reads with an RFC 4180 parser in strict mode: a header of
// 39 columns, then one record of 39 fields per map, each field the bytes
// as they are (names with quotes, commas, newlines and bytes that are not
// UTF-8 included), a failure with its kind, and the exact bytes of a name
// that is not UTF-8 in path_hex (and error_hex, for a message holding it).
TEST(Parsers, CsvReadsAsCsv)
{
#if !LUMPSTAT_HAVE_LIBCSV
    GTEST_SKIP() << "built without libcsv (Debian package libcsv-dev)";
#else
    ScratchDir dir;
    std::vector<Entry> entries;
    MakeCollection(dir, 12, &entries);
    if (ScanNative()) {
        // Holds what csv has to quote, a comma, quotes and a CR LF. Its "z" sorts after the "g" of
        // the group folders, so adding it at the end keeps the entries in the order of the walk.
        entries.push_back({"maps/zz, \"q\"\r\n.bsp", Small(29)});
        Make(dir, {entries.back()});
    }
    Outcome o = RunScan({"--format=csv", "maps"}, dir.path);
    EXPECT_EQ(o.status, 1);
    csv_parser p;
    // In strict mode a stray quote is an error and not taken as data, and with CSV_STRICT_FINI so
    // is a quoted field that is still open at the end.
    ASSERT_EQ(csv_init(&p, CSV_STRICT | CSV_STRICT_FINI), 0);
    csv_set_space_func(&p, [](unsigned char) { return 0; });  // spaces belong to their field
    CsvRows r;
    // The lambdas capture nothing, as libcsv takes plain function pointers; what they fill comes
    // through the last argument. The field is built from its length, since the bytes may hold
    // anything.
    auto field = [](void *s, size_t n, void *data) {
        static_cast<CsvRows *>(data)->row.emplace_back(static_cast<const char *>(s), n);
    };
    auto end = [](int, void *data) {
        auto *rows = static_cast<CsvRows *>(data);
        rows->rows.push_back(std::move(rows->row));
        // A moved-from vector is valid but its contents are not specified, so it is emptied before
        // the next record's fields are added.
        rows->row.clear();
    };
    // The parser stops at the first thing it does not accept, so a count below the size of the
    // output is a syntax error, and the message names it.
    size_t used = csv_parse(&p, o.out.data(), o.out.size(), field, end, &r);
    EXPECT_EQ(used, o.out.size()) << csv_strerror(csv_error(&p));
    EXPECT_EQ(csv_fini(&p, field, end, &r), 0) << csv_strerror(csv_error(&p));
    csv_free(&p);
    ASSERT_EQ(r.rows.size(), entries.size() + 1);
    // The columns in the order the header must have them. They are built from the report's order
    // of lumps, with a count for those that have records; error and models come after that, and
    // the fields of later options follow.
    std::vector<std::string> columns = {"path", "version", "bytes"};
    for (int32_t lump : kReportOrder) {
        if (!ByteLump(lump))
            columns.push_back(std::string(lumpinfo[lump].name) + "_count");
        columns.push_back(std::string(lumpinfo[lump].name) + "_size");
    }
    for (const char *added : {"error", "models_count", "models_size", "kind", "path_hex", "error_hex", "entities", "problems",
                              "member", "member_hex", "xxh128", "title", "lump"})
        columns.emplace_back(added);
    EXPECT_EQ(r.rows[0], columns);
    // The name must be one of the columns: for another, the index would be one past the end of a
    // row.
    auto column = [&](const std::string &name) {
        return static_cast<size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
    };
    std::vector<Damage> damages = Damages();
    for (size_t i = 0; i < entries.size(); i++) {
        const std::vector<std::string> &row = r.rows[i + 1];
        const Entry &e = entries[i];
        ASSERT_EQ(row.size(), columns.size()) << e.name;
        EXPECT_EQ(row[0], e.name);
        const bool utf8 = e.name.find('\xff') == std::string::npos;
        EXPECT_EQ(row[column("path_hex")], utf8 ? "" : Hex(e.name)) << e.name;
        if (!utf8) {
            EXPECT_EQ(Unhex(row[column("path_hex")]), e.name);
        }
        auto found = std::find_if(damages.begin(), damages.end(), [&](const Damage &d) { return d.file == e.bytes; });
        if (found != damages.end()) {
            EXPECT_EQ(row[column("error")], found->full(e.name));
            EXPECT_EQ(row[column("error_hex")], utf8 ? "" : Hex(found->full(e.name))) << e.name;
            EXPECT_EQ(row[column("kind")], PageKindOf(found->full(e.name), e.name)) << e.name;
            const bool read = e.bytes.size() >= 124;
            EXPECT_EQ(row[column("version")], read ? std::to_string(FactsOf(e.bytes).version) : "") << e.name;
            EXPECT_EQ(row[column("bytes")], read ? std::to_string(e.bytes.size()) : "") << e.name;
            EXPECT_EQ(row[column("lump")], found->lump) << e.name;
            // For a failed map each count and size is an empty field and not a zero, which would
            // look like an empty lump.
            for (size_t c = column("bytes") + 1; c < column("error"); c++)
                EXPECT_EQ(row[c], "") << e.name << " " << columns[c];
            EXPECT_EQ(row[column("models_count")], "") << e.name;
            EXPECT_EQ(row[column("models_size")], "") << e.name;
            EXPECT_EQ(row[column("entities")], "") << e.name;
            EXPECT_EQ(row[column("problems")], "") << e.name;
            continue;
        }
        MapFacts f = FactsOf(e.bytes);
        // The fields to expect by column name. A column that is not set here, such as member, is
        // made by the lookup below as an empty string, and so is expected to be empty.
        std::map<std::string, std::string> want = {{"version", std::to_string(f.version)}, {"bytes", std::to_string(f.bytes)},
                                                   {"error", ""}, {"kind", ""}, {"error_hex", ""}, {"entities", ""}, {"problems", ""},
                                                   {"xxh128", ""}, {"title", ""}, {"lump", ""},
                                                   {"path_hex", utf8 ? "" : Hex(e.name)},
                                                   {"models_count", std::to_string(f.Count(LUMP_MODELS))},
                                                   {"models_size", std::to_string(f.len[LUMP_MODELS])}};
        for (int32_t lump : kReportOrder) {
            std::string name = lumpinfo[lump].name;
            if (!ByteLump(lump))
                want[name + "_count"] = std::to_string(f.Count(lump));
            // For lumps of fixed records the size is the count times the record size, 14 * 20 =
            // 280 for the small map's planes. Textures differ in size, so a count of 3 does not
            // give the 1216 bytes, and the header's length is used as for plain bytes.
            want[name + "_size"] = std::to_string(lump == LUMP_TEXTURES || ByteLump(lump)
                                                      ? f.len[lump]
                                                      : f.Count(lump) * lumpinfo[lump].recordsize);
        }
        // Starts after the path, which was compared above and has no entry in want.
        for (size_t c = 1; c < row.size(); c++)
            EXPECT_EQ(row[c], want[columns[c]]) << e.name << " " << columns[c];
    }
#endif
}

// ---- What lies around the scan --------------------------------------------------

// A FIFO named *.bsp is a failure record at once: a writer waiting in its
// open for a reader is still waiting after the scan, which never opened
// the FIFO for reading.
TEST(Surroundings, FifoIsNeverOpened)
{
    if (!ScanNative())
        GTEST_SKIP() << "FIFOs are POSIX objects";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "maps");
    WriteBytes(dir / "maps/a.bsp", Small());
    ASSERT_EQ(mkfifo((dir / "maps/pipe.bsp").c_str(), 0600), 0);
    // Once met in a walk and once named as an argument, since the two ways reach the file by
    // different steps.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"maps"}, {"maps/pipe.bsp"}}) {
        fflush(nullptr);
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Opening a FIFO for writing blocks until someone opens it for reading, which makes
            // this process a detector: it leaves this call when the scan opens the other end.
            int fd = open((dir / "maps/pipe.bsp").c_str(), O_WRONLY);  // waits for a reader
            _exit(fd >= 0 ? 0 : 1);
        }
        usleep(100000);  // the writer is in its open
        // If the scan did open the FIFO and wait on it, timeout would end it after 20 seconds with
        // a status that is not 1, and the test would fail instead of hanging.
        Outcome o = RunScanShell("exec timeout 20 $P \"$@\"", args, dir.path);
        const std::string refused = "LoadFile: maps/pipe.bsp is not a regular file";
        std::string want = ReportFailed("maps/pipe.bsp", refused);
        if (args[0] == "maps")
            want = ReportRecord("maps/a.bsp") + want;
        EXPECT_EQ(o.out, want) << args[0];
        EXPECT_EQ(o.err, ErrLine("maps/pipe.bsp", refused)) << args[0];
        EXPECT_EQ(o.status, 1) << args[0];
        // Gives a writer that was let go the time to exit, so that the check below would see it.
        usleep(100000);
        int wstatus;
        // With WNOHANG the call returns 0 while the child still runs. Had its open returned, the
        // child would have ended and its process id would come back.
        EXPECT_EQ(waitpid(writer, &wstatus, WNOHANG), 0) << args[0] << ": the scan opened the FIFO for reading";
        // The writer would wait for ever otherwise, and would still hold the FIFO in the next
        // round. It is reaped here in either case.
        kill(writer, SIGKILL);
        waitpid(writer, &wstatus, 0);
    }
}

// A file that cannot be read is a failure record; a directory that cannot
// be read is a failure record of its own, and the walk goes on.
TEST(Surroundings, UnreadableFileAndDirectory)
{
    if (!ScanNative())
        GTEST_SKIP() << "POSIX permissions";
    ScratchDir dir;
    Make(dir, {{"maps/a.bsp", Small()}, {"maps/locked/in.bsp", Small()}, {"maps/secret.bsp", Small()},
               {"maps/z.bsp", Small()}});
    // The scratch folder is open to the unprivileged user; these two are not.
    chmod(dir.path.c_str(), 0755);
    chmod((dir / "maps/secret.bsp").c_str(), 0);
    chmod((dir / "maps/locked").c_str(), 0);
    Outcome o = RunScanUnprivileged({"maps"}, dir.path);
    // Opened again before any of the returns below, so that the scratch folder can be emptied when
    // the test ends.
    chmod((dir / "maps/locked").c_str(), 0755);
    if (o.status == 125)
        GTEST_SKIP() << "cannot run the scan as an unprivileged user (setuid to 65534 failed, or it cannot reach "
                     << ScanProgram() << ")";
    // If the output holds all four maps, the modes did not bind the user the scan ran as, and
    // there is nothing to test. An output that is wrong in another way goes on to the comparisons.
    if (o.out == ReportRecord("maps/a.bsp") + ReportRecord("maps/locked/in.bsp") + ReportRecord("maps/secret.bsp") +
                     ReportRecord("maps/z.bsp"))
        GTEST_SKIP() << "permissions are not enforced for this user";
    const std::string locked = "Error opening maps/locked: Permission denied";
    const std::string secret = "Error opening maps/secret.bsp: Permission denied";
    // The closed folder has one record of its own at its place, and the map in it has none, since
    // the scan could not learn that it is there.
    EXPECT_EQ(o.out, ReportRecord("maps/a.bsp") + ReportFailed("maps/locked", locked) +
                         ReportFailed("maps/secret.bsp", secret) + ReportRecord("maps/z.bsp"));
    EXPECT_EQ(o.err, ErrLine("maps/locked", locked) + ErrLine("maps/secret.bsp", secret));
    EXPECT_EQ(o.status, 1);
}

// A tree a thousand folders deep is walked under a stack of 1 MiB: the
// walk keeps its own stack, never the C stack's recursion.
TEST(Surroundings, ThousandFoldersDeepUnderOneMebibyteOfStack)
{
    if (!ScanNative())
        GTEST_SKIP() << "no stack limit to set";
    ScratchDir dir;
    std::string path = "t";
    ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    // The path grows by two bytes a level to 2001, well within the system's limit on a path, so
    // that it is the depth and not the length that is tested here.
    for (int i = 0; i < 1000; i++) {
        path += "/d";
        ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0) << path.size() << " bytes: " << strerror(errno);
    }
    WriteBytes(dir / (path + "/deep.bsp"), Small());
    // Comes last, after the walk has come back up from a thousand folders, as "d" sorts before
    // "top.bsp". It shows that the walk resumes the first folder where it left it.
    WriteBytes(dir / "t/top.bsp", Small());
    // Under a wrapper the limit would bind the wrapper, not the scan.
    const std::string limit = Wrapper().empty() ? "ulimit -s 1024 && " : "";
    for (const char *format : {"report", "jsonl"}) {
        Outcome o = RunScanShell(limit + "exec $P \"$@\"", {std::string("--format=") + format, "t"}, dir.path);
        std::string want = std::string(format) == "report"
                               ? ReportRecord(path + "/deep.bsp") + ReportRecord("t/top.bsp")
                               : JsonRecord(path + "/deep.bsp", Small()) + JsonRecord("t/top.bsp", Small());
        EXPECT_EQ(o.out, want) << format;
        EXPECT_EQ(o.err, "") << format;
        EXPECT_EQ(o.status, 0) << format;
    }
}

// A map or folder whose whole path is longer than the system allows
// (PATH_MAX, 4096 bytes with its NUL, on Linux) is a failure with the
// system's reason, and the walk goes on; one byte shorter works.
TEST(Surroundings, PathsLongerThanTheSystemAllows)
{
    if (!ScanNative())
        GTEST_SKIP() << "Linux's limit on a path";
    ScratchDir dir;
    // t, then folders of 250 bytes: the 16th ends at byte 4017, the 17th at 4268.
    const std::string part(250, 'd');
    std::string path = "t";
    ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    // The folders are made relative to an open descriptor, one level at a time, because the
    // deepest path is longer than a system call accepts as a whole.
    int fd = open((dir / path).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string deep16;
    for (int level = 1; level <= 17; level++) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        // One descriptor is held at a time: the new folder's takes the place of its parent's.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + part;
        if (level == 16) {
            deep16 = path;
            // 4017 + 1 + 77 = 4095 bytes: the longest path that opens.
            for (const std::string &name : {std::string(73, 'a') + ".bsp", std::string(74, 'b') + ".bsp"}) {
                int map = openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
                Bytes b = Small();
                ASSERT_EQ(write(map, b.data(), b.size()), static_cast<ssize_t>(b.size()));
                close(map);
            }
        }
    }
    close(fd);
    Outcome o = RunScan({"--format=csv", "t"}, dir.path);
    RunProgram("/bin/rm", {"-rf", "t"}, dir.path);  // deeper than std::filesystem can remove
    const std::string fits = deep16 + "/" + std::string(73, 'a') + ".bsp";
    const std::string longer = deep16 + "/" + std::string(74, 'b') + ".bsp";
    ASSERT_EQ(fits.size(), 4095u);
    const std::string tooLong = ": File name too long";
    // The two maps of the 16th folder come before the folder beside them, "a" and "b" sorting
    // before "d". The 17th folder gives a failure of the kind "folder" and the longer map one of
    // the kind "open", though the system's reason is the same for both.
    EXPECT_EQ(o.out, kCsvHeader + CsvRecord(fits, Small()) + CsvFailed(longer, "Error opening " + longer + tooLong, "open") +
                         CsvFailed(path, "Error opening " + path + tooLong, "folder"));
    EXPECT_EQ(o.err, ErrLine(longer, "Error opening " + longer + tooLong) + ErrLine(path, "Error opening " + path + tooLong));
    EXPECT_EQ(o.status, 1);
}

// A map removed after the walk found it fails its open like a missing
// one. Deterministic forms: a symbolic link that leads nowhere (above) and
// names from a list; a race of the walk against removal, where each map is
// either reported or a failure of its open, and every map has its record.
TEST(Surroundings, MapsRemovedWhileTheScanRuns)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a shell to remove the maps while the scan runs";
    ScratchDir dir;
    const int n = 3000;
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        char name[32];
        snprintf(name, sizeof name, "maps/m%05d.bsp", i);
        names.emplace_back(name);
    }
    std::filesystem::create_directory(dir / "maps");
    for (const std::string &name : names)
        WriteBytes(dir / name, Small());
    // The scan's first record starts the removal.
    Outcome o = RunScanShell("$P \"$@\" | { IFS= read -r first; printf '%s\\n' \"$first\"; rm -rf maps; cat; }",
                             {"--format=csv", "-j2", "maps"}, dir.path);
    // The first line is the csv header, which the shell read and printed again before it removed
    // the maps. Its CR was part of what it read, so the line end is whole.
    size_t at = o.out.find("\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string rest = o.out.substr(at + 2);
    size_t removed = 0;
    // Takes one record for each name from the front of the output, in the order of the walk. It
    // may be good or a failure, as the race decides, but one that is cut, missing or out of place
    // matches neither and ends the test.
    for (const std::string &name : names) {
        std::string good = CsvRecord(name, Small());
        std::string gone = CsvFailed(name, "Error opening " + name + ": No such file or directory", "open");
        if (rest.compare(0, good.size(), good) == 0) {
            rest.erase(0, good.size());
        } else if (rest.compare(0, gone.size(), gone) == 0) {
            rest.erase(0, gone.size());
            removed++;
        } else {
            FAIL() << "no record of " << name << " where " << rest.substr(0, 200) << " stands";
        }
    }
    EXPECT_EQ(rest, "");
    // One failure line for each map that was gone. How many there are is not fixed, and none at
    // all passes, so the test does not depend on who wins the race.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), static_cast<long>(removed));
}

// Output that cannot be written ends the scan with status 2 and one line
// on standard error saying so.
TEST(Surroundings, FailedWriteEndsWithStatusTwo)
{
    if (!ScanNative() || !std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full and a shell to close standard output";
    ScratchDir dir;
    WriteBytes(dir / "a.bsp", Small());
    // One map gives so little output that the write can fail as late as the end of the scan. With
    // 3000 it takes many writes, and the first fails while maps are still to come. Both must give
    // a single message.
    std::vector<std::string> few = {"a.bsp"}, many(3000, "a.bsp");
    struct {
        const char *redirect;
        std::string err;
    } runs[] = {{">/dev/full", "lumpstat-scan: write error: No space left on device\n"},
                {">&-", "lumpstat-scan: write error: Bad file descriptor\n"}};
    for (auto &r : runs)
        for (const auto *args : {&few, &many})
            for (const char *format : {"--format=report", "--format=csv"}) {
                std::vector<std::string> a = *args;
                a.insert(a.begin(), format);
                Outcome o = RunScanShell(std::string("exec $P \"$@\" ") + r.redirect, a, dir.path);
                std::string what = std::string(r.redirect) + " " + format + " " + std::to_string(args->size());
                EXPECT_EQ(o.err, r.err) << what;
                EXPECT_EQ(o.status, 2) << what;
            }
}

// A reader that goes away ends the scan with SIGPIPE, as for any filter,
// after it has read some records. (That the workers end with the scan,
// scan_pool_test's FourWorkersAndNoneLeftHoweverTheScanEnds shows by their
// process ids.)
TEST(Surroundings, ReaderGoingAwayEndsTheScan)
{
    if (!ScanNative())
        GTEST_SKIP() << "SIGPIPE is a POSIX signal";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "maps");
    // The records of 4000 maps are far more than a pipe holds, so the scan still has output to
    // write when the reader has gone.
    for (int i = 0; i < 4000; i++)
        WriteBytes(dir / ("maps/m" + std::to_string(i) + ".bsp"), Small());
    for (const char *jobs : {"-j1", "-j4"}) {
        int out[2];
        // Both ends are closed on exec. If the scan were left with a copy of the read end, the
        // pipe would still have a reader, and no SIGPIPE would come.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = Launch(ScanWords({jobs, "maps"}), dir.path, {{out[1], 1}});
        close(out[1]);
        char buf[1000];
        // Waiting for some bytes makes sure that the scan has started to write before the read end
        // is closed.
        ASSERT_GT(read(out[0], buf, sizeof buf), 0);
        close(out[0]);
        // The status for an end by a signal is 128 and its number, as a shell gives it: 128 + 13 =
        // 141 on Linux.
        EXPECT_EQ(WaitProgram(pid), 128 + SIGPIPE) << jobs;
    }
}

// Tries the pattern at each place in the text. MatchAt gives the offset where its match ends, or
// npos where there is none, and here any end will do.
bool Holds(const std::string &text, const std::string &pattern)
{
    for (size_t at = 0; at < text.size(); at++)
        if (MatchAt(text, at, pattern) != std::string::npos)
            return true;
    return false;
}

bool EndsWith(const std::string &text, const std::string &pattern)
{
    // As in Holds, but the match has to end at the end of the text, so that nothing may follow the
    // summary.
    for (size_t at = 0; at < text.size(); at++)
        if (MatchAt(text, at, pattern) == text.size())
            return true;
    return false;
}

// On a terminal, standard error shows the progress line redrawn in place
// and, at the end, the summary; --quiet shows neither. (Everywhere else
// standard error holds only the failure lines, as every case above shows.)
TEST(Surroundings, ProgressAndSummaryOnATerminal)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a pseudo-terminal";
    ScratchDir dir;
    const std::string shortMsg = "LoadBSPFile: maps/b.bsp is 123 bytes, too short for a BSP header";
    std::vector<Entry> maps = {{"maps/a.bsp", Small()}, {"maps/b.bsp", Bytes(123, 0)}, {"maps/c.bsp", Small(29)}};
    std::string records = ReportRecord("maps/a.bsp") + ReportFailed("maps/b.bsp", shortMsg) + ReportRecord("maps/c.bsp");
    for (int i = 0; i < 3000; i++) {
        // Starting at 10000 gives each name five digits, and the order of the numbers is then the
        // order of the bytes. The folder n sorts after a.bsp, b.bsp and c.bsp, so the records can
        // be added up as the files are listed.
        maps.push_back({"maps/n/" + std::to_string(10000 + i) + ".bsp", Small()});
        records += ReportRecord(maps.back().name);
    }
    Make(dir, maps);
    for (bool quiet : {false, true}) {
        int master, terminal;
        ASSERT_TRUE(OpenRawTerminal(master, terminal));
        // Standard output to a pipe that is not read for a while after the
        // first records: the scan waits, and its progress line is due when it
        // goes on.
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> args = {"-j1", "maps"};
        if (quiet)
            args.emplace_back("--quiet");
        pid_t pid = Launch(ScanWords(args), dir.path, {{out[1], 1}, {terminal, 2}});
        // The scan has its copies of both ends. These have to be closed here, or the reading below
        // would not see the streams end.
        close(terminal);
        close(out[1]);
        std::string shown, written;
        // Takes from both streams in one call, since the scan would block if one of them filled up
        // while the test waited on the other.
        ReadUntilBothEnd(master, out[0], shown, written, 300000);
        EXPECT_EQ(WaitProgram(pid), 1);
        EXPECT_TRUE(written == records) << "standard output differs";
        const std::string failure = ErrLine("maps/b.bsp", shortMsg);
        if (quiet) {
            // The failure line is still there: --quiet takes away the progress and the summary,
            // not the errors.
            EXPECT_EQ(shown, failure);
            continue;
        }
        EXPECT_NE(shown.find(failure), std::string::npos) << shown;
        // The 3000 maps in the folder n and the 3 beside it make 3003, of which b.bsp is the one
        // that failed. The size and the time vary and are matched by their form.
        EXPECT_TRUE(EndsWith(shown, "lumpstat-scan: 3003 maps, 1 failed, # bytes read, #.@@ s\n")) << shown;
        // The progress line begins with a carriage return, which puts it over the one before. It
        // may also clear the rest of the line first, and either form is accepted.
        EXPECT_TRUE(Holds(shown, "\r#/# maps, ~ maps/s, # failed") || Holds(shown, "\r\033[K#/# maps, ~ maps/s, # failed"))
            << shown;
    }
}

// The report format on a terminal: a name that holds a control is quoted
// and escaped as on the failure lines, a message too, so that no name can
// send the terminal a control; other names are as they are. To a pipe the
// same run writes every name's exact bytes.
TEST(Surroundings, ReportNamesEscapedOnATerminal)
{
    if (!ScanNative())
        GTEST_SKIP() << "needs a pseudo-terminal";
    ScratchDir dir;
    // The literal is split after the byte 0x9b, because a hex escape takes as many digits as
    // follow it and would take the 2 of "2J" too. The names hold an escape sequence, a C1 control
    // in UTF-8, and a bell with a sequence that sets a terminal's title.
    const std::string red = "esc\x1b[31mred.bsp", c1 = "c1\xc2\x9b" "2J.bsp", bad = "bad\x07\x1b]0;t\x07.bsp";
    // Has quotes, backslashes and a letter beyond ASCII but no control, so it must come out
    // unquoted and unchanged even on a terminal.
    const std::string plain = "plain \"q\" \\ \xc3\xa9.bsp";
    const std::string shortMsg = " is 123 bytes, too short for a BSP header";
    const std::string goneMsg = ".bsp: No such file or directory";
    Make(dir, {{"maps/" + red, Small()}, {"maps/" + c1, Small(29)}, {"maps/" + bad, Bytes(123, 0)},
               {"maps/" + plain, Small()}});
    const std::vector<std::string> args = {"-j1", "maps", "gone\n.bsp"};
    const std::string escapedBad = "maps/bad\\x07\\x1b]0;t\\x07.bsp";
    // The same text is expected whether the records go to a terminal or to a pipe, as the failure
    // lines are escaped in both.
    const std::string failures = "lumpstat-scan: \"" + escapedBad + "\": LoadBSPFile: " + escapedBad + shortMsg + "\n" +
                                 ErrLine("gone\\n.bsp", "Error opening gone\\n" + goneMsg);
    // The path is quoted and escaped, the message is escaped without quotes. The walk gives bad,
    // c1, esc and plain in byte order, and the missing name follows as the second argument.
    const std::string shownRecords = ReportFailed("\"" + escapedBad + "\"", "LoadBSPFile: " + escapedBad + shortMsg) +
                                     ReportRecord("\"maps/c1\\xc2\\x9b" "2J.bsp\"") +
                                     ReportRecord("\"maps/esc\\x1b[31mred.bsp\"") + ReportRecord("maps/" + plain) +
                                     ReportFailed("\"gone\\n.bsp\"", "Error opening gone\\n" + goneMsg);
    const std::string rawRecords = ReportFailed("maps/" + bad, "LoadBSPFile: maps/" + bad + shortMsg) +
                                   ReportRecord("maps/" + c1) + ReportRecord("maps/" + red) +
                                   ReportRecord("maps/" + plain) + ReportFailed("gone\n.bsp", "Error opening gone\n" + goneMsg);

    // The scan's standard output on a terminal, its standard error on a pipe.
    auto onTerminal = [&](const std::vector<std::string> &words, std::string &shown, std::string &errors) {
        int master, terminal;
        // The -1 for a failed setup is not a status the callers expect, so their check for 1 fails
        // and shows it.
        if (!OpenRawTerminal(master, terminal))
            return -1;
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            return -1;
        pid_t pid = Launch(ScanWords(words), dir.path, {{terminal, 1}, {err[1], 2}});
        close(terminal);
        close(err[1]);
        // Both streams are read to their end before the wait. A scan with more output than they
        // hold would block in its write, and a wait placed first would not return.
        ReadUntilBothEnd(master, err[0], shown, errors);
        return WaitProgram(pid);
    };
    std::string shown, errors;
    ASSERT_EQ(onTerminal(args, shown, errors), 1);
    EXPECT_EQ(shown, shownRecords);
    EXPECT_EQ(errors, failures);

    // The same arguments without a terminal: the records now hold the raw bytes, so that a program
    // reading them gets names it can open.
    Outcome piped = RunScan(args, dir.path);
    EXPECT_EQ(piped.out, rawRecords);
    EXPECT_EQ(piped.err, failures);
    EXPECT_EQ(piped.status, 1);

    // jsonl and csv are the same bytes on a terminal as anywhere.
    for (const char *format : {"--format=jsonl", "--format=csv"}) {
        std::vector<std::string> withFormat = args;
        withFormat.insert(withFormat.begin(), format);
        std::string shownData, errorsData;
        EXPECT_EQ(onTerminal(withFormat, shownData, errorsData), 1) << format;
        // Compared with a run into a pipe and not with written text, as the claim is that the
        // terminal makes no difference to these formats.
        EXPECT_EQ(shownData, RunScan(withFormat, dir.path).out) << format;
        EXPECT_EQ(errorsData, failures) << format;
    }
}

}  // namespace
