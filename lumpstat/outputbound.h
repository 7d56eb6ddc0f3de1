// The most one file's output can take, derived from every format the
// editions print for a file: each number at its widest, each name at its
// length, the system's reason at its longest. A new message, or a wider
// field, is a row here and moves the bound by itself; a test checks that
// every message the editions' sources print is a row.
#pragma once

#include <array>
#include <cstddef>

#include "bspfile.h"
#include "cmdlib.h"

// Where a format stands in one file's output: the lines every file has,
// then at most one warning, then either the report and its closing line or
// one error message (after the error banner, with a newline).
enum FormatRole { FILELINE, WARNING, REPORT, ERRORMESSAGE };

struct PrintedFormat {
    FormatRole role;
    const char *format;
    // What each %s stands for, in order: N the file's name, W a word of the
    // program's own (a lump's name, a loader's name), R the system's reason.
    const char *strings;
};

constexpr PrintedFormat printedformats[] = {
    {FILELINE, reportseparator, ""},
    {FILELINE, "%s\n", "N"},
    {WARNING, "Warning: %s is version %i, not %i\n", "N"},
    {REPORT,
     "%5i planes       %6i\n"
     "%5i vertexes     %6i\n"
     "%5i nodes        %6i\n"
     "%5i texinfo      %6i\n"
     "%5i faces        %6i\n"
     "%5i clipnodes    %6i\n"
     "%5i leafs        %6i\n"
     "%5i marksurfaces %6i\n"
     "%5i surfedges    %6i\n"
     "%5i edges        %6i\n"
     "%5i textures     %6i\n"
     "      lightdata    %6i\n"
     "      visdata      %6i\n"
     "      entdata      %6i\n",
     ""},
    {REPORT, reportseparator, ""},
    // The driver's.
    {ERRORMESSAGE, "usage: lumpstat bspfile [bspfiles]", ""},
    {ERRORMESSAGE, "File name too long: %i bytes with its extension, at most %i", ""},
    {ERRORMESSAGE, "Out of memory for the command line", ""},  // only on Windows
    // The tool library's.
    {ERRORMESSAGE, "Error opening %s: %s", "NR"},
    {ERRORMESSAGE, "Error opening %s: changed during the scan", "N"},  // only a walk's maps
    {ERRORMESSAGE, "File read failure", ""},
    {ERRORMESSAGE, "filelength: file length cannot be measured", ""},
    {ERRORMESSAGE, "LoadFile: %s is not a regular file", "N"},
    {ERRORMESSAGE, "LoadFile: %s is too large (%llu bytes, at most %i)", "N"},
    {ERRORMESSAGE, "LoadFile: Couldn't malloc %i bytes", ""},
    // The BSP module's.
    {ERRORMESSAGE, "LoadBSPFile: %s is %i bytes, too short for a BSP header", "N"},
    {ERRORMESSAGE, "%s is version %i, not 28 or 29", "N"},
    {ERRORMESSAGE, "%s is version %i, not %i", "N"},
    {ERRORMESSAGE, "%s: textures lump of %s is too short for its texture count", "WN"},
    {ERRORMESSAGE, "GetLumpSize: odd lump size", ""},
    {ERRORMESSAGE, "LoadBSPFile: textures lump of %s lies outside the file", "N"},
    {ERRORMESSAGE, "LoadBSPFile: odd lump size", ""},
    {ERRORMESSAGE, "LoadBSPFile: %s lump of %s has a negative length (%i)", "WN"},
    {ERRORMESSAGE, "LoadBSPFile: %s lump of %s lies outside the file", "WN"},
    {ERRORMESSAGE, "LoadBSPFile: %s lump of %s is too large (%i bytes, at most %i)", "WN"},
    {ERRORMESSAGE, "%s: texture directory of %s lists %i textures, more than its lump holds", "WN"},
    {ERRORMESSAGE, "File write failure", ""},
};

// The longest text the C library gives for a system error (glibc's longest
// is 49 bytes); a test checks it against every error number of the host.
constexpr size_t reasonbound = 64;

// The longest word of the program's own that a message names: a lump's
// name, or the loader's ("LoadBSPFile", "SwapBSPFile").
constexpr size_t WordBound()
{
    size_t longest = sizeof "LoadBSPFile" - 1;
    for (const lumpinfo_t &info : lumpinfo) {
        size_t length = 0;
        while (info.name[length])
            length++;
        longest = length > longest ? length : longest;
    }
    return longest;
}

// A format's widest output: fixed bytes, plus the name's length as many
// times as it is named.
struct FormatWidth {
    FormatRole role;
    size_t fixed;
    size_t names;
};

// Scans a printf format for the conversions the messages use: %s, %i and
// %llu with an optional width, and %%. Anything else stops the build, as
// does a %s with no letter for it in strings.
constexpr FormatWidth WidthOf(const PrintedFormat &f)
{
    FormatWidth w = {f.role, 0, 0};
    size_t string = 0;
    for (const char *p = f.format; *p; p++) {
        if (*p != '%') {
            w.fixed++;
            continue;
        }
        p++;
        size_t width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + static_cast<size_t>(*p++ - '0');
        size_t widest;
        if (*p == '%') {
            widest = 1;
        } else if (*p == 'i' || *p == 'd') {
            widest = 11;  // -2147483648
        } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'u') {
            widest = 20;  // 18446744073709551615
            p += 2;
        } else if (*p == 's') {
            char kind = f.strings[string];
            if (kind == 'N') {
                w.names++;
                widest = 0;
            } else if (kind == 'W') {
                widest = WordBound();
            } else if (kind == 'R') {
                widest = reasonbound;
            } else {
                throw "a %s with no letter in strings";
            }
            string++;
        } else {
            throw "a conversion the bound does not know";
        }
        w.fixed += widest > width ? widest : width;
    }
    if (f.strings[string] != '\0')
        throw "more letters in strings than %s in the format";
    return w;
}

constexpr auto formatwidths = [] {
    std::array<FormatWidth, std::size(printedformats)> widths{};
    for (size_t i = 0; i < widths.size(); i++)
        widths[i] = WidthOf(printedformats[i]);
    return widths;
}();

// The most one file's output takes for a name of namelength bytes: its
// lines, the widest warning, and the wider of its report and the error
// banner with the longest message and its newline.
constexpr size_t OutputBound(size_t namelength)
{
    size_t lines = 0, warning = 0, report = 0, message = 0;
    for (const FormatWidth &w : formatwidths) {
        size_t width = w.fixed + w.names * namelength;
        switch (w.role) {
        case FILELINE: lines += width; break;
        case WARNING: warning = width > warning ? width : warning; break;
        case REPORT: report += width; break;
        case ERRORMESSAGE: message = width > message ? width : message; break;
        }
    }
    size_t error = sizeof errorbanner - 1 + message + 1;
    return lines + warning + (report > error ? report : error);
}
