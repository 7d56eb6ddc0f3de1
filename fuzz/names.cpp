// The file-name helpers, case functions and number parsing over arbitrary
// strings, each writing into a buffer that just fits its result.
#include <cstdio>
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
    all = all.substr(0, all.find('\0'));  // up to the first NUL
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
    // The in-place cutters leave a prefix of the name.
    auto isPrefix = [&](const char *s) { return path.compare(0, strlen(s), s) == 0; };
    reset();
    StripFilename(buf.data());
    if (!isPrefix(buf.data()))
        FuzzFailure("StripFilename left more than a prefix");
    reset();
    StripExtension(buf.data());
    if (!isPrefix(buf.data()))
        FuzzFailure("StripExtension left more than a prefix");

    // Extractors write into buffers sized by the input alone: the directory
    // part is a prefix, the extension a suffix and the base a piece.
    std::vector<char> out(n + 1);
    ExtractFilePath(path.c_str(), out.data());
    if (!isPrefix(out.data()))
        FuzzFailure("ExtractFilePath gave more than a prefix");
    ExtractFileBase(path.c_str(), out.data());
    if (path.find(out.data()) == std::string::npos || strchr(out.data(), '.'))
        FuzzFailure("ExtractFileBase gave more than a piece of the name");
    ExtractFileExtension(path.c_str(), out.data());
    size_t extlen = strlen(out.data());
    if (path.compare(n - extlen, extlen, out.data()) != 0)
        FuzzFailure("ExtractFileExtension gave more than a suffix");

    reset();
    strupr(buf.data());
    if (Q_strcasecmp(buf.data(), path.c_str()) != 0)
        FuzzFailure("strupr changed more than case");
    strlower(buf.data());
    if (Q_strncasecmp(buf.data(), path.c_str(), -1) != 0)
        FuzzFailure("strlower changed more than case");

    // Numbers written in each of ParseNum's forms read back as themselves.
    int32_t v = 0;
    memcpy(&v, data, size < sizeof v ? size : sizeof v);
    unsigned u = static_cast<unsigned>(v);
    char forms[4][32];
    snprintf(forms[0], sizeof forms[0], "%d", v);
    snprintf(forms[1], sizeof forms[1], "$%x", u);
    snprintf(forms[2], sizeof forms[2], "$%X", u);
    snprintf(forms[3], sizeof forms[3], "0x%x", u);
    for (const char *text : forms)
        if (ParseNum(text) != v)
            FuzzFailure(std::string("ParseNum does not read back ") + text);
    return 0;
}
