// A run without /proc, as in chroots and minimal containers: a mount
// namespace of the child's own, with an empty file system on /proc.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "support/editions.h"
#include "support/process.h"

// In a user namespace of its own, the child's ids mapped to themselves, so
// that it may create files (best effort: an unmapped id only cannot).
inline void MapOwnIds(uid_t uid, gid_t gid)
{
    auto put = [](const char *file, const std::string &text) {
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    };
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// In the child: mounts an empty tmpfs over /proc in a mount namespace of its
// own; a user that is not root gets a user namespace of its own too, which
// is what allows it that. False when this host allows neither.
inline bool HideProc()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    bool root = geteuid() == 0;
    if (root ? unshare(CLONE_NEWNS) != 0 : unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    if (!root)
        MapOwnIds(uid, gid);
    // Private first, so that the mount stays inside the namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        return false;
    return access("/proc/self", F_OK) != 0;
}

// Whether this host lets a test hide /proc from a run, and the run can do
// without it: sanitizers, valgrind and emulators read their own /proc.
inline bool CanHideProc()
{
    static const bool can = !kSanitized && Wrapper().empty() &&
                            RunInChild([] { _exit(HideProc() ? 0 : 1); }).status == 0;
    return can;
}
