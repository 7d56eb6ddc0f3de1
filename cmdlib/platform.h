// Where the tool meets its host system: opening and reading a file, the heap
// settings of a run of loads (AllocFileBuffer, KeepFileBuffersInHeap in
// cmdlib.h), and what the driver needs of standard output and signals.
// and what the collection scan needs of descriptors, processes and CPUs.
// Every host-specific branch of the project lives in platform.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// What OpenFileRead found under a name.
enum OpenStatus {
    OPENED,       // a regular file, open for reading
    OPEN_FAILED,  // nothing opened; the system's error number says why
    NOT_REGULAR,  // a directory, FIFO, socket or device: refused
};

// Opens a regular file for reading, looking at the name first so that
// anything else is refused without being opened (no FIFO's writer released,
// no terminal acquired), then checking the open descriptor, so that a file
// swapped in between is refused too. Nothing is waited on but the holder of
// a lease on the file. On OPENED stores the descriptor and the file's size,
// on OPEN_FAILED the error number of the step that failed.
OpenStatus OpenFileRead(const char *filename, int *fd, int64_t *size, int *error);

// Reads exactly count bytes from an open descriptor into buffer.
// Returns false when the file ends early or cannot be read.
bool ReadFileBytes(int fd, void *buffer, int32_t count);

// Closes a descriptor OpenFileRead gave; it never fails.
void CloseFile(int fd);

// Makes standard output carry the report's bytes as they are (no CR before
// each newline on hosts that would add one); it never fails.
void StandardOutputAsBytes();

// Makes output past a file-size limit a failed write, like a full disk,
// rather than a signal that kills the process; it never fails.
void FileSizeLimitFailsWrites();

// True when standard output is a terminal.
bool StandardOutputIsTerminal();

// Bytes written to stdout and not yet handed to the system, or unknown
// where the host cannot tell.
size_t StandardOutputPending(size_t unknown);

// Closes standard output, which must not be used afterwards. Returns false
// when a write the system took earlier is reported lost only now, or the
// last buffered bytes cannot be written.
bool CloseStandardOutput();

// ---- Descriptors, processes and CPUs, for the collection scan ----------------

// True when descriptor fd is a terminal. Never fails.
bool DescriptorIsTerminal(int fd);

// Makes standard input, output and error carry bytes as they are, and holds
// each standard descriptor the process was started without open on the null
// device, so that no descriptor opened later takes its number (a closed
// standard output still fails every write). Never fails.
void PrepareStandardDescriptors();

// Writes all of data to fd, going on after an interruption or a short
// write and waiting for room where fd is non-blocking. Returns false, with
// errno set, when the system refuses a write.
bool WriteFully(int fd, const void *data, size_t length);

// Opens a file for reading as a stream of bytes, not inherited by programs
// started later. Returns the descriptor, or -1 with errno set.
int OpenStreamRead(const char *filename);

// Reads at most size bytes from fd, going on after an interruption.
// Returns the bytes read, 0 at the end, or -1 with errno set.
long ReadSome(int fd, void *buffer, size_t size);

// True when a read of fd would wait for bytes that have not come yet (a
// pipe or terminal with nothing to read); false where the host cannot
// tell, so that the read then waits. Never fails.
bool ReadWouldWait(int fd);

// The number of CPUs this process may run on (its affinity mask), else
// the number online, at least 1. Never fails.
int UsableProcessors();

// In a new worker process: closes every descriptor but the standard ones
// and the two kept, and has the process killed when its parent ends.
// Never fails.
void DetachWorker(int keep, int alsokeep);
