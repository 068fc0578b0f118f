// Socket events: the sockets each transfer waits on, and the bookkeeping that reports their changes to
// the application's socket callback.
//
// Without a socket callback nothing is kept: the polling calls collect every transfer's pollset afresh.
// With one, the multi handle remembers the pollset last announced for each transfer (and each connection
// being shut down) and, per socket, who uses it and how many of them want to read and to write. The
// callback hears only the combined action of a socket, and only when it changes: two transfers reading
// one socket announce it once, and TELK_POLL_REMOVE comes when its last user is gone.
#pragma once

#include "engine/pollset.h"
#include "util/forward.h"
#include "util/idhash.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

// Slot counts of the user tables of one socket.
inline constexpr size_t SOCKET_XFER_SLOTS = 13;
inline constexpr size_t SOCKET_CONN_SLOTS = 3;

// One socket the application was told about.
struct SocketEntry {
    MultiHandle* owner;      // whose spare entries it joins when released
    SocketEntry* next_spare; // in the owner's spare entries
    telk_socket_t fd;
    IdHashTable xfers; // the transfers using it, by mid (borrowed Transfer*)
    IdHashTable conns; // the connections being shut down on it, by connection id (borrowed Connection*)
    int readers;       // users waiting to read
    int writers;       // users waiting to write
    unsigned action;   // the TELK_POLL_* action last announced
    void* socket_data; // telk_multi_assign's pointer
};

// Sets up and releases the event bookkeeping of m; socket_slots is the socket hash's slot count. The
// announced-pollset tables are set up by the multi handle; releasing frees the records they hold.
[[nodiscard]] TELKcode Telk_multi_sockets_init(MultiHandle* m, size_t socket_slots);
void Telk_multi_sockets_destroy(MultiHandle* m);

// The sockets t waits on in its current state: what the state and the protocol handler ask for,
// adjusted by the connection's filter chain. caller names the asking site in the trace.
void Telk_multi_transfer_pollset(Transfer* t, Pollset* ps, char const* caller);

// Brings the application's view of t's sockets up to date (no-op without a socket callback).
// TELKM_OUT_OF_MEMORY changes nothing; TELKM_ABORTED_BY_CALLBACK when the callback failed.
[[nodiscard]] TELKMcode Telk_multi_update_sockets(MultiHandle* m, Transfer* t);
// The same with t's new pollset given.
[[nodiscard]] TELKMcode Telk_multi_announce_pollset(MultiHandle* m, Transfer* t, Pollset const& ps);
// The same for a connection being shut down, with the pollset its filter chain produced.
[[nodiscard]] TELKMcode Telk_multi_update_connection_sockets(MultiHandle* m, Connection* conn,
                                                             Pollset const& ps);
// Takes t (or conn) off every socket it was announced on, and forgets its announced pollset.
void Telk_multi_sockets_forget(MultiHandle* m, Transfer* t);
void Telk_multi_connection_sockets_forget(MultiHandle* m, Connection* conn);

// A connection filter is about to close socket s of t's connection: the socket is forgotten.
void Telk_multi_will_close(Transfer* t, telk_socket_t s);

// The entry of socket s, or null.
[[nodiscard]] SocketEntry* Telk_multi_socket_entry(MultiHandle* m, telk_socket_t s);

} // namespace telk
