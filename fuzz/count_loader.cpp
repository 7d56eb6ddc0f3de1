// The counting loader over arbitrary files: a report or a framed error.
#include <cstdlib>

#include "bsp_state.h"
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
        // A failed load leaves nothing behind for the next file.
        if (!NothingLeftAfterFailure())
            FuzzFailure("state left set after a failed load");
    }
    if (header || filedata)
        FuzzFailure("header or file data left set after a load");
    return 0;
}
