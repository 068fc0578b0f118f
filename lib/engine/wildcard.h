// The state of a wildcard transfer: a transfer whose URL names a pattern runs one pass to list the
// directory and one pass per matching file. The engine keeps the record with the transfer and starts
// the next pass while it is not finished; the protocol fills the file list and steps the state.
#pragma once

#include "util/llist.h"

#include <cstddef>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct SubsystemLifecycle;

enum class WildcardPhase : unsigned char {
    Clear = 0,
    Init = 1,
    Matching = 2,
    Downloading = 3,
    Clean = 4,
    Skip = 5,
    Error = 6,
    Done = 7,
};

// One listed entry. info comes first: the chunk callbacks get its address. Its texts point into
// info.b_data, which the entry owns.
struct FileInfo {
    telk_fileinfo info;
    ListNode node;
};

struct Wildcard {
    WildcardPhase state;
    char* path;                   // the directory part of the URL path, with its trailing "/" (owned)
    char* pattern;                // the last path segment, decoded (owned)
    LinkedList filelist{nullptr}; // of FileInfo, in listing order; removing an entry frees it
    void* protdata;               // the protocol's record, released with protdata_release
    void (*protdata_release)(void* protdata);
};

// A new empty entry; null when out of memory.
[[nodiscard]] FileInfo* Telk_fileinfo_alloc();
void Telk_fileinfo_free(FileInfo* f);

// At the start of each pass: with wildcard matching on, creates the record on first use and
// (re)initialises one in state CLEAR to INIT with an empty list. TELKE_OUT_OF_MEMORY on failure.
[[nodiscard]] TELKcode Telk_wildcard_prepare(Transfer* t);
// Whether another pass is due: wildcard matching on and the record neither cleared nor finished.
bool Telk_wildcard_pending(Transfer const* t);
// At the end of a pass: Telk_wildcard_pending, and when no pass is due the record goes back to CLEAR
// for the next transfer of the handle.
bool Telk_wildcard_next_pass(Transfer* t);
// Releases the protocol data, the texts and the list, and puts the record back to CLEAR.
void Telk_wildcard_clear(Wildcard* wc);
// Releases the record of t (at clean-up).
void Telk_wildcard_free(Transfer* t);
// The wildcard row of the subsystem lifecycle: a reset or the handle's clean-up releases the record.
extern SubsystemLifecycle const Telk_wildcard_lifecycle;

} // namespace telk
