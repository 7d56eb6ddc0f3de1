#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

std::string ScratchFile(const uint8_t *data, size_t size, const char *suffix)
{
    std::string name = (std::filesystem::temp_directory_path() /
                        ("lumpstat-fuzz-" + std::to_string(getpid()) + suffix))
                           .string();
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
    abort();
}
