// What the collection scan's tests share: the program under test and how to
// run it, and the records it should write for a map, built from the map's
// own bytes (its header) so that any fixture can be checked in any format.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/bspfixture.h"
#include "support/editions.h"
#include "support/kinds.h"
#include "support/process.h"

// The scan under test; LUMPSTAT_TEST_SCAN names another, such as the
// Windows build run through wine.
inline const char *ScanProgram()
{
    const char *override = getenv("LUMPSTAT_TEST_SCAN");
    return override ? override : LUMPSTAT_SCAN;
}

// Whether the scan is a native Linux executable: symbolic links, FIFOs,
// permissions, resource limits and names that are not Windows names apply
// to it. The Windows build has no fork and runs one job.
inline bool ScanNative()
{
    return std::string(ScanProgram()).find(".exe") == std::string::npos;
}

// The options every run gets: one job where there is no fork.
inline std::vector<std::string> ScanArgs(const std::vector<std::string> &args)
{
    std::vector<std::string> all;
    if (!ScanNative())
        all.emplace_back("-j1");
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

inline Outcome RunScan(const std::vector<std::string> &args, const std::string &cwd)
{
    return RunProgram(ScanProgram(), ScanArgs(args), cwd, Wrapper());
}

// Runs a shell command line around the scan: "$P" is the program (with its
// wrapper and options), "$@" the arguments.
inline Outcome RunScanShell(const std::string &line, const std::vector<std::string> &args, const std::string &cwd)
{
    std::string p = Wrapper() + " $0";
    if (!ScanNative())
        p += " -j1";
    std::vector<std::string> all = {"-c", "P=\"" + p + "\"; " + line, ScanProgram()};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", all, cwd);
}

// ---- The scan as a process the test holds ------------------------------------

// The words that run the scan: its wrapper, the program, the arguments.
inline std::vector<std::string> ScanWords(const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    std::istringstream split(Wrapper());
    for (std::string w; split >> w;)
        words.push_back(w);
    words.emplace_back(ScanProgram());
    for (const std::string &a : ScanArgs(args))
        words.push_back(a);
    return words;
}

// The argument vector of words, for exec: made before a fork, so that the
// child allocates nothing. It points into words, which must outlive it.
inline std::vector<char *> ArgumentVector(const std::vector<std::string> &words)
{
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts words in cwd with each pair's descriptor as the given descriptor
// of the child (first onto second), after setup (run in the child: system
// calls only), without waiting for it. Throws when the fork fails; the
// child exits 126 when cwd cannot be entered, 127 when exec fails.
inline pid_t Launch(const std::vector<std::string> &words, const std::string &cwd,
                    const std::vector<std::pair<int, int>> &fds, const std::function<void()> &setup = {})
{
    std::vector<char *> argv = ArgumentVector(words);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        for (auto [from, to] : fds)
            dup2(from, to);
        if (setup)
            setup();
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Gives up root, when the process has it, for the user nobody (65534).
// False when that cannot be done.
inline bool BecomeUnprivileged()
{
    return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
}

// Runs the scan in a child that has given up root, when the tests run as
// root; with status 125 when that cannot be arranged.
inline Outcome RunScanUnprivileged(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> words = ScanWords(args);
    std::vector<char *> argv = ArgumentVector(words);
    return RunInChild([&] {
        if (!BecomeUnprivileged() || chdir(cwd.c_str()) != 0)
            _exit(125);
        execvp(argv[0], argv.data());
        _exit(125);
    });
}

// Whether text at holds pattern, in which '#' stands for one or more
// digits, '@' for one digit and '~' for one or more digits and dots; the
// end of the match, or npos.
inline size_t MatchAt(const std::string &text, size_t at, const std::string &pattern)
{
    auto digit = [&](size_t i) { return i < text.size() && isdigit(static_cast<unsigned char>(text[i])); };
    for (char p : pattern) {
        size_t from = at;
        if (p == '#' || p == '~') {
            while (digit(at) || (p == '~' && at < text.size() && text[at] == '.'))
                at++;
        } else if (p == '@' ? digit(at) : at < text.size() && text[at] == p) {
            at++;
        }
        if (at == from)
            return std::string::npos;
    }
    return at;
}

// ---- The records of one map ---------------------------------------------------

// The lumps in the order of the report's lines; the models lump, which the
// report leaves out, comes last in a jsonl record and in csv after error.
inline constexpr int32_t kReportOrder[] = {
    LUMP_PLANES, LUMP_VERTEXES, LUMP_NODES, LUMP_TEXINFO, LUMP_FACES, LUMP_CLIPNODES, LUMP_LEAFS,
    LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES, LUMP_TEXTURES, LUMP_LIGHTDATA, LUMP_VISDATA, LUMP_ENTDATA,
};

inline bool ByteLump(int32_t lump)
{
    return lump == LUMP_LIGHTDATA || lump == LUMP_VISDATA || lump == LUMP_ENTDATA;
}

inline int32_t GetLong(const Bytes &b, size_t at)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// A map's directory as its file holds it, and what the records derive
// from it: a lump's count is its length over its record size, and the
// textures count is the count word, or 0 for an empty lump.
struct MapFacts {
    int32_t version = 0;
    int64_t bytes = 0;
    int32_t ofs[HEADER_LUMPS] = {}, len[HEADER_LUMPS] = {};
    int32_t Count(int32_t lump) const
    {
        if (lump == LUMP_TEXTURES)
            return len[lump] != 0 ? texturecount : 0;
        return len[lump] / lumpinfo[lump].recordsize;
    }
    int32_t texturecount = 0;
};

inline MapFacts FactsOf(const Bytes &file)
{
    MapFacts f;
    f.bytes = static_cast<int64_t>(file.size());
    f.version = GetLong(file, 0);
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        f.ofs[lump] = GetLong(file, 4 + 8 * static_cast<size_t>(lump));
        f.len[lump] = GetLong(file, 8 + 8 * static_cast<size_t>(lump));
    }
    int64_t at = f.ofs[LUMP_TEXTURES];
    if (at >= 0 && at + 4 <= f.bytes)
        f.texturecount = GetLong(file, static_cast<size_t>(at));
    return f;
}

// The jsonl record of a reported map whose path needs no escaping.
inline std::string JsonRecord(const std::string &path, const Bytes &file)
{
    MapFacts f = FactsOf(file);
    std::string r = "{\"path\":\"" + path + "\",\"version\":" + std::to_string(f.version) +
                    ",\"bytes\":" + std::to_string(f.bytes) + ",\"lumps\":{";
    std::vector<int32_t> lumps(std::begin(kReportOrder), std::end(kReportOrder));
    lumps.push_back(LUMP_MODELS);
    for (size_t i = 0; i < lumps.size(); i++) {
        int32_t lump = lumps[i];
        r += std::string(i ? "," : "") + "\"" + lumpinfo[lump].name + "\":{\"offset\":" + std::to_string(f.ofs[lump]) +
             ",\"length\":" + std::to_string(f.len[lump]);
        if (!ByteLump(lump))
            r += ",\"count\":" + std::to_string(f.Count(lump));
        r += "}";
    }
    return r + "}}\n";
}

// The jsonl record of a failed map whose path and message need no escaping:
// the path, the error, then the failure's kind.
inline std::string JsonFailed(const std::string &path, const std::string &message, const std::string &kind)
{
    return "{\"path\":\"" + path + "\",\"error\":\"" + message + "\",\"kind\":\"" + kind + "\"}\n";
}

// The jsonl fields a failure of a map whose header was read ends with: its
// version and size from the file's header, and the lump it concerns when
// there is one.
inline std::string JsonWhere(const Bytes &file, const std::string &lump = "")
{
    MapFacts f = FactsOf(file);
    return ",\"version\":" + std::to_string(f.version) + ",\"bytes\":" + std::to_string(f.bytes) +
           (lump.empty() ? "" : ",\"lump\":\"" + lump + "\"");
}

// JsonFailed for a map whose header was read.
inline std::string JsonFailedAt(const std::string &path, const std::string &message, const std::string &kind,
                                const Bytes &file, const std::string &lump = "")
{
    std::string r = JsonFailed(path, message, kind);
    return r.substr(0, r.size() - 2) + JsonWhere(file, lump) + "}\n";
}

// The csv columns: the report's, error, then those added after error.
inline const std::string kCsvHeader =
    "path,version,bytes,planes_count,planes_size,vertexes_count,vertexes_size,nodes_count,nodes_size,"
    "texinfo_count,texinfo_size,faces_count,faces_size,clipnodes_count,clipnodes_size,leafs_count,"
    "leafs_size,marksurfaces_count,marksurfaces_size,surfedges_count,surfedges_size,edges_count,"
    "edges_size,textures_count,textures_size,lightdata_size,visdata_size,entdata_size,error,"
    "models_count,models_size,kind,path_hex,error_hex,entities,problems,member,member_hex,xxh128,title,"
    "lump\r\n";

// The count and size columns of a counted lump.
inline std::string CsvCountAndSize(const MapFacts &f, int32_t lump)
{
    return "," + std::to_string(f.Count(lump)) + "," +
           std::to_string(static_cast<int64_t>(f.Count(lump)) * lumpinfo[lump].recordsize);
}

// The csv record of a reported map, its path field as written (quoted by
// the caller where it must be): the report's two columns, count and count
// times record size, an empty error, the models lump's count and size, an
// empty kind, the path's bytes in hex when it is not UTF-8 (pathHex), an
// empty error_hex, the empty entities and problems of a check other
// than the deep one, the empty member and member_hex of a loose map, and
// without --contents an empty xxh128 and title, and no lump.
inline std::string CsvRecord(const std::string &path, const Bytes &file, const std::string &pathHex = "")
{
    MapFacts f = FactsOf(file);
    std::string r = path + "," + std::to_string(f.version) + "," + std::to_string(f.bytes);
    for (int32_t lump : kReportOrder) {
        if (lump == LUMP_TEXTURES)
            r += "," + std::to_string(f.Count(lump)) + "," + std::to_string(f.len[lump]);
        else if (ByteLump(lump))
            r += "," + std::to_string(f.len[lump]);
        else
            r += CsvCountAndSize(f, lump);
    }
    return r + "," + CsvCountAndSize(f, LUMP_MODELS) + ",," + pathHex + ",,,,,,,,\r\n";
}

// A failed map, its path and message fields as written: path and error,
// the 27 fields between them empty, the two models fields empty, the kind,
// each field's bytes in hex where it is not UTF-8, empty entities,
// problems, member and member_hex, empty xxh128 and title, and no lump.
inline std::string CsvFailed(const std::string &path, const std::string &message, const std::string &kind,
                             const std::string &pathHex = "", const std::string &errorHex = "")
{
    return path + std::string(28, ',') + message + ",,," + kind + "," + pathHex + "," + errorHex + ",,,,,,,\r\n";
}

// CsvFailed for a map whose header was read: its version and size in their
// columns, and the lump the failure concerns in the last.
inline std::string CsvFailedAt(const std::string &path, const std::string &message, const std::string &kind,
                               const Bytes &file, const std::string &lump = "", const std::string &pathHex = "",
                               const std::string &errorHex = "")
{
    MapFacts f = FactsOf(file);
    return path + "," + std::to_string(f.version) + "," + std::to_string(f.bytes) + std::string(26, ',') +
           message + ",,," + kind + "," + pathHex + "," + errorHex + ",,,,,,," + lump + "\r\n";
}

// The report format's record of a reported map, and of a failed one.
inline std::string ReportRecord(const std::string &name, const std::string &report = kSmallReport)
{
    return kSep + name + "\n" + report + kSep;
}
inline std::string ReportFailed(const std::string &name, const std::string &message)
{
    return kSep + name + "\n" + kErr + message + "\n";
}

// The standard error line of a failed map whose name and message hold
// nothing that is escaped.
inline std::string ErrLine(const std::string &name, const std::string &message)
{
    return "lumpstat-scan: \"" + name + "\": " + message + "\n";
}

inline const std::string kTryHelp = "Try 'lumpstat-scan --help' for more information.\n";

// Makes each path in the scratch directory, in the order given: a name
// ending in "/" is a folder, any other a small map (folders above are made
// as needed).
inline void MakePaths(const ScratchDir &dir, const std::vector<std::string> &paths)
{
    for (const std::string &name : paths) {
        std::filesystem::path p = dir / name;
        if (name.back() == '/') {
            std::filesystem::create_directories(p);
            continue;
        }
        std::filesystem::create_directories(p.parent_path());
        WriteBytes(p.string(), Small());
    }
}
