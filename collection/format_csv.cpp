// The csv format: a header row, then one record per map, every field the
// bytes as they are (quoted when it must be) and CRLF after each record.
// A column added to the format goes after the last one, so that every
// column keeps its position for the scripts that read them by number.
#include <cstring>

#include "bspfile.h"
#include "contents.h"
#include "decimal.h"
#include "escape.h"
#include "format.h"

void AppendCSVHeader(std::string &out)
{
    out.append("path,version,bytes");
    for (const ReportLine &line : reportlines) {
        const char *name = lumpinfo[line.lump].name;
        if (line.counted) {
            out.push_back(',');
            out.append(name);
            out.append("_count");
        }
        out.push_back(',');
        out.append(name);
        out.append("_size");
    }
    out.append(",error,models_count,models_size,kind,path_hex,error_hex,entities,problems,member,"
               "member_hex,xxh128,title,lump\r\n");
}

// Appends ',' and the field's bytes in hex where they are not valid UTF-8,
// else ',' alone.
static void AppendHexField(std::string &out, const char *s, size_t n)
{
    out.push_back(',');
    if (!ValidUTF8(s, n))
        AppendHex(out, s, n);
}

// The path of the record's archive or map: an archive member's record
// (recordmember) gives its archive's.
static size_t PathLength(size_t pathlength)
{
    return recordmember == nomember ? pathlength : pathlength - recordmember - 1;
}

// Appends the member and member_hex fields after the record's last:
// empty for a loose map.
static void AppendMemberFields(std::string &out, const char *path, size_t pathlength)
{
    out.push_back(',');
    if (recordmember == nomember) {
        out.push_back(',');
        return;
    }
    const char *member = path + pathlength - recordmember;
    AppendCSVField(out, member, recordmember);
    AppendHexField(out, member, recordmember);
}

void AppendCSVRecord(std::string &out, const char *path, size_t fullpathlength, int32_t entities)
{
    size_t pathlength = PathLength(fullpathlength);
    AppendCSVField(out, path, pathlength);
    // The rest up to path_hex is numbers: written straight into a buffer
    // that holds them all.
    char fields[1024];
    char *at = fields;
    *at++ = ',';
    at = PutDecimal(at, LoadedBSPHeader().version);
    *at++ = ',';
    at = PutDecimal(at, LoadedBSPLength());
    for (const ReportLine &line : reportlines) {
        if (line.counted) {
            *at++ = ',';
            at = PutDecimal(at, ReportLineCount(line.lump));
        }
        *at++ = ',';
        at = PutDecimal(at, ReportLineSize(line.lump));
    }
    // An empty error, the models lump, an empty kind.
    memcpy(at, ",,", 2);
    at += 2;
    at = PutDecimal(at, ReportLineCount(LUMP_MODELS));
    *at++ = ',';
    at = PutDecimal(at, ReportLineSize(LUMP_MODELS));
    *at++ = ',';
    out.append(fields, static_cast<size_t>(at - fields));
    AppendHexField(out, path, pathlength);
    // An empty error_hex, the deep check's entity count (or nothing) and no
    // problems.
    out.push_back(',');
    out.push_back(',');
    if (entities >= 0) {
        char number[16];
        out.append(number, static_cast<size_t>(PutDecimal(number, entities) - number));
    }
    // No problems, the member fields, the contents (or empty xxh128 and
    // title) and no lump.
    out.push_back(',');
    AppendMemberFields(out, path, fullpathlength);
    if (RecordsHaveContents())
        AppendCSVContents(out);
    else
        out.append(",,", 2);
    out.append(",\r\n", 3);
}

// The fields between path and error: version, bytes, and each report
// line's count and size.
static constexpr int FieldsBeforeError()
{
    int fields = 2;
    for (const ReportLine &line : reportlines)
        fields += line.counted ? 2 : 1;
    return fields;
}

void AppendCSVFailure(std::string &out, const char *path, size_t fullpathlength, const char *message,
                      size_t messagelength, const char *kind, int32_t problems)
{
    size_t pathlength = PathLength(fullpathlength);
    // Version and bytes where they are known, every other field before
    // error empty.
    static const char empty[] = ",,,,,,,,,,,,,,,,,,,,,,,,,,,,";
    static_assert(sizeof empty - 1 == FieldsBeforeError() + 1);
    AppendCSVField(out, path, pathlength);
    if (recordbytes >= 0) {
        char numbers[32];
        char *at = numbers;
        *at++ = ',';
        at = PutDecimal(at, recordversion);
        *at++ = ',';
        at = PutDecimal(at, recordbytes);
        out.append(numbers, static_cast<size_t>(at - numbers));
        out.append(empty, sizeof empty - 3);
    } else {
        out.append(empty, sizeof empty - 1);
    }
    AppendCSVField(out, message, messagelength);
    out.append(",,,", 3);  // models_count and models_size empty
    out.append(kind);
    AppendHexField(out, path, pathlength);
    AppendHexField(out, message, messagelength);
    // No entity count, and the deep check's problems (or nothing).
    out.append(",,", 2);
    if (problems >= 0) {
        char number[16];
        out.append(number, static_cast<size_t>(PutDecimal(number, problems) - number));
    }
    // The member fields, empty xxh128 and title, and the lump.
    AppendMemberFields(out, path, fullpathlength);
    out.append(",,,", 3);
    if (recordlump >= 0)
        out.append(lumpinfo[recordlump].name);
    out.append("\r\n", 2);
}
