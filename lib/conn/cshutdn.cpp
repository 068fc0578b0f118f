// The shutdown list: connections that were let go are shut down gracefully here, one step each time
// the multi handle performs, and terminated once done or out of time.
#include "conn/cfilters.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "easy/sigpipe.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/events.h"
#include "engine/multi.h"
#include "engine/pollset.h"
#include "engine/protocol.h"
#include "engine/timers.h"

#include <cstring>

namespace telk {

namespace {

Connection* conn_of(ListNode* node)
{
    return static_cast<Connection*>(node->payload());
}

// Lends t to conn for the duration of a scope, restoring t's own connection afterwards.
class LendTransfer {
public:
    LendTransfer(Transfer* t, Connection* conn) : t_(t), saved_(t ? t->conn : nullptr)
    {
        if (t_) {
            t_->conn = conn;
            saved_dns_ = t_->dns.conn;
            t_->dns.conn = &conn->dns;
        }
    }
    ~LendTransfer()
    {
        if (t_) {
            t_->conn = saved_;
            t_->dns.conn = saved_dns_;
        }
    }
    LendTransfer(LendTransfer const&) = delete;
    LendTransfer& operator=(LendTransfer const&) = delete;

private:
    Transfer* t_;
    Connection* saved_;
    ConnResolve* saved_dns_ = nullptr;
};

// The sockets conn waits on while it shuts down, as its filter chain sees them with t lent to it.
void shutdown_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    Telk_pollset_init(ps);
    LendTransfer lend(t, conn);
    Telk_conn_adjust_pollset(t, conn, ps);
}

// Tells a multi handle with a socket callback which sockets a connection in shutdown waits on now, so
// that the application reports their readiness (and the shutdown goes on from there).
TELKcode events_register(MultiHandle* m, Transfer* t, Connection* conn)
{
    if (!m->socket_cb)
        return TELKE_OK;
    Pollset ps;
    shutdown_pollset(t, conn, &ps);
    TELKMcode rc = Telk_multi_update_connection_sockets(m, conn, ps);
    if (rc == TELKM_OUT_OF_MEMORY)
        return TELKE_OUT_OF_MEMORY;
    return rc == TELKM_OK ? TELKE_OK : TELKE_ABORTED_BY_CALLBACK;
}
// The sockets of a connection about to be closed are gone: the multi handle forgets them (before they
// close, so the application hears of the removal while the descriptor is still the connection's).
void events_forget(MultiHandle* m, Connection* conn)
{
    Telk_multi_connection_sockets_forget(m, conn);
}

// Protocol disconnect, once per connection.
void protocol_disconnect(Transfer* t, Connection* conn)
{
    if (conn->bits.disconnect_done)
        return;
    Telk_resolv_unlink(t, &conn->dns.dns_entry);
    Telk_conn_ntlm_reset(conn);
    ProtocolHandler const* h = conn->handler;
    auto handler_disconnect = h ? h->disconnect : nullptr;
    ProtocolHandler const* owner = conn->proto.data ? conn->proto.owner : nullptr;
    bool owner_disconnects = owner && owner->disconnect && owner->disconnect != handler_disconnect;
    if ((handler_disconnect || owner_disconnects) && t && t->state.internal) {
        // The administrative transfer gets a fresh, short deadline for the goodbye traffic.
        t->set.timeout = CPOOL_DISCONNECT_TIMEOUT_MS;
        t->progress.t_startop = Telk_now();
        t->progress.t_startsingle = t->progress.t_startop;
    }
    if (handler_disconnect)
        (void)handler_disconnect(t, conn, conn->bits.aborted);
    // The protocol state of a handler that was swapped out goes back to the one that made it.
    Telk_conn_proto_release(t, conn, conn->bits.aborted, handler_disconnect);
    if (t)
        Telk_resolver_cancel(t);
    conn->bits.disconnect_done = true;
}

// One filter shutdown step of both chains; true when done.
bool filters_shutdown_step(Transfer* t, Connection* conn)
{
    if (conn->bits.filters_shutdown)
        return true;
    bool done_all = true;
    for (int i = 0; i < 2; ++i) {
        bool done = true;
        if (!conn->connect_only && Telk_conn_is_connected(conn, i)) {
            done = false;
            // A connection let go gets a deadline for its goodbye: a peer that never answers must not
            // keep it (and its descriptor) in the list for as long as the multi handle lives.
            if (!Telk_shutdown_started(t, i) || conn->shutdown_timeout_ms <= 0)
                Telk_shutdown_start(t, i, -1, nullptr);
            if (Telk_conn_shutdown(t, i, &done) != TELKE_OK) {
                done_all = true;
                break;
            }
        }
        done_all = done_all && done;
    }
    if (done_all)
        conn->bits.filters_shutdown = true;
    return done_all;
}

void list_terminate_node(Transfer* t, Connection* conn)
{
    LinkedList::unlink(conn->shutdown_node);
    Telk_cshutdn_terminate(t, conn, false);
}

Transfer* admin_or(ShutdownList* list, Transfer* t)
{
    return list->multi && list->multi->admin ? list->multi->admin : t;
}

void perform_all(ShutdownList* list, Transfer* t)
{
    Telk_trace_feature(t, &Telk_trace_multi, "[SHUTDOWN] perform on %zu connections", list->list.size());
    MultiHandle* m = list->multi;
    TimePoint now = Telk_now();
    int64_t next_ms = 0;
    for (ListNode* node = list->list.head(); node;) {
        ListNode* next = node->next();
        Connection* conn = conn_of(node);
        bool done = false;
        Telk_cshutdn_run_once(t, conn, &done);
        // What the connection waits on may have changed with the step (a write done, a read wanted).
        if (done || (m && events_register(m, t, conn) != TELKE_OK)) {
            list_terminate_node(t, conn);
        } else {
            int64_t left = Telk_conn_shutdown_timeleft(conn, &now);
            if (left && (!next_ms || left < next_ms))
                next_ms = left;
        }
        node = next;
    }
    if (next_ms && t)
        Telk_expire(t, next_ms < 0 ? 0 : next_ms, TIMEOUT_SHUTDOWN);
}

// Calls fn(sock, action) for each socket a connection in shutdown waits on.
template <class Fn> void each_socket(ShutdownList* list, Transfer* t, Fn&& fn)
{
    for (ListNode* node = list->list.head(); node; node = node->next()) {
        Connection* conn = conn_of(node);
        Pollset ps;
        shutdown_pollset(t, conn, &ps);
        for (unsigned i = 0; i < ps.count; ++i)
            fn(ps.sockets[i], ps.actions[i]);
    }
}

} // namespace

void Telk_cshutdn_init(ShutdownList* list, MultiHandle* multi)
{
    list->multi = multi;
    list->list.init(nullptr);
    list->initialised = true;
}

void Telk_cshutdn_run_once(Transfer* t, Connection* conn, bool* done)
{
    LendTransfer lend(t, conn);
    protocol_disconnect(t, conn);
    *done = filters_shutdown_step(t, conn);
    Telk_trace_feature(t, &Telk_trace_multi, "[SHUTDOWN] shutdown, done=%d", *done ? 1 : 0);
}

void Telk_cshutdn_terminate(Transfer* t, Connection* conn, bool do_shutdown)
{
    MultiHandle* m = t ? t->multi : nullptr;
    Transfer* worker = m && m->admin ? m->admin : t;
    if (m)
        events_forget(m, conn);
    {
        LendTransfer lend(worker, conn);
        protocol_disconnect(worker, conn);
        if (do_shutdown)
            (void)filters_shutdown_step(worker, conn);
        Telk_trace_feature(worker, &Telk_trace_multi, "[SHUTDOWN] closing connection");
        if (worker) {
            Telk_conn_close(worker, SECONDARYSOCKET);
            Telk_conn_close(worker, FIRSTSOCKET);
        }
    }
    Telk_conn_free(worker, conn);
    if (m) {
        Telk_trace_feature(worker, &Telk_trace_multi, "[SHUTDOWN] trigger multi connchanged");
        m->recheck = true;
    }
}

void Telk_cshutdn_add(ShutdownList* list, Transfer* t, Connection* conn, size_t conns_in_pool)
{
    MultiHandle* m = list->multi;
    Transfer* worker = admin_or(list, t);
    if (m && m->max_total_connections > 0 &&
        conns_in_pool + list->list.size() >= size_t(m->max_total_connections) && list->list.head()) {
        Telk_trace_feature(worker, &Telk_trace_multi,
                           "[SHUTDOWN] discarding oldest shutdown connection due to connection limit of %zu",
                           size_t(m->max_total_connections));
        SigpipeScope sigpipe(worker);
        list_terminate_node(worker, conn_of(list->list.head()));
    }
    if (m && events_register(m, worker, conn) != TELKE_OK) {
        Telk_trace_feature(worker, &Telk_trace_multi, "[SHUTDOWN] update events failed, discarding #%lld",
                           static_cast<long long>(conn->connection_id));
        Telk_cshutdn_terminate(worker, conn, false);
        return;
    }
    list->list.append(conn, conn->shutdown_node);
    Telk_trace_feature(worker, &Telk_trace_multi,
                       "[SHUTDOWN] added #%lld to shutdowns, now %zu conns in shutdown",
                       static_cast<long long>(conn->connection_id), list->list.size());
}

void Telk_cshutdn_perform(ShutdownList* list, Transfer* t, telk_socket_t sock)
{
    if (!list->initialised)
        return;
    MultiHandle* m = list->multi;
    if (sock == TELK_SOCKET_BAD || !m || !m->socket_cb) {
        perform_all(list, t);
        return;
    }
    for (ListNode* node = list->list.head(); node; node = node->next()) {
        Connection* conn = conn_of(node);
        if (conn->sock[FIRSTSOCKET] != sock && conn->sock[SECONDARYSOCKET] != sock)
            continue;
        bool done = false;
        Telk_cshutdn_run_once(t, conn, &done);
        if (done || events_register(m, t, conn) != TELKE_OK)
            list_terminate_node(t, conn);
        return;
    }
}

void Telk_cshutdn_perform(MultiHandle* m, Transfer* admin)
{
    Telk_cshutdn_perform(&m->cshutdn, admin, TELK_SOCKET_BAD);
}

void Telk_cshutdn_destroy(ShutdownList* list, Transfer* t)
{
    if (!list->initialised)
        return;
    Telk_trace_feature(t, &Telk_trace_multi, "[SHUTDOWN] destroy, %zu connections, timeout=%dms",
                       list->list.size(), 0);
    if (list->list.head()) {
        Telk_trace_feature(t, &Telk_trace_multi, "[SHUTDOWN] shutdown all");
        SigpipeScope sigpipe(t);
        perform_all(list, t);
        if (!list->list.head())
            Telk_trace_feature(t, &Telk_trace_multi, "[SHUTDOWN] shutdown finished cleanly");
        else
            Telk_trace_feature(t, &Telk_trace_multi, "[SHUTDOWN] shutdown finished, %s", "best effort done");
        while (ListNode* node = list->list.head())
            list_terminate_node(t, conn_of(node));
    }
    if (t && t->dns.hostcache)
        Telk_hostcache_clean(t, t->dns.hostcache);
    list->initialised = false;
}

size_t Telk_cshutdn_count(Transfer const* t)
{
    MultiHandle* m = t ? t->multi : nullptr;
    return m && m->cshutdn.initialised ? m->cshutdn.list.size() : 0;
}

size_t Telk_cshutdn_dest_count(Transfer const* t, char const* destination)
{
    MultiHandle* m = t ? t->multi : nullptr;
    if (!m || !m->cshutdn.initialised || !destination)
        return 0;
    size_t n = 0;
    for (ListNode* node = m->cshutdn.list.head(); node; node = node->next()) {
        Connection* conn = conn_of(node);
        if (conn->destination && !strcmp(conn->destination, destination))
            ++n;
    }
    return n;
}

bool Telk_cshutdn_visit_sockets(ShutdownList* list, Transfer* t, CshutdnSocketVisitor visit, void* user)
{
    if (!list->initialised)
        return true;
    bool ok = true;
    each_socket(list, t, [&](telk_socket_t s, unsigned action) {
        if (ok && action)
            ok = visit(user, s, action);
    });
    return ok;
}

} // namespace telk
