// The names: the arguments handed over as they are, or the list read in
// large pieces when it has bytes to give, split at each NUL, never read
// when it would make the scan wait.
#include "names.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "scanhost.h"
#include "status.h"

// The arguments, where the names are theirs.
static char **argnames;
static int argcount;
static int argnext;

// The list, where the names are its (listfd >= 0).
static int listfd = -1;
static const char *listname;
static std::vector<char> buffer;
static size_t first;     // the next name's first byte in buffer
static size_t filled;    // bytes of buffer read
static size_t searched;  // bytes from first known to hold no NUL
static bool ended;
static int failure;  // the error of the read that ended the list, or 0

static uint64_t givencount;  // names given so far
// The names kept (KeepNames), from number keptfrom: each one's bytes and
// then the NameStep it was given as, one after another in keptbytes from
// keptat, each starting at its entry of keptstarts (from keptfirst on).
// Both are compacted when their dropped part passes their live part.
static bool keeping;
static uint64_t keptfrom = 1;
static std::string keptbytes;
static std::vector<size_t> keptstarts;
static size_t keptfirst;
// The names given again, in order, before the next new one: their bytes
// and steps as keptbytes holds them, from replayat.
static std::string replay;
static size_t replayat;

void NamesFromArguments(char **names, int count)
{
    argnames = names;
    argcount = count;
    argnext = 0;
}

void NamesFromList(const char *name)
{
    listname = name;
    listfd = strcmp(name, "-") == 0 ? 0 : OpenStreamRead(name);
    if (listfd < 0)
        FatalError("cannot open '%s' for reading: %s", name, strerror(errno));
}

int NamesWaitDescriptor()
{
    return listfd;
}

// The list's next entry, as NextName says.
static NameStep NextListed(std::string &name)
{
    for (;;) {
        const void *nul = nullptr;
        if (filled > first + searched)
            nul = memchr(buffer.data() + first + searched, 0, filled - first - searched);
        if (nul) {
            size_t at = static_cast<size_t>(static_cast<const char *>(nul) - buffer.data());
            name.assign(buffer.data() + first, at - first);
            first = at + 1;
            searched = 0;
            return name.empty() ? NAME_EMPTY : NAME_GIVEN;
        }
        searched = filled - first;
        if (ended) {
            // A part of a name cut off by a failed read is no name.
            if (first == filled || failure != 0)
                return NAME_END;
            name.assign(buffer.data() + first, filled - first);
            first = filled;
            searched = 0;
            return NAME_GIVEN;
        }
        // Room for a read after the part of a name already here.
        if (first > 0) {
            memmove(buffer.data(), buffer.data() + first, filled - first);
            filled -= first;
            first = 0;
        }
        if (filled == buffer.size())
            buffer.resize(buffer.empty() ? 65536 : 2 * buffer.size());
        if (ReadWouldWait(listfd))
            return NAME_WAIT;
        int64_t got = ReadFileOnce(listfd, buffer.data() + filled, static_cast<int64_t>(buffer.size() - filled));
        // A read that fails ends the list: the maps named before it are
        // checked and written, and the scan then ends on the failure.
        if (got < 0)
            failure = errno;
        if (got <= 0)
            ended = true;
        filled += static_cast<size_t>(got > 0 ? got : 0);
    }
}

// The next name given again: its bytes up to its NUL, then its step.
static NameStep NextReplayed(std::string &name)
{
    size_t end = replay.find('\0', replayat);
    name.assign(replay, replayat, end - replayat);
    auto step = static_cast<NameStep>(replay[end + 1]);
    replayat = end + 2;
    if (replayat == replay.size()) {
        replay.clear();
        replayat = 0;
    }
    return step;
}

// The next name, as NextName gives it, before it is counted and kept.
static NameStep NextNew(std::string &name)
{
    if (replayat < replay.size())
        return NextReplayed(name);
    if (listfd >= 0)
        return NextListed(name);
    if (argnext == argcount)
        return NAME_END;
    name.assign(argnames[argnext++]);
    return NAME_GIVEN;
}

NameStep NextName(std::string &name)
{
    NameStep step = NextNew(name);
    if (step != NAME_GIVEN && step != NAME_EMPTY)
        return step;
    givencount++;
    if (keeping) {
        keptstarts.push_back(keptbytes.size());
        keptbytes += name;
        keptbytes += '\0';
        keptbytes += static_cast<char>(step);
    }
    return step;
}

uint64_t NamesGiven()
{
    return givencount;
}

void KeepNames(bool on)
{
    keeping = on;
    keptbytes.clear();
    keptstarts.clear();
    keptfirst = 0;
    keptfrom = givencount + 1;
}

void ForgetNamesBefore(uint64_t number)
{
    if (number <= keptfrom)
        return;
    size_t live = keptstarts.size() - keptfirst;
    uint64_t drop = number - keptfrom;
    if (drop >= live) {
        keptbytes.clear();
        keptstarts.clear();
        keptfirst = 0;
        keptfrom = givencount + 1;
        return;
    }
    keptfirst += static_cast<size_t>(drop);
    keptfrom = number;
    if (keptfirst > keptstarts.size() - keptfirst) {
        size_t at = keptstarts[keptfirst];
        keptbytes.erase(0, at);
        keptstarts.erase(keptstarts.begin(), keptstarts.begin() + static_cast<ptrdiff_t>(keptfirst));
        for (size_t &start : keptstarts)
            start -= at;
        keptfirst = 0;
    }
}

void GiveNamesAgain(uint64_t from)
{
    size_t at = keptbytes.size();
    if (from >= keptfrom && from - keptfrom < keptstarts.size() - keptfirst)
        at = keptstarts[keptfirst + static_cast<size_t>(from - keptfrom)];
    // Before any name given again and not yet taken (none, as the scan
    // gives names again once).
    replay = keptbytes.substr(at) + replay.substr(replayat);
    replayat = 0;
    keeping = false;
    keptbytes.clear();
    keptstarts.clear();
    keptfirst = 0;
    keptfrom = givencount + 1;
}

void EndIfNamesFailed()
{
    if (failure != 0)
        FatalError("error reading '%s': %s", listname, strerror(failure));
}
