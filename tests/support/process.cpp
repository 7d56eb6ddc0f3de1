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

Outcome Spawn(const std::function<void()> &child)
{
    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0)
        throw std::runtime_error("pipe failed");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]);
        close(outp[1]);
        close(errp[0]);
        close(errp[1]);
        child();
        fflush(stdout);
        _exit(0);
    }
    close(outp[1]);
    close(errp[1]);
    Outcome o;
    Drain(outp[0], errp[0], o.out, o.err);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = Status(wstatus);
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
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outfd, 1);
        if (outfd != 1)
            close(outfd);
        Exec(words, cwd);
    }
    return pid;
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
