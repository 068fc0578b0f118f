// Connection creation as the transfer state machine calls it: find or create the connection of a
// transfer, finish its set-up once the name is resolved, attach and detach.
//
// Creating connections (URL parsing into the connection, proxies, credentials, reuse) is not built
// yet: Telk_connect ends every transfer with TELKE_UNSUPPORTED_PROTOCOL, as it does for a scheme
// whose transfers this build does not have.
#pragma once

#include <telk/telk.h>

namespace telk {

struct Transfer;
struct Connection;

// Finds or creates the connection of t and attaches it. *async: a name lookup is still running (the
// transfer goes to RESOLVING); *connected: nothing is left to connect. TELKE_NO_CONNECTION_AVAILABLE
// parks the transfer until a connection is released.
[[nodiscard]] TELKcode Telk_connect(Transfer* t, bool* async, bool* connected);

// Continues the set-up of t's connection once its name is resolved; *connected as for Telk_connect.
// On failure the connection is detached from t and closed.
[[nodiscard]] TELKcode Telk_once_resolved(Transfer* t, bool* connected);

// The error of a transfer whose protocol this build cannot run: "Protocol \"%s\" not supported" and
// TELKE_UNSUPPORTED_PROTOCOL.
[[nodiscard]] TELKcode Telk_protocol_unsupported(Transfer* t, char const* scheme);

// The easy error for a URL handle error.
[[nodiscard]] TELKcode Telk_uc_to_telkcode(TELKUcode uc);

// Binds t to conn as one of its users, and releases that binding (t->conn becomes null).
void Telk_attach_connection(Transfer* t, Connection* conn);
void Telk_detach_connection(Transfer* t);

} // namespace telk
