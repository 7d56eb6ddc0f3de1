#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace {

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

// Forks a child that runs body with its standard output on outfd and, when
// errfd is not -1, its standard error on errfd; a body that returns exits 0.
pid_t Fork(int outfd, int errfd, const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outfd, 1);
        if (errfd != -1)
            dup2(errfd, 2);
        body();
        fflush(stdout);
        _exit(0);
    }
    return pid;
}

Outcome Spawn(const std::function<void()> &child)
{
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = Fork(outp[1], errp[1], [&] {
        close(outp[0]);
        close(errp[0]);
        child();
    });
    close(outp[1]);
    close(errp[1]);
    Outcome o;
    Drain(outp[0], errp[0], o.out, o.err);
    o.status = WaitProgram(pid);
    return o;
}

}  // namespace

Outcome RunInChild(const std::function<void()> &body)
{
    return Spawn([&] {
        body();
        fflush(stdout);
        exit(0);
    });
}

namespace {

// The emulator's words, the program and its arguments.
std::vector<std::string> CommandWords(const std::string &program, const std::vector<std::string> &args,
                                      const std::string &emulator)
{
    std::vector<std::string> words;
    std::istringstream split(emulator);
    for (std::string w; split >> w;)
        words.push_back(w);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// In a forked child: runs the command in cwd, or exits with 126 or 127.
[[noreturn]] void Exec(const std::vector<std::string> &words, const std::string &cwd)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd, const std::string &emulator)
{
    std::vector<std::string> words = CommandWords(program, args, emulator);
    return Spawn([&] { Exec(words, cwd); });
}

int StartProgram(const std::string &program, const std::vector<std::string> &args,
                 const std::string &cwd, const std::string &emulator, int outfd)
{
    std::vector<std::string> words = CommandWords(program, args, emulator);
    return Fork(outfd, -1, [&] {
        if (outfd != 1)
            close(outfd);
        Exec(words, cwd);
    });
}

int WaitProgram(int pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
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
