// Runs code or programs in a child process and captures what they print, so
// that tests can check the whole output and exit status of paths that end
// the process through Error.
//
// Every run has a deadline. The child leads a process group of its own, and
// when the deadline passes the whole group is killed: the run's output ends
// there, the test fails with a message naming the command line, its working
// folder and "did not finish within N s", and the test goes on, so that the
// runs after it in a table still report as themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The status of a run killed at its deadline.
constexpr int kDidNotFinish = -2;

struct Outcome {
    int status = -1;   // exit status, 128 + signal number, or kDidNotFinish
    std::string out;   // everything written to standard output
    std::string err;   // everything written to standard error
};

// How long a run may take when nothing says otherwise, in seconds on this
// host before scaling.
constexpr int kDefaultDeadline = 60;

// The factor by which every deadline is multiplied: the whole number in the
// environment variable LUMPSTAT_TEST_TIME_SCALE (set where the executables
// run under an emulator or a checker), else 1.
int TimeScale();

// Sets the deadline, before scaling, of every run started while it exists;
// for a test whose runs wait on purpose (a kernel lease break, say).
class RunDeadline {
public:
    explicit RunDeadline(int seconds);
    ~RunDeadline();
    RunDeadline(const RunDeadline &) = delete;
    RunDeadline &operator=(const RunDeadline &) = delete;

private:
    int previous_;
};

// Runs body in a forked child; a body that returns exits with status 0.
Outcome RunInChild(const std::function<void()> &body);

// Runs a program with arguments in directory cwd. A non-empty emulator
// (for cross builds) is put in front of the program; a program named
// without a '/' is looked for in PATH.
Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd, const std::string &emulator = "");

// Starts a program as RunProgram does, with standard output on outfd and
// without waiting for it; WaitProgram then gives its exit status (or 128 +
// signal number, or kDidNotFinish). At the deadline the program's group is
// killed even while the caller is still reading what it writes. (Given
// the pid of a child the test forked itself, WaitProgram only waits.)
int StartProgram(const std::string &program, const std::vector<std::string> &args,
                 const std::string &cwd, const std::string &emulator, int outfd);
int WaitProgram(int pid);

// Opens a pseudo-terminal that passes output on as it is written (no CR
// added before a newline): its master side and its terminal side, neither
// the caller's controlling terminal. False when the host gives none.
bool OpenRawTerminal(int &master, int &terminal);

// Reads a and b until each ends (end of file, or EIO from a terminal whose
// program has closed its side) or 10 s pass with neither ready, and closes
// them: fromA gets what a gave, fromB what b gave. With pausemicros, waits
// that long once b's first bytes are in, leaving b's writer blocked.
void ReadUntilBothEnd(int a, int b, std::string &fromA, std::string &fromB, unsigned pausemicros = 0);

// A fresh, empty scratch directory, removed when the object goes away.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
