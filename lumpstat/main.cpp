// lumpstat: prints the record counts and byte sizes of each BSP file named on
// the command line. Every argument is a file name; there are no options.
#include "bspfile.h"
#include "cmdlib.h"
#include "edition.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

static const char separator[] = "---------------------\n";
static const char extension[] = ".bsp";

int main(int argc, char **argv)
{
    static char name[1024];

#ifdef _WIN32
    // The report is the same bytes on every host: no CR before each newline.
    _setmode(_fileno(stdout), _O_BINARY);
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
    }

    // A report that could not be written is a failure, not a success.
    if (fflush(stdout) != 0 || ferror(stdout))
        return 1;
    return 0;
}
