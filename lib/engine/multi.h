// MultiHandle: the record behind a multi handle (TELKM), and the services it offers its transfers.
//
// A multi handle owns the list membership of its transfers (through the nodes inside each Transfer,
// so moving a transfer between queues never allocates), its own administrative easy handle and the
// transfer buffers it lends to one transfer at a time. The caches, the connection pool and the event
// bookkeeping of later subsystems hang off it too; where one is not built yet, multi.cpp has a named
// seam at the point where it plugs in.
#pragma once

#include "conn/cpool.h"
#include "engine/mstate.h"
#include "util/alloc.h"
#include "util/forward.h"
#include "util/hash.h"
#include "util/idhash.h"
#include "util/llist.h"
#include "util/splay.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct SocketEntry;
struct PollsetRecord;

inline constexpr uint32_t MULTI_MAGIC = 0x000BAB1Eu;
inline constexpr long MULTI_DEFAULT_CONCURRENT_STREAMS = 100;
inline constexpr size_t MULTI_ID_HASH_SLOTS = 991;
inline constexpr size_t MULTI_PROTO_HASH_SLOTS = 23;

// Slot counts of the tables a multi handle creates.
struct MultiSizes {
    size_t socket_slots;  // socket hash
    size_t cpool_slots;   // connection pool hash
    size_t dns_slots;     // DNS cache hash
    size_t session_slots; // TLS session cache entries
};
// A multi handle made by the application, and the small private one of the blocking perform.
inline constexpr MultiSizes MULTI_SIZES_DEFAULT = {911, 97, 71, 25};
inline constexpr MultiSizes MULTI_SIZES_PRIVATE = {1, 3, 7, 3};

// A buffer lent to one transfer at a time.
struct XferBuffer {
    char* data;
    size_t size;
};

// Storage a candidate connection left behind when a pooled connection was reused instead, for the
// next candidate that one of the handle's transfers builds (lib/conn/connect.cpp): the zero-filled
// record and the texts every connection has.
struct ConnSpare {
    Connection* block;
    SpareText host;
    SpareText user;
    SpareText passwd;
    SpareText destination;
};

struct MultiHandle {
    uint32_t magic; // MULTI_MAGIC while valid, 0 once cleaned up

    unsigned num_easy;  // transfers added
    unsigned num_alive; // transfers added and not yet COMPLETED

    LinkedList msglist; // TelkMsg records not yet read
    LinkedList process; // transfers being driven: every state except PENDING and MSGSENT
    LinkedList pending; // transfers in PENDING, waiting for a connection
    LinkedList msgsent; // transfers in MSGSENT

    Transfer* admin; // owned: the internal easy handle used for connection shutdowns

    telk_push_callback push_cb; // stored only: server push needs HTTP/2
    void* push_userp;
    telk_multi_timer_callback timer_cb;
    void* timer_userp;
    telk_socket_callback socket_cb;
    void* socket_userp;

    // Event bookkeeping (engine/events.h): the pollset last announced per transfer (by mid) and per
    // connection in shutdown (by connection id). The tables have no destructor: the event code owns
    // and releases the Pollset records.
    IdHashTable xfer_pollsets;
    IdHashTable conn_pollsets;
    HashTable proto_hash; // protocol-specific data shared by the transfers

    ConnSpare conn_spare;  // storage of the last candidate connection that gave way to a pooled one
    XferBuffer xfer_buf;   // receive buffer, TELKOPT_BUFFERSIZE bytes
    XferBuffer xfer_ulbuf; // upload buffer, TELKOPT_UPLOAD_BUFFERSIZE bytes
    XferBuffer xfer_sockbuf;

    long maxconnects;           // idle connections the pool may keep
    long max_host_connections;  // per host, 0 = unlimited
    long max_total_connections; // in total, 0 = unlimited
    long max_concurrent_streams;

    long last_timeout_ms; // the value last given to the timer callback, -1 for none
    // The deadline behind last_timeout_ms, valid while last_expire_set.
    TimePoint last_expire_ts;
    bool last_expire_set;

    SplayTree timetree; // each transfer with an armed timer, keyed by its earliest deadline
    uint64_t run_round; // counts the rounds of due transfers run by telk_multi_socket_action

    // SocketEntry by socket number (owned), kept only while a socket callback is set (engine/events.h).
    HashTable sockhash;
    // Released socket entries and pollset records (owned, emptied; engine/events.cpp), reused before
    // new ones are allocated, so sockets and transfers that come and go in steady state do not
    // allocate them each time. They never outnumber the most that were in use at once.
    SocketEntry* spare_entries;
    PollsetRecord* spare_pollsets;

    // The wakeup event descriptor: [0] is read, [1] is written; both -1 when unavailable.
    int wakeup_pair[2];

    int64_t next_easy_mid; // the mid of the next added transfer

    bool multiplex;           // multiplexing allowed (TELKMOPT_PIPELINING bit 1)
    bool recheck;             // a connection changed: re-examine the pending queue
    bool in_callback;         // an application callback is running
    bool dead;                // an event callback failed: no further work
    bool xfer_buf_borrowed;   // xfer_buf is lent out
    bool xfer_ulbuf_borrowed; // xfer_ulbuf is lent out
    bool sockbuf_borrowed;    // xfer_sockbuf is lent out

    ConnectionPool cpool; // the connections of the transfers that use no share's pool
    ShutdownList cshutdn; // connections being shut down

    HashTable dnscache; // DnsEntry values, for the transfers that do not use a share handle's
    uint8_t ipv6_works; // Ipv6Works: whether IPv6 sockets can be made, once tested
};

// The record behind a public handle, or null when the pointer is null or not stamped as a multi handle.
inline MultiHandle* Telk_multi_of(TELKM* handle)
{
    if (!handle)
        return nullptr;
    MultiHandle* m = reinterpret_cast<MultiHandle*>(handle);
    return m->magic == MULTI_MAGIC ? m : nullptr;
}
inline TELKM* Telk_handle_of(MultiHandle* m)
{
    return reinterpret_cast<TELKM*>(m);
}

// Creates a multi handle with the given table sizes, or returns null.
[[nodiscard]] MultiHandle* Telk_multi_handle_create(MultiSizes const& sizes);

// Changes the state of a transfer and runs the entry action. Entering COMPLETED counts the transfer as
// no longer alive and releases the transfer buffers once none is.
void Telk_multi_set_state(Transfer* t, MultiState state);

// Reports the result of a transfer that has reached COMPLETED: to its internal completion callback when
// it has one, else as a completion message for telk_multi_info_read. Moves it to MSGSENT.
void Telk_multi_post_completion(Transfer* t, TELKcode result);

// Moves the first transfer waiting in `pending` back to `process`, in CONNECT, to be run at once.
void Telk_multi_process_pending(MultiHandle* m);
// The one queue of m a transfer in state belongs in while it is added: pending in PENDING, msgsent in
// MSGSENT, process in every other state.
LinkedList const* Telk_multi_queue_for_state(MultiHandle const* m, MultiState state);

// The transfer with the given mid, searched in process, then msgsent, then pending; null when none.
[[nodiscard]] Transfer* Telk_multi_find_transfer(MultiHandle* m, int64_t mid);

// Lends the multi handle's receive (xfer_buf) or upload (xfer_ulbuf) buffer to t, sized by its
// TELKOPT_BUFFERSIZE or TELKOPT_UPLOAD_BUFFERSIZE. TELKE_FAILED_INIT without a multi handle or with a
// zero size, TELKE_AGAIN when already lent out, TELKE_OUT_OF_MEMORY.
[[nodiscard]] TELKcode Telk_multi_xfer_buf_borrow(Transfer* t, char** buf, size_t* len);
void Telk_multi_xfer_buf_release(Transfer* t, char* buf);
[[nodiscard]] TELKcode Telk_multi_xfer_ulbuf_borrow(Transfer* t, char** buf, size_t* len);
void Telk_multi_xfer_ulbuf_release(Transfer* t, char* buf);

// The in-callback mark. Every site that calls an application callback on behalf of a transfer in a
// multi handle sets it for the duration: public multi calls on that handle then return
// TELKM_RECURSIVE_API_CALL, and easy calls that would re-enter the engine TELKE_RECURSIVE_API_CALL.
// A null multi handle (a transfer not added anywhere) is ignored.
inline bool Telk_multi_in_callback(MultiHandle const* m)
{
    return m && m->in_callback;
}
void Telk_multi_enter_callback(MultiHandle* m);
void Telk_multi_leave_callback(MultiHandle* m);

// Marks m as inside a callback for the lifetime of the scope and restores the previous mark after it,
// so nested callback sites (a debug callback inside a write callback) leave the outer mark in place.
class MultiCallbackScope {
public:
    explicit MultiCallbackScope(MultiHandle* m) noexcept : m_(m), was_(Telk_multi_in_callback(m))
    {
        Telk_multi_enter_callback(m_);
    }
    ~MultiCallbackScope()
    {
        if (!was_)
            Telk_multi_leave_callback(m_);
    }
    MultiCallbackScope(MultiCallbackScope const&) = delete;
    MultiCallbackScope& operator=(MultiCallbackScope const&) = delete;

private:
    MultiHandle* m_;
    bool was_;
};

// Runs one step of transfer t at now: its state machine as far as it gets without waiting. The
// socket interface runs each due transfer through it.
[[nodiscard]] // The loop of telk_multi_perform over every transfer (also run by telk_multi_socket_all).
TELKMcode
Telk_multi_perform_all(MultiHandle* m, int* running);
TELKMcode Telk_multi_run_transfer(MultiHandle* m, TimePoint now, Transfer* t);

// For easy calls that drive the engine (perform, recv, send, upkeep): TELKE_RECURSIVE_API_CALL when the
// multi handle running t (its multi handle, else its private one) is inside a callback.
[[nodiscard]] TELKcode Telk_easy_check_reentry(Transfer const* t);

} // namespace telk
