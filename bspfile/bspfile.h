// bspfile: the BSP format, versions 28 and 29.
//
// A BSP file starts with a 124-byte header of 31 little-endian int32 words:
// the format version, then an (offset, length) pair for each of fifteen
// lumps. The lumps may lie anywhere in the file, in any order.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Header and lump directory ---------------------------------------------

constexpr int32_t BSPVERSION = 28;

constexpr int32_t LUMP_ENTDATA = 0;
constexpr int32_t LUMP_PLANES = 1;
constexpr int32_t LUMP_TEXTURES = 2;
constexpr int32_t LUMP_VERTEXES = 3;
constexpr int32_t LUMP_VISDATA = 4;
constexpr int32_t LUMP_NODES = 5;
constexpr int32_t LUMP_TEXINFO = 6;
constexpr int32_t LUMP_FACES = 7;
constexpr int32_t LUMP_LIGHTDATA = 8;
constexpr int32_t LUMP_CLIPNODES = 9;
constexpr int32_t LUMP_LEAFS = 10;
constexpr int32_t LUMP_MARKSURFACES = 11;
constexpr int32_t LUMP_EDGES = 12;
constexpr int32_t LUMP_SURFEDGES = 13;
constexpr int32_t LUMP_MODELS = 14;
constexpr int32_t HEADER_LUMPS = 15;

struct lump_t {
    int32_t fileofs;
    int32_t filelen;
};

struct dheader_t {
    int32_t version;
    lump_t lumps[HEADER_LUMPS];
};
static_assert(sizeof(dheader_t) == 124);

// ---- Lump table -------------------------------------------------------------
// Record size 1 marks a byte lump, whose variable holds a byte size rather
// than a record count. The capacity is that of the lump's store array.

struct lumpinfo_t {
    const char *name;
    int32_t recordsize;
    int32_t capacity;  // bytes
};

// Store capacities in records (in bytes for the byte lumps). Some are one
// short of a power of two (65535, 32767), and those are the real limits.
constexpr int32_t MAX_MODELS = 256;
constexpr int32_t MAX_VERTEXES = 65535;
constexpr int32_t MAX_PLANES = 8192;
constexpr int32_t MAX_LEAFS = 32767;
constexpr int32_t MAX_NODES = 32767;
constexpr int32_t MAX_TEXINFO = 4096;
constexpr int32_t MAX_CLIPNODES = 32767;
constexpr int32_t MAX_FACES = 65535;
constexpr int32_t MAX_MARKSURFACES = 65536;
constexpr int32_t MAX_SURFEDGES = 512000;
constexpr int32_t MAX_EDGES = 256000;
constexpr int32_t MAX_TEXDATA = 0x200000;
constexpr int32_t MAX_VISDATA = 0x100000;
constexpr int32_t MAX_LIGHTDATA = 0x100000;
constexpr int32_t MAX_ENTDATA = 65536;

constexpr lumpinfo_t lumpinfo[HEADER_LUMPS] = {
    {"entdata", 1, MAX_ENTDATA},
    {"planes", 20, MAX_PLANES * 20},
    {"textures", 1, MAX_TEXDATA},
    {"vertexes", 12, MAX_VERTEXES * 12},
    {"visdata", 1, MAX_VISDATA},
    {"nodes", 24, MAX_NODES * 24},
    {"texinfo", 40, MAX_TEXINFO * 40},
    {"faces", 20, MAX_FACES * 20},
    {"lightdata", 1, MAX_LIGHTDATA},
    {"clipnodes", 8, MAX_CLIPNODES * 8},
    {"leafs", 28, MAX_LEAFS * 28},
    {"marksurfaces", 2, MAX_MARKSURFACES * 2},
    {"edges", 4, MAX_EDGES * 4},
    {"surfedges", 4, MAX_SURFEDGES * 4},
    {"models", 64, MAX_MODELS * 64},
};

// The byte size of count records of a lump.
constexpr int32_t LumpSize(int32_t lump, int32_t count)
{
    return count * lumpinfo[lump].recordsize;
}

// ---- Module state -------------------------------------------------------------
// The values of the last file loaded; every load overwrites all of them.

extern int32_t nummodels, numvertexes, numplanes, numleafs, numnodes, numtexinfo,
    numclipnodes, numfaces, nummarksurfaces, numsurfedges, numedges;
extern int32_t texdatasize, visdatasize, lightdatasize, entdatasize;
extern int32_t texturecount;  // first int32 of the textures lump

// The header of the file being loaded, in host order, or of the file being
// written; null between loads, except that after a write it still points at
// the header the writer built.
extern dheader_t *header;

// The format version this executable expects of the files it reads (the
// writer always writes BSPVERSION). The module does not define it: every
// program that links the module defines it once, an edition in its
// edition file, a test or fuzz target beside its main.
extern const int32_t expectedversion;

// The version a load requires. 0, the start value, keeps each edition's
// rule: expectedversion, any other a warning in the counting form and a
// failure in the full form. A program that sets it to one version, or to
// EITHER_BSPVERSION (28 or 29), makes every other version fail the load in
// either form, with no warning.
constexpr int32_t EITHER_BSPVERSION = -1;
extern int32_t requiredversion;

// ---- Counts and report ------------------------------------------------------

// Returns the record count of a lump of the loaded header.
// Fails through Error with "GetLumpSize: odd lump size" on a partial record.
int32_t GetLumpSize(int32_t lump, int32_t size);

// Loads a BSP file: converts its header, checks its version and sets every
// count, size and texturecount. The counting form (LoadBSPCounts) only warns
// about another version and keeps nothing of the file; the full form
// (LoadBSPStore) rejects it and copies every lump into the store. Each
// edition's LoadBSPFile is one of the two (module bspfile_count or
// bspfile_full); a program may carry both under their own names. A failed
// load frees the file's buffer and sets every count, size and texturecount
// to 0 before it calls Error. Fails through Error with LoadFile's messages,
// "LoadBSPFile: %s is %i bytes, too short for a BSP header", "%s is version
// %i, not %i" or "%s is version %i, not 28 or 29" (see requiredversion),
// and:
//   counting form: "GetLumpSize: odd lump size", "LoadBSPFile: textures
//     lump of %s is too short for its texture count", "LoadBSPFile:
//     textures lump of %s lies outside the file";
//   full form: CopyLump's messages and SwapBSPFile's (naming the file,
//     after "LoadBSPFile:").
void LoadBSPFile(const char *filename);
void LoadBSPCounts(const char *filename);
void LoadBSPStore(const char *filename);

// The line before and after each file's output.
inline constexpr char reportseparator[] = "---------------------\n";

// The fourteen lines of the size report, in its order: each line's lump,
// whether it has a count (all but the three byte lumps lightdata, visdata
// and entdata), and its text between the count (five columns) and the size
// (six columns), which for a line without a count fills the count's columns
// too. The models lump is counted but has no line. Every list of lumps "in
// the report's order" is this table.
struct ReportLine {
    int32_t lump;
    bool counted;
    const char *text;
};
inline constexpr ReportLine reportlines[14] = {
    {LUMP_PLANES, true, " planes       "},         {LUMP_VERTEXES, true, " vertexes     "},
    {LUMP_NODES, true, " nodes        "},          {LUMP_TEXINFO, true, " texinfo      "},
    {LUMP_FACES, true, " faces        "},          {LUMP_CLIPNODES, true, " clipnodes    "},
    {LUMP_LEAFS, true, " leafs        "},          {LUMP_MARKSURFACES, true, " marksurfaces "},
    {LUMP_SURFEDGES, true, " surfedges    "},      {LUMP_EDGES, true, " edges        "},
    {LUMP_TEXTURES, true, " textures     "},       {LUMP_LIGHTDATA, false, "      lightdata    "},
    {LUMP_VISDATA, false, "      visdata      "},  {LUMP_ENTDATA, false, "      entdata      "},
};

// Each lump's count or size variable, by lump index.
extern int32_t *const lumpcounts[HEADER_LUMPS];

// The count the report gives a lump of the last file loaded: its record
// count (the byte size for a byte lump), and for textures texturecount, or
// 0 when the textures lump is empty, whatever texturecount holds. Never
// fails; lump is 0 to HEADER_LUMPS - 1.
inline int32_t ReportLineCount(int32_t lump)
{
    if (lump == LUMP_TEXTURES)
        return texdatasize != 0 ? texturecount : 0;
    return *lumpcounts[lump];
}

// The size the report gives a lump of the last file loaded: its record
// count times its record size, and for textures texdatasize. Never fails;
// lump is 0 to HEADER_LUMPS - 1.
inline int32_t ReportLineSize(int32_t lump)
{
    return lump == LUMP_TEXTURES ? texdatasize : LumpSize(lump, *lumpcounts[lump]);
}

// Prints the fourteen-line size report for the last file loaded.
void PrintBSPFileSizes();

// Formats the same report into out, as snprintf does: returns the report's
// length, and writes at most size bytes with the closing NUL.
int FormatBSPFileSizes(char *out, size_t size);

// ---- Lump store (full form only) ----------------------------------------------

struct dmodel_t {
    float mins[3], maxs[3];
    float origin[3];
    int32_t headnode[4];
    int32_t visleafs;
    int32_t firstface, numfaces;
};
static_assert(sizeof(dmodel_t) == 64);

struct dvertex_t {
    float point[3];
};
static_assert(sizeof(dvertex_t) == 12);

struct dplane_t {
    float normal[3];
    float dist;
    int32_t type;
};
static_assert(sizeof(dplane_t) == 20);

struct texinfo_t {
    float vecs[2][4];
    int32_t texture;
    int32_t flags;
};
static_assert(sizeof(texinfo_t) == 40);

struct dface_t {
    int16_t planenum;
    int16_t side;
    int32_t firstedge;
    int16_t numedges;
    int16_t texinfo;
    uint8_t styles[4];
    int32_t lightofs;
};
static_assert(sizeof(dface_t) == 20);

struct dnode_t {
    int32_t planenum;
    int16_t children[2];
    int16_t mins[3];
    int16_t maxs[3];
    int16_t firstface;
    int16_t numfaces;
};
static_assert(sizeof(dnode_t) == 24);

struct dleaf_t {
    int32_t contents;
    int32_t visofs;
    int16_t mins[3];
    int16_t maxs[3];
    int16_t firstmarksurface;
    int16_t nummarksurfaces;
    uint8_t ambient[4];
};
static_assert(sizeof(dleaf_t) == 28);

struct dclipnode_t {
    int32_t planenum;
    int16_t children[2];
};
static_assert(sizeof(dclipnode_t) == 8);

struct dedge_t {
    int16_t v[2];
};
static_assert(sizeof(dedge_t) == 4);

extern dmodel_t dmodels[MAX_MODELS];
extern dvertex_t dvertexes[MAX_VERTEXES];
extern dplane_t dplanes[MAX_PLANES];
extern dleaf_t dleafs[MAX_LEAFS];
extern dnode_t dnodes[MAX_NODES];
extern texinfo_t texinfo[MAX_TEXINFO];
extern dclipnode_t dclipnodes[MAX_CLIPNODES];
extern dface_t dfaces[MAX_FACES];
extern int16_t dmarksurfaces[MAX_MARKSURFACES];
extern int32_t dsurfedges[MAX_SURFEDGES];
extern dedge_t dedges[MAX_EDGES];
extern uint8_t dtexdata[MAX_TEXDATA];
extern uint8_t dvisdata[MAX_VISDATA];
extern uint8_t dlightdata[MAX_LIGHTDATA];
extern uint8_t dentdata[MAX_ENTDATA];

// Copies one lump of the loaded header into the front of dest and returns
// its record count. Fails through Error with "LoadBSPFile: odd lump size",
// or "LoadBSPFile: %s lump of %s" (the lump, the file) followed by "has a
// negative length (%i)", "lies outside the file" or "is too large (%i
// bytes, at most %i)".
int32_t CopyLump(int32_t lump, void *dest, int32_t size);

// Converts the whole store between file and host byte order: todisk false
// after a load, true before a write. Fails through Error when the texture
// directory does not fit its lump: "%s: textures lump of %s is too short
// for its texture count" or "%s: texture directory of %s lists %i textures,
// more than its lump holds", with "LoadBSPFile" and the file's name during
// a load, otherwise "SwapBSPFile" and "the lump store".
void SwapBSPFile(bool todisk);

// Writes the store as a version 28 BSP file; the store is left in file order.
// Fails through Error with SwapBSPFile's messages, "Error opening %s: %s" or
// "File write failure".
void WriteBSPFile(const char *filename);

// ---- The collection scan's reading (module bspfile_scan) ---------------------

// The header, in host order, and the byte length of the file the last load
// read; unlike header, they outlive the load. A load that fails before it
// has read a header leaves a zero header and a length of 0.
const dheader_t &LoadedBSPHeader();
int32_t LoadedBSPLength();

// Whether each later full load (LoadBSPStore) that has copied every lump
// keeps the file's bytes (LoadedBSPBytes) rather than freeing them,
// for a caller that reads them after the load (the scan's content hash);
// off at start. Either way the bytes kept so far are released. Never fails.
void KeepLoadedBSPBytes(bool keep);

// The LoadedBSPLength() bytes of the file that the last full load kept,
// or null: none kept since ReleaseLoadedBSPBytes, which a caller calls
// before each load so that a load that fails leaves none. Never fail.
const uint8_t *LoadedBSPBytes();
void ReleaseLoadedBSPBytes();

// The order in which every loader visits the lumps, and so the lump a load
// that fails on one fails at first: models, vertexes, planes, leafs,
// nodes, texinfo, clipnodes, faces, marksurfaces, surfedges, edges,
// textures, visdata, lightdata, entdata.
inline constexpr int32_t countingorder[HEADER_LUMPS] = {
    LUMP_MODELS,    LUMP_VERTEXES,     LUMP_PLANES,    LUMP_LEAFS, LUMP_NODES,
    LUMP_TEXINFO,   LUMP_CLIPNODES,    LUMP_FACES,     LUMP_MARKSURFACES,
    LUMP_SURFEDGES, LUMP_EDGES,        LUMP_TEXTURES,  LUMP_VISDATA, LUMP_LIGHTDATA,
    LUMP_ENTDATA,
};

// The counting form for a program that reads many files (the collection
// scan): the same counts, records and messages as LoadBSPCounts, but only
// the file's first 4 KiB (its header) and the texture count word are read,
// with the bounds taken from the file's size on its open descriptor. It
// allocates nothing, so a map too large for LoadBSPCounts' buffer (one of
// 2 GiB - 1 bytes on a 32-bit host, which fails there with "LoadFile:
// Couldn't malloc %i bytes") is counted. Fails through Error with
// LoadBSPCounts' messages but that one.
void ReadBSPCounts(const char *filename);

// ---- Reference check (module bspfile_references) -----------------------------

// Checks that every index, range and offset in the store names what exists,
// that no tree from a model's head nodes has a cycle and that the entity
// text is a sequence of blocks with a classname each, in a fixed order of
// lumps, records and fields; sets *entities (when not null) to the number
// of blocks. Returns the number of problems and writes the first one's
// message into message, as snprintf does (an empty string when none).
// Never fails: it reads within the counts and capacities only, whatever
// the store holds, allocates nothing and leaves the store as it was.
int32_t CheckBSPReferences(char *message, size_t size, int32_t *entities);

// Parses the store's entity text alone, with the reference check's
// tokenizer, bounds and rules (the same problems, counted and written as
// CheckBSPReferences does). Returns the number of problems: 0 or 1. Never
// fails, and leaves COM_Parse's state as it was.
int32_t ParseBSPEntities(char *message, size_t size);

// A token of the entity text as the last parse read it (without quotes):
// text null for none. It stays valid until the next parse.
struct EntityToken {
    const char *text;
    int32_t length;
};

// What the last parse of the entity text (CheckBSPReferences or
// ParseBSPEntities) found: the number of blocks, or -1 when the text had a
// problem; the classname of block i (the block's first, 0 <= i < blocks);
// and the value of the first block's first "message" key (the map's title),
// or none. Never fail.
int32_t ParsedEntityBlocks();
EntityToken ParsedEntityClassname(int32_t block);
EntityToken ParsedEntityTitle();
