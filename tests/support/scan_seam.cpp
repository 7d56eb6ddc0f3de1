// Linked into a test build of the scan (lumpstat_scan_seam), whose own check
// and close of standard output are renamed at compile time: a worker whose
// map's own name starts with "exit-N" ends with status N in its check, as a
// check that ends its process would, and so does one checking an archive
// member whose own name starts so; standard output's close fails with EIO
// where LUMPSTAT_SEAM_CLOSE_FAILS is set, as on a file system that reports
// a lost write only then; where LUMPSTAT_SEAM_COUNT names a file, each map
// checked adds a byte to it once its check is done, so that a test can count
// the maps checked while their records wait for one held before them.
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "check.h"
#include "platform.h"

bool LibraryCheckMap(const WalkItem &item, std::string &record, std::string &failure, int64_t *bytes);
bool LibraryCheckMember(const char *path, size_t pathlength, size_t memberlength, int fd,
                        std::string &record, std::string &failure, int64_t *bytes);
bool SeamCloseStandardOutput();

bool CheckMap(const WalkItem &item, std::string &record, std::string &failure, int64_t *bytes)
{
    size_t slash = item.path.rfind('/');
    const char *name = item.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (strncmp(name, "exit-", 5) == 0)
        _exit(atoi(name + 5));
    bool passed = LibraryCheckMap(item, record, failure, bytes);
    if (const char *count = getenv("LUMPSTAT_SEAM_COUNT")) {
        // One byte appended: the workers' bytes add up, whichever comes first.
        int fd = open(count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, "m", 1);
            close(fd);
        }
    }
    return passed;
}

bool CheckMember(const char *path, size_t pathlength, size_t memberlength, int fd,
                 std::string &record, std::string &failure, int64_t *bytes)
{
    std::string member(path + pathlength - memberlength, memberlength);
    size_t slash = member.rfind('/');
    const char *name = member.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (strncmp(name, "exit-", 5) == 0)
        _exit(atoi(name + 5));
    return LibraryCheckMember(path, pathlength, memberlength, fd, record, failure, bytes);
}

bool SeamCloseStandardOutput()
{
    if (getenv("LUMPSTAT_SEAM_CLOSE_FAILS")) {
        fclose(stdout);
        errno = EIO;
        return false;
    }
    return CloseStandardOutput();
}
