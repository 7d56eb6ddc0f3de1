// The scan's run: maps from the walk checked by worker processes, records
// written in the walk's order whatever the number of workers.
#pragma once

// Checks every map the walk finds with jobs worker processes (in this
// process where jobs is 1 or there is no fork), handing each record to the
// output in the walk's order; at most a fixed window of maps is in flight.
// Returns true when some map failed. Fails as the output and the walk do,
// and with status 2 and "lumpstat-scan: ..." when a worker cannot be started
// or ends before its maps are done.
bool RunScan(int jobs);
