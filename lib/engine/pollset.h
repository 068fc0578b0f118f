// Pollset: the sockets one transfer (or one connection being shut down) waits on, and for what.
//
// A value type of fixed size, so collecting a pollset never allocates. Handlers and the connection
// filter chain fill it; the waiting calls of the multi handle turn it into poll entries.
#pragma once

#include "util/forward.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

inline constexpr unsigned char POLL_IN = 1;  // wait until readable
inline constexpr unsigned char POLL_OUT = 2; // wait until writable
inline constexpr size_t POLLSET_MAX = 5;

struct Pollset {
    telk_socket_t sockets[POLLSET_MAX]; // unused slots hold TELK_SOCKET_BAD
    unsigned char actions[POLLSET_MAX]; // POLL_IN / POLL_OUT bits of each used slot
    unsigned count;                     // used slots, always the first ones
};

// Makes ps empty: no sockets, every action 0, every socket slot TELK_SOCKET_BAD.
void Telk_pollset_init(Pollset* ps);

// Changes what ps waits for on sock: (old action without remove) plus add. A socket whose action
// becomes 0 leaves the set and the later sockets move up, keeping their order. A socket not yet in
// the set is appended when add is non-zero, unless the set is full, in which case the request is
// dropped. A negative socket is ignored. t may be null (it only names the caller in traces).
void Telk_pollset_change(Transfer* t, Pollset* ps, telk_socket_t sock, unsigned add, unsigned remove);

inline void Telk_pollset_set(Transfer* t, Pollset* ps, telk_socket_t sock, bool want_in, bool want_out)
{
    Telk_pollset_change(t, ps, sock, (want_in ? POLL_IN : 0) | (want_out ? POLL_OUT : 0),
                        (want_in ? 0 : POLL_IN) | (want_out ? 0 : POLL_OUT));
}

// The older way protocol code reports sockets: fill up to POLLSET_MAX sockets and return a mask in
// which bit i asks for input on socket i and bit 16 + i for output.
inline constexpr unsigned GETSOCK_READSOCK(unsigned i)
{
    return 1u << i;
}
inline constexpr unsigned GETSOCK_WRITESOCK(unsigned i)
{
    return 1u << (16 + i);
}
using GetSocketFunction = unsigned (*)(Transfer* t, telk_socket_t socks[POLLSET_MAX], void* userp);

// Adds what getsock reports: for socket i = 0..4, stop at the first one with neither bit set or with
// a negative socket number; otherwise add input, output or both (nothing is removed).
void Telk_pollset_add_socks(Transfer* t, Pollset* ps, GetSocketFunction getsock, void* userp);

// True when sock is in ps, with its action in *action when given.
bool Telk_pollset_find(Pollset const* ps, telk_socket_t sock, unsigned* action);

} // namespace telk
