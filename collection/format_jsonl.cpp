// The jsonl format: one compact JSON object per line. A string that is not
// valid UTF-8 is written lossy, with a _hex field of its exact bytes after it.
#include "bspfile.h"
#include "check.h"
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

// The lumps of a record, in the report's order, then models.
constexpr int32_t jsonlumps[] = {
    LUMP_PLANES,   LUMP_VERTEXES, LUMP_NODES,        LUMP_TEXINFO, LUMP_FACES,
    LUMP_CLIPNODES, LUMP_LEAFS,   LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES,
    LUMP_TEXTURES, LUMP_LIGHTDATA, LUMP_VISDATA,     LUMP_ENTDATA, LUMP_MODELS};
static_assert(sizeof jsonlumps / sizeof jsonlumps[0] == HEADER_LUMPS);

void AppendJSONLRecord(std::string &out, const char *path, size_t pathlength)
{
    const dheader_t &loaded = LoadedBSPHeader();
    out.push_back('{');
    AppendStringField(out, "path", path, pathlength);
    out.append(",\"version\":", 11);
    AppendInt(out, loaded.version);
    out.append(",\"bytes\":", 9);
    AppendInt(out, LoadedBSPLength());
    out.append(",\"lumps\":{", 10);
    for (int32_t lump : jsonlumps) {
        if (lump != jsonlumps[0])
            out.push_back(',');
        out.push_back('"');
        out.append(lumpinfo[lump].name);
        out.append("\":{\"offset\":", 12);
        AppendInt(out, loaded.lumps[lump].fileofs);
        out.append(",\"length\":", 10);
        AppendInt(out, loaded.lumps[lump].filelen);
        if (lump == LUMP_TEXTURES || lumpinfo[lump].recordsize != 1) {
            out.append(",\"count\":", 9);
            AppendInt(out, RecordCount(lump));
        }
        out.push_back('}');
    }
    out.append("}}\n", 3);
}

void AppendJSONLFailure(std::string &out, const char *path, size_t pathlength,
                        const char *message, size_t messagelength)
{
    out.push_back('{');
    AppendStringField(out, "path", path, pathlength);
    out.push_back(',');
    AppendStringField(out, "error", message, messagelength);
    out.append("}\n", 2);
}
