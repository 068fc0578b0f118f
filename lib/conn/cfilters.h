// Connection filters: the layers every byte of a connection passes through, and their chains.
//
// A connection has one chain per socket index. The chain is driven from the top: a call enters the head
// filter, which does its own work and passes the call on to its `next`. The socket filter sits at the
// bottom; happy eyeballs, proxy tunnels and TLS stack above it.
//
// Each kind of filter is one static FilterType. Slots a type does not implement point at the shared
// Telk_cf_def_* operations, so call sites never test for null; the control broadcasts recognise
// Telk_cf_def_control and skip such filters.
#pragma once

#include "conn/connection.h"
#include "easy/trace.h"
#include "util/forward.h"
#include "util/timeval.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <telk/telk.h>

struct pollfd;

namespace telk {

// FilterType flags.
inline constexpr int FILTER_IP_CONNECT = 1; // once connected, the connection to the peer exists
inline constexpr int FILTER_SSL = 2;        // encrypts the data of this connection
inline constexpr int FILTER_MULTIPLEX = 4;  // carries several transfers at once
inline constexpr int FILTER_PROXY = 8;      // talks to a proxy
inline constexpr int FILTER_HTTP = 16;      // speaks an HTTP version, answers QUERY_HTTP_VERSION

// Queries: an int answer in *pres1, a pointer answer in *pres2 (as documented per code).
inline constexpr int QUERY_MAX_CONCURRENT = 1;   // int: transfers that may share the connection
inline constexpr int QUERY_CONNECT_REPLY_MS = 2; // int: connect start to first byte, -1 before
inline constexpr int QUERY_SOCKET = 3;           // int: the socket
inline constexpr int QUERY_TIMER_CONNECT = 4;    // TimePoint in *pres2: transport connected
inline constexpr int QUERY_TIMER_APPCONNECT = 5; // TimePoint in *pres2: TLS handshake done
inline constexpr int QUERY_NEED_FLUSH = 7;       // int: non-zero while unsent data is held
inline constexpr int QUERY_IP_INFO = 8;          // int: 1 for IPv6; EndpointInfo const* in *pres2
inline constexpr int QUERY_HTTP_VERSION = 9;     // int: the HTTP version spoken

// Control events.
inline constexpr int EVENT_TRANSFER_SETUP = 4;
inline constexpr int EVENT_TRANSFER_IDLE = 5;
inline constexpr int EVENT_TRANSFER_PAUSE = 6; // arg1: 1 pause, 0 unpause
inline constexpr int EVENT_TRANSFER_DONE = 7;  // arg1: 1 when the transfer ended prematurely
inline constexpr int EVENT_TRANSFER_DONE_SEND = 8;
inline constexpr int EVENT_CONN_INFO_UPDATE = 256;
inline constexpr int EVENT_FORGET_SOCKET = 257; // drop the socket handle without closing it
inline constexpr int EVENT_FLUSH = 258;

enum class Blocking : bool { No = false, Yes = true };

struct FilterType {
    char const* name;
    int flags; // FILTER_* bits
    // The trace switch of this type; its log_level (0 = off) is raised at run time by the trace
    // configuration, which reaches every type through this id.
    FilterTraceId trace;

    // Releases ctx. The filter is already unlinked (next is null).
    void (*destroy)(ConnFilter* cf, Transfer* t);
    // Advances connecting. Sets *done once this filter and everything below it are connected.
    TELKcode (*connect)(ConnFilter* cf, Transfer* t, bool* done);
    // Closes this filter and, as a rule, the ones below; the filter is no longer connected after it.
    void (*close)(ConnFilter* cf, Transfer* t);
    // Orderly shutdown of this filter only (the chain walk visits each filter). *done when finished.
    TELKcode (*shutdown)(ConnFilter* cf, Transfer* t, bool* done);
    // The host name, display name and port this filter talks to.
    void (*get_host)(ConnFilter* cf, Transfer* t, char const** host, char const** display_host, int* port);
    // Adds or removes the sockets and directions this filter waits on.
    void (*adjust_pollset)(ConnFilter* cf, Transfer* t, Pollset* ps);
    // True when received data is buffered and a receive would return at once.
    bool (*data_pending)(ConnFilter* cf, Transfer const* t);
    // Returns bytes sent, or -1 with *err set; TELKE_AGAIN means "call again when writable". The
    // buffer stays the caller's. eos marks the last bytes of the upload.
    ssize_t (*send)(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool eos, TELKcode* err);
    // Returns bytes received (0 = end of stream), or -1 with *err set (TELKE_AGAIN: call again when
    // readable).
    ssize_t (*recv)(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err);
    // Reacts to a control event (EVENT_*).
    TELKcode (*control)(ConnFilter* cf, Transfer* t, int event, int arg1, void* arg2);
    // Liveness of an idle connection; sets *input_pending when data is waiting to be read.
    bool (*is_alive)(ConnFilter* cf, Transfer* t, bool* input_pending);
    // Sends keep-alive traffic.
    TELKcode (*keep_alive)(ConnFilter* cf, Transfer* t);
    // Answers a query (QUERY_*).
    TELKcode (*query)(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2);
};

struct ConnFilter {
    FilterType const* type;
    ConnFilter* next;   // the filter below; null at the bottom
    void* ctx;          // owned: filter-private state, released by type->destroy
    Connection* conn;   // the connection whose chain holds it (borrowed)
    int sockindex;      // 0 or 1
    bool connected : 1; // this filter, and so everything below it, is connected
    bool shutdown : 1;  // this filter has completed its shutdown
};

// The shared defaults for the last ten slots.
TELKcode Telk_cf_def_shutdown(ConnFilter* cf, Transfer* t, bool* done);
void Telk_cf_def_get_host(ConnFilter* cf, Transfer* t, char const** host, char const** display_host,
                          int* port);
void Telk_cf_def_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps);
bool Telk_cf_def_data_pending(ConnFilter* cf, Transfer const* t);
ssize_t Telk_cf_def_send(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool eos, TELKcode* err);
ssize_t Telk_cf_def_recv(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err);
TELKcode Telk_cf_def_control(ConnFilter* cf, Transfer* t, int event, int arg1, void* arg2);
bool Telk_cf_def_is_alive(ConnFilter* cf, Transfer* t, bool* input_pending);
TELKcode Telk_cf_def_keep_alive(ConnFilter* cf, Transfer* t);
TELKcode Telk_cf_def_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2);

// A filter trace line of cf's type, shown when verbose and the type's trace are on. t may be null.
void Telk_cf_trace(ConnFilter* cf, Transfer* t, char const* format, ...)
    __attribute__((format(printf, 3, 4)));
// Whether such a line would be shown (to skip building costly arguments).
bool Telk_cf_trace_enabled(ConnFilter const* cf, Transfer const* t);

// Prepares the filter fields of a zero-filled connection: no sockets, no chains, the chain send and
// receive as entry points, id -1, ports -1, TCP transport.
void Telk_conn_cf_init_fields(Connection* conn);

// ---- Creation and chain editing

// A new filter of that type owning ctx, all other fields clear, in *pcf. On TELKE_OUT_OF_MEMORY
// *pcf is null and ctx stays the caller's.
[[nodiscard]] TELKcode Telk_cf_create(ConnFilter** pcf, FilterType const* type, void* ctx);
// Puts cf on top of the chain sockindex of conn; it takes conn and sockindex. Cannot fail.
void Telk_conn_cf_add(Transfer* t, Connection* conn, int sockindex, ConnFilter* cf);
// Splices the chain starting at cf_new directly below cf_at.
void Telk_conn_cf_insert_after(ConnFilter* cf_at, ConnFilter* cf_new);
// Looks for discard among the filters below cf; unlinks it when found. Destroys it when found or
// when destroy_always. Returns whether it was found.
bool Telk_conn_cf_discard_sub(ConnFilter* cf, ConnFilter* discard, Transfer* t, bool destroy_always);
// Destroys every filter of *pcf, top to bottom, and clears *pcf.
void Telk_conn_cf_discard_chain(ConnFilter** pcf, Transfer* t);
// The same for the chain sockindex of conn; the head is cleared first.
void Telk_conn_cf_discard_all(Transfer* t, Connection* conn, int sockindex);

// ---- Connection-level operations on t's current connection (t->conn)

[[nodiscard]] TELKcode Telk_conn_connect(Transfer* t, int sockindex, Blocking blocking, bool* done);
void Telk_conn_close(Transfer* t, int sockindex);
[[nodiscard]] TELKcode Telk_conn_shutdown(Transfer* t, int sockindex, bool* done);
// Through the first connected filter from the top; none connected is TELKE_FAILED_INIT.
ssize_t Telk_cf_send(Transfer* t, int sockindex, void const* buf, size_t len, bool eos, TELKcode* err);
ssize_t Telk_cf_recv(Transfer* t, int sockindex, char* buf, size_t len, TELKcode* err);
// Through the connection's entry points; *n is the count, 0 on failure.
[[nodiscard]] TELKcode Telk_conn_send(Transfer* t, int sockindex, void const* buf, size_t len, bool eos,
                                      size_t* nwritten);
[[nodiscard]] TELKcode Telk_conn_recv(Transfer* t, int sockindex, char* buf, size_t len, size_t* nread);

// One filter's operations, with the fixed answers for a missing filter.
[[nodiscard]] TELKcode Telk_conn_cf_connect(ConnFilter* cf, Transfer* t, bool* done);
void Telk_conn_cf_close(ConnFilter* cf, Transfer* t);
ssize_t Telk_conn_cf_send(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool eos, TELKcode* err);
ssize_t Telk_conn_cf_recv(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err);

// ---- State questions

bool Telk_conn_is_connected(Connection const* conn, int sockindex);
bool Telk_conn_is_ip_connected(Transfer const* t, int sockindex);
bool Telk_conn_cf_is_ssl(ConnFilter const* cf);
bool Telk_conn_is_ssl(Connection const* conn, int sockindex);
bool Telk_conn_is_multiplex(Connection const* conn, int sockindex);
int Telk_conn_http_version(Transfer* t, Connection* conn);
bool Telk_conn_data_pending(Transfer const* t, int sockindex);
bool Telk_conn_needs_flush(Transfer* t, int sockindex);
bool Telk_conn_cf_needs_flush(ConnFilter* cf, Transfer* t);
[[nodiscard]] TELKcode Telk_conn_flush(Transfer* t, int sockindex);
void Telk_conn_get_host(Transfer* t, int sockindex, char const** host, char const** display_host, int* port);
telk_socket_t Telk_conn_get_socket(Transfer* t, int sockindex);
telk_socket_t Telk_conn_cf_get_socket(ConnFilter* cf, Transfer* t);
int Telk_conn_get_max_concurrent(Transfer* t, Connection* conn, int sockindex);
[[nodiscard]] TELKcode Telk_conn_cf_get_ip_info(ConnFilter* cf, Transfer* t, bool* is_ipv6,
                                                EndpointInfo const** endpoint);
bool Telk_conn_is_alive(Transfer* t, Connection* conn, bool* input_pending);
[[nodiscard]] TELKcode Telk_conn_keep_alive(Transfer* t, Connection* conn, int sockindex);

// ---- Pollsets

// Lets the sub-chain from cf adjust ps: filters above the one that is connecting add nothing, filters
// already shut down are skipped.
void Telk_conn_cf_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps);
// Chain 0, then chain 1 of conn.
void Telk_conn_adjust_pollset(Transfer* t, Connection* conn, Pollset* ps);
// Waits at most timeout_ms for what the sub-chain from cf waits on; Telk_poll's result.
int Telk_conn_cf_poll(ConnFilter* cf, Transfer* t, int64_t timeout_ms);
// Poll entries (readable for POLL_IN, writable for POLL_OUT) of the non-empty actions of ps, in
// fds[0..*count).
void Telk_pollset_to_pollfds(Pollset const* ps, struct pollfd* fds, unsigned room, unsigned* count);

// ---- Control events

// Sends the event to cf and every filter below, skipping those with the default control; unless
// ignore_result, stops at the first failure and returns it.
[[nodiscard]] TELKcode Telk_conn_cf_control(ConnFilter* cf, Transfer* t, bool ignore_result, int event,
                                            int arg1, void* arg2);
// Broadcasts to both chains of t's connection, index 0 first.
[[nodiscard]] TELKcode Telk_conn_ev_data_setup(Transfer* t);
[[nodiscard]] TELKcode Telk_conn_ev_data_idle(Transfer* t);
[[nodiscard]] TELKcode Telk_conn_ev_data_pause(Transfer* t, bool pause);
void Telk_conn_ev_data_done(Transfer* t, bool premature);
void Telk_conn_ev_data_done_send(Transfer* t);

// ---- Timers

// Used for TELKOPT_CONNECTTIMEOUT_MS 0, and for a shutdown without a timeout setting.
inline constexpr int64_t DEFAULT_CONNECT_TIMEOUT_MS = 300000;
inline constexpr int64_t DEFAULT_SHUTDOWN_TIMEOUT_MS = 2000;

// Milliseconds left of the total timeout (from the start of the whole operation) and, when
// during_connect, of the connect timeout (from the start of this single transfer), the smaller of
// both. 0 means no limit; exactly nothing left is -1. now null: the current time.
int64_t Telk_timeleft(Transfer const* t, TimePoint const* now, bool during_connect);
// Starts the shutdown timer of sockindex at now (null: the current time). A negative timeout_ms takes
// the shutdown timeout setting; 0 stores no deadline.
void Telk_shutdown_start(Transfer* t, int sockindex, int64_t timeout_ms, TimePoint const* now);
// 0 when not started or without a deadline; else what is left, exactly nothing left is -1.
int64_t Telk_shutdown_timeleft(Connection const* conn, int sockindex, TimePoint const* now);
// The smallest non-zero time left over both indexes; 0 when none has a deadline.
int64_t Telk_conn_shutdown_timeleft(Connection const* conn, TimePoint const* now);
void Telk_shutdown_clear(Transfer* t, int sockindex);
bool Telk_shutdown_started(Transfer const* t, int sockindex);

} // namespace telk
