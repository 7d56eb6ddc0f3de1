// The window: each map in flight in a slot found by its number in the
// walk's order, and the writer that hands the records to the output in
// that order, whoever checked them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "walk.h"

// One record of an archive's: its record's and failure line's lengths in
// the slot's buffers, where each follows the one before.
struct Piece {
    size_t recordlength;
    size_t failurelength;
    bool failed;
    int64_t bytes;
};

// One map or archive in flight: what the walk found (the walk stores it in
// the slot itself, item, whose buffers are kept from one map to the next),
// and once checked its record and failure line: in the slot's own buffers,
// or where ring is set, in a worker's reply ring. An archive's records are
// pieces, one after another in the slot's buffers, each written out as a
// record of its own.
struct Slot {
    WalkItem item;
    bool archive;  // an archive to read, not a failure of the walk's
    std::vector<Piece> pieces;
    size_t recordkept;   // the bytes of the record buffer that whole pieces hold
    size_t failurekept;
    std::string record;
    std::string failure;
    int64_t bytes;
    bool failed;
    bool done;
    bool again;            // handed out again: its reply comes whole through the pipe
    int ring;              // the worker index whose ring holds the text, or -1
    const char *text;      // there: the record, then the failure line
    uint32_t textlength;   // the record's length there
    uint32_t failurelength;
    uint32_t ringend;      // the ring's count of bytes up to the text's end
    uint32_t ticket;       // its request's number for the worker that holds it
};

// Sets the window up for a run whose maps in flight are at most most (1:
// each map is written before the next is taken); it starts small and grows
// as they need it. Never fails.
void StartWindow(size_t most);

// The slot of the map numbered map, which the window holds. Never fails.
Slot &SlotOf(uint64_t map);

// The maps taken from the walk so far, and of those the maps written out:
// the window holds the maps from MapsWritten() up to MapsTaken(). Never fail.
uint64_t MapsTaken();
uint64_t MapsWritten();

// Whether every slot of the window at its present size is in use (it may
// still grow), and whether it is full at the most it grows to. Never fail.
bool SlotsAllUsed();
bool WindowFull();

// Whether the window has a slot for the walk's next map: a full one is
// doubled, up to the most, the maps in it kept at their new places. An
// allocation the system refuses leaves the window as it is, and at that
// size from then on. Never fails.
bool WindowHasRoom();

// The item of the next slot, for the walk to store what it finds next in
// (NextWalkItem) before TakeItem takes it. The caller has made room
// (WindowHasRoom). Never fails.
WalkItem &NextItem();

// Takes the next slot, whose item the walk has filled, its number in *map:
// a failure the walk found is the map's record at once. Returns whether it
// is to be checked. Never fails.
bool TakeItem(uint64_t *map);

// Checks the map numbered map in this process; justfound says that the walk
// has just given it, so that its item's folder descriptor is still valid
// (for a map found earlier it is not used). An archive's members next in
// order are written out as they come. Never fails itself: a failed map's
// failure is its record.
void CheckHere(uint64_t map, bool justfound);

// Adds a record to an archive's slot: its bytes after the pieces before it.
// Never fails.
void AddPiece(Slot &slot, const std::string &record, const std::string &failure, bool failed,
              int64_t bytes);

// Writes out the records an archive next in order has so far, while its
// worker still reads it, and empties its buffers, so that the scan holds
// no more of a large archive than a worker's reply. Fails as EmitRecord does.
void WriteArchiveSoFar(Slot &slot);

// Hands every record next in order that is done to the output; a record
// in a worker's ring goes out from there, its bytes freed for the worker
// once written. Fails as EmitRecord does.
void WriteReady();

// Writes the records the output holds (WriteTakenRecords) and frees the
// ring bytes of those that were in a worker's ring, before the scan waits.
// Fails as EmitRecord does.
void WriteHeldRecords();
