#include "conn/cpool.h"

#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/share.h"
#include "easy/sigpipe.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "util/alloc.h"
#include "vtls/vtls.h"

#include <cstring>

namespace telk {

namespace {

// The connections of one destination, in the order they were added, and those of them no transfer
// uses, in the same order: a search for a connection to reuse visits only these, however many busy
// connections the destination has. The key text follows the record.
struct Bundle {
    LinkedList conns;
    LinkedList idle;
    char* dest() { return reinterpret_cast<char*>(this + 1); }
};

Bundle* bundle_of_list(LinkedList* conns)
{
    static_assert(offsetof(Bundle, conns) == 0);
    return reinterpret_cast<Bundle*>(conns);
}

void bundle_free(void* value)
{
    auto* b = static_cast<Bundle*>(value);
    b->~Bundle();
    tfree(b);
}

Bundle* bundle_create(char const* dest, size_t len)
{
    void* mem = tmalloc(sizeof(Bundle) + len + 1);
    if (!mem)
        return nullptr;
    auto* b = new (mem) Bundle();
    b->conns.init(nullptr);
    b->idle.init(nullptr);
    memcpy(b->dest(), dest, len + 1);
    return b;
}

Connection* conn_of(ListNode* node)
{
    return static_cast<Connection*>(node->payload());
}

// The share's pool when the transfer's share shares connections.
ConnectionPool* share_pool(Transfer const* t)
{
    ShareHandle* sh = t->share;
    if (!Telk_share_has(sh, TELK_LOCK_DATA_CONNECT) || !sh->cpool.initialised)
        return nullptr;
    return &sh->cpool;
}

// The share's connection lock around pool work, named after the pool's internal handle; the record of
// pools held by this thread guards re-entry.
void share_lock(ConnectionPool* pool)
{
    if (pool->share)
        Telk_share_lock_store(pool->share, pool->idata, TELK_LOCK_DATA_CONNECT, TELK_LOCK_ACCESS_SINGLE);
}
void share_unlock(ConnectionPool* pool)
{
    if (pool->share)
        Telk_share_unlock_store(pool->share, pool->idata, TELK_LOCK_DATA_CONNECT);
}

// The pools whose lock this thread holds. Functions reached while holding it do not lock again; the
// record is per thread, so that another thread's hold of a shared pool never counts as this one's.
inline constexpr int HELD_POOLS_MAX = 4;
thread_local ConnectionPool* t_held_pools[HELD_POOLS_MAX];
thread_local int t_held_count = 0;

bool held_here(ConnectionPool const* pool)
{
    for (int i = 0; i < t_held_count; ++i)
        if (t_held_pools[i] == pool)
            return true;
    return false;
}

// Takes the pool lock unless this thread already holds it; releases only what it took.
using PoolLock = CpoolLockScope;

Bundle* bundle_of(ConnectionPool* pool, char const* dest)
{
    if (!dest)
        return nullptr;
    return static_cast<Bundle*>(pool->dest_hash.get(dest, strlen(dest) + 1));
}

// Removes conn from its bundle; an emptied bundle leaves the hash.
void pool_remove(ConnectionPool* pool, Connection* conn)
{
    if (!conn->bits.in_pool)
        return;
    LinkedList* list = conn->pool_node.list();
    if (conn->idle_node.list())
        LinkedList::unlink(conn->idle_node);
    LinkedList::unlink(conn->pool_node);
    conn->bits.in_pool = false;
    --pool->num_conn;
    if (list && list->size() == 0 && conn->destination)
        pool->dest_hash.remove(conn->destination, strlen(conn->destination) + 1);
}

// Calls fn for each pooled connection until it returns true; fn may remove the one it gets.
template <class Fn> Connection* pool_each(ConnectionPool* pool, Fn&& fn)
{
    HashIterator it = pool->dest_hash.iterate();
    while (HashElement* he = it.next()) {
        auto* b = static_cast<Bundle*>(he->value);
        for (ListNode* node = b->conns.head(); node;) {
            ListNode* next = node->next();
            Connection* conn = conn_of(node);
            if (fn(conn))
                return conn;
            node = next;
        }
    }
    return nullptr;
}

// Whether a has been idle longer than b at now. Idle times compare in microseconds: transfers that
// follow each other closely return their connections within the same millisecond. Equal times go to
// the older connection.
bool idle_longer(Connection const* a, Connection const* b, TimePoint now)
{
    if (!b)
        return true;
    int64_t ia = Telk_timediff_us(now, a->lastused);
    int64_t ib = Telk_timediff_us(now, b->lastused);
    return ia > ib || (ia == ib && a->connection_id < b->connection_id);
}

// The connection idle the longest among those fn accepts.
template <class Fn> Connection* longest_idle(LinkedList const& conns, TimePoint now, Fn&& accept)
{
    Connection* best = nullptr;
    for (ListNode* node = conns.head(); node; node = node->next()) {
        Connection* conn = conn_of(node);
        if (accept(conn) && idle_longer(conn, best, now))
            best = conn;
    }
    return best;
}

Connection* pool_oldest_idle(ConnectionPool* pool, TimePoint now, bool strict)
{
    Connection* best = nullptr;
    HashIterator it = pool->dest_hash.iterate();
    while (HashElement* he = it.next()) {
        auto* b = static_cast<Bundle*>(he->value);
        Connection* c = longest_idle(b->conns, now, [strict](Connection* conn) {
            return conn->xfers_attached == 0 && (!strict || (!conn->bits.close && !conn->connect_only));
        });
        if (c && idle_longer(c, best, now))
            best = c;
    }
    return best;
}

// Hands a connection that left the pool to the shutdown list or terminates it.
void pool_discard(ConnectionPool* pool, Transfer* t, Connection* conn, bool aborted)
{
    if (conn->xfers_attached && !aborted) {
        Telk_trace_feature(t, &Telk_trace_multi, "[CPOOL] not discarding #%lld still in use by %zu transfers",
                           static_cast<long long>(conn->connection_id), conn->xfers_attached);
        return;
    }
    if (conn->connect_only)
        aborted = true;
    conn->bits.aborted = aborted;
    Transfer* worker = pool && pool->idata ? pool->idata : t;
    if (!aborted) {
        bool done = false;
        Telk_cshutdn_run_once(worker, conn, &done);
        MultiHandle* m = t ? t->multi : nullptr;
        if (!done && m) {
            Telk_cshutdn_add(&m->cshutdn, t, conn, pool ? pool->num_conn : 0);
            return;
        }
    }
    Telk_cshutdn_terminate(worker, conn, false);
}

// Walks one list of the bundle of destination oldest first until match says yes; result gives the
// answer. The result step runs under the lock too: in a shared pool another thread must not take the
// connection found before it is attached.
bool bundle_find(Transfer* t, char const* destination, LinkedList Bundle::*which, CpoolMatch match,
                 CpoolResult result, void* user)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    bool found = false;
    PoolLock lock(pool);
    if (pool) {
        Bundle* b = bundle_of(pool, destination);
        LinkedList* list = b ? &(b->*which) : nullptr;
        // match may close the connection it gets, and with the last one the bundle goes: the next node
        // is taken first, and the walk stops at the last node seen.
        size_t left = list ? list->size() : 0;
        for (ListNode* node = list ? list->head() : nullptr; node && left; --left) {
            ListNode* next = left > 1 ? node->next() : nullptr;
            if (match(conn_of(node), user)) {
                found = true;
                break;
            }
            node = next;
        }
    }
    return result ? result(found, user) : found;
}

} // namespace

bool Telk_cpool_lock(ConnectionPool* pool)
{
    if (!pool || held_here(pool) || t_held_count == HELD_POOLS_MAX)
        return false;
    share_lock(pool);
    t_held_pools[t_held_count++] = pool;
    return true;
}

void Telk_cpool_unlock(ConnectionPool* pool, bool took)
{
    if (!took)
        return;
    for (int i = 0; i < t_held_count; ++i) {
        if (t_held_pools[i] == pool) {
            t_held_pools[i] = t_held_pools[--t_held_count];
            break;
        }
    }
    share_unlock(pool);
}

void Telk_cpool_init(ConnectionPool* pool, Transfer* idata, ShareHandle* share, size_t slots)
{
    pool->dest_hash.init(slots, hash_string, compare_bytes, bundle_free);
    pool->num_conn = 0;
    pool->next_connection_id = 0;
    pool->next_easy_id = 0;
    pool->last_cleanup = Telk_now();
    pool->idata = idata;
    pool->share = share;
    pool->initialised = true;
}

void Telk_cpool_destroy(ConnectionPool* pool)
{
    if (!pool->initialised)
        return;
    if (pool->idata) {
        Transfer* t = pool->idata;
        Telk_trace_feature(t, &Telk_trace_multi, "%s[CPOOL] destroy, %zu connections",
                           pool->share ? "[SHARE] " : "", pool->num_conn);
        PoolLock lock(pool);
        SigpipeScope sigpipe(t);
        while (Connection* conn = pool_each(pool, [](Connection*) { return true; })) {
            pool_remove(pool, conn);
            conn->bits.close = true;
            pool_discard(pool, t, conn, false);
        }
    }
    pool->dest_hash.destroy();
    pool->initialised = false;
}

ConnectionPool* Telk_cpool_of(Transfer const* t)
{
    if (!t)
        return nullptr;
    if (ConnectionPool* shared = share_pool(t))
        return shared;
    if (t->private_multi && t->private_multi->cpool.initialised)
        return &t->private_multi->cpool;
    if (t->multi && t->multi->cpool.initialised)
        return &t->multi->cpool;
    return nullptr;
}

void Telk_cpool_xfer_init(Transfer* t)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    if (pool) {
        PoolLock lock(pool);
        t->id = pool->next_easy_id;
        pool->next_easy_id = t->id == INT64_MAX ? 0 : t->id + 1;
    } else {
        t->id = 0;
    }
    t->last_connection_id = -1;
}

TELKcode Telk_cpool_add(Transfer* t, Connection* conn)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    if (!pool || !conn->destination)
        return TELKE_FAILED_INIT;
    TELK_TRY(Telk_ssl_conn_config_own(conn));
    PoolLock lock(pool);
    Bundle* b = bundle_of(pool, conn->destination);
    if (!b) {
        size_t len = strlen(conn->destination);
        b = bundle_create(conn->destination, len);
        if (!b)
            return TELKE_OUT_OF_MEMORY;
        if (!pool->dest_hash.add(b->dest(), len + 1, b)) {
            bundle_free(b);
            return TELKE_OUT_OF_MEMORY;
        }
    }
    b->conns.append(conn, conn->pool_node);
    conn->bits.in_pool = true;
    conn->connection_id = pool->next_connection_id++;
    ++pool->num_conn;
    Telk_cpool_conn_use_changed(conn);
    Telk_trace_feature(t, &Telk_trace_multi,
                       "[CPOOL] added connection %lld. The cache now contains %zu members",
                       static_cast<long long>(conn->connection_id), pool->num_conn);
    return TELKE_OK;
}

CpoolLimit Telk_cpool_check_limits(Transfer* t, Connection* conn)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    MultiHandle* m = t->multi;
    size_t dest_limit = m && m->max_host_connections > 0 ? size_t(m->max_host_connections) : 0;
    size_t total_limit = m && m->max_total_connections > 0 ? size_t(m->max_total_connections) : 0;
    if (!pool || (!dest_limit && !total_limit))
        return CPOOL_LIMIT_OK;
    PoolLock lock(pool);
    TimePoint now = Telk_now();

    if (dest_limit) {
        size_t in_shutdown = Telk_cshutdn_dest_count(t, conn->destination);
        Bundle* b = bundle_of(pool, conn->destination);
        while (!in_shutdown && b && b->conns.size() >= dest_limit) {
            Connection* victim =
                longest_idle(b->conns, now, [](Connection* c) { return c->xfers_attached == 0; });
            if (!victim)
                break;
            Telk_infof(t, "Discarding connection #%lld from %zu to reach destination limit of %zu",
                       static_cast<long long>(victim->connection_id), b->conns.size(), dest_limit);
            Telk_cpool_disconnect(t, victim, false);
            // The bundle is gone with its last connection.
            b = bundle_of(pool, conn->destination);
            in_shutdown = Telk_cshutdn_dest_count(t, conn->destination);
        }
        if (in_shutdown + (b ? b->conns.size() : 0) >= dest_limit)
            return CPOOL_LIMIT_DEST;
    }
    if (total_limit) {
        while (Telk_cshutdn_count(t) + pool->num_conn >= total_limit) {
            Connection* victim = pool_oldest_idle(pool, now, true);
            if (!victim)
                break;
            Telk_infof(t, "Discarding connection #%lld from %zu to reach total limit of %zu",
                       static_cast<long long>(victim->connection_id), pool->num_conn, total_limit);
            Telk_cpool_disconnect(t, victim, false);
        }
        if (Telk_cshutdn_count(t) + pool->num_conn >= total_limit)
            return CPOOL_LIMIT_TOTAL;
    }
    return CPOOL_LIMIT_OK;
}

bool Telk_cpool_conn_now_idle(Transfer* t, Connection* conn)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    PoolLock lock(pool);
    MultiHandle* m = t->multi;
    size_t limit = 0;
    if (m)
        limit = m->maxconnects > 0 ? size_t(m->maxconnects) : size_t(m->num_easy) * 4;
    conn->lastused = Telk_now();
    if (!conn->bits.in_pool)
        return false;
    if (!pool || !limit || pool->num_conn <= limit)
        return true;
    Telk_infof(t, "Connection pool is full, closing the oldest of %zu/%u", pool->num_conn,
               static_cast<unsigned>(limit));
    Connection* oldest = pool_oldest_idle(pool, conn->lastused, false);
    if (!oldest)
        return true;
    bool kept = oldest != conn;
    Telk_cpool_disconnect(t, oldest, false);
    return kept;
}

void Telk_cpool_disconnect(Transfer* t, Connection* conn, bool aborted)
{
    // The pool closes and frees only what it holds; a connection it never took (or one already on its
    // way out through the shutdown list) stays with whoever has it.
    if (!conn->bits.in_pool || (conn->xfers_attached && !aborted))
        return;
    ConnectionPool* pool = Telk_cpool_of(t);
    if (pool) {
        PoolLock lock(pool);
        pool_remove(pool, conn);
    }
    if (conn->connect_only)
        aborted = true;
    if (t && t->multi) {
        Telk_infof(t, "%s connection #%lld", aborted ? "closing" : "shutting down",
                   static_cast<long long>(conn->connection_id));
        pool_discard(pool, t, conn, aborted);
    } else {
        Telk_infof(t, "closing connection #%lld", static_cast<long long>(conn->connection_id));
        Telk_cshutdn_terminate(t, conn, !aborted);
    }
}

void Telk_cpool_conn_use_changed(Connection* conn)
{
    bool idle = conn->bits.in_pool && conn->xfers_attached == 0;
    if (!idle) {
        if (conn->idle_node.list())
            LinkedList::unlink(conn->idle_node);
        return;
    }
    if (conn->idle_node.list())
        return;
    LinkedList& list = bundle_of_list(conn->pool_node.list())->idle;
    // Keep the order of the bundle (ascending connection numbers): connections usually turn idle
    // in about the order they were made, so the place is found near the end.
    ListNode* after = list.tail();
    while (after && conn_of(after)->connection_id > conn->connection_id)
        after = after->prev();
    list.insert_after(after, conn, conn->idle_node);
}

bool Telk_cpool_find_idle(Transfer* t, char const* destination, CpoolMatch match, CpoolResult result,
                          void* user)
{
    return bundle_find(t, destination, &Bundle::idle, match, result, user);
}

bool Telk_cpool_find(Transfer* t, char const* destination, CpoolMatch match, CpoolResult result, void* user)
{
    return bundle_find(t, destination, &Bundle::conns, match, result, user);
}

void Telk_cpool_prune_dead(Transfer* t)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    if (!pool)
        return;
    PoolLock lock(pool);
    TimePoint now = Telk_now();
    if (Telk_timediff_ms(now, pool->last_cleanup) < CPOOL_PRUNE_INTERVAL_MS)
        return;
    while (Connection* dead =
               pool_each(pool, [t, now](Connection* c) { return Telk_conn_seems_dead(c, t, now); }))
        Telk_cpool_disconnect(t, dead, false);
    pool->last_cleanup = now;
}

void Telk_cpool_upkeep(Transfer* t)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    if (!pool)
        return;
    PoolLock lock(pool);
    TimePoint now = Telk_now();
    pool_each(pool, [t, now](Connection* c) {
        // A connection another transfer uses is that transfer's alone: with a shared pool it may be
        // changing the connection's filters on another thread right now.
        if (c->xfers_attached == 0 || c == t->conn)
            (void)Telk_conn_upkeep(t, c, now);
        return false;
    });
}

Connection* Telk_cpool_get_conn(Transfer* t, int64_t connection_id)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    if (!pool)
        return nullptr;
    PoolLock lock(pool);
    return pool_each(pool, [connection_id](Connection* c) { return c->connection_id == connection_id; });
}

void Telk_cpool_do_by_id(Transfer* t, int64_t connection_id, CpoolConnFunction fn, void* user)
{
    ConnectionPool* pool = Telk_cpool_of(t);
    if (!pool)
        return;
    PoolLock lock(pool);
    Connection* conn =
        pool_each(pool, [connection_id](Connection* c) { return c->connection_id == connection_id; });
    if (conn)
        fn(conn, t, user);
}

void Telk_cpool_do_locked(Transfer* t, Connection* conn, CpoolConnFunction fn, void* user)
{
    PoolLock lock(Telk_cpool_of(t));
    fn(conn, t, user);
}

telk_socket_t Telk_getconnectinfo(Transfer* t, Connection** connp)
{
    if (connp)
        *connp = nullptr;
    if (t->last_connection_id == -1)
        return TELK_SOCKET_BAD;
    Connection* conn = Telk_cpool_get_conn(t, t->last_connection_id);
    if (!conn) {
        t->last_connection_id = -1;
        return TELK_SOCKET_BAD;
    }
    if (connp)
        *connp = conn;
    return conn->sock[FIRSTSOCKET];
}

} // namespace telk
