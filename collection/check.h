// Checking one map: a load through the library's own loaders, whose Error
// throws, and the map's record in the chosen format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format.h"
#include "walk.h"

enum CheckKind { CHECK_FULL, CHECK_COUNT };

// Chooses the loader, the version every map must have (0 for 28 or 29) and
// the record format for every later check. Never fails.
void SetUpChecks(CheckKind check, int32_t version, OutputFormat format);

// Loads the map path (NUL-terminated, pathlength bytes) and appends its
// record to record and, when it failed, its failure line to failure; adds
// the bytes the load read to *bytes. identity, where not null, is the file
// the walk found under path: a descriptor holding another file fails the
// map. Returns false when the map failed. Never fails itself: a map's
// failure is its record.
bool CheckMap(const char *path, size_t pathlength, const MapIdentity *identity,
              std::string &record, std::string &failure, int64_t *bytes);

// Appends the record and failure line of a map or folder that failed before
// any load, with the message given. Never fails.
void AppendFailure(const char *path, size_t pathlength, const char *message,
                   size_t messagelength, std::string &record, std::string &failure);

// Appends the format's header (the csv header row; nothing otherwise).
// Never fails.
void AppendHeader(std::string &out);

// The count a record gives for a lump of the last map loaded: its length in
// records, or for the textures lump the count its report line prints.
int32_t RecordCount(int32_t lump);
