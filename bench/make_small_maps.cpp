// Writes N maps of 128 bytes (a header and a 4-byte entdata lump) into a
// folder, 1000 to a subfolder, so that the largest folder's listing is the
// same however many maps there are:
//   make_small_maps FOLDER N [BYTES]
// BYTES (at least 128) makes each map that long, the rest lightdata.
// FOLDER/NNNN/NNN.bsp; prints nothing and exits 1 on the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/bspfixture.h"

int main(int argc, char **argv)
{
    const long bytes = argc == 4 ? strtol(argv[3], nullptr, 10) : 128;
    if ((argc != 3 && argc != 4) || bytes < 128 || bytes > (1 << 30)) {
        fprintf(stderr, "usage: make_small_maps FOLDER N [BYTES]\n");
        return 1;
    }
    const std::string folder = argv[1];
    const long n = strtol(argv[2], nullptr, 10);
    MapCounts counts;
    counts.entdata = 4;
    counts.lightdata = static_cast<int32_t>(bytes - 128);
    const Bytes map = MapWithCounts(counts).Build();
    char name[64];
    for (long i = 0; i < n; i++) {
        if (i % 1000 == 0) {
            snprintf(name, sizeof name, "/%04ld", i / 1000);
            if (mkdir((folder + name).c_str(), 0755) != 0 && errno != EEXIST) {
                perror((folder + name).c_str());
                return 1;
            }
        }
        snprintf(name, sizeof name, "/%04ld/%03ld.bsp", i / 1000, i % 1000);
        int fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, map.data(), map.size()) != static_cast<ssize_t>(map.size()) || close(fd) != 0) {
            perror((folder + name).c_str());
            return 1;
        }
    }
    return 0;
}
