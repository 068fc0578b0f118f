// Per-transfer timers and the multi handle's tree of deadlines.
//
// A transfer has at most one deadline per timer id; re-arming an id replaces its deadline. The armed
// entries live in a list sorted by deadline (equal deadlines in arming order) and the earliest one is the
// key of the transfer's node in the multi handle's splay tree, so the multi handle finds the next
// transfer due in logarithmic time and each transfer keeps its own timers without allocating.
#pragma once

#include "util/forward.h"
#include "util/llist.h"
#include "util/splay.h"
#include "util/timeval.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

// The timer ids. 5 is not armed in this build.
enum TimeoutId : uint8_t {
    TIMEOUT_EXPECT_100 = 0,      // the 100-continue wait
    TIMEOUT_RESOLVE = 1,         // polling the resolver thread
    TIMEOUT_CONNECT = 2,         // the connect timeout
    TIMEOUT_EYEBALLS_FIRST = 3,  // connection attempts of the first address family
    TIMEOUT_EYEBALLS_SECOND = 4, // and of the second
    TIMEOUT_HAPPY_EYEBALLS = 6,  // the delay before trying the second address family
    TIMEOUT_TFTP_RETRY = 7,      // a TFTP packet's retransmission
    TIMEOUT_RUN_NOW = 8,         // run as soon as possible
    TIMEOUT_SPEEDCHECK = 9,      // the low-speed check
    TIMEOUT_TRANSFER = 10,       // the total timeout
    TIMEOUT_TOO_FAST = 11,       // rate limiting
    TIMEOUT_MQTT_KEEPALIVE = 12, // an MQTT subscription's next PINGREQ
    TIMEOUT_FTP_ACCEPT = 13,     // waiting for an active FTP data connection
    TIMEOUT_HTTPS_CONNECT = 14,  // the HTTPS-connect filter's attempts
    TIMEOUT_SHUTDOWN = 15,       // connection shutdown
};
inline constexpr unsigned TIMEOUT_SLOTS = 16;

struct TimeoutEntry {
    ListNode list; // in TransferTimers::list while armed
    TimePoint time;
    TimeoutId id;
};

// The timer group of a Transfer.
struct TransferTimers {
    TimeoutEntry entries[TIMEOUT_SLOTS];
    LinkedList list;       // armed entries, earliest first
    TimePoint expire_time; // the earliest deadline, the key of `node`; valid while has_expire
    bool has_expire;       // `node` is in the multi handle's timetree
    SplayNode node;        // payload: the transfer
    uint64_t run_round;    // the socket-action round that last ran the transfer
};

// Starts t with no timer armed. Only for a transfer whose node is in no tree.
void Telk_timers_init(Transfer* t);

// Arms timer id of t to expire ms milliseconds from now, replacing its earlier deadline. Nothing
// happens while t is in no multi handle. Never allocates.
void Telk_expire(Transfer* t, int64_t ms, TimeoutId id);
// Disarms timer id of t, if armed; the tree key follows the earliest deadline still armed.
void Telk_expire_done(Transfer* t, TimeoutId id);
// Disarms every timer of t and takes it out of the tree. True when t had a deadline.
bool Telk_expire_clear(Transfer* t);
// True when timer id of t is armed.
bool Telk_expire_armed(Transfer const* t, TimeoutId id);
// The number of armed timers of t.
size_t Telk_expire_count(Transfer const* t);

// The next transfer in m whose earliest deadline is not after now, or null. Its passed deadlines are
// dropped, and when others remain it goes back into the tree keyed by the earliest of them. Callers loop
// until null; a transfer comes out once per call sequence unless it re-arms a deadline up to now.
[[nodiscard]] Transfer* Telk_multi_take_due(MultiHandle* m, TimePoint now);

// The transfer Telk_multi_take_due would hand out next, left in the tree; null when none is due.
[[nodiscard]] Transfer* Telk_multi_peek_due(MultiHandle* m, TimePoint now);

// The time until m's earliest deadline, rounded up to whole milliseconds: 0 when it is due or when m is
// dead, -1 when no deadline is armed. *deadline receives that deadline when one is armed.
int64_t Telk_multi_next_timeout(MultiHandle* m, TimePoint now, TimePoint* deadline);

// Tells the application's timer callback about a changed next timeout. Only changes are reported: -1
// once when the last deadline is gone, and a new value whenever the earliest deadline moves. A callback
// returning -1 marks m dead and gives TELKM_ABORTED_BY_CALLBACK.
[[nodiscard]] TELKMcode Telk_multi_update_timer(MultiHandle* m);

} // namespace telk
