// Text scanning and argument helpers.
#include "cmdlib.h"

#include <cstdlib>
#include <ctime>

char com_token[MAX_TOKEN];
bool com_eof;

int myargc;
char **myargv;

static bool IsSingleCharToken(unsigned char c)
{
    return c == '{' || c == '}' || c == '(' || c == ')' || c == '\'' || c == ':';
}

// Appends c to com_token while there is room; a longer token is cut short.
static void TokenAppend(size_t &len, char c)
{
    if (len < MAX_TOKEN - 1)
        com_token[len++] = c;
}

const char *COM_Parse(const char *data)
{
    size_t len = 0;
    com_token[0] = 0;
    if (!data)
        return nullptr;

    for (;;) {
        // Bytes 0 to 32 are white space; bytes above 127 belong to tokens.
        while (static_cast<unsigned char>(*data) <= ' ') {
            if (*data == 0) {
                com_eof = true;
                return nullptr;
            }
            data++;
        }
        if (data[0] != '/' || data[1] != '/')
            break;
        while (*data && *data != '\n')
            data++;
    }

    if (*data == '"') {
        // Quoted text runs to the next quote, or to the end of the text.
        data++;
        while (*data && *data != '"')
            TokenAppend(len, *data++);
        com_token[len] = 0;
        return *data ? data + 1 : data;
    }

    if (IsSingleCharToken(static_cast<unsigned char>(*data))) {
        com_token[0] = *data;
        com_token[1] = 0;
        return data + 1;
    }

    while (static_cast<unsigned char>(*data) > ' ' && !IsSingleCharToken(static_cast<unsigned char>(*data)))
        TokenAppend(len, *data++);
    com_token[len] = 0;
    return data;
}

int Q_strncasecmp(const char *s1, const char *s2, int32_t n)
{
    for (;;) {
        int c1 = static_cast<unsigned char>(*s1++);
        int c2 = static_cast<unsigned char>(*s2++);
        // Only a count that reaches 0 ends the comparison: a negative n
        // never does, and is left as it is rather than run down.
        if (n == 0)
            return 0;
        if (n > 0)
            n--;
        if (c1 != c2) {
            if (c1 >= 'a' && c1 <= 'z')
                c1 -= 'a' - 'A';
            if (c2 >= 'a' && c2 <= 'z')
                c2 -= 'a' - 'A';
            if (c1 != c2)
                return -1;
        }
        if (!c1)
            return 0;
    }
}

int Q_strcasecmp(const char *s1, const char *s2)
{
    // A limit, not "to the end": two strings that differ only past their
    // first 99999 characters compare equal.
    return Q_strncasecmp(s1, s2, 99999);
}

char *strupr(char *in)
{
    for (char *c = in; *c; c++)
        if (*c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - ('a' - 'A'));
    return in;
}

char *strlower(char *in)
{
    for (char *c = in; *c; c++)
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c + ('a' - 'A'));
    return in;
}

int CheckParm(const char *check)
{
    for (int i = 1; i < myargc; i++)
        if (!Q_strcasecmp(check, myargv[i]))
            return i;
    return 0;
}

int32_t ParseHex(const char *hex)
{
    uint32_t num = 0;  // unsigned, so that high digits fall off without overflow
    for (const char *str = hex; *str; str++) {
        num <<= 4;
        if (*str >= '0' && *str <= '9')
            num += static_cast<uint32_t>(*str - '0');
        else if (*str >= 'a' && *str <= 'f')
            num += static_cast<uint32_t>(10 + *str - 'a');
        else if (*str >= 'A' && *str <= 'F')
            num += static_cast<uint32_t>(10 + *str - 'A');
        else
            Error("Bad hex number: %s", hex);
    }
    return static_cast<int32_t>(num);
}

int32_t ParseNum(const char *str)
{
    if (str[0] == '$')
        return ParseHex(str + 1);
    if (str[0] == '0' && str[1] == 'x')
        return ParseHex(str + 2);
    // strtoll rather than atoi: an out-of-range number saturates instead of
    // being undefined, and the same way on every host.
    long long value = strtoll(str, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

double I_FloatTime()
{
    return static_cast<double>(static_cast<uint32_t>(time(nullptr)));
}
