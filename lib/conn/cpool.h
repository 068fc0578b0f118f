// The connection pool and the shutdown list.
//
// A ConnectionPool keeps every connection of a multi handle, grouped by destination key into bundles
// (oldest first), gives connections and transfers their numbers, applies the per-host and total
// limits and prunes dead and surplus connections. A connection that is no longer wanted goes through
// two stages: a graceful shutdown of its filter chains (TLS close notify and the like), driven by the
// multi handle's ShutdownList from its event loop, and then termination, which frees it.
#pragma once

#include "util/forward.h"
#include "util/hash.h"
#include "util/llist.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

// Dead connections are looked for at most this often.
inline constexpr int64_t CPOOL_PRUNE_INTERVAL_MS = 1000;
// The total timeout an internal transfer gets for a protocol disconnect.
inline constexpr int64_t CPOOL_DISCONNECT_TIMEOUT_MS = 2000;

struct ConnectionPool {
    HashTable dest_hash;        // destination key with its terminating zero -> bundle
    size_t num_conn;            // connections in the pool
    int64_t next_connection_id; // from 0
    int64_t next_easy_id;       // from 0, back to 0 before it would turn negative
    TimePoint last_cleanup;     // last dead-connection prune
    Transfer* idata;            // the administrative transfer that closes connections
    ShareHandle* share;         // when the pool belongs to a share
    bool initialised;
};

// Connections whose graceful shutdown is running, oldest first; one per multi handle.
struct ShutdownList {
    MultiHandle* multi;
    LinkedList list;
    bool initialised;
};

// Results of Telk_cpool_check_limits.
enum CpoolLimit : int { CPOOL_LIMIT_OK = 0, CPOOL_LIMIT_DEST = 1, CPOOL_LIMIT_TOTAL = 2 };

// Takes the pool's lock (the share's connection lock for a share's pool) unless this thread holds it
// already; true when it was taken here, to be handed to Telk_cpool_unlock. A null pool takes nothing.
bool Telk_cpool_lock(ConnectionPool* pool);
void Telk_cpool_unlock(ConnectionPool* pool, bool took);

// Holds the lock of the pool serving t for a scope.
class CpoolLockScope {
public:
    explicit CpoolLockScope(ConnectionPool* pool) : pool_(pool), took_(Telk_cpool_lock(pool)) {}
    ~CpoolLockScope() { Telk_cpool_unlock(pool_, took_); }
    CpoolLockScope(CpoolLockScope const&) = delete;
    CpoolLockScope& operator=(CpoolLockScope const&) = delete;

private:
    ConnectionPool* pool_;
    bool took_;
};

void Telk_cpool_init(ConnectionPool* pool, Transfer* idata, ShareHandle* share, size_t slots);
void Telk_cpool_destroy(ConnectionPool* pool);
// The pool serving t: its share's when the share shares connections, else that of its private
// multi handle, else that of the multi handle it is added to; null otherwise.
ConnectionPool* Telk_cpool_of(Transfer const* t);
// Gives t its number and forgets its last connection.
void Telk_cpool_xfer_init(Transfer* t);
// TELKE_FAILED_INIT without a pool, TELKE_OUT_OF_MEMORY when a bundle cannot be made (nothing changed).
[[nodiscard]] TELKcode Telk_cpool_add(Transfer* t, Connection* conn);
[[nodiscard]] CpoolLimit Telk_cpool_check_limits(Transfer* t, Connection* conn);
// A transfer is done with conn: true when conn stays in the pool (never for one the pool does not hold).
[[nodiscard]] bool Telk_cpool_conn_now_idle(Transfer* t, Connection* conn);
// Takes conn out of the pool and shuts it down (in the shutdown list when that takes time) or, when
// aborted, closes it at once; then frees it. A connection still in use is left alone unless aborted;
// one the pool does not hold is left to its owner.
void Telk_cpool_disconnect(Transfer* t, Connection* conn, bool aborted);

using CpoolMatch = bool (*)(Connection* conn, void* user);
using CpoolResult = bool (*)(bool found, void* user);
// Walks the bundle of destination oldest first until match says yes; result gives the answer.
bool Telk_cpool_find(Transfer* t, char const* destination, CpoolMatch match, CpoolResult result, void* user);
// The same walk over only the connections of the bundle that no transfer uses (in the same order).
bool Telk_cpool_find_idle(Transfer* t, char const* destination, CpoolMatch match, CpoolResult result,
                          void* user);
// To be called whenever conn's count of attached transfers changes: keeps its bundle's idle list.
void Telk_cpool_conn_use_changed(Connection* conn);
void Telk_cpool_prune_dead(Transfer* t);
void Telk_cpool_upkeep(Transfer* t);
Connection* Telk_cpool_get_conn(Transfer* t, int64_t connection_id);
using CpoolConnFunction = void (*)(Connection* conn, Transfer* t, void* user);
void Telk_cpool_do_by_id(Transfer* t, int64_t connection_id, CpoolConnFunction fn, void* user);
void Telk_cpool_do_locked(Transfer* t, Connection* conn, CpoolConnFunction fn, void* user);
// The index-0 socket of t's last connection, TELK_SOCKET_BAD when it is gone.
telk_socket_t Telk_getconnectinfo(Transfer* t, Connection** connp);

// ---- Shutdown list

void Telk_cshutdn_init(ShutdownList* list, MultiHandle* multi);
void Telk_cshutdn_destroy(ShutdownList* list, Transfer* t);
void Telk_cshutdn_add(ShutdownList* list, Transfer* t, Connection* conn, size_t conns_in_pool);
// One pass over every connection (sock TELK_SOCKET_BAD), or over the one owning sock.
void Telk_cshutdn_perform(ShutdownList* list, Transfer* t, telk_socket_t sock);
// The pass of a multi handle's perform, run by its administrative transfer.
void Telk_cshutdn_perform(MultiHandle* m, Transfer* admin);
// One shutdown step with t lent to conn; *done once both chains are shut down.
void Telk_cshutdn_run_once(Transfer* t, Connection* conn, bool* done);
// Closes and frees conn, after one more filter shutdown step when do_shutdown.
void Telk_cshutdn_terminate(Transfer* t, Connection* conn, bool do_shutdown);
size_t Telk_cshutdn_count(Transfer const* t);
size_t Telk_cshutdn_dest_count(Transfer const* t, char const* destination);
// The sockets of connections in shutdown for the waiting functions.
using CshutdnSocketVisitor = bool (*)(void* user, telk_socket_t s, unsigned action);
// Calls visit for each socket and the directions it waits for; false when a visit said stop.
bool Telk_cshutdn_visit_sockets(ShutdownList* list, Transfer* t, CshutdnSocketVisitor visit, void* user);

} // namespace telk
