// Progress on a terminal: one line redrawn in place while the scan runs, and
// the totals line at its end. Each is off unless started with it.
#pragma once

#include <cstdint>
#include <string>

// Starts the clock; the progress line is drawn only when drawline is set,
// the totals line written only when summary is. Never fails.
void StartProgress(bool drawline, bool summary);

// Counts a map the walk found. Never fails.
void ProgressFound();

// Counts count more (or, below 0, fewer) maps found: an archive the walk
// found as one is as many maps as records it gave. Never fails.
void ProgressFoundMore(int64_t count);

// Counts a map whose record was written, and the bytes its load read;
// appends a redrawn progress line to out at most ten times a second.
// Never fails.
void ProgressDone(bool failed, int64_t bytes, std::string &out);

// Appends what clears the progress line, when one is drawn, so that a line
// written after it starts at the left. Never fails.
void ProgressClear(std::string &out);

// Appends what clears the progress line, and the totals line where it is
// wanted: "lumpstat-scan: N maps, N failed, N bytes read, N.NN s". Never fails.
void ProgressSummary(std::string &out);
