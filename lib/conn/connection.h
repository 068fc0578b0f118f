// Connection: one connection to an origin or proxy. Only the fields other subsystems already read are
// here; the record grows with connection creation and reuse.
#pragma once

namespace telk {

struct Transfer;
struct ProtocolHandler;

struct Connection {
    ProtocolHandler const* handler; // the handler in use
};

// Marks the connection of t (if any) to be closed after use; reason is for the trace. Connection
// control comes with connection creation: until then there is nothing to do.
void Telk_conn_mark_for_closing(Transfer* t, char const* reason);

} // namespace telk
