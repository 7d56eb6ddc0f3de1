// Decimal numbers written straight into a buffer, two digits a step from a
// table: the size report and the scan's records are mostly numbers, and a
// division for each digit costs more than the rest of a record. Header only,
// so that every edition and the scan share it without another symbol.
#pragma once

#include <cstdint>
#include <cstring>

// "00" to "99", each pair of digits at twice its value.
struct DecimalPairs {
    char pairs[200];
};
inline constexpr DecimalPairs decimalpairs = [] {
    DecimalPairs table = {};
    for (int i = 0; i < 100; i++) {
        table.pairs[2 * i] = static_cast<char>('0' + i / 10);
        table.pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

// The number of decimal digits of v: 1 for 0. Never fails.
constexpr int DecimalDigits(uint64_t v)
{
    int digits = 1;
    for (; v >= 100; v /= 100)
        digits += 2;
    return v >= 10 ? digits + 1 : digits;
}

// Writes the digits of v so that they end just before end, and returns
// where they start (end - DecimalDigits(v)). Never fails.
inline char *PutDigitsBefore(char *end, uint64_t v)
{
    char *digit = end;
    while (v >= 100) {
        digit -= 2;
        memcpy(digit, decimalpairs.pairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        digit -= 2;
        memcpy(digit, decimalpairs.pairs + 2 * v, 2);
    } else {
        *--digit = static_cast<char>('0' + v);
    }
    return digit;
}

// Writes the digits of v into the digits bytes at at (DecimalDigits(v) of
// them) and returns at + digits. Never fails.
inline char *PutDigits(char *at, uint64_t v, int digits)
{
    PutDigitsBefore(at + digits, v);
    return at + digits;
}

// The magnitude of v as unsigned, the most negative value included. Never
// fails.
constexpr uint64_t DecimalMagnitude(int64_t v)
{
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Writes v in decimal, with a '-' when negative, at at, which has room for
// 20 bytes, and returns the end of what it wrote. Never fails.
inline char *PutDecimal(char *at, int64_t v)
{
    uint64_t magnitude = DecimalMagnitude(v);
    if (v < 0)
        *at++ = '-';
    return PutDigits(at, magnitude, DecimalDigits(magnitude));
}
