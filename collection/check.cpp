// Checking one map through the library's loaders: the full loader or the
// counting one, each failure a CmdlibError whose message is the record's.
#include "check.h"

#include <cstring>

#include "bspfile.h"
#include "cmdlib.h"
#include "contents.h"
#include "error_throws.h"
#include "escape.h"
#include "format.h"
#include "kind.h"
#include "scanhost.h"
#include "status.h"

// Each map's version is checked against requiredversion, so this is never
// consulted; the library has every program that links it define it.
extern const int32_t expectedversion = BSPVERSION;

static CheckKind checkkind = CHECK_FULL;
int32_t recordversion = -1, recordbytes = -1, recordlump = -1;
size_t recordmember = nomember;
static OutputFormat outputformat = FORMAT_REPORT;

void SetUpChecks(CheckKind check, int32_t version, OutputFormat format, bool contents)
{
    checkkind = check;
    SetUpContents(contents);
    requiredversion = version != 0 ? version : EITHER_BSPVERSION;
    outputformat = format;
    KeepFileBuffersInHeap();
}

void AppendHeader(std::string &out)
{
    if (outputformat == FORMAT_CSV)
        AppendCSVHeader(out);
}

// AppendFailure for a map in which the deep check found problems problems
// (-1 for a failure of another kind, whose record gives no count).
static void AppendCheckFailure(const char *path, size_t pathlength, const char *message,
                               size_t messagelength, const char *kind, int32_t problems,
                               std::string &record, std::string &failure)
{
    switch (outputformat) {
    case FORMAT_REPORT:
        AppendReportFailure(record, path, pathlength, message, messagelength);
        break;
    case FORMAT_JSONL:
        AppendJSONLFailure(record, path, pathlength, message, messagelength, kind, problems);
        break;
    case FORMAT_CSV:
        AppendCSVFailure(record, path, pathlength, message, messagelength, kind, problems);
        break;
    }
    failure.append(scanprefix);
    AppendQuotedName(failure, path, pathlength);
    failure.append(": ", 2);
    AppendEscapedMessage(failure, message, messagelength);
    failure.push_back('\n');
}

void AppendFailure(const char *path, size_t pathlength, const char *message,
                   size_t messagelength, const char *kind, std::string &record,
                   std::string &failure)
{
    AppendCheckFailure(path, pathlength, message, messagelength, kind, -1, record, failure);
}

// The bytes a load that failed read: the length it measured, or for a file
// too short for a header (a load that leaves no length), the length its
// message gives, as "... is N bytes, too short for a BSP header".
static int64_t FailedLoadBytes(const std::string &message, const char *kind)
{
    static const char tail[] = " bytes, too short for a BSP header";
    constexpr size_t taillength = sizeof tail - 1;
    if (strcmp(kind, "too-short") != 0 || message.size() < taillength)
        return LoadedBSPLength();
    size_t end = message.size() - taillength;
    size_t start = end;
    while (start > 0 && message[start - 1] >= '0' && message[start - 1] <= '9')
        start--;
    int64_t length = 0;
    for (size_t i = start; i < end; i++)
        length = length * 10 + (message[i] - '0');
    return length;
}

// The load of the map whose next open is set up, named path in its
// messages and records, and its record or failure.
static bool CheckLoad(const char *path, size_t pathlength, std::string &record,
                      std::string &failure, int64_t *bytes)
{
    // The last map's bytes make room for this one's.
    ReleaseLoadedBSPBytes();
    try {
        if (checkkind != CHECK_COUNT)
            LoadBSPStore(path);
        else
            ReadBSPCounts(path);
    } catch (const CmdlibError &error) {
        const char *kind = LoadFailureKind(error.message.data(), error.message.size());
        *bytes += FailedLoadBytes(error.message, kind);
        // A load leaves a length of 0 until it has read the header.
        if (LoadedBSPLength() > 0) {
            recordversion = LoadedBSPHeader().version;
            recordbytes = LoadedBSPLength();
            recordlump = FailedLump(kind, error.message.data(), error.message.size(),
                                    checkkind == CHECK_COUNT);
        }
        AppendFailure(path, pathlength, error.message.data(), error.message.size(), kind, record,
                      failure);
        recordversion = recordbytes = recordlump = -1;
        return false;
    }
    *bytes += LoadedBSPLength();
    // The deep check's count of entity blocks; -1 under another check.
    int32_t entities = -1;
    if (checkkind == CHECK_DEEP) {
        // Messages are short: a lump, two numbers and a bound.
        char message[256];
        int32_t problems = CheckBSPReferences(message, sizeof message, &entities);
        if (problems > 0) {
            recordversion = LoadedBSPHeader().version;
            recordbytes = LoadedBSPLength();
            recordlump = FailedLump("reference", message, strlen(message), false);
            AppendCheckFailure(path, pathlength, message, strlen(message), "reference", problems,
                               record, failure);
            recordversion = recordbytes = recordlump = -1;
            return false;
        }
    } else if (RecordsHaveContents()) {
        // The deep check has parsed the entity text already.
        ParseBSPEntities(nullptr, 0);
    }
    switch (outputformat) {
    case FORMAT_REPORT:
        AppendReportRecord(record, path, pathlength);
        break;
    case FORMAT_JSONL:
        AppendJSONLRecord(record, path, pathlength, entities);
        break;
    case FORMAT_CSV:
        AppendCSVRecord(record, path, pathlength, entities);
        break;
    }
    return true;
}

bool CheckMap(const WalkItem &item, std::string &record, std::string &failure, int64_t *bytes)
{
    const char *path = item.path.c_str();
    // A map the walk found is opened where the walk found it and must be
    // that very file: nothing swapped in above it redirects the read.
    if (item.identified)
        ExpectNextOpen(path, item.folder, path + item.nameoffset, item.regular, item.identity.device,
                       item.identity.inode);
    // A name the walk looked at needs no second look: its open is checked
    // on the descriptor to hold a regular file.
    else if (item.looked)
        ExpectNextOpenLooked(path);
    return CheckLoad(path, item.path.size(), record, failure, bytes);
}

bool CheckMember(const char *path, size_t pathlength, size_t memberlength, int fd,
                 std::string &record, std::string &failure, int64_t *bytes)
{
    recordmember = memberlength;
    ExpectNextOpenDescriptor(fd);
    bool passed = CheckLoad(path, pathlength, record, failure, bytes);
    recordmember = nomember;
    return passed;
}

void AppendMemberFailure(const char *path, size_t pathlength, size_t memberlength,
                         const char *message, size_t messagelength, const char *kind,
                         std::string &record, std::string &failure)
{
    recordmember = memberlength;
    AppendFailure(path, pathlength, message, messagelength, kind, record, failure);
    recordmember = nomember;
}
