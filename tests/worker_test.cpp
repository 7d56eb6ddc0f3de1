// A worker's loop (workerloop.cpp) run in a child of this test, from the
// scan's own sources: how it ends when the scan can no longer hear it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/bspfixture.h"
#include "support/process.h"
#include "workerchannel.h"
#include "workerloop.h"

namespace {

// A worker whose reply cannot be written (nobody reads its reply pipe)
// ends, whether SIGPIPE ends it or, ignored as a caller of the scan may
// leave it, the write fails with EPIPE: status 0 then, never a loop
// retrying the write. Its channel stays open, so that only the failed
// reply can end it.
TEST(WorkerLoop, ReplyThatCannotBeWrittenEndsTheWorker)
{
    ScratchDir dir;
    const std::string path = dir / "m.bsp";
    WriteBytes(path, BspFixture{}.Build());
    for (bool ignored : {true, false}) {
        RunDeadline deadline(20);
        Outcome o = RunInChild([&] {
            if (ignored)
                signal(SIGPIPE, SIG_IGN);
            int channel[2], replies[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0 || pipe(replies) != 0)
                _exit(125);
            close(replies[0]);
            RequestHead rq = {};
            rq.word = 1;
            rq.length = static_cast<uint32_t>(path.size());
            rq.ticket = 1;
            std::string request(reinterpret_cast<const char *>(&rq), sizeof rq);
            request += path;
            if (write(channel[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
                _exit(125);
            uint32_t word = 0, gate = 0;
            WorkerLoop(channel[1], replies[1], &word, &gate, 0, 0, 1);
        });
        EXPECT_EQ(o.status, ignored ? 0 : 128 + SIGPIPE) << (ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        EXPECT_EQ(o.out, "");
    }
}

}  // namespace
