// Socket filters: the bottom of every filter chain, one operating-system socket each.
//
// "TCP", "UDP" and "UNIX" open a non-blocking socket for one resolved address, set its options, bind
// it locally when asked to, connect it and move bytes with plain send and receive calls.
// "TCP-ACCEPT" holds a listening socket (active FTP) and replaces it with the accepted one.
#pragma once

#include "conn/cfilters.h"
#include "resolve/addrinfo.h"

#include <cstddef>
#include <sys/socket.h>
#include <telk/telk.h>

namespace telk {

// The address a socket is opened for. The same record is handed to the application's open-socket
// callback, which may change it.
struct SocketAddress : telk_sockaddr {};

// One resolved address, as an address list entry carries it. socktype and protocol of the socket
// follow the transport (stream for TCP and Unix, datagram for UDP), whatever the entry says.
struct AddressEntry {
    int family;
    int socktype;
    int protocol;
    size_t addrlen;
    struct sockaddr const* addr;
};

// The view of an address list entry.
inline AddressEntry Telk_address_entry(AddressList const* ai)
{
    return {ai->family, ai->socktype, ai->protocol, ai->addrlen, ai->addr};
}

extern constinit FilterType const kTcpFilter;       // "TCP"
extern constinit FilterType const kUdpFilter;       // "UDP"
extern constinit FilterType const kUnixFilter;      // "UNIX"
extern constinit FilterType const kTcpAcceptFilter; // "TCP-ACCEPT"

// A new socket filter for the transport (TRANSPORT_TCP, _UDP or _UNIX) that connects to entry.
// TELKE_OUT_OF_MEMORY, TELKE_TOO_LARGE for an address longer than a socket address record,
// TELKE_UNSUPPORTED_PROTOCOL for a transport without a socket filter.
[[nodiscard]] TELKcode Telk_cf_socket_create(ConnFilter** pcf, Transfer* t, Connection* conn,
                                             AddressEntry const& entry, int transport);

// Replaces the chain sockindex of conn with one "TCP-ACCEPT" filter holding the listening socket
// sock. On failure (TELKE_OUT_OF_MEMORY) the chain is unchanged and sock stays the caller's.
[[nodiscard]] TELKcode Telk_conn_tcp_listen_set(Transfer* t, Connection* conn, int sockindex,
                                                telk_socket_t sock);
// Whether the chain sockindex of t's connection holds a "TCP-ACCEPT" filter.
bool Telk_conn_is_tcp_listen(Transfer const* t, int sockindex);

// Fills a SocketAddress for entry (in *addr, or a local one when null) and opens a socket for it, as
// the filters do (the open-socket callback when set). TELKE_COULDNT_CONNECT when no socket could be
// made, TELKE_TOO_LARGE for an address too long.
[[nodiscard]] TELKcode Telk_socket_open(Transfer* t, AddressEntry const& entry, SocketAddress* addr,
                                        int transport, telk_socket_t* sock);
// Closes a socket the library opened itself, never through the close-socket callback.
void Telk_socket_close(Transfer* t, Connection* conn, telk_socket_t sock);

// Numeric text (ENDPOINT_IP_MAX bytes of room) and host-order port of a socket address. A Unix address
// gives its path (cut to 45 characters; empty for a length below 3) and port 0. Any other family, or a
// failed conversion: empty text, port 0, errno EAFNOSUPPORT, false.
bool Telk_addr2string(struct sockaddr const* sa, size_t salen, char* text, int* port);

enum class IfLookup { NotFound, Found };
// The IPv4 address of a local interface as numeric text; only IPv4 is supported.
IfLookup Telk_if2ip(int family, unsigned scope, unsigned scope_id, char const* interface, char* buf,
                    size_t size);

// Scope of a destination address: 0 global, 1 link local, 2 site local, 3 unique local, 4 node local.
unsigned Telk_ipv6_scope(struct sockaddr const* sa);

} // namespace telk
