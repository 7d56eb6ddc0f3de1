// The names: the arguments handed over as they are, or the list read in
// large pieces when it has bytes to give, split at each NUL, never read
// when it would make the scan wait.
#include "names.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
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
// The names given again, in order, before the next new one.
struct Replayed {
    std::string name;
    NameStep step;
};
static std::deque<Replayed> replay;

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

// The next name, as NextName gives it, before it is counted.
static NameStep NextNew(std::string &name)
{
    if (!replay.empty()) {
        name.swap(replay.front().name);
        NameStep step = replay.front().step;
        replay.pop_front();
        return step;
    }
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
    if (step == NAME_GIVEN || step == NAME_EMPTY)
        givencount++;
    return step;
}

uint64_t NamesGiven()
{
    return givencount;
}

void GiveNameAgain(const std::string &name, NameStep step)
{
    replay.push_back({name, step});
}

void EndIfNamesFailed()
{
    if (failure != 0)
        FatalError("error reading '%s': %s", listname, strerror(failure));
}
