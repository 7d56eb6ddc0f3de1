// The walk's rules, which every host's walk follows: the names it is
// given, which entries it takes and leaves out, and its failure records.
// The folders themselves are listed by the host's part, and put in the
// walk's order by walkorder.cpp.
#include "walk.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "archivemaps.h"
#include "namematch.h"
#include "names.h"
#include "walkrules.h"

static std::vector<std::string> excluded;      // patterns matched against a name
static std::vector<std::string> excludedpaths;  // and against the path below the folder named
static std::string belowroot;                   // that path, for the entry being matched
static size_t maxdepth = SIZE_MAX;
bool walkarchives;
static bool started;
static std::string given;  // the name being started on
static bool foldersdelay;  // the last step waited for the folders, not the names
static bool deferlooks;    // names are items at once, unlooked (DeferNameLooks)

// The names given while deferlooks is on that the walk looked at itself,
// each with its number, in order.
struct KeptName {
    uint64_t number;
    std::string name;
    NameStep step;
};
static std::deque<KeptName> keptnames;

bool DeferNameLooks()
{
    // A name the walk looks at itself may be a folder, walked here while
    // names before it are still unlooked: under --archives every archive's
    // name is one, so the walk looks at each name itself.
    deferlooks = !walkarchives;
    keptnames.clear();
    return deferlooks;
}

void ForgetNamesBefore(uint64_t number)
{
    while (!keptnames.empty() && keptnames.front().number < number)
        keptnames.pop_front();
}

void GiveNamesAgain(uint64_t from, const std::vector<UnlookedName> &unlooked)
{
    ForgetNamesBefore(from);
    size_t next = 0;
    for (const KeptName &name : keptnames) {
        for (; next < unlooked.size() && unlooked[next].number < name.number; next++)
            GiveNameAgain(*unlooked[next].name, NAME_GIVEN);
        GiveNameAgain(name.name, name.step);
    }
    for (; next < unlooked.size(); next++)
        GiveNameAgain(*unlooked[next].name, NAME_GIVEN);
    deferlooks = false;
    keptnames.clear();
}

// Keeps the name just given, numbered NamesGiven(), which the walk looks
// at itself while it defers the others' looks (an empty one: they are few).
// Out of the walk's path for each map, so that what is inlined there stays.
[[gnu::cold]] static void KeepName(NameStep step)
{
    keptnames.push_back({NamesGiven(), given, step});
}

void ExcludeFromWalk(const char *pattern)
{
    // A '/' at the end says nothing more (every entry a pattern leaves out
    // is left out whole); one anywhere else makes it a path pattern.
    std::string kept = pattern;
    while (kept.size() > 1 && kept.back() == '/')
        kept.pop_back();
    if (kept.find('/') == std::string::npos)
        excluded.push_back(kept);
    else
        excludedpaths.push_back(kept);
}

void LimitWalkDepth(size_t levels)
{
    maxdepth = levels;
}

void ReadArchivesInWalk()
{
    walkarchives = true;
}

bool WithinDepth(size_t level)
{
    return level <= maxdepth;
}

bool Excluding()
{
    return !excluded.empty() || !excludedpaths.empty();
}

bool Excluded(const std::string &prefix, size_t rootlength, const char *name)
{
    for (const std::string &pattern : excluded)
        if (NameMatches(pattern.c_str(), name))
            return true;
    if (excludedpaths.empty())
        return false;
    belowroot.assign(prefix, rootlength);
    belowroot += name;
    for (const std::string &pattern : excludedpaths)
        if (PathMatches(pattern.c_str(), belowroot.c_str()))
            return true;
    return false;
}

bool WalkLeavesOut(const char *name, const char *below, size_t level)
{
    if (!WithinDepth(level))
        return true;
    for (const std::string &pattern : excluded)
        if (NameMatches(pattern.c_str(), name))
            return true;
    for (const std::string &pattern : excludedpaths)
        if (PathMatches(pattern.c_str(), below))
            return true;
    return false;
}

void Fail(WalkItem &item, const char *path, size_t length, const char *what, const char *reason,
          const char *kind)
{
    item.failed = true;
    item.kind = kind;
    item.path.assign(path, length);
    item.error = what;
    item.error += ' ';
    item.error.append(path, length);
    item.error += ": ";
    item.error += reason;
}

void NotRegular(WalkItem &item)
{
    item.failed = true;
    item.kind = "not-regular";
    item.error = "LoadFile: " + item.path + " is not a regular file";
}

WalkStep NextWalkItem(WalkItem &item)
{
    if (!started) {
        StartHostWalk();
        started = true;
    }
    for (;;) {
        item.identified = false;
        item.regular = false;
        item.looked = false;
        item.unlooked = false;
        item.folder = -1;
        item.nameoffset = 0;
        item.archive = false;
        item.level = 0;
        item.rootlength = 0;
        foldersdelay = false;
        switch (NextFromFolders(item)) {
        case FOLDERS_ITEM:
            return WALK_ITEM;
        case FOLDERS_WAIT:
            foldersdelay = true;
            return WALK_WAIT;
        case FOLDERS_NONE:
            break;
        }
        NameStep step = NextName(given);
        if (deferlooks && (step == NAME_GIVEN || step == NAME_EMPTY)) {
            if (step == NAME_GIVEN && !given.empty()) {
                item.failed = false;
                item.unlooked = true;
                item.path = given;
                MarkArchive(item, 0, 0);
                return WALK_ITEM;
            }
            KeepName(step);
        }
        switch (step) {
        case NAME_GIVEN:
            if (StartName(given, item))
                return WALK_ITEM;
            break;
        case NAME_EMPTY:
            item.failed = true;
            item.kind = "name";
            item.path.clear();
            item.error = "invalid zero-length file name";
            return WALK_ITEM;
        case NAME_WAIT:
            return WALK_WAIT;
        case NAME_END:
            return WALK_END;
        }
    }
}

int WalkWaitDescriptor()
{
    return foldersdelay ? HostWaitDescriptor() : NamesWaitDescriptor();
}

void EndIfListFailed()
{
    EndIfNamesFailed();
}
