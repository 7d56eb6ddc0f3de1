// A worker process's life: requests read from its channel, each map
// checked, replies sent back in batches.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads requests from channel until the scan closes it, checking each map
// the worker wins at its gate (the number of the last request it started,
// or that the scan took back; see workers.cpp), storing in *word the map it
// checks (0 between maps), and writes the replies to replies, at most
// batchlimit in a batch, records in ring index's reply ring from
// produced on where they fit. Ends the process when the channel ends, or
// when a reply cannot be written; never returns.
[[noreturn]] void WorkerLoop(int channel, int replies, uint32_t *word, uint32_t *gate,
                             size_t index, uint32_t produced, size_t batchlimit);
