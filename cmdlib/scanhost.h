// What the collection scan needs of its host beyond what the editions need
// (platform.h): the opens of the maps its walk found or looked at, reads at
// an offset, and descriptors, terminals, processes and CPUs. Only the scan
// links scanhost.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

// ---- Opening a map the walk found or looked at ---------------------------------

// Opens the file a walk found, for the next OpenFileRead to give: name
// relative to the folder descriptor folder (filename itself where folder is
// -1), with no look at the name, checked on the descriptor to be a regular
// file and the file of that device and inode (CHANGED otherwise), and
// measured there. Where regular (the walk found a regular file, not a link
// to one) the name is opened without following a link, so a link put in
// its place is CHANGED whatever it leads to; a socket in its place is
// CHANGED too. A descriptor that holds another file than the walk's is
// still taken where the name is a mount point holding that very file (the
// listing of a folder gives a mount point's covered file): one look at the
// name, not following links, settles it. A file under a lease is waited
// for by filename. Hosts whose files have no inode numbers (Windows) open
// filename and check only that it is a regular file. Never fails: the next
// OpenFileRead gives the outcome.
void ExpectNextOpen(const char *filename, int folder, const char *name, bool regular, uint64_t device,
                    uint64_t inode);

// Opens filename, which the caller has just looked at and found a regular
// file, for the next OpenFileRead to give: the open and the look at the
// descriptor, with no second look at the name. Hosts without a non-blocking
// open (Windows) leave the next OpenFileRead to look as ever. Never fails.
void ExpectNextOpenLooked(const char *filename);

// Opens the regular file fd holds (a file in memory that holds an archive
// member's bytes) anew, for the next OpenFileRead to give: a descriptor of
// its own, read from its start, measured and checked on it as any open is.
// fd stays open and must not be read meanwhile. Never fails: the next
// OpenFileRead gives the outcome.
void ExpectNextOpenDescriptor(int fd);

// Reads exactly count bytes at offset of an open regular file into buffer,
// whatever the descriptor's position. Returns false when the file ends
// before them or cannot be read.
bool ReadFileBytesAt(int fd, int64_t offset, void *buffer, int32_t count);

// ---- Descriptors, processes and CPUs -------------------------------------------

// True when descriptor fd is a terminal. Never fails.
bool DescriptorIsTerminal(int fd);

// True when descriptor fd is a pipe or a socket (or cannot be looked at),
// where only a write of up to PIPE_BUF bytes arrives whole. Never fails.
bool DescriptorIsPipe(int fd);

// Makes standard input, output and error carry bytes as they are, and holds
// each standard descriptor the process was started without open on the null
// device, so that no descriptor opened later takes its number (a closed
// standard output still fails every write). Never fails.
void PrepareStandardDescriptors();

// Writes all of data to fd, going on after an interruption or a short
// write and waiting for room where fd is non-blocking. Returns false, with
// errno set, when the system refuses a write.
bool WriteFully(int fd, const void *data, size_t length);

#if !defined(_WIN32)
struct iovec;
// Writes every byte of count parts to fd as WriteFully does, the parts
// moved on past each short write (so they are changed). Returns false,
// with errno set, when the system refuses a write.
bool WriteVectorFully(int fd, iovec *parts, int count);
#endif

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
