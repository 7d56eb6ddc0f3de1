// A worker process: each request read, its map checked in this process,
// and the replies written back in batches.
#include "workerloop.h"

#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "archivemaps.h"
#include "check.h"
#include "platform.h"
#include "replyring.h"
#include "scanhost.h"
#include "walk.h"
#include "workerchannel.h"

#if !defined(_WIN32)

// The worker's batch of replies not yet sent: their heads, and the records
// and failure lines of those that go through the pipe.
static int replypipe;
static BatchHead head;
static std::string bodies;

// Sends the batch so far, head and bodies in one write, so that the parent
// wakes once for them; also before an open waits on a lease, so that no
// record this worker has finished waits with it. Ends the worker when the
// parent is gone.
static void SendBatch()
{
    if (head.count == 0)
        return;
    iovec parts[2] = {{&head, sizeof head}, {bodies.data(), bodies.size()}};
    if (!WriteVectorFully(replypipe, parts, 2))
        _exit(0);
    head.count = 0;
    bodies.clear();
}

void WorkerLoop(int channel, int replies, uint32_t *word, uint32_t *gate, size_t index,
                uint32_t produced, size_t batchlimit)
{
    std::vector<char> in(65536);
    std::string record, failure;
    size_t have = 0;  // bytes of in read
    size_t used = 0;  // bytes of in already handled
    replypipe = replies;
    head = {};
    bodies.clear();
    beforeleasewait = SendBatch;
    WalkItem request = {};
    request.folder = -1;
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
            request.identified = (rq.flags & requestidentified) != 0;
            request.identity = {rq.device, rq.inode};
            request.regular = (rq.flags & requestregular) != 0;
            request.looked = (rq.flags & requestlooked) != 0;
            request.archive = (rq.flags & requestarchive) != 0;
            request.level = rq.level;
            request.rootlength = rq.rootlength;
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
                    SendBatch();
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
                SendBatch();
                __atomic_store_n(word, 0, __ATOMIC_RELAXED);
                continue;
            }
            int64_t bytes = 0;
            __atomic_store_n(word, rq.word, __ATOMIC_RELAXED);
            bool passed = CheckMap(request, record, failure, &bytes);
            __atomic_store_n(word, 0, __ATOMIC_RELAXED);
            // Its place in the batch is taken once it is done: a lease wait
            // during the check sends the batch of the maps before it.
            ReplyHead &r = head.replies[head.count++];
            r.bytes = bytes;
            r.flags = passed ? 0 : replyfailed;
            r.recordlength = static_cast<uint32_t>(record.size());
            r.failurelength = static_cast<uint32_t>(failure.size());
            // In the ring where it fits whole; through the pipe otherwise.
            if ((rq.flags & requestthroughpipe) == 0 && RingPut(index, &produced, record, failure, &r.ringstart)) {
                r.flags |= replyinring;
            } else {
                bodies += record;
                bodies += failure;
            }
            if (head.count == batchlimit)
                SendBatch();
        }
        if (head.count > 0)
            SendBatch();
    }
}

#endif
