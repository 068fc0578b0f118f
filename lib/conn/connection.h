// Connection: one connection to an origin or a proxy.
//
// The filter chains read and write the two chains with their sockets and entry points, the shutdown
// timers, the endpoints and the few flags the filters set. Connection creation (conn/connect.h) fills
// the hosts, proxies, credentials, destination key and local binding; the pool (conn/cpool.h) keeps
// it in a destination bundle or in the shutdown list. A connection is zero-filled at creation and
// then made ready for filters with Telk_conn_cf_init_fields (lib/conn/cfilters.h); every text it
// points at is its own and freed by Telk_conn_free.
#pragma once

#include "resolve/resolve.h"
#include "util/llist.h"
#include "util/ntlm.h"
#include "util/timeval.h"
#include "vtls/tls_config.h"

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

// A host of the connection. rawalloc is the owned text; name and dispname point into it (or at
// texts of the caller where a test builds a connection by hand). No name conversion exists, so
// encalloc stays empty and dispname equals name.
struct HostName {
    char* rawalloc;
    char* encalloc;
    char const* name;     // the name used on the wire and for lookups
    char const* dispname; // the name shown in messages
};

// Proxy types: TELKOPT_PROXYTYPE values and ProxyInfo::proxytype.
inline constexpr uint8_t PROXY_HTTP = 0;
inline constexpr uint8_t PROXY_HTTP_1_0 = 1;
inline constexpr uint8_t PROXY_HTTPS = 2;
inline constexpr uint8_t PROXY_HTTPS2 = 3;
inline constexpr uint8_t PROXY_SOCKS4 = 4;
inline constexpr uint8_t PROXY_SOCKS5 = 5;
inline constexpr uint8_t PROXY_SOCKS4A = 6;
inline constexpr uint8_t PROXY_SOCKS5_HOSTNAME = 7;

inline bool Telk_proxy_is_https(uint8_t type)
{
    return type == PROXY_HTTPS || type == PROXY_HTTPS2;
}
inline bool Telk_proxy_is_socks(uint8_t type)
{
    return type >= PROXY_SOCKS4 && type <= PROXY_SOCKS5_HOSTNAME;
}

struct ProxyInfo {
    HostName host;
    int port;
    uint8_t proxytype;
    char* user;   // owned
    char* passwd; // owned
};

// The connection-level send and receive entry points of one socket index.
using ConnSendFunction = ssize_t (*)(Transfer* t, int sockindex, void const* buf, size_t len, bool eos,
                                     TELKcode* err);
using ConnRecvFunction = ssize_t (*)(Transfer* t, int sockindex, char* buf, size_t len, TELKcode* err);

// The protocol state of a connection (an FTP control session, a mail login, an SSH session, a
// WebSocket frame parser): owned, opaque to everything but the handler that created it, and released
// by that handler's disconnect slot before the connection closes. The owner is remembered, so the
// state goes back to it even after the connection's handler was swapped (for example to speak HTTP
// to a proxy).
struct ConnProtoState {
    void* data;
    ProtocolHandler const* owner; // the handler whose disconnect releases data
};

struct Connection {
    ListNode pool_node;     // in a destination bundle of the pool
    ListNode idle_node;     // in its bundle's idle list while in the pool with no transfer attached
    ListNode shutdown_node; // in the multi handle's shutdown list

    // Copied from TELKOPT_CLOSESOCKETFUNCTION and its data at creation.
    telk_closesocket_callback fclosesocket;
    void* closesocket_client;

    int64_t connection_id; // given by the pool; -1 until added
    char* destination;     // the reuse key "%u/%d/%s" in lower case; owned

    // Name resolution shared with the transfer (t->dns.conn): the IP version wanted and the entry in
    // use, with a reference held.
    ConnResolve dns;

    // The socket address the primary connection is connected to; owned by that socket filter and
    // valid while it lives.
    SocketAddress const* remote_addr;

    HostName host;   // the origin
    int remote_port; // port of the origin; -1 initially

    char* hostname_resolve;  // the name resolved (or being resolved); owned
    char* secondaryhostname; // host of the secondary connection; owned
    HostName conn_to_host;   // TELKOPT_CONNECT_TO host
    int conn_to_port;        // and port
    ProxyInfo socks_proxy;
    ProxyInfo http_proxy;

    // Credentials and login options, and copies of TELKOPT_SASL_AUTHZID and TELKOPT_XOAUTH2_BEARER.
    char* user;
    char* passwd;
    char* options;
    char* sasl_authzid;
    char* oauth_bearer;

    char* unix_domain_socket; // TELKOPT_UNIX_SOCKET_PATH or TELKOPT_ABSTRACT_UNIX_SOCKET
    char* localdev;           // the device part of TELKOPT_INTERFACE
    uint16_t localportrange;
    uint16_t localport;

    TimePoint created;  // creation time
    TimePoint lastused; // when it was last returned to the pool idle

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

    // The transfer's TLS settings for the origin and for an HTTPS proxy, what the TLS filters and the
    // reuse match go by. A connection being matched against the pool only borrows them from its
    // transfer (ssl_config_borrowed); the pool's connections own deep copies (Telk_cpool_add).
    TlsPrimaryConfig ssl_config;
    TlsPrimaryConfig proxy_ssl_config;
    bool ssl_config_borrowed;
    // With TELKOPT_HAPROXYPROTOCOL: the client address the PROXY line names (owned, null for the
    // local one). The line speaks for the whole connection, so only transfers wanting the same share it.
    char* haproxy_client_ip;

    ProtocolHandler const* handler; // the scheme's handler in use; null until chosen
    ProtocolHandler const* given;   // the handler the URL's scheme named
    ConnProtoState proto;           // through Telk_conn_proto_set and Telk_conn_proto_data only

    int http_ntlm_state;    // NTLMSTATE_* progress with the host
    int proxy_ntlm_state;   // and with the proxy
    NtlmContext http_ntlm;  // the last NTLM challenge of the host
    NtlmContext proxy_ntlm; // and of the proxy
    // The transfer (by id) whose NTLM handshake is half-way on this connection (a side in TYPE1 or
    // TYPE2): no other transfer may take the connection then.
    bool ntlm_bound;
    int64_t ntlm_owner;
    uint8_t alpn;         // negotiated HTTP version: 3 HTTP/2, 30 HTTP/3, else HTTP/1.x
    uint8_t http_version; // of the last HTTP response on this connection (10, 11), 0 before any
    uint8_t connect_only; // copy of TELKOPT_CONNECT_ONLY

    unsigned scope_id; // IPv6 scope (zone) id, 0 for none
    int transport;     // TRANSPORT_*; creation defaults it to TRANSPORT_TCP

    struct {
        bool close : 1;                // close after use
        bool ipv6 : 1;                 // connected over IPv6
        bool bound : 1;                // the socket was bound locally
        bool tcp_fastopen : 1;         // connect with TCP Fast Open
        bool abstract_unix_socket : 1; // the Unix socket path is in the abstract namespace
        bool reuse : 1;                // taken from the pool rather than created for this transfer
        bool retry : 1;                // the request that used it goes out again on a fresh one
        bool protoconnstart : 1;       // the handler's protocol_connect has been called
        bool do_more : 1;              // the request has a second phase (DOING_MORE) pending
        bool connect_only : 1;         // kept open after the transfer for telk_easy_send/recv
        bool httpproxy : 1;            // an HTTP proxy is used
        bool socksproxy : 1;           // a SOCKS proxy is used
        bool proxy_user_passwd : 1;    // proxy credentials are present
        bool tunnel_proxy : 1;         // tunnel through the HTTP proxy
        bool proxy : 1;                // any proxy
        bool conn_to_host : 1;         // a connect-to host applies
        bool conn_to_port : 1;         // a connect-to port applies
        bool ipv6_ip : 1;              // the URL host was a bracketed IPv6 address
        bool netrc : 1;                // the credentials came from the netrc file
        bool tls_enable_alpn : 1;
        bool doh : 1;              // resolving over DNS-over-HTTPS
        bool in_pool : 1;          // in a destination bundle of the pool
        bool aborted : 1;          // no graceful shutdown wanted
        bool disconnect_done : 1;  // the protocol disconnect has run
        bool filters_shutdown : 1; // the filter chains are shut down
        bool haproxy : 1;          // a PROXY protocol line goes first
    } bits;

    size_t xfers_attached; // transfers using the connection at the moment
};

// Marks the connection of t (if any) to be closed after use instead of going back to the pool; reason
// is for the trace.
void Telk_conn_mark_for_closing(Transfer* t, char const* reason);

// Forgets both sides' NTLM exchanges: the connection closes, or a peer refused the credentials.
void Telk_conn_ntlm_reset(Connection* conn);
// True while a side's NTLM challenge is still to be answered on this connection: the exchange is bound
// to it.
bool Telk_conn_ntlm_in_progress(Connection const* conn);
// Binds the connection to t while one of its NTLM handshakes is half-way, and lets it go otherwise.
void Telk_conn_ntlm_bind(Connection* conn, Transfer const* t);
// False when another transfer's NTLM handshake is half-way on conn.
bool Telk_conn_ntlm_free_for(Connection const* conn, Transfer const* t);

// Gives conn the protocol state data, created by owner, whose disconnect slot must release it (the
// slot takes it with Telk_conn_proto_take and frees it). A state conn already had is released through
// its owner first.
void Telk_conn_proto_set(Transfer* t, Connection* conn, ProtocolHandler const* owner, void* data);
// The protocol state of conn when it was created by a handler of h's family (the plain and the TLS
// variant of a scheme share theirs); null otherwise.
void* Telk_conn_proto_data(Connection const* conn, ProtocolHandler const* h);
// The same, and conn no longer has it: the caller frees it.
[[nodiscard]] void* Telk_conn_proto_take(Connection* conn, ProtocolHandler const* h);
// Releases a protocol state conn still has through its owner's disconnect slot, unless that slot is
// already_ran (the disconnect of the handler in use, called just before). Afterwards conn has none.
void Telk_conn_proto_release(Transfer* t, Connection* conn, bool dead_connection,
                             TELKcode (*already_ran)(Transfer*, Connection*, bool));

// Releases everything the connection owns and the record; the filter chains are discarded with t
// (which may be null). Null is fine.
void Telk_conn_free(Transfer* t, Connection* conn);
// Frees everything conn owns, as Telk_conn_free does (its protocol state through the owner's
// disconnect), but keeps the record, zero-filled as created.
void Telk_conn_clear(Transfer* t, Connection* conn);

} // namespace telk
