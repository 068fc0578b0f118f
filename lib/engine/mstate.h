// The per-transfer part of the multi engine: the transfer states, the completion message record and the
// fields a Transfer carries while it is added to a multi handle.
#pragma once

#include "util/forward.h"
#include "util/llist.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

// The states of a transfer in a multi handle. The numbers are part of the design: rules compare ranges
// (for example "CONNECT..DONE" or "from DOING on"), so the order must never change.
enum class MultiState : uint8_t {
    Init = 0,
    Pending = 1,
    Setup = 2,
    Connect = 3,
    Resolving = 4,
    Connecting = 5,
    Tunneling = 6,
    ProtoConnect = 7,
    ProtoConnecting = 8,
    Do = 9,
    Doing = 10,
    DoingMore = 11,
    Did = 12,
    Performing = 13,
    RateLimiting = 14,
    Done = 15,
    Completed = 16,
    MsgSent = 17,
};
inline constexpr int MULTI_STATE_COUNT = 18;

// The name traced for a state ("INIT", "DOING_MORE", ...).
char const* Telk_multi_state_name(MultiState state);

// The completion message of a transfer. It lives inside the transfer, so queuing it cannot fail; the
// public part is what telk_multi_info_read hands out.
struct TelkMsg {
    ListNode list; // in the multi handle's msglist while unread
    TELKMsg extmsg;
};

// Called by the engine instead of queuing a completion message (internal sub-transfers).
using InternalDoneCallback = void (*)(Transfer* t, TELKcode result);

} // namespace telk
