/*
 * Drives the per-socket filter chains of a connection: builds and edits them, steps them through
 * connect and shutdown, moves bytes through them and asks them about their state. Calls enter at
 * the head, and a filter without its own operation hands most of them to its next through the
 * defaults; control events, shutdown and pollset changes are walked filter by filter here instead.
 * Connecting sets the connected flags that later decide where sends, receives and shutdown begin.
 * Deadlines share one convention: 0 is no limit, a negative value is expired.
 */
#include "conn/cfilters.h"

#include "easy/transfer.h"
#include "engine/pollset.h"
#include "engine/select.h"
#include "engine/timers.h"
#include "util/alloc.h"
#include "util/mprintf.h"

#include <climits>
#include <cstdarg>
#include <poll.h>

namespace telk {

namespace {

// Poll entries a blocking connect and Telk_conn_cf_poll prepare on the stack.
inline constexpr unsigned POLL_ENTRIES = POLLSET_MAX;
// How long a blocking connect waits per round, with and without a socket to wait on.
inline constexpr int64_t BLOCKING_POLL_MAX_MS = 1000;
// With no poll entry nothing can wake the wait early, so the round is kept short and the filters
// are stepped again soon.
inline constexpr int64_t BLOCKING_POLL_NOSOCK_MS = 10;

Connection* conn_of(Transfer const* t)
{
    return t ? t->conn : nullptr;
}

// Null for a null transfer, a transfer without a connection or an empty chain, so callers need one
// test. sockindex itself is not checked and must be 0 or 1.
ConnFilter* chain_of(Transfer const* t, int sockindex)
{
    Connection* conn = conn_of(t);
    return conn ? conn->cfilter[sockindex] : nullptr;
}

// The caller must have unlinked cf already. Its next is cleared first so that the destroy
// operation cannot reach the rest of the chain, and the filter's memory goes last because destroy
// still reads cf->ctx.
void cf_destroy(ConnFilter* cf, Transfer* t)
{
    cf->next = nullptr;
    cf->type->destroy(cf, t);
    tfree(cf);
}

// False covers both a missing filter and a query that failed; callers then use their own fallback
// instead of *answer.
bool cf_query_int(ConnFilter* cf, Transfer* t, int query, int* answer)
{
    if (!cf)
        return false;
    return cf->type->query(cf, t, query, answer, nullptr) == TELKE_OK;
}

// Milliseconds left of a limit started at start, with exactly nothing left reported as -1.
int64_t left_of(int64_t limit_ms, TimePoint start, TimePoint now)
{
    // With a limit of 1000 ms, 400 ms elapsed gives 600, 1000 gives -1 and 1200 gives -200. Zero
    // is kept free because the callers return it for "no limit".
    int64_t left = limit_ms - Telk_timediff_ms(now, start);
    return left == 0 ? -1 : left;
}

// An all-zero TimePoint stands for "not set". Clearing a shutdown timer and preparing a time query
// both rely on this.
bool time_is_set(TimePoint tp)
{
    return tp.seconds != 0 || tp.microseconds != 0;
}

// The progress meter's phase time: microseconds since the start of this single transfer, at least 1.
void record_phase_time(Transfer* t, int64_t* field, TimePoint at)
{
    // The result is added to the field, so repeated reports within one transfer sum up. A time 250
    // us after the start adds 250; one at or before the start adds 1.
    int64_t us = Telk_timediff_us(at, t->progress.t_startsingle);
    *field += us > 0 ? us : 1;
}

// Copies the connect times of chain 0 into the progress meter. A phase whose query fails or yields
// an unset time leaves its field as it was.
void report_connect_stats(Transfer* t)
{
    ConnFilter* cf = chain_of(t, FIRSTSOCKET);
    if (!cf)
        return;
    TimePoint at{};
    if (cf->type->query(cf, t, QUERY_TIMER_CONNECT, nullptr, &at) == TELKE_OK && time_is_set(at))
        record_phase_time(t, &t->progress.t_connect, at);
    // Cleared again so that the connect time cannot be taken for the handshake time if the second
    // query succeeds without writing an answer.
    at = TimePoint{};
    if (cf->type->query(cf, t, QUERY_TIMER_APPCONNECT, nullptr, &at) == TELKE_OK && time_is_set(at))
        record_phase_time(t, &t->progress.t_appconnect, at);
}

// *first is written only on a failure that counts, so the caller has to preset it to TELKE_OK.
// Without ignore_result, a failure in chain 0 keeps the event from chain 1; with it, both chains
// get the event whatever their filters return.
void conn_control_all(Transfer* t, bool ignore_result, int event, int arg1, void* arg2, TELKcode* first)
{
    Connection* conn = conn_of(t);
    if (!conn)
        return;
    for (int i = 0; i < 2; ++i) {
        TELKcode rc = Telk_conn_cf_control(conn->cfilter[i], t, ignore_result, event, arg1, arg2);
        if (rc != TELKE_OK && !ignore_result) {
            *first = rc;
            return;
        }
    }
}

TELKcode conn_broadcast(Transfer* t, int event, int arg1)
{
    TELKcode rc = TELKE_OK;
    conn_control_all(t, false, event, arg1, nullptr, &rc);
    return rc;
}

} // namespace

// ---- Defaults

TELKcode Telk_cf_def_shutdown(ConnFilter*, Transfer*, bool* done)
{
    *done = true;
    return TELKE_OK;
}

void Telk_cf_def_get_host(ConnFilter* cf, Transfer* t, char const** host, char const** display_host,
                          int* port)
{
    // Asks downwards until some filter has its own answer. Only the bottom filter falls back to
    // the connection's host and primary port, or to null names and port -1 when it belongs to no
    // connection.
    if (cf->next) {
        cf->next->type->get_host(cf->next, t, host, display_host, port);
        return;
    }
    *host = cf->conn ? cf->conn->host.name : nullptr;
    *display_host = cf->conn ? cf->conn->host.dispname : nullptr;
    *port = cf->conn ? cf->conn->primary.remote_port : -1;
}

// Does not pass the call on, because Telk_conn_cf_adjust_pollset visits the lower filters itself;
// forwarding would make them adjust the set twice.
void Telk_cf_def_adjust_pollset(ConnFilter*, Transfer*, Pollset*) {}

bool Telk_cf_def_data_pending(ConnFilter* cf, Transfer const* t)
{
    return cf->next ? cf->next->type->data_pending(cf->next, t) : false;
}

// The next filter may be null here: Telk_conn_cf_send then answers -1 with TELKE_SEND_ERROR.
ssize_t Telk_cf_def_send(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool eos, TELKcode* err)
{
    return Telk_conn_cf_send(cf->next, t, buf, len, eos, err);
}

ssize_t Telk_cf_def_recv(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err)
{
    return Telk_conn_cf_recv(cf->next, t, buf, len, err);
}

// The address of this function is a marker. Telk_conn_cf_control compares slots with it to skip
// filters that ignore events, and it forwards nothing since that walk reaches every filter on its
// own.
TELKcode Telk_cf_def_control(ConnFilter*, Transfer*, int, int, void*)
{
    return TELKE_OK;
}

bool Telk_cf_def_is_alive(ConnFilter* cf, Transfer* t, bool* input_pending)
{
    // A chain in which no filter has its own check counts as dead, so such a connection is not
    // reported as usable.
    return cf->next ? cf->next->type->is_alive(cf->next, t, input_pending) : false;
}

TELKcode Telk_cf_def_keep_alive(ConnFilter* cf, Transfer* t)
{
    return cf->next ? cf->next->type->keep_alive(cf->next, t) : TELKE_OK;
}

TELKcode Telk_cf_def_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2)
{
    // Reaching the bottom unanswered gives TELKE_UNKNOWN_OPTION, which callers treat as "no such
    // information" and replace with a default.
    return cf->next ? cf->next->type->query(cf->next, t, query, pres1, pres2) : TELKE_UNKNOWN_OPTION;
}

// ---- Traces

bool Telk_cf_trace_enabled(ConnFilter const* cf, Transfer const* t)
{
    return t && cf && Telk_info_enabled(t) && Telk_filter_trace(cf->type->trace)->log_level > 0;
}

void Telk_cf_trace(ConnFilter* cf, Transfer* t, char const* format, ...)
{
    if (!Telk_cf_trace_enabled(cf, t))
        return;
    char text[TRACE_LINE_MAX];
    va_list args;
    va_start(args, format);
    Telk_mvsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished line is passed as an argument to "%s", so percent signs inside it are not read
    // as format directives a second time.
    Telk_trace_filter(t, Telk_filter_trace(cf->type->trace), cf->sockindex, "%s", text);
}

void Telk_conn_cf_init_fields(Connection* conn)
{
    conn->connection_id = -1;
    conn->remote_port = -1;
    conn->primary.remote_port = -1;
    conn->transport = TRANSPORT_TCP;
    // The zero fill is not enough for the sockets, because 0 is a valid descriptor; they need the
    // explicit bad value. The entry points are stored per index and are what Telk_conn_send and
    // Telk_conn_recv call.
    for (int i = 0; i < 2; ++i) {
        conn->sock[i] = TELK_SOCKET_BAD;
        conn->send[i] = Telk_cf_send;
        conn->recv[i] = Telk_cf_recv;
        conn->cfilter[i] = nullptr;
    }
}

// ---- Creation and chain editing

TELKcode Telk_cf_create(ConnFilter** pcf, FilterType const* type, void* ctx)
{
    *pcf = nullptr;
    // The zeroed memory leaves next and conn null and both the connected and shutdown flags false;
    // adding the filter to a chain fills in the links.
    ConnFilter* cf = static_cast<ConnFilter*>(tcalloc(1, sizeof(ConnFilter)));
    if (!cf)
        return TELKE_OUT_OF_MEMORY;
    cf->type = type;
    cf->ctx = ctx;
    *pcf = cf;
    return TELKE_OK;
}

void Telk_conn_cf_add(Transfer* t, Connection* conn, int sockindex, ConnFilter* cf)
{
    // Overwrites cf->next, so cf must be a single filter and not the head of a chain, whose rest
    // would be lost.
    cf->next = conn->cfilter[sockindex];
    cf->conn = conn;
    cf->sockindex = sockindex;
    conn->cfilter[sockindex] = cf;
    Telk_cf_trace(cf, t, "added");
}

void Telk_conn_cf_insert_after(ConnFilter* cf_at, ConnFilter* cf_new)
{
    // Every filter of the new chain takes over the connection and index of cf_at, and the loop
    // ends on its last one, which is then joined to the old rest. Inserting X->Y after A in A->B
    // gives A->X->Y->B.
    ConnFilter* tail = cf_new;
    for (;;) {
        tail->conn = cf_at->conn;
        tail->sockindex = cf_at->sockindex;
        if (!tail->next)
            break;
        tail = tail->next;
    }
    tail->next = cf_at->next;
    cf_at->next = cf_new;
}

// Only filters below cf are compared, so cf itself is not found. With destroy_always, discard is
// freed even when it was not found; after that, or after a true result, the caller must not use it
// again.
bool Telk_conn_cf_discard_sub(ConnFilter* cf, ConnFilter* discard, Transfer* t, bool destroy_always)
{
    bool found = false;
    for (ConnFilter* at = cf; at && at->next; at = at->next) {
        if (at->next == discard) {
            at->next = discard->next;
            found = true;
            break;
        }
    }
    if (found || destroy_always)
        cf_destroy(discard, t);
    return found;
}

void Telk_conn_cf_discard_chain(ConnFilter** pcf, Transfer* t)
{
    // The chain pointer is cleared before the first destroy, so code reached from a destroy
    // operation does not find half-freed filters through it.
    ConnFilter* cf = *pcf;
    *pcf = nullptr;
    while (cf) {
        // Read before the destroy, which clears cf->next and frees cf.
        ConnFilter* next = cf->next;
        cf_destroy(cf, t);
        cf = next;
    }
}

void Telk_conn_cf_discard_all(Transfer* t, Connection* conn, int sockindex)
{
    ConnFilter* head = conn->cfilter[sockindex];
    conn->cfilter[sockindex] = nullptr;
    Telk_conn_cf_discard_chain(&head, t);
}

// ---- Connection-level operations

TELKcode Telk_conn_connect(Transfer* t, int sockindex, Blocking blocking, bool* done)
{
    // Steps the chain from its head. Non-blocking mode makes one step and may return TELKE_OK with
    // *done false, to be called again. Blocking mode repeats step and poll until the chain
    // connects, fails or runs out of time. A chain already connected returns at once, without a
    // second report of times or connection info.
    ConnFilter* cf = chain_of(t, sockindex);
    if (!cf) {
        *done = false;
        return TELKE_FAILED_INIT;
    }
    *done = cf->connected;
    if (*done)
        return TELKE_OK;

    struct pollfd fds[POLL_ENTRIES];
    for (;;) {
        // Data held back by a filter is pushed out before each step, since the peer may need it
        // before it can answer. TELKE_AGAIN only means the socket is full for now, so the connect
        // step still runs.
        if (Telk_conn_needs_flush(t, sockindex)) {
            TELKcode rc = Telk_conn_flush(t, sockindex);
            if (rc != TELKE_OK && rc != TELKE_AGAIN)
                return rc;
        }
        TELKcode rc = cf->type->connect(cf, t, done);
        Telk_cf_trace(cf, t, "Telk_conn_connect(block=%d) -> %d, done=%d", int(blocking), int(rc),
                      int(*done));
        if (rc != TELKE_OK) {
            Telk_cf_trace(cf, t, "Telk_conn_connect(), filter returned %d", int(rc));
            // Times are recorded on failure too, so a transport that connected before a later
            // phase failed still shows its connect time.
            report_connect_stats(t);
            return rc;
        }
        if (*done) {
            TELKcode ignored = TELKE_OK;
            // The event goes out before the endpoint is read below, so whatever filters update on
            // the connection in response appears in the message. Failures are ignored because the
            // connection already stands.
            conn_control_all(t, true, EVENT_CONN_INFO_UPDATE, 0, nullptr, &ignored);
            report_connect_stats(t);
            Connection* conn = t->conn;
            conn->keepalive = Telk_now();
            EndpointInfo const& ep = sockindex == SECONDARYSOCKET ? conn->secondary : conn->primary;
            Telk_infof(t, "Connected to %s (%s) port %u", conn->host.dispname ? conn->host.dispname : "",
                       ep.remote_ip, unsigned(ep.remote_port));
            return TELKE_OK;
        }
        if (blocking == Blocking::No)
            return TELKE_OK;

        int64_t left = Telk_timeleft(t, nullptr, true);
        int sock = TELK_SOCKET_BAD;
        bool have_sock = cf_query_int(cf, t, QUERY_SOCKET, &sock);
        if (left < 0) {
            Telk_failf(t, "connect timeout");
            return TELKE_OPERATION_TIMEDOUT;
        }
        Telk_cf_trace(cf, t, "Telk_conn_connect(block=1), do poll");
        Pollset ps;
        Telk_pollset_init(&ps);
        // The socket is entered before the filters adjust the set, which leaves them free to
        // change or remove its directions.
        if (have_sock && sock != TELK_SOCKET_BAD)
            Telk_pollset_change(t, &ps, sock, POLL_OUT, POLL_IN);
        Telk_conn_adjust_pollset(t, t->conn, &ps);
        unsigned count = 0;
        Telk_pollset_to_pollfds(&ps, fds, POLL_ENTRIES, &count);
        int64_t cap = count ? BLOCKING_POLL_MAX_MS : BLOCKING_POLL_NOSOCK_MS;
        // One wait ends at the cap or the deadline, whichever is nearer. With a socket, 5000 ms
        // left waits 1000 and 300 ms left waits 300; without one, both wait 10. A poll that merely
        // times out starts another round, where the deadline is checked again.
        int64_t wait = left > 0 && left < cap ? left : cap;
        int prc = Telk_poll(fds, count, wait);
        Telk_cf_trace(cf, t, "Telk_conn_connect(block=1), Telk_poll() -> %d", prc);
        if (prc < 0)
            return TELKE_COULDNT_CONNECT;
    }
}

void Telk_conn_close(Transfer* t, int sockindex)
{
    ConnFilter* cf = chain_of(t, sockindex);
    // Only the head is called; passing the close on to lower filters is up to each filter's close
    // operation.
    if (cf)
        cf->type->close(cf, t);
    Telk_shutdown_clear(t, sockindex);
}

// Shuts filters down from the top, one at a time, and can be called repeatedly: *done false with
// TELKE_OK means call again. Filters that are not connected or already finished are skipped at the
// top, and a chain with nothing left to shut down is done without starting a timer.
TELKcode Telk_conn_shutdown(Transfer* t, int sockindex, bool* done)
{
    ConnFilter* cf = chain_of(t, sockindex);
    while (cf && (!cf->connected || cf->shutdown))
        cf = cf->next;
    if (!cf) {
        *done = true;
        return TELKE_OK;
    }
    *done = false;
    TimePoint now = Telk_now();
    if (Telk_shutdown_started(t, sockindex)) {
        // Only a negative value is a timeout, since 0 stands for no deadline.
        if (Telk_shutdown_timeleft(t->conn, sockindex, &now) < 0) {
            Telk_infof(t, "shutdown timeout");
            return TELKE_OPERATION_TIMEDOUT;
        }
    } else {
        Telk_trace_feature(t, &Telk_trace_multi, "shutdown start on%s connection",
                           sockindex == SECONDARYSOCKET ? " secondary" : "");
        Telk_shutdown_start(t, sockindex, 0, &now);
    }
    for (; cf; cf = cf->next) {
        if (cf->shutdown)
            continue;
        bool cf_done = false;
        TELKcode rc = cf->type->shutdown(cf, t, &cf_done);
        if (rc != TELKE_OK) {
            Telk_cf_trace(cf, t, "shut down failed with %d", int(rc));
            return rc;
        }
        // Lower filters have to wait, because the unfinished one still needs them to carry its
        // closing data.
        if (!cf_done) {
            Telk_cf_trace(cf, t, "shut down not done yet");
            return TELKE_OK;
        }
        Telk_cf_trace(cf, t, "shut down successfully");
        // Remembers the progress, so the next call resumes below this filter instead of shutting
        // it down twice.
        cf->shutdown = true;
    }
    *done = true;
    return TELKE_OK;
}

ssize_t Telk_cf_send(Transfer* t, int sockindex, void const* buf, size_t len, bool eos, TELKcode* err)
{
    ConnFilter* cf = chain_of(t, sockindex);
    // While upper filters are still connecting, the data goes through the highest layer that is
    // ready and bypasses those above it.
    while (cf && !cf->connected)
        cf = cf->next;
    if (cf)
        return cf->type->send(cf, t, buf, len, eos, err);
    Telk_failf(t, "send: no filter connected");
    *err = TELKE_FAILED_INIT;
    return -1;
}

ssize_t Telk_cf_recv(Transfer* t, int sockindex, char* buf, size_t len, TELKcode* err)
{
    ConnFilter* cf = chain_of(t, sockindex);
    while (cf && !cf->connected)
        cf = cf->next;
    if (cf)
        return cf->type->recv(cf, t, buf, len, err);
    Telk_failf(t, "recv: no filter connected");
    *err = TELKE_FAILED_INIT;
    return -1;
}

TELKcode Telk_conn_send(Transfer* t, int sockindex, void const* buf, size_t len, bool eos, size_t* nwritten)
{
    TELKcode err = TELKE_OK;
    // The entry point's signed result is split into a code and a count. err is looked at only for
    // a negative result, so a count of 0 is still a success.
    ssize_t n = t->conn->send[sockindex](t, sockindex, buf, len, eos, &err);
    *nwritten = n < 0 ? 0 : size_t(n);
    return n < 0 ? err : TELKE_OK;
}

TELKcode Telk_conn_recv(Transfer* t, int sockindex, char* buf, size_t len, size_t* nread)
{
    TELKcode err = TELKE_OK;
    ssize_t n = t->conn->recv[sockindex](t, sockindex, buf, len, &err);
    *nread = n < 0 ? 0 : size_t(n);
    return n < 0 ? err : TELKE_OK;
}

TELKcode Telk_conn_cf_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    if (!cf)
        return TELKE_FAILED_INIT;
    return cf->type->connect(cf, t, done);
}

void Telk_conn_cf_close(ConnFilter* cf, Transfer* t)
{
    if (cf)
        cf->type->close(cf, t);
}

ssize_t Telk_conn_cf_send(ConnFilter* cf, Transfer* t, void const* buf, size_t len, bool eos, TELKcode* err)
{
    if (!cf) {
        *err = TELKE_SEND_ERROR;
        return -1;
    }
    return cf->type->send(cf, t, buf, len, eos, err);
}

ssize_t Telk_conn_cf_recv(ConnFilter* cf, Transfer* t, char* buf, size_t len, TELKcode* err)
{
    if (!cf) {
        *err = TELKE_RECV_ERROR;
        return -1;
    }
    return cf->type->recv(cf, t, buf, len, err);
}

// ---- State questions

bool Telk_conn_is_connected(Connection const* conn, int sockindex)
{
    ConnFilter const* cf = conn ? conn->cfilter[sockindex] : nullptr;
    return cf && cf->connected;
}

bool Telk_conn_is_ip_connected(Transfer const* t, int sockindex)
{
    // A connected filter implies that everything below it is connected, so the first one found
    // from the top settles the answer. An unconnected filter flagged FILTER_IP_CONNECT settles it
    // the other way.
    for (ConnFilter const* cf = chain_of(t, sockindex); cf; cf = cf->next) {
        if (cf->connected)
            return true;
        if (cf->type->flags & FILTER_IP_CONNECT)
            return false;
    }
    return false;
}

bool Telk_conn_cf_is_ssl(ConnFilter const* cf)
{
    // The search stops at the filter that provides the connection to the peer, so encryption below
    // that point does not count. The SSL flag is tested first, so a filter carrying both flags
    // counts as encrypted.
    for (; cf; cf = cf->next) {
        if (cf->type->flags & FILTER_SSL)
            return true;
        if (cf->type->flags & FILTER_IP_CONNECT)
            return false;
    }
    return false;
}

bool Telk_conn_is_ssl(Connection const* conn, int sockindex)
{
    return conn && Telk_conn_cf_is_ssl(conn->cfilter[sockindex]);
}

bool Telk_conn_is_multiplex(Connection const* conn, int sockindex)
{
    // Stops at the first TLS or IP-connect filter: multiplexing found further down does not belong
    // to this layer of the connection.
    for (ConnFilter const* cf = conn ? conn->cfilter[sockindex] : nullptr; cf; cf = cf->next) {
        if (cf->type->flags & FILTER_MULTIPLEX)
            return true;
        if (cf->type->flags & (FILTER_IP_CONNECT | FILTER_SSL))
            return false;
    }
    return false;
}

int Telk_conn_http_version(Transfer* t, Connection* conn)
{
    for (ConnFilter* cf = conn ? conn->cfilter[FIRSTSOCKET] : nullptr; cf; cf = cf->next) {
        // The topmost HTTP filter decides. A failed query or a version outside 0 to 255 gives 0,
        // the same answer as a chain without an HTTP filter above TLS.
        if (cf->type->flags & FILTER_HTTP) {
            int version = 0;
            if (cf->type->query(cf, t, QUERY_HTTP_VERSION, &version, nullptr) == TELKE_OK && version >= 0 &&
                version <= 255)
                return version;
            return 0;
        }
        if (cf->type->flags & (FILTER_IP_CONNECT | FILTER_SSL))
            return 0;
    }
    return 0;
}

bool Telk_conn_data_pending(Transfer const* t, int sockindex)
{
    // Picks the same filter that Telk_cf_recv would read from, so a true result speaks of data the
    // next receive can get.
    for (ConnFilter* cf = chain_of(t, sockindex); cf; cf = cf->next) {
        if (cf->connected)
            return cf->type->data_pending(cf, t);
    }
    return false;
}

bool Telk_conn_cf_needs_flush(ConnFilter* cf, Transfer* t)
{
    int pending = 0;
    return cf_query_int(cf, t, QUERY_NEED_FLUSH, &pending) && pending != 0;
}

bool Telk_conn_needs_flush(Transfer* t, int sockindex)
{
    return Telk_conn_cf_needs_flush(chain_of(t, sockindex), t);
}

TELKcode Telk_conn_flush(Transfer* t, int sockindex)
{
    return Telk_conn_cf_control(chain_of(t, sockindex), t, false, EVENT_FLUSH, 0, nullptr);
}

void Telk_conn_get_host(Transfer* t, int sockindex, char const** host, char const** display_host, int* port)
{
    ConnFilter* cf = chain_of(t, sockindex);
    if (cf) {
        cf->type->get_host(cf, t, host, display_host, port);
        return;
    }
    Connection* conn = conn_of(t);
    *host = conn ? conn->host.name : nullptr;
    *display_host = conn ? conn->host.dispname : nullptr;
    *port = conn ? conn->remote_port : -1;
}

telk_socket_t Telk_conn_get_socket(Transfer* t, int sockindex)
{
    Connection* conn = conn_of(t);
    if (!conn)
        return TELK_SOCKET_BAD;
    ConnFilter* cf = conn->cfilter[sockindex];
    // A connected or empty chain uses the socket stored on the connection. While connecting, the
    // filters are asked instead, as the socket may still be held inside one of them.
    if (!cf || cf->connected)
        return conn->sock[sockindex];
    return Telk_conn_cf_get_socket(cf, t);
}

telk_socket_t Telk_conn_cf_get_socket(ConnFilter* cf, Transfer* t)
{
    int sock = TELK_SOCKET_BAD;
    return cf_query_int(cf, t, QUERY_SOCKET, &sock) ? sock : TELK_SOCKET_BAD;
}

int Telk_conn_get_max_concurrent(Transfer* t, Connection* conn, int sockindex)
{
    // A missing connection, an unanswered query and a count of 0 or less all become 1, so the
    // result is at least 1.
    int n = 0;
    if (!conn || !cf_query_int(conn->cfilter[sockindex], t, QUERY_MAX_CONCURRENT, &n) || n <= 0)
        return 1;
    return n;
}

TELKcode Telk_conn_cf_get_ip_info(ConnFilter* cf, Transfer* t, bool* is_ipv6, EndpointInfo const** endpoint)
{
    if (!cf)
        return TELKE_UNKNOWN_OPTION;
    int ipv6 = 0;
    EndpointInfo const* ep = nullptr;
    TELKcode rc = cf->type->query(cf, t, QUERY_IP_INFO, &ipv6, &ep);
    // The outputs are written only on success; on failure the caller's values stay as they were.
    if (rc == TELKE_OK) {
        *is_ipv6 = ipv6 != 0;
        *endpoint = ep;
    }
    return rc;
}

bool Telk_conn_is_alive(Transfer* t, Connection* conn, bool* input_pending)
{
    ConnFilter* cf = conn ? conn->cfilter[FIRSTSOCKET] : nullptr;
    // A connection marked for closing counts as dead without asking its filters, and
    // *input_pending is left untouched in that case.
    if (!cf || conn->bits.close)
        return false;
    return cf->type->is_alive(cf, t, input_pending);
}

TELKcode Telk_conn_keep_alive(Transfer* t, Connection* conn, int sockindex)
{
    ConnFilter* cf = conn ? conn->cfilter[sockindex] : nullptr;
    return cf ? cf->type->keep_alive(cf, t) : TELKE_OK;
}

// ---- Pollsets

void Telk_conn_cf_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    // Filters above the one now connecting have not started and wait for nothing.
    while (cf && !cf->connected && cf->next && !cf->next->connected)
        cf = cf->next;
    // Shutdown proceeds from the top, so finished filters lie above the active one and no longer
    // wait for anything. From there down, each filter may change what those above it entered.
    while (cf && cf->shutdown)
        cf = cf->next;
    for (; cf; cf = cf->next)
        cf->type->adjust_pollset(cf, t, ps);
}

void Telk_conn_adjust_pollset(Transfer* t, Connection* conn, Pollset* ps)
{
    for (int i = 0; i < 2; ++i)
        Telk_conn_cf_adjust_pollset(conn->cfilter[i], t, ps);
}

void Telk_pollset_to_pollfds(Pollset const* ps, struct pollfd* fds, unsigned room, unsigned* count)
{
    unsigned n = 0;
    for (unsigned i = 0; i < ps->count && n < room; ++i) {
        // Sockets without a wanted direction are dropped, so *count can be below ps->count.
        // Actions {POLL_IN, 0, POLL_IN and POLL_OUT} give two entries. Sockets beyond room are
        // left out too; the callers here pass POLLSET_MAX entries.
        if (!ps->actions[i])
            continue;
        short events = 0;
        if (ps->actions[i] & POLL_IN)
            events |= POLLIN;
        if (ps->actions[i] & POLL_OUT)
            events |= POLLOUT;
        fds[n++] = {ps->sockets[i], events, 0};
    }
    *count = n;
}

int Telk_conn_cf_poll(ConnFilter* cf, Transfer* t, int64_t timeout_ms)
{
    Pollset ps;
    Telk_pollset_init(&ps);
    Telk_conn_cf_adjust_pollset(cf, t, &ps);
    struct pollfd fds[POLL_ENTRIES];
    unsigned count = 0;
    Telk_pollset_to_pollfds(&ps, fds, POLL_ENTRIES, &count);
    return Telk_poll(fds, count, timeout_ms);
}

// ---- Control events

TELKcode Telk_conn_cf_control(ConnFilter* cf, Transfer* t, bool ignore_result, int event, int arg1,
                              void* arg2)
{
    TELKcode result = TELKE_OK;
    for (; cf; cf = cf->next) {
        // Filters with the shared default have nothing to react to, so the call is saved.
        if (cf->type->control == Telk_cf_def_control)
            continue;
        TELKcode rc = cf->type->control(cf, t, event, arg1, arg2);
        if (!ignore_result && rc != TELKE_OK) {
            result = rc;
            break;
        }
    }
    return result;
}

TELKcode Telk_conn_ev_data_setup(Transfer* t)
{
    return conn_broadcast(t, EVENT_TRANSFER_SETUP, 0);
}

TELKcode Telk_conn_ev_data_idle(Transfer* t)
{
    return conn_broadcast(t, EVENT_TRANSFER_IDLE, 0);
}

TELKcode Telk_conn_ev_data_pause(Transfer* t, bool pause)
{
    return conn_broadcast(t, EVENT_TRANSFER_PAUSE, pause ? 1 : 0);
}

// Results are ignored so that a failing filter does not keep the others from learning that the
// transfer has ended.
void Telk_conn_ev_data_done(Transfer* t, bool premature)
{
    TELKcode ignored = TELKE_OK;
    conn_control_all(t, true, EVENT_TRANSFER_DONE, premature ? 1 : 0, nullptr, &ignored);
}

void Telk_conn_ev_data_done_send(Transfer* t)
{
    TELKcode ignored = TELKE_OK;
    conn_control_all(t, true, EVENT_TRANSFER_DONE_SEND, 0, nullptr, &ignored);
}

// ---- Timers

int64_t Telk_timeleft(Transfer const* t, TimePoint const* now, bool during_connect)
{
    int64_t total = t->set.timeout;
    // Without a total timeout there is no limit outside the connect phase. While connecting there
    // is one in any case, since an unset connect timeout takes the default.
    if (total <= 0 && !during_connect)
        return 0;
    TimePoint at = now ? *now : Telk_now();
    int64_t left = 0;
    if (total > 0)
        left = left_of(total, t->progress.t_startop, at);
    if (during_connect) {
        int64_t limit = t->set.connecttimeout > 0 ? t->set.connecttimeout : DEFAULT_CONNECT_TIMEOUT_MS;
        int64_t connect_left = left_of(limit, t->progress.t_startsingle, at);
        // With a total of 5000 ms begun 2000 ms ago, 3000 are left; a default connect limit begun
        // 1000 ms ago leaves 299000, so the result is 3000. An expired limit is negative and
        // therefore wins over one still running.
        if (total <= 0 || connect_left < left)
            left = connect_left;
    }
    return left;
}

void Telk_shutdown_start(Transfer* t, int sockindex, int64_t timeout_ms, TimePoint const* now)
{
    Connection* conn = t->conn;
    conn->shutdown_start[sockindex] = now ? *now : Telk_now();
    // No option sets a shutdown timeout of its own, so a negative request takes the default.
    if (timeout_ms < 0)
        timeout_ms = DEFAULT_SHUTDOWN_TIMEOUT_MS;
    // One limit is kept for both socket indexes while the start times are separate, so starting
    // either shutdown sets the limit that both are measured against.
    conn->shutdown_timeout_ms = timeout_ms;
    // The transfer runs again when the deadline passes, so an unanswered shutdown ends in a timeout.
    if (timeout_ms > 0)
        Telk_expire(t, timeout_ms, TIMEOUT_SHUTDOWN);
}

int64_t Telk_shutdown_timeleft(Connection const* conn, int sockindex, TimePoint const* now)
{
    if (!time_is_set(conn->shutdown_start[sockindex]) || conn->shutdown_timeout_ms <= 0)
        return 0;
    TimePoint at = now ? *now : Telk_now();
    return left_of(conn->shutdown_timeout_ms, conn->shutdown_start[sockindex], at);
}

int64_t Telk_conn_shutdown_timeleft(Connection const* conn, TimePoint const* now)
{
    if (conn->shutdown_timeout_ms <= 0)
        return 0;
    // The clock is read once, so both indexes are compared at the same moment.
    TimePoint at = now ? *now : Telk_now();
    int64_t least = 0;
    for (int i = 0; i < 2; ++i) {
        int64_t left = Telk_shutdown_timeleft(conn, i, &at);
        // Zero means no deadline and must not win as the smallest value. Times left of 500 and -1
        // give -1 in either order, so an expired shutdown is reported first.
        if (left && (!least || left < least))
            least = left;
    }
    return least;
}

void Telk_shutdown_clear(Transfer* t, int sockindex)
{
    // Closing may happen without a connection, so both pointers are tested. Clearing the start
    // time lets a later shutdown on this index begin a fresh timer.
    if (t && t->conn)
        t->conn->shutdown_start[sockindex] = TimePoint{};
}

bool Telk_shutdown_started(Transfer const* t, int sockindex)
{
    return t && t->conn && time_is_set(t->conn->shutdown_start[sockindex]);
}

} // namespace telk
