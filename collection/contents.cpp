// --contents: the content hash of each map's bytes (XXH3, 128 bits, as
// xxhsum -H2 prints it), its title and entity classes from the reference
// check's own parse of the entity text, and the names of its textures.
#include "contents.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bspfile.h"
#include "contenthash.h"
#include "escape.h"

static bool contents;

bool ContentsBuilt()
{
    return ContentHashBuilt();
}

void SetUpContents(bool on)
{
    contents = on;
    KeepLoadedBSPBytes(on);
}

bool RecordsHaveContents()
{
    return contents;
}

// Appends the hash of the last map's bytes.
static void AppendHash(std::string &out)
{
    const uint8_t *bytes = LoadedBSPBytes();
    AppendContentHash(out, bytes, bytes ? static_cast<size_t>(LoadedBSPLength()) : 0);
}

// Appends s (n bytes) as a JSON string, as AppendJSONString does, and
// returns whether it is valid UTF-8. The names and titles of maps are
// mostly short and plain (printable ASCII without quote or backslash),
// which one look tells and one append writes.
static bool AppendName(std::string &out, const char *s, size_t n)
{
    bool plain = n <= 64;
    for (size_t i = 0; i < n && plain; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    }
    if (plain) {
        char quoted[66];
        quoted[0] = '"';
        memcpy(quoted + 1, s, n);
        quoted[n + 1] = '"';
        out.append(quoted, n + 2);
        return true;
    }
    AppendJSONString(out, s, n);
    return ValidUTF8(s, n);
}

// ---- Entity classes ---------------------------------------------------------------

// The classes of the last map, in the order first met, each with its
// number of blocks; counted by their exact bytes. A map has a few dozen
// classes at most, found by a look along the list; past that many an index
// finds them, so that no text of many classes costs a look along all.
struct ClassCount {
    std::string_view name;
    int32_t count;
};
static std::vector<ClassCount> classes;
static std::unordered_map<std::string_view, size_t> classindex;
constexpr size_t LISTED_CLASSES = 32;

// The index of name in classes, added with a count of 0 when it is not there.
static size_t ClassOf(std::string_view name)
{
    if (classes.size() < LISTED_CLASSES) {
        for (size_t i = 0; i < classes.size(); i++)
            if (classes[i].name == name)
                return i;
    } else {
        if (classindex.empty())
            for (size_t i = 0; i < classes.size(); i++)
                classindex.emplace(classes[i].name, i);
        auto [at, added] = classindex.try_emplace(name, classes.size());
        if (!added)
            return at->second;
    }
    classes.push_back({name, 0});
    return classes.size() - 1;
}

static void CountClasses()
{
    classes.clear();
    classindex.clear();
    int32_t blocks = ParsedEntityBlocks();
    for (int32_t i = 0; i < blocks; i++) {
        EntityToken t = ParsedEntityClassname(i);
        classes[ClassOf(std::string_view(t.text, static_cast<size_t>(t.length)))].count++;
    }
}

// Appends "key":{"name":count,...}, and when some class name is not UTF-8
// "key_hex":{"hex":count,...} keyed by the exact bytes. The lossy names of
// two such classes can read alike: they then share one key, with the sum
// of their counts, so that no key is written twice.
static void AppendClasses(std::string &out)
{
    CountClasses();
    size_t start = out.size();
    bool allvalid = true;
    out.append(",\"classes\":{");
    for (size_t i = 0; i < classes.size(); i++) {
        if (i)
            out.push_back(',');
        allvalid = AppendName(out, classes[i].name.data(), classes[i].name.size()) && allvalid;
        out.push_back(':');
        AppendInt(out, classes[i].count);
    }
    out.push_back('}');
    if (allvalid)
        return;
    // Written again, the lossy keys merged.
    out.resize(start);
    out.append(",\"classes\":{");
    std::vector<std::pair<std::string, int64_t>> lossy;
    for (const ClassCount &c : classes) {
        std::string key;
        AppendJSONString(key, c.name.data(), c.name.size());
        size_t k = 0;
        while (k < lossy.size() && lossy[k].first != key)
            k++;
        if (k == lossy.size())
            lossy.emplace_back(std::move(key), 0);
        lossy[k].second += c.count;
    }
    for (size_t i = 0; i < lossy.size(); i++) {
        if (i)
            out.push_back(',');
        out.append(lossy[i].first);
        out.push_back(':');
        AppendInt(out, lossy[i].second);
    }
    out.append("},\"classes_hex\":{");
    for (size_t i = 0; i < classes.size(); i++) {
        if (i)
            out.push_back(',');
        out.push_back('"');
        AppendHex(out, classes[i].name.data(), classes[i].name.size());
        out.append("\":", 2);
        AppendInt(out, classes[i].count);
    }
    out.push_back('}');
}

// ---- Texture names -----------------------------------------------------------------

constexpr int32_t TEXTURE_NAME = 16;

// The name of texture i of the directory in the store: up to its first NUL
// within its 16 bytes. False for an entry whose offset is -1, or that
// leaves no room for a name inside the lump.
static bool TextureName(int32_t i, std::string_view *name)
{
    int32_t ofs;
    memcpy(&ofs, dtexdata + 4 + 4 * static_cast<size_t>(i), sizeof ofs);
    if (ofs < 0 || ofs > texdatasize - TEXTURE_NAME)
        return false;
    const char *at = reinterpret_cast<const char *>(dtexdata) + ofs;
    const void *nul = memchr(at, 0, TEXTURE_NAME);
    *name = std::string_view(at, nul ? static_cast<size_t>(static_cast<const char *>(nul) - at)
                                     : static_cast<size_t>(TEXTURE_NAME));
    return true;
}

// The number of entries of the directory: the load has checked that they
// fit the lump; a count below 0 lists none.
static int32_t TextureEntries()
{
    return texdatasize >= 4 && texturecount > 0 ? texturecount : 0;
}

// Appends "textures":[...], and when some name is not UTF-8 "textures_hex",
// an array as long, with each such name's bytes in hex and null elsewhere.
static void AppendTextures(std::string &out)
{
    int32_t n = TextureEntries();
    bool allvalid = true;
    out.append(",\"textures\":[");
    for (int32_t i = 0; i < n; i++) {
        if (i)
            out.push_back(',');
        std::string_view name;
        if (!TextureName(i, &name)) {
            out.append("null");
            continue;
        }
        allvalid = AppendName(out, name.data(), name.size()) && allvalid;
    }
    out.push_back(']');
    if (allvalid)
        return;
    out.append(",\"textures_hex\":[");
    for (int32_t i = 0; i < n; i++) {
        if (i)
            out.push_back(',');
        std::string_view name;
        if (!TextureName(i, &name) || ValidUTF8(name.data(), name.size())) {
            out.append("null");
            continue;
        }
        out.push_back('"');
        AppendHex(out, name.data(), name.size());
        out.push_back('"');
    }
    out.push_back(']');
}

// ---- The records' fields -------------------------------------------------------------

void AppendJSONLContents(std::string &out)
{
    out.append(",\"xxh128\":\"");
    AppendHash(out);
    out.push_back('"');
    EntityToken title = ParsedEntityTitle();
    if (!title.text) {
        out.append(",\"title\":null");
    } else {
        out.append(",\"title\":");
        if (!AppendName(out, title.text, static_cast<size_t>(title.length))) {
            out.append(",\"title_hex\":\"");
            AppendHex(out, title.text, static_cast<size_t>(title.length));
            out.push_back('"');
        }
    }
    if (ParsedEntityBlocks() < 0)
        out.append(",\"classes\":null");
    else
        AppendClasses(out);
    AppendTextures(out);
}

void AppendCSVContents(std::string &out)
{
    out.push_back(',');
    AppendHash(out);
    out.push_back(',');
    EntityToken title = ParsedEntityTitle();
    if (title.text)
        AppendCSVField(out, title.text, static_cast<size_t>(title.length));
}

// ---- The lump of a failure -------------------------------------------------------------

// The first lump, in the loaders' order, that the full loader refuses: a
// partial record, a negative length, bytes outside the file, more than the
// store holds.
static int32_t FirstRefusedLump(bool oddonly)
{
    const dheader_t &h = LoadedBSPHeader();
    int64_t filesize = LoadedBSPLength();
    for (int32_t lump : countingorder) {
        int64_t ofs = h.lumps[lump].fileofs, length = h.lumps[lump].filelen;
        bool odd = length % lumpinfo[lump].recordsize != 0;
        bool refused = odd || length < 0 ||
                       (length > 0 && (ofs < 0 || length > filesize - ofs)) ||
                       length > lumpinfo[lump].capacity;
        if (oddonly ? odd : refused)
            return lump;
    }
    return -1;
}

int32_t FailedLump(const char *kind, const char *message, size_t length, bool counting)
{
    if (strcmp(kind, "lump-size") == 0)
        return FirstRefusedLump(true);
    if (strcmp(kind, "lump-bounds") == 0)
        return counting ? LUMP_TEXTURES : FirstRefusedLump(false);
    if (strcmp(kind, "textures") == 0)
        return LUMP_TEXTURES;
    if (strcmp(kind, "reference") == 0) {
        // Each message of the check starts with its lump's name.
        size_t word = 0;
        while (word < length && message[word] != ' ' && message[word] != ':')
            word++;
        for (int32_t lump = 0; lump < HEADER_LUMPS; lump++)
            if (strlen(lumpinfo[lump].name) == word && memcmp(lumpinfo[lump].name, message, word) == 0)
                return lump;
    }
    return -1;
}
