// A shim the end-to-end tests preload (LD_PRELOAD) into the program under
// test, to make a moment of its open, read or write certain, and to count
// what it did:
//   LUMPSTAT_SHIM_NAME    the last component of the path the shim acts on;
//   LUMPSTAT_SHIM_AT      which open of that file (1, its first, by default)
//                         the change below comes just before: every open of
//                         the name counts, and every open of /proc/self/fd/N
//                         where N is a descriptor an open of the name gave;
//   LUMPSTAT_SHIM_SWAP    a path renamed over that file then, after every
//                         look at its name before (a FIFO, a link to a
//                         terminal or a device, another file);
//   LUMPSTAT_SHIM_CHANGE  "remove" to remove the file then, "unreadable" to
//                         take every permission from it;
//   LUMPSTAT_SHIM_READ    the answers, in turn, of the first reads of the
//                         descriptor the first open gave, comma-separated: an
//                         error name (EIO, EAGAIN, EINTR) for a failed read,
//                         or a number of bytes to cut the read to (0: an end
//                         of file, errno left as it was); later reads are the
//                         system's;
//   LUMPSTAT_SHIM_WRITE   the answers, in turn, of the first writes (write or
//                         writev) to standard output: a number of bytes to cut
//                         the write to, or -1 to leave exactly its last byte
//                         unwritten (a write of one byte takes no answer);
//   LUMPSTAT_SHIM_CLOCK   a file holding a number of milliseconds, which the
//                         monotonic clock reads as at every call, so that the
//                         test sets the time;
//   LUMPSTAT_SHIM_REPORT  a file to which each process that tried to open the
//                         name or wrote to standard output appends, as it ends,
//                         "opened N left N eagain N polls N largest N": the
//                         descriptors opens of the name gave and those still
//                         open, writes to standard output refused with EAGAIN,
//                         waits (poll, ppoll) for room on it, and the bytes of
//                         its largest write there.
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
//                       poll, ppoll, read and readv the process the shim was
//                       loaded into (not the processes it forks) has made.
// With none of them set it changes nothing.
//
// Built without large-file names, so that open and open64, pread and
// pread64 are each the C library's own symbol, both replaced here.
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The descriptor the named file's first open gave, or -1.
int shimfd = -1;
// How many opens of the named file have been made, and whether the change
// has been made.
int opens = 0;
bool changed = false;
// How many of the planted read and write answers are given.
int answered = 0;
int writesanswered = 0;

// The descriptors opens of the name gave that are still open.
constexpr int kTracked = 64;
int tracked[kTracked];
int trackedcount = 0;
int openedcount = 0;
// Writes to standard output refused with EAGAIN, and waits for room on it.
long eagains = 0, polls = 0;
size_t largestwrite = 0;
bool wrotestdout = false;

bool IsTracked(int fd)
{
    for (int i = 0; i < trackedcount; i++)
        if (tracked[i] == fd)
            return true;
    return false;
}

void Untrack(int fd)
{
    for (int i = 0; i < trackedcount; i++) {
        if (tracked[i] == fd) {
            tracked[i] = tracked[--trackedcount];
            return;
        }
    }
}

bool IsShimName(const char *path)
{
    const char *name = getenv("LUMPSTAT_SHIM_NAME");
    if (!name || !path)
        return false;
    const char *last = strrchr(path, '/');
    return strcmp(last ? last + 1 : path, name) == 0;
}

// /proc/self/fd/N for a descriptor N an open of the name gave: the same file.
bool IsReopenOfTheName(const char *path)
{
    static const char prefix[] = "/proc/self/fd/";
    if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return false;
    char *end = nullptr;
    long fd = strtol(path + sizeof prefix - 1, &end, 10);
    return end && *end == 0 && IsTracked(static_cast<int>(fd));
}

// Where the name was last opened, for a change made before a reopen of it
// through /proc.
int lastdirfd = AT_FDCWD;
char lastpath[4096];

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Before each open: the change, made relative to dirfd as the open is, just
// before the open LUMPSTAT_SHIM_AT names. Returns whether the open is one of
// the name.
bool BeforeOpen(int dirfd, const char *path)
{
    bool named = IsShimName(path);
    if (named) {
        lastdirfd = dirfd;
        snprintf(lastpath, sizeof lastpath, "%s", path);
    } else if (!IsReopenOfTheName(path)) {
        return false;
    }
    opens++;
    const char *at = getenv("LUMPSTAT_SHIM_AT");
    if (changed || opens != (at ? atoi(at) : 1))
        return true;
    changed = true;
    const char *swap = getenv("LUMPSTAT_SHIM_SWAP");
    if (swap && renameat(AT_FDCWD, swap, lastdirfd, lastpath) != 0)
        perror("open_shim: swap");
    const char *change = getenv("LUMPSTAT_SHIM_CHANGE");
    if (change && strcmp(change, "remove") == 0 && unlinkat(lastdirfd, lastpath, 0) != 0)
        perror("open_shim: remove");
    if (change && strcmp(change, "unreadable") == 0 && fchmodat(lastdirfd, lastpath, 0, 0) != 0)
        perror("open_shim: unreadable");
    return true;
}

void AfterOpen(bool ofthename, int fd)
{
    if (!ofthename || fd < 0)
        return;
    if (shimfd < 0 && shimfd != -2)
        shimfd = fd;
    openedcount++;
    if (trackedcount < kTracked)
        tracked[trackedcount++] = fd;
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

// The length the next planted answer cuts a write of count bytes to
// standard output to, or count itself.
size_t PlantedWrite(int fd, size_t count)
{
    const char *plan = getenv("LUMPSTAT_SHIM_WRITE");
    if (fd != 1 || !plan || count < 2)
        return count;
    const char *at = plan;
    for (int i = 0; i < writesanswered && at; i++) {
        at = strchr(at, ',');
        if (at)
            at++;
    }
    if (!at || !*at)
        return count;
    writesanswered++;
    long cut = strtol(at, nullptr, 10);
    if (cut < 0)
        return count - 1;
    return static_cast<size_t>(cut) < count ? static_cast<size_t>(cut) : count;
}

// Counts a write of count bytes to standard output and how it ended.
void CountWrite(int fd, size_t count, ssize_t result)
{
    if (fd != 1)
        return;
    wrotestdout = true;
    largestwrite = count > largestwrite ? count : largestwrite;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        eagains++;
}

void CountPoll(const pollfd *fds, nfds_t count)
{
    for (nfds_t i = 0; i < count; i++)
        if (fds[i].fd == 1 && (fds[i].events & POLLOUT) != 0)
            polls++;
}

// Appends this process's counts to the report file, once, as it ends.
void Report()
{
    static bool reported = false;
    const char *file = getenv("LUMPSTAT_SHIM_REPORT");
    if (reported || !file || (opens == 0 && !wrotestdout))
        return;
    reported = true;
    char line[200];
    int length = snprintf(line, sizeof line, "opened %d left %d eagain %ld polls %ld largest %zu\n",
                          openedcount, trackedcount, eagains, polls, largestwrite);
    int fd = Next<int (*)(const char *, int, ...)>("open")(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!Next<ssize_t (*)(int, const void *, size_t)>("write")(fd, line, static_cast<size_t>(length));
        Next<int (*)(int)>("close")(fd);
    }
}

__attribute__((destructor)) void ReportAtExit()
{
    Report();
}

// The time LUMPSTAT_SHIM_CLOCK sets, in *at: false where none is set.
bool SetTime(timespec *at)
{
    const char *file = getenv("LUMPSTAT_SHIM_CLOCK");
    if (!file)
        return false;
    char text[32] = {};
    int fd = Next<int (*)(const char *, int, ...)>("open")(file, O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        (void)!Next<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, text, sizeof text - 1, 0);
        Next<int (*)(int)>("close")(fd);
    }
    long long ms = atoll(text);
    // Far from 0, so that a time taken some seconds before it is still positive.
    at->tv_sec = static_cast<time_t>(1000000 + ms / 1000);
    at->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return true;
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
    bool named = BeforeOpen(AT_FDCWD, path);
    int fd = Next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    AfterOpen(named, fd);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    bool named = BeforeOpen(AT_FDCWD, path);
    int fd = Next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
    AfterOpen(named, fd);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    bool named = BeforeOpen(dirfd, path);
    int fd = Next<int (*)(int, const char *, int, ...)>("openat")(dirfd, path, flags, mode);
    AfterOpen(named, fd);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    bool named = BeforeOpen(dirfd, path);
    int fd = Next<int (*)(int, const char *, int, ...)>("openat64")(dirfd, path, flags, mode);
    AfterOpen(named, fd);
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

ssize_t write(int fd, const void *buffer, size_t count)
{
    ssize_t result = Next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buffer, PlantedWrite(fd, count));
    CountWrite(fd, count, result);
    return result;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    size_t cut = PlantedWrite(fd, total);
    ssize_t result;
    if (cut < total) {
        // The same buffers, the last ones shortened to the cut.
        struct iovec shortened[IOV_MAX];
        int used = 0;
        for (size_t left = cut; used < count && used < IOV_MAX && left > 0; used++) {
            shortened[used] = iov[used];
            if (shortened[used].iov_len > left)
                shortened[used].iov_len = left;
            left -= shortened[used].iov_len;
        }
        result = Next<ssize_t (*)(int, const struct iovec *, int)>("writev")(fd, shortened, used);
    } else {
        result = Next<ssize_t (*)(int, const struct iovec *, int)>("writev")(fd, iov, count);
    }
    CountWrite(fd, total, result);
    return result;
}

// The C library declares poll's array written only, which it is not: its
// events are read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    Count();
    CountPoll(fds, count);
    return Next<int (*)(struct pollfd *, nfds_t, int)>("poll")(fds, count, timeout);
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    Count();
    CountPoll(fds, count);
    return Next<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll")(
        fds, count, timeout, mask);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int clock_gettime(clockid_t clock, struct timespec *at)
{
    if (clock == CLOCK_MONOTONIC && SetTime(at))
        return 0;
    return Next<int (*)(clockid_t, struct timespec *)>("clock_gettime")(clock, at);
}

ssize_t readv(int fd, const struct iovec *parts, int count)
{
    Count();
    return Next<ssize_t (*)(int, const struct iovec *, int)>("readv")(fd, parts, count);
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
    for (int i = trackedcount - 1; i >= 0; i--)
        if (static_cast<unsigned>(tracked[i]) >= first && static_cast<unsigned>(tracked[i]) <= last)
            Untrack(tracked[i]);
    return Next<int (*)(unsigned int, unsigned int, int)>("close_range")(first, last, flags);
}

int close(int fd)
{
    if (fd == shimfd && fd >= 0)
        shimfd = -2;  // the file's descriptor is gone: no number reused later is taken for it
    Untrack(fd);
    return Next<int (*)(int)>("close")(fd);
}

void _exit(int status)
{
    Report();
    Next<void (*)(int)>("_exit")(status);
    __builtin_unreachable();
}

void _Exit(int status)
{
    Report();
    Next<void (*)(int)>("_Exit")(status);
    __builtin_unreachable();
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)

}  // extern "C"
