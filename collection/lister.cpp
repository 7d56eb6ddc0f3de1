// The lister process and the scan's side of it. Each request is a folder's
// path and the identity its parent's listing found; each reply the folder's
// status and, where it was listed, its entries in the walk's order, where
// its folder entries lie among them, and its names: read by the scan
// straight into the buffers its walk then walks, with no work an entry.
#include "lister.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helperprocess.h"
#include "scanhost.h"
#include "status.h"

struct ListerRequest {
    uint64_t device;
    uint64_t inode;
    uint32_t pathlength;  // the path's bytes follow, with no NUL
    uint32_t rootlength;
    uint32_t folders;
    uint32_t unused;  // no padding: the request goes whole through the channel
};

struct ListerReply {
    uint32_t status;  // a ListingStatus
    int32_t error;
    uint32_t entries;      // this many Entry records follow,
    uint32_t folders;      // then this many places of folder entries (uint32_t),
    uint32_t nameslength;  // then the names, this many bytes
};

// ---- The lister's own process -----------------------------------------------------

// Reads length bytes of fd into to; false at the end or on a failure.
static bool ReadWhole(int fd, void *to, size_t length)
{
    auto *at = static_cast<char *>(to);
    while (length > 0) {
        ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Opens the folder at path by its path, never through a link where it ends,
// checks that it is the folder asked for, and lists it in the walk's order
// into listing; reply says how it went.
static void ListByPath(const std::string &path, const ListerRequest &rq, std::string &prefix,
                       Listing &listing, ListerReply &reply)
{
    reply = {};
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        reply.status = LISTING_OPEN_FAILED;
        reply.error = errno;
        if (fd >= 0)
            close(fd);
        return;
    }
    if (static_cast<uint64_t>(st.st_dev) != rq.device ||
        static_cast<uint64_t>(st.st_ino) != rq.inode) {
        reply.status = LISTING_CHANGED;
        close(fd);
        return;
    }
    prefix.assign(path);
    prefix += '/';
    int failure = ReadListing(listing, fd, prefix, rq.rootlength, rq.device, rq.inode,
                              rq.folders != 0);
    if (failure != 0) {
        reply.status = LISTING_READ_FAILED;
        reply.error = failure;
        return;
    }
    PutInWalkOrder(listing);
    reply.status = LISTING_LISTED;
    reply.entries = static_cast<uint32_t>(listing.entries.size());
    reply.folders = static_cast<uint32_t>(listing.folders.size());
    reply.nameslength = static_cast<uint32_t>(listing.names.size());
}

#ifdef LUMPSTAT_LISTER_SEAM
// Tests only: a folder whose own name starts with "held" is listed only once
// the FIFO LUMPSTAT_SEAM_LISTER_HOLD names has been opened for writing and
// closed again, so that the scan certainly waits for its listing.
static void HoldIfAsked(const std::string &path)
{
    const char *fifo = getenv("LUMPSTAT_SEAM_LISTER_HOLD");
    size_t slash = path.rfind('/');
    if (!fifo || path.compare(slash == std::string::npos ? 0 : slash + 1, 4, "held") != 0)
        return;
    int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (;;) {
        char byte;
        ssize_t got = read(fd, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    close(fd);
}
#endif

// The lister: each request answered in turn, until the scan closes the
// channel. Ends the process.
[[noreturn]] static void ListerLoop(int requests, int replies)
{
    std::string path, prefix;
    Listing listing;
#ifdef LUMPSTAT_LISTER_SEAM
    // Tests only: the lister is killed after this many listings, as by the
    // out-of-memory killer, its next request read and not answered.
    const char *ends = getenv("LUMPSTAT_SEAM_LISTER_ENDS");
    long left = ends ? atol(ends) : -1;
#endif
    for (;;) {
        ListerRequest rq;
        if (!ReadWhole(requests, &rq, sizeof rq))
            _exit(0);
        path.resize(rq.pathlength);
        if (!ReadWhole(requests, path.data(), rq.pathlength))
            _exit(0);
#ifdef LUMPSTAT_LISTER_SEAM
        if (left == 0)
            kill(getpid(), SIGKILL);
        left--;
        HoldIfAsked(path);
#endif
        ListerReply reply;
        ListByPath(path, rq, prefix, listing, reply);
        bool listed = reply.status == LISTING_LISTED;
        iovec parts[4] = {
            {&reply, sizeof reply},
            {listed ? listing.entries.data() : nullptr, listed ? reply.entries * sizeof(Entry) : 0},
            {listed ? listing.folders.data() : nullptr,
             listed ? reply.folders * sizeof(uint32_t) : 0},
            {listed ? listing.names.data() : nullptr, listed ? reply.nameslength : size_t{0}},
        };
        if (!WriteVectorFully(replies, parts, 4))
            _exit(0);  // the scan is gone
    }
}

// ---- The scan's side --------------------------------------------------------------

// A listing asked for: the folder's path, the reply as far as it has come,
// and the listing it fills.
struct Asked {
    std::string path;
    ListerReply reply;
    size_t have;  // bytes of the reply read, its head's included
    bool whole;
    Listing listing;
};

static bool tried;
static pid_t listerpid;  // 0 where none runs
static pid_t scanprocess;
static int channel = -1;
static int replies = -1;
static std::string outgoing;  // requests not yet sent
static std::deque<Asked> asked;  // in the order asked for, which the replies come in
static size_t heldbytes;         // of the listings here whole

bool StartLister()
{
    if (tried)
        return false;
    tried = true;
#ifdef LUMPSTAT_LISTER_SEAM
    if (getenv("LUMPSTAT_SEAM_LISTER_REFUSED"))
        return false;
#endif
    HelperEnds ends;
    auto body = [](int requests, int back, void *) { ListerLoop(requests, back); };
    if (!StartHelper(body, nullptr, ends))
        return false;
    scanprocess = getpid();
    listerpid = ends.pid;
    channel = ends.channel;
    replies = ends.replies;
    return true;
}

bool ListerRunning()
{
    return listerpid != 0;
}

int ListerReplyDescriptor()
{
    return listerpid != 0 ? replies : -1;
}

size_t ListingsAsked()
{
    return asked.size();
}

size_t ListingBytesHeld()
{
    return heldbytes;
}

// Sends the requests not yet sent, as far as the channel takes them.
static void Send()
{
    size_t sent = 0;
    while (sent < outgoing.size()) {
        ssize_t n = send(channel, outgoing.data() + sent, outgoing.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A lister that has ended is seen when its replies end.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                sent = outgoing.size();
            break;
        }
        sent += static_cast<size_t>(n);
    }
    outgoing.erase(0, sent);
}

void RequestListing(const std::string &path, uint64_t device, uint64_t inode, size_t rootlength,
                    bool folders)
{
    if (listerpid == 0)
        return;
    ListerRequest rq = {device, inode, static_cast<uint32_t>(path.size()),
                        static_cast<uint32_t>(rootlength), folders ? 1u : 0u, 0};
    outgoing.append(reinterpret_cast<const char *>(&rq), sizeof rq);
    outgoing += path;
    Asked &a = asked.emplace_back();
    a.path = path;
    a.have = 0;
    a.whole = false;
    Send();
}

// Closes the scan's ends of the lister's channel and pipe, so that it ends
// (a reply it may still be writing ends with the pipe), and waits for it.
static void CloseAndWait()
{
    close(channel);
    close(replies);
    channel = replies = -1;
    while (waitpid(listerpid, nullptr, 0) < 0 && errno == EINTR) {
    }
    listerpid = 0;
}

// The lister has ended: waited for, and what it had not sent whole dropped.
static void Ended()
{
    CloseAndWait();
    outgoing.clear();
    for (auto a = asked.begin(); a != asked.end();)
        a = a->whole ? a + 1 : asked.erase(a);
}

// The listing's bytes past its head, as parts of its buffers.
static size_t BodyBytes(const ListerReply &r)
{
    return r.entries * sizeof(Entry) + r.folders * sizeof(uint32_t) + r.nameslength;
}

// Reads what the reply pipe holds into the listings asked for, without
// waiting; false when the lister has ended.
static bool Receive()
{
    Send();
    for (;;) {
        auto a = asked.begin();
        while (a != asked.end() && a->whole)
            ++a;
        if (a == asked.end())
            return true;
        ssize_t got;
        if (a->have < sizeof a->reply) {
            got = read(replies, reinterpret_cast<char *>(&a->reply) + a->have,
                       sizeof a->reply - a->have);
        } else {
            const ListerReply &r = a->reply;
            size_t skip = a->have - sizeof r;
            iovec parts[3];
            int n = 0;
            auto part = [&](void *data, size_t length) {
                if (skip >= length) {
                    skip -= length;
                    return;
                }
                parts[n++] = {static_cast<char *>(data) + skip, length - skip};
                skip = 0;
            };
            part(a->listing.entries.data(), r.entries * sizeof(Entry));
            part(a->listing.folders.data(), r.folders * sizeof(uint32_t));
            part(a->listing.names.data(), r.nameslength);
            got = readv(replies, parts, n);
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got <= 0)
            return false;
        bool headnow = a->have < sizeof a->reply;
        a->have += static_cast<size_t>(got);
        if (headnow && a->have == sizeof a->reply) {
            const ListerReply &r = a->reply;
            if (r.status != LISTING_LISTED) {
                a->reply.entries = a->reply.folders = a->reply.nameslength = 0;
            }
            a->listing.entries.resize(r.entries);
            a->listing.folders.resize(r.folders);
            a->listing.names.resize(r.nameslength);
        }
        if (a->have == sizeof a->reply + BodyBytes(a->reply)) {
            a->whole = true;
            heldbytes += BodyBytes(a->reply);
        }
    }
}

ListingState ListingOf(const std::string &path)
{
    if (listerpid != 0 && !Receive())
        Ended();
    for (const Asked &a : asked)
        if (a.path == path)
            return a.whole ? LISTING_WHOLE : LISTING_COMING;
    return LISTING_NONE;
}

ListingStatus TakeListing(const std::string &path, Listing &listing, int &error)
{
    for (auto a = asked.begin(); a != asked.end(); ++a) {
        if (a->path != path || !a->whole)
            continue;
        auto status = static_cast<ListingStatus>(a->reply.status);
        error = a->reply.error;
        heldbytes -= BodyBytes(a->reply);
        listing.entries.swap(a->listing.entries);
        listing.folders.swap(a->listing.folders);
        listing.names.swap(a->listing.names);
        asked.erase(a);
        return status;
    }
    error = ENOENT;  // never reached: the walk takes only listings here whole
    return LISTING_OPEN_FAILED;
}

void StopLister()
{
    if (listerpid == 0 || getpid() != scanprocess)
        return;
    CloseAndWait();
    asked.clear();
    heldbytes = 0;
}

void KillLister()
{
    if (listerpid == 0 || getpid() != scanprocess)
        return;
    kill(listerpid, SIGKILL);
    while (waitpid(listerpid, nullptr, 0) < 0 && errno == EINTR) {
    }
    listerpid = 0;
}
