// Starting a helper process of the scan (helperprocess.h), on POSIX hosts.
#include "helperprocess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "scanhost.h"
#include "status.h"

bool StartHelper(void (*body)(int channel, int replies, void *context), void *context,
                 HelperEnds &ends)
{
    // A socket for the requests, so that a write to a helper that has
    // ended fails rather than raising SIGPIPE; a pipe for the replies.
    int pair[2], back[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    if (pipe(back) != 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pair[0], pair[1], back[0], back[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        DetachWorker(pair[1], back[1]);
        int null = open("/dev/null", O_RDONLY);
        if (null > 0) {
            dup2(null, 0);
            close(null);
        }
        // Memory the system refuses a helper ends it, as any end does: the
        // scan goes on without it.
        try {
            body(pair[1], back[1], context);
        } catch (const std::bad_alloc &) {
            _exit(SCAN_TROUBLE);
        }
        _exit(0);
    }
    close(pair[1]);
    close(back[1]);
    for (int fd : {pair[0], back[0]}) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ends = {pid, pair[0], back[0]};
    return true;
}
