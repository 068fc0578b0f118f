/*
 * Connection filters over TCP, UDP and Unix sockets: they open, bind, connect, accept, send,
 * receive and close. A filter starts as a context with a remote address; its connect slot opens
 * the socket on the first call and is called again until done is true. EVENT_CONN_INFO_UPDATE then
 * publishes the socket and endpoints to the connection and marks the filter active, leaving poll
 * events to the transfer. The accept filter instead starts with a listening socket and swaps it
 * for the accepted one. The context owns its socket until it closes it or EVENT_FORGET_SOCKET
 * drops it.
 */
#include "conn/cf_socket.h"

#include "easy/strerror.h"
#include "easy/transfer.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/pollset.h"
#include "engine/protocol.h"
#include "engine/select.h"
#include "resolve/resolve.h"
#include "util/alloc.h"
#include "util/strparse.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

namespace telk {

namespace {

// Interface names of this length or longer are refused before any system call.
inline constexpr size_t MAX_INTERFACE_NAME = 255;
// The kernel's limit for an interface name, terminator excluded.
inline constexpr size_t MAX_IFNAME = 15;
// Longest Unix socket path text kept in an endpoint record.
inline constexpr size_t MAX_UNIX_PATH_TEXT = ENDPOINT_IP_MAX - 1;
// What a shutdown reads and discards from a TCP socket.
inline constexpr size_t SHUTDOWN_DRAIN = 1024;
// Used for TELKOPT_ACCEPTTIMEOUT_MS 0.
inline constexpr int64_t DEFAULT_ACCEPT_TIMEOUT_MS = 60000;

// State of one filter, reached through ctx(). While nothing is open, sock is TELK_SOCKET_BAD; the
// connect, close and poll code tests for that value instead of keeping a separate flag.
struct SocketCtx {
    int transport;
    // Remote address with its socket type and protocol. Once the connection has adopted a first
    // socket, its remote_addr points at this member, which is why socket_close clears that
    // pointer.
    SocketAddress addr;
    telk_socket_t sock;
    // Both ends as text and port: the local side comes from getsockname(), the remote side from
    // addr or, after an accept, from getpeername().
    EndpointInfo ip;
    // Start of socket_open, or of the wait when the filter listens. The accept timeout and the
    // connect reply time count from here.
    TimePoint started_at;
    TimePoint connected_at;
    // Meaningful only while got_first_byte is set.
    TimePoint first_byte_at;
    // errno of the failed attempt; tcp_connect resets it to 0 before it begins.
    int error;
    bool got_first_byte : 1;
    // Set by Telk_conn_tcp_listen_set and cleared when accept_connect takes a connection.
    bool listening : 1;
    // The socket came from accept4(), not from the open-socket path, so close_ctx_socket keeps it
    // away from the application's close callback.
    bool accepted : 1;
    bool sock_connected : 1;
    // The connection uses this socket now. Until then a connected filter asks to be polled for
    // input itself.
    bool active : 1;
};

// Needs a non-null cf->ctx, so it must not be used after socket_destroy. socket_is_alive does its
// own cast because it allows for null.
SocketCtx& ctx(ConnFilter* cf)
{
    return *static_cast<SocketCtx*>(cf->ctx);
}

char const* os_text(int err, char* buf, size_t size)
{
    return Telk_os_error_text(err, buf, size);
}

void set_os_errno(Transfer* t, int err)
{
    t->info.os_errno = err;
}

bool is_ip_family(int family)
{
    return family == AF_INET || family == AF_INET6;
}

// Fills addr from entry with the socket type and protocol of the transport.
TELKcode fill_address(SocketAddress* addr, AddressEntry const& entry, int transport)
{
    // The length of the memcpy below comes from the entry, so it is checked first; on this failure
    // *addr is left as it was.
    if (entry.addrlen > sizeof(addr->addr))
        return TELKE_TOO_LARGE;
    *addr = SocketAddress{};
    addr->family = entry.family;
    switch (transport) {
    case TRANSPORT_TCP:
        addr->socktype = SOCK_STREAM;
        addr->protocol = IPPROTO_TCP;
        break;
    case TRANSPORT_UNIX:
        addr->socktype = SOCK_STREAM;
        addr->protocol = 0;
        break;
    // Transports other than TCP and Unix, QUIC among them, run over UDP datagrams.
    default:
        addr->socktype = SOCK_DGRAM;
        addr->protocol = IPPROTO_UDP;
        break;
    }
    addr->addrlen = static_cast<unsigned>(entry.addrlen);
    memcpy(&addr->addr, entry.addr, entry.addrlen);
    return TELKE_OK;
}

// The socket itself: the application's open-socket callback, else a non-blocking socket of our own.
// *from_callback tells which, since such a socket still has to be made non-blocking.
TELKcode open_socket(Transfer* t, Connection* conn, SocketAddress* addr, telk_socket_t* sock,
                     bool* from_callback)
{
    *from_callback = false;
    if (t->set.fopensocket) {
        *from_callback = true;
        // The scope object covers the application's callback and ends with this block.
        MultiCallbackScope scope(t->multi);
        *sock = t->set.fopensocket(t->set.opensocket_client, TELKSOCKTYPE_IPCXN, addr);
    } else {
        *sock = socket(addr->family, addr->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr->protocol);
    }
    // Callback and socket() both report failure as a negative number. Storing TELK_SOCKET_BAD
    // instead lets a later close see that there is nothing to close.
    if (*sock < 0) {
        *sock = TELK_SOCKET_BAD;
        return TELKE_COULDNT_CONNECT;
    }
    // tcp_connect hands this same structure to connect(), so a nonzero scope of the connection
    // replaces the one the address came with.
    if (conn && conn->scope_id && addr->family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_scope_id = conn->scope_id;
    return TELKE_OK;
}

// Closes a filter's socket: through the application's close-socket callback when it has one and the
// socket is not one we accepted ourselves. Either way the multi handle hears of it first.
void close_filter_socket(Transfer* t, Connection* conn, telk_socket_t sock, bool use_callback)
{
    if (sock == TELK_SOCKET_BAD)
        return;
    // With a callback, closing is the application's job and close() is not called here: by then
    // the descriptor number could already belong to another socket.
    if (use_callback && conn && conn->fclosesocket) {
        Telk_multi_will_close(t, sock);
        MultiCallbackScope scope(t ? t->multi : nullptr);
        conn->fclosesocket(conn->closesocket_client, sock);
        return;
    }
    Telk_socket_close(t, conn, sock);
}

// Adds O_NONBLOCK to the flags the socket already has, so reading them must succeed first. On
// false, errno tells why.
bool set_nonblocking(telk_socket_t sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Refreshes the local address and port in c.ip from the kernel. It is called again at several
// stages because an unbound socket gets its local address and port at connect(). A failure is
// reported to the transfer but not returned, so callers carry on.
void update_local_endpoint(ConnFilter* cf, Transfer* t)
{
    SocketCtx& c = ctx(cf);
    if (c.sock == TELK_SOCKET_BAD)
        return;
    if (cf->conn && cf->conn->handler && (cf->conn->handler->protocol & PROTO_TFTP))
        return;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char text[128];
    if (getsockname(c.sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        int err = errno;
        Telk_failf(t, "getsockname() failed with errno %d: %s", err, os_text(err, text, sizeof text));
        return;
    }
    // On failure the helper leaves an empty text and port 0, not a stale address.
    if (!Telk_addr2string(reinterpret_cast<sockaddr*>(&local), len, c.ip.local_ip, &c.ip.local_port)) {
        int err = errno;
        Telk_failf(t, "ssloc inet_ntop() failed with errno %d: %s", err, os_text(err, text, sizeof text));
    }
}

// Sets an int option from a long setting, keeping the low 31 bits so the result is not negative:
// 60 stays 60, and -1 becomes 2147483647. A failure is logged and the connection goes on.
void set_int_option(Transfer* t, telk_socket_t sock, int level, int name, long value, char const* label)
{
    int optval = static_cast<int>(static_cast<unsigned long>(value) & 0x7fffffffu);
    if (setsockopt(sock, level, name, &optval, sizeof optval) < 0)
        Telk_infof(t, "Failed to set %s on fd %d: errno %d", label, sock, errno);
}

// Turns on keepalive probes, then their idle time, interval and count. The three numbers have no
// effect without SO_KEEPALIVE, so they are skipped when it cannot be set.
void set_keepalive(Transfer* t, telk_socket_t sock)
{
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        Telk_infof(t, "Failed to set SO_KEEPALIVE on fd %d: errno %d", sock, errno);
        return;
    }
    set_int_option(t, sock, IPPROTO_TCP, TCP_KEEPIDLE, t->set.tcp_keepidle, "TCP_KEEPIDLE");
    set_int_option(t, sock, IPPROTO_TCP, TCP_KEEPINTVL, t->set.tcp_keepintvl, "TCP_KEEPINTVL");
    set_int_option(t, sock, IPPROTO_TCP, TCP_KEEPCNT, t->set.tcp_keepcnt, "TCP_KEEPCNT");
}

// Resolves the local host to bind to, in the socket's family only, waiting for the answer.
TELKcode resolve_bind_host(Transfer* t, char const* host, int family, char* text)
{
    // The lookup has no family parameter, so the family is forced through the preference setting,
    // on the connection used for resolving if there is one and on the transfer otherwise. The old
    // value must be put back before any return, or later lookups would be limited to this family.
    uint8_t* preference = t->dns.conn ? &t->dns.conn->ip_version : &t->set.ipver;
    uint8_t saved = *preference;
    *preference = family == AF_INET6 ? TELK_IPRESOLVE_V6 : TELK_IPRESOLVE_V4;
    DnsEntry* entry = nullptr;
    // Port 80 does not reach bind(): only the address text leaves this function, and bind_local
    // supplies its own port.
    ResolveResult rr = Telk_resolv(t, host, 80, false, &entry);
    if (rr == ResolveResult::Pending) {
        (void)Telk_resolver_wait_resolv(t, &entry);
        t->dns.async.dns = nullptr; // the reference is ours now
    }
    *preference = saved;
    // An entry without addresses counts as a failed lookup, but it still holds a reference that
    // has to be released.
    if (!entry || !entry->addr) {
        if (entry)
            Telk_resolv_unlink(t, &entry);
        int err = errno;
        char msg[128];
        t->state.errorbuf = false; // this message replaces any earlier one
        Telk_failf(t, "Couldn't bind to '%s' with errno %d: %s", host, err, os_text(err, msg, sizeof msg));
        return TELKE_INTERFACE_FAILED;
    }
    // The forced preference is meant to give answers of the socket's family only; built-in answers
    // such as those for "localhost" carry both families, so take the first one that fits.
    AddressList const* first = entry->addr;
    // If no address fits, first stays at the head of the list and the family check further down
    // refuses it.
    for (AddressList const* a = first; a; a = a->next) {
        if (a->family == family) {
            first = a;
            break;
        }
    }
    // Both the family and the text are taken before the unlink, since first points into the entry
    // that is released there.
    int found_family = first->family;
    Telk_printable_address(first, text, ENDPOINT_IP_MAX);
    Telk_resolv_unlink(t, &entry);
    Telk_infof(t, "Name '%s' family %i resolved to '%s' family %i", host, family, text, found_family);
    // socket_open turns this code into TELKE_COULDNT_CONNECT.
    if (found_family != family)
        return TELKE_UNSUPPORTED_PROTOCOL;
    return TELKE_OK;
}

// A local address of the socket's family from numeric text ("addr" or, for IPv6, "addr%scope").
TELKcode local_address(char const* text, int family, uint16_t port, sockaddr_storage* sa, socklen_t* len)
{
    *sa = sockaddr_storage{};
    if (family == AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // A null text leaves the zeroed address in place, which is INADDR_ANY, so the socket is
        // bound on all local addresses. IPv6 does the same below.
        if (text && inet_pton(AF_INET, text, &in->sin_addr) != 1)
            return TELKE_COULDNT_CONNECT;
        *len = sizeof *in;
        return TELKE_OK;
    }
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    *len = sizeof *in6;
    if (!text)
        return TELKE_OK;
    // A private copy, because the text is cut at the percent sign and the caller's string must
    // stay intact.
    char addr[ENDPOINT_IP_MAX + 16];
    size_t n = strlen(text);
    if (n >= sizeof addr)
        return TELKE_COULDNT_CONNECT;
    memcpy(addr, text, n + 1);
    // For "fe80::1%3" the address becomes "fe80::1" and the scope 3. The scope has to be a plain
    // decimal number that fits 32 bits: "%eth0" and "%3x" are both refused.
    if (char* pct = strchr(addr, '%')) {
        *pct = '\0';
        char const* cursor = pct + 1;
        int64_t scope = 0;
        if (parse_number(&cursor, &scope, UINT32_MAX) != PARSE_OK || *cursor)
            return TELKE_COULDNT_CONNECT;
        in6->sin6_scope_id = static_cast<uint32_t>(scope);
    }
    if (inet_pton(AF_INET6, addr, &in6->sin6_addr) != 1)
        return TELKE_COULDNT_CONNECT;
    return TELKE_OK;
}

// Binds the socket locally as the interface, local address and local port settings ask.
TELKcode bind_local(ConnFilter* cf, Transfer* t, SocketCtx& c)
{
    // STRING_DEVICE may name an interface or a host, so it stands in for whichever of the two
    // specific settings is missing. The code below tells these cases apart by testing iface_set
    // and host_set, not iface and host.
    char const* dev = t->set.str[STRING_DEVICE];
    char const* iface_set = t->set.str[STRING_INTERFACE];
    char const* host_set = t->set.str[STRING_BINDHOST];
    char const* iface = iface_set ? iface_set : dev;
    char const* host = host_set ? host_set : dev;
    uint16_t port = t->set.localport;
    int portnum = t->set.localportrange;
    int family = c.addr.family;
    char msg[128];

    // Nothing was asked for, so the socket stays unbound and the kernel chooses address and port
    // at connect().
    if (!iface && !host && !port)
        return TELKE_OK;
    if (iface && strlen(iface) >= MAX_INTERFACE_NAME)
        return TELKE_BAD_FUNCTION_ARGUMENT;

    char myhost[256] = "";
    char resolved[ENDPOINT_IP_MAX] = "";
    char const* addr_text = nullptr; // numeric text to bind to; none binds the wildcard address
    if (iface || host) {
        // Binding to the device itself is tried first. If that works and no host was given, no
        // address is needed and bind() is skipped. With a host setting the device binding stays in
        // force and the host's address is bound as well. If the option is refused, the interface's
        // address is looked up instead.
        if (iface &&
            setsockopt(c.sock, SOL_SOCKET, SO_BINDTODEVICE, iface, socklen_t(strlen(iface) + 1)) == 0 &&
            !host_set) {
            Telk_infof(t, "socket successfully bound to interface '%s'", iface);
            return TELKE_OK;
        }
        char const* lookup = host_set;
        if (!host_set) {
            unsigned scope = Telk_ipv6_scope(reinterpret_cast<sockaddr const*>(&c.addr.addr));
            IfLookup found =
                Telk_if2ip(family, scope, cf->conn ? cf->conn->scope_id : 0, iface, myhost, sizeof myhost);
            if (found == IfLookup::Found) {
                Telk_infof(t, "Local Interface %s is ip %s using address family %i", iface, myhost, family);
                // An address found for STRING_INTERFACE is bound directly. One found for
                // STRING_DEVICE goes through the resolver as numeric text.
                if (iface_set)
                    addr_text = myhost;
                else
                    lookup = myhost;
            } else if (iface_set) {
                // The setting can only mean an interface, so failing to find it is final.
                // Telk_if2ip restores errno after its cleanup so that this message can use it.
                int err = errno;
                Telk_failf(t, "Couldn't bind to interface '%s' with errno %d: %s", iface, err,
                           os_text(err, msg, sizeof msg));
                return TELKE_INTERFACE_FAILED;
            } else {
                // Not an interface with an address, so the name is tried as a host name.
                lookup = dev;
            }
        }
        if (!addr_text) {
            TELK_TRY(resolve_bind_host(t, lookup, family, resolved));
            addr_text = resolved;
        }
    }

    // With only a local port set, addr_text is still null here and the wildcard address is bound
    // with that port.
    sockaddr_storage sa;
    socklen_t salen = 0;
    TELK_TRY(local_address(addr_text, family, port, &sa, &salen));

    // Leave the port choice to connect when none is asked for, so that many connections from one
    // address do not exhaust the ephemeral ports at bind time.
    int on = 1;
    (void)setsockopt(c.sock, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    // Tries consecutive ports until one can be bound. With port 5000 and a range of 3 it tries
    // 5000, 5001 and 5002; a range of 0 or 1 means a single attempt.
    for (;;) {
        if (bind(c.sock, reinterpret_cast<sockaddr*>(&sa), salen) >= 0) {
            sockaddr_storage bound{};
            socklen_t blen = sizeof bound;
            int bound_port = 0;
            char text[ENDPOINT_IP_MAX];
            // Asks the kernel for the port in use, since the requested one may have been 0.
            if (getsockname(c.sock, reinterpret_cast<sockaddr*>(&bound), &blen) == 0)
                (void)Telk_addr2string(reinterpret_cast<sockaddr*>(&bound), blen, text, &bound_port);
            Telk_infof(t, "Local port: %hu", static_cast<unsigned short>(bound_port));
            if (cf->conn)
                cf->conn->bits.bound = true;
            return TELKE_OK;
        }
        // The second test stops at port 65535, where the increment would wrap around to 0.
        if (--portnum <= 0 || port == UINT16_MAX)
            break;
        Telk_infof(t, "Bind to local port %d failed, trying next", int(port));
        ++port;
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(port);
    }
    // The loop is left right after a failed bind(), so errno still belongs to the last attempt.
    int err = errno;
    c.error = err;
    Telk_failf(t, "bind failed with errno %d: %s", err, os_text(err, msg, sizeof msg));
    return TELKE_INTERFACE_FAILED;
}

// Closes the socket and forgets its number, which makes a second call harmless. An accepted socket
// did not come from the application's open callback, so the close callback is passed over for it.
void close_ctx_socket(ConnFilter* cf, Transfer* t, SocketCtx& c)
{
    close_filter_socket(t, cf->conn, c.sock, !c.accepted);
    c.sock = TELK_SOCKET_BAD;
}

// Opens and prepares the socket of a "TCP", "UDP" or "UNIX" filter.
TELKcode socket_open(ConnFilter* cf, Transfer* t)
{
    // The order of the steps matters: the built-in options are set before the application's option
    // callback, so the callback can override them, and binding comes after it, so options that
    // must precede bind() can be set there. A failing step skips the later ones and ends in the
    // common close at the bottom.
    SocketCtx& c = ctx(cf);
    char msg[128];
    bool is_connected = false;
    bool from_callback = false;
    c.started_at = Telk_now();
    TELKcode rc = open_socket(t, cf->conn, &c.addr, &c.sock, &from_callback);
    if (rc == TELKE_OK) {
        sockaddr const* sa = reinterpret_cast<sockaddr const*>(&c.addr.addr);
        // The text form is made before anything is sent, so that later messages and the endpoint
        // record can name the peer.
        if (!Telk_addr2string(sa, c.addr.addrlen, c.ip.remote_ip, &c.ip.remote_port)) {
            c.error = errno;
            Telk_failf(t, "telk_sa_addr inet_ntop() failed with errno %d: %s", c.error,
                       os_text(c.error, msg, sizeof msg));
            rc = TELKE_FAILED_INIT;
        }
    }
    if (rc == TELKE_OK) {
        Telk_infof(t, c.addr.family == AF_INET6 ? "  Trying [%s]:%d..." : "  Trying %s:%d...", c.ip.remote_ip,
                   c.ip.remote_port);
        // Unix sockets are streams too, but they have no TCP options to set.
        if (is_ip_family(c.addr.family) && c.addr.socktype == SOCK_STREAM) {
            if (t->set.bits1.tcp_nodelay) {
                int on = 1;
                if (setsockopt(c.sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
                    Telk_infof(t, "Could not set TCP_NODELAY: %s", os_text(errno, msg, sizeof msg));
            }
            if (t->set.bits2.tcp_keepalive)
                set_keepalive(t, c.sock);
        }
        if (t->set.fsockopt) {
            int cb;
            {
                // The braces end the scope object as soon as the callback returns, before its
                // answer is looked at.
                MultiCallbackScope scope(t->multi);
                cb = t->set.fsockopt(t->set.sockopt_client, c.sock, TELKSOCKTYPE_IPCXN);
            }
            // The application may hand over a socket it has connected itself. That is only noted
            // here, so binding and the non-blocking step still take place.
            if (cb == TELK_SOCKOPT_ALREADY_CONNECTED)
                is_connected = true;
            else if (cb)
                rc = TELKE_ABORTED_BY_CALLBACK;
        }
    }
    if (rc == TELKE_OK && is_ip_family(c.addr.family)) {
        rc = bind_local(cf, t, c);
        // The bind host has no address of the socket's family. For the caller that is a failed
        // connection to this address, not an unsupported protocol.
        if (rc == TELKE_UNSUPPORTED_PROTOCOL)
            rc = TELKE_COULDNT_CONNECT;
    }
    if (rc == TELKE_OK) {
        // A socket opened here was created with SOCK_NONBLOCK; one from the callback may still
        // block and would stall the connect and transfer code.
        if (from_callback && !set_nonblocking(c.sock)) {
            c.error = errno;
            rc = TELKE_UNSUPPORTED_PROTOCOL;
        } else {
            c.sock_connected = c.addr.socktype != SOCK_DGRAM;
        }
    }
    // Setting cf->connected tells tcp_connect to leave out its own connect().
    if (rc == TELKE_OK && is_connected) {
        update_local_endpoint(cf, t);
        c.connected_at = Telk_now();
        cf->connected = true;
    }
    // If opening itself failed, the socket is TELK_SOCKET_BAD and this does nothing.
    if (rc != TELKE_OK)
        close_ctx_socket(cf, t, c);
    Telk_cf_trace(cf, t, "cf_socket_open() -> %d, fd=%d", int(rc), c.sock);
    return rc;
}

// Reads SO_ERROR: true when the socket is connected (no error, or already connected).
bool verify_connect(SocketCtx& c)
{
    // SO_ERROR gives the outcome of a non-blocking connect, and reading it also clears it, so the
    // value is kept in c.error for the caller. A failing getsockopt() counts as a connect error.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0 || err == EISCONN)
        return true;
    c.error = err;
    return false;
}

// Common end of the three connect slots. The local endpoint is read again here because the kernel
// may have settled it only during the connect or accept.
void set_connected(ConnFilter* cf, Transfer* t, bool* done)
{
    SocketCtx& c = ctx(cf);
    c.connected_at = Telk_now();
    update_local_endpoint(cf, t);
    cf->connected = true;
    *done = true;
}

// ---- Slots

void socket_close(ConnFilter* cf, Transfer* t)
{
    // Resets the filter so that a later connect call opens a new socket. Calling it without an
    // open socket only clears the connected flag.
    SocketCtx& c = ctx(cf);
    if (c.sock != TELK_SOCKET_BAD) {
        Telk_cf_trace(cf, t, "cf_socket_close, fd=%d", c.sock);
        // The connection's slot is cleared only if it holds this very socket, since another one
        // may have been put there. This has to precede the close, which resets c.sock.
        if (cf->conn && cf->conn->sock[cf->sockindex] == c.sock)
            cf->conn->sock[cf->sockindex] = TELK_SOCKET_BAD;
        close_ctx_socket(cf, t, c);
        // remote_addr points into this context and would dangle once the context is destroyed.
        if (c.active && cf->sockindex == FIRSTSOCKET && cf->conn)
            cf->conn->remote_addr = nullptr;
        c.started_at = TimePoint{};
        c.connected_at = TimePoint{};
        c.active = false;
    }
    cf->connected = false;
}

// The socket is closed first, while the context that holds it still exists.
void socket_destroy(ConnFilter* cf, Transfer* t)
{
    socket_close(cf, t);
    Telk_cf_trace(cf, t, "destroy");
    destroy(&ctx(cf));
    cf->ctx = nullptr;
}

// Connect slot for TCP and Unix sockets, called repeatedly without blocking. TELKE_OK with *done
// false means the attempt is still under way. The first call opens the socket and starts
// connect(); later calls find c.sock set and only check progress. An error closes the socket, so a
// further call would start afresh.
TELKcode tcp_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    SocketCtx& c = ctx(cf);
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    TELKcode rc = TELKE_OK;
    bool opened_now = false;
    char msg[128];
    c.error = 0;
    if (c.sock == TELK_SOCKET_BAD) {
        TELK_TRY(socket_open(cf, t));
        // The option callback reported a socket that is already connected.
        if (cf->connected) {
            *done = true;
            return TELKE_OK;
        }
        opened_now = true;
        bool fastopen = cf->conn && cf->conn->bits.tcp_fastopen;
        if (fastopen) {
            // With this option connect() can return before any handshake, and the opening packet
            // leaves with the first data sent. If it cannot be set, an ordinary connect follows.
            int on = 1;
            if (setsockopt(c.sock, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) < 0)
                Telk_infof(t, "Failed to enable TCP Fast Open on fd %d", c.sock);
        }
        int crc = connect(c.sock, reinterpret_cast<sockaddr const*>(&c.addr.addr), c.addr.addrlen);
        // Saved at once, because update_local_endpoint makes system calls that can overwrite
        // errno.
        int err = errno;
        update_local_endpoint(cf, t);
        Telk_cf_trace(cf, t, "local address %s port %d...", c.ip.local_ip, c.ip.local_port);
        if (crc == -1) {
            // The connect goes on in the background; the next call checks for its end.
            if (err == EAGAIN || err == EINPROGRESS)
                return TELKE_OK;
            // c.error stays 0 on this path, so the failure message at the end is not printed on
            // top of this one.
            Telk_infof(t, "Immediate connect fail for %s: %s", c.ip.remote_ip, os_text(err, msg, sizeof msg));
            set_os_errno(t, err);
            rc = TELKE_COULDNT_CONNECT;
        }
    }
    if (rc == TELKE_OK) {
        // A check without waiting. Zero means the socket is neither writable nor in error yet.
        int what = Telk_socket_check(TELK_SOCKET_BAD, TELK_SOCKET_BAD, c.sock, 0);
        if (what == 0) {
            Telk_cf_trace(cf, t, "not connected yet");
            return TELKE_OK;
        }
        bool fastopen = cf->conn && cf->conn->bits.tcp_fastopen;
        // Writable alone does not mean connected, as a refused connect also makes the socket
        // writable. SO_ERROR decides between the two.
        if (what > 0 && ((what & TELK_CSELECT_OUT) || fastopen) && verify_connect(c)) {
            set_connected(cf, t, done);
            Telk_cf_trace(cf, t, "connected");
            return TELKE_OK;
        }
        if (what > 0 && (what & TELK_CSELECT_ERR)) {
            // If verify_connect has already fetched the error, the kernel has cleared it and this
            // read yields 0. The test on err then keeps the value stored before.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err)
                c.error = err;
            rc = TELKE_COULDNT_CONNECT;
        } else if (opened_now) {
            return TELKE_OK;
        } else {
            rc = TELKE_COULDNT_CONNECT;
        }
    }
    if (c.error) {
        // The message below names the local end, which has to be read while the socket is still
        // open.
        update_local_endpoint(cf, t);
        set_os_errno(t, c.error);
        Telk_infof(t, "connect to %s port %u from %s port %d failed: %s", c.ip.remote_ip,
                   unsigned(c.ip.remote_port), c.ip.local_ip, c.ip.local_port,
                   os_text(c.error, msg, sizeof msg));
    }
    close_ctx_socket(cf, t, c);
    return rc;
}

// There is no handshake to wait for, so opening the socket completes the connect and one call is
// enough. An open socket on an unconnected filter does not arise from this function and is
// refused.
TELKcode udp_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    SocketCtx& c = ctx(cf);
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    if (c.sock != TELK_SOCKET_BAD)
        return TELKE_COULDNT_CONNECT;
    TELKcode rc = socket_open(cf, t);
    if (rc != TELKE_OK) {
        Telk_cf_trace(cf, t, "cf_udp_connect(), open failed -> %d", int(rc));
        return rc;
    }
    // TFTP sends to the server's address and then talks to the port the answer comes from, so the
    // socket stays unconnected.
    Telk_cf_trace(cf, t, "cf_udp_connect(), opened socket=%d (unconnected)", c.sock);
    set_connected(cf, t, done);
    return TELKE_OK;
}

// Whether the peer of sock has the address the connection's first socket talks to.
bool from_control_peer(Connection const* conn, telk_socket_t sock)
{
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    char ip[ENDPOINT_IP_MAX];
    int port = 0;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        !Telk_addr2string(reinterpret_cast<sockaddr*>(&peer), plen, ip, &port))
        return false;
    // An IPv4 peer may show as an IPv4-mapped IPv6 address on one side only.
    char const* mine = conn->primary.remote_ip;
    auto plain = [](char const* a) {
        return std::strncmp(a, "::ffff:", 7) == 0 && std::strchr(a, '.') ? a + 7 : a;
    };
    return std::strcmp(plain(ip), plain(mine)) == 0;
}

// Waits for the server to connect to the listening socket, one check per call. TELKE_OK with *done
// false means keep waiting. On success the filter changes from the listening socket to the
// accepted one and from then on works like a connected TCP filter.
TELKcode accept_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    SocketCtx& c = ctx(cf);
    char msg[128];
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    TimePoint now = Telk_now();
    // The time left is the smaller of the accept limit and what remains for the transfer. With no
    // setting, 20000 ms after the start, 40000 ms of the default remain; if the transfer has 5000
    // ms left, 5000 counts. A total_left of 0 puts no limit on the wait, and a negative one ends
    // it.
    int64_t limit = t->set.accepttimeout > 0 ? t->set.accepttimeout : DEFAULT_ACCEPT_TIMEOUT_MS;
    int64_t left = limit - Telk_timediff_ms(now, c.started_at);
    int64_t total_left = Telk_timeleft(t, &now, false);
    if (total_left != 0 && total_left < left)
        left = total_left;
    if (left <= 0) {
        Telk_failf(t, "Accept timeout occurred while waiting server connect");
        return TELKE_FTP_ACCEPT_TIMEOUT;
    }
    Telk_cf_trace(cf, t, "Checking for incoming on fd=%d ip=%s:%d", c.sock, c.ip.local_ip, c.ip.local_port);
    int what = Telk_socket_check(c.sock, TELK_SOCKET_BAD, TELK_SOCKET_BAD, 0);
    Telk_cf_trace(cf, t, "socket_check -> %x", unsigned(what));
    if (what < 0) {
        Telk_failf(t, "Error while waiting for server connect");
        return TELKE_FTP_ACCEPT_FAILED;
    }
    if (what == 0) {
        Telk_cf_trace(cf, t, "nothing heard from the server yet");
        return TELKE_OK;
    }
    Telk_infof(t, "Ready to accept data connection from server");
    sockaddr_storage add{};
    socklen_t size = sizeof add;
    telk_socket_t accepted = TELK_SOCKET_BAD;
    if (getsockname(c.sock, reinterpret_cast<sockaddr*>(&add), &size) == 0) {
        // getsockname() has overwritten size with the length of its result, while accept4() needs
        // the full capacity of the buffer.
        size = sizeof add;
        accepted = accept4(c.sock, reinterpret_cast<sockaddr*>(&add), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (accepted < 0) {
        Telk_failf(t, "Error accept()ing server connect");
        return TELKE_FTP_PORT_FAILED;
    }
    // A direct control connection tells who the server is: a data connection from anywhere else is
    // someone who found the port, and is turned away while the wait goes on.
    if (cf->conn && !cf->conn->bits.proxy && cf->conn->primary.remote_ip[0] &&
        !from_control_peer(cf->conn, accepted)) {
        Telk_infof(t, "Refused a data connection that did not come from the server's address");
        // A plain close() is enough: this socket was not stored in the filter or the connection.
        // The listening socket stays open for the next attempt.
        close(accepted);
        return TELKE_OK;
    }
    Telk_infof(t, "Connection accepted from server");
    c.listening = false;
    c.accepted = true;
    // One data connection is all this filter takes, so the listening socket goes now. It did not
    // come from accept4(), so here the application's close callback may be used, although
    // c.accepted is already true.
    close_filter_socket(t, cf->conn, c.sock, true);
    if (cf->conn && cf->conn->sock[cf->sockindex] == c.sock)
        cf->conn->sock[cf->sockindex] = TELK_SOCKET_BAD;
    c.sock = accepted;
    if (cf->conn)
        cf->conn->sock[cf->sockindex] = accepted;

    // The remote side was unknown until now, so it is read from the accepted socket. A failure is
    // reported but does not undo the accept.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        int err = errno;
        Telk_failf(t, "getpeername() failed with errno %d: %s", err, os_text(err, msg, sizeof msg));
    } else if (!Telk_addr2string(reinterpret_cast<sockaddr*>(&peer), plen, c.ip.remote_ip,
                                 &c.ip.remote_port)) {
        int err = errno;
        Telk_failf(t, "ssrem inet_ntop() failed with errno %d: %s", err, os_text(err, msg, sizeof msg));
    }
    // Set here because the connection's slot already holds the accepted socket; the transfer picks
    // the poll events from now on.
    c.active = true;
    set_connected(cf, t, done);
    Telk_cf_trace(cf, t, "accepted_set(sock=%d, remote=%s port=%d)", c.sock, c.ip.remote_ip,
                  c.ip.remote_port);

    // The application is told through TELKSOCKTYPE_ACCEPT that this socket was accepted, not
    // opened. Any nonzero answer aborts, as there is no "already connected" case here.
    if (t->set.fsockopt) {
        int cb;
        {
            MultiCallbackScope scope(t->multi);
            cb = t->set.fsockopt(t->set.sockopt_client, c.sock, TELKSOCKTYPE_ACCEPT);
        }
        if (cb) {
            *done = false;
            return TELKE_ABORTED_BY_CALLBACK;
        }
    }
    return TELKE_OK;
}

// Finishes in a single call and leaves the socket open for socket_close. Closing a TCP socket with
// unread input makes the kernel send a reset, which can cost the peer data it has not read yet.
TELKcode socket_shutdown(ConnFilter* cf, Transfer* t, bool* done)
{
    SocketCtx& c = ctx(cf);
    if (cf->connected && c.sock != TELK_SOCKET_BAD) {
        Telk_cf_trace(cf, t, "cf_socket_shutdown, fd=%d", c.sock);
        // Reading what the peer still sent keeps the close from turning into a reset.
        if (c.transport == TRANSPORT_TCP && set_nonblocking(c.sock)) {
            char drain[SHUTDOWN_DRAIN];
            (void)!recv(c.sock, drain, sizeof drain, 0);
        }
    }
    *done = true;
    return TELKE_OK;
}

// Host names come from the connection and are null without one; the port is the remote port of
// this socket.
void socket_get_host(ConnFilter* cf, Transfer*, char const** host, char const** display_host, int* port)
{
    *host = cf->conn ? cf->conn->host.name : nullptr;
    *display_host = cf->conn ? cf->conn->host.dispname : nullptr;
    *port = ctx(cf).ip.remote_port;
}

// Picks the event that moves the filter forward: input for an incoming connection while listening,
// output for the end of a connect, and input for a connected socket the connection has not yet
// adopted.
void socket_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    SocketCtx& c = ctx(cf);
    if (c.sock == TELK_SOCKET_BAD)
        return;
    if (c.listening) {
        Telk_pollset_set(t, ps, c.sock, true, false);
        Telk_cf_trace(cf, t, "adjust_pollset, listening, POLLIN fd=%d", c.sock);
    } else if (cf->connected) {
        // Once the connection has taken the socket over, the transfer decides what to wait for.
        if (!c.active) {
            Telk_pollset_change(t, ps, c.sock, POLL_IN, 0);
            Telk_cf_trace(cf, t, "adjust_pollset, !active, POLLIN fd=%d", c.sock);
        }
    } else {
        Telk_pollset_set(t, ps, c.sock, false, true);
        Telk_cf_trace(cf, t, "adjust_pollset, !connected, POLLOUT fd=%d", c.sock);
    }
}

// Tells whether the kernel has input ready, without waiting and without reading it.
bool socket_data_pending(ConnFilter* cf, Transfer const*)
{
    SocketCtx& c = ctx(cf);
    int what = Telk_socket_check(c.sock, TELK_SOCKET_BAD, TELK_SOCKET_BAD, 0);
    return what > 0 && (what & TELK_CSELECT_IN);
}

// Sends once and returns the number of bytes taken, which may be less than len. A negative result
// with TELKE_AGAIN means try later; with TELKE_SEND_ERROR the errno is stored for the transfer.
ssize_t socket_send(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool, TELKcode* err)
{
    SocketCtx& c = ctx(cf);
    *err = TELKE_OK;
    // Protocol code that looks at the connection's socket while this send runs sees this one.
    telk_socket_t saved = TELK_SOCKET_BAD;
    if (cf->conn) {
        saved = cf->conn->sock[cf->sockindex];
        cf->conn->sock[cf->sockindex] = c.sock;
    }
    // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with EPIPE, where
    // SIGPIPE would by default end the process.
    ssize_t n = send(c.sock, buf, len, MSG_NOSIGNAL);
    if (n < 0) {
        // Copied first, since the reporting calls may change errno.
        int e = errno;
        if (e == EINTR || e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK) {
            *err = TELKE_AGAIN;
        } else {
            char msg[128];
            Telk_failf(t, "Send failure: %s", os_text(e, msg, sizeof msg));
            set_os_errno(t, e);
            *err = TELKE_SEND_ERROR;
        }
    }
    Telk_cf_trace(cf, t, "send(len=%zu) -> %d, err=%d", len, int(n), int(*err));
    if (cf->conn)
        cf->conn->sock[cf->sockindex] = saved;
    return n;
}

// Reads once. A result of 0 with TELKE_OK means the peer has closed a stream, so callers must not
// mistake it for TELKE_AGAIN, which comes with a negative result.
ssize_t socket_recv(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err)
{
    SocketCtx& c = ctx(cf);
    *err = TELKE_OK;
    ssize_t n = recv(c.sock, buf, len, 0);
    if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            *err = TELKE_AGAIN;
        } else {
            char msg[128];
            Telk_failf(t, "Recv failure: %s", os_text(e, msg, sizeof msg));
            set_os_errno(t, e);
            *err = TELKE_RECV_ERROR;
        }
    }
    Telk_cf_trace(cf, t, "recv(len=%zu) -> %d, err=%d", len, int(n), int(*err));
    // Records the time of the first data once; socket_query derives the connect reply time from
    // it.
    if (n > 0 && !c.got_first_byte) {
        c.first_byte_at = Telk_now();
        c.got_first_byte = true;
    }
    return n;
}

// Copies the endpoints into the transfer's info, for the first socket only, so a secondary data
// connection does not replace the addresses reported for the main one.
void update_transfer_endpoint(ConnFilter* cf, Transfer* t)
{
    SocketCtx& c = ctx(cf);
    if (!cf->connected || cf->sockindex != FIRSTSOCKET)
        return;
    // Both copies below take the full ENDPOINT_IP_MAX bytes, terminator included, and the
    // assertion guards the primary address buffer.
    static_assert(sizeof t->info.conn_primary_ip >= ENDPOINT_IP_MAX);
    memcpy(t->info.conn_primary_ip, c.ip.remote_ip, ENDPOINT_IP_MAX);
    memcpy(t->info.conn_local_ip, c.ip.local_ip, ENDPOINT_IP_MAX);
    t->info.conn_primary_port = c.ip.remote_port;
    t->info.conn_local_port = c.ip.local_port;
}

// Reacts to connection events and ignores those it has no use for. It returns TELKE_OK in every
// case.
TELKcode socket_control(ConnFilter* cf, Transfer* t, int event, int, void*)
{
    SocketCtx& c = ctx(cf);
    switch (event) {
    case EVENT_CONN_INFO_UPDATE:
        if (Connection* conn = cf->conn) {
            // From here the connection uses this filter's socket, and its endpoint records are
            // copies of c.ip, not references to it.
            conn->sock[cf->sockindex] = c.sock;
            update_local_endpoint(cf, t);
            if (cf->sockindex == SECONDARYSOCKET) {
                conn->secondary = c.ip;
            } else {
                conn->primary = c.ip;
                // A pointer into the context, not a copy; socket_close resets it.
                conn->remote_addr = &c.addr;
                conn->bits.ipv6 = c.addr.family == AF_INET6;
            }
        }
        c.active = true;
        update_transfer_endpoint(cf, t);
        break;
    // A reused connection may serve a new transfer, whose info must be filled in without another
    // connect.
    case EVENT_TRANSFER_SETUP: update_transfer_endpoint(cf, t); break;
    // Drops the number without closing it, so closing the filter later leaves that descriptor
    // alone.
    case EVENT_FORGET_SOCKET: c.sock = TELK_SOCKET_BAD; break;
    default: break;
    }
    return TELKE_OK;
}

// Checks an idle connection without reading from it. *input_pending is written only when there is
// something to read, so the caller must initialise it.
bool socket_is_alive(ConnFilter* cf, Transfer* t, bool* input_pending)
{
    SocketCtx* c = static_cast<SocketCtx*>(cf->ctx);
    if (!c || c->sock == TELK_SOCKET_BAD)
        return false;
    pollfd pfd = {c->sock, POLLIN | POLLPRI, 0};
    int rc = poll(&pfd, 1, 0);
    if (rc < 0) {
        Telk_cf_trace(cf, t, "is_alive: poll error, assume dead");
        return false;
    }
    if (rc == 0) {
        Telk_cf_trace(cf, t, "is_alive: poll timeout, assume alive");
        return true;
    }
    if (pfd.revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL)) {
        Telk_cf_trace(cf, t, "is_alive: err/hup/etc events, assume dead");
        return false;
    }
    // Readable may also mean that the peer has closed its side, which poll() reports as POLLIN.
    // Only a read can tell, hence the pending flag for the caller.
    Telk_cf_trace(cf, t, "is_alive: valid events, looks alive");
    *input_pending = true;
    return true;
}

// Answers queries about the socket and passes the others to the default handler. Depending on the
// query the answer goes to pres1, pres2 or both.
TELKcode socket_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2)
{
    SocketCtx& c = ctx(cf);
    switch (query) {
    case QUERY_CONNECT_REPLY_MS:
        if (c.got_first_byte) {
            // Limited to INT_MAX because the answer is an int; -1 says that nothing has been
            // received yet.
            int64_t ms = Telk_timediff_ms(c.first_byte_at, c.started_at);
            *pres1 = ms > INT_MAX ? INT_MAX : int(ms);
        } else {
            *pres1 = -1;
        }
        return TELKE_OK;
    case QUERY_SOCKET: *pres1 = c.sock; return TELKE_OK;
    case QUERY_TIMER_CONNECT: {
        TimePoint* when = static_cast<TimePoint*>(pres2);
        // A datagram socket counts as connected as soon as it is opened, so the first data
        // received is the better sign of a working peer. Before that, the opening time is
        // reported.
        bool datagram = c.transport == TRANSPORT_UDP || c.transport == TRANSPORT_QUIC;
        *when = datagram && c.got_first_byte ? c.first_byte_at : c.connected_at;
        return TELKE_OK;
    }
    // The caller receives a pointer into the context, valid only as long as the filter exists.
    case QUERY_IP_INFO:
        *pres1 = c.addr.family == AF_INET6;
        *static_cast<EndpointInfo const**>(pres2) = &c.ip;
        return TELKE_OK;
    default: return Telk_cf_def_query(cf, t, query, pres1, pres2);
    }
}

// Null marks a transport without a filter here, QUIC for one; Telk_cf_socket_create turns it into
// an error. The accept filter is missing because it is not chosen by transport.
FilterType const* type_for_transport(int transport)
{
    switch (transport) {
    case TRANSPORT_TCP: return &kTcpFilter;
    case TRANSPORT_UDP: return &kUdpFilter;
    case TRANSPORT_UNIX: return &kUnixFilter;
    default: return nullptr;
    }
}

} // namespace

// The four filter types differ only in name, trace id and connect slot. Designated initialisers
// must follow the order in which FilterType declares its members, so a new slot has to go in at
// the matching place.
#define TELK_SOCKET_FILTER(type_name, trace_id, connect_slot)                                                \
    {                                                                                                        \
        .name = type_name, .flags = FILTER_IP_CONNECT, .trace = trace_id, .destroy = socket_destroy,         \
        .connect = connect_slot, .close = socket_close, .shutdown = socket_shutdown,                         \
        .get_host = socket_get_host, .adjust_pollset = socket_adjust_pollset,                                \
        .data_pending = socket_data_pending, .send = socket_send, .recv = socket_recv,                       \
        .control = socket_control, .is_alive = socket_is_alive, .keep_alive = Telk_cf_def_keep_alive,        \
        .query = socket_query,                                                                               \
    }

constinit FilterType const kTcpFilter = TELK_SOCKET_FILTER("TCP", FILTER_TRACE_TCP, tcp_connect);
constinit FilterType const kUdpFilter = TELK_SOCKET_FILTER("UDP", FILTER_TRACE_UDP, udp_connect);
// Unix sockets share tcp_connect, since a stream connect proceeds in the same way; the TCP and
// bind steps in socket_open are skipped for their family.
constinit FilterType const kUnixFilter = TELK_SOCKET_FILTER("UNIX", FILTER_TRACE_UNIX, tcp_connect);
// Telk_conn_is_tcp_listen recognises a listening filter by the address of this object.
constinit FilterType const kTcpAcceptFilter =
    TELK_SOCKET_FILTER("TCP-ACCEPT", FILTER_TRACE_TCP_ACCEPT, accept_connect);

#undef TELK_SOCKET_FILTER

// Builds a filter for one resolved address. No socket is opened until the connect slot runs, so
// several candidates can be prepared cheaply. On success the filter owns the context, and
// socket_destroy frees it.
TELKcode Telk_cf_socket_create(ConnFilter** pcf, Transfer*, Connection*, AddressEntry const& entry,
                               int transport)
{
    *pcf = nullptr;
    FilterType const* type = type_for_transport(transport);
    if (!type)
        return TELKE_UNSUPPORTED_PROTOCOL;
    if (entry.addrlen > sizeof(sockaddr_storage))
        return TELKE_TOO_LARGE;
    SocketCtx* c = create<SocketCtx>();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    c->transport = transport;
    c->sock = TELK_SOCKET_BAD;
    (void)fill_address(&c->addr, entry, transport);
    TELKcode rc = Telk_cf_create(pcf, type, c);
    // The filter was not created, so nothing else will free the context.
    if (rc != TELKE_OK)
        destroy(c);
    return rc;
}

// Replaces the filters at sockindex with one that waits on an already listening socket. On success
// the filter owns that socket; on failure it still belongs to the caller.
TELKcode Telk_conn_tcp_listen_set(Transfer* t, Connection* conn, int sockindex, telk_socket_t sock)
{
    SocketCtx* c = create<SocketCtx>();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    ConnFilter* cf = nullptr;
    TELKcode rc = Telk_cf_create(&cf, &kTcpAcceptFilter, c);
    if (rc != TELKE_OK) {
        destroy(c);
        return rc;
    }
    // Comes after both allocations, so running out of memory leaves the existing filters in place.
    Telk_conn_cf_discard_all(t, conn, sockindex);
    c->transport = conn->transport;
    c->sock = sock;
    c->listening = true;
    Telk_conn_cf_add(t, conn, sockindex, cf);
    // The accept timeout runs from this moment.
    c->started_at = Telk_now();
    conn->sock[sockindex] = sock;
    update_local_endpoint(cf, t);
    Telk_cf_trace(cf, t, "set filter for listen socket fd=%d ip=%s:%d", sock, c->ip.local_ip,
                  c->ip.local_port);
    return TELKE_OK;
}

// Walks the whole filter chain, as other filters may sit on top of the accept filter. It stays
// true after a connection was accepted, because the filter keeps its type.
bool Telk_conn_is_tcp_listen(Transfer const* t, int sockindex)
{
    for (ConnFilter const* cf = t->conn ? t->conn->cfilter[sockindex] : nullptr; cf; cf = cf->next) {
        if (cf->type == &kTcpAcceptFilter)
            return true;
    }
    return false;
}

// Opens a socket without a filter, for callers that manage it themselves and must close it, for
// instance with Telk_socket_close. addr may be null when the caller has no need of the filled-in
// address.
TELKcode Telk_socket_open(Transfer* t, AddressEntry const& entry, SocketAddress* addr, int transport,
                          telk_socket_t* sock)
{
    *sock = TELK_SOCKET_BAD;
    SocketAddress local;
    SocketAddress* target = addr ? addr : &local;
    TELK_TRY(fill_address(target, entry, transport));
    bool from_callback = false;
    return open_socket(t, t->conn, target, sock, &from_callback);
}

// Closes a socket directly, without the application's close callback. Without a connection the
// multi handle is not told.
void Telk_socket_close(Transfer* t, Connection* conn, telk_socket_t sock)
{
    if (sock == TELK_SOCKET_BAD)
        return;
    // An application watching the socket lets go of it before its number can be handed out again.
    if (conn)
        Telk_multi_will_close(t, sock);
    close(sock);
}

// Writes the address as text and the port in host byte order. The buffer must hold ENDPOINT_IP_MAX
// bytes. On false the text is empty, the port 0 and errno set, so callers can report it straight
// away.
bool Telk_addr2string(struct sockaddr const* sa, size_t salen, char* text, int* port)
{
    text[0] = '\0';
    *port = 0;
    switch (sa->sa_family) {
    case AF_INET: {
        auto const* in = reinterpret_cast<sockaddr_in const*>(sa);
        if (inet_ntop(AF_INET, &in->sin_addr, text, ENDPOINT_IP_MAX)) {
            *port = ntohs(in->sin_port);
            return true;
        }
        break;
    }
    case AF_INET6: {
        auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(sa);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, ENDPOINT_IP_MAX)) {
            *port = ntohs(in6->sin6_port);
            return true;
        }
        break;
    }
    case AF_UNIX:
        // Two bytes of family plus at least one of path. An unnamed Unix socket is shorter and
        // yields an empty text, which is still a success.
        if (salen >= 3) {
            auto const* un = reinterpret_cast<sockaddr_un const*>(sa);
            // The path need not be terminated, so the search is bounded by what salen covers and
            // by the array. For "/run/a" with its terminator salen is 9, room 7 and n 6. A name
            // that starts with a zero byte gives an empty text, and an overlong path is cut.
            size_t room = salen - offsetof(sockaddr_un, sun_path);
            if (room > sizeof un->sun_path)
                room = sizeof un->sun_path;
            size_t n = strnlen(un->sun_path, room);
            if (n > MAX_UNIX_PATH_TEXT)
                n = MAX_UNIX_PATH_TEXT;
            memcpy(text, un->sun_path, n);
            text[n] = '\0';
        }
        return true;
    default: break;
    }
    text[0] = '\0';
    *port = 0;
    // Also reached when inet_ntop() failed, so the same errno is reported for both cases.
    errno = EAFNOSUPPORT;
    return false;
}

// Finds the IPv4 address of a network interface. Other families give NotFound, as do a null or
// overlong name and an interface without an IPv4 address. The two scope arguments are not used.
IfLookup Telk_if2ip(int family, unsigned, unsigned, char const* interface, char* buf, size_t size)
{
    if (family != AF_INET || !interface)
        return IfLookup::NotFound;
    size_t len = strlen(interface);
    if (len > MAX_IFNAME)
        return IfLookup::NotFound;
    // The ioctl needs some socket to work on; this one is never connected.
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return IfLookup::NotFound;
    ifreq req{};
    // The length check above makes this at most 16 bytes with the terminator, which is the size of
    // ifr_name.
    memcpy(req.ifr_name, interface, len + 1);
    req.ifr_addr.sa_family = AF_INET;
    IfLookup result = IfLookup::NotFound;
    if (ioctl(sock, SIOCGIFADDR, &req) == 0) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(&req.ifr_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, socklen_t(size)))
            result = IfLookup::Found;
    }
    // close() may change errno, and bind_local prints the one left by the ioctl.
    int saved = errno;
    close(sock);
    errno = saved;
    return result;
}

// Sorts an IPv6 address into a scope class by its leading bits; other families and ordinary global
// addresses give 0.
unsigned Telk_ipv6_scope(struct sockaddr const* sa)
{
    if (sa->sa_family != AF_INET6)
        return 0;
    unsigned char const* b = reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr.s6_addr;
    // Unique local addresses, fc00::/7.
    if (b[0] == 0xfc || b[0] == 0xfd)
        return 3;
    // Link-local addresses, fe80::/10. The mask keeps the top two bits of the second byte: for
    // febf::1, 0xbf & 0xc0 is 0x80 and matches, while for fec0::1 the result is 0xc0 and falls to
    // the site-local test below.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return 1;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        return 2;
    // The loopback address ::1 has no prefix of its own, so all 16 bytes are compared.
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(b, loopback, sizeof loopback) == 0)
        return 4;
    return 0;
}

} // namespace telk
