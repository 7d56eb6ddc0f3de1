// Where the tool meets its host system: opening and reading a file, the heap
// settings of a run of loads (AllocFileBuffer, KeepFileBuffersInHeap in
// cmdlib.h), and what the driver needs of standard output and signals. The
// library's and the editions' calls on files, terminals, streams and signals
// have their host branches in platform.cpp; what only the collection scan
// needs of the host is in scanhost.h and scanhost.cpp, so that no edition
// carries it.
#pragma once

#include <cstddef>
#include <cstdint>

// What OpenFileRead found under a name.
enum OpenStatus {
    OPENED,       // a regular file, open for reading, measured on its descriptor
    OPEN_FAILED,  // nothing opened; the system's error number says why
    NOT_REGULAR,  // a directory, FIFO, socket or device: refused
    CHANGED,      // not the file a walk found (scanhost.h's ExpectNextOpen): refused
};

// A regular file open for reading, as its descriptor describes it.
struct OpenedFile {
    int fd;
    int64_t size;
    uint64_t device, inode;  // 0 on hosts whose files have no inode numbers (Windows)
};

// Opens a regular file for reading in three calls: a look at the name, so
// that anything else is refused without being opened (no FIFO's writer
// released, no terminal acquired); an open that never blocks; and a look at
// the open descriptor, which refuses anything swapped in between and
// measures the file. Nothing is waited on but the holder of a lease on the
// file. On OPENED stores the file, on OPEN_FAILED the error number of the
// step that failed. A pending open (nextopen) is given instead.
OpenStatus OpenFileRead(const char *filename, OpenedFile *file, int *error);

// OpenFileRead without its look at the name, for a caller that has just
// made that look itself: the open and the look at the descriptor.
OpenStatus OpenLookedFile(const char *filename, OpenedFile *file, int *error);

// An open made ahead, which the next OpenFileRead gives (and clears) instead
// of opening its name: set by the collection scan for a map its walk found
// or looked at (scanhost.h), never by an edition.
struct PendingOpen {
    bool set;
    OpenStatus status;
    OpenedFile file;
    int error;
};
extern PendingOpen nextopen;

// Called, where set, before an open waits for the holder of a lease on the
// file (which may take as long as the holder likes): set by the collection
// scan's workers, so that the replies they have finished go out first;
// never by an edition.
extern void (*beforeleasewait)();

// One read of at most count bytes (less than 1 GiB at a time) into buffer,
// going on after an interruption: the bytes read, 0 at the end of the file
// or stream, or -1 with errno set when the read fails.
int64_t ReadFileOnce(int fd, void *buffer, int64_t count);

// Reads exactly count bytes from an open descriptor into buffer, reading on
// after an interrupted or short read. Returns false when the file ends
// before them or a read fails (a failure is not tried again).
bool ReadFileBytes(int fd, void *buffer, int32_t count);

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
