// lumpstat-scan: checks every map named or found in the folders named, goes on
// after each failure and writes a record per map. Here: options, then the run.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <getopt.h>

#include "archivemaps.h"
#include "check.h"
#include "contents.h"
#include "format.h"
#include "names.h"
#include "output.h"
#include "scanhost.h"
#include "pool.h"
#include "status.h"
#include "walk.h"

static const char usage[] =
    "Usage: lumpstat-scan [OPTION]... [PATH]...\n"
    "  or:  lumpstat-scan [OPTION]... --files0-from=F\n"
    "Check each BSP map (versions 28 and 29) named, or found in the folders named,\n"
    "and write one record per map. Folders are walked in sorted order; in them,\n"
    "every file named *.bsp (in any letter case) is a map. With no PATH and no\n"
    "list of names (--files0-from), the folder walked is the current one, its\n"
    "maps named ./NAME as find . names them.\n"
    "\n"
    "  -f, --format=FORMAT   report (the default: the editions' report of each map),\n"
    "                        jsonl (one JSON object per line) or csv (with a header)\n"
    "  -c, --check=CHECK     full (the default: load every lump, as lumpstat does),\n"
    "                        count (read the lump directory, as lumpstat-1.0 does)\n"
    "                        or deep (load every lump, then check every reference)\n"
    "      --expect=VERSION  fail every map whose version is not VERSION (28 or 29)\n"
    "      --contents        add each map's content hash, title, entity classes and\n"
    "                        texture names to its jsonl record (hash and title in\n"
    "                        csv); with --check=full or deep\n"
    "  -j, --jobs=N          check with N worker processes (default: one per CPU\n"
    "                        this process may use)\n"
    "      --files0-from=F   read the names of maps and folders, each ended by a\n"
    "                        NUL, from F (standard input when F is -)\n"
    "      --exclude=GLOB    leave out of the walks each file and folder whose own\n"
    "                        name matches GLOB, or, for a GLOB with a '/', whose\n"
    "                        path below the folder named does ('**' for any number\n"
    "                        of folders); repeatable\n"
    "      --max-depth=N     walk at most N levels below each folder named\n"
    "                        (--max-depth=1 is this folder only, 0 walks nothing)\n"
    "      --archives        read zip, 7z and tar archives (.zip, .7z, .tar, .tar.gz,\n"
    "                        .tgz, .tar.bz2, .tar.xz, .tar.zst) named or found, and\n"
    "                        check each member named *.bsp as a map\n"
    "  -q, --quiet           no progress line or summary on a terminal\n"
    "      --summary         write the totals line on standard error at the end,\n"
    "                        whatever standard error is (also with --quiet)\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Each failed map is also a line on standard error. Exit status: 0 when every\n"
    "map was reported, 1 when some map failed, 2 for a usage error, a list that\n"
    "cannot be read or output that cannot be written.\n";

[[noreturn]] static void UsageError(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

static void UsageError(const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above (a false alarm of the analyzer)
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    FatalError("%s\nTry 'lumpstat-scan --help' for more information.", message);
}

// A value the option does not take: the message names what it takes.
[[noreturn]] static void BadValue(const char *value, const char *option, const char *accepted)
{
    UsageError("invalid value '%s' for %s: %s", value, option, accepted);
}

// Decimal digits only; any larger number than a walk can reach is as good.
static size_t ParseDepth(const char *value)
{
    const char *accepted = "a number of levels, 0 or more";
    size_t depth = 0;
    for (const char *c = value; *c; c++) {
        if (*c < '0' || *c > '9')
            BadValue(value, "--max-depth", accepted);
        depth = depth < 100000000 ? depth * 10 + static_cast<size_t>(*c - '0') : depth;
    }
    if (*value == 0)
        BadValue(value, "--max-depth", accepted);
    return depth;
}

// The words an option's value may be, each with the value it stands for.
struct Word {
    const char *word;
    int value;
};

constexpr Word formatwords[] = {
    {"report", FORMAT_REPORT},
    {"jsonl", FORMAT_JSONL},
    {"csv", FORMAT_CSV},
};
constexpr Word checkwords[] = {
    {"full", CHECK_FULL},
    {"count", CHECK_COUNT},
    {"deep", CHECK_DEEP},
};
constexpr Word expectwords[] = {
    {"28", 28},
    {"29", 29},
};

// The value of the word given for option, from its table of words; any
// other word is a usage error whose message lists the table's words
// ("report, jsonl or csv").
template <size_t N>
static int ParseWord(const char *given, const char *option, const Word (&words)[N])
{
    for (const Word &w : words)
        if (strcmp(given, w.word) == 0)
            return w.value;
    std::string accepted;
    for (size_t i = 0; i < N; i++) {
        if (i > 0)
            accepted += i + 1 == N ? " or " : ", ";
        accepted += words[i].word;
    }
    BadValue(given, option, accepted.c_str());
}

static int ParseJobs(const char *value)
{
    // Decimal digits only, 1 to 1024.
    const char *accepted = "a number from 1 to 1024";
    long jobs = 0;
    if (*value == 0)
        BadValue(value, "--jobs", accepted);
    for (const char *c = value; *c; c++) {
        if (*c < '0' || *c > '9')
            BadValue(value, "--jobs", accepted);
        jobs = jobs * 10 + (*c - '0');
        if (jobs > 1024)
            BadValue(value, "--jobs", accepted);
    }
    if (jobs < 1)
        BadValue(value, "--jobs", accepted);
    return static_cast<int>(jobs);
}

// The message for a long option getopt_long refused as unknown: one that is
// the prefix of two or more options is ambiguous, and names them all.
[[noreturn]] static void RefuseLongOption(const char *given, const option *options)
{
    size_t length = strcspn(given + 2, "=");
    std::string candidates;
    int count = 0;
    for (const option *o = options; o->name; o++)
        if (strncmp(o->name, given + 2, length) == 0) {
            candidates += count++ > 0 ? " '--" : "'--";
            candidates += o->name;
            candidates += '\'';
        }
    if (count > 1)
        UsageError("option '%s' is ambiguous; possibilities: %s", given, candidates.c_str());
    UsageError("unrecognized option '%s'", given);
}

// The status after --help or --version: 0, or 2 with its line on standard
// error when the text could not be written.
static int FinishInfo()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        FatalError("write error: %s", strerror(errno));
    return SCAN_REPORTED;
}

// The whole run: options, then the scan; returns the exit status.
static int Scan(int argc, char **argv)
{
    enum { OPT_EXPECT = 256, OPT_FILES0, OPT_EXCLUDE, OPT_MAXDEPTH, OPT_SUMMARY, OPT_ARCHIVES, OPT_CONTENTS };
    static const option longoptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"check", required_argument, nullptr, 'c'},
        {"expect", required_argument, nullptr, OPT_EXPECT},
        {"contents", no_argument, nullptr, OPT_CONTENTS},
        {"jobs", required_argument, nullptr, 'j'},
        {"files0-from", required_argument, nullptr, OPT_FILES0},
        {"exclude", required_argument, nullptr, OPT_EXCLUDE},
        {"max-depth", required_argument, nullptr, OPT_MAXDEPTH},
        {"quiet", no_argument, nullptr, 'q'},
        {"summary", no_argument, nullptr, OPT_SUMMARY},
        {"archives", no_argument, nullptr, OPT_ARCHIVES},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Standard output and error carry their bytes as they are (no CR before
    // each newline where the C runtime would add one).
    PrepareStandardDescriptors();
#ifdef _WIN32
    // Each name as given, in UTF-8, and a console that shows UTF-8 while
    // the scan writes (platform.h).
    if (!UseUTF8(&argc, &argv))
        FatalError("out of memory for the command line");
#endif
    OutputFormat format = FORMAT_REPORT;
    CheckKind check = CHECK_FULL;
    int32_t version = 0;
    int cpus = UsableProcessors();
    int jobs = cpus < 1024 ? cpus : 1024;
    const char *files0 = nullptr;
    bool quiet = false;
    bool summary = false;
    bool contents = false;

    opterr = 0;  // its messages would name the program by argv[0]
    int option;
    while ((option = getopt_long(argc, argv, ":f:c:j:qhV", longoptions, nullptr)) != -1) {
        switch (option) {
        case 'f':
            format = static_cast<OutputFormat>(ParseWord(optarg, "--format", formatwords));
            break;
        case 'c':
            check = static_cast<CheckKind>(ParseWord(optarg, "--check", checkwords));
            break;
        case OPT_EXPECT:
            version = ParseWord(optarg, "--expect", expectwords);
            break;
        case 'j':
            jobs = ParseJobs(optarg);
            break;
        case OPT_FILES0:
            files0 = optarg;
            break;
        case OPT_EXCLUDE:
            ExcludeFromWalk(optarg);
            break;
        case OPT_MAXDEPTH:
            LimitWalkDepth(ParseDepth(optarg));
            break;
        case 'q':
            quiet = true;
            break;
        case OPT_SUMMARY:
            summary = true;
            break;
        case OPT_CONTENTS:
            contents = true;
            break;
        case OPT_ARCHIVES:
            if (!ArchivesBuiltIn())
                FatalError("this build reads no archives");
            ReadArchivesInWalk();
            break;
        case 'h':
            fputs(usage, stdout);
            return FinishInfo();
        case 'V':
            // The features this build has, each + or - as it has it or not.
            printf("lumpstat-scan %s\nfeatures: %carchives %ccontents\n", LUMPSTAT_VERSION,
                   ArchivesBuiltIn() ? '+' : '-', ContentsBuilt() ? '+' : '-');
            return FinishInfo();
        case ':':
            // Some hosts' getopt_long take a long option without a value
            // that was given one for a missing argument.
            if (strncmp(argv[optind - 1], "--", 2) == 0 && strchr(argv[optind - 1], '='))
                UsageError("option '%.*s' doesn't allow an argument",
                           static_cast<int>(strcspn(argv[optind - 1], "=")), argv[optind - 1]);
            if (strncmp(argv[optind - 1], "--", 2) == 0)
                UsageError("option '%s' requires an argument", argv[optind - 1]);
            UsageError("option requires an argument -- '%c'", optopt);
        default:
            // An unknown long option leaves optopt 0; a long option without
            // a value that was given one leaves its own letter.
            if (optopt == 0)
                RefuseLongOption(argv[optind - 1], longoptions);
            if (optopt == OPT_SUMMARY || optopt == OPT_ARCHIVES || optopt == OPT_CONTENTS || strchr("qhV", optopt))
                UsageError("option '%.*s' doesn't allow an argument",
                           static_cast<int>(strcspn(argv[optind - 1], "=")), argv[optind - 1]);
            UsageError("invalid option -- '%c'", optopt);
        }
    }
    if (files0 && optind < argc)
        UsageError("file names given both on the command line and with --files0-from");
    // The contents are read from the store, which the counting check never fills.
    if (contents && check == CHECK_COUNT)
        UsageError("option '--contents' needs --check=full or --check=deep");
    if (contents && !ContentsBuilt())
        UsageError("option '--contents' is not in this build (it needs xxHash)");
    // No name at all walks the current folder, as find . does.
    static char here[] = ".";
    static char *herename[] = {here};

    // Output past a file-size limit is output that cannot be written, as a
    // full disk is: status 2 with its message, not a signal.
    FileSizeLimitFailsWrites();
    SetUpChecks(check, version, format, contents);
    // Names shown on a terminal cannot send it a control; to a pipe or a
    // file they are their bytes, as the editions write them.
    EscapeReportNames(format == FORMAT_REPORT && DescriptorIsTerminal(1));
    StartOutput(DescriptorIsTerminal(2) && !quiet, summary || (DescriptorIsTerminal(2) && !quiet));
    if (files0)
        NamesFromList(files0);
    else if (optind == argc)
        NamesFromArguments(herename, 1);
    else
        NamesFromArguments(argv + optind, argc - optind);

    std::string head;
    AppendHeader(head);
    EmitHeader(head);
    return RunScan(jobs) ? SCAN_FAILED : SCAN_REPORTED;
}

int main(int argc, char **argv)
{
    // Memory the system refuses the scan ends it as other trouble does:
    // the records finished go out first, then the message, status 2.
    try {
        return Scan(argc, argv);
    } catch (const std::bad_alloc &) {
        WriteFinishedRecords();
        FatalError("memory exhausted");
    }
}
