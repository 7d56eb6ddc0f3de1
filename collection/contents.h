// --contents: what a reported map holds beside its counts (its content hash,
// title, entity classes and texture names), and where a failed map failed
// (the lump a failure concerns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Whether this build has the content hash, and so --contents.
bool ContentsBuilt();

// Makes every later record of a reported map carry its contents (on) or
// not; the full loads then keep each file's bytes for the hash. Call it
// before the first load. Never fails.
void SetUpContents(bool on);

// Whether records carry contents (SetUpContents). Never fails.
bool RecordsHaveContents();

// The jsonl fields of the last map loaded, after a comma: "xxh128" (32
// lower-case hex digits), "title" (and "title_hex"), "classes" (and
// "classes_hex") and "textures" (and "textures_hex"), the entity fields
// from the last parse of its entity text. Never fails.
void AppendJSONLContents(std::string &out);

// The csv fields xxh128 and title of the last map loaded, each after its
// comma. Never fails.
void AppendCSVContents(std::string &out);

// The lump a failure of the given kind and message concerns, worked out
// from the header and length of the load that failed (LoadedBSPHeader and
// LoadedBSPLength), or -1 for none: a lump-size failure's first odd lump in
// the loaders' order, a lump-bounds failure's first lump that the full
// loader refuses (the textures lump under the counting form, counting
// true), a textures failure's textures lump and a reference failure's lump
// as its message names it. Never fails.
int32_t FailedLump(const char *kind, const char *message, size_t length, bool counting);
