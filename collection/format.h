// The scan's three record formats. Each appends one whole record for one map
// to out: a reported map (the last map loaded) or a failed one.
#pragma once

#include <cstddef>
#include <string>

#include "bspfile.h"

enum OutputFormat { FORMAT_REPORT, FORMAT_JSONL, FORMAT_CSV };

// report: the bytes an edition prints for the map, without banner or warning.
// Appends separator, name, the fourteen report lines of the last map loaded
// and separator; or separator, name, error banner and message. Never fails.
void AppendReportRecord(std::string &out, const char *path, size_t pathlength);
void AppendReportFailure(std::string &out, const char *path, size_t pathlength,
                         const char *message, size_t messagelength);

// jsonl: one JSON object and a newline: the path, the version, the file's
// size and the offset, length and count of every lump of the last map
// loaded, and the deep check's entity count; or the path and the error, and
// the deep check's problems. Never fails.
void AppendJSONLRecord(std::string &out, const char *path, size_t pathlength);
void AppendJSONLFailure(std::string &out, const char *path, size_t pathlength,
                        const char *message, size_t messagelength);

// csv: the header row, and one record of CRLF-ended fields per map: the path,
// the version, the file's size, the count and size of each report line of
// the last map loaded, an empty error and the deep check's entity count; or
// the path, the error and the deep check's problems. The entities and
// problems fields are empty where no deep check counted them. Never fails.
void AppendCSVHeader(std::string &out);
void AppendCSVRecord(std::string &out, const char *path, size_t pathlength);
void AppendCSVFailure(std::string &out, const char *path, size_t pathlength, const char *message,
                      size_t messagelength);

// The lumps of the report's lines, in the report's order; the last three are
// the byte lumps, which have a size and no count.
constexpr int32_t reportlumps[] = {
    LUMP_PLANES,   LUMP_VERTEXES, LUMP_NODES,        LUMP_TEXINFO, LUMP_FACES,
    LUMP_CLIPNODES, LUMP_LEAFS,   LUMP_MARKSURFACES, LUMP_SURFEDGES, LUMP_EDGES,
    LUMP_TEXTURES, LUMP_LIGHTDATA, LUMP_VISDATA,     LUMP_ENTDATA};
constexpr int countedreportlumps = 11;
