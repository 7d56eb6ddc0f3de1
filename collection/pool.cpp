// The scan's run: the walk's maps handed out to worker processes (the
// loaders keep module state, so checks run in processes, not threads), their
// records collected into a window of slots, grown as maps in flight need it,
// and written in the walk's order. Without workers the same loop checks each map in this process.
#include "pool.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "archivemaps.h"
#include "check.h"
#include "output.h"
#include "scanhost.h"
#include "progress.h"
#include "status.h"
#include "walk.h"

// ---- The window ---------------------------------------------------------------

// One record of an archive's: its record's and failure line's lengths in
// the slot's buffers, where each follows the one before.
struct Piece {
    size_t recordlength;
    size_t failurelength;
    bool failed;
    int64_t bytes;
};

// One map or archive in flight: what the walk found, and once checked its
// record and failure line: in the slot's own buffers (which keep their
// capacity from one map to the next), or where ring is set, in a worker's
// reply ring. An archive's records are pieces, one after another in the
// slot's buffers, each written out as a record of its own.
struct Slot {
    std::string path;
    bool identified;
    MapIdentity identity;
    bool regular;
    bool looked;
    int64_t lookedsize;
    bool archive;
    size_t level;
    size_t rootlength;
    std::vector<Piece> pieces;
    size_t recordkept;   // the bytes of the record buffer that whole pieces hold
    size_t failurekept;
    std::string record;
    std::string failure;
    int64_t bytes;
    bool failed;
    bool done;
    bool again;            // handed out again: its reply comes whole through the pipe
    int ring;              // the worker index whose ring holds the text, or -1
    const char *text;      // there: the record, then the failure line
    uint32_t textlength;   // the record's length there
    uint32_t failurelength;
    uint32_t ringend;      // the ring's count of bytes up to the text's end
    uint32_t ticket;       // its request's number for the worker that holds it
};

// The count of each worker's reply ring's bytes the scan has written out
// (so that the worker may use them again), shared with the workers.
static uint32_t *consumed;

// Maps a worker holds at most; it is topped up as its replies come back.
constexpr size_t workerwindow = 128;
// A worker replies after this many maps, or when it has no more requests.
constexpr size_t replybatch = 32;

static std::vector<Slot> window;
static uint64_t given;    // maps taken from the walk, each the next slot
static std::deque<uint64_t> again;  // maps whose worker ended before replying
static bool walkdone;
static bool walkwaits;  // the walk has nothing until its descriptor is readable
static WalkItem item;
// The first map to check is held back until the walk gives another or
// waits, so that a run of one map starts no worker: it is checked here.
static bool holdfirst;     // no map to check has been found yet, and workers may run
static bool holding;       // a map is held back: the walk's map number held
static uint64_t held;
static size_t windowcap;  // the most slots the window grows to (fewer once refused)

static Slot &SlotOf(uint64_t map)
{
    return window[map % window.size()];
}

// The word a worker stores while it checks a map: the map's number, never 0
// (which says none), the same for no two maps the window holds at once.
static uint32_t CheckingWord(uint64_t map)
{
    return static_cast<uint32_t>(map % UINT32_MAX) + 1;
}

// The step every map of the walk takes: a failure the walk found is the
// map's record at once; anything else is kept in its slot to be checked.
// Returns whether it is to be checked.
static bool TakeItem(Slot &slot, const WalkItem &found)
{
    slot.path = found.path;
    slot.identified = found.identified;
    slot.identity = found.identity;
    slot.regular = found.regular;
    slot.looked = found.looked;
    slot.lookedsize = found.lookedsize;
    slot.archive = found.archive && !found.failed;
    slot.level = found.level;
    slot.rootlength = found.rootlength;
    slot.pieces.clear();
    slot.recordkept = 0;
    slot.failurekept = 0;
    slot.bytes = 0;
    slot.failed = found.failed;
    slot.done = found.failed;
    slot.again = false;
    slot.ring = -1;
    // A map to check keeps the last record's bytes until its reply sizes
    // them: resized rather than emptied, they are not written twice.
    if (found.failed || slot.archive) {
        slot.record.clear();
        slot.failure.clear();
    }
    if (found.failed)
        AppendFailure(found.path.data(), found.path.size(), found.error.data(), found.error.size(),
                      found.kind, slot.record, slot.failure);
    return !found.failed;
}

// Adds a record to an archive's slot: its bytes after the pieces before it.
static void AddPiece(Slot &slot, const std::string &record, const std::string &failure,
                     bool failed, int64_t bytes)
{
    slot.record.resize(slot.recordkept);
    slot.failure.resize(slot.failurekept);
    slot.record += record;
    slot.failure += failure;
    slot.recordkept = slot.record.size();
    slot.failurekept = slot.failure.size();
    slot.pieces.push_back({record.size(), failure.size(), failed, bytes});
}

// The next map in the walk's order, whose records are written out first.
static uint64_t written;

// What an archive checked in this process hands its members' records to:
// written out at once where the archive is next in order, so that no
// archive's records gather here; kept in its slot otherwise.
struct HereArchive {
    Slot *slot;
    uint64_t map;
};

static void MemberHere(void *context, const std::string &record, const std::string &failure,
                       bool failed, int64_t bytes)
{
    auto *here = static_cast<HereArchive *>(context);
    if (written == here->map && here->slot->pieces.empty()) {
        ProgressFound();
        EmitRecord(record.data(), record.size(), failure.data(), failure.size(), failed, bytes);
        return;
    }
    AddPiece(*here->slot, record, failure, failed, bytes);
}

// Checks the slot's map (the walk's map number map) in this process; where
// is the walk's item for it, whose folder descriptor is still valid, or
// null for a map found earlier.
static void CheckHere(Slot &slot, uint64_t map, const WalkItem *where)
{
    WalkItem here = {};
    if (!where) {
        here.path = slot.path;
        here.identified = slot.identified;
        here.identity = slot.identity;
        here.regular = slot.regular;
        here.looked = slot.looked;
        here.lookedsize = slot.lookedsize;
        here.archive = slot.archive;
        here.level = slot.level;
        here.rootlength = slot.rootlength;
        here.folder = -1;
        where = &here;
    }
    slot.bytes = 0;
    slot.ring = -1;
    slot.done = true;
    if (slot.archive) {
        HereArchive context = {&slot, map};
        std::string record, failure;
        if (!CheckArchive(*where, MemberHere, &context, record, failure))
            AddPiece(slot, record, failure, true, 0);
        return;
    }
    slot.record.clear();
    slot.failure.clear();
    slot.failed = !CheckMap(*where, slot.record, slot.failure, &slot.bytes);
}

// Writes out the records an archive's slot holds, each as a record of its
// own: the members' in order, then the archive's own failure, when it has one.
static void EmitPieces(const Slot &slot)
{
    size_t recordat = 0, failureat = 0;
    for (const Piece &piece : slot.pieces) {
        EmitRecord(slot.record.data() + recordat, piece.recordlength, slot.failure.data() + failureat,
                   piece.failurelength, piece.failed, piece.bytes);
        recordat += piece.recordlength;
        failureat += piece.failurelength;
    }
}

// Writes out a finished archive's records.
static void WriteArchive(Slot &slot)
{
    // The walk counted the archive as one thing found; it is as many
    // records as it gave, those written while it was read counted then.
    ProgressFoundMore(static_cast<int64_t>(slot.pieces.size()) - 1);
    EmitPieces(slot);
    slot.pieces.clear();
}


// Writes out every record that is next in order.
static void WriteReady()
{
    while (written < given && SlotOf(written).done) {
        Slot &slot = SlotOf(written);
        if (slot.archive) {
            WriteArchive(slot);
        } else if (slot.ring >= 0) {
            EmitRecord(slot.text, slot.textlength, slot.text + slot.textlength, slot.failurelength,
                       slot.failed, slot.bytes);
            // Its bytes are written out: the worker may use them again.
            __atomic_store_n(&consumed[slot.ring], slot.ringend, __ATOMIC_RELEASE);
        } else {
            EmitRecord(slot.record.data(), slot.record.size(), slot.failure.data(),
                       slot.failure.size(), slot.failed, slot.bytes);
        }
        slot.done = false;
        written++;
    }
}

// ---- Workers --------------------------------------------------------------------

// A request: the map's word (CheckingWord), its path's length, the identity the walk
// found and the size its look at a named map found, then the path. A reply
// batch: its count and each reply's sizes, then the record and failure
// line of each reply not in the worker's ring.
// A worker puts each record it can in its ring (shared memory: the scan
// copies it once, straight to the output); a record that does not fit, or
// of a map handed out again (so that each ring's records are written out in
// the order the ring holds them), comes through the pipe.
struct RequestHead {
    uint32_t word;
    uint32_t length;
    uint32_t identified;
    uint32_t throughpipe;
    uint64_t device;
    uint64_t inode;
    uint32_t looked;
    uint32_t regular;
    uint32_t archive;
    uint32_t ticket;  // its number for this worker, counted from 1 (modulo 2^32)
    int64_t lookedsize;
    uint64_t level;
    uint64_t rootlength;
};

constexpr uint32_t replyfailed = 1;
constexpr uint32_t replyinring = 2;
// An archive member's record: the archive stays in the worker's hands, and
// its next reply is its own again. Every reply of an archive comes through
// the pipe.
constexpr uint32_t replymember = 4;

struct ReplyHead {
    uint32_t recordlength;
    uint32_t failurelength;
    uint32_t flags;
    uint32_t ringstart;  // the ring's count of bytes before the text, in ring
    int64_t bytes;
};

struct BatchHead {
    uint32_t count;
    uint32_t unused;
    ReplyHead replies[replybatch];
};

// What the parent holds for a worker: its channel for requests (a socket,
// so that a write to a worker that has ended fails rather than raising
// SIGPIPE), the pipe its replies come back through, the requests not yet
// sent, the maps it was given and has not answered (in the order given), and
// how far the reply batch now arriving has come.
struct Worker {
    int pid;  // 0 where no worker runs
    bool answered;  // some reply of this worker has come back
    int channel;
    int replies;
    uint32_t ringproduced;  // the ring's count of bytes up to the last reply's end
    std::string outgoing;
    size_t sent;
    uint64_t held[workerwindow];
    size_t first;
    size_t count;
    uint32_t tickets;  // the last request's number
    BatchHead head;
    BatchHead next;   // the start of the next batch's head, read with the bodies
    size_t headhave;  // bytes of head read
    size_t bodyat;    // the reply of the batch being read
    size_t bodyhave;  // bytes of its record and failure line read
    // For each reply of the batch: the maps held before its own (the
    // replies before it that ended a map), and where its record and
    // failure line go in its slot's buffers.
    size_t heldat[replybatch];
    size_t recordat[replybatch];
    size_t failureat[replybatch];
};

static std::vector<Worker> workers;
static size_t running;
static bool refused;  // the system gave no process or channel once: no more tried
static size_t batchlimit = replybatch;

#if !defined(_WIN32)

// Every worker's reply ring, shared with it, and the size of each.
static char *rings;
static uint32_t ringsize;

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

// A worker's life: read requests, check each map, saying in its word which
// one it is in, and reply in batches; end when the parent closes the channel.
[[noreturn]] static void WorkerLoop(int channel, int replies, uint32_t *word, uint32_t *gate,
                                    char *ring, uint32_t *ringconsumed, uint32_t produced)
{
    std::vector<char> in(65536);
    std::string bodies, record, failure;
    size_t have = 0;  // bytes of in read
    size_t used = 0;  // bytes of in already handled
    BatchHead head = {};
    WalkItem request = {};
    request.folder = -1;
    auto reply = [&]() {
        // Head and bodies in one write, so that the parent wakes once for them.
        iovec parts[2] = {{&head, sizeof head}, {bodies.data(), bodies.size()}};
        int count = 2;
        iovec *at = parts;
        while (count > 0) {
            ssize_t sent = writev(replies, at, count);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                _exit(0);  // the parent is gone
            auto done = static_cast<size_t>(sent);
            while (count > 0 && done >= at->iov_len) {
                done -= at->iov_len;
                at++;
                count--;
            }
            if (count > 0) {
                at->iov_base = static_cast<char *>(at->iov_base) + done;
                at->iov_len -= done;
            }
        }
        head.count = 0;
        bodies.clear();
    };
    for (;;) {
        // Room for a read after the part of a request already here.
        if (used > 0) {
            memmove(in.data(), in.data() + used, have - used);
            have -= used;
            used = 0;
        }
        if (have == in.size())
            in.resize(2 * in.size());
        int64_t got = ReadFileOnce(channel, in.data() + have, static_cast<int64_t>(in.size() - have));
        if (got <= 0)
            _exit(0);
        have += static_cast<size_t>(got);
        for (;;) {
            RequestHead rq;
            if (have - used < sizeof rq)
                break;
            memcpy(&rq, in.data() + used, sizeof rq);
            if (have - used - sizeof rq < rq.length)
                break;
            request.path.assign(in.data() + used + sizeof rq, rq.length);
            request.identified = rq.identified != 0;
            request.identity = {rq.device, rq.inode};
            request.regular = rq.regular != 0;
            request.looked = rq.looked != 0;
            request.lookedsize = rq.lookedsize;
            request.archive = rq.archive != 0;
            request.level = static_cast<size_t>(rq.level);
            request.rootlength = static_cast<size_t>(rq.rootlength);
            used += sizeof rq + rq.length;
            // The request before was started or taken back: the gate holds
            // its number, unless this one is taken back too.
            uint32_t before = rq.ticket - 1;
            if (!__atomic_compare_exchange_n(gate, &before, rq.ticket, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                continue;  // taken back for another worker
            record.clear();
            failure.clear();
            if (request.archive) {
                // The archive's last reply goes before the word says it is
                // done, so that an end after that loses nothing of it.
                auto member = [&](const std::string &text, const std::string &line, bool failed,
                                  int64_t bytes) {
                    ReplyHead &m = head.replies[head.count++];
                    m.flags = replymember | (failed ? replyfailed : 0);
                    m.recordlength = static_cast<uint32_t>(text.size());
                    m.failurelength = static_cast<uint32_t>(line.size());
                    m.bytes = bytes;
                    bodies += text;
                    bodies += line;
                    // Out before the next member is read: a worker that ends
                    // part way through costs only the members after.
                    reply();
                };
                MemberSink sink = [](void *context, const std::string &text, const std::string &line,
                                     bool failed, int64_t bytes) {
                    (*static_cast<decltype(member) *>(context))(text, line, failed, bytes);
                };
                __atomic_store_n(word, rq.word, __ATOMIC_RELAXED);
                bool whole = CheckArchive(request, sink, &member, record, failure);
                ReplyHead &r = head.replies[head.count++];
                r.flags = whole ? 0 : replyfailed;
                r.recordlength = static_cast<uint32_t>(record.size());
                r.failurelength = static_cast<uint32_t>(failure.size());
                r.bytes = 0;
                bodies += record;
                bodies += failure;
                reply();
                __atomic_store_n(word, 0, __ATOMIC_RELAXED);
                continue;
            }
            ReplyHead &r = head.replies[head.count++];
            r.bytes = 0;
            __atomic_store_n(word, rq.word, __ATOMIC_RELAXED);
            r.flags = CheckMap(request, record, failure, &r.bytes) ? 0 : replyfailed;
            __atomic_store_n(word, 0, __ATOMIC_RELAXED);
            r.recordlength = static_cast<uint32_t>(record.size());
            r.failurelength = static_cast<uint32_t>(failure.size());
            // In the ring where it fits whole, after the bytes not yet
            // written out (all counts modulo 2^32; the ring's size divides it).
            uint32_t length = r.recordlength + r.failurelength;
            uint32_t start = produced;
            if (start % ringsize + length > ringsize)
                start += ringsize - start % ringsize;
            if (ring && rq.throughpipe == 0 && length <= ringsize / 4 &&
                start + length - __atomic_load_n(ringconsumed, __ATOMIC_ACQUIRE) <= ringsize) {
                char *at = ring + start % ringsize;
                // Bytes with their lengths beside them in the reply's head: no NUL ends them.
                // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
                memcpy(at, record.data(), record.size());
                // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
                memcpy(at + record.size(), failure.data(), failure.size());
                r.flags |= replyinring;
                r.ringstart = start;
                produced = start + length;
            } else {
                bodies += record;
                bodies += failure;
            }
            if (head.count == batchlimit)
                reply();
        }
        if (head.count > 0)
            reply();
    }
}

// Starts a worker in the free entry w; false when the system refuses.
static bool StartWorker(Worker &w)
{
    int pair[2], back[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    if (pipe(back) != 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    size_t index = static_cast<size_t>(&w - workers.data());
    __atomic_store_n(&checking[index], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gates[index], 0, __ATOMIC_RELAXED);
    w.tickets = 0;
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pair[0], pair[1], back[0], back[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        // Nothing of the parent's but the standard descriptors: no other
        // worker's channel, no list, no folder.
        bool listonstdin = WalkWaitDescriptor() == 0;
        DetachWorker(pair[1], back[1]);
        if (listonstdin) {
            int null = open("/dev/null", O_RDONLY);
            if (null > 0) {
                dup2(null, 0);
                close(null);
            }
        }
        // Memory the system refuses a worker ends it, as any end does: its
        // map's record says so, and the scan goes on.
        try {
            WorkerLoop(pair[1], back[1], &checking[index], &gates[index],
                       rings ? rings + index * ringsize : nullptr, &consumed[index], w.ringproduced);
        } catch (const std::bad_alloc &) {
            _exit(SCAN_TROUBLE);
        }
    }
    close(pair[1]);
    close(back[1]);
    // The parent never waits on a worker's channel but in poll: it would
    // wait while that worker waits for it to read replies.
    fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fcntl(back[0], F_SETFD, FD_CLOEXEC);
    w.pid = pid;
    w.answered = false;
    w.channel = pair[0];
    w.replies = back[0];
    w.outgoing.clear();
    w.sent = 0;
    w.first = 0;
    w.count = 0;
    w.headhave = 0;
    running++;
    return true;
}

// Sends a worker its requests, as far as its channel takes them.
static void SendRequests(Worker &w)
{
    while (w.sent < w.outgoing.size()) {
        ssize_t sent = send(w.channel, w.outgoing.data() + w.sent, w.outgoing.size() - w.sent,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            // A worker that has ended is seen, and its maps handed out again,
            // when its reply pipe ends.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                w.sent = w.outgoing.size();
            return;
        }
        w.sent += static_cast<size_t>(sent);
    }
    w.outgoing.clear();
    w.sent = 0;
}

// The bytes of a reply that come through the pipe.
static size_t PipeBytes(const ReplyHead &r)
{
    return (r.flags & replyinring) != 0 ? 0 : size_t{r.recordlength} + r.failurelength;
}

static uint64_t Held(const Worker &w, size_t i)
{
    return w.held[(w.first + i) % workerwindow];
}

// Writes out the records an archive next in order has so far, while its
// worker still reads it, and empties its buffers: the scan holds no more
// of a large archive than a worker's reply. Only between reply batches,
// when no reply is being read into the buffers.
static void WriteArchiveSoFar(Slot &slot)
{
    ProgressFoundMore(static_cast<int64_t>(slot.pieces.size()));
    EmitPieces(slot);
    slot.pieces.clear();
    slot.record.clear();
    slot.failure.clear();
    slot.recordkept = 0;
    slot.failurekept = 0;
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
            size_t ended = 0;  // replies that end a map, up to the one at hand
            for (size_t i = 0; i < w.head.count; i++) {
                const ReplyHead &r = w.head.replies[i];
                if (ended == w.count)
                    return false;
                w.heldat[i] = ended;
                if ((r.flags & replymember) == 0)
                    ended++;
                if ((r.flags & replyinring) != 0)
                    continue;
                // An archive's records follow one another; a map's take
                // its buffers from their start.
                Slot &slot = SlotOf(Held(w, w.heldat[i]));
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
        Slot &slot = SlotOf(w.held[w.first]);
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
                if (w.held[w.first] == written && w.bodyat == w.head.count)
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
        if ((r.flags & replyinring) != 0) {
            uint32_t length = r.recordlength + r.failurelength;
            if (r.ringstart % ringsize + length > ringsize)
                return false;
            slot.ring = static_cast<int>(&w - workers.data());
            slot.text = rings + static_cast<size_t>(slot.ring) * ringsize + r.ringstart % ringsize;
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
static bool Receive(Worker &w)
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
            Slot &slot = SlotOf(Held(w, w.heldat[i] - w.heldat[w.bodyat]));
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
static void EndWorker(Worker &w)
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
        uint64_t map = Held(w, i);
        Slot &slot = SlotOf(map);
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
            AppendFailure(slot.path.data(), slot.path.size(), message, strlen(message), "worker",
                          record, failure);
            AddPiece(slot, record, failure, true, 0);
        } else {
            slot.record.clear();
            slot.failure.clear();
            AppendFailure(slot.path.data(), slot.path.size(), message, strlen(message), "worker",
                          slot.record, slot.failure);
        }
        slot.bytes = 0;
        slot.failed = true;
        slot.done = true;
    }
    w.count = 0;
}

// Ends every worker: each sees its channel close and ends; none is left.
static void StopWorkers()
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

// On an early end (FatalError): every worker killed, since its records can
// no longer go out, and waited for, so that none outlives the scan. Only in
// the scan's own process, never in a worker that inherited the hook.
static pid_t scanprocess;
static void KillWorkers()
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

#else

static bool StartWorker(Worker &)
{
    return false;
}
static void SendRequests(Worker &) {}
static void StopWorkers() {}

#endif

// Whether a worker takes more maps now: one that holds at most half its
// window, or one already being topped up in this round, until it is full.
// A worker is so given maps in large batches, each one write that it wakes
// for once, and it holds enough not to wait between them.
static bool TakesMore(const Worker &w)
{
    return w.count < workerwindow && (w.count <= workerwindow / 2 || w.sent < w.outgoing.size());
}

// The worker to give the next map: the one that holds fewest of those that
// take more, a new one while there are fewer than jobs and every one holds
// some; null when no worker takes more, or there is none.
static Worker *PickWorker()
{
    Worker *best = nullptr, *free = nullptr;
    bool allhold = true;
    for (Worker &w : workers) {
        if (w.pid == 0) {
            free = free ? free : &w;
            continue;
        }
        allhold = allhold && w.count > 0;
        if (TakesMore(w) && (!best || w.count < best->count))
            best = &w;
    }
    if (allhold && free && !refused) {
        if (StartWorker(*free))
            return free;
        refused = true;
    }
    return best;
}

static void Queue(Worker &w, uint64_t map)
{
    Slot &slot = SlotOf(map);
    RequestHead rq = {};
    rq.word = CheckingWord(map);
    rq.length = static_cast<uint32_t>(slot.path.size());
    rq.identified = slot.identified ? 1 : 0;
    rq.throughpipe = slot.again ? 1 : 0;
    rq.device = slot.identity.device;
    rq.inode = slot.identity.inode;
    rq.looked = slot.looked ? 1 : 0;
    rq.regular = slot.regular ? 1 : 0;
    rq.lookedsize = slot.lookedsize;
    rq.archive = slot.archive ? 1 : 0;
    rq.level = slot.level;
    rq.rootlength = slot.rootlength;
    rq.ticket = ++w.tickets;
    slot.ticket = rq.ticket;
    w.outgoing.append(reinterpret_cast<const char *>(&rq), sizeof rq);
    w.outgoing.append(slot.path);
    w.held[(w.first + w.count) % workerwindow] = map;
    w.count++;
}

#if !defined(_WIN32)

// Takes back for an idle worker the maps not yet started that the worker
// holding most has queued behind the one in its hands (which may be held
// up: a lease, a slow file system, a huge map), when the walk has no map to
// give: it has ended, it waits, or the window is full. They go to the
// other workers as maps handed out again, so that no map waits behind a
// slow one while a worker is idle.
static void TakeBackForIdle()
{
    bool windowfull = given - written >= window.size() && window.size() >= windowcap;
    if (!again.empty() || running < 2 || (!walkdone && !walkwaits && !windowfull))
        return;
    Worker *most = nullptr;
    bool idle = false;
    for (Worker &w : workers) {
        if (w.pid == 0)
            continue;
        idle = idle || w.count == 0;
        if (w.count > 1 && (!most || w.count > most->count))
            most = &w;
    }
    if (!idle || !most)
        return;
    uint32_t *gate = &gates[most - workers.data()];
    uint32_t started = __atomic_load_n(gate, __ATOMIC_ACQUIRE);
    // Every request after the last started is the scan's again, unless the
    // worker starts another first (then the next round tries again).
    if (started == most->tickets ||
        !__atomic_compare_exchange_n(gate, &started, most->tickets, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    // Those are the last the worker holds: it starts them in order.
    while (most->count > 0) {
        uint64_t map = Held(*most, most->count - 1);
        Slot &slot = SlotOf(map);
        if (static_cast<int32_t>(slot.ticket - started) <= 0)
            break;
        slot.again = true;
        again.push_front(map);
        most->count--;
    }
    // To the other workers, fewest held first; any left over (every other
    // worker full) are handed out as maps whose worker ended are.
    while (!again.empty()) {
        Worker *to = nullptr;
        for (Worker &w : workers)
            if (w.pid != 0 && &w != most && w.count < workerwindow && (!to || w.count < to->count))
                to = &w;
        if (!to)
            break;
        Queue(*to, again.front());
        again.pop_front();
    }
}
#else
static void TakeBackForIdle() {}
#endif

// ---- The run ----------------------------------------------------------------------

// Whether the window has a slot for the walk's next map: a full one is
// doubled, up to windowcap, the maps in it kept at their new places (a
// reply finds its slot by the map's number). An allocation the system
// refuses leaves the window as it is, and at that size from then on.
static bool WindowHasRoom()
{
    if (given - written < window.size())
        return true;
    if (window.size() >= windowcap)
        return false;
    size_t size = 2 * window.size() < windowcap ? 2 * window.size() : windowcap;
    try {
        std::vector<Slot> grown(size);
        for (uint64_t map = written; map < given; map++)
            grown[map % size] = std::move(SlotOf(map));
        window.swap(grown);
    } catch (const std::bad_alloc &) {
        windowcap = window.size();
        return false;
    }
    return true;
}

// Hands out the first map to check, held back: to a worker where
// toworker and the system gives one, else checked here.
static void HandOutHeld(bool toworker)
{
    holding = false;
    holdfirst = false;
    Worker *w = toworker ? PickWorker() : nullptr;
    if (w) {
        Queue(*w, held);
    } else {
        CheckHere(SlotOf(held), held, nullptr);
        WriteReady();
    }
}

// Hands out maps while there is room: first those whose worker ended, then
// the walk's, to a worker or, where there is none, checked here.
static void HandOut()
{
    while (!again.empty()) {
        Worker *w = PickWorker();
        if (w) {
            Queue(*w, again.front());
        } else if (running == 0) {
            CheckHere(SlotOf(again.front()), again.front(), nullptr);
        } else {
            return;
        }
        again.pop_front();
    }
    while (!walkdone && !walkwaits && (holding || WindowHasRoom())) {
        if (holding && given - written == window.size()) {
            // The walk's own failures after the one map found fill the
            // window: that map is checked here, as if it were the only one.
            HandOutHeld(false);
            continue;
        }
        WalkStep step = NextWalkItem(item);
        if (step == WALK_WAIT || step == WALK_END) {
            // No second map now: the one held is checked, by a worker while
            // the walk waits, here when it has ended.
            if (holding)
                HandOutHeld(step == WALK_WAIT);
            if (step == WALK_WAIT)
                walkwaits = true;
            else
                walkdone = true;
            return;
        }
        ProgressFound();
        uint64_t map = given++;
        if (TakeItem(SlotOf(map), item)) {
            if (holdfirst && !holding) {
                holding = true;
                held = map;
                continue;
            }
            if (holding)
                HandOutHeld(true);
            // Picked once the walk has given the map, so that a worker is
            // started only for a map to check: no more workers than maps.
            Worker *w = PickWorker();
            if (w) {
                Queue(*w, map);
            } else if (running > 0) {
                // Every worker is full: the map waits for one, before any
                // map after it, and the walk waits with it.
                again.push_back(map);
                return;
            } else {
                CheckHere(SlotOf(map), map, &item);
            }
        }
        // Checked here: its record goes out before the next map is looked for.
        if (running == 0)
            WriteReady();
    }
}

#if !defined(_WIN32)
// Whether the walk's next map would find a place: room in the window and a
// worker to take it (or none at all, so that it is checked here).
static bool RoomForMore()
{
    if (given - written >= window.size() && window.size() >= windowcap)
        return false;
    if (running == 0 || (running < workers.size() && !refused))
        return true;
    for (const Worker &w : workers)
        if (w.pid != 0 && TakesMore(w))
            return true;
    return false;
}

#endif

// Waits for the list or a worker, having written every record ready.
static void Wait()
{
    WriteTakenRecords();
#if !defined(_WIN32)
    // Only descriptors in use go in the set: poll refuses a set larger than
    // the limit on open files, which a high -j passes before its workers do.
    static std::vector<pollfd> waits;
    static std::vector<size_t> owners;  // the worker of each entry, or none for the list
    constexpr size_t thelist = SIZE_MAX;
    waits.clear();
    owners.clear();
    if (walkwaits && RoomForMore() && WalkWaitDescriptor() >= 0) {
        waits.push_back({WalkWaitDescriptor(), POLLIN, 0});
        owners.push_back(thelist);
    }
    for (size_t i = 0; i < workers.size(); i++) {
        const Worker &w = workers[i];
        if (w.pid == 0)
            continue;
        waits.push_back({w.replies, POLLIN, 0});
        owners.push_back(i);
        if (w.sent < w.outgoing.size()) {
            waits.push_back({w.channel, POLLOUT, 0});
            owners.push_back(i);
        }
    }
    if (poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR)
            return;
        FatalError("poll: %s", strerror(errno));
    }
    for (size_t e = 0; e < waits.size(); e++) {
        if (waits[e].revents == 0)
            continue;
        if (owners[e] == thelist) {
            walkwaits = false;
            continue;
        }
        Worker &w = workers[owners[e]];
        if (w.pid == 0)
            continue;  // ended by an earlier entry of this round
        if (waits[e].events == POLLOUT)
            SendRequests(w);
        else if (!Receive(w))
            EndWorker(w);
    }
#else
    // No workers and a list read as it comes: nothing is waited on here.
    walkwaits = false;
#endif
}

bool RunScan(int jobs)
{
#if defined(_WIN32)
    jobs = 1;
#endif
    // One worker would only add the channel's costs to the same serial
    // work: one job checks in this process.
    size_t count = jobs > 1 ? static_cast<size_t>(jobs) : 0;
    // At most twice what the workers can hold: a slow map at the head of
    // the order holds up the output, not the workers, until the window is
    // full. It starts with a few slots and grows only as maps in flight
    // need it, so a high -j costs no memory a run does not use.
    windowcap = count > 0 ? 2 * workerwindow * count : 1;
    window.resize(count > 0 ? 16 : 1);
    workers.resize(count);
#if !defined(_WIN32)
    if (count > 0) {
        // Each worker's status is needed, whatever the scan was started with.
        signal(SIGCHLD, SIG_DFL);
        // Three words a worker: what it checks, its ring's bytes written, its gate.
        void *words = mmap(nullptr, 3 * count * sizeof(uint32_t),
                           PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (words == MAP_FAILED) {
            workers.clear();  // no shared word: every map is checked here
        } else {
            checking = static_cast<uint32_t *>(words);
            consumed = checking + count;
            gates = consumed + count;
        }
        // Enough for the records a worker holds, less per worker when there
        // are many; a power of two, so that positions wrap with the counts.
        ringsize = count <= 64 ? 256 << 10 : 64 << 10;
        void *area = mmap(nullptr, count * ringsize, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        rings = area == MAP_FAILED ? nullptr : static_cast<char *>(area);  // no ring: all through pipes
    }
#endif
    // Someone watching the records on a terminal gets each as it is done.
    batchlimit = DescriptorIsTerminal(1) ? 1 : replybatch;
    SetWriteFinished(WriteReady);
#if !defined(_WIN32)
    scanprocess = getpid();
    SetEndWorkers(KillWorkers);
#endif
    holdfirst = !workers.empty();
    for (;;) {
        HandOut();
        TakeBackForIdle();
        for (Worker &w : workers)
            if (w.pid != 0 && w.sent < w.outgoing.size())
                SendRequests(w);
        uint64_t before = written;
        WriteReady();
        if (walkdone && written == given)
            break;
        // Records written out make room for more maps: they are handed out
        // before any wait, as a full window whose last reply finished it
        // leaves nothing to wait for.
        if (written != before && !walkdone && !walkwaits)
            continue;
        Wait();
    }
    StopWorkers();
    EndIfListFailed();
    SetWriteFinished(nullptr);
    SetEndWorkers(nullptr);
    return FinishOutput();
}
