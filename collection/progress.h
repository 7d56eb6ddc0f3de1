// Progress on a terminal: one line redrawn in place while the scan runs, and
// a summary line at its end. Off unless started with enabled set.
#pragma once

#include <cstdint>
#include <string>

// Starts the clock; progress and summary are drawn only when enabled.
// Never fails.
void StartProgress(bool enabled);

// Counts a map the walk found. Never fails.
void ProgressFound();

// Counts a map whose record was written, and the bytes its load read;
// appends a redrawn progress line to out at most ten times a second.
// Never fails.
void ProgressDone(bool failed, int64_t bytes, std::string &out);

// Appends what clears the progress line, when one is drawn, so that a line
// written after it starts at the left. Never fails.
void ProgressClear(std::string &out);

// Appends what clears the progress line and the summary line. Never fails.
void ProgressSummary(std::string &out);
