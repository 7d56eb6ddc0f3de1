// The scan's side of its workers: started by fork, given requests through a
// socket, their replies read back straight into the window's slots.
#include "workers.h"

#include <cerrno>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "check.h"
#include "helperprocess.h"
#include "replyring.h"
#include "scanhost.h"
#include "status.h"
#include "walk.h"
#include "window.h"
#include "workerloop.h"

std::vector<Worker> workers;
size_t running;
bool refused;

void Queue(Worker &w, uint64_t map)
{
    Slot &slot = SlotOf(map);
    const WalkItem &item = slot.item;
    RequestHead rq;
    rq.word = CheckingWord(map);
    rq.length = static_cast<uint32_t>(item.path.size());
    rq.flags = (item.identified ? requestidentified : 0) | (item.regular ? requestregular : 0) |
               (item.looked ? requestlooked : 0) | (slot.archive ? requestarchive : 0) |
               (slot.again ? requestthroughpipe : 0) | (slot.unlooked ? requestunlooked : 0);
    rq.ticket = ++w.tickets;
    rq.device = item.identity.device;
    rq.inode = item.identity.inode;
    rq.level = static_cast<uint32_t>(item.level);
    rq.rootlength = static_cast<uint32_t>(item.rootlength);
    slot.ticket = rq.ticket;
    // The head and the path written into the buffer's room, which grows
    // by doubling: no call for each part but the path's copy.
    size_t length = w.outgoinglength + sizeof rq + item.path.size();
    if (length > w.outgoing.size())
        w.outgoing.resize(length > 2 * w.outgoing.size() ? length : 2 * w.outgoing.size());
    char *to = w.outgoing.data() + w.outgoinglength;
    memcpy(to, &rq, sizeof rq);
    // The path's length is in the head before it: no NUL ends it.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(to + sizeof rq, item.path.data(), item.path.size());
    w.outgoinglength = length;
    w.maps[(w.first + w.count) % workerwindow] = map;
    w.count++;
}

#if !defined(_WIN32)

static size_t batchlimit = replybatch;  // the most replies in a worker's batch

// Each worker's gate, shared with it: the number of the last request it
// has started, or that the scan has taken back. Requests are numbered one
// after another for each worker, and a worker starts request n only by an
// atomic exchange of n - 1 for n in its gate; the scan takes back every
// request after the last one started by an exchange of that number for the
// last one given, and the worker then skips requests up to it. So for each
// request exactly one of them wins: none is checked twice, or lost.
static uint32_t *gates;

// Where each worker says which map it is checking (its CheckingWord, or 0),
// shared with every worker: a store per map, no system call.
static uint32_t *checking;
static_assert(__atomic_always_lock_free(sizeof(uint32_t), nullptr),
              "a worker's word is stored without a lock");

static pid_t scanprocess;  // the scan's own process, which started the workers

void StartWorkers(size_t count, size_t limit)
{
    batchlimit = limit;
    scanprocess = getpid();
    workers.resize(count);
    if (count == 0)
        return;
    // Each worker's status is needed, whatever the scan was started with.
    signal(SIGCHLD, SIG_DFL);
    // Two words a worker: what it checks and its gate.
    void *words = mmap(nullptr, 2 * count * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (words == MAP_FAILED) {
        workers.clear();  // no shared word: every map is checked here
        return;
    }
    checking = static_cast<uint32_t *>(words);
    gates = checking + count;
    StartRings(count);  // without rings every reply comes through its pipe
}


// What a worker's process is started with.
struct WorkerStart {
    size_t index;
    uint32_t produced;
};

static void RunWorker(int channel, int replies, void *context)
{
    const auto *start = static_cast<const WorkerStart *>(context);
    WorkerLoop(channel, replies, &checking[start->index], &gates[start->index], start->index,
               start->produced, batchlimit);
}

bool StartWorker(Worker &w)
{
    size_t index = static_cast<size_t>(&w - workers.data());
    __atomic_store_n(&checking[index], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gates[index], 0, __ATOMIC_RELAXED);
    w.tickets = 0;
    WorkerStart start = {index, w.ringproduced};
    HelperEnds ends;
    if (!StartHelper(RunWorker, &start, ends))
        return false;
    w.pid = ends.pid;
    w.answered = false;
    w.channel = ends.channel;
    w.replies = ends.replies;
    w.outgoinglength = 0;
    w.sent = 0;
    w.first = 0;
    w.count = 0;
    w.headhave = 0;
    running++;
    return true;
}


void SendRequests(Worker &w)
{
    while (w.sent < w.outgoinglength) {
        ssize_t sent = send(w.channel, w.outgoing.data() + w.sent, w.outgoinglength - w.sent,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            // A worker that has ended is seen, and its maps handed out again,
            // when its reply pipe ends.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                w.sent = w.outgoinglength;
            return;
        }
        w.sent += static_cast<size_t>(sent);
    }
    w.outgoinglength = 0;
    w.sent = 0;
}


// Marks done the maps of the batch whose head has just come, where every
// reply of it is a map's (no archive member) with its text in the ring:
// the common batch, which has nothing more to read. False, changing
// nothing, for any other batch, or one whose text lies outside the ring.
static bool ConsumeFromRing(Worker &w)
{
    const size_t count = w.head.count;
    const size_t index = static_cast<size_t>(&w - workers.data());
    if (count > w.count)
        return false;
    const char *texts[replybatch];
    for (size_t i = 0; i < count; i++) {
        const ReplyHead &r = w.head.replies[i];
        if ((r.flags & (replyinring | replymember)) != replyinring || SlotOf(WorkerMap(w, i)).archive)
            return false;
        texts[i] = RingText(index, r.ringstart, r.recordlength + r.failurelength);
        if (!texts[i])
            return false;
    }
    for (size_t i = 0; i < count; i++) {
        const ReplyHead &r = w.head.replies[i];
        Slot &slot = SlotOf(w.maps[w.first]);
        slot.bytes = r.bytes;
        slot.failed = (r.flags & replyfailed) != 0;
        slot.text = texts[i];
        slot.ring = static_cast<int>(index);
        slot.textlength = r.recordlength;
        slot.failurelength = r.failurelength;
        slot.ringend = r.ringstart + r.recordlength + r.failurelength;
        slot.unlooked = false;
        slot.done = true;
        w.ringproduced = slot.ringend;
        w.first = (w.first + 1) % workerwindow;
    }
    w.count -= count;
    w.answered = true;
    return true;
}

// A name this process looked at and found no folder, whose worker's look
// then found one: a failure of its own, as any map that changed between
// the looks at it.
static void ChangedUnderItsLook(Slot &slot)
{
    const std::string &path = slot.item.path;
    std::string message = "Error opening " + path + ": changed during the scan";
    slot.record.clear();
    slot.failure.clear();
    AppendFailure(path.data(), path.size(), message.data(), message.size(), "open", slot.record,
                  slot.failure);
    slot.failed = true;
}

// Takes count bytes just read into the batch of replies arriving: sizes
// the slots once the batch's head is whole, marks each reply done.
static bool Consume(Worker &w, size_t got)
{
    for (;;) {
        if (w.headhave < sizeof w.head) {
            size_t take = got < sizeof w.head - w.headhave ? got : sizeof w.head - w.headhave;
            w.headhave += take;
            got -= take;
            if (w.headhave < sizeof w.head)
                return true;
            if (w.head.count == 0 || w.head.count > replybatch)
                return false;
            if (ConsumeFromRing(w)) {
                w.headhave = 0;
                if (got == 0)
                    return true;
                continue;
            }
            size_t ended = 0;  // replies that end a map, up to the one at hand
            for (size_t i = 0; i < w.head.count; i++) {
                const ReplyHead &r = w.head.replies[i];
                if (ended == w.count)
                    return false;
                w.mapat[i] = ended;
                if ((r.flags & replymember) == 0)
                    ended++;
                if ((r.flags & replyinring) != 0)
                    continue;
                // An archive's records follow one another; a map's take
                // its buffers from their start.
                Slot &slot = SlotOf(WorkerMap(w, w.mapat[i]));
                if ((r.flags & replymember) != 0 && !slot.archive)
                    return false;
                w.recordat[i] = slot.archive ? slot.record.size() : 0;
                w.failureat[i] = slot.archive ? slot.failure.size() : 0;
                slot.record.resize(w.recordat[i] + r.recordlength);
                slot.failure.resize(w.failureat[i] + r.failurelength);
            }
            w.bodyat = 0;
            w.bodyhave = 0;
        }
        if (w.bodyat == w.head.count) {
            w.headhave = 0;
            if (got == 0)
                return true;
            continue;
        }
        const ReplyHead &r = w.head.replies[w.bodyat];
        size_t need = PipeBytes(r) - w.bodyhave;
        size_t take = got < need ? got : need;
        w.bodyhave += take;
        got -= take;
        if (take < need)
            return true;
        Slot &slot = SlotOf(w.maps[w.first]);
        if (slot.archive) {
            // A member's record, or the archive's own failure, is a piece.
            if ((r.flags & replymember) != 0 || r.recordlength + r.failurelength > 0) {
                slot.recordkept = w.recordat[w.bodyat] + r.recordlength;
                slot.failurekept = w.failureat[w.bodyat] + r.failurelength;
                slot.pieces.push_back(
                    {r.recordlength, r.failurelength, (r.flags & replyfailed) != 0, r.bytes});
            }
            w.bodyat++;
            w.bodyhave = 0;
            if ((r.flags & replymember) != 0) {
                if (w.maps[w.first] == MapsWritten() && w.bodyat == w.head.count && !slot.voided)
                    WriteArchiveSoFar(slot);
                continue;
            }
            slot.done = true;
            w.first = (w.first + 1) % workerwindow;
            w.count--;
            continue;
        }
        slot.bytes = r.bytes;
        slot.failed = (r.flags & replyfailed) != 0;
        slot.ring = -1;
        if ((r.flags & replyfolder) != 0 && slot.unlooked)
            foldersfound.push_back(w.maps[w.first]);
        else if ((r.flags & replyfolder) != 0 && !slot.voided)
            ChangedUnderItsLook(slot);
        else
            slot.unlooked = false;
        if ((r.flags & replyinring) != 0) {
            uint32_t length = r.recordlength + r.failurelength;
            size_t index = static_cast<size_t>(&w - workers.data());
            slot.text = RingText(index, r.ringstart, length);
            if (!slot.text)
                return false;
            slot.ring = static_cast<int>(index);
            slot.textlength = r.recordlength;
            slot.failurelength = r.failurelength;
            slot.ringend = r.ringstart + length;
            w.ringproduced = slot.ringend;
        }
        slot.done = true;
        w.answered = true;
        w.first = (w.first + 1) % workerwindow;
        w.count--;
        w.bodyat++;
        w.bodyhave = 0;
    }
}

// Reads what a worker's reply pipe holds straight into the slots it fills:
// the rest of the batch's head, or the rest of each piped reply's record
// and failure line and the next batch's head. False when the worker has ended.
bool Receive(Worker &w)
{
    iovec parts[2 * replybatch + 1];
    int n = 0;
    if (w.headhave < sizeof w.head) {
        parts[n++] = {reinterpret_cast<char *>(&w.head) + w.headhave, sizeof w.head - w.headhave};
    } else {
        for (size_t i = w.bodyat; i < w.head.count; i++) {
            if (PipeBytes(w.head.replies[i]) == 0)
                continue;
            const ReplyHead &r = w.head.replies[i];
            Slot &slot = SlotOf(WorkerMap(w, w.mapat[i] - w.mapat[w.bodyat]));
            size_t skip = i == w.bodyat ? w.bodyhave : 0;
            if (skip < r.recordlength)
                parts[n++] = {&slot.record[w.recordat[i] + skip], r.recordlength - skip};
            skip = skip > r.recordlength ? skip - r.recordlength : 0;
            if (skip < r.failurelength)
                parts[n++] = {&slot.failure[w.failureat[i] + skip], r.failurelength - skip};
        }
        parts[n++] = {&w.next, sizeof w.next};
    }
    ssize_t got = readv(w.replies, parts, n);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    // The next head may have begun to arrive over the one just used.
    if (got > 0 && w.headhave == sizeof w.head) {
        size_t bodies = 0;
        for (int i = 0; i + 1 < n; i++)
            bodies += parts[i].iov_len;
        if (static_cast<size_t>(got) > bodies) {
            size_t part = static_cast<size_t>(got) - bodies;
            if (!Consume(w, bodies))
                return false;
            memcpy(&w.head, &w.next, part);
            return Consume(w, part);
        }
    }
    return got > 0 && Consume(w, static_cast<size_t>(got));
}

// A worker that ended: the map it was checking gets a failure record that
// says how its check ended; the others it held go to the next worker.
void EndWorker(Worker &w, std::deque<uint64_t> &again)
{
    close(w.channel);
    close(w.replies);
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = 0;
    running--;
    uint32_t was = __atomic_load_n(&checking[&w - workers.data()], __ATOMIC_RELAXED);
    // A worker that ended before it answered or began a map could not start
    // its work (no memory for it, say): as a refused start, no new worker
    // takes its place, so its maps go to the others or are checked here.
    if (!w.answered && was == 0)
        refused = true;
    for (size_t i = 0; i < w.count; i++) {
        uint64_t map = WorkerMap(w, i);
        Slot &slot = SlotOf(map);
        // Given to the walk again: nothing of it is written.
        if (slot.voided) {
            slot.ring = -1;
            slot.done = true;
            continue;
        }
        // An archive keeps the records that came whole, and nothing of one
        // cut short; one that gave some was in the worker's hands.
        if (slot.archive) {
            slot.record.resize(slot.recordkept);
            slot.failure.resize(slot.failurekept);
        }
        if (CheckingWord(map) != was && !(slot.archive && !slot.pieces.empty())) {
            slot.again = true;
            again.push_back(map);
            continue;
        }
        const char *what = slot.archive ? "archive" : "map";
        char message[160];
        if (WIFSIGNALED(status))
            snprintf(message, sizeof message, "the check of this %s ended by signal %d (%s)", what,
                     WTERMSIG(status), strsignal(WTERMSIG(status)));
        else
            snprintf(message, sizeof message, "the check of this %s ended with status %d", what,
                     WIFEXITED(status) ? WEXITSTATUS(status) : status);
        slot.ring = -1;
        if (slot.archive) {
            std::string record, failure;
            AppendFailure(slot.item.path.data(), slot.item.path.size(), message, strlen(message), "worker",
                          record, failure);
            AddPiece(slot, record, failure, true, 0);
        } else {
            slot.record.clear();
            slot.failure.clear();
            AppendFailure(slot.item.path.data(), slot.item.path.size(), message, strlen(message), "worker",
                          slot.record, slot.failure);
        }
        slot.bytes = 0;
        slot.failed = true;
        slot.done = true;
        slot.unlooked = false;  // its record is this failure
    }
    w.count = 0;
}

// Ends every worker: each sees its channel close and ends; none is left.
void StopWorkers()
{
    for (Worker &w : workers)
        if (w.pid != 0) {
            close(w.channel);
            w.channel = -1;
        }
    for (Worker &w : workers)
        if (w.pid != 0) {
            while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            close(w.replies);
            w.pid = 0;
        }
    running = 0;
}

void KillWorkers()
{
    if (getpid() != scanprocess)
        return;
    for (Worker &w : workers)
        if (w.pid != 0)
            kill(w.pid, SIGKILL);
    for (Worker &w : workers)
        if (w.pid != 0) {
            while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            w.pid = 0;
        }
    running = 0;
}

size_t TakeBackUnstarted(Worker &w, std::deque<uint64_t> &again)
{
    uint32_t *gate = &gates[&w - workers.data()];
    uint32_t started = __atomic_load_n(gate, __ATOMIC_ACQUIRE);
    // Every request after the last started is the scan's again. Where the
    // worker starts another meanwhile the exchange fails, loading its new
    // number, and is tried again at once: that map may be the one that holds
    // the worker up, and then no reply would come to start another round.
    // The worker starts at most the requests it was sent, so this ends.
    for (;;) {
        if (started == w.tickets)
            return 0;
        if (__atomic_compare_exchange_n(gate, &started, w.tickets, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    // Those are the last the worker holds: it starts them in order.
    size_t taken = 0;
    while (w.count > 0) {
        uint64_t map = WorkerMap(w, w.count - 1);
        Slot &slot = SlotOf(map);
        if (static_cast<int32_t>(slot.ticket - started) <= 0)
            break;
        slot.again = true;
        again.push_front(map);
        w.count--;
        taken++;
    }
    return taken;
}

#else

void StartWorkers(size_t count, size_t)
{
    (void)count;  // no fork: every map is checked in this process
}
bool StartWorker(Worker &)
{
    return false;
}
void SendRequests(Worker &) {}
bool Receive(Worker &)
{
    return false;
}
size_t TakeBackUnstarted(Worker &, std::deque<uint64_t> &)
{
    return 0;
}
void EndWorker(Worker &, std::deque<uint64_t> &) {}
void StopWorkers() {}
void KillWorkers() {}

#endif
