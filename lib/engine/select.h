// The poll primitive and the socket readiness check every waiting site uses.
#pragma once

#include <cstdint>
#include <telk/telk.h>

struct pollfd;

namespace telk {

// Waits with poll(2) for at most timeout_ms (capped at the largest int; negative waits for ever).
// Entries with a negative socket are ignored; with nothing to poll it only sleeps, and then a negative
// time is an error. An error condition is also reported readable and writable, a hang-up also
// readable. Returns the number of ready entries, 0 on timeout or when a signal interrupted the wait,
// -1 on failure (errno set).
int Telk_poll(struct pollfd* fds, unsigned count, int64_t timeout_ms);

// Readiness of up to two sockets to read and one to write (TELK_SOCKET_BAD for none), waiting at most
// timeout_ms (0: just look). Returns 0 when nothing is ready, -1 on failure, else TELK_CSELECT_IN when
// a read socket is readable, TELK_CSELECT_OUT when the write socket is writable and TELK_CSELECT_ERR
// when any reports an error, hang-up or invalid descriptor.
int Telk_socket_check(telk_socket_t readfd0, telk_socket_t readfd1, telk_socket_t writefd,
                      int64_t timeout_ms);

} // namespace telk
