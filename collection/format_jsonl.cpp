// The jsonl format: one compact JSON object per line. A string that is not
// valid UTF-8 is written lossy, with a _hex field of its exact bytes after it.
#include <cstdio>
#include <cstring>

#include "bspfile.h"
#include "contents.h"
#include "decimal.h"
#include "escape.h"
#include "format.h"

// Appends "key":STRING, and "key_hex":"HEX" when the bytes are not UTF-8.
static void AppendStringField(std::string &out, const char *key, const char *s, size_t n)
{
    out.push_back('"');
    out.append(key);
    out.append("\":", 2);
    AppendJSONString(out, s, n);
    if (!ValidUTF8(s, n)) {
        out.append(",\"", 2);
        out.append(key);
        out.append("_hex\":\"", 7);
        AppendHex(out, s, n);
        out.push_back('"');
    }
}

// Appends the record's path, and for an archive member its member field
// after it (recordmember): "path":ARCHIVE,"member":MEMBER, each with its
// _hex twin where it needs one.
static void AppendPathFields(std::string &out, const char *path, size_t pathlength)
{
    if (recordmember == nomember) {
        AppendStringField(out, "path", path, pathlength);
        return;
    }
    size_t archivelength = pathlength - recordmember - 1;
    AppendStringField(out, "path", path, archivelength);
    out.push_back(',');
    AppendStringField(out, "member", path + archivelength + 1, recordmember);
}

// The lumps of a record: the report's, in its order, then models.
static constexpr int32_t JSONLLump(int i)
{
    return i < static_cast<int>(sizeof reportlines / sizeof reportlines[0]) ? reportlines[i].lump
                                                                             : LUMP_MODELS;
}
static_assert(sizeof reportlines / sizeof reportlines[0] + 1 == HEADER_LUMPS);

// Each lump's key and the start of its object, "name":{"offset":, with the
// comma before every lump but the first; made once from the lump table.
static char lumpkeys[HEADER_LUMPS][40];
static size_t lumpkeylengths[HEADER_LUMPS];

static void MakeLumpKeys()
{
    for (int i = 0; i < HEADER_LUMPS; i++) {
        int length = snprintf(lumpkeys[i], sizeof lumpkeys[i], "%s\"%s\":{\"offset\":",
                              i == 0 ? "" : ",", lumpinfo[JSONLLump(i)].name);
        lumpkeylengths[i] = static_cast<size_t>(length);
    }
}

// Copies the text of a string literal, without its NUL.
template <size_t N> static char *PutText(char *at, const char (&text)[N])
{
    memcpy(at, text, N - 1);
    return at + N - 1;
}

void AppendJSONLRecord(std::string &out, const char *path, size_t pathlength, int32_t entities)
{
    if (lumpkeylengths[0] == 0)
        MakeLumpKeys();
    const dheader_t &loaded = LoadedBSPHeader();
    out.push_back('{');
    AppendPathFields(out, path, pathlength);

    // The rest has a bounded length: written straight into a buffer.
    char fields[2048];
    char *at = PutText(fields, ",\"version\":");
    at = PutDecimal(at, loaded.version);
    at = PutText(at, ",\"bytes\":");
    at = PutDecimal(at, LoadedBSPLength());
    at = PutText(at, ",\"lumps\":{");
    for (int i = 0; i < HEADER_LUMPS; i++) {
        int32_t lump = JSONLLump(i);
        memcpy(at, lumpkeys[i], lumpkeylengths[i]);
        at += lumpkeylengths[i];
        at = PutDecimal(at, loaded.lumps[lump].fileofs);
        at = PutText(at, ",\"length\":");
        at = PutDecimal(at, loaded.lumps[lump].filelen);
        if (lump == LUMP_TEXTURES || lumpinfo[lump].recordsize != 1) {
            at = PutText(at, ",\"count\":");
            at = PutDecimal(at, ReportLineCount(lump));
        }
        *at++ = '}';
    }
    *at++ = '}';
    if (entities >= 0) {
        at = PutText(at, ",\"entities\":");
        at = PutDecimal(at, entities);
    }
    if (RecordsHaveContents()) {
        out.append(fields, static_cast<size_t>(at - fields));
        AppendJSONLContents(out);
        out.append("}\n", 2);
        return;
    }
    at = PutText(at, "}\n");
    out.append(fields, static_cast<size_t>(at - fields));
}

void AppendJSONLFailure(std::string &out, const char *path, size_t pathlength,
                        const char *message, size_t messagelength, const char *kind,
                        int32_t problems)
{
    out.push_back('{');
    AppendPathFields(out, path, pathlength);
    out.push_back(',');
    AppendStringField(out, "error", message, messagelength);
    // Each string field keeps its _hex twin next to it; the kind follows
    // them. Its words are plain ASCII and need no escapes.
    out.append(",\"kind\":\"", 9);
    out.append(kind);
    out.push_back('"');
    char number[16];
    if (problems >= 0) {
        out.append(",\"problems\":");
        out.append(number, static_cast<size_t>(PutDecimal(number, problems) - number));
    }
    if (recordbytes >= 0) {
        out.append(",\"version\":");
        out.append(number, static_cast<size_t>(PutDecimal(number, recordversion) - number));
        out.append(",\"bytes\":");
        out.append(number, static_cast<size_t>(PutDecimal(number, recordbytes) - number));
    }
    if (recordlump >= 0) {
        out.append(",\"lump\":\"");
        out.append(lumpinfo[recordlump].name);
        out.push_back('"');
    }
    out.append("}\n", 2);
}
