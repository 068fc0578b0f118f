// Connection reuse: which pooled connection may carry a transfer instead of the one it would create.
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <cstring>

namespace telk {

namespace {

// Finds a pooled connection that can stand in for the one a transfer is about to create, described
// by the needle. Telk_find_reusable fills this record with what the transfer wants and hands it to
// the pool search together with two callbacks. match_conn judges a candidate, noting in the record
// a usable connection or why one was passed over. search_result then attaches the chosen
// connection or settles whether waiting is worthwhile. A candidate can be recorded in found
// although match_conn returned false, so found and not the return value decides the outcome.
struct ReuseSearch {
    Connection* found;
    Transfer* t;
    Connection* needle;
    bool may_multiplex;
    bool want_ntlm_http;
    bool want_proxy_ntlm_http;
    bool wait_pipe;
    bool force_reuse;
    bool seen_pending_conn;
    bool seen_single_use_conn;
    bool seen_multiplex_conn;
};

// Secrets compare without stopping at the first difference; two absent values are equal.
bool secret_equal(char const* a, char const* b)
{
    // An absent value equals only another absent one; absent and empty count as different.
    if (!a || !b)
        return a == b;
    return timing_safe_differs(a, b) == 0;
}

// Compares the proxy endpoint only. Proxy credentials are left to the caller, which checks them
// where they belong to the connection.
bool proxy_equal(ProxyInfo const& a, ProxyInfo const& b)
{
    return a.proxytype == b.proxytype && a.port == b.port && ascii_equal_nocase(a.host.name, b.host.name);
}

bool credentials_equal(Connection const* a, Connection const* b)
{
    return secret_equal(a->user, b->user) && secret_equal(a->passwd, b->passwd) &&
           secret_equal(a->sasl_authzid, b->sasl_authzid) && secret_equal(a->oauth_bearer, b->oauth_bearer);
}

bool http_version_ok(Transfer* t, Connection* conn)
{
    int v = Telk_conn_http_version(t, conn);
    // HTTP/2 and HTTP/3 are not built in: only HTTP/1.x connections carry HTTP transfers.
    return v != 20 && v != 30;
}

// A request through an HTTP proxy that is not tunnelled: the connection is the proxy's, whatever
// origin the request names.
bool plain_proxy(Connection const* needle)
{
    return needle->bits.httpproxy && !needle->bits.tunnel_proxy && !(needle->handler->flags & PROTO_FLAG_SSL);
}

// The concerns a pooled connection must agree on with the one the transfer would make. Each is one
// function, so a subsystem adds its comparison in one place.

// Local binding: the IP version asked for, the interface and the local port range.
bool local_binding_matches(Transfer const* t, Connection const* needle, Connection const* conn)
{
    if (t->set.ipver && t->set.ipver != conn->dns.ip_version)
        return false;
    if (needle->localdev || needle->localport) {
        if (needle->localport != conn->localport || needle->localportrange != conn->localportrange ||
            (needle->localdev && !safe_str_equal(needle->localdev, conn->localdev)))
            return false;
    }
    return true;
}

// The proxy chain: the same HAProxy header, the same kinds of proxy, the same SOCKS proxy with the same
// login, the same HTTP proxy used the same way.
bool proxy_chain_matches(Connection const* needle, Connection const* conn)
{
    if (needle->bits.haproxy != conn->bits.haproxy ||
        !safe_str_equal(needle->haproxy_client_ip, conn->haproxy_client_ip))
        return false;
    if (needle->bits.httpproxy != conn->bits.httpproxy || needle->bits.socksproxy != conn->bits.socksproxy)
        return false;
    if (needle->bits.socksproxy && (!proxy_equal(needle->socks_proxy, conn->socks_proxy) ||
                                    !secret_equal(needle->socks_proxy.user, conn->socks_proxy.user) ||
                                    !secret_equal(needle->socks_proxy.passwd, conn->socks_proxy.passwd)))
        return false;
    return !needle->bits.httpproxy || (needle->bits.tunnel_proxy == conn->bits.tunnel_proxy &&
                                       proxy_equal(needle->http_proxy, conn->http_proxy));
}

// The destination: connect-to rules applied alike, the same Unix socket, TLS where the scheme wants
// it (or a connection of the scheme's family upgraded inside its protocol), and unless the connection
// is a plain proxy's, the same scheme, connect-to target, host and port.
bool destination_matches(Connection const* needle, Connection const* conn)
{
    if (needle->bits.conn_to_host != conn->bits.conn_to_host ||
        needle->bits.conn_to_port != conn->bits.conn_to_port)
        return false;
    if (needle->unix_domain_socket || conn->unix_domain_socket) {
        if (!safe_str_equal(needle->unix_domain_socket, conn->unix_domain_socket) ||
            needle->bits.abstract_unix_socket != conn->bits.abstract_unix_socket)
            return false;
    }
    bool conn_ssl = Telk_conn_is_ssl(conn, FIRSTSOCKET);
    if (needle->handler->flags & PROTO_FLAG_SSL) {
        if (!conn_ssl)
            return false;
    } else if (conn_ssl && conn->handler->family != needle->handler->protocol) {
        return false;
    }
    if (plain_proxy(needle))
        return true;
    if (!ascii_equal_nocase(needle->handler->scheme, conn->handler->scheme) &&
        (conn->handler->family != needle->handler->protocol || !conn_ssl))
        return false;
    if (needle->bits.conn_to_host && !ascii_equal_nocase(needle->conn_to_host.name, conn->conn_to_host.name))
        return false;
    if (needle->bits.conn_to_port && needle->conn_to_port != conn->conn_to_port)
        return false;
    return ascii_equal_nocase(needle->host.name, conn->host.name) && needle->remote_port == conn->remote_port;
}

// The TLS configuration of an HTTPS proxy and of an origin spoken to over TLS from the start. The
// configurations themselves are compared by the TLS layer (Telk_conn_tls_config_match): its
// comparison of the TLS settings goes there.
bool tls_config_matches(Connection const* needle, Connection const* conn)
{
    if (needle->bits.httpproxy && Telk_proxy_is_https(needle->http_proxy.proxytype) &&
        !Telk_conn_tls_config_match(needle, conn, true))
        return false;
    return !(needle->handler->flags & PROTO_FLAG_SSL) || Telk_conn_tls_config_match(needle, conn, false);
}

// The login: a protocol whose credentials belong to the connection needs the same ones.
bool credentials_match(Connection const* needle, Connection const* conn)
{
    return (needle->handler->flags & PROTO_FLAG_CREDSPERREQUEST) || credentials_equal(needle, conn);
}

// What a protocol adds of its own: HTTP needs a connection of a version this build speaks. SSH key
// files and the FTP account settings join here with their protocols.
bool protocol_extras_match(Transfer* t, Connection const* needle, Connection* conn)
{
    if ((needle->handler->protocol & PROTO_FAMILY_HTTP) && !http_version_ok(t, conn))
        return false;
    // The protocol may hold settings the connection was set up under (an SSH host key checked
    // against one transfer's trust settings) that another transfer must share to take it over.
    ProtocolHandler const* h = conn->handler;
    return !h->check_connection || !(h->check_connection(t, conn, CONNCHECK_REUSE) & CONNRESULT_REFUSE);
}

// Whether conn is free to take at all: not in use by another transfer (without multiplexing), not
// closing or reserved, bound alike, and connected. Notes what it saw for the search's result.
bool available(ReuseSearch* s, Transfer* t, Connection* conn, Connection const* needle)
{
    // A connection in use belongs to its transfer, in a shared pool perhaps one on another thread:
    // without multiplexing there is nothing to gain from it, and its other fields are not read here.
    if (conn->xfers_attached && !s->may_multiplex) {
        s->seen_single_use_conn = true;
        return false;
    }
    if (conn->connect_only || conn->bits.close)
        return false;
    if (!local_binding_matches(t, needle, conn))
        return false;
    if (!Telk_conn_is_connected(conn, FIRSTSOCKET)) {
        if (s->may_multiplex) {
            s->seen_pending_conn = true;
            Telk_infof(t, "Connection #%lld is not open enough, cannot reuse",
                       static_cast<long long>(conn->connection_id));
        }
        return false;
    }
    if (conn->xfers_attached) {
        if (!Telk_conn_is_multiplex(conn, FIRSTSOCKET)) {
            s->seen_single_use_conn = true;
            return false;
        }
        s->seen_multiplex_conn = true;
        if (!s->may_multiplex)
            return false;
    }
    return true;
}

// An NTLM exchange binds its credentials to the connection: with NTLM wanted, a connection of the
// same user (one in the middle of the handshake first); without it, none that started one.
enum class NtlmVerdict : uint8_t { Undecided, Skip, Take };
NtlmVerdict ntlm_verdict(ReuseSearch* s, Connection const* needle, Connection* conn)
{
    // A handshake half-way belongs to the transfer that began it: its next message must go out on
    // this connection.
    if (!Telk_conn_ntlm_free_for(conn, s->t))
        return NtlmVerdict::Skip;
    if (s->want_ntlm_http) {
        if (!secret_equal(needle->user, conn->user) || !secret_equal(needle->passwd, conn->passwd)) {
            if (conn->http_ntlm_state == 0)
                s->found = conn;
            return NtlmVerdict::Skip;
        }
    } else if (conn->http_ntlm_state != 0) {
        return NtlmVerdict::Skip;
    }
    if (s->want_proxy_ntlm_http) {
        if (!secret_equal(needle->http_proxy.user, conn->http_proxy.user) ||
            !secret_equal(needle->http_proxy.passwd, conn->http_proxy.passwd))
            return NtlmVerdict::Skip;
    } else if (conn->proxy_ntlm_state != 0) {
        return NtlmVerdict::Skip;
    }
    if (!s->want_ntlm_http && !s->want_proxy_ntlm_http)
        return NtlmVerdict::Undecided;
    s->found = conn;
    if ((s->want_ntlm_http && conn->http_ntlm_state != 0) ||
        (s->want_proxy_ntlm_http && conn->proxy_ntlm_state != 0)) {
        s->force_reuse = true;
        return NtlmVerdict::Take;
    }
    return NtlmVerdict::Skip;
}

// An idle match is taken unless it died meanwhile; one in use only while it has room for a stream.
bool take(ReuseSearch* s, Transfer* t, Connection* conn)
{
    if (!conn->xfers_attached) {
        if (Telk_conn_seems_dead(conn, t, Telk_now())) {
            Telk_cpool_disconnect(t, conn, false);
            return false;
        }
        s->found = conn;
        return true;
    }
    MultiHandle* m = t->multi;
    size_t multi_limit = m ? size_t(m->max_concurrent_streams) : 1;
    if (conn->xfers_attached < multi_limit) {
        if (conn->xfers_attached < size_t(Telk_conn_get_max_concurrent(t, conn, FIRSTSOCKET))) {
            Telk_infof(t, "Multiplexed connection found");
            s->found = conn;
            return true;
        }
        Telk_infof(t, "MAX_CONCURRENT_STREAMS reached, skip (%zu)", conn->xfers_attached);
        return false;
    }
    Telk_infof(t, "client side MAX_CONCURRENT_STREAMS reached, skip (%zu)", conn->xfers_attached);
    return false;
}

bool match_conn(Connection* conn, void* user)
{
    auto* s = static_cast<ReuseSearch*>(user);
    Transfer* t = s->t;
    Connection const* needle = s->needle;
    if (!available(s, t, conn, needle))
        return false;
    if (!destination_matches(needle, conn) || !proxy_chain_matches(needle, conn) ||
        !credentials_match(needle, conn) || !protocol_extras_match(t, needle, conn) ||
        !tls_config_matches(needle, conn))
        return false;
    switch (ntlm_verdict(s, needle, conn)) {
    case NtlmVerdict::Skip: return false;
    case NtlmVerdict::Take: return true;
    case NtlmVerdict::Undecided: break;
    }
    return take(s, t, conn);
}

// The unnamed argument is ignored because an NTLM fallback sits in found even when no candidate
// was accepted outright. A hit is attached to the transfer here, so callers of Telk_find_reusable
// receive it already attached.
bool search_result(bool, void* user)
{
    auto* s = static_cast<ReuseSearch*>(user);
    if (s->found) {
        Telk_attach_connection(s->t, s->found);
        return true;
    }
    // If busy connections were seen but none could multiplex, waiting for one to be shared gains
    // nothing. A pending connection is noted only when multiplexing is allowed, so without it
    // wait_pipe stays false.
    if (s->seen_single_use_conn && !s->seen_multiplex_conn) {
        s->wait_pipe = false;
    } else if (s->seen_pending_conn && s->t->set.bits2.pipewait) {
        Telk_infof(s->t, "Found pending candidate for reuse and TELKOPT_PIPEWAIT is set");
        s->wait_pipe = true;
    }
    s->force_reuse = false;
    return false;
}

} // namespace

bool Telk_conn_tls_config_match(Connection const* needle, Connection const* conn, bool proxy)
{
    return proxy ? Telk_ssl_config_equal(needle->proxy_ssl_config, conn->proxy_ssl_config)
                 : Telk_ssl_config_equal(needle->ssl_config, conn->ssl_config);
}

// Returns whether a connection was found and writes all three outputs in either case, with *found
// null on failure. The needle must have its handler set, as it is read without a check.
bool Telk_find_reusable(Transfer* t, Connection* needle, Connection** found, bool* force_reuse,
                        bool* wait_pipe)
{
    ReuseSearch s = {};
    s.t = t;
    s.needle = needle;
    bool http = needle->handler->protocol & PROTO_FAMILY_HTTP;
    // Multiplexing needs HTTP/2 or HTTP/3, neither of which this build speaks.
    s.may_multiplex = false;
    s.want_ntlm_http = http && (t->set.httpauth & TELKAUTH_NTLM);
    // Proxy NTLM matters only if proxy credentials were given; allowing the method alone does not
    // restrict the search.
    s.want_proxy_ntlm_http = http && needle->bits.proxy_user_passwd && (t->set.proxyauth & TELKAUTH_NTLM);
    // Without multiplexing a connection in use is never taken and changes nothing of the result, so
    // the search needs to look only at the idle ones.
    bool ok = s.may_multiplex ? Telk_cpool_find(t, needle->destination, match_conn, search_result, &s)
                              : Telk_cpool_find_idle(t, needle->destination, match_conn, search_result, &s);
    *found = ok ? s.found : nullptr;
    *force_reuse = s.force_reuse;
    *wait_pipe = s.wait_pipe;
    return ok;
}

} // namespace telk
