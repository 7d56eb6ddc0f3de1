// The counting loader over arbitrary files: a report or a framed error.
#include <cstdlib>

#include "bspfile.h"
#include "cmdlib.h"
#include "fuzz_support.h"

extern const int32_t expectedversion = 29;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SilenceStdout();
    std::string name = ScratchFile(data, size, ".bsp");
    try {
        LoadBSPFile(name.c_str());
        PrintBSPFileSizes();
    } catch (const CmdlibError &) {
        FreeBSPData();  // the loader's buffer, when it stopped midway
    }
    if (header || filedata)
        FuzzFailure("header or file data left set after a load");
    return 0;
}
