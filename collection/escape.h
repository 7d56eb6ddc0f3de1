// Escaping of names and messages for the scan's three outputs: the quoted
// names and escaped messages of its failure lines, JSON strings and CSV fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends s (n bytes) in double quotes, C style: \\ \" \n \r \t, and \xHH
// (lower-case hex) for every other byte below 0x20 and for 0x7f; from 0x80
// up, \xHH for each byte of a C1 control (U+0080 to U+009F, written
// \xc2\x80 to \xc2\x9f) and for each byte 0x80 to 0x9f that is not part of
// a valid UTF-8 sequence, every other byte as it is. Never fails.
void AppendQuotedName(std::string &out, const char *s, size_t n);

// Appends s (n bytes) with the escapes of AppendQuotedName, except that '"'
// and '\' stay as they are, and no quotes around it. Never fails.
void AppendEscapedMessage(std::string &out, const char *s, size_t n);

// True when s (n bytes) is valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Never fails.
bool ValidUTF8(const char *s, size_t n);

// Appends s (n bytes) as a JSON string with its quotes: \" \\ \b \f \n \r \t,
// \u00XX for the other bytes below 0x20 and for the C1 controls (U+0080 to
// U+009F), and U+FFFD for each byte that is not part of a valid UTF-8
// sequence. Never fails.
void AppendJSONString(std::string &out, const char *s, size_t n);

// Appends s (n bytes) as lower-case hex, two digits a byte. Never fails.
void AppendHex(std::string &out, const char *s, size_t n);

// Appends s (n bytes) as one CSV field: in double quotes with each '"'
// doubled when it holds a comma, quote, CR or LF, otherwise as it is.
// Never fails.
void AppendCSVField(std::string &out, const char *s, size_t n);

// Appends the decimal form of v (cmdlib's PutDecimal). Never fails.
void AppendInt(std::string &out, int64_t v);
