// The reference check: every index, range and offset that one record of the
// loaded store holds names something that exists, the trees have no cycles
// and the entity text is well formed. It reads the store only, never past
// a count or a capacity; the per-node state of the tree walk is static,
// sized by the store's capacities, and only a visibility lump whose rows
// are read again and again has memory allocated for its decode (without
// it, the rows are decoded one by one).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// SSE2 is part of every x86-64 host (and of some 32-bit x86 builds); other
// hosts, and the Windows build, whose speed is not measured, keep the
// portable code.
#if defined(__SSE2__) && !defined(_WIN32)
#define REFERENCES_SSE2 1
#include <emmintrin.h>
#endif

#include "bspfile.h"
#include "cmdlib.h"

// ---- Problems -------------------------------------------------------------------

static int32_t problems;
static char *firstmessage;
static size_t firstsize;

__attribute__((format(printf, 1, 2))) static void Problem(const char *format, ...)
{
    problems++;
    if (problems != 1 || firstsize == 0)
        return;
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above (a false alarm of the analyzer)
    vsnprintf(firstmessage, firstsize, format, args);
    va_end(args);
}

// ---- Counts, each within its array's capacity --------------------------------------

static int32_t Clamp(int32_t count, int32_t capacity)
{
    return count < 0 ? 0 : count > capacity ? capacity : count;
}

static int32_t planes, vertexes, edges, surfedges, faces, texinfos, marksurfaces, leafs, nodes,
    clipnodes, models, texbytes, visbytes, lightbytes, entbytes;

static void TakeCounts()
{
    planes = Clamp(numplanes, MAX_PLANES);
    vertexes = Clamp(numvertexes, MAX_VERTEXES);
    edges = Clamp(numedges, MAX_EDGES);
    surfedges = Clamp(numsurfedges, MAX_SURFEDGES);
    faces = Clamp(numfaces, MAX_FACES);
    texinfos = Clamp(numtexinfo, MAX_TEXINFO);
    marksurfaces = Clamp(nummarksurfaces, MAX_MARKSURFACES);
    leafs = Clamp(numleafs, MAX_LEAFS);
    nodes = Clamp(numnodes, MAX_NODES);
    clipnodes = Clamp(numclipnodes, MAX_CLIPNODES);
    models = Clamp(nummodels, MAX_MODELS);
    texbytes = Clamp(texdatasize, MAX_TEXDATA);
    visbytes = Clamp(visdatasize, MAX_VISDATA);
    lightbytes = Clamp(lightdatasize, MAX_LIGHTDATA);
    entbytes = Clamp(entdatasize, MAX_ENTDATA);
}

// ---- The message forms, one per class ------------------------------------------------

// An index: at least 0 and below count.
static bool Index(int32_t lump, int32_t record, const char *field, int64_t value, int32_t count,
                  int32_t of)
{
    if (value >= 0 && value < count)
        return true;
    Problem("%s %d: %s %lld is not below the %d %s", lumpinfo[lump].name, record, field,
            static_cast<long long>(value), count, lumpinfo[of].name);
    return false;
}

// A range (first, number): both at least 0, first + number at most count.
static void Range(int32_t lump, int32_t record, const char *field, int64_t first, int64_t number,
                  int32_t count, int32_t of)
{
    int64_t end = first + number;
    if (first >= 0 && number >= 0 && end <= count)
        return;
    Problem("%s %d: %s %lld to %lld run past the %d %s", lumpinfo[lump].name, record, field,
            static_cast<long long>(first), static_cast<long long>(end), count, lumpinfo[of].name);
}

// -1 or a byte offset below size.
static bool NoneOrOffset(int32_t lump, int32_t record, const char *field, int32_t value,
                         int32_t size, int32_t of)
{
    if (value == -1 || (value >= 0 && value < size))
        return true;
    Problem("%s %d: %s %d is neither -1 nor below the %d bytes of %s", lumpinfo[lump].name,
            record, field, value, size, lumpinfo[of].name);
    return false;
}

// A value from low to high.
static bool Between(int32_t lump, int32_t record, const char *field, int64_t value, int64_t low,
                    int64_t high)
{
    if (value >= low && value <= high)
        return true;
    Problem("%s %d: %s %lld is not from %lld to %lld", lumpinfo[lump].name, record, field,
            static_cast<long long>(value), static_cast<long long>(low),
            static_cast<long long>(high));
    return false;
}

static void Finite(int32_t lump, int32_t record, const char *what, const float *v, int n)
{
    for (int i = 0; i < n; i++) {
        if (!std::isfinite(v[i])) {
            Problem("%s %d: %s is not a finite number", lumpinfo[lump].name, record, what);
            return;
        }
    }
}

// ---- Quick passes over the large lumps -------------------------------------------
// Most maps pass: a branch-free pass over each large lump says whether any
// record fails, and only then does the lump's reporting pass run. Each
// tests exactly what its reporting pass tests.

// An IEEE single is not finite when its exponent bits are all ones: 1
// then, else 0.
static uint32_t NotFiniteBits(float v)
{
    return static_cast<uint32_t>((std::bit_cast<uint32_t>(v) & 0x7f800000u) == 0x7f800000u);
}

// The loops accumulate into an unsigned word, which the compiler can vectorize.
static bool PlanesPass()
{
    uint32_t bad = 0;
    for (int32_t i = 0; i < planes; i++) {
        const dplane_t &p = dplanes[i];
        bad |= NotFiniteBits(p.normal[0]) | NotFiniteBits(p.normal[1]) |
               NotFiniteBits(p.normal[2]) | NotFiniteBits(p.dist) |
               static_cast<uint32_t>(static_cast<uint32_t>(p.type) > 5);
    }
    return bad == 0;
}

static bool VertexesPass()
{
    // The coordinates read as one run of words, in order, from the bytes of
    // the array.
    static_assert(sizeof(dvertex_t) == 3 * sizeof(uint32_t));
    const auto *bytes = reinterpret_cast<const unsigned char *>(dvertexes);
    uint32_t bad = 0;
    for (size_t i = 0; i < 3 * static_cast<size_t>(vertexes); i++) {
        uint32_t word;
        memcpy(&word, bytes + 4 * i, sizeof word);
        bad |= static_cast<uint32_t>((word & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}

static bool EdgesPass()
{
    const auto count = static_cast<uint32_t>(vertexes);
    uint32_t bad = 0;
    for (int32_t i = 0; i < edges; i++)
        bad |= static_cast<uint32_t>(static_cast<uint16_t>(dedges[i].v[0]) >= count) |
               static_cast<uint32_t>(static_cast<uint16_t>(dedges[i].v[1]) >= count);
    return bad == 0;
}

static bool SurfedgesPass()
{
    const auto count = static_cast<uint32_t>(edges);
    uint32_t bad = 0;
    for (int32_t i = 0; i < surfedges; i++) {
        // The absolute value as unsigned: INT32_MIN's is 2^31, past any count.
        auto u = static_cast<uint32_t>(dsurfedges[i]);
        uint32_t sign = 0u - (u >> 31);
        bad |= static_cast<uint32_t>(((u ^ sign) - sign) >= count);
    }
    return bad == 0;
}

static bool FacesPass()
{
    // Each bound as one unsigned comparison: a negative value wraps past
    // every count, and -1 + 1 is the light offset's 0.
    const auto edgecount = static_cast<uint64_t>(surfedges);
    const auto planecount = static_cast<uint32_t>(planes), texinfocount = static_cast<uint32_t>(texinfos),
               lightsize = static_cast<uint32_t>(lightbytes);
    uint32_t bad = 0;
    for (int32_t i = 0; i < faces; i++) {
        const dface_t &f = dfaces[i];
        uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(f.firstedge)) +
                       static_cast<uint32_t>(static_cast<int32_t>(f.numedges));
        bad |= static_cast<uint32_t>(static_cast<uint16_t>(f.planenum) >= planecount) |
               static_cast<uint32_t>(static_cast<uint16_t>(f.side) > 1) |
               static_cast<uint32_t>(end > edgecount) |
               static_cast<uint32_t>(static_cast<uint16_t>(f.texinfo) >= texinfocount) |
               static_cast<uint32_t>(static_cast<uint32_t>(f.lightofs) + 1u > lightsize);
    }
    return bad == 0;
}

static bool MarksurfacesPass()
{
    const auto count = static_cast<uint32_t>(faces);
    uint32_t bad = 0;
    for (int32_t i = 0; i < marksurfaces; i++)
        bad |= static_cast<uint32_t>(static_cast<uint16_t>(dmarksurfaces[i]) >= count);
    return bad == 0;
}

static bool LeafsPass()
{
    const auto vissize = static_cast<uint32_t>(visbytes), count = static_cast<uint32_t>(marksurfaces);
    uint32_t bad = 0;
    for (int32_t i = 0; i < leafs; i++) {
        const dleaf_t &l = dleafs[i];
        bad |= static_cast<uint32_t>(l.contents >= 0) |
               static_cast<uint32_t>(static_cast<uint32_t>(l.visofs) + 1u > vissize) |
               static_cast<uint32_t>(static_cast<uint32_t>(static_cast<uint16_t>(l.firstmarksurface)) +
                                         static_cast<uint16_t>(l.nummarksurfaces) >
                                     count);
    }
    return bad == 0;
}

// Set by the passes over the nodes and the clipnodes: every child that is a
// node has a higher index than its parent, so no tree can have a cycle.
static bool nodesforward, clipnodesforward;

// The nodes from from on, one at a time, into what the nodes before them
// gave (bad and backward not 0 when any failed or went back); sets
// nodesforward. Returns whether no node fails.
static bool NodesPassScalar(int32_t from, uint32_t &bad, uint32_t &backward)
{
    const auto planecount = static_cast<uint32_t>(planes), leafcount = static_cast<uint32_t>(leafs),
               span = static_cast<uint32_t>(nodes + leafs), facecount = static_cast<uint32_t>(faces);
    for (int32_t i = from; i < nodes; i++) {
        const dnode_t &n = dnodes[i];
        bad |= static_cast<uint32_t>(static_cast<uint32_t>(n.planenum) >= planecount) |
               static_cast<uint32_t>(static_cast<uint32_t>(static_cast<uint16_t>(n.firstface)) +
                                         static_cast<uint16_t>(n.numfaces) >
                                     facecount);
        // A child from -leafs (the leaf -1 - child) to nodes - 1 (a node):
        // one unsigned comparison once moved up by leafs. As unsigned a
        // leaf is above any node, so only a node can be at i or before.
        auto front = static_cast<uint32_t>(n.children[0]), back = static_cast<uint32_t>(n.children[1]);
        bad |= static_cast<uint32_t>(front + leafcount >= span) | static_cast<uint32_t>(back + leafcount >= span);
        backward |= static_cast<uint32_t>(front <= static_cast<uint32_t>(i)) |
                    static_cast<uint32_t>(back <= static_cast<uint32_t>(i));
    }
    nodesforward = backward == 0;
    return bad == 0;
}

// The clipnodes from from on, as NodesPassScalar takes the nodes.
static bool ClipnodesPassScalar(int32_t from, uint32_t &bad, uint32_t &backward)
{
    const auto planecount = static_cast<uint32_t>(planes);
    const int32_t count = clipnodes;
    for (int32_t i = from; i < clipnodes; i++) {
        const dclipnode_t &c = dclipnodes[i];
        bad |= static_cast<uint32_t>(static_cast<uint32_t>(c.planenum) >= planecount);
        // A negative child is a contents value, whatever its value; as
        // unsigned it is above any clipnode.
        int32_t front = c.children[0], back = c.children[1];
        bad |= static_cast<uint32_t>(front >= count) | static_cast<uint32_t>(back >= count);
        backward |= static_cast<uint32_t>(static_cast<uint32_t>(front) <= static_cast<uint32_t>(i)) |
                    static_cast<uint32_t>(static_cast<uint32_t>(back) <= static_cast<uint32_t>(i));
    }
    clipnodesforward = backward == 0;
    return bad == 0;
}


#if defined(REFERENCES_SSE2)
// The records' fields tested as 16- and 32-bit lanes of their blocks, each
// test kept only in the lanes of its field; SSE2 compares signed, so an
// unsigned bound is compared with the sign bit flipped on both sides. A
// child, 16 bits, is compared as one: nodes, clipnodes and leafs are at
// most 32,767.
static_assert(MAX_NODES <= INT16_MAX && MAX_CLIPNODES <= INT16_MAX && MAX_LEAFS <= INT16_MAX);

// Two nodes a step, as three blocks of 16 bytes: the first node's plane and
// children in the first, its faces in 16-bit lanes 2 and 3 of the second,
// whose last 8 bytes are the second node's plane and children, its faces
// in lanes 6 and 7 of the third.
static bool NodesPass()
{
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    const __m128i planebound = _mm_set1_epi32(planes ^ INT32_MIN);
    const __m128i facebound = _mm_set1_epi32(faces);
    const __m128i nodelast = _mm_set1_epi16(static_cast<int16_t>(nodes - 1));
    const __m128i leafleast = _mm_set1_epi16(static_cast<int16_t>(-leafs));
    const __m128i minus1 = _mm_set1_epi16(-1);
    const __m128i low16 = _mm_set1_epi32(0xffff);
    // The lanes of each field in each block.
    const __m128i plane1 = _mm_setr_epi32(-1, 0, 0, 0), children1 = _mm_setr_epi32(0, -1, 0, 0);
    const __m128i faces2 = _mm_setr_epi32(0, -1, 0, 0), plane2 = _mm_setr_epi32(0, 0, -1, 0),
                  children2 = _mm_setr_epi32(0, 0, 0, -1), faces3 = _mm_setr_epi32(0, 0, 0, -1);
    // Each node's index in the lanes of its children.
    __m128i index = _mm_setr_epi16(0, 0, 0, 0, 0, 0, 1, 1);
    const __m128i two = _mm_set1_epi16(2);
    __m128i bad = _mm_setzero_si128(), backward = _mm_setzero_si128();
    const auto *bytes = reinterpret_cast<const uint8_t *>(dnodes);
    int32_t i = 0;
    for (; i + 2 <= nodes; i += 2, bytes += 48) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 32));
        // Planes: unsigned, below planes.
        __m128i aplane = _mm_cmpgt_epi32(planebound, _mm_xor_si128(a, sign));
        __m128i bplane = _mm_cmpgt_epi32(planebound, _mm_xor_si128(b, sign));
        bad = _mm_or_si128(bad, _mm_andnot_si128(aplane, plane1));
        bad = _mm_or_si128(bad, _mm_andnot_si128(bplane, plane2));
        // Faces: first + number, both unsigned, at most faces.
        __m128i bfaces = _mm_add_epi32(_mm_and_si128(b, low16), _mm_srli_epi32(b, 16));
        __m128i cfaces = _mm_add_epi32(_mm_and_si128(c, low16), _mm_srli_epi32(c, 16));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpgt_epi32(bfaces, facebound), faces2));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpgt_epi32(cfaces, facebound), faces3));
        // Children: from -leafs to nodes - 1; a node at i or before.
        __m128i achild = _mm_or_si128(_mm_cmpgt_epi16(a, nodelast), _mm_cmplt_epi16(a, leafleast));
        __m128i bchild = _mm_or_si128(_mm_cmpgt_epi16(b, nodelast), _mm_cmplt_epi16(b, leafleast));
        bad = _mm_or_si128(bad, _mm_and_si128(achild, children1));
        bad = _mm_or_si128(bad, _mm_and_si128(bchild, children2));
        __m128i aback = _mm_andnot_si128(_mm_cmpgt_epi16(a, index), _mm_cmpgt_epi16(a, minus1));
        __m128i bback = _mm_andnot_si128(_mm_cmpgt_epi16(b, index), _mm_cmpgt_epi16(b, minus1));
        backward = _mm_or_si128(backward, _mm_and_si128(aback, children1));
        backward = _mm_or_si128(backward, _mm_and_si128(bback, children2));
        index = _mm_add_epi16(index, two);
    }
    uint32_t anybad = static_cast<uint32_t>(_mm_movemask_epi8(bad)),
             anybackward = static_cast<uint32_t>(_mm_movemask_epi8(backward));
    return NodesPassScalar(i, anybad, anybackward);
}

// Two clipnodes a block of 16 bytes: words 0 and 2 the planes, words 1 and
// 3 the children (a negative one a contents value, whatever its value).
static bool ClipnodesPass()
{
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    const __m128i planebound = _mm_set1_epi32(planes ^ INT32_MIN);
    const __m128i last = _mm_set1_epi16(static_cast<int16_t>(clipnodes - 1));
    const __m128i minus1 = _mm_set1_epi16(-1);
    const __m128i planelanes = _mm_setr_epi32(-1, 0, -1, 0), children = _mm_setr_epi32(0, -1, 0, -1);
    __m128i index = _mm_setr_epi16(0, 0, 0, 0, 1, 1, 1, 1);
    const __m128i two = _mm_set1_epi16(2);
    __m128i bad = _mm_setzero_si128(), backward = _mm_setzero_si128();
    const auto *bytes = reinterpret_cast<const uint8_t *>(dclipnodes);
    int32_t i = 0;
    for (; i + 2 <= clipnodes; i += 2, bytes += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
        __m128i plane = _mm_cmpgt_epi32(planebound, _mm_xor_si128(a, sign));
        bad = _mm_or_si128(bad, _mm_andnot_si128(plane, planelanes));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpgt_epi16(a, last), children));
        __m128i back = _mm_andnot_si128(_mm_cmpgt_epi16(a, index), _mm_cmpgt_epi16(a, minus1));
        backward = _mm_or_si128(backward, _mm_and_si128(back, children));
        index = _mm_add_epi16(index, two);
    }
    uint32_t anybad = static_cast<uint32_t>(_mm_movemask_epi8(bad)),
             anybackward = static_cast<uint32_t>(_mm_movemask_epi8(backward));
    return ClipnodesPassScalar(i, anybad, anybackward);
}
#else
static bool NodesPass()
{
    uint32_t bad = 0, backward = 0;
    return NodesPassScalar(0, bad, backward);
}

static bool ClipnodesPass()
{
    uint32_t bad = 0, backward = 0;
    return ClipnodesPassScalar(0, bad, backward);
}
#endif

// ---- The lumps, in their fixed order ----------------------------------------------

static void CheckPlanes()
{
    if (PlanesPass())
        return;
    for (int32_t i = 0; i < planes; i++) {
        const dplane_t &p = dplanes[i];
        Finite(LUMP_PLANES, i, "a normal component", p.normal, 3);
        Finite(LUMP_PLANES, i, "the distance", &p.dist, 1);
        Between(LUMP_PLANES, i, "type", p.type, 0, 5);
    }
}

static void CheckVertexes()
{
    if (VertexesPass())
        return;
    for (int32_t i = 0; i < vertexes; i++)
        Finite(LUMP_VERTEXES, i, "a coordinate", dvertexes[i].point, 3);
}

static void CheckEdges()
{
    if (EdgesPass())
        return;
    for (int32_t i = 0; i < edges; i++) {
        Index(LUMP_EDGES, i, "first vertex", static_cast<uint16_t>(dedges[i].v[0]), vertexes,
              LUMP_VERTEXES);
        Index(LUMP_EDGES, i, "second vertex", static_cast<uint16_t>(dedges[i].v[1]), vertexes,
              LUMP_VERTEXES);
    }
}

static void CheckSurfedges()
{
    if (SurfedgesPass())
        return;
    for (int32_t i = 0; i < surfedges; i++) {
        int64_t e = dsurfedges[i];
        if ((e < 0 ? -e : e) >= edges)
            Problem("surfedges %d: edge %lld is not below the %d edges", i,
                    static_cast<long long>(e), edges);
    }
}

static void CheckFaces()
{
    if (FacesPass())
        return;
    for (int32_t i = 0; i < faces; i++) {
        const dface_t &f = dfaces[i];
        Index(LUMP_FACES, i, "plane", f.planenum, planes, LUMP_PLANES);
        Between(LUMP_FACES, i, "side", f.side, 0, 1);
        Range(LUMP_FACES, i, "edges", f.firstedge, f.numedges, surfedges, LUMP_SURFEDGES);
        Index(LUMP_FACES, i, "texinfo", f.texinfo, texinfos, LUMP_TEXINFO);
        NoneOrOffset(LUMP_FACES, i, "light offset", f.lightofs, lightbytes, LUMP_LIGHTDATA);
    }
}

static void CheckTexinfo()
{
    for (int32_t i = 0; i < texinfos; i++)
        Index(LUMP_TEXINFO, i, "texture", texinfo[i].texture, texturecount, LUMP_TEXTURES);
}

// A little-endian word of the textures lump's bytes, which no conversion
// touches beyond the directory: at must leave room for the word.
static uint32_t TextureWord(int64_t at)
{
    int32_t v;
    memcpy(&v, dtexdata + at, sizeof v);
    return static_cast<uint32_t>(LittleLong(v));
}

constexpr int32_t TEXTURE_HEADER = 40;

static void CheckTexture(int32_t i, int32_t ofs)
{
    if (ofs == -1)
        return;
    if (ofs < 0 || ofs > texbytes - TEXTURE_HEADER) {
        Problem("textures %d: header offset %d is neither -1 nor room for a %d-byte header in "
                "the %d bytes of textures",
                i, ofs, TEXTURE_HEADER, texbytes);
        return;
    }
    const uint8_t *head = dtexdata + ofs;
    if (memchr(head, 0, 16) == nullptr)
        Problem("textures %d: the name has no NUL in its 16 bytes", i);
    uint32_t width = TextureWord(ofs + 16), height = TextureWord(ofs + 20);
    bool sized = true;
    if (width == 0) {
        Problem("textures %d: width 0 is not positive", i);
        sized = false;
    }
    if (height == 0) {
        Problem("textures %d: height 0 is not positive", i);
        sized = false;
    }
    for (int k = 0; k < 4 && sized; k++) {
        uint32_t image = TextureWord(ofs + 24 + 4 * k);
        if (image == 0)
            continue;
        uint64_t start = static_cast<uint64_t>(ofs) + image;
        uint64_t bytes = static_cast<uint64_t>(width >> k) * (height >> k);
        if (start > static_cast<uint64_t>(texbytes) || bytes > texbytes - start)
            Problem("textures %d: image %d of %u by %u bytes at %llu runs past the %d bytes of "
                    "textures",
                    i, k, width >> k, height >> k, static_cast<unsigned long long>(start),
                    texbytes);
    }
}

static void CheckTextures()
{
    // The directory: the count word, then one word per texture.
    int32_t most = texbytes >= 4 ? (texbytes - 4) / 4 : 0;
    if (texturecount < 0 || texturecount > most) {
        Problem("textures: texture count %d is not from 0 to %d", texturecount, most);
        return;
    }
    for (int32_t i = 0; i < texturecount; i++) {
        int32_t ofs;
        memcpy(&ofs, dtexdata + 4 + 4 * static_cast<size_t>(i), sizeof ofs);
        CheckTexture(i, ofs);
    }
}

static void CheckMarksurfaces()
{
    if (MarksurfacesPass())
        return;
    for (int32_t i = 0; i < marksurfaces; i++)
        Index(LUMP_MARKSURFACES, i, "face", static_cast<uint16_t>(dmarksurfaces[i]), faces,
              LUMP_FACES);
}

// ---- Visibility -------------------------------------------------------------------
// A leaf's row is run-length coded from its offset: a non-zero byte stands
// for itself, a 0 byte and the count after it for that many zero bytes (a
// count of 0 for none). Rows are decoded leaf by leaf, a leaf whose row
// starts where the last one's did taking its result, while that reads no
// more than twice the lump in all: rows that follow each other, as they are
// written, read the lump once, each summed over the bytes up to where the
// next leaf's row begins (RowSpans) before any decode step by step. Rows read again and again (runs of 0, 0 stand
// for nothing, so one row can read the whole lump) go through a chain
// instead: the lump decoded once, from byte 0, into the start of each step
// and the bytes decoded before it. A decode from any offset meets the chain
// within the run of zero bytes it starts in (off the chain it is one byte
// beside it, and a step that is not a 0, 0 pair lands on it), and from
// there a search of the chain's counts finds where its row ends. The check
// of the lump is linear in its bytes, with a search a leaf.

enum RowEnd : uint8_t { ROW_WHOLE, ROW_PAST_BYTES, ROW_PAST_ROW };

static int64_t rowbytes;  // bytes read by the decodes leaf by leaf
static int32_t lastofs;   // the last leaf's offset and its row's end
static RowEnd lastend;
static int32_t rowends[MAX_LEAFS];  // where each leaf's row would end

// The chain, allocated the first time a map needs it (few do), as long as
// the longest lump it has decoded.
static std::vector<int32_t> chainat, chainout;
static int32_t chainlength;  // 0 until built for the map being checked
static int32_t chainhint;    // the step where the last row on the chain ended

// The high bit of each zero byte of word, and of no other byte.
static uint64_t ZeroBytes(uint64_t word)
{
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
    return ~(((word & low7) + low7) | word | low7);
}

// How many bytes come before the first zero byte flagged in zero (8 when
// none is), in the order the bytes lie in memory.
static int32_t BytesBeforeZero(uint64_t zero)
{
    if (zero == 0)
        return 8;
    if constexpr (std::endian::native == std::endian::little)
        return std::countr_zero(zero) / 8;
    else
        return std::countl_zero(zero) / 8;
}

// Decodes one row from ofs; adds the bytes it reads to rowbytes.
static RowEnd DecodeRow(int32_t ofs, int32_t row)
{
    const uint8_t *bytes = dvisdata;
    const int32_t size = visbytes;
    int32_t at = ofs;
    int64_t out = 0;
    // Eight bytes at a time while nine are left: the literal bytes before
    // the first zero byte of the eight, then that zero's count, which the
    // ninth byte holds when the zero is the eighth. A row that ends among
    // literal bytes ends whole; one that ends in a run of zeros ends whole
    // only when the run ends with it. out is below row at every turn.
    while (at <= size - 9) {
        uint64_t word;
        memcpy(&word, bytes + at, sizeof word);
        int32_t n = BytesBeforeZero(ZeroBytes(word));
        if (out + n >= row) {
            rowbytes += at + (row - out) - ofs;
            return ROW_WHOLE;
        }
        out += n;
        at += n;
        if (n == 8)
            continue;
        out += bytes[at + 1];
        at += 2;
        if (out >= row) {
            rowbytes += at - ofs;
            return out > row ? ROW_PAST_ROW : ROW_WHOLE;
        }
    }
    // The last bytes one step at a time; both bytes a step may read are in
    // the lump.
    while (out < row && at + 1 < size) {
        if (bytes[at] != 0) {
            out++;
            at++;
        } else {
            out += bytes[at + 1];
            at += 2;
        }
    }
    rowbytes += at - ofs;
    if (out < row && at < size && bytes[at] != 0)
        out++;
    // Only a run of zeros adds more than 1, and the decode stops at row.
    return out < row ? ROW_PAST_BYTES : out > row ? ROW_PAST_ROW : ROW_WHOLE;
}

// Eight bytes of the lump from at as one word, the byte at at lowest.
static uint64_t LittleWord(const uint8_t *at)
{
    uint64_t word;
    memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

// Whether the bytes from ofs up to end decode to row bytes: then a decode
// from ofs, whose count never falls, reaches row at end or before it and
// never passes it, so the row is whole. Where this says no, the row is
// decoded as DecodeRow does. Adds the bytes it reads to rowbytes.
//
// Rows written one after the other end where the next begins, so each end
// is known before the row is decoded, and the words of its bytes are read
// one after the other without waiting for the decode of the last: a zero
// byte opens a run whose count is the byte after it (the first byte of the
// next word, carried, when the zero is a word's last byte); every other
// byte is literal. A zero byte right after a zero byte in a word may be
// either a count or a run's start, which only a decode step by step tells:
// such bytes say no.
static bool RowSpansWords(int32_t ofs, int32_t end, int32_t row)
{
    const uint8_t *bytes = dvisdata;
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fu, evens = 0x00ff00ff00ff00ffu;
    rowbytes += end - ofs;
    // The words' zero bytes and their counts are summed lane by lane: a
    // byte lane of zeros takes at most 1 a word, and each 16-bit lane of
    // the two sums of counts at most 255 a word, so 64 words fit before
    // the lanes are added up.
    int64_t decoded = 0;
    uint64_t carry = 0, paired = 0;
    int32_t at = ofs;
    while (at <= end - 8) {
        const uint64_t carried = carry;
        uint64_t opened = 0, evenruns = 0, oddruns = 0;
        const int32_t words = std::min((end - at) / 8, 64);
        for (int32_t k = 0; k < words; k++, at += 8) {
            uint64_t word = LittleWord(bytes + at);
            uint64_t zeros = ~(((word & low7) + low7) | word | low7);  // 0x80 at each 0 byte
            paired |= zeros & (zeros << 8);
            zeros &= ~(carry << 7);
            uint64_t counts = (zeros << 8) | (carry << 7);  // 0x80 at each count
            carry = zeros >> 63;
            opened += zeros >> 7;
            uint64_t runs = word & (counts | (counts - (counts >> 7)));
            evenruns += runs & evens;
            oddruns += (runs >> 8) & evens;
        }
        // A word's bytes, less each zero byte and its count (a count
        // carried into the word is its own, one carried out the next
        // word's), plus the counts.
        opened = (opened & evens) + ((opened >> 8) & evens);
        uint64_t runs = evenruns + oddruns;
        runs = (runs & 0x0000ffff0000ffffu) + ((runs >> 16) & 0x0000ffff0000ffffu);
        decoded += 8 * static_cast<int64_t>(words) + static_cast<int64_t>(carry) -
                   static_cast<int64_t>(carried) -
                   2 * static_cast<int64_t>((opened * 0x0001000100010001u) >> 48) +
                   static_cast<int64_t>((runs & 0xffffffffu) + (runs >> 32));
    }
    for (; at < end; at++) {
        uint8_t b = bytes[at];
        if (carry != 0) {
            decoded += b;
            carry = 0;
        } else if (b == 0) {
            carry = 1;
        } else {
            decoded++;
        }
    }
    // A zero carried out of the last byte opens a run the row does not
    // reach.
    return paired == 0 && decoded == row;
}

#if defined(REFERENCES_SSE2)
// The sum of the two 64-bit lanes of sums, each below 2^31 here.
static int64_t LaneSum(__m128i sums)
{
    return static_cast<int64_t>(_mm_cvtsi128_si32(sums)) +
           _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}

// RowSpansWords sixteen bytes a step. Where no zero byte follows a zero
// byte, every zero opens a run and the byte after it is its count, so the
// span decodes to its non-zero bytes, less one for each zero whose count
// is in the span (that count is not literal), plus those counts: each
// block of sixteen bytes (while the byte after it is in the span) gives
// its zeros by a comparison and its counts from the same bytes one on,
// masked by the zeros. Two zeros side by side anywhere leave the answer
// to RowSpansWords, which takes a 0, 0 pair at a word's edge as a run of
// none.
static bool RowSpansBlocks(int32_t ofs, int32_t end, int32_t row)
{
    const uint8_t *bytes = dvisdata;
    const __m128i none = _mm_setzero_si128();
    __m128i counts = none, paired = none;
    int64_t decoded = 0;
    int32_t at = ofs;
    while (end - at > 16) {
        // A byte lane of zeros takes at most 1 a block: 255 blocks fit.
        const int32_t blocks = std::min((end - at - 1) / 16, 255);
        __m128i opened = none;
        for (int32_t k = 0; k < blocks; k++, at += 16) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
            __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at + 1));
            __m128i zeros = _mm_cmpeq_epi8(block, none);  // 0xff at each 0 byte
            paired = _mm_or_si128(paired, _mm_and_si128(zeros, _mm_cmpeq_epi8(after, none)));
            opened = _mm_sub_epi8(opened, zeros);
            counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(after, zeros), none));
        }
        decoded += 16 * static_cast<int64_t>(blocks) - 2 * LaneSum(_mm_sad_epu8(opened, none));
    }
    if (_mm_movemask_epi8(paired) != 0)
        return RowSpansWords(ofs, end, row);
    decoded += LaneSum(counts);
    // The last bytes, 1 to 16 of them, as the lanes from 16 - left of the
    // block that ends where the span does (bytes before them are in the
    // lump but not counted); each lane's next byte is the lane above it,
    // and the last lane's count, past the span, is one the row does not
    // reach.
    const int32_t left = end - at;
    if (end >= 16) {
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + end - 16));
        __m128i after = _mm_srli_si128(block, 1);
        __m128i inspan = _mm_cmpgt_epi8(lanes, _mm_set1_epi8(static_cast<char>(15 - left)));
        __m128i zeros = _mm_and_si128(_mm_cmpeq_epi8(block, none), inspan);
        __m128i counted = _mm_and_si128(zeros, _mm_srli_si128(_mm_set1_epi8(-1), 1));
        if (_mm_movemask_epi8(_mm_and_si128(counted, _mm_cmpeq_epi8(after, none))) != 0)
            return RowSpansWords(ofs, end, row);
        // Less 1 for each zero and 1 more for each zero with its count.
        __m128i less = _mm_sub_epi8(_mm_sub_epi8(none, zeros), counted);
        decoded += left - LaneSum(_mm_sad_epu8(less, none)) +
                   LaneSum(_mm_sad_epu8(_mm_and_si128(after, counted), none));
    } else {
        for (; at < end; at++) {
            if (bytes[at] != 0) {
                decoded++;
            } else if (at + 1 < end) {
                if (bytes[at + 1] == 0)
                    return RowSpansWords(ofs, end, row);
                decoded += bytes[at + 1] - 1;
            }
        }
    }
    rowbytes += end - ofs;
    return decoded == row;
}
#endif

// Whether the bytes from ofs up to end decode to exactly row bytes, as
// RowSpansWords says, as fast as the host allows.
static bool RowSpans(int32_t ofs, int32_t end, int32_t row)
{
#if defined(REFERENCES_SSE2)
    return RowSpansBlocks(ofs, end, row);
#else
    return RowSpansWords(ofs, end, row);
#endif
}

// One step of a decode at at: false at the end of the bytes (nothing at
// at, or a 0 with no count after it).
static bool VisibilityStep(int32_t &at, int64_t &out)
{
    if (at >= visbytes || (dvisdata[at] == 0 && at + 1 >= visbytes))
        return false;
    if (dvisdata[at] != 0) {
        out++;
        at++;
    } else {
        out += dvisdata[at + 1];
        at += 2;
    }
    return true;
}

// Returns false when there is no memory for the chain.
static bool BuildChain()
{
    try {
        if (chainat.size() < static_cast<size_t>(visbytes) + 1) {
            chainat.resize(static_cast<size_t>(visbytes) + 1);
            chainout.resize(static_cast<size_t>(visbytes) + 1);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The counts fit: each step of two bytes adds at most 255.
    const uint8_t *bytes = dvisdata;
    const int32_t size = visbytes;
    int32_t at = 0, k = 0, out = 0;
    for (;;) {
        chainat[static_cast<size_t>(k)] = at;
        chainout[static_cast<size_t>(k)] = out;
        k++;
        if (at >= size)
            break;
        if (bytes[at] != 0) {
            out++;
            at++;
        } else if (at + 1 < size) {
            out += bytes[at + 1];
            at += 2;
        } else {
            break;
        }
    }
    chainlength = k;
    chainhint = 0;
    return true;
}

// The chain's step that starts at at, or -1 when none does. Most rows start
// where the one before ended, which is looked at first.
static int32_t ChainIndex(int32_t at)
{
    if (chainat[static_cast<size_t>(chainhint)] == at)
        return chainhint;
    const int32_t *first = chainat.data(), *last = first + chainlength;
    const int32_t *found = std::lower_bound(first, last, at);
    return found != last && *found == at ? static_cast<int32_t>(found - first) : -1;
}

// The first step from k on whose count is at least out, or chainlength:
// searched in steps doubling from k, since a row ends near its start.
static int32_t ChainReach(int32_t k, int64_t out)
{
    int32_t low = k, high = k, step = 1;
    while (high < chainlength && chainout[static_cast<size_t>(high)] < out) {
        low = high + 1;
        high = k + step;
        step *= 2;
    }
    high = std::min(high, chainlength);
    const int32_t *counts = chainout.data();
    return static_cast<int32_t>(std::lower_bound(counts + low, counts + high, out) - counts);
}

// Decodes one row from ofs through the chain.
static RowEnd ChainRow(int32_t ofs, int32_t row)
{
    if (chainlength == 0 && !BuildChain())
        return DecodeRow(ofs, row);
    int32_t at = ofs, k;
    int64_t out = 0;
    while ((k = ChainIndex(at)) < 0) {
        if (out >= row)
            return ROW_WHOLE;
        // Beside the chain in a run of zero bytes: the chain's 0, 0 pairs
        // from at + 1 show how far this decode's own pairs run.
        int32_t beside = at + 1 < visbytes && dvisdata[at] == 0 && dvisdata[at + 1] == 0
                             ? ChainIndex(at + 1)
                             : -1;
        if (beside >= 0) {
            const int32_t *counts = chainout.data();
            const int32_t *last =
                std::upper_bound(counts + beside, counts + chainlength, counts[beside]) - 1;
            int32_t to = chainat[static_cast<size_t>(last - counts)] - 1;
            if (to > at) {
                at = to;
                continue;
            }
        }
        if (!VisibilityStep(at, out))
            return ROW_PAST_BYTES;
        if (out > row)
            return ROW_PAST_ROW;
    }
    // On the chain: the row ends where the chain has decoded row - out more.
    int64_t end = chainout[static_cast<size_t>(k)] + (row - out);
    int32_t found = ChainReach(k, end);
    if (found == chainlength)
        return ROW_PAST_BYTES;
    chainhint = found;
    return chainout[static_cast<size_t>(found)] == end ? ROW_WHOLE : ROW_PAST_ROW;
}

// Checks the row of one leaf from ofs, which is below the lump's size;
// end is where the next leaf's row starts (the lump's size after the last),
// where the row ends if the rows were written one after the other, or -1.
static void CheckVisibility(int32_t leaf, int32_t ofs, int32_t row, int32_t end)
{
    if (row == 0)
        return;
    // A row's bytes are at most two a byte it stands for, but for runs of
    // 0, 0 (which RowSpans does not take): a longer span is no row, and is
    // not read.
    if (ofs != lastofs) {
        if (rowbytes > 2 * static_cast<int64_t>(visbytes))
            lastend = ChainRow(ofs, row);
        else if (end > ofs && end - ofs <= 2 * static_cast<int64_t>(row) && RowSpans(ofs, end, row))
            lastend = ROW_WHOLE;
        else
            lastend = DecodeRow(ofs, row);
    }
    lastofs = ofs;
    if (lastend == ROW_PAST_BYTES)
        Problem("leafs %d: visibility from %d runs past the %d bytes of visdata", leaf, ofs,
                visbytes);
    else if (lastend == ROW_PAST_ROW)
        Problem("leafs %d: visibility from %d has a run of zeros past its %d bytes", leaf, ofs,
                row);
}

static void CheckLeafs()
{
    // Each leaf's visibility row has a bit for each leaf the world sees;
    // without a world whose count holds, only the offsets are checked.
    int32_t row = -1;
    if (models > 0 && dmodels[0].visleafs >= 0 && dmodels[0].visleafs <= leafs - 1)
        row = (dmodels[0].visleafs + 7) / 8;
    if (LeafsPass()) {
        if (row < 0)
            return;
        // Where each leaf's row would end: the next offset after it that is
        // not its own, or the lump's end.
        int32_t next = visbytes, after = visbytes;
        for (int32_t i = leafs - 1; i >= 0; i--) {
            int32_t ofs = dleafs[i].visofs;
            rowends[i] = ofs != next ? next : after;
            if (ofs != -1 && ofs != next) {
                after = next;
                next = ofs;
            }
        }
        for (int32_t i = 0; i < leafs; i++)
            if (dleafs[i].visofs != -1)
                CheckVisibility(i, dleafs[i].visofs, row, rowends[i]);
        return;
    }
    for (int32_t i = 0; i < leafs; i++) {
        const dleaf_t &l = dleafs[i];
        if (l.contents >= 0)
            Problem("leafs %d: contents %d is not negative", i, l.contents);
        if (NoneOrOffset(LUMP_LEAFS, i, "visibility offset", l.visofs, visbytes, LUMP_VISDATA) &&
            l.visofs != -1 && row >= 0)
            CheckVisibility(i, l.visofs, row, -1);
        Range(LUMP_LEAFS, i, "marksurfaces", static_cast<uint16_t>(l.firstmarksurface),
              static_cast<uint16_t>(l.nummarksurfaces), marksurfaces, LUMP_MARKSURFACES);
    }
}

// A child of a node or a model's head node: at least 0 a node, negative the
// leaf -1 - child. The field's name is made only for a child out of bounds.
static void NodeChild(int32_t lump, int32_t record, const char *side, int64_t child)
{
    if (child >= 0 ? child < nodes : -1 - child < leafs)
        return;
    char field[32];
    if (child >= 0) {
        snprintf(field, sizeof field, "%s node", side);
        Index(lump, record, field, child, nodes, LUMP_NODES);
    } else {
        snprintf(field, sizeof field, "%s leaf", side);
        Index(lump, record, field, -1 - child, leafs, LUMP_LEAFS);
    }
}

static void CheckNodes()
{
    if (NodesPass())
        return;
    for (int32_t i = 0; i < nodes; i++) {
        const dnode_t &n = dnodes[i];
        Index(LUMP_NODES, i, "plane", n.planenum, planes, LUMP_PLANES);
        NodeChild(LUMP_NODES, i, "front", n.children[0]);
        NodeChild(LUMP_NODES, i, "back", n.children[1]);
        Range(LUMP_NODES, i, "faces", static_cast<uint16_t>(n.firstface),
              static_cast<uint16_t>(n.numfaces), faces, LUMP_FACES);
    }
}

static void CheckClipnodes()
{
    if (ClipnodesPass())
        return;
    for (int32_t i = 0; i < clipnodes; i++) {
        const dclipnode_t &c = dclipnodes[i];
        Index(LUMP_CLIPNODES, i, "plane", c.planenum, planes, LUMP_PLANES);
        // A negative child is a contents value, whatever its value.
        if (c.children[0] >= 0)
            Index(LUMP_CLIPNODES, i, "front clipnode", c.children[0], clipnodes, LUMP_CLIPNODES);
        if (c.children[1] >= 0)
            Index(LUMP_CLIPNODES, i, "back clipnode", c.children[1], clipnodes, LUMP_CLIPNODES);
    }
}

static void CheckModels()
{
    if (models == 0) {
        Problem("models: there is no model (the first is the world)");
        return;
    }
    for (int32_t i = 0; i < models; i++) {
        const dmodel_t &m = dmodels[i];
        NodeChild(LUMP_MODELS, i, "head", m.headnode[0]);
        for (int h = 1; h < 4; h++) {
            if (m.headnode[h] >= clipnodes) {
                char field[32];
                snprintf(field, sizeof field, "hull %d clipnode", h);
                Index(LUMP_MODELS, i, field, m.headnode[h], clipnodes, LUMP_CLIPNODES);
            }
        }
        Between(LUMP_MODELS, i, "visible leafs", m.visleafs, 0, leafs - 1);
        Range(LUMP_MODELS, i, "faces", m.firstface, m.numfaces, faces, LUMP_FACES);
    }
}

// ---- Trees without cycles ------------------------------------------------------------

enum : uint8_t { UNSEEN, ON_PATH, FINISHED };

// Per-node state and the walk's path, as deep as a tree can be.
static uint8_t nodestate[MAX_NODES], clipnodestate[MAX_CLIPNODES];
static int32_t path[MAX_CLIPNODES > MAX_NODES ? MAX_CLIPNODES : MAX_NODES];
static uint8_t pathside[sizeof path / sizeof path[0]];
static_assert(MAX_NODES <= static_cast<int32_t>(sizeof path / sizeof path[0]));

// Walks the tree from root depth first without recursion, following only
// children that are in bounds; each node is explored once.
static void WalkTree(bool clip, int32_t root)
{
    int32_t count = clip ? clipnodes : nodes;
    uint8_t *state = clip ? clipnodestate : nodestate;
    if (root < 0 || root >= count || state[root] != UNSEEN)
        return;
    int32_t depth = 0;
    path[depth] = root;
    pathside[depth++] = 0;
    state[root] = ON_PATH;
    while (depth > 0) {
        int32_t at = path[depth - 1];
        int side = pathside[depth - 1];
        if (side == 2) {
            state[at] = FINISHED;
            depth--;
            continue;
        }
        pathside[depth - 1]++;
        int32_t child = clip ? dclipnodes[at].children[side] : dnodes[at].children[side];
        if (child < 0 || child >= count || state[child] == FINISHED)
            continue;
        if (state[child] == ON_PATH) {
            Problem("%s %d: a child leads back to %s %d", clip ? "clipnodes" : "nodes", at,
                    clip ? "clipnode" : "node", child);
            continue;
        }
        state[child] = ON_PATH;
        path[depth] = child;
        pathside[depth++] = 0;
    }
}

static void CheckTrees()
{
    // Trees whose children all come after their parents have no cycle and
    // are not walked.
    if (!nodesforward)
        memset(nodestate, UNSEEN, static_cast<size_t>(nodes));
    if (!clipnodesforward)
        memset(clipnodestate, UNSEEN, static_cast<size_t>(clipnodes));
    for (int32_t i = 0; i < models && !(nodesforward && clipnodesforward); i++) {
        if (!nodesforward)
            WalkTree(false, dmodels[i].headnode[0]);
        for (int h = 1; h < 4 && !clipnodesforward; h++)
            WalkTree(true, dmodels[i].headnode[h]);
    }
}

// ---- Entity text ------------------------------------------------------------------

// The text with a NUL after it, since COM_Parse reads to a NUL.
static char enttext[MAX_ENTDATA + 1];

struct Token {
    const char *start;  // where the token begins, after white space and comments
    bool quoted;
    bool end;  // no token left
    EntityToken text;  // its bytes in the text, without quotes
};

// What the last parse found: the blocks (-1 after a problem), each block's
// classname and the first block's title. A block holds its two braces and
// the nine bytes of its classname key at least, so this many blocks never
// fill the text.
constexpr int32_t MAX_ENTITY_BLOCKS = MAX_ENTDATA / 8;
static int32_t parsedblocks = -1;
static EntityToken classnames[MAX_ENTITY_BLOCKS];
static EntityToken title;

// The next token by COM_Parse's rules, into com_token; at is moved past it.
// Returns false after a problem (a token longer than com_token holds).
static bool NextToken(const char *&at, Token &token)
{
    // COM_Parse's own skipping, to learn where the token starts.
    const char *s = at;
    for (;;) {
        while (*s != 0 && static_cast<unsigned char>(*s) <= ' ')
            s++;
        if (s[0] != '/' || s[1] != '/')
            break;
        while (*s != 0 && *s != '\n')
            s++;
    }
    token.start = s;
    token.quoted = *s == '"';
    token.end = *s == 0;
    if (token.end)
        return true;
    const char *next = COM_Parse(at);
    // The token's length as written: a longer one than com_token holds is cut.
    int64_t length;
    if (!token.quoted)
        length = next - s;
    else if (next - 1 > s && next[-1] == '"')
        length = next - 1 - (s + 1);
    else
        length = next - (s + 1);
    at = next;
    token.text = {token.quoted ? s + 1 : s, static_cast<int32_t>(length)};
    if (length > MAX_TOKEN - 1) {
        Problem("entdata: the token at byte %lld is longer than %d characters",
                static_cast<long long>(s - enttext), MAX_TOKEN - 1);
        return false;
    }
    return true;
}

static bool Brace(const Token &token, char brace)
{
    return !token.quoted && com_token[0] == brace && com_token[1] == 0;
}

// Returns the number of blocks, after at most one problem; keeps each
// block's classname and the first block's title for ParsedEntity*.
static int32_t CheckEntities()
{
    title = {nullptr, 0};
    memcpy(enttext, dentdata, static_cast<size_t>(entbytes));
    enttext[entbytes] = 0;
    const char *at = enttext;
    int32_t blocks = 0;
    Token token;
    for (;;) {
        if (!NextToken(at, token))
            return blocks;
        if (token.end)
            break;
        if (!Brace(token, '{')) {
            Problem("entdata: text at byte %lld is outside a block",
                    static_cast<long long>(token.start - enttext));
            return blocks;
        }
        bool classname = false;
        EntityToken blockclass = {nullptr, 0};
        for (;;) {
            if (!NextToken(at, token))
                return blocks;
            if (token.end) {
                Problem("entdata: block %d is not closed", blocks);
                return blocks;
            }
            if (Brace(token, '}'))
                break;
            if (Brace(token, '{')) {
                Problem("entdata: a block opens inside block %d", blocks);
                return blocks;
            }
            bool isclassname = strcmp(com_token, "classname") == 0;
            bool istitle = blocks == 0 && title.text == nullptr && strcmp(com_token, "message") == 0;
            if (!NextToken(at, token))
                return blocks;
            if (token.end) {
                Problem("entdata: block %d is not closed", blocks);
                return blocks;
            }
            if (Brace(token, '}')) {
                Problem("entdata: block %d has a key without a value", blocks);
                return blocks;
            }
            if (Brace(token, '{')) {
                Problem("entdata: a block opens inside block %d", blocks);
                return blocks;
            }
            if (isclassname && !classname)
                blockclass = token.text;
            if (istitle)
                title = token.text;
            classname = classname || isclassname;
        }
        if (!classname) {
            Problem("entdata: block %d has no classname", blocks);
            return blocks;
        }
        if (blocks < MAX_ENTITY_BLOCKS)
            classnames[blocks] = blockclass;
        blocks++;
    }
    if (blocks == 0)
        Problem("entdata: the text holds no block (the first is the world's)");
    return blocks;
}

// Parses the entity text, keeping COM_Parse's state, which belongs to its
// other callers, as it was; keeps the parse's findings when it found no
// problem. Returns the number of blocks.
static int32_t ParseEntities()
{
    static char savedtoken[MAX_TOKEN];
    memcpy(savedtoken, com_token, sizeof savedtoken);
    bool savedeof = com_eof;
    int32_t before = problems;
    int32_t blocks = CheckEntities();
    memcpy(com_token, savedtoken, sizeof savedtoken);
    com_eof = savedeof;
    parsedblocks = problems == before && blocks <= MAX_ENTITY_BLOCKS ? blocks : -1;
    return blocks;
}

int32_t ParsedEntityBlocks()
{
    return parsedblocks;
}

EntityToken ParsedEntityClassname(int32_t block)
{
    return block >= 0 && block < parsedblocks ? classnames[block] : EntityToken{nullptr, 0};
}

EntityToken ParsedEntityTitle()
{
    return parsedblocks >= 0 ? title : EntityToken{nullptr, 0};
}

// Starts a count of problems, the first one's message going to message.
static void StartProblems(char *message, size_t size)
{
    problems = 0;
    rowbytes = 0;
    lastofs = -1;
    chainlength = 0;
    firstmessage = message;
    firstsize = size;
    if (size > 0)
        message[0] = 0;
}

int32_t ParseBSPEntities(char *message, size_t size)
{
    StartProblems(message, size);
    entbytes = Clamp(entdatasize, MAX_ENTDATA);
    ParseEntities();
    return problems;
}

// ---- The whole check ----------------------------------------------------------------

int32_t CheckBSPReferences(char *message, size_t size, int32_t *entities)
{
    StartProblems(message, size);
    TakeCounts();

    CheckPlanes();
    CheckVertexes();
    CheckEdges();
    CheckSurfedges();
    CheckFaces();
    CheckTexinfo();
    CheckTextures();
    CheckMarksurfaces();
    CheckLeafs();
    CheckNodes();
    CheckClipnodes();
    CheckModels();
    CheckTrees();

    int32_t blocks = ParseEntities();

    if (entities)
        *entities = blocks;
    return problems;
}
