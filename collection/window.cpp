// The window of maps in flight and the in-order writer: a slot for each map
// taken from the walk, grown as maps in flight need it, written out in the
// walk's order as each becomes the next and is done.
#include "window.h"

#include <new>

#include "archivemaps.h"
#include "check.h"
#include "output.h"
#include "progress.h"
#include "replyring.h"

static std::vector<Slot> window;
static uint64_t taken;     // maps taken from the walk, each the next slot
static uint64_t written;   // the next map in the walk's order, whose records go out first
static size_t windowcap;   // the most slots the window grows to (fewer once refused)
std::vector<uint64_t> foldersfound;

void StartWindow(size_t most)
{
    windowcap = most;
    window.resize(most > 16 ? 16 : most);
}

Slot &SlotOf(uint64_t map)
{
    return window[map % window.size()];
}

uint64_t MapsTaken()
{
    return taken;
}

uint64_t MapsWritten()
{
    return written;
}

bool SlotsAllUsed()
{
    return taken - written >= window.size();
}

bool WindowFull()
{
    return SlotsAllUsed() && window.size() >= windowcap;
}

bool WindowHasRoom()
{
    if (!SlotsAllUsed())
        return true;
    if (window.size() >= windowcap)
        return false;
    size_t size = 2 * window.size() < windowcap ? 2 * window.size() : windowcap;
    try {
        std::vector<Slot> grown(size);
        for (uint64_t map = written; map < taken; map++)
            grown[map % size] = std::move(SlotOf(map));
        window.swap(grown);
    } catch (const std::bad_alloc &) {
        windowcap = window.size();
        return false;
    }
    return true;
}

WalkItem &NextItem()
{
    return SlotOf(taken).item;
}

bool TakeItem(uint64_t name, uint64_t *map)
{
    *map = taken++;
    Slot &slot = SlotOf(*map);
    const WalkItem &found = slot.item;
    slot.archive = found.archive && !found.failed;
    slot.unlooked = found.unlooked;
    slot.voided = false;
    slot.name = name;
    slot.pieces.clear();
    slot.recordkept = 0;
    slot.failurekept = 0;
    slot.bytes = 0;
    slot.failed = found.failed;
    slot.done = found.failed;
    slot.again = false;
    slot.ring = -1;
    // A map to check keeps the last record's bytes until its reply sizes
    // them: resized rather than emptied, they are not written twice.
    if (found.failed || slot.archive) {
        slot.record.clear();
        slot.failure.clear();
    }
    if (found.failed)
        AppendFailure(found.path.data(), found.path.size(), found.error.data(), found.error.size(),
                      found.kind, slot.record, slot.failure);
    return !found.failed;
}

uint64_t VoidFrom(uint64_t map)
{
    for (uint64_t m = map; m < taken; m++)
        SlotOf(m).voided = true;
    return taken - map;
}

void AddPiece(Slot &slot, const std::string &record, const std::string &failure, bool failed,
              int64_t bytes)
{
    slot.record.resize(slot.recordkept);
    slot.failure.resize(slot.failurekept);
    slot.record += record;
    slot.failure += failure;
    slot.recordkept = slot.record.size();
    slot.failurekept = slot.failure.size();
    slot.pieces.push_back({record.size(), failure.size(), failed, bytes});
}

// What an archive checked in this process hands its members' records to:
// written out at once where the archive is next in order, so that no
// archive's records gather here; kept in its slot otherwise.
struct HereArchive {
    Slot *slot;
    uint64_t map;
};

static void MemberHere(void *context, const std::string &record, const std::string &failure,
                       bool failed, int64_t bytes)
{
    auto *here = static_cast<HereArchive *>(context);
    if (written == here->map && here->slot->pieces.empty()) {
        ProgressFound();
        EmitRecord(record.data(), record.size(), failure.data(), failure.size(), failed, bytes);
        return;
    }
    AddPiece(*here->slot, record, failure, failed, bytes);
}

void CheckHere(uint64_t map, bool justfound)
{
    Slot &slot = SlotOf(map);
    // A folder the walk held then may be closed, or another, by now.
    if (!justfound)
        slot.item.folder = -1;
    const WalkItem *where = &slot.item;
    slot.bytes = 0;
    slot.ring = -1;
    slot.done = true;
    if (slot.unlooked) {
        if (LookAtName(slot.item)) {
            slot.record.clear();
            slot.failure.clear();
            slot.failed = false;
            foldersfound.push_back(map);
            return;
        }
        slot.unlooked = false;
    }
    if (slot.archive) {
        HereArchive context = {&slot, map};
        std::string record, failure;
        if (!CheckArchive(*where, MemberHere, &context, record, failure))
            AddPiece(slot, record, failure, true, 0);
        return;
    }
    slot.record.clear();
    slot.failure.clear();
    slot.failed = !CheckMap(*where, slot.record, slot.failure, &slot.bytes);
}

// Writes out the records an archive's slot holds, each as a record of its
// own: the members' in order, then the archive's own failure, when it has one.
static void EmitPieces(const Slot &slot)
{
    size_t recordat = 0, failureat = 0;
    for (const Piece &piece : slot.pieces) {
        EmitRecord(slot.record.data() + recordat, piece.recordlength, slot.failure.data() + failureat,
                   piece.failurelength, piece.failed, piece.bytes);
        recordat += piece.recordlength;
        failureat += piece.failurelength;
    }
}

void WriteArchiveSoFar(Slot &slot)
{
    ProgressFoundMore(static_cast<int64_t>(slot.pieces.size()));
    EmitPieces(slot);
    slot.pieces.clear();
    slot.record.clear();
    slot.failure.clear();
    slot.recordkept = 0;
    slot.failurekept = 0;
}

// Writes out a finished archive's records.
static void WriteArchive(Slot &slot)
{
    // The walk counted the archive as one thing found; it is as many
    // records as it gave, those written while it was read counted then.
    ProgressFoundMore(static_cast<int64_t>(slot.pieces.size()) - 1);
    EmitPieces(slot);
    slot.pieces.clear();
}

// The rings whose records went to the output in place, each with the end
// of the last one and the output's count of bytes taken after it: its
// bytes are freed for the worker once the output has written that many.
struct RingHold {
    uint32_t end;
    uint64_t until;
    bool held;
};
static std::vector<RingHold> ringholds;  // by worker index
static std::vector<size_t> heldrings;

// Frees the ring bytes of every record the output has written.
static void FreeWrittenRings()
{
    uint64_t out = RecordBytesWritten();
    size_t kept = 0;
    for (size_t ring : heldrings) {
        RingHold &hold = ringholds[ring];
        if (out >= hold.until) {
            RingWritten(ring, hold.end);
            hold.held = false;
        } else {
            heldrings[kept++] = ring;
        }
    }
    heldrings.resize(kept);
}

// Holds a ring's bytes up to end until the output has written the record
// just handed to it in place.
static void HoldRing(size_t ring, uint32_t end)
{
    if (ring >= ringholds.size())
        ringholds.resize(ring + 1);
    RingHold &hold = ringholds[ring];
    if (!hold.held)
        heldrings.push_back(ring);
    hold = {end, RecordBytesTaken(), true};
}

void WriteHeldRecords()
{
    WriteTakenRecords();
    FreeWrittenRings();
}

void WriteReady()
{
    if (!heldrings.empty())
        FreeWrittenRings();
    // A run of records from one ring holds its bytes up to the run's last,
    // once the run ends (before any other record is taken).
    int ring = -1;
    uint32_t ringend = 0;
    while (written < taken) {
        Slot &slot = SlotOf(written);
        if (!slot.done)
            break;
        if (ring >= 0 && slot.ring != ring) {
            HoldRing(static_cast<size_t>(ring), ringend);
            ring = -1;
        }
        if (slot.voided) {
            // Given to the walk again: nothing of it is written, and its
            // ring's bytes are freed in the ring's order all the same.
            if (slot.ring >= 0) {
                ring = slot.ring;
                ringend = slot.ringend;
            }
        } else if (slot.archive) {
            WriteArchive(slot);
        } else if (slot.ring >= 0) {
            // Written from the ring; its bytes are the worker's again once
            // the write is made.
            EmitRecordInPlace(slot.text, slot.textlength, slot.text + slot.textlength,
                              slot.failurelength, slot.failed, slot.bytes);
            ring = slot.ring;
            ringend = slot.ringend;
        } else {
            EmitRecord(slot.record.data(), slot.record.size(), slot.failure.data(),
                       slot.failure.size(), slot.failed, slot.bytes);
        }
        slot.done = false;
        written++;
    }
    if (ring >= 0)
        HoldRing(static_cast<size_t>(ring), ringend);
}
