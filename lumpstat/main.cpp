// lumpstat: prints the record counts and byte sizes of each BSP file named on
// the command line. Every argument is a file name; there are no options.
#include <cstdlib>

#include "bspfile.h"
#include "cmdlib.h"
#include "edition.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

static const char separator[] = "---------------------\n";
static const char extension[] = ".bsp";

// Each file's output (and the banner with the first) is gathered here and
// written in one write, so that runs sharing a pipe or a file never tear
// each other's reports. One file's output, error included, is under 3 KiB
// (a name is at most 1023 bytes), so it never fills the buffer and always
// fits one atomic pipe write. Static, so that no allocation can fail here.
static char output[8192];

// Ends the output of one file: a report that could not be written ends the
// run, before any later file is opened.
static void FinishFile()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        exit(1);
}

int main(int argc, char **argv)
{
    static char name[1024];

    setvbuf(stdout, output, _IOFBF, sizeof output);
#ifdef _WIN32
    // The report is the same bytes on every host: no CR before each newline.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
#if defined(__GLIBC__)
    // Keep freed file buffers of up to 32 MiB in the heap rather than
    // unmapping them, so that each later file of a run reuses pages the
    // first one already faulted in.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif

    if (argc == 1)
        Error("usage: lumpstat bspfile [bspfiles]");

    printf("%s", edition_banner);

    for (int i = 1; i < argc; i++) {
        printf("%s", separator);

        size_t length = strlen(argv[i]);
        if (!HasExtension(argv[i]))
            length += strlen(extension);
        if (length >= sizeof name)
            Error("File name too long: %i bytes with its extension, at most %i",
                  static_cast<int>(length), static_cast<int>(sizeof name - 1));
        strcpy(name, argv[i]);
        DefaultExtension(name, extension);
        printf("%s\n", name);

        LoadBSPFile(name);
        PrintBSPFileSizes();
        printf("%s", separator);
        FinishFile();
    }
    return 0;
}
