// The collection scan's host calls (scanhost.h): POSIX, with Linux's
// affinity masks and parent-death signal where they exist, and the Windows
// C runtime.
#include "scanhost.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#endif

#include "readflags.h"

// ---- Opening a map the walk found or looked at ---------------------------------

#ifdef _WIN32

// Files here have no inode numbers: the open is checked only to give a
// regular file.
void ExpectNextOpen(const char *filename, int folder, const char *name, bool regular, uint64_t device,
                    uint64_t inode)
{
    (void)folder;
    (void)name;
    (void)regular;
    (void)device;
    (void)inode;
    nextopen.status = OpenLookedFile(filename, &nextopen.file, &nextopen.error);
    nextopen.set = true;
}

void ExpectNextOpenLooked(const char *filename)
{
    (void)filename;
}

#else

// Whether the name (relative to at, not following links) is a mount point
// holding the open file: a regular file there whose identity is the
// file's. Where the system cannot say what a mount point is, a name whose
// file lies on another device than the walk's listing gave (listed) is
// one, as no rename moves a file across devices.
static bool MountedThere(int at, const char *name, const OpenedFile &file, uint64_t listed)
{
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(at, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 && S_ISREG(sx.stx_mode) &&
               static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)) == file.device &&
               sx.stx_ino == file.inode;
#endif
    struct stat named;
    return fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
           static_cast<uint64_t>(named.st_dev) != listed &&
           static_cast<uint64_t>(named.st_dev) == file.device && static_cast<uint64_t>(named.st_ino) == file.inode;
}

// Whether the name (relative to at, not following links) is the open
// regular file itself, not a link to it.
static bool NameHolds(int at, const char *name, const OpenedFile &file)
{
    struct stat named;
    return fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
           static_cast<uint64_t>(named.st_dev) == file.device && static_cast<uint64_t>(named.st_ino) == file.inode;
}

// One open where the walk found the file (not following a link where it
// found a regular file) and one fstat, which checks both its identity and
// its type; a descriptor of another file costs one look more, for a mount
// point. A leased file is waited for by its name, as any open waits for
// one, and then checked the same way.
static OpenStatus OpenFound(const char *filename, int folder, const char *name, bool regular,
                            uint64_t device, uint64_t inode, OpenedFile *file, int *error)
{
    int at = folder >= 0 ? folder : AT_FDCWD;
    const char *where = folder >= 0 ? name : filename;
    int got = openat(at, where, readflags | (regular ? O_NOFOLLOW : 0));
    OpenStatus status;
    if (got >= 0) {
        struct stat st;
        if (fstat(got, &st) != 0) {
            *error = errno;
            close(got);
            return OPEN_FAILED;
        }
        *file = {got, static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                 static_cast<uint64_t>(st.st_ino)};
        status = S_ISREG(st.st_mode) ? OPENED : NOT_REGULAR;
    } else if (errno == EWOULDBLOCK) {
        // The wait looks at the name before it reopens, so whatever it
        // refuses was not the regular file the walk found.
        status = OpenLookedFile(filename, file, error);
        if (status == NOT_REGULAR)
            return CHANGED;
        if (status != OPENED)
            return status;
        // That open followed links: the name must still hold the file itself.
        if (regular && !NameHolds(at, where, *file))
            status = CHANGED;
    } else if (errno == ELOOP || errno == ENXIO) {
        // A link where the walk found a regular file, a loop of links, or a
        // socket (which no open takes): not what the walk found.
        return CHANGED;
    } else {
        *error = errno;
        return OPEN_FAILED;
    }
    if ((file->device != device || file->inode != inode) &&
        !(status == OPENED && MountedThere(at, where, *file, device)))
        status = CHANGED;
    if (status != OPENED)
        close(file->fd);
    return status;
}

void ExpectNextOpen(const char *filename, int folder, const char *name, bool regular, uint64_t device,
                    uint64_t inode)
{
    nextopen.status =
        OpenFound(filename, folder, name, regular, device, inode, &nextopen.file, &nextopen.error);
    nextopen.set = true;
}

void ExpectNextOpenLooked(const char *filename)
{
    nextopen.status = OpenLookedFile(filename, &nextopen.file, &nextopen.error);
    nextopen.set = true;
}

#endif

void ExpectNextOpenDescriptor(int fd)
{
    nextopen.set = true;
#ifdef _WIN32
    int copy = _dup(fd);
    bool rewound = copy >= 0 && _lseeki64(copy, 0, SEEK_SET) == 0;
    struct _stat64 st;
    bool looked = rewound && _fstat64(copy, &st) == 0;
#else
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    bool rewound = copy >= 0 && lseek(copy, 0, SEEK_SET) == 0;
    struct stat st;
    bool looked = rewound && fstat(copy, &st) == 0;
#endif
    if (!looked) {
        nextopen.status = OPEN_FAILED;
        nextopen.error = errno;
        if (copy >= 0)
            CloseFile(copy);
        return;
    }
    nextopen.status = OPENED;
    nextopen.file = {copy, static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
    nextopen.error = 0;
}

bool ReadFileBytesAt(int fd, int64_t offset, void *buffer, int32_t count)
{
#ifdef _WIN32
    if (_lseeki64(fd, offset, SEEK_SET) != offset)
        return false;
    return ReadFileBytes(fd, buffer, count);
#else
    auto *at = static_cast<unsigned char *>(buffer);
    int32_t left = count;
    while (left > 0) {
        ssize_t got = pread(fd, at, static_cast<size_t>(left), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        offset += got;
        left -= static_cast<int32_t>(got);
    }
    return true;
#endif
}

// ---- Descriptors, processes and CPUs ---------------------------------------------

bool DescriptorIsTerminal(int fd)
{
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

bool DescriptorIsPipe(int fd)
{
#ifdef _WIN32
    struct _stat64 st;
    return _fstat64(fd, &st) != 0 || (st.st_mode & _S_IFIFO) != 0;
#else
    struct stat st;
    return fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
#endif
}

void PrepareStandardDescriptors()
{
#ifdef _WIN32
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#else
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Open the other way, so that every use of it fails as before.
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
#endif
}

bool WriteFully(int fd, const void *data, size_t length)
{
    const char *at = static_cast<const char *>(data);
    while (length > 0) {
#ifdef _WIN32
        unsigned chunk = length < (1u << 30) ? static_cast<unsigned>(length) : (1u << 30);
        long written = _write(fd, at, chunk);
#else
        long written = write(fd, at, length);
#endif
        if (written < 0) {
            if (errno == EINTR)
                continue;
#ifndef _WIN32
            // A descriptor another program left non-blocking: wait for room.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait = {fd, POLLOUT, 0};
                poll(&wait, 1, -1);
                continue;
            }
#endif
            return false;
        }
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

#if !defined(_WIN32)
bool WriteVectorFully(int fd, iovec *parts, int count)
{
    while (count > 0) {
        ssize_t written = writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait = {fd, POLLOUT, 0};
                poll(&wait, 1, -1);
                continue;
            }
            return false;
        }
        auto done = static_cast<size_t>(written);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return true;
}
#endif

int OpenStreamRead(const char *filename)
{
#ifdef _WIN32
    const wchar_t *wide = WideName(filename);  // every name UTF-8 (platform.h)
    return wide ? _wopen(wide, _O_RDONLY | _O_BINARY) : -1;
#else
    int fd;
    do
        fd = open(filename, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

bool ReadWouldWait(int fd)
{
#ifdef _WIN32
    (void)fd;
    return false;
#else
    pollfd look = {fd, POLLIN, 0};
    return poll(&look, 1, 0) == 0;
#endif
}

int UsableProcessors()
{
#if defined(_WIN32)
    return 1;  // the scan has no workers here
#else
#if defined(__linux__) && defined(CPU_COUNT_S)
    // A mask as large as the kernel's: doubled until the call takes it.
    for (size_t cpus = 1024; cpus <= (size_t{1} << 22); cpus *= 2) {
        cpu_set_t *mask = CPU_ALLOC(cpus);
        if (!mask)
            break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        int got = sched_getaffinity(0, size, mask) == 0 ? CPU_COUNT_S(size, mask) : -1;
        int error = errno;
        CPU_FREE(mask);
        if (got > 0)
            return got;
        if (got == 0 || error != EINVAL)
            break;
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (online > 1 << 20 ? 1 << 20 : static_cast<int>(online)) : 1;
#endif
}

#ifndef _WIN32
// Closes each descriptor from first to last that /proc/self/fd lists, the
// listing's own aside, over again until a pass finds none (a listing read
// while its entries close may miss some). False when /proc cannot be read.
static bool CloseListed(unsigned first, unsigned last)
{
    for (;;) {
        DIR *listing = opendir("/proc/self/fd");
        if (!listing)
            return false;
        int own = dirfd(listing);
        bool closed = false;
        while (const dirent *entry = readdir(listing)) {
            char *end = nullptr;
            unsigned long fd = strtoul(entry->d_name, &end, 10);
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || *end != 0)
                continue;
            if (fd >= first && fd <= last && static_cast<int>(fd) != own) {
                close(static_cast<int>(fd));
                closed = true;
            }
        }
        closedir(listing);
        if (!closed)
            return true;
    }
}

static void CloseFrom(unsigned first, unsigned last)
{
    if (first > last)
        return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (close_range(first, last, 0) == 0)
        return;
#endif
    // No close_range (an older kernel or C library): the descriptors the
    // process holds, as /proc lists them, since one opened before the limit
    // on open files was lowered lies past the limit; where /proc cannot be
    // read, every number below the hard limit.
    if (CloseListed(first, last))
        return;
    rlimit limit;
    rlim_t most = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_max < most)
        most = limit.rlim_max;
    for (unsigned fd = first; fd <= last && fd < most; fd++)
        close(static_cast<int>(fd));
}
#endif

void DetachWorker(int keep, int alsokeep)
{
#ifdef _WIN32
    (void)keep;
    (void)alsokeep;
#else
    unsigned low = static_cast<unsigned>(keep < alsokeep ? keep : alsokeep);
    unsigned high = static_cast<unsigned>(keep < alsokeep ? alsokeep : keep);
    CloseFrom(3, low - 1);
    CloseFrom(low + 1, high - 1);
    CloseFrom(high + 1, ~0u);
#if defined(__linux__)
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the call took effect.
    if (getppid() != parent)
        _exit(0);
#endif
#endif
}
