// The reference check over the room map loaded into the store: it passes,
// and each field broken on its own fails at its bound with its message.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bspfile.h"
#include "cmdlib.h"
#include "support/bspfixture.h"
#include "support/process.h"
#include "support/roommap.h"
#include "support/store.h"

// Each test writes a map file, loads it into the global arrays and counts that CheckBSPReferences
// reads, changes a few of them by hand, and compares the problem count and the first message with
// what the change should give. LoadRoom fills the store and Check wraps the call into a Result.
// Two tables, BoundCases and TextCases, feed parameterised tests, one for numeric fields and one
// for entity text; the other tests set up cases that need more than one value. The store is shared
// by the whole process and keeps a test's damage, so a test has to call LoadRoom before it edits
// anything.
extern const int32_t expectedversion = 28;

using namespace std::string_literals;

namespace {

// Loads the room from its file, so that the store holds it in host order
// after the loader's own conversion.
void LoadRoom(const BspFixture &room = RoomMap())
{
    // Loading again is also how damage is undone: tests overwrite counts such as nummodels,
    // visdatasize and texturecount as well as records, and rely on the next load to put them all
    // back.
    ScratchDir dir;
    WriteBytes(dir / "room.bsp", room.Build());
    LoadBSPStore((dir / "room.bsp").c_str());
}

// The message is copied out of Check's local buffer, so a Result stays valid after later checks
// and can be compared with another.
struct Result {
    int32_t problems;
    std::string message;
    int32_t entities;
};

// Runs the check on the store as it stands, without loading, so a test may call it again after a
// further edit.
Result Check()
{
    // The buffer is left uninitialised, so the check has to write a terminated string even when it
    // finds nothing; a passing map is expected to give an empty message.
    char message[256];
    // No count of blocks can be -7, so a check that returned without setting entities would show
    // up in the comparisons.
    int32_t entities = -7;
    int32_t problems = CheckBSPReferences(message, sizeof message, &entities);
    return {problems, message, entities};
}

// A little-endian word of the textures lump, as the file holds it.
void PutTextureWord(int32_t at, uint32_t v)
{
    // Shifting puts the low byte first on any host: 0x12345678 is stored as 78 56 34 12. Words
    // inside a texture's header are set this way, while the offset table at the head of the lump
    // is set by memcpy in host order, because the loader converts the table and leaves the headers
    // as the file has them.
    for (int i = 0; i < 4; i++)
        dtexdata[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The baseline for the rest: the other tests expect exact problem counts, which hold only if the
// undamaged room gives none.
TEST(References, TheRoomPasses)
{
    LoadRoom();
    Result r = Check();
    EXPECT_EQ(r.problems, 0) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.entities, 2);
    EXPECT_EQ(numplanes, 6);
    EXPECT_EQ(texdatasize, ROOM_TEXTURES);
}

// One field of the room set to a value: the last value that passes and
// the first that fails, with the message the failure gives.
struct Bound {
    // Becomes part of the test's name once its punctuation is replaced, so two names must not
    // differ in punctuation alone.
    const char *name;
    // Takes the value wide and narrows it to the field's own type; it may also prepare other
    // fields that the case depends on.
    std::function<void(int64_t)> set;
    // Held in 64 bits so that one pair of members can carry negative values, INT32_MIN and
    // UINT32_MAX alike.
    int64_t passes, fails;
    // The whole message for the failing value, compared exactly, so the index, the value and the
    // limit in it are all tested.
    const char *message;
};

// The limits come from the room's own counts: 6 planes make plane 5 the last that passes. A node's
// negative child c names leaf -1 - c, so with 3 leafs -3 is leaf 2 and passes, while -4 is leaf 3
// and fails. The texture count stops at 108 because the 436-byte lump has room for one 4-byte
// count and (436 - 4) / 4 offsets.
std::vector<Bound> BoundCases()
{
    // Narrowing keeps the low 16 bits, so -1 is stored as 0xFFFF. Fields that the check reads
    // unsigned then report 65535, and signed ones report -1, which is how the cases tell the two
    // readings apart.
    auto i16 = [](int64_t v) { return static_cast<int16_t>(v); };
    auto i32 = [](int64_t v) { return static_cast<int32_t>(v); };
    return {
        {"plane type, high", [=](int64_t v) { dplanes[3].type = i32(v); }, 5, 6, "planes 3: type 6 is not from 0 to 5"},
        {"plane type, low", [=](int64_t v) { dplanes[3].type = i32(v); }, 0, -1, "planes 3: type -1 is not from 0 to 5"},
        {"edge's first vertex", [=](int64_t v) { dedges[5].v[0] = i16(v); }, 7, 8,
         "edges 5: first vertex 8 is not below the 8 vertexes"},
        {"edge's second vertex read unsigned", [=](int64_t v) { dedges[12].v[1] = i16(v); }, 0, -1,
         "edges 12: second vertex 65535 is not below the 8 vertexes"},
        {"surfedge forwards", [=](int64_t v) { dsurfedges[23] = i32(v); }, 12, 13,
         "surfedges 23: edge 13 is not below the 13 edges"},
        {"surfedge backwards", [=](int64_t v) { dsurfedges[0] = i32(v); }, -12, -13,
         "surfedges 0: edge -13 is not below the 13 edges"},
        {"surfedge of the least int32", [=](int64_t v) { dsurfedges[0] = i32(v); }, -1, INT32_MIN,
         "surfedges 0: edge -2147483648 is not below the 13 edges"},
        {"face plane, high", [=](int64_t v) { dfaces[2].planenum = i16(v); }, 5, 6,
         "faces 2: plane 6 is not below the 6 planes"},
        {"face plane, low", [=](int64_t v) { dfaces[2].planenum = i16(v); }, 0, -1,
         "faces 2: plane -1 is not below the 6 planes"},
        {"face side, high", [=](int64_t v) { dfaces[1].side = i16(v); }, 1, 2, "faces 1: side 2 is not from 0 to 1"},
        {"face side, low", [=](int64_t v) { dfaces[1].side = i16(v); }, 0, -1, "faces 1: side -1 is not from 0 to 1"},
        {"face edge count", [=](int64_t v) { dfaces[5].numedges = i16(v); }, 4, 5,
         "faces 5: edges 20 to 25 run past the 24 surfedges"},
        {"face edge count, negative", [=](int64_t v) { dfaces[5].numedges = i16(v); }, 0, -1,
         "faces 5: edges 20 to 19 run past the 24 surfedges"},
        {"face first edge, high", [=](int64_t v) { dfaces[5].firstedge = i32(v); }, 20, 21,
         "faces 5: edges 21 to 25 run past the 24 surfedges"},
        {"face first edge, low", [=](int64_t v) { dfaces[0].firstedge = i32(v); }, 0, -1,
         "faces 0: edges -1 to 3 run past the 24 surfedges"},
        {"face first edge, 64-bit sum", [=](int64_t v) { dfaces[0].firstedge = i32(v); }, 0, INT32_MAX,
         "faces 0: edges 2147483647 to 2147483651 run past the 24 surfedges"},
        {"face texinfo", [=](int64_t v) { dfaces[4].texinfo = i16(v); }, 2, 3,
         "faces 4: texinfo 3 is not below the 3 texinfo"},
        {"face texinfo, low", [=](int64_t v) { dfaces[4].texinfo = i16(v); }, 0, -1,
         "faces 4: texinfo -1 is not below the 3 texinfo"},
        {"face light offset", [=](int64_t v) { dfaces[0].lightofs = i32(v); }, 95, 96,
         "faces 0: light offset 96 is neither -1 nor below the 96 bytes of lightdata"},
        {"face light offset, low", [=](int64_t v) { dfaces[0].lightofs = i32(v); }, -1, -2,
         "faces 0: light offset -2 is neither -1 nor below the 96 bytes of lightdata"},
        {"texinfo texture", [=](int64_t v) { texinfo[1].texture = i32(v); }, 2, 3,
         "texinfo 1: texture 3 is not below the 3 textures"},
        {"texinfo texture, low", [=](int64_t v) { texinfo[1].texture = i32(v); }, 0, -1,
         "texinfo 1: texture -1 is not below the 3 textures"},
        {"texture count", [=](int64_t v) { texturecount = i32(v); }, 3, 109,
         "textures: texture count 109 is not from 0 to 108"},
        {"texture header offset, high",
         [=](int64_t v) { int32_t w = i32(v); memcpy(dtexdata + 8, &w, 4); }, ROOM_TEXTURE1, ROOM_TEXTURE1 + 1,
         "textures 1: header offset 397 is neither -1 nor room for a 40-byte header in the 436 bytes of textures"},
        {"texture header offset, low", [=](int64_t v) { int32_t w = i32(v); memcpy(dtexdata + 12, &w, 4); }, -1, -2,
         "textures 2: header offset -2 is neither -1 nor room for a 40-byte header in the 436 bytes of textures"},
        {"texture name without a NUL", [=](int64_t v) { memset(dtexdata + ROOM_TEXTURE1, 'a', static_cast<size_t>(v)); },
         15, 16, "textures 1: the name has no NUL in its 16 bytes"},
        {"texture width", [=](int64_t v) { PutTextureWord(ROOM_TEXTURE0 + 16, static_cast<uint32_t>(v)); }, 1, 0,
         "textures 0: width 0 is not positive"},
        {"texture height", [=](int64_t v) { PutTextureWord(ROOM_TEXTURE1 + 20, static_cast<uint32_t>(v)); }, 1, 0,
         "textures 1: height 0 is not positive"},
        // Image 3 of texture 0 is 2 by 2 bytes: its last place ends the lump.
        {"texture image past the lump",
         [=](int64_t v) { PutTextureWord(ROOM_TEXTURE0 + 36, static_cast<uint32_t>(v)); },
         ROOM_TEXTURES - 4 - ROOM_TEXTURE0, ROOM_TEXTURES - 3 - ROOM_TEXTURE0,
         "textures 0: image 3 of 2 by 2 bytes at 433 runs past the 436 bytes of textures"},
        {"texture image offset far past the lump",
         [=](int64_t v) { PutTextureWord(ROOM_TEXTURE0 + 24, static_cast<uint32_t>(v)); }, 40, UINT32_MAX,
         "textures 0: image 0 of 16 by 16 bytes at 4294967311 runs past the 436 bytes of textures"},
        {"texture image of the widest texture",
         [=](int64_t v) {
             // The smaller images take their size from the same width, so their offsets are zeroed
             // to leave image 0 as the single problem expected. At the failing width that image is
             // 4294967295 * 16 = 68719476720 bytes, which a 32-bit product would wrap into a
             // small, passing size.
             PutTextureWord(ROOM_TEXTURE0 + 16, static_cast<uint32_t>(v));
             for (int k = 1; k < 4; k++)
                 PutTextureWord(ROOM_TEXTURE0 + 24 + 4 * k, 0);
         },
         16, UINT32_MAX,
         "textures 0: image 0 of 4294967295 by 16 bytes at 56 runs past the 436 bytes of textures"},
        {"marksurface", [=](int64_t v) { dmarksurfaces[4] = i16(v); }, 5, 6,
         "marksurfaces 4: face 6 is not below the 6 faces"},
        {"marksurface read unsigned", [=](int64_t v) { dmarksurfaces[4] = i16(v); }, 0, -1,
         "marksurfaces 4: face 65535 is not below the 6 faces"},
        {"leaf contents", [=](int64_t v) { dleafs[1].contents = i32(v); }, -1, 0, "leafs 1: contents 0 is not negative"},
        {"leaf visibility offset", [=](int64_t v) { dleafs[1].visofs = i32(v); }, 2, 3,
         "leafs 1: visibility offset 3 is neither -1 nor below the 3 bytes of visdata"},
        {"leaf visibility offset, low", [=](int64_t v) { dleafs[1].visofs = i32(v); }, -1, -2,
         "leafs 1: visibility offset -2 is neither -1 nor below the 3 bytes of visdata"},
        {"leaf visibility run of zeros", [=](int64_t v) { dvisdata[2] = static_cast<uint8_t>(v); }, 1, 2,
         "leafs 2: visibility from 1 has a run of zeros past its 1 bytes"},
        {"leaf visibility past the visdata", [=](int64_t v) { visdatasize = i32(v); }, 3, 2,
         "leafs 2: visibility from 1 runs past the 2 bytes of visdata"},
        // A world that sees no leaf has rows of no bytes.
        {"leaf visibility row of the world's leafs",
         [=](int64_t v) {
             // A run of 9 zeros is too long for any row this small room can have, so the result
             // turns on the row's length alone: with 0 visible leafs the row has no bytes and the
             // run is never reached, with 1 it has one byte and the run overflows it.
             dvisdata[2] = 9;
             dmodels[0].visleafs = i32(v);
         },
         0, 1, "leafs 2: visibility from 1 has a run of zeros past its 1 bytes"},
        {"leaf marksurfaces", [=](int64_t v) { dleafs[2].nummarksurfaces = i16(v); }, 3, 4,
         "leafs 2: marksurfaces 3 to 7 run past the 6 marksurfaces"},
        {"leaf marksurfaces read unsigned", [=](int64_t v) { dleafs[2].firstmarksurface = i16(v); }, 3, -1,
         "leafs 2: marksurfaces 65535 to 65538 run past the 6 marksurfaces"},
        {"node plane", [=](int64_t v) { dnodes[1].planenum = i32(v); }, 5, 6, "nodes 1: plane 6 is not below the 6 planes"},
        {"node plane, low", [=](int64_t v) { dnodes[1].planenum = i32(v); }, 0, -1,
         "nodes 1: plane -1 is not below the 6 planes"},
        {"node front child", [=](int64_t v) { dnodes[0].children[0] = i16(v); }, 2, 3,
         "nodes 0: front node 3 is not below the 3 nodes"},
        {"node back child leaf", [=](int64_t v) { dnodes[2].children[1] = i16(v); }, -3, -4,
         "nodes 2: back leaf 3 is not below the 3 leafs"},
        {"node faces", [=](int64_t v) { dnodes[2].numfaces = i16(v); }, 2, 3, "nodes 2: faces 4 to 7 run past the 6 faces"},
        {"node faces read unsigned", [=](int64_t v) { dnodes[2].firstface = i16(v); }, 4, -1,
         "nodes 2: faces 65535 to 65537 run past the 6 faces"},
        {"clipnode plane", [=](int64_t v) { dclipnodes[2].planenum = i32(v); }, 5, 6,
         "clipnodes 2: plane 6 is not below the 6 planes"},
        {"clipnode front child", [=](int64_t v) { dclipnodes[0].children[0] = i16(v); }, 2, 3,
         "clipnodes 0: front clipnode 3 is not below the 3 clipnodes"},
        {"clipnode back child is contents", [=](int64_t v) { dclipnodes[1].children[1] = i16(v); }, INT16_MIN, 3,
         "clipnodes 1: back clipnode 3 is not below the 3 clipnodes"},
        {"model head node", [=](int64_t v) { dmodels[0].headnode[0] = i32(v); }, 2, 3,
         "models 0: head node 3 is not below the 3 nodes"},
        {"model head leaf", [=](int64_t v) { dmodels[0].headnode[0] = i32(v); }, -3, -4,
         "models 0: head leaf 3 is not below the 3 leafs"},
        {"model head leaf of the least int32", [=](int64_t v) { dmodels[0].headnode[0] = i32(v); }, -1, INT32_MIN,
         "models 0: head leaf 2147483647 is not below the 3 leafs"},
        {"model hull", [=](int64_t v) { dmodels[0].headnode[3] = i32(v); }, 2, 3,
         "models 0: hull 3 clipnode 3 is not below the 3 clipnodes"},
        {"model hull of contents", [=](int64_t v) { dmodels[0].headnode[1] = i32(v); }, INT32_MIN, 3,
         "models 0: hull 1 clipnode 3 is not below the 3 clipnodes"},
        {"model visible leafs", [=](int64_t v) { dmodels[0].visleafs = i32(v); }, 2, 3,
         "models 0: visible leafs 3 is not from 0 to 2"},
        {"model visible leafs, low", [=](int64_t v) { dmodels[0].visleafs = i32(v); }, 0, -1,
         "models 0: visible leafs -1 is not from 0 to 2"},
        {"model faces", [=](int64_t v) { dmodels[0].numfaces = i32(v); }, 6, 7, "models 0: faces 0 to 7 run past the 6 faces"},
        {"model first face", [=](int64_t v) { dmodels[0].firstface = i32(v); }, 0, -1,
         "models 0: faces -1 to 5 run past the 6 faces"},
        {"model count", [=](int64_t v) { nummodels = i32(v); }, 1, 0, "models: there is no model (the first is the world)"},
    };
}

// Has no fixture state of its own, since the data under test lives in the global store.
class Bounds : public testing::TestWithParam<Bound> {};

TEST_P(Bounds, LastPassesFirstFails)
{
    // Both sides of the limit are tried, so a comparison that is off by one fails whichever way it
    // leans.
    const Bound &b = GetParam();
    LoadRoom();
    b.set(b.passes);
    Result r = Check();
    EXPECT_EQ(r.problems, 0) << r.message;
    // A setter may have touched more than its own field, so the failing value starts from a fresh
    // room. The expected count of exactly 1 also shows that one bad field does not set off reports
    // about the records that refer to it.
    LoadRoom();
    b.set(b.fails);
    r = Check();
    EXPECT_EQ(r.problems, 1);
    EXPECT_EQ(r.message, b.message);
}

// The last argument builds the names shown for the cases; without it they would be plain indexes.
INSTANTIATE_TEST_SUITE_P(References, Bounds, testing::ValuesIn(BoundCases()), [](const auto &param) {
    // Test names may hold only letters, digits and underscores and must be unique within the
    // suite, so "plane type, high" becomes "plane_type__high". The cast to unsigned char matters
    // because isalnum is undefined for negative values other than EOF.
    std::string name;
    for (const char *c = param.param.name; *c; c++)
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// A float that is not finite, in each float field that is checked.
TEST(References, NumbersThatAreNotFinite)
{
    // FLT_MAX is the finite neighbour of infinity. A check that squared or added the numbers
    // before testing them would overflow and wrongly refuse it.
    const float largest = FLT_MAX, inf = std::numeric_limits<float>::infinity(),
                nan = std::numeric_limits<float>::quiet_NaN();
    struct Field {
        // The address is taken once, before the loads below, so it relies on a load filling the
        // same arrays in place.
        float *at;
        const char *message;
    } fields[] = {
        {&dplanes[4].normal[2], "planes 4: a normal component is not a finite number"},
        {&dplanes[0].dist, "planes 0: the distance is not a finite number"},
        {&dvertexes[7].point[1], "vertexes 7: a coordinate is not a finite number"},
    };
    for (const Field &f : fields) {
        for (float v : {largest, -largest}) {
            // A reload before each value clears the field tried before it, which would otherwise
            // add a second problem.
            LoadRoom();
            *f.at = v;
            EXPECT_EQ(Check().problems, 0) << f.message;
        }
        for (float v : {inf, -inf, nan}) {
            LoadRoom();
            *f.at = v;
            Result r = Check();
            EXPECT_EQ(r.problems, 1) << f.message << " " << v;
            EXPECT_EQ(r.message, f.message);
        }
    }
}

// One problem per failing field, in the order of lumps, records and
// fields; the message is the first's.
TEST(References, ProblemsCountedEachFieldFirstMessageFirst)
{
    // The edits are made out of order on purpose: nodes first, then a vertex, then a plane. The
    // five problems are the plane's distance and type, the vertex's point, and the node's plane
    // and front child; the plane's distance is reported because planes come first and the distance
    // is looked at before the type.
    LoadRoom();
    dnodes[0].planenum = 99;
    dnodes[0].children[0] = 99;
    dvertexes[3].point[0] = NAN;
    dvertexes[3].point[1] = NAN;  // one field: the vertex's point
    dplanes[5].type = 7;
    dplanes[5].dist = INFINITY;
    Result r = Check();
    EXPECT_EQ(r.problems, 5);
    EXPECT_EQ(r.message, "planes 5: the distance is not a finite number");
}

// The entity text counts at most one problem, after every record's.
TEST(References, EntityTextCountsOnceAfterTheRecords)
{
    BspFixture room = RoomMap();
    // The first block closes at byte 18, and the stray brace at byte 20 is the first token outside
    // it. Two more stray tokens follow, yet the text adds only one problem because its reading
    // stops at the first.
    std::string text = "{ \"classname\" \"a\" } } } x";
    room.lumps[LUMP_ENTDATA].assign(text.begin(), text.end());
    LoadRoom(room);
    // Damages a record as well, to show that its message wins over the entity text's even though
    // the entity lump is not a record lump.
    dleafs[0].contents = 1;
    Result r = Check();
    EXPECT_EQ(r.problems, 2);
    EXPECT_EQ(r.message, "leafs 0: contents 1 is not negative");
    // With the leaf mended, the text's own message can surface; the store needs no reload since
    // nothing else was changed.
    dleafs[0].contents = -2;
    r = Check();
    EXPECT_EQ(r.problems, 1);
    EXPECT_EQ(r.message, "entdata: text at byte 20 is outside a block");
}

// ---- Trees without cycles ---------------------------------------------------------

TEST(References, NodeWhoseChildIsAnAncestor)
{
    LoadRoom();
    dnodes[2].children[1] = 0;
    Result r = Check();
    EXPECT_EQ(r.problems, 1);
    EXPECT_EQ(r.message, "nodes 2: a child leads back to node 0");
    // The second case is the shortest cycle, a node that is its own child. The room is loaded
    // again so that the first cycle does not count too.
    LoadRoom();
    dnodes[1].children[1] = 1;
    r = Check();
    EXPECT_EQ(r.problems, 1);
    EXPECT_EQ(r.message, "nodes 1: a child leads back to node 1");
}

TEST(References, ClipnodeWhoseChildIsAnAncestor)
{
    LoadRoom();
    // Clipnodes form a tree of their own, with negative children as contents instead of leafs, so
    // their cycles are tested apart from those of the nodes.
    dclipnodes[1].children[0] = 0;
    Result r = Check();
    EXPECT_EQ(r.problems, 1);
    EXPECT_EQ(r.message, "clipnodes 1: a child leads back to clipnode 0");
}

// A node reached from two parents, or from two models' heads, is no cycle.
TEST(References, SharedSubtreesPass)
{
    // Being visited twice is not the fault; a child is a cycle only while it is still on the path
    // down from the head. A walk that merely marked nodes as seen would fail here.
    LoadRoom();
    dnodes[0].children[1] = 2;
    dclipnodes[0].children[1] = 2;
    EXPECT_EQ(Check().problems, 0);
}

// A chain of nodes as deep as given, the last one's front child back at
// the first; each node's back child is a leaf (nodes) or contents.
void Chain(int32_t depth)
{
    // The depth must fit the node and clipnode arrays, and its indexes must fit a signed 16-bit
    // child: 29999, the largest used here, is below 32767.
    numnodes = depth;
    numclipnodes = depth;
    for (int32_t i = 0; i < depth; i++) {
        // Zeroing the record gives it plane 0 and an empty face range, both valid, so the cycle
        // stays the only thing wrong with the chain.
        dnodes[i] = {};
        // With depth 1 the last node is also the first and points at itself; with depth 2 the
        // children are 1 and then 0.
        dnodes[i].children[0] = static_cast<int16_t>(i + 1 < depth ? i + 1 : 0);
        // As a node's child -1 is leaf 0, which exists; the clipnode's -2 below is contents and
        // refers to no record.
        dnodes[i].children[1] = -1;
        dclipnodes[i] = {};
        dclipnodes[i].children[0] = static_cast<int16_t>(i + 1 < depth ? i + 1 : 0);
        dclipnodes[i].children[1] = -2;
    }
    // Only the drawing tree and hull 1 start at the chains. The other two hulls get -1, contents,
    // so they add no walk.
    dmodels[0].headnode[0] = 0;
    dmodels[0].headnode[1] = 0;
    dmodels[0].headnode[2] = dmodels[0].headnode[3] = -1;
    dmodels[0].firstface = dmodels[0].numfaces = 0;
    numfaces = 0;  // nor do the node's face ranges matter
    // Marksurfaces name faces, and there are none left, so they have to go as well; the leafs'
    // ranges are then emptied because they would run past a count of 0.
    nummarksurfaces = 0;
    for (int32_t i = 0; i < numleafs; i++)
        dleafs[i].firstmarksurface = dleafs[i].nummarksurfaces = 0;
}

// Chains of 8 and 9 nodes and clipnodes without a cycle, each field of
// every record in turn at its bound and one past it (records are checked
// several at a time, the last alone when the count is odd): the first one
// passes, the second is the one problem.
TEST(References, EveryNodeAndClipnodeFieldAtItsBound)
{
    struct Case {
        const char *name;
        std::function<void(int32_t k, int32_t n, bool past)> set;
        const char *message;  // with the record, then the count
    };
    const std::vector<Case> cases = {
        {"node plane", [](int32_t k, int32_t, bool past) { dnodes[k].planenum = numplanes - (past ? 0 : 1); },
         "nodes %d: plane 6 is not below the 6 planes"},
        {"node plane read unsigned", [](int32_t k, int32_t, bool past) { dnodes[k].planenum = past ? -1 : 0; },
         "nodes %d: plane -1 is not below the 6 planes"},
        {"node faces", [](int32_t k, int32_t, bool past) { dnodes[k].numfaces = past ? 1 : 0; },
         "nodes %d: faces 0 to 1 run past the 0 faces"},
        {"node faces read unsigned", [](int32_t k, int32_t, bool past) {
             dnodes[k].firstface = past ? -1 : 0;
         }, "nodes %d: faces 65535 to 65535 run past the 0 faces"},
        {"node front node", [](int32_t k, int32_t n, bool past) {
             dnodes[k].children[0] = static_cast<int16_t>(past ? n : k + 1 < n ? n - 1 : -1);
         }, "nodes %d: front node %d is not below the %d nodes"},
        {"node back leaf", [](int32_t k, int32_t, bool past) {
             dnodes[k].children[1] = static_cast<int16_t>(-numleafs - (past ? 1 : 0));
         }, "nodes %d: back leaf 3 is not below the 3 leafs"},
        {"node back to itself", [](int32_t k, int32_t n, bool past) {
             dnodes[k].children[1] = static_cast<int16_t>(past ? k : k + 1 < n ? k + 1 : -1);
         }, "nodes %d: a child leads back to node %d"},
        {"clipnode plane", [](int32_t k, int32_t, bool past) { dclipnodes[k].planenum = numplanes - (past ? 0 : 1); },
         "clipnodes %d: plane 6 is not below the 6 planes"},
        {"clipnode plane read unsigned", [](int32_t k, int32_t, bool past) {
             dclipnodes[k].planenum = past ? INT32_MIN : INT32_MAX - INT32_MAX;
         }, "clipnodes %d: plane -2147483648 is not below the 6 planes"},
        {"clipnode front", [](int32_t k, int32_t n, bool past) {
             dclipnodes[k].children[0] = static_cast<int16_t>(past ? n : k + 1 < n ? n - 1 : INT16_MIN);
         }, "clipnodes %d: front clipnode %d is not below the %d clipnodes"},
        {"clipnode back to itself", [](int32_t k, int32_t n, bool past) {
             dclipnodes[k].children[1] = static_cast<int16_t>(past ? k : k + 1 < n ? k + 1 : -1);
         }, "clipnodes %d: a child leads back to clipnode %d"},
    };
    LoadRoom();
    ASSERT_EQ(numplanes, 6);
    ASSERT_EQ(numleafs, 3);
    for (int32_t n : {8, 9}) {
        for (const Case &c : cases) {
            for (int32_t k = 0; k < n; k++) {
                for (bool past : {false, true}) {
                    Chain(n);
                    dnodes[n - 1].children[0] = -1;
                    dclipnodes[n - 1].children[0] = -1;
                    c.set(k, n, past);
                    char message[256];
                    // The record, then the count or the record again.
                    snprintf(message, sizeof message, c.message, k, strstr(c.message, "back to") ? k : n, n);
                    Result r = Check();
                    EXPECT_EQ(r.problems, past ? 1 : 0) << c.name << ", " << n << " records, record " << k;
                    EXPECT_EQ(r.message, past ? message : "") << c.name << ", " << n << " records, record " << k;
                }
            }
        }
    }
}

// At 30,000 nodes deep under a stack far smaller than a walk that recursed
// would need; a back edge at depth 1 in the same chains as well.
TEST(References, DeepCyclesUnderASmallStack)
{
    LoadRoom();
    // The limit is lowered in a child process so that the tests that follow keep their normal
    // stack. The results come back as printed text and are compared as a whole.
    Outcome o = RunInChild([] {
        // 256 KiB over 30000 levels leaves under 9 bytes a level, less than a call's frame, so a
        // recursive walk would overrun the stack instead of printing its line.
        struct rlimit limit = {256 * 1024, 256 * 1024};
        if (setrlimit(RLIMIT_STACK, &limit) != 0)
            _exit(3);
        for (int32_t depth : {1, 2, 30000}) {
            Chain(depth);
            char message[256];
            // Each depth is checked three times as the back edges are cut one by one: both trees
            // loop and give 2 problems with the nodes' message first, then the clipnodes alone
            // give 1, then none is left. The last check shows that depth by itself is no problem.
            int32_t problems = CheckBSPReferences(message, sizeof message, nullptr);
            printf("%d %d: %s\n", depth, problems, message);
            dnodes[depth - 1].children[0] = -1;
            problems = CheckBSPReferences(message, sizeof message, nullptr);
            printf("%d %d: %s\n", depth, problems, message);
            dclipnodes[depth - 1].children[0] = -1;
            printf("%d %d\n", depth, CheckBSPReferences(message, sizeof message, nullptr));
        }
    });
    EXPECT_EQ(o.out, "1 2: nodes 0: a child leads back to node 0\n"
                     "1 1: clipnodes 0: a child leads back to clipnode 0\n1 0\n"
                     "2 2: nodes 1: a child leads back to node 0\n"
                     "2 1: clipnodes 1: a child leads back to clipnode 0\n2 0\n"
                     "30000 2: nodes 29999: a child leads back to node 0\n"
                     "30000 1: clipnodes 29999: a child leads back to clipnode 0\n30000 0\n");
    EXPECT_EQ(o.status, 0) << o.err;
}

// ---- Visibility rows ------------------------------------------------------------

// One row decoded byte by byte as the format defines it: the message it
// fails with, or "" when it decodes to exactly row bytes.
std::string DecodeRow(const std::vector<uint8_t> &vis, int32_t leaf, int32_t ofs, int32_t row)
{
    const auto size = static_cast<int64_t>(vis.size());
    int64_t at = ofs, out = 0;
    char message[256];
    while (out < row) {
        if (at >= size || (vis[static_cast<size_t>(at)] == 0 && at + 1 >= size)) {
            snprintf(message, sizeof message, "leafs %d: visibility from %d runs past the %d bytes of visdata",
                     leaf, ofs, static_cast<int>(size));
            return message;
        }
        if (vis[static_cast<size_t>(at)] != 0) {
            out++;
            at++;
            continue;
        }
        out += vis[static_cast<size_t>(at + 1)];
        at += 2;
        if (out > row) {
            snprintf(message, sizeof message, "leafs %d: visibility from %d has a run of zeros past its %d bytes",
                     leaf, ofs, row);
            return message;
        }
    }
    return "";
}

// The room with leafs copies of its leaf 1 whose rows start at offsets,
// the world seeing all but the first leaf, and vis as its visdata.
void SetRows(const std::vector<uint8_t> &vis, const std::vector<int32_t> &offsets)
{
    const auto leafs = static_cast<int32_t>(offsets.size());
    for (int32_t i = 0; i < leafs; i++) {
        dleafs[i] = dleafs[1];
        dleafs[i].visofs = offsets[static_cast<size_t>(i)];
    }
    numleafs = leafs;
    dmodels[0].visleafs = leafs - 1;
    std::copy(vis.begin(), vis.end(), dvisdata);
    visdatasize = static_cast<int32_t>(vis.size());
}

// Rows of every shape at every offset, shared and overlapping, against the
// byte-by-byte decode: the same problems, the first message first.
TEST(References, VisibilityRowsAsDecodedByteByByte)
{
    LoadRoom();
    std::mt19937 random(41);
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 2, 3, 7, 255};
    int32_t failed = 0, passed = 0;
    for (int trial = 0; trial < 3000; trial++) {
        std::vector<uint8_t> vis(1 + random() % 48);
        // Runs of zero bytes long and short, with counts and literals.
        for (auto &b : vis)
            b = alphabet[random() % sizeof alphabet];
        if (trial % 3 == 0)
            std::fill(vis.begin(), vis.begin() + static_cast<long>(random() % vis.size()), 0);
        // At least the room's 3 leafs, which its nodes name.
        std::vector<int32_t> offsets(3 + random() % 70);
        for (auto &o : offsets)
            o = random() % 8 == 0 ? -1 : static_cast<int32_t>(random() % vis.size());
        SetRows(vis, offsets);
        const int32_t row = (static_cast<int32_t>(offsets.size()) - 1 + 7) / 8;
        int32_t problems = 0;
        std::string first;
        for (size_t i = 0; i < offsets.size(); i++) {
            if (offsets[i] < 0)
                continue;
            std::string m = DecodeRow(vis, static_cast<int32_t>(i), offsets[i], row);
            if (!m.empty() && problems++ == 0)
                first = m;
            (m.empty() ? passed : failed)++;
        }
        Result r = Check();
        ASSERT_EQ(r.problems, problems) << "trial " << trial;
        ASSERT_EQ(r.message, first) << "trial " << trial;
    }
    // Rows that pass and rows that fail, many of each.
    EXPECT_GT(failed, 10000);
    EXPECT_GT(passed, 10000);
}

// Rows of up to 64 bytes, mostly literal bytes with runs of zeros between
// them, so that a row's literal bytes and runs cross many eight-byte words
// of the lump at every alignment, and end at or near a word's edge.
TEST(References, LongVisibilityRowsAsDecodedByteByByte)
{
    LoadRoom();
    std::mt19937 random(4141);
    int32_t failed = 0, passed = 0;
    for (int trial = 0; trial < 2000; trial++) {
        std::vector<uint8_t> vis(1 + random() % 400);
        // A zero byte one time in eight, its count usually small.
        for (auto &b : vis)
            b = random() % 8 == 0 ? 0 : static_cast<uint8_t>(1 + random() % 255);
        for (size_t i = 0; i + 1 < vis.size(); i++)
            if (vis[i] == 0 && random() % 2 == 0)
                vis[i + 1] = static_cast<uint8_t>(random() % 24);
        std::vector<int32_t> offsets(3 + random() % 510);
        for (auto &o : offsets)
            o = static_cast<int32_t>(random() % vis.size());
        SetRows(vis, offsets);
        const int32_t row = (static_cast<int32_t>(offsets.size()) - 1 + 7) / 8;
        int32_t problems = 0;
        std::string first;
        for (size_t i = 0; i < offsets.size(); i++) {
            std::string m = DecodeRow(vis, static_cast<int32_t>(i), offsets[i], row);
            if (!m.empty() && problems++ == 0)
                first = m;
            (m.empty() ? passed : failed)++;
        }
        Result r = Check();
        ASSERT_EQ(r.problems, problems) << "trial " << trial;
        ASSERT_EQ(r.message, first) << "trial " << trial;
    }
    EXPECT_GT(failed, 10000);
    EXPECT_GT(passed, 10000);
}

// Rows written one after the other, as a map's rows are, each a row's
// worth of literal bytes and runs of zeros of every count (0 too) at
// every alignment; now and then a byte of the lump changed, or a row one
// byte short or long, so that some rows fail where the next row begins.
TEST(References, VisibilityRowsOneAfterTheOtherAsDecodedByteByByte)
{
    LoadRoom();
    std::mt19937 random(414141);
    int32_t failed = 0, passed = 0;
    for (int trial = 0; trial < 1500; trial++) {
        std::vector<int32_t> offsets(3 + random() % 700);
        const int32_t row = (static_cast<int32_t>(offsets.size()) - 1 + 7) / 8;
        std::vector<uint8_t> vis;
        for (auto &o : offsets) {
            o = static_cast<int32_t>(vis.size());
            int32_t out = 0, want = row + (random() % 16 == 0 ? static_cast<int32_t>(random() % 3) - 1 : 0);
            while (out < want) {
                if (random() % 4 == 0) {
                    auto count = static_cast<int32_t>(random() % 40 == 0 ? 0 : 1 + random() % 255);
                    count = std::min(count, want - out);
                    vis.insert(vis.end(), {0, static_cast<uint8_t>(count)});
                    out += count;
                } else {
                    vis.push_back(static_cast<uint8_t>(1 + random() % 255));
                    out++;
                }
            }
        }
        if (trial % 4 == 0 && !vis.empty())
            vis[random() % vis.size()] = static_cast<uint8_t>(random() % 3);
        if (vis.size() > static_cast<size_t>(MAX_VISDATA) || vis.empty())
            continue;
        SetRows(vis, offsets);
        int32_t problems = 0;
        std::string first;
        for (size_t i = 0; i < offsets.size(); i++) {
            std::string m = DecodeRow(vis, static_cast<int32_t>(i), offsets[i], row);
            if (!m.empty() && problems++ == 0)
                first = m;
            (m.empty() ? passed : failed)++;
        }
        Result r = Check();
        ASSERT_EQ(r.problems, problems) << "trial " << trial;
        ASSERT_EQ(r.message, first) << "trial " << trial;
    }
    EXPECT_GT(failed, 3000);
    EXPECT_GT(passed, 100000);
}

// Rows one after the other of 1 to 80 bytes, after 0 to 31 bytes of
// padding, so that rows start and end at every offset within the lump's
// 16- and 32-byte blocks: runs of zeros (a count of 0 now and then) and
// literal bytes, and at the row's edges a zero as its last byte, a zero
// and its count as its last two, a stray zero after it, or a byte at a
// block's edge changed; against the byte-by-byte decode.
TEST(References, VisibilityRowsAtEveryBlockEdgeAsDecodedByteByByte)
{
    LoadRoom();
    std::mt19937 random(4116);
    int32_t failed = 0, passed = 0;
    std::vector<bool> starts(32), ends(32), lengths(33);
    for (int trial = 0; trial < 1500; trial++) {
        std::vector<int32_t> offsets(3 + random() % 638);
        const int32_t row = (static_cast<int32_t>(offsets.size()) - 1 + 7) / 8;
        std::vector<uint8_t> vis(random() % 32, 1);
        for (auto &o : offsets) {
            o = static_cast<int32_t>(vis.size());
            int32_t out = 0;
            const auto shape = random() % 8;
            const int32_t want = shape == 0 ? row - 1 : row;
            while (out < want) {
                if (shape == 1 && want - out <= 255 && random() % 2 == 0) {
                    // The row ends with a run: a zero and its count last.
                    vis.insert(vis.end(), {0, static_cast<uint8_t>(want - out)});
                    out = want;
                } else if (random() % 5 == 0) {
                    auto count = static_cast<int32_t>(random() % 16 == 0 ? 0 : 1 + random() % 40);
                    count = std::min(count, want - out);
                    vis.insert(vis.end(), {0, static_cast<uint8_t>(count)});
                    out += count;
                } else {
                    vis.push_back(static_cast<uint8_t>(1 + random() % 255));
                    out++;
                }
            }
            if (shape == 0 || shape == 2)
                vis.push_back(0);  // a zero last, its count the next row's first byte
            else if (shape == 3)
                vis.insert(vis.end(), {1, 0});  // one byte too many, then a stray zero
            auto length = static_cast<int32_t>(vis.size()) - o;
            if (shape == 4 && length > 1) {
                // A byte at a 16-byte edge of the lump changed.
                auto edge = std::min(o + 15 - o % 16 + static_cast<int32_t>(random() % 2), o + length - 1);
                vis[static_cast<size_t>(edge)] = static_cast<uint8_t>(random() % 3);
            }
        }
        if (vis.size() > static_cast<size_t>(MAX_VISDATA))
            continue;
        SetRows(vis, offsets);
        int32_t problems = 0;
        std::string first;
        for (size_t i = 0; i < offsets.size(); i++) {
            std::string m = DecodeRow(vis, static_cast<int32_t>(i), offsets[i], row);
            if (!m.empty() && problems++ == 0)
                first = m;
            (m.empty() ? passed : failed)++;
            const int32_t end = i + 1 < offsets.size() ? offsets[i + 1] : static_cast<int32_t>(vis.size());
            if (m.empty()) {
                starts[static_cast<size_t>(offsets[i] % 32)] = true;
                ends[static_cast<size_t>(end % 32)] = true;
                lengths[static_cast<size_t>(std::min(end - offsets[i], 32))] = true;
            }
        }
        Result r = Check();
        ASSERT_EQ(r.problems, problems) << "trial " << trial;
        ASSERT_EQ(r.message, first) << "trial " << trial;
    }
    EXPECT_GT(failed, 8000);
    EXPECT_GT(passed, 100000);
    // Whole rows starting and ending at every offset within 32 bytes, and of
    // every length to 32 bytes.
    EXPECT_EQ(std::count(starts.begin(), starts.end(), true), 32);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), true), 32);
    EXPECT_EQ(std::count(lengths.begin() + 1, lengths.end(), true), 32);
}

// The most leafs, rows of 4,096 bytes one after the other, each shared by
// several leafs in turn: rows of thousands of bytes, whose words are summed
// in groups, with runs of zeros at every alignment and now and then a
// changed byte.
TEST(References, LongestVisibilityRowsOneAfterTheOther)
{
    LoadRoom();
    const int32_t row = (MAX_LEAFS - 1 + 7) / 8;
    std::mt19937 random(41414141);
    for (int trial = 0; trial < 6; trial++) {
        std::vector<uint8_t> vis;
        std::vector<int32_t> starts;
        for (int r = 0; r < 120; r++) {
            starts.push_back(static_cast<int32_t>(vis.size()));
            int32_t out = 0;
            while (out < row) {
                if (random() % 6 == 0) {
                    auto count = std::min(static_cast<int32_t>(1 + random() % 255), row - out);
                    vis.insert(vis.end(), {0, static_cast<uint8_t>(count)});
                    out += count;
                } else {
                    vis.push_back(static_cast<uint8_t>(1 + random() % 255));
                    out++;
                }
            }
            if (random() % 3 == 0)
                vis[starts.back() + random() % (vis.size() - starts.back())] = static_cast<uint8_t>(random() % 2);
        }
        ASSERT_LE(vis.size(), static_cast<size_t>(MAX_VISDATA));
        std::vector<int32_t> offsets(MAX_LEAFS);
        for (int32_t i = 0; i < MAX_LEAFS; i++)
            offsets[static_cast<size_t>(i)] = starts[static_cast<size_t>(i) * starts.size() / MAX_LEAFS];
        SetRows(vis, offsets);
        int32_t problems = 0;
        std::string first;
        std::string last;
        int32_t lastofs = -1;
        for (size_t i = 0; i < offsets.size(); i++) {
            if (offsets[i] != lastofs)
                last = DecodeRow(vis, 0, offsets[i], row);
            lastofs = offsets[i];
            if (!last.empty() && problems++ == 0)
                first = DecodeRow(vis, static_cast<int32_t>(i), offsets[i], row);
        }
        Result r = Check();
        ASSERT_EQ(r.problems, problems) << "trial " << trial;
        ASSERT_EQ(r.message, first) << "trial " << trial;
    }
}

// The most leafs, every row from offset 0 behind a mebibyte of 0, 0 pairs
// (each stands for nothing), then the row: the check reads the lump once,
// not once a leaf (that took seconds, so a bound of seconds of CPU time
// holds on any machine), and a run one byte long fails every leaf.
TEST(References, VisibilityOfEveryLeafBehindAMebibyteOfEmptyRuns)
{
    LoadRoom();
    const int32_t row = (MAX_LEAFS - 1 + 7) / 8;
    ASSERT_EQ(row, 4096);
    std::vector<uint8_t> vis(MAX_VISDATA - 34, 0);
    for (int i = 0; i < 16; i++)
        vis.insert(vis.end(), {0, 255});
    vis.insert(vis.end(), {0, 16});
    ASSERT_EQ(vis.size(), static_cast<size_t>(MAX_VISDATA));
    struct Case {
        uint8_t last;
        std::vector<int32_t> offsets;
        int32_t problems;
        const char *message;
    };
    std::vector<int32_t> zero(MAX_LEAFS, 0), spread(MAX_LEAFS);
    // Offsets of both parities through the zero bytes.
    for (int32_t i = 0; i < MAX_LEAFS; i++)
        spread[static_cast<size_t>(i)] = i * 31;
    // An odd offset pairs the zero bytes one off and reads the row's
    // counts as literals.
    vis.back() = 16;
    const std::string odd = DecodeRow(vis, 1, 31, row);
    ASSERT_NE(odd, "");
    ASSERT_EQ(DecodeRow(vis, 0, 0, row), "");
    const Case cases[] = {
        {16, zero, 0, ""},
        {17, zero, MAX_LEAFS, "leafs 0: visibility from 0 has a run of zeros past its 4096 bytes"},
        {16, spread, MAX_LEAFS / 2, odd.c_str()},
    };
    for (const Case &c : cases) {
        vis.back() = c.last;
        SetRows(vis, c.offsets);
        std::clock_t start = std::clock();
        Result r = Check();
        double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_EQ(r.problems, c.problems);
        EXPECT_EQ(r.message, c.message);
        EXPECT_LT(seconds, 3.0);
    }
}

// ---- Entity text --------------------------------------------------------------------

struct Text {
    const char *name;
    // A std::string and not a C string, because one case holds a NUL with text after it.
    std::string text;
    // Entities counts the blocks completed before the reading stopped: a fault in block 1 gives 1,
    // a fault in block 0 gives 0.
    int32_t problems, entities;
    const char *message;
};

std::vector<Text> TextCases()
{
    std::string longest(MAX_TOKEN - 1, 'k');
    return {
        {"the room's", roomentities, 0, 2, ""},
        {"none", "", 1, 0, "entdata: the text holds no block (the first is the world's)"},
        {"white space and comments alone", " \n// {\n\t", 1, 0,
         "entdata: the text holds no block (the first is the world's)"},
        {"a block not closed", "{ \"classname\" \"world\" ", 1, 0, "entdata: block 0 is not closed"},
        {"a key at the end", "{ \"classname\" \"w\" } { \"classname\" ", 1, 1, "entdata: block 1 is not closed"},
        {"a key without a value", "{ \"classname\" \"w\" } { \"origin\" }", 1, 1,
         "entdata: block 1 has a key without a value"},
        {"a quoted brace is a key", "{ \"classname\" \"w\" \"}\" }", 1, 0, "entdata: block 0 has a key without a value"},
        {"a quoted brace is a value", "{ \"classname\" \"}\" }", 0, 1, ""},
        {"a quoted brace opens no block", "\"{\" \"classname\" \"w\" }", 1, 0, "entdata: text at byte 0 is outside a block"},
        {"text after the blocks", "{ \"classname\" \"w\" }\nx", 1, 1, "entdata: text at byte 20 is outside a block"},
        {"a block without classname", "{ \"classname\" \"w\" }{ \"Classname\" \"x\" }", 1, 1,
         "entdata: block 1 has no classname"},
        {"the world without classname", "{ }", 1, 0, "entdata: block 0 has no classname"},
        {"unquoted tokens and single-character ones", "{classname world ( ) }", 0, 1, ""},
        {"a comment at the end without a newline", "{ \"classname\" \"w\" } // done", 0, 1, ""},
        {"the longest token, unquoted", "{ classname " + longest + " }", 0, 1, ""},
        {"a longer token, unquoted", "{ classname " + longest + "k }", 1, 0,
         "entdata: the token at byte 12 is longer than 1023 characters"},
        {"the longest token, quoted", "{ classname \"" + longest + "\" }", 0, 1, ""},
        {"a longer token, quoted", "{ classname \"" + longest + "k\" }", 1, 0,
         "entdata: the token at byte 12 is longer than 1023 characters"},
        {"a longer token, quoted to the end", "{ classname \"" + longest + "k", 1, 0,
         "entdata: the token at byte 12 is longer than 1023 characters"},
        {"the longest token, quoted to the end", "{ classname \"" + longest, 1, 0, "entdata: block 0 is not closed"},
        {"text after a NUL is not read", "{ \"classname\" \"w\" }\0{ x"s, 0, 1, ""},
        // A brace is structure unless quoted, as a key or as a value.
        {"a block opening as a value", "{ \"classname\" { }", 1, 0, "entdata: a block opens inside block 0"},
        {"a block opening as a later value", "{ \"classname\" \"w\" \"k\" { }", 1, 0,
         "entdata: a block opens inside block 0"},
        {"a block opening as a key", "{ \"classname\" \"w\" { \"k\" }", 1, 0,
         "entdata: a block opens inside block 0"},
        {"a block opening inside the second", "{ \"classname\" \"w\" }\n{ \"classname\" \"x\" {\n} }", 1, 1,
         "entdata: a block opens inside block 1"},
        {"a quoted opening brace is a key", "{ \"classname\" \"w\" \"{\" \"v\" }", 0, 1, ""},
    };
}

class Texts : public testing::TestWithParam<Text> {};

TEST_P(Texts, ProblemsAndBlocks)
{
    // The text replaces the room's entity lump before the file is built, so it passes through the
    // loader as a real map's would, and the records stay valid and add no problems.
    const Text &t = GetParam();
    BspFixture room = RoomMap();
    room.lumps[LUMP_ENTDATA].assign(t.text.begin(), t.text.end());
    LoadRoom(room);
    Result r = Check();
    EXPECT_EQ(r.problems, t.problems);
    EXPECT_EQ(r.message, t.message);
    EXPECT_EQ(r.entities, t.entities);
}

INSTANTIATE_TEST_SUITE_P(References, Texts, testing::ValuesIn(TextCases()), [](const auto &param) {
    std::string name;
    // The names hold quotes, commas and hyphens in plain words, which a test name may not contain.
    for (const char *c = param.param.name; *c; c++)
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// A lump that fills its array with no NUL is read to its end, and not one
// byte further, whatever lies after the array.
TEST(References, EntityTextWithoutANulFillsItsArray)
{
    LoadRoom();
    std::string text = "{ \"classname\" \"world\" }";
    // Spaces fill the whole array first, so no NUL left by the loader can end the reading early.
    // The block is copied in without its terminator for the same reason.
    memset(dentdata, ' ', MAX_ENTDATA);
    std::copy(text.begin(), text.end(), dentdata);
    entdatasize = MAX_ENTDATA;
    Result r = Check();
    EXPECT_EQ(r.problems, 0) << r.message;
    EXPECT_EQ(r.entities, 1);
    // The brace is the very last byte of the array. It opens block 1, and the end of the array
    // then has to count as the end of the text, leaving that block unclosed.
    dentdata[MAX_ENTDATA - 1] = '{';
    r = Check();
    EXPECT_EQ(r.message, "entdata: block 1 is not closed");
}

// ---- What the check leaves alone -------------------------------------------------

// The store, its counts and COM_Parse's state are as they were, after a
// map that fails everywhere.
TEST(References, LeavesTheStoreAsItWas)
{
    BspFixture room = RoomMap();
    std::string text = "{ \"a\" \"b\" }";
    room.lumps[LUMP_ENTDATA].assign(text.begin(), text.end());
    LoadRoom(room);
    // Makes node 2 lead back to node 0. With the clipnode's negative plane and the entity block
    // that lacks a classname, that is the three problems expected below, one from each kind of
    // check.
    dnodes[2].children[0] = 0;
    dclipnodes[0].planenum = -3;
    std::vector<Bytes> before;
    std::vector<int32_t> counts;
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        // Each lump is copied by value along with its count, so a change to a byte and a change to
        // a length are both noticed.
        before.push_back(StoreBytes(lump));
        counts.push_back(CountOf(lump));
    }
    // Saved apart from the lump counts, since the number of textures has a variable of its own.
    int32_t textures = texturecount;
    // COM_Parse leaves its last token and its end flag in globals that a caller may be in the
    // middle of using. Values set by hand here show whether reading the entity text disturbs them.
    strcpy(com_token, "kept");
    com_eof = false;
    EXPECT_EQ(Check().problems, 3);
    for (int32_t lump = 0; lump < HEADER_LUMPS; lump++) {
        EXPECT_EQ(CountOf(lump), counts[static_cast<size_t>(lump)]) << lumpinfo[lump].name;
        EXPECT_EQ(StoreBytes(lump), before[static_cast<size_t>(lump)]) << lumpinfo[lump].name;
    }
    EXPECT_EQ(texturecount, textures);
    EXPECT_STREQ(com_token, "kept");
    EXPECT_FALSE(com_eof);
}

// Counts set by a library caller beyond the arrays' capacities, or below
// 0, are read as far as the arrays go; a message buffer may be too small
// or absent.
TEST(References, CountsBeyondTheArrays)
{
    LoadRoom();
    // Counts are pushed past their limits both ways, above the array sizes and below 0, so a loop
    // that trusted any of them as it stands could leave its array.
    numnodes = MAX_NODES + 5;
    numclipnodes = -4;
    nummodels = MAX_MODELS * 2;
    texdatasize = MAX_TEXDATA + 100;
    texturecount = INT32_MAX;
    entdatasize = MAX_ENTDATA + 1;
    visdatasize = -1;
    Result r = Check();
    EXPECT_GT(r.problems, 0);
    // The limit shows that the lump size was cut back to the array: 524287 offsets and the count
    // take 4 * 524288 = 2097152 bytes. Had the extra 100 bytes been believed, the limit would be
    // 524312.
    EXPECT_EQ(r.message, "textures: texture count 2147483647 is not from 0 to 524287");
    char small[8];
    // The count must not depend on the buffer. Eight bytes hold the first seven characters and the
    // NUL, so the message is cut to "texture".
    EXPECT_EQ(CheckBSPReferences(small, sizeof small, nullptr), r.problems);
    EXPECT_STREQ(small, "texture");
    // With no buffer and a size of 0 the problems are still counted, for callers that want the
    // number alone.
    EXPECT_EQ(CheckBSPReferences(nullptr, 0, nullptr), r.problems);
}

}  // namespace
