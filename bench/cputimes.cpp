// Runs a command and prints, on standard error, its wall time and the CPU
// time of the process itself apart from that of the children it reaped
// (a scan's workers), all in seconds:
//   cputimes COMMAND [ARG ...]
//   -> "wall W parent P children C"
// The process's own time is read from /proc/PID/schedstat once the command
// has ended and before it is reaped; the children's is the rest of the
// total wait4 reports (-1 for both where there is no schedstat). The
// command's output goes where cputimes' goes; its exit status is cputimes'.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cputimes COMMAND [ARG ...]\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        perror("waitid");
        return 2;
    }
    auto end = std::chrono::steady_clock::now();
    // The first field of schedstat is the time the process itself (one
    // thread) ran, in nanoseconds; the reaped children's time is the rest
    // of what wait4 reports for it.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long ownns = -1;
    schedstat >> ownns;
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double total = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const double own = ownns < 0 ? -1 : static_cast<double>(ownns) / 1e9;
    fprintf(stderr, "wall %.6f parent %.6f children %.6f\n",
            std::chrono::duration<double>(end - start).count(), own, own < 0 ? -1 : total - own);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
