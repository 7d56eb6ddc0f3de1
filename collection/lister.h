// The lister: a process the scan forks beside its workers that opens, lists
// and sorts the folders the walk will enter, ahead of it, so that the scan's
// own process only keeps the walk's order. Requests go through a socket and
// the listings come back, whole and in the walk's order, through a pipe, in
// the order asked for. POSIX hosts only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "listing.h"

// How a listing asked of the lister ended.
enum ListingStatus : uint32_t {
    LISTING_LISTED,       // listed: the entries follow
    LISTING_OPEN_FAILED,  // "Error opening": the open or its fstat failed (error)
    LISTING_CHANGED,      // "Error opening": not the folder its parent's listing found
    LISTING_READ_FAILED,  // "Error reading": the listing failed (error)
};

// What is known of a listing asked for: nothing (never asked, or the lister
// ended before it came whole), on its way, or here whole.
enum ListingState { LISTING_NONE, LISTING_COMING, LISTING_WHOLE };

// Starts the lister, once: false where the system refuses a process or its
// channel, or where it was started before (it is never started again).
// Only in the scan's own process, after its options are set. Never fails
// otherwise.
bool StartLister();

// Whether the lister runs and takes requests. Never fails.
bool ListerRunning();

// Asks the lister for the listing of the folder at path (shorter than
// PATH_MAX), whose parent's listing found it with identity device and
// inode; rootlength is the length of the folder named's path with its '/',
// and folders whether its folder entries are kept. Sends what the channel
// takes now, the rest with later calls. Never fails (a lister that ended
// has its listings come to nothing).
void RequestListing(const std::string &path, uint64_t device, uint64_t inode, size_t rootlength,
                    bool folders);

// Listings asked for and not yet taken, and the bytes of those here whole.
size_t ListingsAsked();
size_t ListingBytesHeld();

// Reads what the lister has sent, without waiting, and says where the
// listing of path stands. A lister found to have ended is waited for, and
// the listings not yet whole come to nothing. Never fails.
ListingState ListingOf(const std::string &path);

// Takes the whole listing of path into listing (its buffers swapped with
// those given), and its status and error number. Never fails.
ListingStatus TakeListing(const std::string &path, Listing &listing, int &error);

// The descriptor the lister's replies come through, for a wait on them; -1
// where no lister runs. Never fails.
int ListerReplyDescriptor();

// Ends the lister: it sees its channel close and ends, and is waited for.
// Never fails.
void StopLister();

// On an early end (FatalError): the lister killed and waited for. Only in
// the scan's own process. Never fails.
void KillLister();
