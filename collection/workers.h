// The scan's side of its workers: each one's start, its channel of
// requests, the replies read back into the window's slots, and its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "workerchannel.h"

// What the scan holds for a worker: its channel for requests (a socket, so
// that a write to a worker that has ended fails rather than raising
// SIGPIPE), the pipe its replies come back through, the requests not yet
// sent, the maps it was given and has not answered (in the order given),
// and how far the reply batch now arriving has come.
struct Worker {
    int pid;  // 0 where no worker runs
    bool answered;  // some reply of this worker has come back
    int channel;
    int replies;
    uint32_t ringproduced;  // the ring's count of bytes up to the last reply's end
    std::string outgoing;   // the requests not yet sent: its first outgoinglength bytes
    size_t outgoinglength;
    size_t sent;            // of those, the bytes sent
    uint64_t maps[workerwindow];  // the maps given, from first on, count of them
    size_t first;
    size_t count;
    uint32_t tickets;  // the last request's number
    BatchHead head;
    BatchHead next;   // the start of the next batch's head, read with the bodies
    size_t headhave;  // bytes of head read
    size_t bodyat;    // the reply of the batch being read
    size_t bodyhave;  // bytes of its record and failure line read
    // For each reply of the batch: the maps given before its own that it
    // answers after (the replies before it that ended a map), and where its
    // record and failure line go in its slot's buffers.
    size_t mapat[replybatch];
    size_t recordat[replybatch];
    size_t failureat[replybatch];
};

// Every worker's entry (pid 0 where none runs), the number running, and
// whether the system refused a process or channel once (no more are tried).
extern std::vector<Worker> workers;
extern size_t running;
extern bool refused;

// Sets up entries for count workers, none started, each to reply in batches
// of at most batchlimit. Leaves no entry where the system gives no shared
// memory for the workers' words: every map is then checked in this process.
// Never fails.
void StartWorkers(size_t count, size_t batchlimit);

// Starts a worker in the free entry w; false when the system refuses.
bool StartWorker(Worker &w);

// Whether the worker has requests queued that are not yet sent. Never fails.
inline bool Unsent(const Worker &w)
{
    return w.sent < w.outgoinglength;
}

// The ith map the worker holds, in the order given. Never fails.
inline uint64_t WorkerMap(const Worker &w, size_t i)
{
    return w.maps[(w.first + i) % workerwindow];
}

// Gives worker w the map numbered map (in the window): its request is
// queued to be sent. The worker holds fewer than workerwindow. Never fails.
void Queue(Worker &w, uint64_t map);

// Sends a worker its requests, as far as its channel takes them. Never fails.
void SendRequests(Worker &w);

// Reads what a worker's reply pipe holds straight into the slots it fills,
// marking each map answered done. False when the worker has ended, or its
// replies make no sense.
bool Receive(Worker &w);

// Takes back the requests worker w has queued and not yet started, in the
// order given, to the front of again, each marked to be handed out again;
// none when the worker starts one first. Returns how many. Never fails.
size_t TakeBackUnstarted(Worker &w, std::deque<uint64_t> &again);

// Ends a worker whose pipe has ended: the map it was checking gets a
// failure record that says how its check ended; the others it held go to
// the end of again, to be handed out again. Never fails.
void EndWorker(Worker &w, std::deque<uint64_t> &again);

// Ends every worker: each sees its channel close and ends, and is waited
// for. Never fails.
void StopWorkers();

// On an early end (FatalError): every worker killed, since its records can
// no longer go out, and waited for, so that none outlives the scan. Only in
// the scan's own process (the one that called StartWorkers), never in a
// worker. Never fails.
void KillWorkers();
