// The scan's run: maps from the walk checked by worker processes, records
// written in the walk's order whatever the number of workers.
#pragma once

// Checks every map the walk finds with up to jobs worker processes (in this
// process where jobs is 1, where there is no fork, or where the system
// gives no worker at all), handing each record to the output in the walk's
// order; a worker that ends while it checks a map leaves that map a failure
// record and its other maps to the rest. Returns true when some map failed.
// Fails as the output and the walk do.
bool RunScan(int jobs);

// Hands every finished record the run still holds to the output, in order
// (EmitRecord), for an end of the scan part way: the caller then ends it
// with FatalError. Memory the system refuses leaves the rest out. Fails as
// EmitRecord does.
void WriteFinishedRecords();
