// The names a scan is given: its arguments, or the NUL-separated list of
// --files0-from, read as it arrives so that the scan never waits on it
// while it has other work. The walk takes them one at a time through
// NextName, whichever of the two they come from.
#pragma once

#include <cstdint>
#include <string>

// What NextName gave.
enum NameStep {
    NAME_GIVEN,  // a name to walk
    NAME_EMPTY,  // an empty entry of the list (two NULs in a row): it names nothing
    NAME_WAIT,   // no whole name has come yet, and a read would make the scan wait
    NAME_END,    // no more names: their end, or a read of the list that failed
};

// Takes the names from count arguments; an empty one is a name like any
// other, which no file has. Never fails.
void NamesFromArguments(char **names, int count);

// Takes the names from the list read from listname ("-" for standard
// input). Fails, printing its message and ending the process with status 2
// (FatalError, after the records finished), when the list cannot be opened.
void NamesFromList(const char *listname);

// Stores the next name in name, whose buffer is kept from one call to the
// next, and says NAME_GIVEN (a last name of the list without its NUL still
// counts); NAME_EMPTY, NAME_WAIT or NAME_END as that enum says. What came in
// whole names before a failed read of the list counts. Never fails.
NameStep NextName(std::string &name);

// The number of names NextName has given (NAME_GIVEN or NAME_EMPTY), each
// counted once it is given: the last one given is number NamesGiven().
// Never fails.
uint64_t NamesGiven();

// Gives name again, as step (NAME_GIVEN or NAME_EMPTY), after those given
// again before it and before any name not yet given: for a walk that goes
// back over names it has given. Never fails.
void GiveNameAgain(const std::string &name, NameStep step);

// The descriptor to wait on after NAME_WAIT (the list's), or -1 when the
// names never wait. Never fails.
int NamesWaitDescriptor();

// Where the names ended on a read of the list that failed, ends the process
// with status 2 and "error reading 'F': REASON" through FatalError, which
// first writes the records finished; returns otherwise.
void EndIfNamesFailed();
