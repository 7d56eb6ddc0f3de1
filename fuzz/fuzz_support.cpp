/*
 * Keeps one scratch file per suffix for each process, with the process id in its name so parallel
 * runs do not overwrite each other. Names are recorded before the file is opened, and the files go
 * at normal exit or in FuzzFailure, because abort skips atexit handlers.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

// The scratch files this process made, removed when it ends.
std::set<std::string> &ScratchNames()
{
    static std::set<std::string> names;
    return names;
}

void RemoveScratchFiles()
{
    for (const std::string &name : ScratchNames())
        remove(name.c_str());
}

}  // namespace

std::string ScratchFile(const uint8_t *data, size_t size, const char *suffix)
{
    std::string name = (std::filesystem::temp_directory_path() /
                        ("lumpstat-fuzz-" + std::to_string(getpid()) + suffix))
                           .string();
    // Empty only on the first call, so the handler is registered once. This call also constructs
    // the set before atexit, so it outlives the handler.
    if (ScratchNames().empty())
        atexit(RemoveScratchFiles);
    ScratchNames().insert(name);
    FILE *f = fopen(name.c_str(), "wb");
    if (!f || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        FuzzFailure("cannot write " + name);
    return name;
}

void SilenceStdout()
{
    static bool done;
    if (!done && !getenv("LUMPSTAT_FUZZ_VERBOSE")) {
        if (!freopen("/dev/null", "w", stdout))
            FuzzFailure("cannot silence stdout");
    }
    done = true;
}

void FuzzFailure(const std::string &what)
{
    fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
    RemoveScratchFiles();
    abort();
}
