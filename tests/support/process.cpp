#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

int deadline = kDefaultDeadline;  // seconds, before scaling

// What a run that does not finish is named by, and the process that ends it.
struct Run {
    std::string line;  // the command line, or what the child runs
    std::string cwd;
    int seconds;       // the deadline, scaled
    timespec until;    // when it passes, on the monotonic clock
    pid_t reaper;
};
std::map<pid_t, Run> running;  // started and not yet waited for

// A command made ready before the fork, so that the child only sets its
// group, changes folder, duplicates descriptors and calls exec, none of
// which allocates or takes a lock another thread of the test may hold.
struct Command {
    std::vector<std::string> words;  // the emulator's words, the program, its arguments
    std::vector<char *> argv;
    std::string path;                // the file to exec
    std::string cwd;
    std::string line;
};

// The file execvp would run for a program name: a name with a '/' as it
// stands, otherwise the first executable file of that name in PATH.
std::string ProgramPath(const std::string &name)
{
    const char *path = getenv("PATH");
    if (name.find('/') != std::string::npos || !path)
        return name;
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// A word as a shell would need it quoted, for the failure message.
std::string Quoted(const std::string &word)
{
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789_./=:,+@%-") == std::string::npos)
        return word;
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Command MakeCommand(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                    const std::string &emulator)
{
    Command c;
    std::istringstream split(emulator);
    for (std::string w; split >> w;)
        c.words.push_back(w);
    c.words.push_back(program);
    c.words.insert(c.words.end(), args.begin(), args.end());
    c.argv.reserve(c.words.size() + 1);
    for (std::string &w : c.words) {
        c.argv.push_back(w.data());
        c.line += (c.line.empty() ? "" : " ") + Quoted(w);
    }
    c.argv.push_back(nullptr);
    c.path = ProgramPath(c.words[0]);
    c.cwd = cwd;
    return c;
}

// In the forked child of a command: exits 126 when the folder cannot be
// entered, 127 when the program cannot be run.
[[noreturn]] void Exec(const Command &c)
{
    if (chdir(c.cwd.c_str()) != 0)
        _exit(126);
    execve(c.path.c_str(), c.argv.data(), environ);
    _exit(127);
}

timespec Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool Passed(const timespec &until)
{
    timespec now = Now();
    return now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec);
}

// Starts the process that ends a run: at the deadline, or as soon as the
// test process itself is gone (killed by CTest, say), it kills the run's
// whole process group. It only makes system calls.
pid_t StartReaper(pid_t group, const timespec &until)
{
    sigset_t gone;
    sigemptyset(&gone);
    sigaddset(&gone, SIGUSR1);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Holding none of the test's descriptors, it never keeps a pipe
        // that the test reads to its end from ending.
        if (close_range(0, ~0u, 0) != 0)
            for (int fd = 0; fd < 1024; fd++)
                close(fd);
        sigprocmask(SIG_BLOCK, &gone, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGUSR1);
        for (;;) {
            if (getppid() != parent)
                break;
            timespec now, left;
            clock_gettime(CLOCK_MONOTONIC, &now);
            left.tv_sec = until.tv_sec - now.tv_sec;
            left.tv_nsec = until.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) {
                left.tv_nsec += 1000000000;
                left.tv_sec--;
            }
            if (left.tv_sec < 0 || sigtimedwait(&gone, nullptr, &left) == SIGUSR1 || errno == EAGAIN)
                break;
        }
        kill(-group, SIGKILL);
        _exit(0);
    }
    return pid;
}

// Forks a child in a process group of its own, with its standard output on
// outfd and, when errfd is not -1, its standard error on errfd, that runs
// body (a body that returns exits 0); records the run under its pid.
pid_t Fork(int outfd, int errfd, const std::string &line, const std::string &cwd,
           const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        if (outfd != 1) {
            dup2(outfd, 1);
            close(outfd);
        }
        if (errfd != -1 && errfd != 2) {
            dup2(errfd, 2);
            close(errfd);
        }
        body();
        fflush(stdout);
        _exit(0);
    }
    setpgid(pid, pid);  // as the child does: whichever runs first
    int seconds = deadline * TimeScale();
    timespec until = Now();
    until.tv_sec += seconds;
    running[pid] = {line, cwd, seconds, until, StartReaper(pid, until)};
    return pid;
}

// Reads both pipes to their end without letting either fill up.
void Drain(int outfd, int errfd, std::string &out, std::string &err)
{
    pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

int Status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Waits for a run's child, then stops its reaper; true when the run was
// killed at its deadline (by its reaper: a SIGKILL once the deadline had
// passed).
bool Reap(const Run &run, pid_t pid, int &wstatus)
{
    wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    kill(run.reaper, SIGKILL);
    while (waitpid(run.reaper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL && Passed(run.until);
}

Outcome Spawn(const std::string &line, const std::string &cwd, const std::function<void()> &child)
{
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = Fork(outp[1], errp[1], line, cwd, child);
    close(outp[1]);
    close(errp[1]);
    Outcome o;
    Drain(outp[0], errp[0], o.out, o.err);
    o.status = WaitProgram(pid);
    return o;
}

std::string CurrentFolder()
{
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

}  // namespace

int TimeScale()
{
    const char *scale = getenv("LUMPSTAT_TEST_TIME_SCALE");
    int factor = scale ? atoi(scale) : 1;
    return factor > 0 ? factor : 1;
}

RunDeadline::RunDeadline(int seconds) : previous_(deadline) { deadline = seconds; }
RunDeadline::~RunDeadline() { deadline = previous_; }

Outcome RunInChild(const std::function<void()> &body)
{
    return Spawn("test code in a child process", CurrentFolder(), [&] {
        body();
        fflush(stdout);
        exit(0);
    });
}

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd, const std::string &emulator)
{
    Command c = MakeCommand(program, args, cwd, emulator);
    return Spawn(c.line, c.cwd, [&] { Exec(c); });
}

int StartProgram(const std::string &program, const std::vector<std::string> &args,
                 const std::string &cwd, const std::string &emulator, int outfd)
{
    Command c = MakeCommand(program, args, cwd, emulator);
    return Fork(outfd, -1, c.line, c.cwd, [&] { Exec(c); });
}

int WaitProgram(int pid)
{
    auto it = running.find(pid);
    if (it == running.end()) {
        // A child the test forked itself, which keeps its own time.
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return Status(wstatus);
    }
    Run run = it->second;
    running.erase(it);
    int wstatus;
    if (Reap(run, pid, wstatus)) {
        ADD_FAILURE() << "`" << run.line << "` in " << run.cwd << " did not finish within " << run.seconds << " s";
        return kDidNotFinish;
    }
    return Status(wstatus);
}

ScratchDir::ScratchDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumpstat-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool OpenRawTerminal(int &master, int &terminal)
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    termios raw;
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        (terminal = open(ptsname(master), O_RDWR | O_NOCTTY)) < 0) {
        close(master);
        return false;
    }
    if (tcgetattr(terminal, &raw) != 0) {
        close(terminal);
        close(master);
        return false;
    }
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(terminal, TCSANOW, &raw) != 0) {
        close(terminal);
        close(master);
        return false;
    }
    return true;
}

void ReadUntilBothEnd(int a, int b, std::string &fromA, std::string &fromB, unsigned pausemicros)
{
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool paused = pausemicros == 0;
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        if (poll(p, 2, 30000 * TimeScale()) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                continue;
            }
            (i == 0 ? fromA : fromB).append(buf, static_cast<size_t>(n));
            if (i == 1 && !paused) {
                paused = true;
                usleep(pausemicros);
            }
        }
    }
    for (const pollfd &left : p)
        if (left.fd >= 0)
            close(left.fd);
}
