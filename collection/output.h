// The scan's writes: records to standard output, whole, in the order given,
// and failure lines, progress and summary to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sets the writes up: each record goes out at once when standard output is
// a terminal; drawprogress says whether to draw the progress line, summary
// whether to write the totals line at the end. Never fails.
void StartOutput(bool drawprogress, bool summary);

// Queues the format's header to go out before the first record. Fails as
// EmitRecord does.
void EmitHeader(const std::string &header);

// Takes the next map's record, its failure line (empty for a reported map)
// and the bytes its load read. Records share a write of at most 4096 bytes
// to a pipe or socket, 64 KiB to anything else; a longer one has a write of
// its own. Output that cannot be written ends
// the process with status 2 and "lumpstat-scan: write error: REASON".
void EmitRecord(const char *record, size_t recordlength, const char *failure,
                size_t failurelength, bool failed, int64_t bytes);

// EmitRecord for a record whose bytes stay where they are, unchanged, until
// the write that takes them is made (RecordBytesWritten() reaches the
// RecordBytesTaken() that followed the call): they go out from there, not
// copied. Fails as EmitRecord does.
void EmitRecordInPlace(const char *record, size_t recordlength, const char *failure,
                       size_t failurelength, bool failed, int64_t bytes);

// The bytes of records taken so far, and of those the bytes written out,
// each a count from the run's start. Never fail.
uint64_t RecordBytesTaken();
uint64_t RecordBytesWritten();

// Writes the records and failure lines taken so far, before the scan waits
// for anything. Fails as EmitRecord does.
void WriteTakenRecords();

// Names the function that ends and waits for every worker when the scan
// ends early (FatalError), after its message. Never fails.
void SetEndWorkers(void (*endworkers)());

// Writes what is held, closes standard output and writes the summary;
// returns true when some map failed. Fails as EmitRecord does.
bool FinishOutput();
