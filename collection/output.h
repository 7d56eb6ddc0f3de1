// The scan's writes: records to standard output, whole, in the order given,
// and failure lines, progress and summary to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sets the writes up: each record goes out at once when standard output is
// a terminal; progress says whether to draw progress and summary. Never fails.
void StartOutput(bool progress);

// Writes text (a header) as a record of its own. Like EmitRecord, fails
// through WriteError.
void EmitText(const std::string &text);

// Takes the next map's record, its failure line (empty for a reported map)
// and the bytes its load read. Records share a write of at most 4096 bytes;
// a longer one has a write of its own. Output that cannot be written ends
// the process with status 2 and "lumpstat-scan: write error: REASON".
void EmitRecord(const std::string &record, const std::string &failure, bool failed,
                int64_t bytes);

// Writes what is held, closes standard output and writes the summary;
// returns true when some map failed. Fails as EmitRecord does.
bool FinishOutput();
