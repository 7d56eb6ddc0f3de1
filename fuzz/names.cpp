// The file-name helpers, case functions and number parsing over arbitrary
// strings, each writing into a buffer that just fits its result.
#include <cstring>
#include <string>
#include <vector>

#include "cmdlib.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SilenceStdout();
    // The first byte splits the input into a base path and a path.
    std::string all(reinterpret_cast<const char *>(data), size);
    all = all.c_str();  // up to the first NUL
    size_t split = all.empty() ? 0 : static_cast<unsigned char>(all[0]) % (all.size() + 1);
    std::string base = all.substr(0, split), path = all.substr(split);
    size_t n = path.size();

    std::vector<char> buf(n + base.size() + 8);
    auto reset = [&] { memcpy(buf.data(), path.c_str(), n + 1); };

    reset();
    DefaultExtension(buf.data(), ".bsp");
    if (strlen(buf.data()) != n && strlen(buf.data()) != n + 4)
        FuzzFailure("DefaultExtension changed the name's length oddly");
    reset();
    DefaultPath(buf.data(), base.c_str());
    if (path[0] != '/' && std::string(buf.data()) != base + path)
        FuzzFailure("DefaultPath did not prefix the base");
    reset();
    StripFilename(buf.data());
    reset();
    StripExtension(buf.data());
    if (strlen(buf.data()) > n)
        FuzzFailure("StripExtension grew the name");

    // Extractors write into buffers sized by the input alone.
    std::vector<char> out(n + 1);
    ExtractFilePath(path.c_str(), out.data());
    ExtractFileBase(path.c_str(), out.data());
    ExtractFileExtension(path.c_str(), out.data());

    reset();
    strupr(buf.data());
    if (Q_strcasecmp(buf.data(), path.c_str()) != 0)
        FuzzFailure("strupr changed more than case");
    strlower(buf.data());
    if (Q_strncasecmp(buf.data(), path.c_str(), -1) != 0)
        FuzzFailure("strlower changed more than case");

    try {
        ParseNum(path.c_str());
    } catch (const CmdlibError &) {
    }
    return 0;
}
