// Maps inside archives (--archives): zip, 7z and tar archives (the tar ones
// plain or compressed with gzip, bzip2, xz or zstd), read through libarchive
// without unpacking anything to disk. Each member named *.bsp is a map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "walk.h"

// True when the build reads archives (it was built with libarchive).
// Never fails.
bool ArchivesBuiltIn();

// True when name (length bytes) ends in .zip, .7z, .tar, .tar.gz, .tgz,
// .tar.bz2, .tar.xz or .tar.zst, in any letter case: a file the walk reads
// as an archive under --archives. Never fails.
bool ArchiveName(const char *name, size_t length);

// Takes one member's record, its failure line (empty for a reported map),
// whether it failed and the bytes its load read.
using MemberSink = void (*)(void *context, const std::string &record, const std::string &failure,
                            bool failed, int64_t bytes);

// Checks every map member of the archive item names (opened as CheckMap
// opens a map: the walk's identity or look holds), in the order the archive
// holds them, each with the check a loose map gets, and hands each record
// to sink as it is made. Members are left out as a walk leaves files out
// (--exclude on each part of the name, --max-depth counting each part a
// level below item.level); an archive inside the archive is not opened.
// Then appends to record and failure the archive's own failure, when it has
// one: it cannot be opened or read as an archive, or it is damaged part way
// (after the records of the members before the damage). Returns false when
// the archive itself failed. Never fails itself: every failure is a record.
bool CheckArchive(const WalkItem &item, MemberSink sink, void *context, std::string &record,
                  std::string &failure);
