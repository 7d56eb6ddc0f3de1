// The worker pool: worker processes (the loaders keep module state) fed names
// through pipes, their records written in the walk's order from a fixed window.
#include "pool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "check.h"
#include "output.h"
#include "progress.h"
#include "walk.h"

// One map at a time in this process.
static bool RunInProcess()
{
    WalkItem item;
    std::string record, failure;
    for (;;) {
        if (NextWalkItem(item) != WALK_ITEM)
            break;
        ProgressFound();
        record.clear();
        failure.clear();
        int64_t bytes = 0;
        bool failed;
        if (item.failed) {
            AppendFailure(item.path.data(), item.path.size(), item.error.data(), item.error.size(),
                          item.kind, record, failure);
            failed = true;
        } else {
            failed = !CheckMap(item, record, failure, &bytes);
        }
        EmitRecord(record, failure, failed, bytes);
    }
    return FinishOutput();
}

#if defined(_WIN32)

bool RunScan(int /*jobs*/)
{
    return RunInProcess();
}

#else

// The parent walks, hands out names through one pipe per worker and reads
// records back through another, into a fixed window of slots it writes out
// in order. Requests and replies travel in batches, so that a map costs the
// pipes a small share of a read and a write.

// A reply's head: the sizes of the record and failure line after it, the
// bytes the load read and whether the map failed.
struct ReplyHead {
    uint32_t recordlength;
    uint32_t failurelength;
    int64_t bytes;
    uint32_t failed;
};

// Requests are a 32-bit length and the name with its NUL.
constexpr size_t requesthead = sizeof(uint32_t);
// Maps a worker holds at most; it is topped up as its replies come back.
constexpr size_t workerwindow = 32;
// A worker writes its replies after this many maps, or when it has no more.
constexpr size_t replybatch = 8;

[[noreturn]] static void PoolError(const char *what)
{
    fprintf(stderr, "lumpstat-scan: %s: %s\n", what, strerror(errno));
    exit(2);
}

static bool ReadSome(int fd, std::string &buffer)
{
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }
}

static void WorkerWriteAll(int fd, const std::string &data)
{
    const char *at = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t written = write(fd, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            _exit(1);  // the parent is gone
        at += written;
        left -= static_cast<size_t>(written);
    }
}

// A worker's life: read requests, check each map, write its replies; end
// when the parent closes the request pipe.
[[noreturn]] static void WorkerLoop(int requests, int replies)
{
    std::string in, out, record, failure;
    WalkItem item = {};
    item.folder = -1;
    size_t used = 0;  // bytes of in already handled
    // Someone watching the records on a terminal gets each as it is done.
    const size_t batchlimit = isatty(1) ? 1 : replybatch;
    for (;;) {
        if (!ReadSome(requests, in))
            _exit(0);
        size_t batch = 0;
        for (;;) {
            uint32_t length;
            if (in.size() - used < requesthead)
                break;
            memcpy(&length, in.data() + used, sizeof length);
            if (in.size() - used - requesthead < length)
                break;
            const char *path = in.data() + used + requesthead;
            record.clear();
            failure.clear();
            ReplyHead head = {};
            item.path.assign(path, length - 1);
            head.failed = CheckMap(item, record, failure, &head.bytes) ? 0 : 1;
            head.recordlength = static_cast<uint32_t>(record.size());
            head.failurelength = static_cast<uint32_t>(failure.size());
            out.append(reinterpret_cast<const char *>(&head), sizeof head);
            out += record;
            out += failure;
            used += requesthead + length;
            if (++batch == batchlimit) {
                WorkerWriteAll(replies, out);
                out.clear();
                batch = 0;
            }
        }
        if (!out.empty()) {
            WorkerWriteAll(replies, out);
            out.clear();
        }
        in.erase(0, used);
        used = 0;
    }
}

struct Worker {
    pid_t pid;
    int requests;  // the parent's ends
    int replies;
    std::string outgoing;  // requests not yet written
    size_t sent;
    std::string incoming;  // replies not yet handled
    std::vector<uint64_t> slots;  // the maps it holds, in the order it was given them
    size_t first;                 // the oldest of them in slots
    size_t held;
};

struct Slot {
    std::string record;
    std::string failure;
    int64_t bytes;
    bool failed;
    bool done;
};

static std::vector<Worker> workers;

// Starts one more worker; false when the system gives no pipe or process.
static bool StartWorker()
{
    int down[2], up[2];
    if (pipe(down) != 0)
        return false;
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {down[0], down[1], up[0], up[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        for (const Worker &other : workers) {
            close(other.requests);
            close(other.replies);
        }
        close(down[1]);
        close(up[0]);
        WorkerLoop(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    fcntl(down[1], F_SETFD, FD_CLOEXEC);
    fcntl(up[0], F_SETFD, FD_CLOEXEC);
    // The parent never waits on a worker's requests: it would wait while
    // that worker waits for it to read replies.
    fcntl(down[1], F_SETFL, fcntl(down[1], F_GETFL) | O_NONBLOCK);
    Worker worker = {};
    worker.pid = pid;
    worker.requests = down[1];
    worker.replies = up[0];
    worker.slots.resize(workerwindow);
    workers.push_back(std::move(worker));
    return true;
}

// The worker that holds fewest maps, a new one while there are fewer than
// jobs and every one holds some; null when all are full. Workers reply in
// batches, so each is topped up by a batch of requests.
static Worker *PickWorker(size_t jobs)
{
    // Once the system refuses a worker, the scan goes on with those it has.
    static bool refused;
    Worker *best = nullptr;
    for (Worker &worker : workers)
        if (!best || worker.held < best->held)
            best = &worker;
    if ((!best || best->held > 0) && workers.size() < jobs && !refused) {
        if (StartWorker())
            return &workers.back();
        refused = true;
    }
    return best && best->held < workerwindow ? best : nullptr;
}

// Reads one worker's replies into their slots; false when it has ended.
static bool TakeReplies(Worker &worker, std::vector<Slot> &window)
{
    if (!ReadSome(worker.replies, worker.incoming))
        return false;
    size_t used = 0;
    const std::string &in = worker.incoming;
    while (in.size() - used >= sizeof(ReplyHead)) {
        ReplyHead head;
        memcpy(&head, in.data() + used, sizeof head);
        size_t length = sizeof head + head.recordlength + head.failurelength;
        if (in.size() - used < length)
            break;
        uint64_t seq = worker.slots[worker.first];
        worker.first = (worker.first + 1) % workerwindow;
        worker.held--;
        Slot &slot = window[seq % window.size()];
        const char *at = in.data() + used + sizeof head;
        slot.record.assign(at, head.recordlength);
        slot.failure.assign(at + head.recordlength, head.failurelength);
        slot.bytes = head.bytes;
        slot.failed = head.failed != 0;
        slot.done = true;
        used += length;
    }
    worker.incoming.erase(0, used);
    return true;
}

static void SendRequests(Worker &worker)
{
    while (worker.sent < worker.outgoing.size()) {
        ssize_t written = write(worker.requests, worker.outgoing.data() + worker.sent,
                                worker.outgoing.size() - worker.sent);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (written < 0)
            PoolError("a worker ended before its maps were done");
        worker.sent += static_cast<size_t>(written);
    }
    worker.outgoing.clear();
    worker.sent = 0;
}

bool RunScan(int jobs)
{
    // One worker would only add the pipes' costs to the same serial work.
    if (jobs <= 1)
        return RunInProcess();

    // Twice what the workers can hold: a slow map at the head of the order
    // holds up the output, not the workers, until the window is full.
    std::vector<Slot> window(2 * workerwindow * static_cast<size_t>(jobs));
    uint64_t given = 0;    // slots handed out
    uint64_t written = 0;  // slots whose records went out
    bool walkdone = false;
    WalkItem item;
    std::vector<pollfd> waits;

    for (;;) {
        // Hand out maps while there is room.
        while (!walkdone && given - written < window.size()) {
            Worker *worker = PickWorker(static_cast<size_t>(jobs));
            // Not even one worker: the whole scan in this process.
            if (!worker && workers.empty())
                return RunInProcess();
            if (!worker)
                break;
            if (NextWalkItem(item) != WALK_ITEM) {
                walkdone = true;
                break;
            }
            ProgressFound();
            Slot &slot = window[given % window.size()];
            slot.record.clear();
            slot.failure.clear();
            slot.bytes = 0;
            if (item.failed) {
                AppendFailure(item.path.data(), item.path.size(), item.error.data(),
                              item.error.size(), item.kind, slot.record, slot.failure);
                slot.failed = true;
                slot.done = true;
            } else {
                slot.done = false;
                auto length = static_cast<uint32_t>(item.path.size() + 1);
                worker->outgoing.append(reinterpret_cast<const char *>(&length), sizeof length);
                worker->outgoing.append(item.path.c_str(), length);
                worker->slots[(worker->first + worker->held) % workerwindow] = given;
                worker->held++;
            }
            given++;
        }

        // Write out every record that is next in order.
        while (written < given && window[written % window.size()].done) {
            Slot &slot = window[written % window.size()];
            EmitRecord(slot.record, slot.failure, slot.failed, slot.bytes);
            slot.done = false;
            written++;
        }
        if (walkdone && written == given)
            break;

        // Wait for replies from every worker that holds maps, and for room
        // in each request pipe that has requests waiting.
        waits.clear();
        bool waiting = false;
        for (Worker &worker : workers) {
            if (!worker.outgoing.empty())
                SendRequests(worker);
            waits.push_back({worker.held > 0 ? worker.replies : -1, POLLIN, 0});
            waits.push_back({!worker.outgoing.empty() ? worker.requests : -1, POLLOUT, 0});
            waiting = waiting || worker.held > 0;
        }
        // Nothing held: the window was full, and writing it out made room.
        if (!waiting)
            continue;
        if (poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            PoolError("poll");
        }
        for (size_t i = 0; i < workers.size(); i++) {
            if (waits[2 * i].revents != 0 && !TakeReplies(workers[i], window)) {
                fprintf(stderr, "lumpstat-scan: a worker ended before its maps were done\n");
                exit(2);
            }
        }
    }

    bool failed = FinishOutput();
    for (Worker &worker : workers)
        close(worker.requests);
    for (Worker &worker : workers) {
        close(worker.replies);
        while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return failed;
}

#endif
