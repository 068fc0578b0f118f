#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/statemachine.h"
#include "engine/transfer.h"
#include "resolve/asyn.h"
#include "resolve/dnscache.h"
#include "util/alloc.h"

namespace telk {

namespace {

// The host shown for a connection: the SOCKS proxy, the HTTP proxy, the connect-to host, else the
// URL host.
char const* display_host(Connection const* conn)
{
    HostName const* h = Telk_conn_peer_host(conn);
    if (h->dispname)
        return h->dispname;
    return h->name ? h->name : "";
}

void release_request_urls(Transfer* t)
{
    tfree_and_null(t->req.newurl);
    tfree_and_null(t->req.location);
}

// Hands conn back to the pool or closes it, once t was its last user.
void keep_or_close(Transfer* t, Connection* conn, bool premature)
{
    // An NTLM handshake binds the authentication to the connection, so such a connection is kept
    // even when reuse is forbidden.
    bool forbid = t->set.bits1.reuse_forbid;
    bool multiplex = Telk_conn_is_multiplex(conn, FIRSTSOCKET);
    if ((!forbid || Telk_conn_ntlm_in_progress(conn)) && !conn->bits.close && (!premature || multiplex)) {
        int64_t id = conn->connection_id;
        char const* host = display_host(conn);
        if (Telk_cpool_conn_now_idle(t, conn))
            Telk_infof(t, "Connection #%lld to host %s left intact", static_cast<long long>(id), host);
        else
            t->last_connection_id = -1;
        return;
    }
    Telk_infof(
        t, "multi_done, not reusing connection=%lld, forbid=%d, close=%d, premature=%d, conn_multiplex=%d",
        static_cast<long long>(conn->connection_id), int(forbid), int(conn->bits.close), int(premature),
        int(multiplex));
    conn->bits.close = true;
    Telk_cpool_disconnect(t, conn, premature);
}

} // namespace

TELKcode Telk_multi_done(Transfer* t, TELKcode status, bool premature)
{
    Connection* conn = t->conn;
    Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate), "multi_done: status: %d prem: %d done: %d",
                           int(status), int(premature), int(t->state.done));
    if (t->state.done)
        return TELKE_OK;

    Telk_resolver_kill(t);
    release_request_urls(t);

    if (status == TELKE_WRITE_ERROR || status == TELKE_READ_ERROR || status == TELKE_ABORTED_BY_CALLBACK)
        premature = true;

    ProtocolHandler const* handler = conn ? conn->handler : nullptr;
    if (handler && handler->done && t->mstate >= MultiState::ProtoConnect)
        status = handler->done(t, status, premature);

    if (status != TELKE_ABORTED_BY_CALLBACK) {
        TELKcode prc = Telk_pgrs_done(t);
        if (prc != TELKE_OK && status == TELKE_OK)
            status = TELKE_ABORTED_BY_CALLBACK;
    }

    TELKcode flushed = Telk_writers_finish(t);
    Telk_conn_ev_data_done(t, premature);
    if (t->multi)
        Telk_multi_process_pending(t->multi);

    TELKcode result = status != TELKE_OK ? status : flushed;
    if (result == TELKE_OK)
        result = Telk_req_done(t, premature);

    // The hand-back runs under the pool's lock: in a pool shared with other threads, the connection
    // must not be taken by another transfer between its release here and the decision to keep it.
    CpoolLockScope pool_lock(conn ? Telk_cpool_of(t) : nullptr);
    if (conn) {
        Telk_detach_connection(t);
        if (conn->xfers_attached > 0) {
            Telk_trace_multi_state(t, Telk_multi_state_name(t->mstate),
                                   "Connection still in use %zu, no more multi_done now!",
                                   conn->xfers_attached);
            return result;
        }
    }
    t->state.done = true;
    if (conn) {
        t->last_connection_id = conn->connection_id;
        // The connection gives up its reference on its DNS entry, under the lock of a shared cache.
        Telk_resolv_unlink(t, &conn->dns.dns_entry);
    }
    Telk_hostcache_prune(t);
    if (conn)
        keep_or_close(t, conn, premature);
    return result;
}

bool Telk_multi_check_timeout(Transfer* t, TimePoint* now, bool* stream_error, TELKcode* result)
{
    bool connecting = t->mstate < MultiState::Do;
    if (Telk_timeleft(t, now, connecting) >= 0)
        return false;

    auto since = static_cast<long long>(
        Telk_timediff_ms(*now, connecting ? t->progress.t_startsingle : t->progress.t_startop));
    auto received = static_cast<long long>(t->req.bytecount);
    if (t->mstate == MultiState::Connecting)
        Telk_failf(t, "Connection timed out after %lld milliseconds", since);
    else if (t->mstate == MultiState::Resolving)
        Telk_failf(t, "Resolving timed out after %lld milliseconds", since);
    else if (t->req.size >= 0)
        Telk_failf(t, "Operation timed out after %lld milliseconds with %lld out of %lld bytes received",
                   since, received, static_cast<long long>(t->req.size));
    else
        Telk_failf(t, "Operation timed out after %lld milliseconds with %lld bytes received", since,
                   received);

    *result = TELKE_OPERATION_TIMEDOUT;
    if (t->conn) {
        if (t->mstate >= MultiState::Doing) {
            Telk_conn_mark_for_closing(t, "disconnect due to timeout");
            *stream_error = true;
        }
        (void)Telk_multi_done(t, TELKE_OPERATION_TIMEDOUT, true);
    }
    return true;
}

} // namespace telk
