// The floor of a loader that reads each file whole: for each file named, it
// opens the file, measures it, reads it whole into a fresh heap buffer
// allocated as LoadFile allocates it, and frees it, and does nothing else;
// with -s it also copies the bytes into a static array the size of the lump
// store, as the full loader does. It prints nothing.
//   floor [-s] FILE...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bspfile.h"
#include "cmdlib.h"

static constexpr size_t StoreBytes()
{
    size_t total = 0;
    for (const lumpinfo_t &info : lumpinfo)
        total += static_cast<size_t>(info.capacity);
    return total;
}
static uint8_t store[StoreBytes()];

int main(int argc, char **argv)
{
    KeepFileBuffersInHeap();  // as the tool's driver does
    int first = 1;
    bool copy = argc > 1 && strcmp(argv[1], "-s") == 0;
    if (copy)
        first = 2;
    for (int i = first; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        size_t size = static_cast<size_t>(st.st_size);
        auto *buffer = static_cast<uint8_t *>(AllocFileBuffer(size + 1));
        if (!buffer || read(fd, buffer, size) != static_cast<ssize_t>(size)) {
            perror(argv[i]);
            return 1;
        }
        buffer[size] = 0;
        close(fd);
        if (copy)
            memcpy(store, buffer, size < sizeof store ? size : sizeof store);
        free(buffer);
    }
    return 0;
}
