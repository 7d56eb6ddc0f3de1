// The reply rings: an area of shared memory for each worker, where it puts
// the records it checks so that the scan writes them out from there, with
// no copy through a pipe.
//
// Positions in a ring are counts of the bytes put in it since it was made,
// kept modulo 2^32 (the ring's size, a power of two, divides 2^32, so a
// position modulo the size is its place). A worker puts each record whole
// (never across the ring's end) after the last it put, and only where
// every byte it covers lies after the ring's written count; the scan
// writes each ring's records out in the order they were put (a map handed
// out again to another worker has its reply come through the pipe, so
// that it never breaks that order), and after each stores its end as the
// ring's written count, which frees the bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes a ring for each of count workers, shared with the processes forked
// after. Returns false where the system gives no shared memory: every
// reply then comes through its pipe.
bool StartRings(size_t count);

// In worker's process: puts record and then failure in its ring after
// *produced (the ring's count up to the last text put), when the ring
// exists, the text is at most a quarter of the ring and its bytes are free;
// then stores the text's start in *start and its end in *produced. Returns
// whether it was put. Never fails.
bool RingPut(size_t worker, uint32_t *produced, const std::string &record,
             const std::string &failure, uint32_t *start);

// The text of length bytes a worker put at start in its ring, or null
// where no text so placed lies whole in the ring (a damaged reply). Never
// fails.
const char *RingText(size_t worker, uint32_t start, uint32_t length);

// Frees the bytes of worker's ring up to end, once the text that ends there
// has been written out. Never fails.
void RingWritten(size_t worker, uint32_t end);
