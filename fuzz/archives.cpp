// Archive bytes read as the scan reads an archive under --archives: any
// input gives records and at most one failure of the archive's own, never a
// crash, a read outside a buffer or a member inflated past its bound.
#include <cstring>
#include <string>

#include "archivemaps.h"
#include "check.h"
#include "contents.h"
#include "format.h"
#include "fuzz_support.h"

// No --exclude or --max-depth here: every member's name is kept.
bool WalkLeavesOut(const char *, const char *, size_t)
{
    return false;
}

namespace {

struct Seen {
    size_t records = 0;
};

// Each member's record is whole: a record, and a failure line exactly when
// it failed.
void Member(void *context, const std::string &record, const std::string &failure, bool failed, int64_t bytes)
{
    static_cast<Seen *>(context)->records++;
    if (record.empty() || record.front() != '{' || record.back() != '\n')
        FuzzFailure("a member's record is not one JSON line");
    if (failed != !failure.empty())
        FuzzFailure("a member's failure line does not match its record");
    if (bytes < 0 || bytes > INT32_MAX)
        FuzzFailure("a member read more bytes than a map may hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool set = false;
    if (!set) {
        SilenceStdout();
        SetUpChecks(CHECK_DEEP, 0, FORMAT_JSONL, ContentsBuilt());
        set = true;
    }
    WalkItem item = {};
    item.path = ScratchFile(data, size, ".zip");
    item.folder = -1;
    item.archive = true;
    Seen seen;
    std::string record, failure;
    bool whole = CheckArchive(item, Member, &seen, record, failure);
    if (whole != record.empty() || whole != failure.empty())
        FuzzFailure("the archive's own failure does not match what it returned");
    if (!whole && record.find("\"kind\":") == std::string::npos)
        FuzzFailure("the archive's failure has no kind");
    return 0;
}
