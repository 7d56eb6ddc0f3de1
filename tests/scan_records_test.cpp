// End-to-end tests of lumpstat-scan's records: every failure the suite can
// make, in each format, with the kind the manual page's table gives its
// message; and names that hold C1 controls, escaped on standard error only.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/kinds.h"
#include "support/process.h"
#include "support/scan.h"

using namespace std::string_literals;

namespace {

const std::vector<KindRow> &PageKinds()
{
    static const std::vector<KindRow> rows = ReadKindTable(std::string(LUMPSTAT_SOURCE_DIR) + "/doc/lumpstat-scan.1");
    return rows;
}

// s as one csv field, as RFC 4180 writes it.
std::string CsvField(const std::string &s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? "\"\"" : std::string(1, c);
    return q + "\"";
}

// A failure the scan reports: what it is, how to make it (files in the
// scratch folder, arguments, and a shell line where the run needs one),
// and the record it gives: its path, whether that is a folder, its message
// and the kind the table of kinds must give that message.
struct Failure {
    std::string what;
    std::function<void(const ScratchDir &)> make;
    std::vector<std::string> args;
    std::string path;
    bool folder;
    std::string message;
    std::string kind;
    std::string shell{};  // run as "SHELL && exec $P ..." when set
    bool unprivileged = false;  // run as a user that permissions bind
    // Whether the load read the map's header, so that its record carries its
    // version and size, and the lump the failure concerns.
    bool read = false;
    std::string lump{};
};

void Write(const ScratchDir &d, const std::string &name, const Bytes &b)
{
    WriteBytes(d / name, b);
}

// Whether a folder that its mode closes to everyone stays closed to an
// unprivileged user here: not where the tests cannot give up root.
bool PermissionsBind(const ScratchDir &d)
{
    std::filesystem::create_directory(d / "probe");
    chmod((d / "probe").c_str(), 0);
    Outcome o = RunInChild([&] {
        if (!BecomeUnprivileged())
            _exit(125);
        _exit(opendir((d / "probe").c_str()) == nullptr ? 0 : 1);
    });
    chmod((d / "probe").c_str(), 0755);
    std::filesystem::remove(d / "probe");
    return o.status == 0;
}

std::vector<Failure> Failures()
{
    auto file = [](const std::string &name, const Bytes &b) {
        return [=](const ScratchDir &d) { Write(d, name, b); };
    };
    auto sparse = [](const std::string &name, uint64_t size) {
        return [=](const ScratchDir &d) {
            WriteBytes(d / name, {});
            std::filesystem::resize_file(d / name, size);
        };
    };
    const int32_t cap = lumpinfo[LUMP_PLANES].capacity;
    Bytes overrun = TextureLump(3, 0, 1);
    overrun.resize(15);
    std::vector<Failure> f = {
        {"a missing file", [](const ScratchDir &) {}, {"gone.bsp"}, "gone.bsp", false,
         "Error opening gone.bsp: No such file or directory", "open"},
        {"2 GiB", sparse("big.bsp", 1ull << 31), {"big.bsp"}, "big.bsp", false,
         "LoadFile: big.bsp is too large (2147483648 bytes, at most 2147483647)", "too-large"},
        {"shorter than a header", file("a.bsp", Bytes(123, 0)), {"a.bsp"}, "a.bsp", false,
         "LoadBSPFile: a.bsp is 123 bytes, too short for a BSP header", "too-short"},
        {"an empty file", file("a.bsp", {}), {"a.bsp"}, "a.bsp", false,
         "LoadBSPFile: a.bsp is 0 bytes, too short for a BSP header", "too-short"},
        {"version 30", file("a.bsp", Small(30)), {"a.bsp"}, "a.bsp", false, "a.bsp is version 30, not 28 or 29",
         "version", "", false, true},
        {"version 29 under --expect=28", file("a.bsp", Small(29)), {"--expect=28", "a.bsp"}, "a.bsp", false,
         "a.bsp is version 29, not 28", "version", "", false, true},
        {"a partial record, full", file("a.bsp", SmallWith(LUMP_PLANES, std::nullopt, 41)), {"a.bsp"}, "a.bsp",
         false, "LoadBSPFile: odd lump size", "lump-size", "", false, true, "planes"},
        {"a partial record, count", file("a.bsp", SmallWith(LUMP_MODELS, std::nullopt, 65)), {"-ccount", "a.bsp"},
         "a.bsp", false, "GetLumpSize: odd lump size", "lump-size", "", false, true, "models"},
        {"a negative length", file("a.bsp", SmallWith(LUMP_PLANES, std::nullopt, -40)), {"a.bsp"}, "a.bsp", false,
         "LoadBSPFile: planes lump of a.bsp has a negative length (-40)", "lump-bounds", "", false, true, "planes"},
        {"a lump outside the file", file("a.bsp", SmallWith(LUMP_VISDATA, 1 << 30, std::nullopt)), {"a.bsp"},
         "a.bsp", false, "LoadBSPFile: visdata lump of a.bsp lies outside the file", "lump-bounds", "", false, true, "visdata"},
        {"the texture count outside the file, count",
         file("a.bsp", SmallWith(LUMP_TEXTURES, 1 << 20, std::nullopt)), {"--check=count", "a.bsp"}, "a.bsp",
         false, "LoadBSPFile: textures lump of a.bsp lies outside the file", "lump-bounds", "", false, true, "textures"},
        {"a lump over the store's capacity", file("a.bsp", SmallWithLump(LUMP_PLANES, Bytes(cap + 20, 0))),
         {"a.bsp"}, "a.bsp", false,
         "LoadBSPFile: planes lump of a.bsp is too large (" + std::to_string(cap + 20) + " bytes, at most " +
             std::to_string(cap) + ")",
         "lump-bounds", "", false, true, "planes"},
        {"a textures lump too short for its count", file("a.bsp", SmallWith(LUMP_TEXTURES, std::nullopt, 3)),
         {"a.bsp"}, "a.bsp", false, "LoadBSPFile: textures lump of a.bsp is too short for its texture count",
         "textures", "", false, true, "textures"},
        {"a texture directory past its lump", file("a.bsp", SmallWithLump(LUMP_TEXTURES, overrun)), {"a.bsp"},
         "a.bsp", false, "LoadBSPFile: texture directory of a.bsp lists 3 textures, more than its lump holds",
         "textures", "", false, true, "textures"},
        {"an empty name in the list", file("list", Bytes(1, 0)), {"--files0-from=list"}, "", false,
         "invalid zero-length file name", "name"},
    };
    if (ScanNative()) {
        f.push_back({"a FIFO", [](const ScratchDir &d) {
                         if (mkfifo((d / "p.bsp").c_str(), 0600) != 0)
                             throw std::runtime_error("mkfifo failed");
                     },
                     {"p.bsp"}, "p.bsp", false, "LoadFile: p.bsp is not a regular file", "not-regular"});
        f.push_back({"a folder reached through a link", [](const ScratchDir &d) {
                         std::filesystem::create_directory(d / "m");
                         std::filesystem::create_directory(d / "m/sub");
                         std::filesystem::create_directory_symlink("sub", d / "m/link.bsp");
                     },
                     {"m"}, "m/link.bsp", false, "LoadFile: m/link.bsp is not a regular file", "not-regular"});
        // Closed to the scan's user (the scratch folder is open to it).
        auto closed = [](const std::string &name, bool folder) {
            return [=](const ScratchDir &d) {
                chmod(d.path.c_str(), 0755);
                std::filesystem::create_directories(d / "maps");
                if (folder)
                    std::filesystem::create_directories(d / (name + "/in"));
                WriteBytes(d / (folder ? name + "/in/a.bsp" : name), Small());
                chmod((d / name).c_str(), 0);
            };
        };
        f.push_back({"a map the system refuses", closed("maps/secret.bsp", false), {"maps"}, "maps/secret.bsp",
                     false, "Error opening maps/secret.bsp: Permission denied", "open", "", true});
        f.push_back({"a folder the system refuses", closed("maps/locked", true), {"maps"}, "maps/locked", true,
                     "Error opening maps/locked: Permission denied", "folder", "", true});
        // A file of the kernel's that says it holds 4096 bytes and gives a few.
        if (std::filesystem::exists("/sys/devices/system/cpu/online"))
            f.push_back({"a file that gives fewer bytes than its size",
                         [](const ScratchDir &d) {
                             std::filesystem::create_symlink("/sys/devices/system/cpu/online", d / "s.bsp");
                         },
                         {"s.bsp"}, "s.bsp", false, "File read failure", "read"});
        // Under a limit on its address space no buffer for the file is had;
        // an emulator, a checker or a sanitizer needs more room than the
        // limit leaves.
        if (Wrapper().empty() && !kSanitized)
            f.push_back({"no memory for the file", sparse("huge.bsp", 1ull << 30), {"-j1", "huge.bsp"}, "huge.bsp",
                         false, "LoadFile: Couldn't malloc 1073741824 bytes", "memory", "ulimit -v 400000"});
    }
    return f;
}

// The rows of the page that no failure here makes: a length measured on a
// stream (the loaders measure on the descriptor), a listing that fails
// after its folder opened, and those that the tests of the workers and of
// the deep check make (their message forms are checked below).
bool MadeElsewhere(const KindRow &row)
{
    const std::string form = FormOf(row);
    return form == "filelength: file length cannot be measured" || form == "Error reading %: %" ||
           row.kind == "worker" || row.kind == "reference" || row.kind == "archive";
}

// Every failure, in each format: the whole output, the failure line and
// status 1, the record carrying the kind that the manual page's table
// gives its message; the message is of exactly one of the table's forms,
// and every form of the table is made by one failure here or elsewhere.
TEST(Records, EveryFailureHasTheKindOfTheManualPage)
{
    const std::vector<KindRow> &page = PageKinds();
    std::set<const KindRow *> made, unmade;
    bool bind = false;
    if (ScanNative()) {
        ScratchDir probe;
        chmod(probe.path.c_str(), 0755);
        bind = PermissionsBind(probe);
    }
    for (const Failure &f : Failures()) {
        SCOPED_TRACE(f.what);
        std::vector<const KindRow *> rows = RowsOf(page, f.message, f.path, f.folder);
        ASSERT_EQ(rows.size(), 1u) << "forms of the manual page that \"" << f.message << "\" is of";
        const std::string kind = rows[0]->kind;
        EXPECT_EQ(kind, f.kind) << "the manual page's kind of \"" << f.message << "\"";
        if (f.unprivileged && !bind) {
            unmade.insert(rows[0]);
            continue;  // as root, with no user to become, nothing is refused
        }
        ScratchDir dir;
        f.make(dir);
        const Bytes file = f.read ? ReadBytes(dir / f.path) : Bytes();
        const struct {
            const char *format;
            std::string out;
        } formats[] = {
            {"report", ReportFailed(f.path, f.message)},
            {"jsonl", f.read ? JsonFailedAt(f.path, f.message, kind, file, f.lump) : JsonFailed(f.path, f.message, kind)},
            {"csv", kCsvHeader + (f.read ? CsvFailedAt(CsvField(f.path), CsvField(f.message), kind, file, f.lump)
                                         : CsvFailed(CsvField(f.path), CsvField(f.message), kind))},
        };
        for (const auto &format : formats) {
            std::vector<std::string> args = f.args;
            args.insert(args.begin(), "--format="s + format.format);
            Outcome o = f.unprivileged    ? RunScanUnprivileged(args, dir.path)
                        : f.shell.empty() ? RunScan(args, dir.path)
                                          : RunScanShell(f.shell + " && exec $P \"$@\"", args, dir.path);
            EXPECT_EQ(o.out, format.out) << format.format;
            EXPECT_EQ(o.err, ErrLine(f.path, f.message)) << format.format;
            EXPECT_EQ(o.status, 1) << format.format;
        }
        if (f.unprivileged)
            RunProgram("/bin/chmod", {"-R", "u+rwx", dir.path}, dir.path);  // so that it can be removed
        made.insert(rows[0]);
    }
    // Where the scan is a native build run as it is, every other form is
    // made here; the Windows build has no FIFOs, links or such limits.
    if (!ScanNative() || !Wrapper().empty() || kSanitized)
        return;
    const bool shortFile = std::filesystem::exists("/sys/devices/system/cpu/online");
    for (const KindRow &row : page) {
        if (!MadeElsewhere(row) && !unmade.count(&row) && (shortFile || row.kind != "read")) {
            EXPECT_TRUE(made.count(&row)) << "no failure here makes \"" << FormOf(row) << "\"";
        }
    }
}

// The workers' and the deep check's messages (their callers give the kind):
// each form the scan writes is of exactly one row of the page, whose kind is
// the one its caller gives.
TEST(Records, WorkerAndReferenceFormsHaveTheirKinds)
{
    const struct {
        std::string message, kind;
    } forms[] = {
        {"the check of this map ended by signal 9 (Killed)", "worker"},
        {"the check of this map ended by signal 11 (Segmentation fault)", "worker"},
        {"the check of this map ended with status 3", "worker"},
        {"the check of this archive ended by signal 9 (Killed)", "worker"},
        {"the check of this archive ended with status 5", "worker"},
        {"faces 12: plane 300 is not below the 120 planes", "reference"},
        {"faces 12: edges 400 to 404 run past the 402 surfedges", "reference"},
        {"leafs 3: visibility offset 900 is neither -1 nor below the 640 bytes of visdata", "reference"},
        {"planes 7: type 9 is not from 0 to 5", "reference"},
        {"vertexes 5: a coordinate is not a finite number", "reference"},
        {"nodes 17: a child leads back to node 4", "reference"},
        {"entdata: block 3 is not closed", "reference"},
    };
    for (const auto &f : forms) {
        std::vector<const KindRow *> rows = RowsOf(PageKinds(), f.message, "a.bsp", false);
        ASSERT_EQ(rows.size(), 1u) << f.message;
        EXPECT_EQ(rows[0]->kind, f.kind) << f.message;
    }
}

// C1 controls in names: U+009B (CSI) as UTF-8, and a lone byte 0x9B (CSI on
// an 8-bit terminal). On the failure line, the quoted name and the message
// alike, each byte of either is escaped; the report on standard output
// writes the name as it is, as the editions do, and the jsonl and csv
// records carry it as data: in jsonl valid UTF-8 as a \u escape (the same
// string, and no control in the text), in csv as it is; a lone byte lossy
// with its exact bytes in hex.
TEST(Records, C1ControlsInNamesAreEscapedOnStandardErrorOnly)
{
    if (!ScanNative())
        GTEST_SKIP() << "such names are POSIX names";
    const std::string csi = "\xc2\x9b" "31mRED.bsp", lone = "\x9b" "2J.bsp";
    const std::string csiShown = "\\xc2\\x9b31mRED.bsp", loneShown = "\\x9b2J.bsp";
    const std::string csiJson = "\\u009b31mRED.bsp";
    const std::string tooShort = " is 123 bytes, too short for a BSP header";
    ScratchDir dir;
    WriteBytes(dir / csi, Bytes(123, 0));
    WriteBytes(dir / lone, Bytes(123, 0));
    WriteBytes(dir / "ok.bsp", Small());
    const std::vector<std::string> names = {csi, lone, "ok.bsp"};
    const std::string err = "lumpstat-scan: \"" + csiShown + "\": LoadBSPFile: " + csiShown + tooShort + "\n" +
                            "lumpstat-scan: \"" + loneShown + "\": LoadBSPFile: " + loneShown + tooShort + "\n";
    auto hex = [](const std::string &s) {
        std::string h;
        for (unsigned char c : s) {
            const char digits[] = "0123456789abcdef";
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    };
    const std::string lossy = "\xef\xbf\xbd" "2J.bsp";
    const struct {
        const char *format;
        std::string out;
    } formats[] = {
        {"report", ReportFailed(csi, "LoadBSPFile: " + csi + tooShort) +
                       ReportFailed(lone, "LoadBSPFile: " + lone + tooShort) + ReportRecord("ok.bsp")},
        {"jsonl", JsonFailed(csiJson, "LoadBSPFile: " + csiJson + tooShort, "too-short") + "{\"path\":\"" + lossy +
                      "\",\"path_hex\":\"" + hex(lone) + "\",\"error\":\"LoadBSPFile: " + lossy + tooShort +
                      "\",\"error_hex\":\"" + hex("LoadBSPFile: " + lone + tooShort) +
                      "\",\"kind\":\"too-short\"}\n" + JsonRecord("ok.bsp", Small())},
        {"csv", kCsvHeader + CsvFailed(csi, "\"LoadBSPFile: " + csi + tooShort + "\"", "too-short") +
                    CsvFailed(lone, "\"LoadBSPFile: " + lone + tooShort + "\"", "too-short", hex(lone),
                              hex("LoadBSPFile: " + lone + tooShort)) +
                    CsvRecord("ok.bsp", Small())},
    };
    for (const auto &format : formats) {
        std::vector<std::string> args = names;
        args.insert(args.begin(), "--format="s + format.format);
        Outcome o = RunScan(args, dir.path);
        EXPECT_EQ(o.out, format.out) << format.format;
        EXPECT_EQ(o.err, err) << format.format;
        EXPECT_EQ(o.status, 1) << format.format;
    }
    // Walked as well as named.
    std::filesystem::create_directory(dir / "m");
    std::filesystem::rename(dir / lone, dir / ("m/" + lone));
    Outcome walked = RunScan({"m"}, dir.path);
    EXPECT_EQ(walked.out, ReportFailed("m/" + lone, "LoadBSPFile: m/" + lone + tooShort));
    EXPECT_EQ(walked.err, "lumpstat-scan: \"m/" + loneShown + "\": LoadBSPFile: m/" + loneShown + tooShort + "\n");
    EXPECT_EQ(walked.status, 1);
}

}  // namespace
