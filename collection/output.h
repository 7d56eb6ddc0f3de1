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
// and the bytes its load read. Records share a write of at most 4096 bytes;
// a longer one has a write of its own. Output that cannot be written ends
// the process with status 2 and "lumpstat-scan: write error: REASON".
void EmitRecord(const char *record, size_t recordlength, const char *failure,
                size_t failurelength, bool failed, int64_t bytes);

// Writes the records and failure lines taken so far, before the scan waits
// for anything. Fails as EmitRecord does.
void WriteTakenRecords();

// Names the function that ends and waits for every worker when the scan
// ends early (FatalError), after its message. Never fails.
void SetEndWorkers(void (*endworkers)());

// Writes what is held, closes standard output and writes the summary;
// returns true when some map failed. Fails as EmitRecord does.
bool FinishOutput();
