// A file under a lease another process holds, for tests that make a moment
// certain: a program that opens the file waits there until the test lets the
// holder give the lease back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/process.h"

// A child process holding a write lease on a file, as file servers and sync
// tools do. When the kernel asks for the lease back (another process opens
// the file), the holder says so; it gives the lease back then, or only on
// Release() when it was made with giveBackAtOnce false.
class LeaseHolder {
public:
    LeaseHolder(const std::string &path, bool giveBackAtOnce)
    {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            Hold(path, giveBackAtOnce, up[1], down[0]);
        }
        close(up[1]);
        close(down[0]);
        fromHolder_ = up[0];
        toHolder_ = down[1];
        held_ = Next(10000) == 'L';
    }
    ~LeaseHolder()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(fromHolder_);
        close(toHolder_);
    }
    LeaseHolder(const LeaseHolder &) = delete;
    LeaseHolder &operator=(const LeaseHolder &) = delete;

    // False when the file system does not grant leases.
    bool Held() const { return held_; }
    // True once the kernel has asked for the lease, within timeout_ms.
    bool AskedBack(int timeout_ms) { return asked_ || (asked_ = Next(timeout_ms) == 'B'); }
    void Release() const
    {
        if (write(toHolder_, "r", 1) != 1)
            throw std::runtime_error("holder gone");
    }

private:
    // The holder's side: 'L' once the lease is held (or 'E'), 'B' when the
    // kernel asks for it back, then it gives the lease back and waits.
    [[noreturn]] static void Hold(const std::string &path, bool giveBackAtOnce, int up, int down)
    {
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        sigprocmask(SIG_BLOCK, &io, nullptr);
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            (void)!write(up, "E", 1);
            _exit(0);
        }
        (void)!write(up, "L", 1);
        int sig;
        sigwait(&io, &sig);
        (void)!write(up, "B", 1);
        char c;
        if (!giveBackAtOnce)
            (void)!read(down, &c, 1);
        fcntl(fd, F_SETLEASE, F_UNLCK);
        (void)!read(down, &c, 1);  // until killed
        _exit(0);
    }

    // The holder's next word, or 0 when none came within timeout_ms (scaled
    // where the tests run under an emulator).
    char Next(int timeout_ms)
    {
        pollfd p = {fromHolder_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, timeout_ms * TimeScale()) == 1 && read(fromHolder_, &c, 1) != 1)
            c = 0;
        return c;
    }

    int pid_ = -1, fromHolder_ = -1, toHolder_ = -1;
    bool held_ = false, asked_ = false;
};
