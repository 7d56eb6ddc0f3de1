// Runs code or programs in a child process and captures what they print, so
// that tests can check the whole output and exit status of paths that end
// the process through Error.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Outcome {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // everything written to standard output
    std::string err;   // everything written to standard error
};

// Runs body in a forked child; a body that returns exits with status 0.
Outcome RunInChild(const std::function<void()> &body);

// Runs a program with arguments in directory cwd. A non-empty emulator
// (for cross builds) is put in front of the program.
Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd, const std::string &emulator = "");

// Starts a program as RunProgram does, with standard output on outfd and
// without waiting for it; WaitProgram then gives its exit status (or 128 +
// signal number).
int StartProgram(const std::string &program, const std::vector<std::string> &args,
                 const std::string &cwd, const std::string &emulator, int outfd);
int WaitProgram(int pid);

// A fresh, empty scratch directory, removed when the object goes away.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
