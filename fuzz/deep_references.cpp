// The reference check over arbitrary files: every map the full loader and
// the check accept is walked again here, from every model along every
// reference, by a walker of its own whose every read is checked against
// its array's count; a read out of bounds or a cycle is a finding.
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bspfile.h"
#include "cmdlib.h"
#include "fuzz_support.h"

// Loads each input into the BSP store, then compares the reference check's answers with one
// another and hashes the store before and after it. An input that the loader throws on, or that
// the check counts problems in, goes no further. For the rest, the walk goes from a model into one
// node tree and three clipnode trees, from nodes and leafs to faces, and from faces to planes,
// edges, vertexes and textures. At turns an index out of range into a FuzzFailure. The walk shares
// facedone, which must be sized for the current map before Face is called.
extern const int32_t expectedversion = 28;

namespace {

// One record of a store array, after checking that i is below the count
// in use and the count within the array.
template <typename T, size_t N> const T &At(const T (&array)[N], int32_t count, int64_t i, const char *what)
{
    // The count comes from the store under test, so it is held against the array's real size
    // before it is used as the bound for i.
    if (count < 0 || static_cast<size_t>(count) > N)
        FuzzFailure(std::string(what) + ": count beyond the array");
    // i is 64 bits wide so that a sum such as firstedge + i arrives here unwrapped, and a negative
    // index is seen as negative.
    if (i < 0 || i >= count)
        FuzzFailure(std::string(what) + ": read of record " + std::to_string(i) + " of " +
                    std::to_string(count));
    return array[i];
}

// A byte of a byte lump.
template <size_t N> uint8_t Byte(const uint8_t (&array)[N], int32_t size, int64_t i, const char *what)
{
    return At(array, size, i, what);
}

// Builds the value byte by byte, lowest byte first, so it needs no alignment and each byte is
// bounds-checked: bytes 16, 1, 0, 0 give 16 + 256 = 272.
uint32_t TextureWord(int64_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(Byte(dtexdata, texdatasize, at + i, "texture header")) << (8 * i);
    return v;
}

// One flag per face of the current map, kept across its models, so a face reached from several
// leafs, nodes or models is examined once.
std::vector<uint8_t> facedone;

// A hash of every count and of the store's bytes in use, for seeing that
// the check leaves them as they were.
uint64_t StoreHash()
{
    uint64_t h = 14695981039346656037u;
    auto add = [&](const void *p, int64_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        for (int64_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211u;
    };
    // The counts are hashed as well as the contents, so a changed count shows even where the bytes
    // in use would hash alike.
    for (int32_t count : {nummodels, numvertexes, numplanes, numleafs, numnodes, numtexinfo,
                          numclipnodes, numfaces, nummarksurfaces, numsurfedges, numedges,
                          texdatasize, visdatasize, lightdatasize, entdatasize, texturecount})
        h = (h ^ static_cast<uint32_t>(count)) * 1099511628211u;
    add(dmodels, nummodels * int64_t{sizeof(dmodel_t)});
    add(dvertexes, numvertexes * int64_t{sizeof(dvertex_t)});
    add(dplanes, numplanes * int64_t{sizeof(dplane_t)});
    add(dleafs, numleafs * int64_t{sizeof(dleaf_t)});
    add(dnodes, numnodes * int64_t{sizeof(dnode_t)});
    add(texinfo, numtexinfo * int64_t{sizeof(texinfo_t)});
    add(dclipnodes, numclipnodes * int64_t{sizeof(dclipnode_t)});
    add(dfaces, numfaces * int64_t{sizeof(dface_t)});
    add(dmarksurfaces, nummarksurfaces * int64_t{2});
    add(dsurfedges, numsurfedges * int64_t{4});
    add(dedges, numedges * int64_t{sizeof(dedge_t)});
    add(dtexdata, texdatasize);
    add(dvisdata, visdatasize);
    add(dlightdata, lightdatasize);
    add(dentdata, entdatasize);
    return h;
}

void Vertex(int64_t v)
{
    const dvertex_t &p = At(dvertexes, numvertexes, v, "vertex");
    for (float c : p.point)
        if (!std::isfinite(c))
            FuzzFailure("a vertex is not finite");
}

void Plane(int64_t p)
{
    const dplane_t &plane = At(dplanes, numplanes, p, "plane");
    if (plane.type < 0 || plane.type > 5 || !std::isfinite(plane.dist))
        FuzzFailure("a plane's type or distance");
}

void Texture(int64_t t)
{
    // The directory is a 4-byte count followed by 4-byte offsets, so entry t ends at 4 + 4 * (t +
    // 1): entry 2 needs 16 bytes of texture data.
    if (t < 0 || t >= texturecount || 4 + 4 * (t + 1) > texdatasize)
        FuzzFailure("texture index past the directory");
    int32_t ofs;
    memcpy(&ofs, &dtexdata[4 + 4 * t], 4);
    // An offset of -1 marks a texture with no data, so there is no header to read.
    if (ofs == -1)
        return;
    for (int64_t i = 0; i < 40; i++)
        Byte(dtexdata, texdatasize, ofs + i, "texture header");
    // The loop above has already proved 40 bytes readable from ofs, which keeps this 16-byte
    // search in bounds.
    if (!memchr(&dtexdata[ofs], 0, 16))
        FuzzFailure("texture name without a NUL");
    uint32_t width = TextureWord(ofs + 16), height = TextureWord(ofs + 20);
    for (int k = 0; k < 4; k++) {
        uint32_t image = TextureWord(ofs + 24 + 4 * k);
        // Each level halves both sides: 64 by 32 has 64 * 32 = 2048 bytes at k = 0 and 8 * 4 = 32
        // at k = 3. A side shifted down to 0 leaves no bytes to check.
        uint64_t bytes = static_cast<uint64_t>(width >> k) * (height >> k);
        if (image == 0 || bytes == 0)
            continue;
        // The image's first and last bytes.
        Byte(dtexdata, texdatasize, ofs + static_cast<int64_t>(image), "texture image");
        Byte(dtexdata, texdatasize, ofs + static_cast<int64_t>(image) + static_cast<int64_t>(bytes) - 1,
             "texture image");
    }
}

void Face(int64_t f)
{
    const dface_t &face = At(dfaces, numfaces, f, "face");
    if (facedone[static_cast<size_t>(f)])
        return;
    // Indexing facedone by f relies on At having accepted f, since both are bounded by numfaces.
    facedone[static_cast<size_t>(f)] = 1;
    Plane(face.planenum);
    for (int64_t i = 0; i < face.numedges; i++) {
        int64_t e = At(dsurfedges, numsurfedges, static_cast<int64_t>(face.firstedge) + i, "surfedge");
        // A negative surfedge names the edge by its magnitude, so -7 reads edge 7. e is 64 bits
        // wide, so negating even the lowest 32-bit value cannot overflow.
        const dedge_t &edge = At(dedges, numedges, e < 0 ? -e : e, "edge");
        Vertex(static_cast<uint16_t>(edge.v[0]));
        Vertex(static_cast<uint16_t>(edge.v[1]));
    }
    Texture(At(texinfo, numtexinfo, face.texinfo, "texinfo").texture);
    if (face.lightofs != -1)
        Byte(dlightdata, lightdatasize, face.lightofs, "light offset");
}

void Leaf(int64_t l)
{
    const dleaf_t &leaf = At(dleafs, numleafs, l, "leaf");
    // The 16-bit fields are read as unsigned, so counts and indexes above 32767 do not turn
    // negative.
    for (int64_t i = 0; i < static_cast<uint16_t>(leaf.nummarksurfaces); i++)
        Face(static_cast<uint16_t>(At(dmarksurfaces, nummarksurfaces,
                                      static_cast<uint16_t>(leaf.firstmarksurface) + i, "marksurface")));
    if (leaf.visofs == -1)
        return;
    // The run-length row, every byte read checked.
    int64_t row = (At(dmodels, nummodels, 0, "world").visleafs + 7) / 8, out = 0, at = leaf.visofs;
    while (out < row) {
        uint8_t b = Byte(dvisdata, visdatasize, at++, "visibility");
        if (b != 0) {
            out++;
            continue;
        }
        out += Byte(dvisdata, visdatasize, at++, "visibility run");
        if (out > row)
            FuzzFailure("a visibility run past its row");
    }
}

// Depth first from root, with the path marked: a child on the path is a
// cycle. Each node is explored once.
template <typename Node, size_t N>
void Tree(const Node (&array)[N], int32_t count, int64_t root, bool clip, const char *what)
{
    std::vector<uint8_t> state(static_cast<size_t>(count), 0);  // 1 on the path, 2 done
    // An explicit stack of node and next side (0 or 1, then 2 when both are taken), so a very deep
    // tree does not exhaust the call stack.
    std::vector<std::pair<int64_t, int>> path;
    auto enter = [&](int64_t child) {
        // A negative child ends the branch. In the node tree it encodes a leaf, -1 being leaf 0
        // and -5 leaf 4; in a clipnode tree it refers to no record.
        if (child < 0) {
            if (!clip)
                Leaf(-1 - child);
            return;
        }
        const Node &n = At(array, count, child, what);
        if (state[static_cast<size_t>(child)] == 1)
            FuzzFailure(std::string("a cycle of ") + what);
        if (state[static_cast<size_t>(child)] == 2)
            return;
        Plane(n.planenum);
        // The face fields are compiled only for dnode_t, so the clipnode instantiation never names
        // them.
        if constexpr (std::is_same_v<Node, dnode_t>) {
            for (int64_t i = 0; i < static_cast<uint16_t>(n.numfaces); i++)
                Face(static_cast<uint16_t>(n.firstface) + i);
        }
        state[static_cast<size_t>(child)] = 1;
        path.emplace_back(child, 0);
    };
    enter(root);
    while (!path.empty()) {
        auto &[node, side] = path.back();
        if (side == 2) {
            state[static_cast<size_t>(node)] = 2;
            path.pop_back();
            continue;
        }
        // The side is advanced and the child copied out before enter runs, because enter may grow
        // path and leave node and side dangling.
        int64_t child = array[node].children[side++];
        enter(child);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SilenceStdout();
    std::string in = ScratchFile(data, size, ".bsp");
    try {
        LoadBSPStore(in.c_str());
    } catch (const CmdlibError &) {
        return 0;
    }
    char message[256];
    int32_t entities = -1;
    // Taken before the check runs, as the baseline for the comparison after it.
    uint64_t before = StoreHash();
    int32_t problems = CheckBSPReferences(message, sizeof message, &entities);
    if (StoreHash() != before)
        FuzzFailure("the check changed the store");
    // The two must agree: no problems with an empty message, or a positive count with some text.
    if (problems < 0 || (problems == 0) != (message[0] == 0))
        FuzzFailure("problems and message disagree");
    if (problems > 0) {
        // The same store gives the same answer.
        char again[256];
        if (CheckBSPReferences(again, sizeof again, nullptr) != problems || strcmp(again, message) != 0)
            FuzzFailure("a second check differs");
        return 0;
    }
    if (entities < 1)
        FuzzFailure("an accepted map without the world's entity");
    // Resets the flags left by the previous input; stale ones would make Face skip faces of this
    // map.
    facedone.assign(static_cast<size_t>(numfaces), 0);
    for (int32_t m = 0; m < nummodels; m++) {
        const dmodel_t &model = At(dmodels, nummodels, m, "model");
        Tree(dnodes, numnodes, model.headnode[0], false, "nodes");
        for (int h = 1; h < 4; h++)
            Tree(dclipnodes, numclipnodes, model.headnode[h], true, "clipnodes");
        // Walks the model's own face range too, which reaches faces that no node or leaf refers
        // to.
        for (int64_t i = 0; i < model.numfaces; i++)
            Face(static_cast<int64_t>(model.firstface) + i);
        // The limit is strict: with 10 leafs, visleafs may be 0 to 9.
        if (model.visleafs < 0 || model.visleafs >= numleafs)
            FuzzFailure("a model's visible leafs");
    }
    return 0;
}
