// The connection pool as the transfer engine uses it: taking connections back when a transfer is done
// with them, closing them, running the shutdowns of closed connections and finding a transfer's most
// recent connection.
//
// The pool itself is not built yet. Until it is, no connection is ever pooled: a connection handed
// back is reported as not kept, and closing one leaves it to its owner.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;
struct MultiHandle;

// A transfer is done with conn: keep it as idle for reuse. False when the pool closed it instead.
[[nodiscard]] bool Telk_cpool_conn_now_idle(Transfer* t, Connection* conn);
// Closes conn and removes it from the pool; aborted skips the graceful shutdown.
void Telk_cpool_disconnect(Transfer* t, Connection* conn, bool aborted);
// Advances the graceful shutdowns of closed connections of m.
void Telk_cshutdn_perform(MultiHandle* m, Transfer* admin);
// The socket of t's most recent connection and the connection itself, or TELK_SOCKET_BAD.
telk_socket_t Telk_getconnectinfo(Transfer* t, Connection** conn);

} // namespace telk
