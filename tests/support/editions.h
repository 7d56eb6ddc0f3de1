// What the end-to-end tests share: the editions under test and how to run
// them, the small map they are given, and the output they should print.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bspfixture.h"
#include "support/process.h"

enum Edition { REF, E10, E11 };

// What runs the executables: the cross build's emulator, or a checker such as
// valgrind named in LUMPSTAT_TEST_WRAPPER.
inline std::string Wrapper()
{
    const char *wrapper = getenv("LUMPSTAT_TEST_WRAPPER");
    return wrapper ? wrapper : LUMPSTAT_EMULATOR;
}

// The executables under test; LUMPSTAT_TEST_REF, _10 and _11 name others,
// such as the Windows build run through wine.
inline const char *ProgramOf(Edition e)
{
    const char *override = getenv(e == REF ? "LUMPSTAT_TEST_REF" : e == E10 ? "LUMPSTAT_TEST_10" : "LUMPSTAT_TEST_11");
    if (override)
        return override;
    switch (e) {
    case REF: return LUMPSTAT_REF;
    case E10: return LUMPSTAT_10;
    case E11: return LUMPSTAT_11;
    }
    return "";
}

// Whether the executables are native Linux ones, which FIFOs, devices,
// inotify and resource limits apply to.
inline bool NativeLinux()
{
    return std::string(ProgramOf(REF)).find(".exe") == std::string::npos;
}

// Sanitizer builds (the whole project is built alike) reserve terabytes of
// address space and cannot start under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs a shell command line around one edition: "$P" is the program (with
// its wrapper), "$@" the arguments.
inline Outcome RunShell(const std::string &line, Edition e, const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> all = {"-c", "P=\"" + Wrapper() + " $0\"; " + line, ProgramOf(e)};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", all, cwd);
}

inline const std::string kSep = "---------------------\n";
inline const std::string kErr = "************ ERROR ************\n";
inline const std::string kUsage = kErr + "usage: lumpstat bspfile [bspfiles]\n";

inline std::string Banner(Edition e)
{
    if (e == E10)
        return "---Lumpstat--\nversion 1.0\n";
    if (e == E11)
        return "---Lumpstat--\nversion 1.1\n";
    return "";
}

inline const MapCounts kSmall = SmallMapCounts();
inline const std::string kSmallReport = ExpectedReport(kSmall);

inline Bytes Small(int32_t version = 28)
{
    BspFixture f = MapWithCounts(kSmall);
    f.version = version;
    return f.Build();
}

// The small map with one directory entry changed.
inline Bytes SmallWith(int32_t lump, std::optional<int32_t> ofs, std::optional<int32_t> len, int32_t version = 28)
{
    BspFixture f = MapWithCounts(kSmall);
    f.version = version;
    f.fileofs[lump] = ofs;
    f.filelen[lump] = len;
    return f.Build();
}

// The small map with one lump's content replaced.
inline Bytes SmallWithLump(int32_t lump, Bytes content)
{
    BspFixture f = MapWithCounts(kSmall);
    f.lumps[lump] = std::move(content);
    return f.Build();
}

// A built file with one directory entry set to point elsewhere; with
// fromEnd, ofs counts back from the end of the file.
inline Bytes WithEntry(Bytes file, int32_t lump, int64_t ofs, int32_t len, bool fromEnd = false)
{
    if (fromEnd)
        ofs = static_cast<int64_t>(file.size()) - ofs;
    PutLong(file, 4 + 8 * static_cast<size_t>(lump), static_cast<int32_t>(ofs));
    PutLong(file, 8 + 8 * static_cast<size_t>(lump), len);
    return file;
}

// One framed report of a map that loads.
inline std::string Framed(const std::string &name, const std::string &report, const std::string &warning = "")
{
    return kSep + name + "\n" + warning + report + kSep;
}

// The lines that lead up to a fatal error for one file.
inline std::string Failed(const std::string &name, const std::string &message, const std::string &warning = "")
{
    return kSep + name + "\n" + warning + kErr + message + "\n";
}

inline std::string Warn(const std::string &name, int have, int want)
{
    return "Warning: " + name + " is version " + std::to_string(have) + ", not " + std::to_string(want) + "\n";
}

// The small map's framed report as edition e prints it (the small map is a
// version 28 file, which edition 1.1 warns about).
inline std::string SmallFramed(Edition e, const std::string &name)
{
    return Framed(name, kSmallReport, e == E11 ? Warn(name, 28, 29) : "");
}

// A report that differs from the small map's in one line.
inline std::string SmallReportWith(const std::string &from, const std::string &to)
{
    std::string r = kSmallReport;
    auto at = r.find(from);
    if (at == std::string::npos)
        throw std::logic_error("no line " + from);
    r.replace(at, from.size(), to);
    return r;
}


// Checks a run's whole output and exit status, and that nothing reached
// standard error; what names the run in a failure.
inline void ExpectRun(const Outcome &o, const std::string &out, int status, const std::string &what)
{
    EXPECT_EQ(o.out, out) << what;
    EXPECT_EQ(o.status, status) << what;
    EXPECT_EQ(o.err, "") << what;
}

// The state letter of a process (R running, S asleep in a blocking call, Z
// ended, ...) from /proc, or 0 when it cannot be read.
inline char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}
