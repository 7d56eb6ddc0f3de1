// What the scan and a worker send each other: requests down the worker's
// channel, batches of replies back up its pipe.
//
// A request: its head (the map's checking word, its path's length, what the
// walk found of it), then the path. A reply batch: its head (the count and
// each reply's sizes), then the record and failure line of each reply not
// in the worker's reply ring. A worker puts each record it can in its ring;
// a record that does not fit, or of a map handed out again (so that each
// ring's records are written out in the order the ring holds them), comes
// through the pipe.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps a worker holds at most; it is topped up as its replies come back.
constexpr size_t workerwindow = 128;
// A worker replies after this many maps, or when it has no more requests.
constexpr size_t replybatch = 32;

// What the walk found of a request's map, in its head's flags.
constexpr uint32_t requestidentified = 1;   // identity holds the file the walk found
constexpr uint32_t requestregular = 2;      // the listing gave a regular file, not a link
constexpr uint32_t requestlooked = 4;       // the walk's look found a regular file
constexpr uint32_t requestarchive = 8;      // an archive to read, not a map
constexpr uint32_t requestthroughpipe = 16; // handed out again: its reply comes through the pipe

struct RequestHead {
    uint32_t word;
    uint32_t length;
    uint32_t flags;
    uint32_t ticket;  // its number for this worker, counted from 1 (modulo 2^32)
    uint64_t device;
    uint64_t inode;
    uint32_t level;       // an archive's: the walk's level and folder named (walk.h),
    uint32_t rootlength;  // each at most a path's length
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

// The bytes of a reply that come through the pipe.
inline size_t PipeBytes(const ReplyHead &r)
{
    return (r.flags & replyinring) != 0 ? 0 : size_t{r.recordlength} + r.failurelength;
}

// The word a worker stores while it checks a map: the map's number, never 0
// (which says none), the same for no two maps the window holds at once.
inline uint32_t CheckingWord(uint64_t map)
{
    return static_cast<uint32_t>(map % UINT32_MAX) + 1;
}
