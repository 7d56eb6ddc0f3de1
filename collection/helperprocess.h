// The processes the scan forks to work beside it (its workers, the
// lister): each started the same way, with a socket for the requests the
// scan sends it and a pipe for its replies.
#pragma once

#include <sys/types.h>

// The scan's side of a helper process: its pid and the scan's ends of its
// request socket and reply pipe.
struct HelperEnds {
    pid_t pid;
    int channel;
    int replies;
};

// Forks a helper process that runs body(channel, replies, context) with its
// own ends of the two, nothing else of the scan's open but the standard
// descriptors, and standard input the null device (the scan's may be its
// list, whose pipe no helper holds); it ends when body returns, and with
// status 2 when memory is refused it. In the scan, stores the helper in
// ends, both descriptors close-on-exec and non-blocking, since the scan
// waits on a helper only in poll. Returns false, with nothing left open,
// when the system refuses a socket, a pipe or a process.
bool StartHelper(void (*body)(int channel, int replies, void *context), void *context,
                 HelperEnds &ends);
