// COM_Parse over arbitrary text: it always ends, never overruns com_token,
// and every call but the last moves forward.
#include <cstring>
#include <string>

#include "cmdlib.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    const char *p = text.c_str();
    const char *end = p + strlen(p);
    for (;;) {
        const char *next = COM_Parse(p);
        if (strlen(com_token) >= MAX_TOKEN)
            FuzzFailure("com_token overrun");
        if (!next)
            break;
        if (next <= p || next > end)
            FuzzFailure("COM_Parse did not move forward within the text");
        p = next;
    }
    if (!com_eof)
        FuzzFailure("end of text without com_eof");
    return 0;
}
