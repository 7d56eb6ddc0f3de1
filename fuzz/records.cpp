// The scan's record helpers over arbitrary bytes: a failure line's quoted
// name gives the name back and holds no control character (C0, DEL or C1)
// for a terminal to obey; a JSON string is valid UTF-8; every message has a
// kind from the fixed list; numbers are written as printf writes them.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "decimal.h"
#include "escape.h"
#include "fuzz_support.h"
#include "kind.h"

// The bytes a quoted name stands for: its C escapes undone.
static std::string Unquote(const std::string &q)
{
    if (q.size() < 2 || q.front() != '"' || q.back() != '"')
        FuzzFailure("a quoted name without its quotes");
    std::string s;
    for (size_t i = 1; i + 1 < q.size(); i++) {
        if (q[i] != '\\') {
            s += q[i];
            continue;
        }
        char c = q[++i];
        if (c == 'n')
            s += '\n';
        else if (c == 'r')
            s += '\r';
        else if (c == 't')
            s += '\t';
        else if (c == '"' || c == '\\')
            s += c;
        else if (c == 'x' && i + 2 < q.size())
            s += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16)), i += 2;
        else
            FuzzFailure("an escape that is not C's");
    }
    return s;
}

// Fails when the text holds a byte a terminal takes for a control: below
// 0x20, 0x7f, U+0080 to U+009F, or 0x80 to 0x9f outside a valid sequence.
static void CheckNoControls(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            FuzzFailure("a C0 control or DEL on a failure line");
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            FuzzFailure("a C1 control in UTF-8 on a failure line");
    }
    // A byte 0x80 to 0x9f is left only as a continuation of a valid sequence.
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            for (size_t n = 2; n <= 4 && length == 1; n++)
                if (i + n <= text.size() && ValidUTF8(text.data() + i, n))
                    length = n;
            if (length == 1 && c <= 0x9f)
                FuzzFailure("a lone byte 0x80 to 0x9f on a failure line");
        }
        i += length;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string s(reinterpret_cast<const char *>(data), size);

    std::string quoted;
    AppendQuotedName(quoted, s.data(), s.size());
    CheckNoControls(quoted);
    if (Unquote(quoted) != s)
        FuzzFailure("a quoted name does not give its bytes back");
    std::string message;
    AppendEscapedMessage(message, s.data(), s.size());
    CheckNoControls(message);

    std::string json;
    AppendJSONString(json, s.data(), s.size());
    if (!ValidUTF8(json.data(), json.size()))
        FuzzFailure("a JSON string that is not UTF-8");

    static const char *const kinds[] = {"open",     "not-regular", "too-large", "too-short", "version",
                                        "lump-size", "lump-bounds", "textures",  "memory",    "read"};
    const char *kind = LoadFailureKind(s.data(), s.size());
    bool known = false;
    for (const char *k : kinds)
        known = known || strcmp(k, kind) == 0;
    if (!known)
        FuzzFailure("a load's failure of a kind not on the list");

    if (size >= 8) {
        int64_t v;
        memcpy(&v, data, sizeof v);
        char mine[24], theirs[24];
        char *end = PutDecimal(mine, v);
        snprintf(theirs, sizeof theirs, "%" PRId64, v);
        if (std::string(mine, static_cast<size_t>(end - mine)) != theirs)
            FuzzFailure("a number written otherwise than printf writes it");
    }
    return 0;
}
