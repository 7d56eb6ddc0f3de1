// lumpstat: prints the record counts and byte sizes of each BSP file named on
// the command line. Every argument is a file name; there are no options.
#include <cstdlib>

#include "bspfile.h"
#include "cmdlib.h"
#include "driver.h"
#include "edition.h"
#include "outputbound.h"
#include "platform.h"

static const char extension[] = ".bsp";

// Output is gathered here and written only in whole files: each file's
// output (and the banner with the first) lies inside one write, so that runs
// sharing a pipe or a file never tear each other's reports. Several files
// share a write while they fit in one atomic pipe write (PIPE_BUF, 4096
// bytes on Linux); static, so that no allocation can fail here.
constexpr size_t atomicwrite = 4096;
static char output[2 * atomicwrite];  // more than is ever gathered: it never fills by itself

// The argument with its default extension and the closing NUL.
static char name[1024];

// The banner goes out with the first file's output, even for the longest name.
static_assert(banner_size - 1 + OutputBound(sizeof name - 1) <= atomicwrite);

// OutputBound of every name length the name buffer holds, worked out once
// when the program is built rather than for each file.
struct OutputBounds {
    uint16_t bytes[sizeof name];
};
static constexpr OutputBounds outputbounds = [] {
    OutputBounds b = {};
    for (size_t length = 0; length < sizeof name; length++)
        b.bytes[length] = static_cast<uint16_t>(OutputBound(length));
    return b;
}();
static_assert(OutputBound(sizeof name - 1) <= UINT16_MAX);

// The last step of a run; a test build replaces it (driver.h).
bool (*closeoutput)() = CloseStandardOutput;

// Writes what is gathered. Output that could not be written ends the run,
// before any later file is opened.
static void FlushOutput()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        exit(1);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, output, _IOFBF, sizeof output);
    // Someone watching a terminal sees each file's output as soon as it is
    // done; pipes and files get the fewest writes.
    const bool eachfile = StandardOutputIsTerminal();
    // Output past a file-size limit is output that cannot be written, like
    // a full disk: the write fails and the run ends with status 1, rather
    // than the signal killing it and dumping core.
    FileSizeLimitFailsWrites();
    // The report is the same bytes on every host.
    StandardOutputAsBytes();
    KeepFileBuffersInHeap();
#ifdef _WIN32
    // Each name as given, in UTF-8, and a console that shows UTF-8 while
    // the run writes (platform.h).
    if (!UseUTF8(&argc, &argv))
        Error("Out of memory for the command line");
#endif

    if (argc == 1)
        Error("usage: lumpstat bspfile [bspfiles]");

    printf("%s", edition_banner);

    for (int i = 1; i < argc; i++) {
        size_t length = strlen(argv[i]);
        if (!HasExtension(argv[i]))
            length += strlen(extension);
        // This file's output, error included, must fit the same write as
        // what is gathered, or what is gathered goes out first. Before the
        // first file only the banner is gathered, which always fits. (A name
        // too long for the buffer only gets a short message. Where the
        // pending bytes cannot be known, as many are assumed as force a
        // write after every file.)
        size_t bound = outputbounds.bytes[length < sizeof name ? length : 0];
        if (i > 1 && StandardOutputPending(atomicwrite) + bound > atomicwrite)
            FlushOutput();

        printf("%s", reportseparator);
        if (length >= sizeof name)
            Error("File name too long: %i bytes with its extension, at most %i",
                  static_cast<int>(length), static_cast<int>(sizeof name - 1));
        strcpy(name, argv[i]);
        DefaultExtension(name, extension);
        printf("%s\n", name);

        LoadBSPFile(name);
        PrintBSPFileSizes();
        printf("%s", reportseparator);
        if (eachfile)
            FlushOutput();
    }
    FlushOutput();
    // Some file systems (NFS among them) report a lost write only when the
    // file is closed: the run has failed then too.
    return closeoutput() ? 0 : 1;
}
