// The scan's run: the scheduling between the walk, the window and the
// workers. The walk's maps are handed out to worker processes (the loaders
// keep module state, so checks run in processes, not threads), or checked
// in this process where there are none, and their records written in the
// walk's order.
#include "pool.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>

#if !defined(_WIN32)
#include <poll.h>
#endif

#if !defined(_WIN32)
#include "lister.h"
#endif
#include "names.h"
#include "output.h"
#include "progress.h"
#include "scanhost.h"
#include "status.h"
#include "walk.h"
#include "window.h"
#include "workers.h"

// Where the run is. The first map to check is held back until the walk
// gives another, waits or ends, so that a run of one map starts no worker:
// it is checked here.
enum class Phase {
    FirstUnseen,       // workers may run, and no map to check has been found yet
    FirstUnseenWaits,  // the same, the walk waiting for its descriptor
    FirstHeld,         // the first map to check, firstmap, is held back
    Walking,           // each map is handed out as the walk gives it
    WalkWaits,         // the walk has nothing until its descriptor is readable
    WalkEnded,         // the walk has ended: the maps in flight are finished
};

static Phase phase;
static uint64_t firstmap;
static std::deque<uint64_t> again;  // maps to hand out again, before the walk's next

// ---- Names looked at by the workers -----------------------------------------------

// While workers may run, the walk gives each name unlooked, and the worker
// that checks it makes the look, so that this process makes no system call
// for a listed map. A name found a folder comes back, and from then on the
// walk looks at every name itself: the maps from the first whose look may
// still find a folder on are voided and their names given to the walk
// again, so that the folder is walked at its place and the order stays the
// walk's, at the cost of at most a window of maps checked twice, once.
static bool deferring;
static bool givenagain;  // names were given again since WalkStopped looked
static bool resumed;     // names were given again since the run's loop looked

// Takes the folders the looks found (foldersfound): the first not voided
// ends the deferred looks, as above. Never fails.
static void TakeFoldersFound()
{
    static std::vector<UnlookedName> unlooked;
    for (uint64_t map : foldersfound) {
        if (SlotOf(map).voided || !deferring)
            continue;
        // The first map not yet written whose look may still find a folder:
        // every map before it stays. One before the folder that no worker
        // has answered is looked at here: a file stays with its worker
        // (which may be held up on it, by a lease say), so that no map is
        // given to two workers; the first found a folder is the point the
        // names are given again from.
        uint64_t from = MapsWritten();
        for (; from < map; from++) {
            Slot &slot = SlotOf(from);
            if (!slot.unlooked)
                continue;
            if (slot.done || LookAtName(slot.item))
                break;
            slot.unlooked = false;
        }
        unlooked.clear();
        for (uint64_t m = from; m < MapsTaken(); m++)
            if (SlotOf(m).item.unlooked)
                unlooked.push_back({SlotOf(m).name, &SlotOf(m).item.path});
        GiveNamesAgain(SlotOf(from).name, unlooked);
        ProgressFoundMore(-static_cast<int64_t>(VoidFrom(from)));
        deferring = false;
        givenagain = true;
        resumed = true;
        // A walk that had ended or waited goes on with the names; one
        // whose workers are yet to start starts as a run does.
        phase = running == 0 && !refused ? Phase::FirstUnseen : Phase::Walking;
    }
    foldersfound.clear();
}

// Checks a map here (CheckHere), then takes the folder its look may find.
static void CheckHereLooked(uint64_t map, bool justfound)
{
    CheckHere(map, justfound);
    if (!foldersfound.empty())
        TakeFoldersFound();
}

// Whether the walk may give a map now (it neither waits nor has ended).
static bool WalkGives()
{
    return phase == Phase::FirstUnseen || phase == Phase::FirstHeld || phase == Phase::Walking;
}

static bool WalkWaits()
{
    return phase == Phase::FirstUnseenWaits || phase == Phase::WalkWaits;
}

// The walk's descriptor is readable: it is asked again.
static void WalkReadable()
{
    if (phase == Phase::FirstUnseenWaits)
        phase = Phase::FirstUnseen;
    else if (phase == Phase::WalkWaits)
        phase = Phase::Walking;
}

// ---- Picking a worker -------------------------------------------------------------

// Whether a worker takes more maps now: one that holds at most half its
// window, or one already being topped up in this round, until it is full.
// A worker is so given maps in large batches, each one write that it wakes
// for once, and it holds enough not to wait between them.
static bool TakesMore(const Worker &w)
{
    return w.count < workerwindow && (w.count <= workerwindow / 2 || Unsent(w));
}

// The worker this round of handing out gives its maps to while it takes
// more, once every worker has started: picked by a look at every worker
// once for a run of maps rather than for each map. A round's first map,
// and every map while another worker may start, looks at them all.
static Worker *picked;

// The look at every worker: the one that holds fewest of those that take
// more, a new one while there are fewer than jobs and every one holds some;
// null when no worker takes more, or there is none. Never fails.
static Worker *PickAmongAll()
{
    picked = nullptr;
    Worker *best = nullptr, *free = nullptr;
    bool allhold = true;
    for (Worker &w : workers) {
        if (w.pid == 0) {
            free = free ? free : &w;
            continue;
        }
        allhold = allhold && w.count > 0;
        if (TakesMore(w) && (!best || w.count < best->count))
            best = &w;
    }
    if (allhold && free && !refused) {
        if (StartWorker(*free))
            return free;
        refused = true;
    }
    if (running == workers.size() || refused)
        picked = best;
    return best;
}

// The worker to give the next map: the one picked for this round while it
// takes more, else the look at every worker (kept apart, so that this
// common case is inlined where each map is handed out). Never fails.
static inline Worker *PickWorker()
{
    if (picked && picked->pid != 0 && TakesMore(*picked))
        return picked;
    return PickAmongAll();
}

// Hands out a map to check: to a worker, or where none runs checked here
// (justfound: the walk has just given it). False when every worker is
// full: the map waits in again, before any map after it.
static bool HandOutMap(uint64_t map, bool justfound)
{
    Worker *w = PickWorker();
    if (w) {
        Queue(*w, map);
    } else if (running > 0) {
        again.push_back(map);
        return false;
    } else {
        CheckHereLooked(map, justfound);
    }
    return true;
}

// ---- The one-map start ------------------------------------------------------------

// Hands out the first map to check, held back: to a worker where toworker
// and the system gives one, else checked here.
static void HandOutFirst(bool toworker)
{
    phase = Phase::Walking;
    Worker *w = toworker ? PickWorker() : nullptr;
    if (w) {
        Queue(*w, firstmap);
    } else {
        CheckHereLooked(firstmap, false);
        WriteReady();
    }
}

// Whether the map to check just taken from the walk is held back, as the
// first; where the first is held, it is handed out before this one.
static bool HoldsBack(uint64_t map)
{
    if (phase == Phase::FirstUnseen) {
        phase = Phase::FirstHeld;
        firstmap = map;
        return true;
    }
    if (phase == Phase::FirstHeld)
        HandOutFirst(true);
    return false;
}

// Whether the first map, held back, is checked here now: the walk's own
// failures after it fill the window, as if it were the only map.
static bool FirstCrowdedOut()
{
    if (phase != Phase::FirstHeld || !SlotsAllUsed())
        return false;
    HandOutFirst(false);
    return true;
}

// The walk gave no map (WALK_WAIT or WALK_END): the one held, as no second
// map came now, is checked by a worker while the walk waits, here when it
// has ended.
static void WalkStopped(WalkStep step)
{
    givenagain = false;
    if (phase == Phase::FirstHeld)
        HandOutFirst(step == WALK_WAIT);
    if (givenagain)
        return;  // the walk goes on with the names given again
    if (step == WALK_END)
        phase = Phase::WalkEnded;
    else
        phase = phase == Phase::FirstUnseen ? Phase::FirstUnseenWaits : Phase::WalkWaits;
}

// ---- Handing out ------------------------------------------------------------------

// Hands out maps while there is room: first those to hand out again, then
// the walk's, to a worker or, where there is none, checked here.
static void HandOut()
{
    picked = nullptr;
    while (!again.empty()) {
        uint64_t map = again.front();
        Slot &slot = SlotOf(map);
        Worker *w = slot.voided ? nullptr : PickWorker();
        if (slot.voided)
            slot.done = true;  // nothing of it is written
        else if (w)
            Queue(*w, map);
        else if (running == 0)
            CheckHereLooked(map, false);
        else
            return;
        again.pop_front();
    }
    // The names the walk keeps to give again: from the first map in flight's.
    if (deferring)
        ForgetNamesBefore(MapsWritten() < MapsTaken() ? SlotOf(MapsWritten()).name
                                                      : NamesGiven() + 1);
    while (WalkGives() && (phase == Phase::FirstHeld || WindowHasRoom())) {
        if (FirstCrowdedOut())
            continue;
        WalkStep step = NextWalkItem(NextItem());
        if (step != WALK_ITEM) {
            WalkStopped(step);
            return;
        }
        ProgressFound();
        uint64_t map = 0;
        if (TakeItem(NamesGiven(), &map)) {
            if (HoldsBack(map))
                continue;
            // Every worker full: the walk waits with the map.
            if (!HandOutMap(map, true))
                return;
        }
        // Checked here: its record goes out before the next map is looked for.
        if (running == 0)
            WriteReady();
    }
}

#if !defined(_WIN32)

// Takes back for an idle worker the maps not yet started that the worker
// holding most has queued behind the one in its hands (which may be held
// up: a lease, a slow file system, a huge map), when the walk has no map to
// give: it has ended, it waits, or the window is full. They go to the
// other workers as maps handed out again, so that no map waits behind a
// slow one while a worker is idle.
static void TakeBackForIdle()
{
    if (!again.empty() || running < 2 || (WalkGives() && !WindowFull()))
        return;
    Worker *most = nullptr;
    bool idle = false;
    for (Worker &w : workers) {
        if (w.pid == 0)
            continue;
        idle = idle || w.count == 0;
        if (w.count > 1 && (!most || w.count > most->count))
            most = &w;
    }
    if (!idle || !most || TakeBackUnstarted(*most, again) == 0)
        return;
    // To the other workers, fewest held first; any left over (every other
    // worker full) are handed out as maps whose worker ended are.
    while (!again.empty()) {
        Worker *to = nullptr;
        for (Worker &w : workers)
            if (w.pid != 0 && &w != most && w.count < workerwindow && (!to || w.count < to->count))
                to = &w;
        if (!to)
            break;
        if (SlotOf(again.front()).voided)
            SlotOf(again.front()).done = true;
        else
            Queue(*to, again.front());
        again.pop_front();
    }
}

// Whether the walk's next map would find a place: room in the window and a
// worker to take it (or none at all, so that it is checked here).
static bool RoomForMore()
{
    if (WindowFull())
        return false;
    if (running == 0 || (running < workers.size() && !refused))
        return true;
    for (const Worker &w : workers)
        if (w.pid != 0 && TakesMore(w))
            return true;
    return false;
}

#else
static void TakeBackForIdle() {}
#endif

// ---- Waiting ----------------------------------------------------------------------

// Waits for the list or a worker, having written every record ready.
static void Wait()
{
    WriteHeldRecords();
#if !defined(_WIN32)
    // Only descriptors in use go in the set: poll refuses a set larger than
    // the limit on open files, which a high -j passes before its workers do.
    static std::vector<pollfd> waits;
    static std::vector<size_t> owners;  // the worker of each entry, or none for the list
    constexpr size_t thelist = SIZE_MAX;
    waits.clear();
    owners.clear();
    if (WalkWaits() && RoomForMore() && WalkWaitDescriptor() >= 0) {
        waits.push_back({WalkWaitDescriptor(), POLLIN, 0});
        owners.push_back(thelist);
    }
    for (size_t i = 0; i < workers.size(); i++) {
        const Worker &w = workers[i];
        if (w.pid == 0)
            continue;
        waits.push_back({w.replies, POLLIN, 0});
        owners.push_back(i);
        if (Unsent(w)) {
            waits.push_back({w.channel, POLLOUT, 0});
            owners.push_back(i);
        }
    }
    if (poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR)
            return;
        int error = errno;
        WriteFinishedRecords();
        FatalError("poll: %s", strerror(error));
    }
    for (size_t e = 0; e < waits.size(); e++) {
        if (waits[e].revents == 0)
            continue;
        if (owners[e] == thelist) {
            WalkReadable();
            continue;
        }
        Worker &w = workers[owners[e]];
        if (w.pid == 0)
            continue;  // ended by an earlier entry of this round
        if (waits[e].events == POLLOUT)
            SendRequests(w);
        else if (!Receive(w))
            EndWorker(w, again);
    }
    if (!foldersfound.empty())
        TakeFoldersFound();
#else
    // No workers and a list read as it comes: nothing is waited on here.
    if (WalkWaits())
        WalkReadable();
#endif
}

// On an early end (FatalError): every process the scan started killed and
// waited for.
static void KillEveryProcess()
{
    KillWorkers();
#if !defined(_WIN32)
    KillLister();
#endif
}

void WriteFinishedRecords()
{
    // What cannot be had now is left out, never thrown: the caller's
    // message still goes out.
    try {
        WriteReady();
    } catch (const std::bad_alloc &) {
    }
}

bool RunScan(int jobs)
{
#if defined(_WIN32)
    jobs = 1;
#endif
    // One worker would only add the channel's costs to the same serial
    // work: one job checks in this process.
    size_t count = jobs > 1 ? static_cast<size_t>(jobs) : 0;
    // At most twice what the workers can hold: a slow map at the head of
    // the order holds up the output, not the workers, until the window is
    // full. It grows only as maps in flight need it, so a high -j costs no
    // memory a run does not use.
    StartWindow(count > 0 ? 2 * workerwindow * count : 1);
    // Someone watching the records on a terminal gets each as it is done.
    StartWorkers(count, DescriptorIsTerminal(1) ? 1 : replybatch);
    SetEndWorkers(KillEveryProcess);
    // With workers to check the maps, the folders are listed apart too.
    if (!workers.empty())
        ListFoldersInLister();
    phase = workers.empty() ? Phase::Walking : Phase::FirstUnseen;
    deferring = !workers.empty() && DeferNameLooks();
    for (;;) {
        HandOut();
        TakeBackForIdle();
        for (Worker &w : workers)
            if (w.pid != 0 && Unsent(w))
                SendRequests(w);
        uint64_t before = MapsWritten();
        WriteReady();
        if (phase == Phase::WalkEnded && MapsWritten() == MapsTaken())
            break;
        // Records written out make room for more maps: they are handed out
        // before any wait, as a full window whose last reply finished it
        // leaves nothing to wait for.
        // So do names given again, which the walk goes on with.
        if ((MapsWritten() != before || resumed) && WalkGives()) {
            resumed = false;
            continue;
        }
        Wait();
    }
    StopWorkers();
#if !defined(_WIN32)
    StopLister();
#endif
    SetEndWorkers(nullptr);
    EndIfListFailed();
    return FinishOutput();
}
