// The csv format: a header row, then one record per map, every field the
// bytes as they are (quoted when it must be) and CRLF after each record.
#include <cstring>

#include "bspfile.h"
#include "check.h"
#include "escape.h"
#include "format.h"

void AppendCSVHeader(std::string &out)
{
    out.append("path,version,bytes");
    for (int i = 0; i < static_cast<int>(sizeof reportlumps / sizeof reportlumps[0]); i++) {
        const char *name = lumpinfo[reportlumps[i]].name;
        if (i < countedreportlumps) {
            out.push_back(',');
            out.append(name);
            out.append("_count");
        }
        out.push_back(',');
        out.append(name);
        out.append("_size");
    }
    out.append(",error,entities,problems\r\n");
}

void AppendCSVRecord(std::string &out, const char *path, size_t pathlength)
{
    const dheader_t &loaded = LoadedBSPHeader();
    AppendCSVField(out, path, pathlength);
    // The rest is numbers: written straight into a buffer that holds them all.
    char fields[1024];
    char *at = fields;
    *at++ = ',';
    at = PutInt(at, loaded.version);
    *at++ = ',';
    at = PutInt(at, LoadedBSPLength());
    for (int i = 0; i < static_cast<int>(sizeof reportlumps / sizeof reportlumps[0]); i++) {
        int32_t lump = reportlumps[i];
        if (i < countedreportlumps) {
            *at++ = ',';
            at = PutInt(at, RecordCount(lump));
        }
        *at++ = ',';
        at = PutInt(at, loaded.lumps[lump].filelen);
    }
    // An empty error, the deep check's entity count (or nothing) and no problems.
    *at++ = ',';
    *at++ = ',';
    if (recordentities >= 0)
        at = PutInt(at, recordentities);
    memcpy(at, ",\r\n", 3);
    at += 3;
    out.append(fields, static_cast<size_t>(at - fields));
}

void AppendCSVFailure(std::string &out, const char *path, size_t pathlength, const char *message,
                      size_t messagelength)
{
    // Every field between the path and the error is empty: version, bytes,
    // and the counts and sizes of the report's lines.
    static const char empty[] = ",,,,,,,,,,,,,,,,,,,,,,,,,,,,";
    static_assert(sizeof empty - 1 == 2 + 2 * countedreportlumps + 3 + 1);
    AppendCSVField(out, path, pathlength);
    out.append(empty, sizeof empty - 1);
    AppendCSVField(out, message, messagelength);
    // No entity count, and the deep check's problems (or nothing).
    out.append(",,", 2);
    if (recordproblems >= 0) {
        char number[16];
        out.append(number, static_cast<size_t>(PutInt(number, recordproblems) - number));
    }
    out.append("\r\n", 2);
}
