// The scan's writes: records gathered into whole-record writes of at most 4096
// bytes, failure lines and progress to standard error with each of them.
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "platform.h"
#include "progress.h"

// The size of a write that reaches a pipe whole (PIPE_BUF): records of scans
// sharing a pipe are never torn.
constexpr size_t atomicwrite = 4096;
static char pending[atomicwrite];
static size_t pendinglength;
static bool eachrecord;  // standard output is a terminal
static bool progress;
static bool anyfailed;
static std::string errors;  // failure lines and progress, not yet written

#ifdef _WIN32
static long WriteSome(int fd, const char *data, size_t length)
{
    unsigned chunk = length < (1u << 30) ? static_cast<unsigned>(length) : (1u << 30);
    return _write(fd, data, chunk);
}
#else
static long WriteSome(int fd, const char *data, size_t length)
{
    return write(fd, data, length);
}
#endif

// Writes all of data to fd; false, with errno set, when that cannot be done.
static bool WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        long written = WriteSome(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
#ifndef _WIN32
            // A descriptor another program left non-blocking: wait for room.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait = {fd, POLLOUT, 0};
                poll(&wait, 1, -1);
                continue;
            }
#endif
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

[[noreturn]] static void WriteError()
{
    int saved = errno;
    std::string line;
    ProgressClear(line);
    line += "lumpstat-scan: write error: ";
    line += strerror(saved);
    line += '\n';
    WriteAll(2, errors.data(), errors.size());
    WriteAll(2, line.data(), line.size());
    exit(2);
}

// Standard error's writes can fail unseen: there is nowhere left to say so.
static void FlushErrors()
{
    if (!errors.empty()) {
        WriteAll(2, errors.data(), errors.size());
        errors.clear();
    }
}

static void FlushPending()
{
    FlushErrors();
    if (pendinglength > 0 && !WriteAll(1, pending, pendinglength))
        WriteError();
    pendinglength = 0;
}

void StartOutput(bool drawprogress)
{
#ifdef _WIN32
    eachrecord = _isatty(1) != 0;
#else
    eachrecord = isatty(1) != 0;
#endif
    progress = drawprogress;
    StartProgress(drawprogress);
}

static void Take(const char *data, size_t length)
{
    if (pendinglength + length > atomicwrite)
        FlushPending();
    if (length > atomicwrite) {
        FlushErrors();
        if (!WriteAll(1, data, length))
            WriteError();
        return;
    }
    memcpy(pending + pendinglength, data, length);
    pendinglength += length;
    if (eachrecord)
        FlushPending();
}

void EmitText(const std::string &text)
{
    if (!text.empty())
        Take(text.data(), text.size());
}

void EmitRecord(const std::string &record, const std::string &failure, bool failed,
                int64_t bytes)
{
    // A failure line, or a record bound for the terminal that shows the
    // progress line too, starts at the left of a cleared line; the progress
    // line is drawn again after it.
    if (!failure.empty() || (progress && eachrecord))
        ProgressClear(errors);
    errors += failure;
    anyfailed = anyfailed || failed;
    Take(record.data(), record.size());
    ProgressDone(failed, bytes, errors);
    // Someone watching the terminal sees failures and progress as they come.
    if (progress && !errors.empty())
        FlushErrors();
}

bool FinishOutput()
{
    FlushPending();
    // Some file systems (NFS among them) report a lost write only when the
    // file is closed: output that could not be written, as any other.
    if (!CloseStandardOutput())
        WriteError();
    ProgressSummary(errors);
    FlushErrors();
    return anyfailed;
}
