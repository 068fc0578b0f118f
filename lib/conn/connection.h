// Connection: one connection to an origin or a proxy.
//
// This is the part of the record that the filter chains read and write: the two chains with their
// sockets and entry points, the shutdown timers, the endpoints and the few flags the filters set.
// Connection creation extends it with the hosts, proxies, credentials, destination key, protocol
// state and the list of transfers using it. A connection is zero-filled at creation and then made
// ready for filters with Telk_conn_cf_init_fields (lib/conn/cfilters.h).
#pragma once

#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <telk/telk.h>

namespace telk {

struct Transfer;
struct ConnFilter;
struct SocketAddress;
struct ProtocolHandler;

// Socket index 0 is the main connection, 1 the secondary one (the FTP data connection).
inline constexpr int FIRSTSOCKET = 0;
inline constexpr int SECONDARYSOCKET = 1;

// Transports a connection runs over.
inline constexpr int TRANSPORT_TCP = 3;
inline constexpr int TRANSPORT_UDP = 4;
inline constexpr int TRANSPORT_QUIC = 5;
inline constexpr int TRANSPORT_UNIX = 6;

// Numeric address texts: an IPv6 address with its terminator fits in 46 bytes (INET6_ADDRSTRLEN).
inline constexpr size_t ENDPOINT_IP_MAX = 46;

// The printable endpoints of one socket, filled on every connect attempt.
struct EndpointInfo {
    char remote_ip[ENDPOINT_IP_MAX]; // numeric remote address, or the Unix socket path (cut)
    char local_ip[ENDPOINT_IP_MAX];
    int remote_port; // 0 for Unix sockets
    int local_port;
};

// A host of the connection. The texts belong to connection creation, which sets them.
struct HostName {
    char const* name;     // the name used on the wire and for lookups
    char const* dispname; // the name shown in messages
};

// The connection-level send and receive entry points of one socket index.
using ConnSendFunction = ssize_t (*)(Transfer* t, int sockindex, void const* buf, size_t len, bool eos,
                                     TELKcode* err);
using ConnRecvFunction = ssize_t (*)(Transfer* t, int sockindex, char* buf, size_t len, TELKcode* err);

struct Connection {
    // Copied from TELKOPT_CLOSESOCKETFUNCTION and its data at creation.
    telk_closesocket_callback fclosesocket;
    void* closesocket_client;

    int64_t connection_id; // given by the pool; -1 until added

    // The socket address the primary connection is connected to; owned by that socket filter and
    // valid while it lives.
    SocketAddress const* remote_addr;

    HostName host;   // the origin
    int remote_port; // port of the origin; -1 initially

    EndpointInfo primary;   // endpoints of socket index 0; primary.remote_port is -1 initially
    EndpointInfo secondary; // and of index 1

    telk_socket_t sock[2];    // the connected socket of each index; TELK_SOCKET_BAD when none
    ConnRecvFunction recv[2]; // Telk_cf_recv unless a protocol layers its own
    ConnSendFunction send[2]; // Telk_cf_send likewise
    ConnFilter* cfilter[2];   // owned: the filter chain of each index, top first

    // Shutdown timers: a zero start means the shutdown of that index has not started. One timeout
    // serves both indexes; 0 means no deadline.
    TimePoint shutdown_start[2];
    int64_t shutdown_timeout_ms;

    TimePoint keepalive; // last activity or keep-alive traffic

    ProtocolHandler const* handler; // the scheme's handler in use; null until chosen

    unsigned scope_id; // IPv6 scope (zone) id, 0 for none
    int transport;     // TRANSPORT_*; creation defaults it to TRANSPORT_TCP

    struct {
        bool close : 1;                // close after use
        bool ipv6 : 1;                 // connected over IPv6
        bool bound : 1;                // the socket was bound locally
        bool tcp_fastopen : 1;         // connect with TCP Fast Open
        bool abstract_unix_socket : 1; // the Unix socket path is in the abstract namespace
        bool reuse : 1;                // taken from the pool rather than created for this transfer
        bool protoconnstart : 1;       // the handler's protocol_connect has been called
        bool do_more : 1;              // the request has a second phase (DOING_MORE) pending
        bool connect_only : 1;         // kept open after the transfer for telk_easy_send/recv
    } bits;

    size_t xfers_attached; // transfers using the connection at the moment
};

// Marks the connection of t (if any) to be closed after use instead of going back to the pool; reason
// is for the trace.
void Telk_conn_mark_for_closing(Transfer* t, char const* reason);

} // namespace telk
