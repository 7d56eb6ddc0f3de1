// A shim the end-to-end tests preload (LD_PRELOAD) into the program under
// test, to make a moment of its open or read of one file certain:
//   LUMPSTAT_SHIM_NAME  the last component of the path the shim acts on;
//   LUMPSTAT_SHIM_SWAP  a path renamed over that file just before its first
//                       open, after every look at its name (a FIFO, a link
//                       to a terminal or a device, another file);
//   LUMPSTAT_SHIM_READ  the answers, in turn, of the first reads of the
//                       descriptor that open gave, comma-separated: an error
//                       name (EIO, EAGAIN, EINTR) for a failed read, or a
//                       number of bytes to cut the read to (0: an end of
//                       file); later reads are the system's.
// and, for the walk's listings and the workers' start:
//   LUMPSTAT_SHIM_READDIR_FAILS  an entry's name: the listing's next read
//                       after it gives that entry fails with EIO;
//   LUMPSTAT_SHIM_GONE  an entry's name: the listing gives it with no type
//                       (DT_UNKNOWN) and it is removed just before it is
//                       given, as if it went between the listing and a look;
//   LUMPSTAT_SHIM_FDOPENDIR_FAILS  a folder's last component: fdopendir of
//                       a descriptor of it fails with ENOMEM;
//   LUMPSTAT_SHIM_NO_CLOSE_RANGE  set: close_range fails with ENOSYS, as on
//                       a kernel without it;
//   LUMPSTAT_SHIM_CALLS a file that holds, in decimal, how many calls of
//                       poll, read and readv the process the shim was
//                       loaded into (not the processes it forks) has made.
// Without any of them it changes nothing.
//
// Built without large-file names, so that open and open64, pread and
// pread64 are each the C library's own symbol, both replaced here.
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The descriptor the named file's first open gave, or -1.
int shimfd = -1;
bool swapped = false;
// How many of the planted answers are given.
int answered = 0;

bool IsShimName(const char *path)
{
    const char *name = getenv("LUMPSTAT_SHIM_NAME");
    if (!name || !path)
        return false;
    const char *last = strrchr(path, '/');
    return strcmp(last ? last + 1 : path, name) == 0;
}

// Before the first open of the named file: the swap, made relative to dirfd
// as the open is.
void BeforeOpen(int dirfd, const char *path)
{
    if (swapped || !IsShimName(path))
        return;
    swapped = true;
    const char *swap = getenv("LUMPSTAT_SHIM_SWAP");
    if (swap && renameat(AT_FDCWD, swap, dirfd, path) != 0)
        perror("open_shim: swap");
}

void AfterOpen(const char *path, int fd)
{
    if (fd >= 0 && shimfd < 0 && IsShimName(path))
        shimfd = fd;
}

// The next planted answer for a read of fd of count bytes: true with *result
// (and errno) set when the read is answered here, false to read on with
// *count cut to the planted length where one is given.
bool PlantedAnswer(int fd, size_t *count, ssize_t *result)
{
    const char *plan = getenv("LUMPSTAT_SHIM_READ");
    if (fd < 0 || fd != shimfd || !plan)
        return false;
    const char *at = plan;
    for (int i = 0; i < answered && at; i++) {
        at = strchr(at, ',');
        if (at)
            at++;
    }
    if (!at || !*at)
        return false;
    answered++;
    size_t length = strcspn(at, ",");
    static const struct {
        const char *name;
        int error;
    } errors[] = {{"EIO", EIO}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR}};
    for (const auto &e : errors) {
        if (length == strlen(e.name) && strncmp(at, e.name, length) == 0) {
            errno = e.error;
            *result = -1;
            return true;
        }
    }
    size_t cut = strtoul(at, nullptr, 10);
    if (cut == 0) {
        *result = 0;
        return true;
    }
    if (cut < *count)
        *count = cut;
    return false;
}

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// ---- Listings ----------------------------------------------------------------

// The listing whose next read fails: the one that gave the named entry.
DIR *failingdir = nullptr;

bool NamedBy(const char *variable, const char *name)
{
    const char *want = getenv(variable);
    return want && name && strcmp(want, name) == 0;
}

// The entry a listing is about to give: made typeless and removed where it
// is the one named to go, and the listing marked to fail next where it is
// the one named for that.
template <typename Entry>
Entry *Given(DIR *dir, Entry *entry)
{
    if (!entry)
        return entry;
    if (NamedBy("LUMPSTAT_SHIM_GONE", entry->d_name)) {
        entry->d_type = DT_UNKNOWN;
        if (unlinkat(dirfd(dir), entry->d_name, 0) != 0)
            unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR);
    }
    if (NamedBy("LUMPSTAT_SHIM_READDIR_FAILS", entry->d_name))
        failingdir = dir;
    return entry;
}

// ---- Counted calls -------------------------------------------------------------

pid_t countedprocess = getpid();
unsigned long counted = 0;

void Count()
{
    const char *file = getenv("LUMPSTAT_SHIM_CALLS");
    if (!file || getpid() != countedprocess)
        return;
    counted++;
    int fd = Next<int (*)(const char *, int, ...)>("open")(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char text[32];
    int length = snprintf(text, sizeof text, "%20lu\n", counted);
    (void)!pwrite(fd, text, static_cast<size_t>(length), 0);
    Next<int (*)(int)>("close")(fd);
}

}  // namespace

extern "C" {

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the C library's names

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    BeforeOpen(AT_FDCWD, path);
    int fd = Next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    AfterOpen(path, fd);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    BeforeOpen(AT_FDCWD, path);
    int fd = Next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
    AfterOpen(path, fd);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    BeforeOpen(dirfd, path);
    int fd = Next<int (*)(int, const char *, int, ...)>("openat")(dirfd, path, flags, mode);
    AfterOpen(path, fd);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    BeforeOpen(dirfd, path);
    int fd = Next<int (*)(int, const char *, int, ...)>("openat64")(dirfd, path, flags, mode);
    AfterOpen(path, fd);
    return fd;
}

ssize_t read(int fd, void *buffer, size_t count)
{
    Count();
    ssize_t result = 0;
    if (PlantedAnswer(fd, &count, &result))
        return result;
    return Next<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    ssize_t result = 0;
    if (PlantedAnswer(fd, &count, &result))
        return result;
    return Next<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    ssize_t result = 0;
    if (PlantedAnswer(fd, &count, &result))
        return result;
    return Next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64")(fd, buffer, count, offset);
}

ssize_t readv(int fd, const struct iovec *parts, int count)
{
    Count();
    return Next<ssize_t (*)(int, const struct iovec *, int)>("readv")(fd, parts, count);
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    Count();
    return Next<int (*)(struct pollfd *, nfds_t, int)>("poll")(fds, count, timeout);
}

struct dirent *readdir(DIR *dir)
{
    if (dir == failingdir) {
        failingdir = nullptr;
        errno = EIO;
        return nullptr;
    }
    return Given(dir, Next<struct dirent *(*)(DIR *)>("readdir")(dir));
}

struct dirent64 *readdir64(DIR *dir)
{
    if (dir == failingdir) {
        failingdir = nullptr;
        errno = EIO;
        return nullptr;
    }
    return Given(dir, Next<struct dirent64 *(*)(DIR *)>("readdir64")(dir));
}

DIR *fdopendir(int fd)
{
    const char *folder = getenv("LUMPSTAT_SHIM_FDOPENDIR_FAILS");
    if (folder) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        const char *last = strrchr(target, '/');
        if (last && strcmp(last + 1, folder) == 0) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return Next<DIR *(*)(int)>("fdopendir")(fd);
}

int close_range(unsigned int first, unsigned int last, int flags)
{
    if (getenv("LUMPSTAT_SHIM_NO_CLOSE_RANGE")) {
        errno = ENOSYS;
        return -1;
    }
    return Next<int (*)(unsigned int, unsigned int, int)>("close_range")(first, last, flags);
}

int close(int fd)
{
    if (fd == shimfd && fd >= 0)
        shimfd = -2;  // the file's descriptor is gone: no number reused later is taken for it
    return Next<int (*)(int)>("close")(fd);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)

}  // extern "C"
