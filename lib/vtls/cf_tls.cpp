// The "SSL" and "SSL-PROXY" connection filters: TLS to the origin or to an HTTPS proxy over whatever
// filter is below. The cryptography is the backend's; this file keeps the state of the connection, the
// peer, the ALPN offer and result, and the placement of the filter in a chain.
#include "conn/cfilters.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "engine/select.h"
#include "util/alloc.h"
#include "vtls/vtls.h"
#include "vtls/vtls_int.h"

#include <arpa/inet.h>
#include <cstring>

namespace telk {

namespace {

// Filters only point at this offer (ctx->alpn), so it has to outlive them and is never freed.
constexpr AlpnSpec kAlpnHttp11 = {{"http/1.1"}, 1};

// Every filter operation names the transfer it runs for, so that backend callbacks find it; the
// previous one comes back on exit.
class CallData {
public:
    CallData(ConnFilter* cf, Transfer* t) : ctx_(tls_ctx(cf)), saved_(ctx_->call_data)
    {
        ctx_->call_data = t;
    }
    // Restoring instead of clearing keeps the outer operation's transfer in place when operations
    // on one filter nest.
    ~CallData() { ctx_->call_data = saved_; }
    CallData(CallData const&) = delete;
    CallData& operator=(CallData const&) = delete;

private:
    TlsFilterCtx* ctx_;
    Transfer* saved_;
};

// dispname may be the same pointer as hostname (peer_init() shares it when the texts are equal),
// so it is freed only when it differs. The reset at the end makes a second call harmless and
// leaves hostname null, which tls_connect() reads as a peer still to be set up.
void peer_free(TlsPeer& peer)
{
    if (peer.dispname != peer.hostname)
        tfree(peer.dispname);
    tfree(peer.hostname);
    tfree(peer.sni);
    peer = TlsPeer{};
}

// Fills peer from the proxy's or the origin's host, depending on the filter type. A failure leaves
// peer cleared, so the next connect call runs this again.
TELKcode peer_init(TlsPeer& peer, ConnFilter* cf, int transport)
{
    peer_free(peer);
    Connection* conn = cf->conn;
    bool proxy = Telk_ssl_cf_is_proxy(cf);
    HostName const& host = proxy ? conn->http_proxy.host : conn->host;
    int port = proxy ? conn->http_proxy.port : conn->remote_port;
    char const* name = host.name;
    char const* disp = host.dispname ? host.dispname : name;
    if (!name || !*name)
        return TELKE_FAILED_INIT;
    peer.hostname = tstrdup(name);
    if (!peer.hostname)
        return TELKE_OUT_OF_MEMORY;
    if (strcmp(disp, name)) {
        peer.dispname = tstrdup(disp);
        if (!peer.dispname) {
            peer_free(peer);
            return TELKE_OUT_OF_MEMORY;
        }
    } else {
        peer.dispname = peer.hostname;
    }
    peer.port = port;
    peer.transport = transport;
    // Sixteen bytes hold an address of either family; only the verdict of inet_pton() is used.
    unsigned char addr[16];
    if (inet_pton(AF_INET, name, addr) == 1) {
        peer.kind = TlsPeerKind::Ipv4;
    } else if (inet_pton(AF_INET6, name, addr) == 1) {
        peer.kind = TlsPeerKind::Ipv6;
    } else {
        peer.kind = TlsPeerKind::Name;
        // The server name goes out without a trailing dot: "example.com." gives the sni
        // "example.com". For an IP address, a lone dot or a name of 65535 bytes or more sni stays
        // null, and ctx_setup() then sets no server name.
        size_t len = strlen(name);
        if (len && name[len - 1] == '.')
            --len;
        if (len && len < 65535) {
            peer.sni = tmemdup0(name, len);
            if (!peer.sni) {
                peer_free(peer);
                return TELKE_OUT_OF_MEMORY;
            }
        }
    }
    return TELKE_OK;
}

// The version preferences of the transfer, once per filter.
TELKcode check_version(Transfer* t, TlsPrimaryConfig const& c)
{
    if (c.version > TELK_SSLVERSION_TLSv1_3) {
        Telk_failf(t, "Unrecognized parameter value passed via TELKOPT_SSLVERSION");
        return TELKE_SSL_CONNECT_ERROR;
    }
    // version_max keeps its version in the upper 16 bits, so it is shifted down before it is
    // compared with the minimum. NONE and DEFAULT pass whatever the minimum is.
    if (c.version_max != TELK_SSLVERSION_MAX_NONE && c.version_max != TELK_SSLVERSION_MAX_DEFAULT &&
        (c.version_max >> 16) < c.version) {
        Telk_failf(t, "TELK_SSLVERSION_MAX incompatible with TELK_SSLVERSION");
        return TELKE_SSL_CONNECT_ERROR;
    }
    return TELKE_OK;
}

// Brings the filter back to where a new tls_connect() can start: no peer, Step1, not connected.
// The backend goes first, while the peer and the state are still there. Both callers hold a
// CallData around it.
void tls_close_session(ConnFilter* cf, Transfer* t)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    if (ctx->backend->close_session)
        ctx->backend->close_session(cf, t);
    ctx->state = TlsConnState::None;
    ctx->connecting_state = TlsConnectStep::Step1;
    ctx->earlydata_state = TlsEarlyData::None;
    ctx->io_need = TlsIoNeed::None;
    ctx->peer_closed = false;
    ctx->version_checked = false;
    tfree_and_null(ctx->negotiated_alpn);
    peer_free(ctx->peer);
    cf->connected = false;
    cf->shutdown = false;
}

void tls_destroy(ConnFilter* cf, Transfer* t)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    if (!ctx)
        return;
    {
        // This scope has to end before destroy(ctx), because the destructor of CallData still
        // writes to ctx.
        CallData save(cf, t);
        tls_close_session(cf, t);
    }
    tfree(ctx->backend_data);
    destroy(ctx);
    cf->ctx = nullptr;
}

void tls_close(ConnFilter* cf, Transfer* t)
{
    {
        CallData save(cf, t);
        Telk_cf_trace(cf, t, "close");
        tls_close_session(cf, t);
    }
    // Top down: the TLS objects, whose BIO points into the chain, are gone before the filter below
    // closes.
    if (cf->next)
        Telk_conn_cf_close(cf->next, t);
}

// One non-blocking step, to be called until *done. It connects the filter below, sets up the peer,
// checks the versions and then runs the backend's step; TELKE_OK with *done false means that
// something has to be waited for. The peer and the version check are remembered in ctx, so later
// calls go straight to the backend.
TELKcode tls_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    *done = false;
    // A deferred handshake already counts as connected, yet later calls must go on driving the
    // backend until the state is Complete.
    if (cf->connected && ctx->state != TlsConnState::Deferred) {
        *done = true;
        return TELKE_OK;
    }
    if (!cf->next)
        return TELKE_FAILED_INIT;
    if (!cf->next->connected) {
        // done is lent to the filter below. Its true means only that the transport is up, so it is
        // cleared again before the TLS step.
        TELK_TRY(Telk_conn_cf_connect(cf->next, t, done));
        if (!*done)
            return TELKE_OK;
        *done = false;
    }
    CallData save(cf, t);
    Telk_cf_trace(cf, t, "cf_connect()");
    TELKcode rc = TELKE_OK;
    if (!ctx->peer.hostname)
        rc = peer_init(ctx->peer, cf, TRANSPORT_TCP);
    if (rc == TELKE_OK && !ctx->version_checked) {
        TlsConfig origin;
        Telk_ssl_easy_config(t, false, &origin);
        rc = check_version(t, origin.primary);
        // Set only on success, so a rejected version fails again on the next call instead of
        // slipping through.
        ctx->version_checked = rc == TELKE_OK;
    }
    if (rc == TELKE_OK)
        rc = ctx->backend->connect_step(cf, t, done);
    if (rc == TELKE_OK && *done) {
        cf->connected = true;
        // A deferred handshake is done for the caller but not finished; its time is taken in the
        // later call that reaches Complete.
        if (ctx->state == TlsConnState::Complete)
            ctx->handshake_done = Telk_now();
    }
    Telk_cf_trace(cf, t, "cf_connect() -> %d, done=%d", int(rc), int(*done));
    return rc;
}

ssize_t tls_send(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool, TELKcode* err)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    CallData save(cf, t);
    *err = TELKE_OK;
    size_t skipped = 0;
    char const* p = static_cast<char const*>(buf);
    if (ctx->earlydata_skip) {
        // Bytes within the skip count are reported as sent without reaching the backend: with 100
        // to skip, a send of 60 answers 60 and leaves 40.
        if (len <= ctx->earlydata_skip) {
            ctx->earlydata_skip -= len;
            return ssize_t(len);
        }
        skipped = ctx->earlydata_skip;
        ctx->earlydata_skip = 0;
    }
    ssize_t n = ctx->backend->send_app_data(cf, t, p + skipped, len - skipped, err);
    if (n < 0)
        return n;
    // The caller counts from the start of buf, so the skipped bytes are added. With 40 left to
    // skip and 100 given, the backend gets 60; if it takes them all, the answer is 100.
    return n + ssize_t(skipped);
}

ssize_t tls_recv(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    CallData save(cf, t);
    *err = TELKE_OK;
    ssize_t n = ctx->backend->recv_app_data(cf, t, buf, len, err);
    // The end of the stream is no error, whatever code the backend left behind.
    if (n == 0)
        *err = TELKE_OK;
    Telk_cf_trace(cf, t, "cf_recv(len=%zu) -> %zd, %d", len, n, int(*err));
    return n;
}

void tls_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    CallData save(cf, t);
    // A backend without a hook of its own gets the shared one, which turns ctx->io_need into poll
    // directions.
    if (ctx->backend->adjust_pollset)
        ctx->backend->adjust_pollset(cf, t, ps);
    else
        Telk_ssl_adjust_pollset(cf, t, ps);
}

bool tls_data_pending(ConnFilter* cf, Transfer const* t)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    // Bytes the backend has already read from below no longer make the socket readable. They have
    // to be reported here, or a transfer waiting in poll could stall. The const is cast away
    // because CallData stores a plain Transfer pointer.
    if (ctx->backend->has_pending_data) {
        CallData save(cf, const_cast<Transfer*>(t));
        if (ctx->backend->has_pending_data(cf, t))
            return true;
    }
    return cf->next && cf->next->type->data_pending(cf->next, t);
}

TELKcode tls_shutdown(ConnFilter* cf, Transfer* t, bool* done)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    *done = true;
    // Nothing to close down: not connected, already shut down, handshake unfinished or deferred,
    // or a backend without this step.
    if (!cf->connected || cf->shutdown || ctx->state != TlsConnState::Complete ||
        !ctx->backend->shutdown_step)
        return TELKE_OK;
    CallData save(cf, t);
    *done = false;
    TELKcode rc = ctx->backend->shutdown_step(cf, t, true, done);
    Telk_cf_trace(cf, t, "cf_shutdown -> %d, done=%d", int(rc), int(*done));
    // An error ends the shutdown just as success does: cf->shutdown makes later calls answer done
    // at once, while this call still returns the code.
    if (rc != TELKE_OK || *done) {
        cf->shutdown = true;
        *done = true;
    }
    return rc;
}

bool tls_is_alive(ConnFilter* cf, Transfer* t, bool* input_pending)
{
    if (!cf->next)
        return false;
    CallData save(cf, t);
    return cf->next->type->is_alive(cf->next, t, input_pending);
}

TELKcode tls_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2)
{
    if (query == QUERY_TIMER_APPCONNECT) {
        // Before the filter is connected *pres2 is left untouched although the answer is TELKE_OK,
        // so the caller has to preset it.
        if (cf->connected)
            *static_cast<TimePoint*>(pres2) = tls_ctx(cf)->handshake_done;
        return TELKE_OK;
    }
    return cf->next ? cf->next->type->query(cf->next, t, query, pres1, pres2) : TELKE_UNKNOWN_OPTION;
}

// The handshake time is the origin's, so a proxy filter does not answer that query itself but
// passes it down like the others.
TELKcode tls_proxy_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2)
{
    return cf->next ? cf->next->type->query(cf->next, t, query, pres1, pres2) : TELKE_UNKNOWN_OPTION;
}

TELKcode tls_create(ConnFilter** pcf, Transfer*, Connection* conn, FilterType const* type)
{
    *pcf = nullptr;
    TlsFilterCtx* ctx = create<TlsFilterCtx>();
    if (!ctx)
        return TELKE_OUT_OF_MEMORY;
    ctx->backend = &Telk_ossl_backend;
    ctx->alpn = conn && conn->bits.tls_enable_alpn ? &kAlpnHttp11 : nullptr;
    // Zero-filled, because the backend tells by null pointers what it has yet to create.
    ctx->backend_data = tcalloc(1, ctx->backend->data_size);
    // On success the filter holds ctx and backend_data until tls_destroy(); on failure both are
    // freed here.
    TELKcode rc = ctx->backend_data ? Telk_cf_create(pcf, type, ctx) : TELKE_OUT_OF_MEMORY;
    if (rc != TELKE_OK) {
        tfree(ctx->backend_data);
        destroy(ctx);
    }
    return rc;
}

TELKcode insert_after(ConnFilter* cf_at, Transfer* t, FilterType const* type)
{
    ConnFilter* cf = nullptr;
    TELK_TRY(tls_create(&cf, t, cf_at->conn, type));
    // The new filter serves the same connection and socket as cf_at; peer_init() and the
    // configuration lookups read cf->conn.
    cf->conn = cf_at->conn;
    cf->sockindex = cf_at->sockindex;
    Telk_conn_cf_insert_after(cf_at, cf);
    return TELKE_OK;
}

// Takes cf out of the chain sockindex of conn and destroys it; the filters below stay.
void unlink_and_destroy(Transfer* t, Connection* conn, int sockindex, ConnFilter* cf)
{
    ConnFilter*& head = conn->cfilter[sockindex];
    if (head == cf) {
        head = cf->next;
        // Cutting the link first makes cf a chain of one, so the discard does not take the filters
        // below along.
        cf->next = nullptr;
        ConnFilter* single = cf;
        Telk_conn_cf_discard_chain(&single, t);
    } else {
        (void)Telk_conn_cf_discard_sub(head, cf, t, true);
    }
}

// The two types share every operation but the query.
constexpr FilterType tls_filter_type(char const* name, int flags, FilterTraceId trace,
                                     TELKcode (*query)(ConnFilter*, Transfer*, int, int*, void*))
{
    return FilterType{
        .name = name,
        .flags = flags,
        .trace = trace,
        .destroy = tls_destroy,
        .connect = tls_connect,
        .close = tls_close,
        .shutdown = tls_shutdown,
        .get_host = Telk_cf_def_get_host,
        .adjust_pollset = tls_adjust_pollset,
        .data_pending = tls_data_pending,
        .send = tls_send,
        .recv = tls_recv,
        .control = Telk_cf_def_control,
        .is_alive = tls_is_alive,
        .keep_alive = Telk_cf_def_keep_alive,
        .query = query,
    };
}

} // namespace

constinit FilterType const kTlsFilter = tls_filter_type("SSL", FILTER_SSL, FILTER_TRACE_SSL, tls_query);
constinit FilterType const kTlsProxyFilter =
    tls_filter_type("SSL-PROXY", FILTER_SSL | FILTER_PROXY, FILTER_TRACE_SSL_PROXY, tls_proxy_query);

bool Telk_ssl_cf_is_proxy(ConnFilter const* cf)
{
    // Both bits have to be set; kTlsFilter carries only the first and is therefore no proxy
    // filter.
    return (cf->type->flags & (FILTER_SSL | FILTER_PROXY)) == (FILTER_SSL | FILTER_PROXY);
}

TlsPrimaryConfig const& Telk_ssl_cf_conn_config(ConnFilter const* cf)
{
    return Telk_ssl_cf_is_proxy(cf) ? cf->conn->proxy_ssl_config : cf->conn->ssl_config;
}

void Telk_ssl_cf_easy_config(ConnFilter const* cf, Transfer* t, TlsConfig* out)
{
    Telk_ssl_easy_config(t, Telk_ssl_cf_is_proxy(cf), out);
}

// Turns the direction TLS waits for into poll events. TLS may need the opposite of what the caller
// is doing, such as sending in the middle of a read, and without this the poll would wait for the
// wrong event.
void Telk_ssl_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    if (ctx->io_need == TlsIoNeed::None)
        return;
    telk_socket_t sock = Telk_conn_cf_get_socket(cf->next, t);
    if (sock == TELK_SOCKET_BAD)
        return;
    if (cf->connected) {
        // Application data flows: the need adds a direction, the protocol's own wishes stay.
        Telk_pollset_change(t, ps, sock, ctx->io_need == TlsIoNeed::Send ? POLL_OUT : POLL_IN, 0);
        return;
    }
    // During the handshake exactly the needed direction is set and the other is switched off.
    // Watching for output while waiting for the server would wake the loop again and again, as the
    // socket is mostly writable.
    if (ctx->io_need == TlsIoNeed::Send) {
        Telk_pollset_set(t, ps, sock, false, true);
        Telk_cf_trace(cf, t, "adjust_pollset, POLLOUT fd=%d", int(sock));
    } else {
        Telk_pollset_set(t, ps, sock, true, false);
        Telk_cf_trace(cf, t, "adjust_pollset, POLLIN fd=%d", int(sock));
    }
}

// Takes the server's choice, or a null proto for none. A protocol already held in
// ctx->negotiated_alpn was settled earlier, and data may have been sent in it, so a missing or
// different answer is an error rather than a change. Otherwise the choice is stored and, for the
// origin, noted in conn->alpn.
TELKcode Telk_alpn_set_negotiated(ConnFilter* cf, Transfer* t, unsigned char const* proto, size_t len)
{
    TlsFilterCtx* ctx = tls_ctx(cf);
    bool proxy = Telk_ssl_cf_is_proxy(cf);
    // conn->alpn describes the origin's protocol; a proxy's answer must not overwrite it.
    uint8_t* target = proxy ? nullptr : &cf->conn->alpn;
    if (ctx->negotiated_alpn) {
        // Fixed from a resumed session for early data: the server must confirm it.
        if (!proto) {
            Telk_failf(t,
                       "ALPN: asked for '%s' from previous session, but server did not confirm it. "
                       "Refusing to continue.",
                       ctx->negotiated_alpn);
            return TELKE_SSL_CONNECT_ERROR;
        }
        // proto is not NUL-terminated, so the lengths are compared before the bytes.
        if (strlen(ctx->negotiated_alpn) != len || memcmp(ctx->negotiated_alpn, proto, len)) {
            Telk_failf(t,
                       "ALPN: asked for '%s' from previous session, but server selected '%.*s'. "
                       "Refusing to continue.",
                       ctx->negotiated_alpn, int(len), reinterpret_cast<char const*>(proto));
            return TELKE_SSL_CONNECT_ERROR;
        }
        Telk_infof(t, "ALPN: server confirmed to use '%s'", ctx->negotiated_alpn);
        return TELKE_OK;
    }
    bool deferred = ctx->state == TlsConnState::Deferred;
    if (proto && len) {
        // The protocol is kept as a C string; with a NUL inside, strlen() would see only its front
        // part.
        if (memchr(proto, '\0', len)) {
            Telk_failf(t, "ALPN: server selected protocol contains NUL. Refusing to continue.");
            return TELKE_SSL_CONNECT_ERROR;
        }
        ctx->negotiated_alpn = tmemdup0(proto, len);
        if (!ctx->negotiated_alpn)
            return TELKE_OUT_OF_MEMORY;
        char const* p = reinterpret_cast<char const*>(proto);
        if (len == 8 && !memcmp(proto, "http/1.1", 8)) {
            if (target)
                *target = TELK_HTTP_VERSION_1_1;
            if (deferred)
                Telk_infof(t, "ALPN: deferred handshake for early data using '%.*s'.", int(len), p);
            else
                Telk_infof(t, "ALPN: server accepted %.*s", int(len), p);
        } else {
            // An unknown protocol does not fail the connection; it only leaves no HTTP version
            // noted.
            if (target)
                *target = 0;
            Telk_infof(t, "unsupported ALPN protocol: '%.*s'", int(len), p);
        }
        return TELKE_OK;
    }
    if (target)
        *target = 0;
    if (deferred)
        Telk_infof(t, "ALPN: deferred handshake for early data without specific protocol.");
    else
        Telk_infof(t, "ALPN: server did not agree on a protocol. Uses default.");
    return TELKE_OK;
}

TELKcode Telk_ssl_cf_insert_after(ConnFilter* cf_at, Transfer* t)
{
    return insert_after(cf_at, t, &kTlsFilter);
}

TELKcode Telk_ssl_proxy_cf_insert_after(ConnFilter* cf_at, Transfer* t)
{
    return insert_after(cf_at, t, &kTlsProxyFilter);
}

TELKcode Telk_ssl_cf_add(Transfer* t, Connection* conn, int sockindex)
{
    ConnFilter* cf = nullptr;
    TELK_TRY(tls_create(&cf, t, conn, &kTlsFilter));
    Telk_conn_cf_add(t, conn, sockindex, cf);
    return TELKE_OK;
}

// Shuts TLS down and takes the first "SSL" filter out of the chain, leaving the filters below in
// place; an "SSL-PROXY" filter is passed over. Without a connection or such a filter the answer is
// TELKE_OK. The filter goes even when the shutdown fails, and only the returned code tells of it.
TELKcode Telk_ssl_cf_remove(Transfer* t, int sockindex, bool send_shutdown)
{
    Connection* conn = t->conn;
    if (!conn)
        return TELKE_OK;
    ConnFilter* cf = conn->cfilter[sockindex];
    while (cf && cf->type != &kTlsFilter)
        cf = cf->next;
    if (!cf)
        return TELKE_OK;
    TlsFilterCtx* ctx = tls_ctx(cf);
    Telk_cf_trace(cf, t, "shutdown and remove SSL, start");
    Telk_shutdown_start(t, sockindex, -1, nullptr);
    TELKcode rc = TELKE_OK;
    bool done = cf->shutdown;
    if (!done && ctx->backend->shutdown_step) {
        // Ends with this branch, before unlink_and_destroy() frees the ctx its destructor writes
        // to.
        CallData save(cf, t);
        // At most ten steps, with a wait after those for which TLS named a direction, so a peer
        // that keeps sending cannot hold the caller here for ever.
        for (int round = 0; round < 10 && !done; ++round) {
            // A negative value means that the time is up; 0 is replaced by the default timeout in
            // the wait below.
            int64_t left = Telk_shutdown_timeleft(conn, sockindex, nullptr);
            if (left < 0) {
                Telk_failf(t, "SSL shutdown timeout");
                rc = TELKE_OPERATION_TIMEDOUT;
                break;
            }
            rc = ctx->backend->shutdown_step(cf, t, send_shutdown, &done);
            if (rc != TELKE_OK || done)
                break;
            if (ctx->io_need != TlsIoNeed::None) {
                int r = Telk_conn_cf_poll(cf, t, left ? left : DEFAULT_SHUTDOWN_TIMEOUT_MS);
                if (r < 0) {
                    Telk_failf(t, "select/poll on SSL socket, errno: %d", errno);
                    rc = TELKE_RECV_ERROR;
                    break;
                }
                if (r == 0) {
                    Telk_failf(t, "SSL shutdown timeout");
                    rc = TELKE_OPERATION_TIMEDOUT;
                    break;
                }
            }
        }
        if (rc != TELKE_OK || done)
            cf->shutdown = true;
    } else {
        done = true;
    }
    Telk_shutdown_clear(t, sockindex);
    // cf and ctx are gone after this line.
    unlink_and_destroy(t, conn, sockindex, cf);
    // Ten steps without an error but also without an end count as a failure.
    if (rc == TELKE_OK && !done)
        rc = TELKE_SSL_SHUTDOWN_FAILED;
    Telk_infof(t, "shutdown and remove SSL, done -> %d", int(rc));
    return rc;
}

} // namespace telk
