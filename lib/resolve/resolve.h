// Name resolution: the single entry point that turns a host name and port into a DnsEntry.
//
// Numeric addresses and "localhost" names are answered at once, cached answers are taken from the DNS
// cache, and other names go to the threaded resolver (asyn.h), whose answer is added to the cache on
// the transfer's thread.
#pragma once

#include "resolve/asyn.h"
#include "resolve/dnscache.h"
#include "util/forward.h"

#include <cstdint>
#include <telk/telk.h>

namespace telk {

class HashTable;

enum class ResolveResult : int {
    Resolved = 0,
    Pending = 1,
    Error = -1,
    TimedOut = -2,
    OutOfMemory = -3, // the answer was there but could not be kept
};

// IPv6 support of the system, remembered by the multi handle.
enum Ipv6Works : uint8_t { IPV6_NOT_TESTED = 0, IPV6_NO = 1, IPV6_YES = 2 };

// The connection's share of name resolution. The connection record embeds one and points the
// transfer's `dns.conn` at it while the transfer uses the connection; without one the transfer's own
// TELKOPT_IPRESOLVE applies and the host counts as reached directly.
struct ConnResolve {
    uint8_t ip_version;  // TELK_IPRESOLVE_WHATEVER, _V4 or _V6
    bool doh;            // the current lookup runs over DNS-over-HTTPS
    bool http_proxy;     // the connection goes through an HTTP proxy: failures name the proxy
    bool udp;            // datagram transport (lookups ask for datagram sockets)
    bool close;          // marked for closing after a failed wait
    DnsEntry* dns_entry; // the entry the connection connects to, with a reference
};

enum class DnsCacheKind : uint8_t { None = 0, Multi = 1, Share = 2 };

// The transfer's name resolution group.
struct TransferDns {
    HashTable* hostcache; // the cache in use, borrowed from the multi or share handle
    DnsCacheKind hostcache_kind;
    bool wildcard_resolve; // a TELKOPT_RESOLVE entry for host "*" was loaded
    ConnResolve* conn;     // borrowed from the attached connection, or null
    ResolverState async;
};

[[nodiscard]] ResolveResult Telk_resolv(Transfer* t, char const* hostname, int port, bool allow_doh,
                                        DnsEntry** entry);
[[nodiscard]] ResolveResult Telk_resolv_timeout(Transfer* t, char const* hostname, int port, DnsEntry** entry,
                                                int64_t timeout_ms);
// Whether the pending lookup finished: *entry set (and the information lines written) when it did.
[[nodiscard]] TELKcode Telk_resolv_check(Transfer* t, DnsEntry** entry);
int Telk_resolv_getsock(Transfer* t, int* socks);
// Moves the finished lookup's entry to the connection.
[[nodiscard]] TELKcode Telk_once_resolved(Transfer* t, bool* protocol_done);
// "Could not resolve %s: %s"; TELKE_COULDNT_RESOLVE_PROXY through an HTTP proxy, else _HOST.
[[nodiscard]] TELKcode Telk_resolver_error(Transfer* t);
// Completion of an asynchronous lookup; takes ownership of addresses.
[[nodiscard]] TELKcode Telk_addrinfo_callback(Transfer* t, int status, AddressList* addresses);
bool Telk_ipv6works(Transfer* t);

// The IP-version preference in force for t's lookups.
uint8_t Telk_resolve_ip_version(Transfer const* t);

} // namespace telk
