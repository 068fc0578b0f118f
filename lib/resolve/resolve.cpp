#include "resolve/resolve.h"

#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "resolve/doh.h"
#include "util/strcase.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telk {

namespace {

// The address text buffers of the resolve information lines.
constexpr size_t RESOLVE_INFO_MAX = 1024;

bool ends_with_nocase(char const* text, size_t len, char const* suffix)
{
    size_t n = strlen(suffix);
    // The length test comes first because text + len - n would otherwise point before the start of
    // a short name.
    return len >= n && ascii_nequal_nocase(text + len - n, suffix, n);
}

// RFC 7686: names under .onion must not reach the DNS.
bool is_onion(char const* name)
{
    size_t len = strlen(name);
    // The bare ".onion" has 6 characters and is not matched, while "a.onion" has 7 and is.
    return len > 6 && (ends_with_nocase(name, len, ".onion") || ends_with_nocase(name, len, ".onion."));
}

// RFC 6761 section 6.3: "localhost" and the names below it are the loopback host.
bool is_localhost(char const* name)
{
    size_t len = strlen(name);
    // The suffixes begin with a dot, so "api.localhost" matches and "notlocalhost" does not.
    return ascii_equal_nocase(name, "localhost") || ascii_equal_nocase(name, "localhost.") ||
           ends_with_nocase(name, len, ".localhost") || ends_with_nocase(name, len, ".localhost.");
}

// ::1 then 127.0.0.1, both for port, with the TCP protocol; 127.0.0.1 alone when ::1 cannot be had.
AddressList* localhost_list(char const* name, int port)
{
    struct in_addr v4;
    v4.s_addr = htonl(INADDR_LOOPBACK);
    // The IPv4 address is the required one, so it is made first and its failure ends the call. The
    // IPv6 address is then put in front of it.
    AddressList* list = Telk_ip2addr(AF_INET, &v4, name, port);
    if (!list)
        return nullptr;
    list->protocol = IPPROTO_TCP;
    AddressList* v6 = Telk_ip2addr(AF_INET6, &in6addr_loopback, name, port);
    if (v6) {
        v6->protocol = IPPROTO_TCP;
        v6->next = list;
        list = v6;
    }
    return list;
}

// Appends text to a joined address list; false when it no longer fits.
bool join_address(char* buffer, size_t* used, char const* text)
{
    size_t sep = *used ? 2 : 0;
    size_t len = strlen(text);
    // The terminating zero counts for the fit but not in *used. After "::1" (3 used), adding
    // "fe80::1" needs 3 + 2 + 7 + 1 = 13 bytes and leaves *used at 12.
    if (*used + sep + len + 1 > RESOLVE_INFO_MAX)
        return false;
    if (sep)
        memcpy(buffer + *used, ", ", 2);
    memcpy(buffer + *used + sep, text, len + 1);
    *used += sep + len;
    return true;
}

void show_resolve_info(Transfer* t, DnsEntry const* dns)
{
    if (!Telk_info_enabled(t) || !dns->hostname[0] || Telk_host_is_ipnum(dns->hostname))
        return;
    Telk_infof(t, "Host %s:%d was resolved.", dns->hostname, dns->port);
    char v6[RESOLVE_INFO_MAX] = "";
    char v4[RESOLVE_INFO_MAX] = "";
    size_t v6_used = 0, v4_used = 0;
    for (AddressList const* a = dns->addr; a; a = a->next) {
        if (a->family != AF_INET && a->family != AF_INET6)
            continue;
        char text[INET6_ADDRSTRLEN];
        Telk_printable_address(a, text, sizeof text);
        bool fits =
            a->family == AF_INET6 ? join_address(v6, &v6_used, text) : join_address(v4, &v4_used, text);
        if (!fits) {
            Telk_infof(t, "too many IP, cannot show");
            return;
        }
    }
    Telk_infof(t, "IPv6: %s", v6_used ? v6 : "(none)");
    Telk_infof(t, "IPv4: %s", v4_used ? v4 : "(none)");
}

// Once the address is known, the connection's filter chain is set up and connecting starts; a failed
// setup detaches the transfer and closes the connection.
TELKcode connection_setup_continue(Transfer* t, bool* protocol_done)
{
    TELKcode rc = Telk_setup_conn(t, protocol_done);
    if (rc != TELKE_OK && t->conn) {
        // Copied before detaching, so that the disconnect does not depend on what t->conn holds
        // afterwards.
        Connection* conn = t->conn;
        Telk_detach_connection(t);
        Telk_cpool_disconnect(t, conn, true);
    }
    return rc;
}

} // namespace

uint8_t Telk_resolve_ip_version(Transfer const* t)
{
    // While resolving for a connection, its own setting wins over the transfer's. The cache
    // applies the same answer when it checks an entry's family.
    return t->dns.conn ? t->dns.conn->ip_version : t->set.ipver;
}

bool Telk_ipv6works(Transfer* t)
{
    // The result is remembered in the multi handle, so its transfers probe once; without one, each
    // call probes again.
    MultiHandle* m = t ? t->multi : nullptr;
    if (m && m->ipv6_works != IPV6_NOT_TESTED)
        return m->ipv6_works == IPV6_YES;
    // Only creates a datagram socket and sends nothing, so it shows that the system supports IPv6,
    // not that an IPv6 host can be reached.
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool works = fd >= 0;
    if (works)
        close(fd);
    if (m)
        m->ipv6_works = works ? IPV6_YES : IPV6_NO;
    return works;
}

ResolveResult Telk_resolv(Transfer* t, char const* hostname, int port, bool allow_doh, DnsEntry** entry)
{
    *entry = nullptr;
    if (is_onion(hostname)) {
        Telk_failf(t, "Not resolving .onion address (RFC 7686)");
        return ResolveResult::Error;
    }
    if (t->dns.conn)
        t->dns.conn->doh = false;

    Telk_dns_lock(t);
    DnsEntry* dns = Telk_dnscache_fetch(t, hostname, port);
    if (dns) {
        Telk_infof(t, "Hostname %s was found in DNS cache", hostname);
        ++dns->refcount;
    }
    Telk_dns_unlock(t);
    if (dns) {
        *entry = dns;
        return ResolveResult::Resolved;
    }

    if (t->set.resolver_start) {
        int st;
        {
            MultiCallbackScope scope(t->multi);
            st = t->set.resolver_start(nullptr, nullptr, t->set.resolver_start_client);
        }
        if (st)
            return ResolveResult::Error;
    }

    AddressList* addr = nullptr;
    if (Telk_host_is_ipnum(hostname)) {
        addr = Telk_str2addr(hostname, port);
    } else {
        if (Telk_resolve_ip_version(t) == TELK_IPRESOLVE_V6 && !Telk_ipv6works(t))
            return ResolveResult::Error;
        bool waiting = false;
        if (is_localhost(hostname)) {
            addr = localhost_list(hostname, port);
            if (!addr)
                return ResolveResult::OutOfMemory;
        } else if (allow_doh && t->set.str[STRING_DOH_URL]) {
            addr = Telk_doh_start(t, hostname, port, &waiting);
            if (waiting && t->dns.conn)
                t->dns.conn->doh = true;
        } else {
            addr = Telk_resolver_getaddrinfo(t, hostname, port, &waiting);
        }
        if (!addr) {
            if (!waiting)
                return ResolveResult::Error;
            if (TELKcode rc = Telk_resolv_check(t, &dns); rc != TELKE_OK)
                return rc == TELKE_OUT_OF_MEMORY ? ResolveResult::OutOfMemory : ResolveResult::Error;
            if (!dns)
                return ResolveResult::Pending;
            *entry = dns;
            t->dns.async.dns = nullptr; // the caller holds the reference now
            return ResolveResult::Resolved;
        }
    }
    // A numeric answer is made here: only memory can be missing for it, and for its cache entry.
    if (!addr)
        return ResolveResult::OutOfMemory;

    Telk_dns_lock(t);
    dns = Telk_cache_addr(t, addr, hostname, 0, port, false);
    Telk_dns_unlock(t);
    if (!dns)
        return ResolveResult::OutOfMemory;
    show_resolve_info(t, dns);
    *entry = dns;
    return ResolveResult::Resolved;
}

ResolveResult Telk_resolv_timeout(Transfer* t, char const* hostname, int port, DnsEntry** entry,
                                  int64_t timeout_ms)
{
    *entry = nullptr;
    // A negative value means the time had run out before the call, so not even the cache is asked.
    if (timeout_ms < 0)
        return ResolveResult::TimedOut;
    return Telk_resolv(t, hostname, port, true, entry);
}

TELKcode Telk_resolv_check(Transfer* t, DnsEntry** entry)
{
    TELKcode rc = t->dns.conn && t->dns.conn->doh ? Telk_doh_is_resolved(t, entry)
                                                  : Telk_resolver_is_resolved(t, entry);
    if (*entry)
        show_resolve_info(t, *entry);
    return rc;
}

int Telk_resolv_getsock(Transfer* t, int* socks)
{
    if (t->dns.conn && t->dns.conn->doh)
        return 0; // the DoH probes are polled as transfers of their own
    return Telk_resolver_getsock(t, socks);
}

TELKcode Telk_once_resolved(Transfer* t, bool* protocol_done)
{
    *protocol_done = false;
    ConnResolve* conn = t->dns.conn;
    if (!conn)
        return TELKE_FAILED_INIT;
    // A connection that already has an entry gives that reference back first, or it would never be
    // released.
    if (conn->dns_entry)
        Telk_resolv_unlink(t, &conn->dns_entry);
    // The reference moves from the transfer to the connection with the count unchanged; clearing
    // the source keeps it from being released twice.
    conn->dns_entry = t->dns.async.dns;
    t->dns.async.dns = nullptr;
    return connection_setup_continue(t, protocol_done);
}

TELKcode Telk_resolver_error(Transfer* t)
{
    // Decides both the word in the message and the error code, so a failed proxy lookup can be
    // told from a failed host lookup.
    bool proxy = t->dns.conn && t->dns.conn->http_proxy;
    char const* host = Telk_resolver_hostname(t);
    Telk_failf(t, "Could not resolve %s: %s", proxy ? "proxy" : "host", host ? host : "");
    return proxy ? TELKE_COULDNT_RESOLVE_PROXY : TELKE_COULDNT_RESOLVE_HOST;
}

TELKcode Telk_addrinfo_callback(Transfer* t, int status, AddressList* addresses)
{
    DnsEntry* dns = nullptr;
    TELKcode rc = TELKE_OK;
    if (status == 0) {
        if (addresses) {
            char const* host = Telk_resolver_hostname(t);
            Telk_dns_lock(t);
            // The cache call owns the addresses from here on, and the reference it returns for the
            // caller is the one parked in async.dns.
            dns = Telk_cache_addr(t, addresses, host ? host : "", 0, t->dns.async.port, false);
            Telk_dns_unlock(t);
            if (!dns)
                rc = TELKE_OUT_OF_MEMORY;
        } else {
            rc = TELKE_OUT_OF_MEMORY;
        }
    } else {
        // A failed lookup still returns TELKE_OK here; it shows as async_done set with a null
        // async.dns.
        Telk_freeaddrinfo(addresses);
    }
    t->dns.async.dns = dns;
    // Set on success and failure alike, because the lookup is over either way.
    t->dns.async.async_done = true;
    return rc;
}

} // namespace telk
