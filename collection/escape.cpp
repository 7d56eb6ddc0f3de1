// Escaping of names and messages for failure lines, JSON strings and CSV
// fields.
#include "escape.h"

#include "decimal.h"

static const char hexdigits[] = "0123456789abcdef";

// Appends \xHH for the byte c.
static void AppendHexEscape(std::string &out, unsigned char c)
{
    const char escape[4] = {'\\', 'x', hexdigits[c >> 4], hexdigits[c & 15]};
    out.append(escape, 4);
}

// Appends the C-style escape of a byte that needs one, with quote and
// backslash escaped only when quoted is set; false when c needs none.
static bool AppendCEscape(std::string &out, unsigned char c, bool quoted)
{
    switch (c) {
    case '\n':
        out.append("\\n", 2);
        return true;
    case '\r':
        out.append("\\r", 2);
        return true;
    case '\t':
        out.append("\\t", 2);
        return true;
    case '"':
    case '\\':
        if (!quoted)
            return false;
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return true;
    default:
        break;
    }
    if (c >= 0x20 && c != 0x7f)
        return false;
    AppendHexEscape(out, c);
    return true;
}

// The length of the valid UTF-8 sequence (RFC 3629) that starts s[0] of the
// n bytes left, or 0 when none does.
static size_t SequenceLength(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0)
            low = 0xa0;  // no overlong forms
        else if (c == 0xed)
            high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0)
            low = 0x90;  // no overlong forms
        else if (c == 0xf4)
            high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (n < length || s[1] < low || s[1] > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    return length;
}

// Appends s with the escapes of a failure line: C-style ones below 0x80,
// and from 0x80 up the C1 controls (U+0080 to U+009F, and bytes 0x80 to
// 0x9F outside any valid sequence, which an 8-bit terminal reads as those
// controls) as the hex of their bytes.
static void AppendLineText(std::string &out, const char *s, size_t n, bool quoted)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        unsigned char c = u[i];
        if (c < 0x80) {
            if (!AppendCEscape(out, c, quoted))
                out.push_back(s[i]);
            i++;
            continue;
        }
        size_t length = SequenceLength(u + i, n - i);
        if (length == 0) {
            if (c <= 0x9f)
                AppendHexEscape(out, c);
            else
                out.push_back(s[i]);
            i++;
        } else if (c == 0xc2 && u[i + 1] <= 0x9f) {
            AppendHexEscape(out, c);
            AppendHexEscape(out, u[i + 1]);
            i += 2;
        } else {
            out.append(s + i, length);
            i += length;
        }
    }
}

void AppendQuotedName(std::string &out, const char *s, size_t n)
{
    out.push_back('"');
    AppendLineText(out, s, n, true);
    out.push_back('"');
}

void AppendEscapedMessage(std::string &out, const char *s, size_t n)
{
    AppendLineText(out, s, n, false);
}

bool ValidUTF8(const char *s, size_t n)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        size_t length = SequenceLength(u + i, n - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

void AppendJSONString(std::string &out, const char *s, size_t n)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    out.push_back('"');
    for (size_t i = 0; i < n;) {
        unsigned char c = u[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            // Runs of plain bytes, the usual case, go in one append.
            size_t end = i + 1;
            while (end < n && u[end] >= 0x20 && u[end] != '"' && u[end] != '\\' && u[end] < 0x80)
                end++;
            out.append(s + i, end - i);
            i = end;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', hexdigits[c >> 4], hexdigits[c & 15]};
                out.append(escape, 6);
                break;
            }
            }
            i++;
            continue;
        }
        size_t length = SequenceLength(u + i, n - i);
        if (length == 0) {
            out.append("\xef\xbf\xbd", 3);  // U+FFFD REPLACEMENT CHARACTER
            i++;
        } else if (c == 0xc2 && u[i + 1] <= 0x9f) {
            // A C1 control, escaped as the C0 ones are: the same string to
            // a parser, and no control for a terminal showing the text.
            const char escape[6] = {'\\', 'u', '0', '0', hexdigits[u[i + 1] >> 4], hexdigits[u[i + 1] & 15]};
            out.append(escape, 6);
            i += 2;
        } else {
            out.append(s + i, length);
            i += length;
        }
    }
    out.push_back('"');
}

void AppendHex(std::string &out, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        out.push_back(hexdigits[c >> 4]);
        out.push_back(hexdigits[c & 15]);
    }
}

void AppendCSVField(std::string &out, const char *s, size_t n)
{
    bool quote = false;
    for (size_t i = 0; i < n && !quote; i++)
        quote = s[i] == ',' || s[i] == '"' || s[i] == '\r' || s[i] == '\n';
    if (!quote) {
        out.append(s, n);
        return;
    }
    out.push_back('"');
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '"')
            out.push_back('"');
        out.push_back(s[i]);
    }
    out.push_back('"');
}

void AppendInt(std::string &out, int64_t v)
{
    char digits[20];
    out.append(digits, static_cast<size_t>(PutDecimal(digits, v) - digits));
}
