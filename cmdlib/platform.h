// Where the tool meets its host system: opening and reading a file, the heap
// settings of a run of loads (AllocFileBuffer, KeepFileBuffersInHeap in
// cmdlib.h), what the driver needs of standard output and signals, and what
// the collection scan needs of descriptors, terminals, processes and CPUs.
// The library's, the editions' and the scan's calls on files, terminals,
// streams and signals have their host branches in platform.cpp; the scan's
// walk of folders (walk.cpp), its worker processes (pool.cpp) and its name
// patterns (namematch.cpp: fnmatch where the host has it) keep their own.
#pragma once

#include <cstddef>
#include <cstdint>

// What OpenFileRead found under a name.
enum OpenStatus {
    OPENED,          // a regular file, open for reading, measured on its descriptor
    OPENED_BY_NAME,  // open for reading, measured by the look at its name only
    OPEN_FAILED,     // nothing opened; the system's error number says why
    NOT_REGULAR,     // a directory, FIFO, socket or device: refused
    CHANGED,         // not the file ExpectNextOpen named: refused
};

// Opens a regular file for reading, looking at the name first so that
// anything else is refused without being opened (no FIFO's writer released,
// no terminal acquired). Nothing is waited on but the holder of a lease on
// the file. On OPENED or OPENED_BY_NAME stores the descriptor and the size,
// on OPEN_FAILED the error number of the step that failed. OPENED_BY_NAME
// leaves the descriptor unchecked: the caller's read of size + 1 bytes
// getting exactly size shows it holds the file looked at, whole; any other
// answer sends the caller to CheckOpenFile, so that a file swapped in
// between the look and the open is refused too.
OpenStatus OpenFileRead(const char *filename, int *fd, int64_t *size, int *error);

// Makes the next OpenFileRead, whatever its outcome, open the file a walk
// found instead of looking at its name: name relative to the folder
// descriptor folder (filename itself where folder is -1), checked on the
// descriptor to be the file of that device and inode (CHANGED otherwise)
// and a regular file, and measured there (OPENED). name must stay valid
// until that open. Hosts whose files have no inode numbers (Windows) open
// filename and check only that it is a regular file. Never fails.
void ExpectNextOpen(int folder, const char *name, uint64_t device, uint64_t inode);

// Makes the next OpenFileRead, whatever its outcome, take a look at its
// name that the caller made just before, which found a regular file of size
// bytes, instead of looking itself: the name is opened without a look and
// given as OPENED_BY_NAME with that size, to be settled by the caller's read
// as any such open is. Hosts without a non-blocking open (Windows) look as
// ever. Never fails.
void ExpectNextOpenLooked(int64_t size);

// Checks and measures an open descriptor: OPENED with the file's size when
// it holds a regular file, NOT_REGULAR otherwise, OPEN_FAILED with the error
// number when it cannot be looked at. Never closes the descriptor.
OpenStatus CheckOpenFile(int fd, int64_t *size, int *error);

// One read of at most count bytes (less than 1 GiB at a time) into buffer,
// going on after an interruption: the bytes read, 0 at the end of the file
// or stream, or -1 with errno set when the read fails.
int64_t ReadFileOnce(int fd, void *buffer, int64_t count);

// Reads exactly count bytes from an open descriptor into buffer.
// Returns false when the file ends early or cannot be read.
bool ReadFileBytes(int fd, void *buffer, int32_t count);

// Reads exactly count bytes at offset of an open regular file into buffer,
// whatever the descriptor's position. Returns false when the file ends
// before them or cannot be read.
bool ReadFileBytesAt(int fd, int64_t offset, void *buffer, int32_t count);

#ifdef _WIN32
// ---- Windows: every name in UTF-8 -------------------------------------------

// The C runtime's argument vector and its calls on files take names in the
// ANSI code page, which holds few of the names a Windows file system holds,
// and turn each other character into its nearest match there (another
// file's name) or into '?'. Here, as on every other host, a name is UTF-8
// throughout the program, and it meets the system through the wide calls,
// whose UTF-16 names hold every name. (A manifest's UTF-8 code page would
// do the same only from Windows 10 version 1903 on; older hosts ignore it.)

// Replaces *argc and *argv with the command line's arguments in UTF-8 (an
// unpaired surrogate in the form UTF8FromWide gives it, utf16.h), and has a
// console that standard output or error writes to show UTF-8 until the
// process ends, when its code page is set back. Returns false, changing
// nothing, when there is no memory for the arguments.
bool UseUTF8(int *argc, char ***argv);

// The UTF-16 form of a UTF-8 name, for a wide call, in a buffer the next
// call reuses; null with errno EILSEQ where name is not UTF-8, so that it
// names no file, and ENAMETOOLONG where it is longer than any the system
// takes.
const wchar_t *WideName(const char *name);
#endif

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
