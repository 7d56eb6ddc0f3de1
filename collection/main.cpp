// lumpstat-scan: checks every map named or found in the folders named, goes on
// after each failure and writes a record per map. Here: options, then the run.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "check.h"
#include "output.h"
#include "pool.h"
#include "walk.h"

static const char usage[] =
    "Usage: lumpstat-scan [OPTION]... PATH...\n"
    "  or:  lumpstat-scan [OPTION]... --files0-from=F\n"
    "Check each BSP map (versions 28 and 29) named, or found in the folders named,\n"
    "and write one record per map. Folders are walked in sorted order; in them,\n"
    "every file named *.bsp (in any letter case) is a map.\n"
    "\n"
    "  -f, --format=FORMAT   report (the default: the editions' report of each map),\n"
    "                        jsonl (one JSON object per line) or csv (with a header)\n"
    "  -c, --check=CHECK     full (the default: load every lump, as lumpstat does),\n"
    "                        count (read the lump directory, as lumpstat-1.0 does)\n"
    "                        or deep (load every lump, then check every reference)\n"
    "      --expect=VERSION  fail every map whose version is not VERSION (28 or 29)\n"
    "  -j, --jobs=N          check with N worker processes (default: one per core)\n"
    "      --files0-from=F   read the names of maps and folders, each ended by a\n"
    "                        NUL, from F (standard input when F is -)\n"
    "      --exclude=GLOB    leave out of the walks each file and folder whose own\n"
    "                        name matches GLOB (repeatable)\n"
    "      --max-depth=N     walk at most N levels below each folder named\n"
    "  -q, --quiet           no progress or summary on a terminal\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Each failed map is also a line on standard error. Exit status: 0 when every\n"
    "map was reported, 1 when some map failed, 2 for a usage error or output that\n"
    "cannot be written.\n";

[[noreturn]] static void UsageError(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

static void UsageError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("lumpstat-scan: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\nTry 'lumpstat-scan --help' for more information.\n", stderr);
    exit(2);
}

[[noreturn]] static void BadValue(const char *value, const char *option)
{
    UsageError("invalid argument '%s' for '%s'", value, option);
}

// Decimal digits only; any larger number than a walk can reach is as good.
static size_t ParseDepth(const char *value)
{
    size_t depth = 0;
    for (const char *c = value; *c; c++) {
        if (*c < '0' || *c > '9')
            BadValue(value, "--max-depth");
        depth = depth < 100000000 ? depth * 10 + static_cast<size_t>(*c - '0') : depth;
    }
    if (*value == 0)
        BadValue(value, "--max-depth");
    return depth;
}

static int ParseJobs(const char *value)
{
    // Decimal digits only, 1 to 1024.
    long jobs = 0;
    if (*value == 0)
        BadValue(value, "--jobs");
    for (const char *c = value; *c; c++) {
        if (*c < '0' || *c > '9')
            BadValue(value, "--jobs");
        jobs = jobs * 10 + (*c - '0');
        if (jobs > 1024)
            BadValue(value, "--jobs");
    }
    if (jobs < 1)
        BadValue(value, "--jobs");
    return static_cast<int>(jobs);
}

// Standard output and standard error carry their bytes as they are (no CR
// before each newline where the C runtime would add one). A standard
// descriptor the scan was started without stays unusable, but is held by a
// descriptor open the other way, so that no pipe or map opened later takes
// its number: a closed standard output still fails every write.
static void PrepareStandardDescriptors()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
#endif
}

// The status after --help or --version: 0, or 2 with its line on standard
// error when the text could not be written.
static int FinishInfo()
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    fprintf(stderr, "lumpstat-scan: write error: %s\n", strerror(errno));
    return 2;
}

static int DefaultJobs()
{
#if defined(_SC_NPROCESSORS_ONLN) && !defined(_WIN32)
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1)
        return 1;
    return cores > 1024 ? 1024 : static_cast<int>(cores);
#else
    return 1;
#endif
}

int main(int argc, char **argv)
{
    enum { OPT_EXPECT = 256, OPT_FILES0, OPT_EXCLUDE, OPT_MAXDEPTH };
    static const option longoptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"check", required_argument, nullptr, 'c'},
        {"expect", required_argument, nullptr, OPT_EXPECT},
        {"jobs", required_argument, nullptr, 'j'},
        {"files0-from", required_argument, nullptr, OPT_FILES0},
        {"exclude", required_argument, nullptr, OPT_EXCLUDE},
        {"max-depth", required_argument, nullptr, OPT_MAXDEPTH},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    PrepareStandardDescriptors();
    OutputFormat format = FORMAT_REPORT;
    CheckKind check = CHECK_FULL;
    int32_t version = 0;
    int jobs = DefaultJobs();
    const char *files0 = nullptr;
    bool quiet = false;

    opterr = 0;  // its messages would name the program by argv[0]
    int option;
    while ((option = getopt_long(argc, argv, ":f:c:j:qhV", longoptions, nullptr)) != -1) {
        switch (option) {
        case 'f':
            if (strcmp(optarg, "report") == 0)
                format = FORMAT_REPORT;
            else if (strcmp(optarg, "jsonl") == 0)
                format = FORMAT_JSONL;
            else if (strcmp(optarg, "csv") == 0)
                format = FORMAT_CSV;
            else
                BadValue(optarg, "--format");
            break;
        case 'c':
            if (strcmp(optarg, "full") == 0)
                check = CHECK_FULL;
            else if (strcmp(optarg, "count") == 0)
                check = CHECK_COUNT;
            else if (strcmp(optarg, "deep") == 0)
                check = CHECK_DEEP;
            else
                BadValue(optarg, "--check");
            break;
        case OPT_EXPECT:
            if (strcmp(optarg, "28") == 0)
                version = 28;
            else if (strcmp(optarg, "29") == 0)
                version = 29;
            else
                BadValue(optarg, "--expect");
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
        case 'h':
            fputs(usage, stdout);
            return FinishInfo();
        case 'V':
            printf("lumpstat-scan %s\n", LUMPSTAT_VERSION);
            return FinishInfo();
        case ':':
            if (strncmp(argv[optind - 1], "--", 2) == 0)
                UsageError("option '%s' requires an argument", argv[optind - 1]);
            UsageError("option requires an argument -- '%c'", optopt);
        default:
            // An unknown long option leaves optopt 0; a long option without
            // a value that was given one leaves its own letter.
            if (optopt == 0)
                UsageError("unrecognized option '%s'", argv[optind - 1]);
            if (strchr("qhV", optopt))
                UsageError("option '%.*s' doesn't allow an argument",
                           static_cast<int>(strcspn(argv[optind - 1], "=")), argv[optind - 1]);
            UsageError("invalid option -- '%c'", optopt);
        }
    }
    if (files0 && optind < argc)
        UsageError("file names given both on the command line and with --files0-from");
    if (!files0 && optind == argc)
        UsageError("no PATH given");

#ifdef SIGXFSZ
    // Output past a file-size limit is output that cannot be written, as a
    // full disk is: status 2 with its message, not a signal.
    signal(SIGXFSZ, SIG_IGN);
#endif
    SetUpChecks(check, version, format);
#ifdef _WIN32
    bool terminal = _isatty(2) != 0;
#else
    bool terminal = isatty(2) != 0;
#endif
    StartOutput(terminal && !quiet);
    if (files0)
        StartWalkFromList(files0);
    else
        StartWalk(argv + optind, argc - optind);

    std::string head;
    AppendHeader(head);
    EmitText(head);
    return RunScan(jobs) ? 1 : 0;
}
