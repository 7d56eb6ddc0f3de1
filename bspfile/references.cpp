// The reference check: every index, range and offset that one record of the
// loaded store holds names something that exists, the trees have no cycles
// and the entity text is well formed. It reads the store only, never past
// a count or a capacity, and allocates nothing: the per-node state of the
// tree walk is static, sized by the store's capacities.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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
    uint32_t bad = 0;
    for (int32_t i = 0; i < vertexes; i++) {
        const float *p = dvertexes[i].point;
        bad |= NotFiniteBits(p[0]) | NotFiniteBits(p[1]) | NotFiniteBits(p[2]);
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

// Decodes the run-length visibility of one leaf from ofs: a 0 byte is
// followed by the count of zero bytes it stands for.
static void CheckVisibility(int32_t leaf, int32_t ofs, int32_t row)
{
    int64_t at = ofs, out = 0;
    while (out < row) {
        if (at >= visbytes || (dvisdata[at] == 0 && at + 1 >= visbytes)) {
            Problem("leafs %d: visibility from %d runs past the %d bytes of visdata", leaf, ofs,
                    visbytes);
            return;
        }
        if (dvisdata[at] != 0) {
            out++;
            at++;
            continue;
        }
        out += dvisdata[at + 1];
        at += 2;
        if (out > row) {
            Problem("leafs %d: visibility from %d has a run of zeros past its %d bytes", leaf,
                    ofs, row);
            return;
        }
    }
}

static void CheckLeafs()
{
    // Each leaf's visibility row has a bit for each leaf the world sees;
    // without a world whose count holds, only the offsets are checked.
    int32_t row = -1;
    if (models > 0 && dmodels[0].visleafs >= 0 && dmodels[0].visleafs <= leafs - 1)
        row = (dmodels[0].visleafs + 7) / 8;
    for (int32_t i = 0; i < leafs; i++) {
        const dleaf_t &l = dleafs[i];
        if (l.contents >= 0)
            Problem("leafs %d: contents %d is not negative", i, l.contents);
        if (NoneOrOffset(LUMP_LEAFS, i, "visibility offset", l.visofs, visbytes, LUMP_VISDATA) &&
            l.visofs != -1 && row >= 0)
            CheckVisibility(i, l.visofs, row);
        Range(LUMP_LEAFS, i, "marksurfaces", static_cast<uint16_t>(l.firstmarksurface),
              static_cast<uint16_t>(l.nummarksurfaces), marksurfaces, LUMP_MARKSURFACES);
    }
}

// A child of a node or a model's head node: at least 0 a node, negative the
// leaf -1 - child.
static void NodeChild(int32_t lump, int32_t record, const char *side, int64_t child)
{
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
            if (m.headnode[h] >= 0) {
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
    memset(nodestate, UNSEEN, static_cast<size_t>(nodes));
    memset(clipnodestate, UNSEEN, static_cast<size_t>(clipnodes));
    for (int32_t i = 0; i < models; i++) {
        WalkTree(false, dmodels[i].headnode[0]);
        for (int h = 1; h < 4; h++)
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
