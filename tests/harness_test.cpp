// The test harness itself: a run that never ends fails its test at its
// deadline, naming what it ran, and takes its whole process group with it;
// the runs after it go on as usual.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

// The failures a block of test code reported, taken from the test so that
// they can be checked.
class Failures {
public:
    Failures() : reporter_(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results_) {}
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> m;
        m.reserve(static_cast<size_t>(results_.size()));
        for (int i = 0; i < results_.size(); i++)
            m.emplace_back(results_.GetTestPartResult(i).message());
        return m;
    }

private:
    testing::TestPartResultArray results_;
    testing::ScopedFakeTestPartResultReporter reporter_;
};

// Whether a process is gone: no such process, or one that has ended and
// waits only to be reaped by whoever inherited it.
bool Gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!Gone(pid)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A shell that starts a sleeper in its own group, prints the sleeper's
// pid and waits for it: the sleeper holds the run's output open, so the run
// ends only when the whole group is killed.
const std::string kNeverEnds = "sleep 1000 & echo $!; wait";

TEST(Deadline, RunThatNeverEndsFailsNamingItsCommandAndFolder)
{
    ScratchDir dir;
    RunDeadline oneSecond(1);
    const int seconds = TimeScale();
    Outcome o;
    std::vector<std::string> failures;
    auto start = std::chrono::steady_clock::now();
    {
        Failures caught;
        o = RunProgram("sh", {"-c", kNeverEnds}, dir.path);
        failures = caught.Messages();
    }
    double took = SecondsSince(start);
    ASSERT_EQ(failures.size(), 1u);
    const std::string message = "`sh -c '" + kNeverEnds + "'` in " + dir.path + " did not finish within " +
                                std::to_string(seconds) + " s";
    EXPECT_TRUE(failures[0].ends_with("\n" + message)) << failures[0];
    EXPECT_EQ(o.status, kDidNotFinish);
    EXPECT_GE(took, seconds * 0.9);
    EXPECT_LT(took, seconds + 10.0);
    // What the run printed before it was killed is kept; the sleeper, in
    // the run's group, was killed with it.
    ASSERT_FALSE(o.out.empty());
    pid_t sleeper = atoi(o.out.c_str());
    ASSERT_GT(sleeper, 0) << o.out;
    EXPECT_TRUE(GoneWithin(sleeper, std::chrono::seconds(5))) << "the sleeper " << sleeper << " outlived its run";
}

// In a table of runs, the one that hangs fails alone, and those before and
// after it report their own output and status.
TEST(Deadline, LaterRunsInATableReportAsThemselves)
{
    ScratchDir dir;
    RunDeadline oneSecond(1);
    struct {
        std::string script;
        std::string out;
        int status;
    } runs[] = {
        {"echo first; exit 3", "first\n", 3},
        {"echo second; exec sleep 1000", "second\n", kDidNotFinish},
        {"echo third", "third\n", 0},
        {"echo fourth >&2; kill -TERM $$", "", 128 + SIGTERM},
    };
    std::vector<std::string> failures;
    std::vector<Outcome> outcomes;
    {
        Failures caught;
        for (auto &r : runs)
            outcomes.push_back(RunProgram("/bin/sh", {"-c", r.script}, dir.path));
        failures = caught.Messages();
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("`/bin/sh -c 'echo second; exec sleep 1000'` in " + dir.path), std::string::npos)
        << failures[0];
    for (size_t i = 0; i < outcomes.size(); i++) {
        EXPECT_EQ(outcomes[i].out, runs[i].out) << runs[i].script;
        EXPECT_EQ(outcomes[i].status, runs[i].status) << runs[i].script;
    }
    EXPECT_EQ(outcomes[3].err, "fourth\n");
}

// A program started without waiting is killed at its deadline even while
// the test is blocked reading what it writes, and WaitProgram says so.
TEST(Deadline, StartedProgramIsKilledWhileItsOutputIsRead)
{
    ScratchDir dir;
    RunDeadline oneSecond(1);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::vector<std::string> failures;
    std::string got;
    int status;
    {
        Failures caught;
        int pid = StartProgram("/bin/sh", {"-c", "echo started; exec sleep 1000"}, dir.path, "", p[1]);
        close(p[1]);
        char buf[256];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)  // ends only when the group is gone
            got.append(buf, static_cast<size_t>(n));
        status = WaitProgram(pid);
        failures = caught.Messages();
    }
    close(p[0]);
    EXPECT_EQ(got, "started\n");
    EXPECT_EQ(status, kDidNotFinish);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("did not finish within"), std::string::npos) << failures[0];
}

// Test code run in a child process has the same deadline.
TEST(Deadline, ChildCodeThatNeverReturns)
{
    RunDeadline oneSecond(1);
    std::vector<std::string> failures;
    Outcome o;
    {
        Failures caught;
        o = RunInChild([] {
            printf("looping\n");
            fflush(stdout);
            for (;;)
                pause();
        });
        failures = caught.Messages();
    }
    EXPECT_EQ(o.out, "looping\n");
    EXPECT_EQ(o.status, kDidNotFinish);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("test code in a child process"), std::string::npos) << failures[0];
}

// A run that ends in time is not cut short, and a missing program or
// folder gives the shell's statuses.
TEST(Deadline, RunsThatEndInTimeAreLeftAlone)
{
    ScratchDir dir;
    RunDeadline twoSeconds(2);
    Outcome slow = RunProgram("/bin/sh", {"-c", "sleep 0.5; echo done"}, dir.path);
    EXPECT_EQ(slow.out, "done\n");
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(RunProgram("no-such-program-anywhere", {}, dir.path).status, 127);
    EXPECT_EQ(RunProgram("/bin/sh", {"-c", "true"}, dir / "missing").status, 126);
}

}  // namespace
