// The scan's three record formats. Each appends one whole record for one map
// to out: a reported map (the last map loaded) or a failed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum OutputFormat { FORMAT_REPORT, FORMAT_JSONL, FORMAT_CSV };

// What a failure record carries of the map that failed: the version and
// the file's size where its header was read, and the lump the failure
// concerns (its index); -1 otherwise, and the record leaves them out
// (empty in csv). The check sets them.
extern int32_t recordversion, recordbytes, recordlump;

// Where the record is an archive member's, the length of the member's name
// at the end of the path given ("ARCHIVE:MEMBER"): the report names it so,
// jsonl and csv give ARCHIVE as the path and MEMBER as the member. nomember
// for a loose map. The check sets it.
constexpr size_t nomember = SIZE_MAX;
extern size_t recordmember;


// Whether the report format escapes names and messages, for a terminal: a
// name that holds a control is quoted and escaped, and a message escaped,
// as on the failure lines (AppendQuotedName, AppendEscapedMessage). Set
// before any record is made. Never fails.
void EscapeReportNames(bool escape);

// report: the bytes an edition prints for the map, without banner or warning.
// Appends separator, name, the fourteen report lines of the last map loaded
// and separator; or separator, name, error banner and message (the report
// gives no kind). Never fails.
void AppendReportRecord(std::string &out, const char *path, size_t pathlength);
void AppendReportFailure(std::string &out, const char *path, size_t pathlength,
                         const char *message, size_t messagelength);

// jsonl: one JSON object and a newline: the path, the version, the file's
// size and the offset, length and count of every lump of the last map
// loaded, the deep check's entity count (entities; none where it is -1, as
// for another check) and the contents (--contents); or the path, the error,
// the kind, the deep check's problems (problems; none where it is -1, as
// for a map that failed another way), the version and size and the lump of
// the failure. Never fails.
void AppendJSONLRecord(std::string &out, const char *path, size_t pathlength, int32_t entities);
void AppendJSONLFailure(std::string &out, const char *path, size_t pathlength,
                        const char *message, size_t messagelength, const char *kind,
                        int32_t problems);

// csv: the header row, and one record of CRLF-ended fields per map: the path,
// the version, the file's size, the count and size of each report line of
// the last map loaded, an empty error, the models lump's count and size, an
// empty kind, the hex columns, the deep check's entity count, the xxh128
// and title of --contents and an empty lump; or the path, the version and
// size where known, the error, the kind, the hex columns, the deep check's
// problems and the lump of the failure, every other field empty. The
// entities and problems fields are empty where the count given is -1 (no
// deep check counted them). Never fails.
void AppendCSVHeader(std::string &out);
void AppendCSVRecord(std::string &out, const char *path, size_t pathlength, int32_t entities);
void AppendCSVFailure(std::string &out, const char *path, size_t pathlength, const char *message,
                      size_t messagelength, const char *kind, int32_t problems);
