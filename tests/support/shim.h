// The shim the end-to-end tests preload into the scan (open_shim.cpp): its
// settings for the runs made while a ShimSettings exists, and whether it
// can apply at all.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/editions.h"
#include "support/scan.h"

// The shim needs the scan run directly, as a native Linux program linked
// dynamically (a statically linked one loads no preloaded library).
inline bool ScanShimApplies()
{
#if defined(LUMPSTAT_OPEN_SHIM) && defined(LUMPSTAT_SCAN_STATIC)
    return NativeLinux() && ScanNative() && Wrapper().empty() && !LUMPSTAT_SCAN_STATIC;
#else
    return false;
#endif
}

// Sets LD_PRELOAD to the shim and each of the shim's variables given, for
// every process started while it exists; unsets them all when it goes.
class ShimSettings {
public:
    ShimSettings(std::initializer_list<std::pair<std::string, std::string>> settings)
        : ShimSettings(std::vector<std::pair<std::string, std::string>>(settings))
    {
    }
    explicit ShimSettings(std::vector<std::pair<std::string, std::string>> settings) : settings_(std::move(settings))
    {
#ifdef LUMPSTAT_OPEN_SHIM
        setenv("LD_PRELOAD", LUMPSTAT_OPEN_SHIM, 1);
#endif
        // A sanitizer's runtime must otherwise come first of all libraries.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        for (const auto &[name, value] : settings_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~ShimSettings()
    {
        unsetenv("LD_PRELOAD");
        unsetenv("ASAN_OPTIONS");
        for (const auto &setting : settings_)
            unsetenv(setting.first.c_str());
    }
    ShimSettings(const ShimSettings &) = delete;
    ShimSettings &operator=(const ShimSettings &) = delete;

private:
    std::vector<std::pair<std::string, std::string>> settings_;
};

// One process's counts in the shim's report (LUMPSTAT_SHIM_REPORT): the
// descriptors opens of the name gave and those still open as it ended,
// writes to standard output refused with EAGAIN, waits for room there, and
// the bytes of its largest write there.
struct ShimCounts {
    int opened = 0, left = 0;
    long eagain = 0, polls = 0;
    size_t largest = 0;
};

// Every process's counts in the report at path, as they were appended.
inline std::vector<ShimCounts> ReadShimReport(const std::string &path)
{
    std::vector<ShimCounts> counts;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        ShimCounts c;
        if (sscanf(line.c_str(), "opened %d left %d eagain %ld polls %ld largest %zu", &c.opened, &c.left,
                   &c.eagain, &c.polls, &c.largest) == 5)
            counts.push_back(c);
    }
    return counts;
}
