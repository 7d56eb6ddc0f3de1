// Writes the seed corpus: for the loaders, valid maps and one map of each
// damaged kind; for the text targets, a few typical strings.
#include <cstdio>
#include <string>

#ifdef LUMPSTAT_ARCHIVES
#include "support/archives.h"
#endif
#include "support/bspfixture.h"
#include "support/roommap.h"

namespace {

// The one command-line argument becomes dir, which Save puts in front of every path, so it has to
// be set before the first seed is written. Strings reach Save through SaveText and loader maps
// through SaveMap, while the room maps and archives call Save directly; each seed ends up as one
// file in the subfolder of its target. Damaged maps are altered as fixtures, before Build turns
// them into bytes.
std::string dir;

void Save(const std::string &target, const std::string &name, const Bytes &bytes)
{
    WriteBytes(dir + "/" + target + "/" + name, bytes);
}

void SaveMap(const std::string &name, const BspFixture &f)
{
    // Built once, so both loader targets get identical bytes.
    Bytes b = f.Build();
    Save("count_loader", name, b);
    Save("full_roundtrip", name, b);
}

void SaveText(const std::string &target, const std::string &name, const std::string &text)
{
    // The iterator pair keeps embedded NULs and adds no closing one.
    Save(target, name, Bytes(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: make_corpus directory (with count_loader, full_roundtrip, deep_references, com_parse, names, "
               "records and archives in it)\n");
        return 1;
    }
    // No subfolder is created here; they are expected to exist, as the usage text says.
    dir = argv[1];

    const MapCounts tiny = {.planes = 2, .vertexes = 3, .nodes = 1, .texinfo = 1, .faces = 1, .clipnodes = 2, .leafs = 2, .marksurfaces = 3, .surfedges = 3, .edges = 3, .models = 1, .textures = 2, .texturebytes = 9, .lightdata = 5, .visdata = 3, .entdata = 30};

    SaveMap("valid-small", MapWithCounts(SmallMapCounts(), 1));
    SaveMap("valid-tiny", MapWithCounts(tiny, 2));
    SaveMap("valid-empty", BspFixture{});

    BspFixture v29 = MapWithCounts(tiny, 3);
    v29.version = 29;
    SaveMap("version-29", v29);

    // Every call starts from a fresh map with the same seed, so a damaged file differs from its
    // siblings only by its own change.
    auto damaged = [&](const char *name, auto change) {
        BspFixture f = MapWithCounts(tiny, 4);
        change(f);
        SaveMap(name, f);
    };
    // Planes are 20 bytes each, so 41 is two records and a stray byte.
    damaged("odd-planes", [](BspFixture &f) { f.filelen[LUMP_PLANES] = 41; });
    // Minus two whole planes: a multiple of the record size, so only the sign is wrong.
    damaged("negative-length", [](BspFixture &f) { f.filelen[LUMP_PLANES] = -40; });
    damaged("outside-file", [](BspFixture &f) { f.fileofs[LUMP_VISDATA] = 1 << 20; });
    damaged("negative-offset", [](BspFixture &f) { f.fileofs[LUMP_VERTEXES] = -12; });
    // Whole records, one more than allowed, so the size is not odd as well.
    damaged("over-capacity", [](BspFixture &f) { f.lumps[LUMP_MODELS] = Bytes((MAX_MODELS + 1) * sizeof(dmodel_t), 0); });
    // Three bytes cannot hold even the 4-byte texture count.
    damaged("short-textures", [](BspFixture &f) { f.lumps[LUMP_TEXTURES] = Bytes(3, 1); });
    damaged("texture-directory-overrun", [](BspFixture &f) { f.lumps[LUMP_TEXTURES] = TextureLump(9, 0, 1); f.lumps[LUMP_TEXTURES].resize(12); });
    damaged("negative-texture-count", [](BspFixture &f) { f.lumps[LUMP_TEXTURES] = TextureLump(-3, 8, 1); });
    // The header takes 124 bytes (a version and 15 offset and length pairs), so 200 leaves it
    // whole and cuts into the lumps, while the 100 of short-header cuts the header itself.
    damaged("truncated", [](BspFixture &f) { f.truncate = 200; });
    SaveMap("short-header", [] { BspFixture f; f.truncate = 100; return f; }());

    // For the reference check: the room whose references all hold, and
    // the room with one of each kind of reference out of bounds.
    Save("deep_references", "room", RoomMap().Build());
    // Each sets a 16-bit field, or the low half of a 32-bit one.
    auto broken = [&](const char *name, int32_t lump, size_t at, int16_t value) {
        // Low byte first, as BSP files store numbers; the upper half of a 32-bit field keeps its
        // old value.
        BspFixture room = RoomMap();
        room.lumps[lump][at] = static_cast<uint8_t>(value);
        room.lumps[lump][at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
        Save("deep_references", name, room.Build());
    };
    // The offsets are record index times record size, plus the field's place: here the plane
    // number of face 2.
    broken("face-plane", LUMP_FACES, 2 * 20, 9);
    // The second child of node 2 becomes node 0, which leads back to the root.
    broken("node-cycle", LUMP_NODES, 2 * 24 + 6, 0);
    // Likewise the first child of clipnode 1 becomes clipnode 0.
    broken("clipnode-cycle", LUMP_CLIPNODES, 8 + 4, 0);
    broken("leaf-visibility", LUMP_LEAFS, 28 + 4, 9);
    broken("entities-outside-a-block", LUMP_ENTDATA, 0, 0x2020);

    SaveText("com_parse", "entities", "{\n\"name\" \"example level\"\n\"origin\" \"0 0 64\"\n}\n");
    SaveText("com_parse", "comments", "// a comment\nkey:value f(x) 'q' a//b /x\n");
    SaveText("com_parse", "unclosed", "{ \"never closed");
    SaveText("com_parse", "empty-quotes", "\"\" \"\"");

    // The first byte, modulo the length plus one, is the split point: 5 % 16 gives the base
    // "\x05maps" and the path "/alpha.bsp".
    SaveText("names", "path", "\x05maps/alpha.bsp");
    SaveText("names", "dots", "\x02..a.b.c/d.");
    SaveText("names", "hex", "\x01$1F");
    // The literal is in two pieces because a hex escape would otherwise swallow the 0 that follows
    // it.
    SaveText("names", "prefixed", "\x01" "0x7fffffff");
    SaveText("names", "decimal", "\x01  -12abc");

    SaveText("records", "name", "maps/e1m1.bsp");
    // Holds U+009B in UTF-8, a lone 0x9b, a valid sequence whose last byte is 0x9b, and a
    // four-byte sequence cut after three.
    SaveText("records", "c1", "\xc2\x9b" "31mRED.bsp\x9b" "2J\xe2\x80\x9b\xf0\x9f\x98");
    SaveText("records", "lump", "LoadBSPFile: planes lump of maps/a.bsp is too large (163860 bytes, at most 163840)");
    SaveText("records", "version", "Error opening x: y is version 30, not 28 or 29");
    SaveText("records", "odd", "it's \"q\"\\\t\x01\x7f\n\xff\xc3\x28 \xc3\xa9.bsp");
    // The explicit length keeps the NULs; on a little-endian host the eight bytes read as the
    // lowest int64_t.
    SaveText("records", "number", std::string("\0\0\0\0\0\0\0\x80", 8));

#ifdef LUMPSTAT_ARCHIVES
    // Small archives of a tiny map, a damaged one and a folder, one of each
    // kind the scan reads, and one cut short.
    std::vector<Member> members = {{"a.bsp", MapWithCounts(tiny, 5).Build()},
                                   {"sub/odd.bsp", [&] { BspFixture f = MapWithCounts(tiny, 6); f.filelen[LUMP_PLANES] = 41; return f.Build(); }()},
                                   {"notes.txt", Bytes(5, 'n')}};
    const struct {
        const char *name;
        ArchiveKind kind;
    } kinds[] = {{"stored.zip", ArchiveKind::ZipStored}, {"deflated.zip", ArchiveKind::ZipDeflated},
                 {"maps.7z", ArchiveKind::SevenZip},     {"maps.tar", ArchiveKind::Tar},
                 {"maps.tar.gz", ArchiveKind::TarGz},    {"maps.tar.bz2", ArchiveKind::TarBz2},
                 {"maps.tar.xz", ArchiveKind::TarXz},    {"maps.tar.zst", ArchiveKind::TarZst}};
    // The writer throws when libarchive refuses an archive.
    try {
        for (const auto &k : kinds)
            Save("archives", k.name, MakeArchive(k.kind, members));
        Bytes cut = MakeArchive(ArchiveKind::ZipDeflated, members);
        // A zip's central directory sits at its end, so the half kept has lost it.
        cut.resize(cut.size() / 2);
        Save("archives", "cut.zip", cut);
        Save("archives", "encrypted.zip", MakeArchive(ArchiveKind::ZipStored, {{"a.bsp", members[0].bytes, true}}));
    } catch (const std::exception &e) {
        printf("make_corpus: %s\n", e.what());
        return 1;
    }
#endif
    return 0;
}
