// Checking one map: a load through the library's own loaders, whose Error
// throws, and the map's record in the chosen format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format.h"
#include "walk.h"

// CHECK_DEEP: the full load, then the reference check (CheckBSPReferences).
enum CheckKind { CHECK_FULL, CHECK_COUNT, CHECK_DEEP };

// Chooses the loader, the version every map must have (0 for 28 or 29),
// the record format for every later check and whether a reported map's
// record carries its contents (--contents: not with CHECK_COUNT, and only
// where ContentsBuilt()). Never fails.
void SetUpChecks(CheckKind check, int32_t version, OutputFormat format, bool contents);

// Loads the map the walk found (item.path; where item.identified, a
// descriptor holding another file than item.identity fails the map; where
// item.looked, the open takes the walk's look as its own) and
// appends its record to record and, when it failed, its failure line to
// failure; adds the bytes the load read to *bytes. Returns false when the
// map failed. Never fails itself: a map's failure is its record.
bool CheckMap(const WalkItem &item, std::string &record, std::string &failure, int64_t *bytes);

// Loads the map held in the open descriptor fd (an archive member's bytes,
// from its start) as CheckMap loads a map, named path ("ARCHIVE:MEMBER",
// whose last memberlength bytes are MEMBER) in its messages and records,
// and appends its record and failure line. Never fails itself.
bool CheckMember(const char *path, size_t pathlength, size_t memberlength, int fd,
                 std::string &record, std::string &failure, int64_t *bytes);

// AppendFailure for an archive member named as CheckMember's path is.
// Never fails.
void AppendMemberFailure(const char *path, size_t pathlength, size_t memberlength,
                         const char *message, size_t messagelength, const char *kind,
                         std::string &record, std::string &failure);

// Appends the record and failure line of a map or folder that failed before
// or outside any load, with the message and kind given (a word of the
// manual page's table of kinds; the report format shows no kind). Never
// fails.
void AppendFailure(const char *path, size_t pathlength, const char *message,
                   size_t messagelength, const char *kind, std::string &record,
                   std::string &failure);

// Appends the format's header (the csv header row; nothing otherwise).
// Never fails.
void AppendHeader(std::string &out);
