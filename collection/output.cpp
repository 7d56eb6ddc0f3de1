// The scan's writes: records gathered into whole-record writes (of at most
// 4096 bytes to a pipe or socket, 64 KiB to anything else), failure lines
// and progress to standard error with each of them.
#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <sys/uio.h>
#endif

#include "scanhost.h"
#include "progress.h"
#include "status.h"

// The size of a write that reaches a pipe whole (PIPE_BUF): records of scans
// sharing a pipe (or a socket) are never torn. A file or device takes each
// write whole whatever its size, so there a write gathers more records,
// and the scan makes fewer calls.
constexpr size_t atomicwrite = 4096;
constexpr size_t largewrite = 65536;
static size_t writelimit = atomicwrite;
// The records of the next write: each part either bytes copied into
// pending or a record left in place (EmitRecordInPlace), in order.
static char pending[largewrite];
static size_t copiedlength;   // bytes of pending in use
static size_t pendinglength;  // bytes of every part
#if !defined(_WIN32)
constexpr int mostparts = 256;
static iovec parts[mostparts];
static int partcount;
#endif
static uint64_t bytestaken;    // record bytes taken so far
static uint64_t byteswritten;  // and of those the bytes written
static bool eachrecord;  // standard output is a terminal
static bool progress;
static bool anyfailed;
static bool outputfailed;     // standard output refused a write: nothing more goes there
static void (*endhook)();       // the pool's workers, ended before an early exit
static std::string errors;    // failure lines and progress, not yet written

// NOLINTNEXTLINE(misc-no-recursion): a write that fails here comes back once, with outputfailed set
void FatalError(const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above (a false alarm of the analyzer)
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The end may come for want of memory: what cannot be had now is left
    // out (the progress line's clearing), never thrown, and the message
    // still goes out.
    if (!outputfailed && pendinglength > 0)
        WriteTakenRecords();
    std::string clear;
    try {
        ProgressClear(clear);
    } catch (const std::bad_alloc &) {
    }
    // Standard error's writes can fail unseen: there is nowhere left to say so.
    char line[sizeof message + 64];
    int length = snprintf(line, sizeof line, "%.32s%s%s\n", clear.c_str(), scanprefix, message);
    WriteFully(2, errors.data(), errors.size());
    WriteFully(2, line, length > 0 ? strlen(line) : 0);
    if (endhook)
        endhook();
    exit(SCAN_TROUBLE);
}

// NOLINTNEXTLINE(misc-no-recursion): FatalError, with outputfailed set, writes no records
[[noreturn]] static void WriteError()
{
    outputfailed = true;
    FatalError("write error: %s", strerror(errno));
}

static void FlushErrors()
{
    if (!errors.empty()) {
        WriteFully(2, errors.data(), errors.size());
        errors.clear();
    }
}

// NOLINTNEXTLINE(misc-no-recursion): its write error ends in FatalError, which writes no records after it
void WriteTakenRecords()
{
    FlushErrors();
    if (pendinglength > 0) {
#if !defined(_WIN32)
        // Whole, through short writes and a descriptor another program
        // left non-blocking.
        bool written = WriteVectorFully(1, parts, partcount);
        partcount = 0;
#else
        bool written = WriteFully(1, pending, pendinglength);
#endif
        if (!written)
            WriteError();
        byteswritten += pendinglength;
    }
    copiedlength = 0;
    pendinglength = 0;
}

uint64_t RecordBytesTaken()
{
    return bytestaken;
}

uint64_t RecordBytesWritten()
{
    return byteswritten;
}

void StartOutput(bool drawprogress, bool summary)
{
    eachrecord = DescriptorIsTerminal(1);
    writelimit = DescriptorIsPipe(1) ? atomicwrite : largewrite;
    progress = drawprogress;
    StartProgress(drawprogress, summary);
}

void SetEndWorkers(void (*endworkers)())
{
    endhook = endworkers;
}

// Queues a record's bytes for a write shared with its neighbours (copied,
// or where inplace left where they are until that write), or writes a
// record longer than one such write by itself.
static inline void QueueRecordBytes(const char *data, size_t length, bool inplace)
{
#if !defined(_WIN32)
    if (pendinglength + length > writelimit || partcount == mostparts)
        WriteTakenRecords();
#else
    (void)inplace;  // every record is copied: Windows has no writev
    if (pendinglength + length > writelimit)
        WriteTakenRecords();
#endif
    bytestaken += length;
    if (length > writelimit) {
        FlushErrors();
        if (!WriteFully(1, data, length))
            WriteError();
        byteswritten += length;
        return;
    }
#if !defined(_WIN32)
    if (length > 0 && inplace) {
        parts[partcount++] = {const_cast<char *>(data), length};
    } else if (length > 0) {
        memcpy(pending + copiedlength, data, length);
        // Copied bytes right after the last part's extend it.
        iovec *last = partcount > 0 ? &parts[partcount - 1] : nullptr;
        if (last && static_cast<char *>(last->iov_base) + last->iov_len == pending + copiedlength)
            last->iov_len += length;
        else
            parts[partcount++] = {pending + copiedlength, length};
        copiedlength += length;
    }
#else
    memcpy(pending + copiedlength, data, length);
    copiedlength += length;
#endif
    pendinglength += length;
    if (eachrecord)
        WriteTakenRecords();
}

void EmitHeader(const std::string &header)
{
    if (!header.empty())
        QueueRecordBytes(header.data(), header.size(), false);
}

// EmitRecord and EmitRecordInPlace.
static inline void TakeRecord(const char *record, size_t recordlength, const char *failure,
                       size_t failurelength, bool failed, int64_t bytes, bool inplace)
{
    // A failure line, or a record bound for the terminal that shows the
    // progress line too, starts at the left of a cleared line; the progress
    // line is drawn again after it.
    if (failurelength > 0 || (progress && eachrecord))
        ProgressClear(errors);
    if (failurelength > 0) {
        // The records before it go out first, and it goes out before its
        // own record: where both streams go to one file, a failure line
        // stands between the records around it, whatever the jobs.
        if (pendinglength > 0)
            WriteTakenRecords();
        errors.append(failure, failurelength);
    }
    anyfailed = anyfailed || failed;
    QueueRecordBytes(record, recordlength, inplace);
    ProgressDone(failed, bytes, errors);
    // Someone watching the terminal sees failures and progress as they come.
    if (progress && !errors.empty())
        FlushErrors();
}

void EmitRecord(const char *record, size_t recordlength, const char *failure,
                size_t failurelength, bool failed, int64_t bytes)
{
    TakeRecord(record, recordlength, failure, failurelength, failed, bytes, false);
}

void EmitRecordInPlace(const char *record, size_t recordlength, const char *failure,
                       size_t failurelength, bool failed, int64_t bytes)
{
#if !defined(_WIN32)
    // The common record: no failure line, no progress line to redraw, and
    // room for it in the write being gathered.
    if (failurelength == 0 && !progress && !eachrecord && recordlength > 0 &&
        pendinglength + recordlength <= writelimit && partcount < mostparts) {
        parts[partcount++] = {const_cast<char *>(record), recordlength};
        pendinglength += recordlength;
        bytestaken += recordlength;
        anyfailed = anyfailed || failed;
        ProgressDone(failed, bytes, errors);
        return;
    }
#endif
    TakeRecord(record, recordlength, failure, failurelength, failed, bytes, true);
}

bool FinishOutput()
{
    WriteTakenRecords();
    // Some file systems (NFS among them) report a lost write only when the
    // file is closed: output that could not be written, as any other.
    if (!CloseStandardOutput())
        WriteError();
    ProgressSummary(errors);
    FlushErrors();
    return anyfailed;
}
