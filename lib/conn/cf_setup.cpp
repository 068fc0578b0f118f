// "HAPPY-EYEBALLS" races the address families of a resolved host (RFC 8305): IPv6 first, IPv4 after a
// delay or as soon as IPv6 has failed, each family trying its addresses one after another. "SETUP"
// builds a fresh chain below itself one connected layer at a time.
#include "conn/cf_socket.h"
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/strerror.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/timers.h"
#include "util/alloc.h"
#include "util/strcase.h"
#include "vtls/vtls.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>

namespace telk {

namespace {

using SocketCreator = TELKcode (*)(ConnFilter** pcf, Transfer* t, Connection* conn, AddressEntry const& entry,
                                   int transport);

// Pairs a transport with the function that makes its bottom filter. setup_connect looks the
// transport up here before it inserts anything, so a transport without an entry ends in
// TELKE_UNSUPPORTED_PROTOCOL with the chain still empty.
struct TransportCreator {
    int transport;
    SocketCreator create;
};
constexpr TransportCreator kCreators[] = {
    {TRANSPORT_TCP, Telk_cf_socket_create},
    {TRANSPORT_UDP, Telk_cf_socket_create},
    {TRANSPORT_UNIX, Telk_cf_socket_create},
};

// An attempt that gets more than this much time is halved when more addresses of its family follow.
constexpr int64_t HALVE_ABOVE_MS = 600;

// ---- Happy eyeballs

struct Baller {
    char const* name;
    // Start of this family's addresses, kept so that an inconclusive pass can be rewound to it
    // once.
    AddressList const* first;
    // Address being tried, or null once the family has run out. It points into the resolver's
    // list, so the DnsEntry has to outlive the baller.
    AddressList const* addr;
    int ai_family;
    SocketCreator cf_create;
    // Chain of the current attempt. he_won moves it to the filter's next pointer and nulls it
    // here, so the baller's own cleanup cannot discard the winning connection.
    ConnFilter* cf; // owned
    // The baller whose end releases this one before its delay is over; null for the one that
    // starts at once.
    Baller* primary;
    // Counted from HappyCtx::started, not from the start of the primary's latest attempt.
    int64_t delay_ms;
    TimePoint started;
    int64_t timeout_ms;
    TimeoutId expire_id;
    // TELKE_OK while an attempt is under way or connected. With another value on a started baller
    // that is not done, he_connecting moves on to the next address.
    TELKcode result;
    int error;
    bool rewound : 1;
    bool has_started : 1;
    bool is_done : 1;
    bool connected : 1;
    bool shutdown : 1;
    // Set when an attempt ended in TELKE_WEIRD_SERVER_REPLY. Together with rewound it allows a
    // single second pass over the addresses.
    bool inconclusive : 1;
};

enum class HappyState : uint8_t { Init, Connecting, Connected };

// State of one race. A baller sits either in its slot of baller or in winner, never in both,
// because he_free_ballers destroys whatever it finds in all three pointers.
struct HappyCtx {
    int transport;
    SocketCreator cf_create;
    DnsEntry* remotehost; // borrowed: the connection holds the reference
    HappyState state;
    Baller* baller[2];
    Baller* winner;
    TimePoint started;
};

HappyCtx& he_ctx(ConnFilter* cf)
{
    return *static_cast<HappyCtx*>(cf->ctx);
}

// Searches strictly after a, unlike first_of_family, which also considers a itself. A null a gives
// null, so callers may pass an exhausted position.
AddressList const* next_of_family(AddressList const* a, int family)
{
    for (a = a ? a->next : nullptr; a; a = a->next) {
        if (a->family == family)
            return a;
    }
    return nullptr;
}

AddressList const* first_of_family(AddressList const* a, int family)
{
    for (; a; a = a->next) {
        if (a->family == family)
            return a;
    }
    return nullptr;
}

// Takes the pointer by reference and nulls it, so that freeing the same slot again does nothing.
// The attempt's filters go first, as the baller holds the only pointer to them.
void baller_free(Baller*& b, Transfer* t)
{
    if (!b)
        return;
    Telk_conn_cf_discard_chain(&b->cf, t);
    destroy(b);
    b = nullptr;
}

void he_free_ballers(HappyCtx& c, Transfer* t)
{
    baller_free(c.baller[0], t);
    baller_free(c.baller[1], t);
    baller_free(c.winner, t);
}

// Shares the remaining time among the addresses of a family. With 10000 ms left and another
// address to follow, this attempt gets 5000 ms; 601 ms gives 300, while 600 stays whole. The last
// address of the family gets all that is left.
int64_t attempt_timeout(AddressList const* addr, int family, int64_t time_left)
{
    return next_of_family(addr, family) && time_left > HALVE_ABOVE_MS ? time_left / 2 : time_left;
}

// Makes the filter for the current address and walks on through the family while creation itself
// fails. It only creates: connecting begins when he_connecting next calls the new chain. If the
// address is already null on entry, the loop is skipped, the baller becomes done and result keeps
// the error of the last attempt.
void baller_start(ConnFilter* cf, Transfer* t, Baller* b, int64_t timeout_ms)
{
    HappyCtx& c = he_ctx(cf);
    b->error = 0;
    b->connected = false;
    b->has_started = true;
    while (b->addr) {
        b->started = Telk_now();
        b->timeout_ms = attempt_timeout(b->addr, b->ai_family, timeout_ms);
        AddressEntry entry = {b->addr->family, b->addr->socktype, b->addr->protocol, b->addr->addrlen,
                              b->addr->addr};
        ConnFilter* sub = nullptr;
        TELKcode rc = b->cf_create(&sub, t, cf->conn, entry, c.transport);
        if (rc != TELKE_OK) {
            Telk_cf_trace(cf, t, "%s failed", b->name);
            Telk_conn_cf_discard_chain(&sub, t);
        } else {
            // The chain belongs to the baller and is not yet linked below cf, so each filter in it
            // is given the connection and socket index here.
            for (ConnFilter* f = sub; f; f = f->next) {
                f->conn = cf->conn;
                f->sockindex = cf->sockindex;
            }
            // The timer makes the transfer come back to give up on this address. It is needed only
            // when there is another one to move on to.
            if (next_of_family(b->addr, b->ai_family))
                Telk_expire(t, b->timeout_ms, b->expire_id);
            // The previous attempt's chain is dropped only after its successor exists; when
            // creation fails it stays in place until a later address succeeds or the baller is
            // freed.
            Telk_conn_cf_discard_chain(&b->cf, t);
            b->cf = sub;
        }
        b->result = rc;
        if (rc == TELKE_OK)
            break;
        b->addr = next_of_family(b->addr, b->ai_family);
    }
    if (!b->addr)
        b->is_done = true;
}

char const* family_name(int family)
{
    return family == AF_INET ? "ipv4" : family == AF_INET6 ? "ipv6" : "ip";
}

// Result starts as a failure, so a baller that has not begun is not mistaken for one with an
// attempt under way. The baller is stored in its slot at once, which lets he_connect free it if a
// later step of he_init fails. The timeout set here serves the trace; baller_start works it out
// again.
TELKcode baller_create(Baller** out, HappyCtx& c, AddressList const* first, Baller* primary, int64_t delay_ms,
                       TimeoutId id, int64_t time_left)
{
    Baller* b = create<Baller>();
    if (!b)
        return TELKE_OUT_OF_MEMORY;
    b->name = family_name(first->family);
    b->first = b->addr = first;
    b->ai_family = first->family;
    b->cf_create = c.cf_create;
    b->primary = primary;
    b->delay_ms = delay_ms;
    b->expire_id = id;
    b->result = TELKE_COULDNT_CONNECT;
    b->timeout_ms = attempt_timeout(first, first->family, time_left);
    *out = b;
    return TELKE_OK;
}

TELKcode he_init(ConnFilter* cf, Transfer* t)
{
    HappyCtx& c = he_ctx(cf);
    int64_t time_left = Telk_timeleft(t, nullptr, true);
    if (time_left < 0) {
        Telk_failf(t, "Connection time-out");
        return TELKE_OPERATION_TIMEDOUT;
    }
    c.started = Telk_now();
    AddressList const* list = c.remotehost ? c.remotehost->addr : nullptr;
    AddressList const* fam[2] = {nullptr, nullptr};
    uint8_t want = cf->conn->dns.ip_version;
    if (want == TELK_IPRESOLVE_V4) {
        fam[0] = first_of_family(list, AF_INET);
    } else if (want == TELK_IPRESOLVE_V6) {
        fam[0] = first_of_family(list, AF_INET6);
    } else {
        fam[0] = first_of_family(list, AF_INET6);
        fam[1] = first_of_family(list, AF_INET);
        if (!fam[0] && !fam[1])
            fam[0] = list;
    }
    if (!fam[0]) {
        fam[0] = fam[1];
        fam[1] = nullptr;
    }
    if (!fam[0])
        return TELKE_COULDNT_CONNECT;

    TELK_TRY(baller_create(&c.baller[0], c, fam[0], nullptr, 0, TIMEOUT_EYEBALLS_FIRST, time_left));
    Telk_cf_trace(cf, t, "created %s (timeout %lldms)", c.baller[0]->name,
                  static_cast<long long>(c.baller[0]->timeout_ms));
    if (fam[1]) {
        int64_t delay = t->set.happy_eyeballs_timeout;
        TELK_TRY(
            baller_create(&c.baller[1], c, fam[1], c.baller[0], delay, TIMEOUT_EYEBALLS_SECOND, time_left));
        Telk_cf_trace(cf, t, "created %s (timeout %lldms)", c.baller[1]->name,
                      static_cast<long long>(c.baller[1]->timeout_ms));
        Telk_expire(t, delay, TIMEOUT_HAPPY_EYEBALLS);
    }
    c.state = HappyState::Connecting;
    return TELKE_OK;
}

// Chooses one error for the whole race. The first baller's failure takes precedence: if IPv6 was
// refused and IPv4 timed out, the refusal is reported. The second baller's result counts only when
// the first one has none to offer.
TELKcode he_fail(ConnFilter* cf, Transfer* t)
{
    HappyCtx& c = he_ctx(cf);
    Telk_cf_trace(cf, t, "all eyeballers failed");
    for (Baller* b : c.baller) {
        if (b)
            Telk_cf_trace(cf, t, "%s assess started=%d, result=%d", b->name, b->has_started ? 1 : 0,
                          int(b->result));
    }
    TELKcode rc = TELKE_COULDNT_CONNECT;
    if (c.baller[0] && c.baller[0]->has_started && c.baller[0]->result != TELKE_OK)
        rc = c.baller[0]->result;
    else if (c.baller[1] && c.baller[1]->has_started)
        rc = c.baller[1]->result != TELKE_OK ? c.baller[1]->result : TELKE_COULDNT_CONNECT;
    // An address that could not even be tried for lack of memory says more than a refusal elsewhere.
    for (Baller* b : c.baller) {
        if (b && b->result == TELKE_OUT_OF_MEMORY)
            rc = TELKE_OUT_OF_MEMORY;
    }
    Connection* conn = cf->conn;
    Telk_failf(t, "Failed to connect to %s port %u after %lld ms: %s", Telk_conn_peer_host(conn)->name,
               unsigned(conn->primary.remote_port),
               static_cast<long long>(Telk_timediff_ms(Telk_now(), t->progress.t_startsingle)),
               telk_easy_strerror(rc));
    return rc;
}

void he_won(ConnFilter* cf, Transfer* t)
{
    HappyCtx& c = he_ctx(cf);
    c.state = HappyState::Connected;
    cf->connected = true;
    cf->next = c.winner->cf;
    c.winner->cf = nullptr;
    he_free_ballers(c, t);
    Connection* conn = cf->conn;
    if (conn->handler && (conn->handler->protocol & (PROTO_SCP | PROTO_SFTP)))
        Telk_pgrs_record_time(t, ProgressTimer::AppConnect);
    if (Telk_cf_trace_enabled(cf, t)) {
        bool ipv6 = false;
        EndpointInfo const* ep = nullptr;
        if (Telk_conn_cf_get_ip_info(cf->next, t, &ipv6, &ep) == TELKE_OK && ep)
            Telk_cf_trace(cf, t, "Connected to %s (%s) port %u", conn->host.dispname, ep->remote_ip,
                          unsigned(ep->remote_port));
    }
    ++t->info.numconnects;
}

// One round over the ballers; *done when one has connected.
TELKcode he_connecting(ConnFilter* cf, Transfer* t, bool* done)
{
    HappyCtx& c = he_ctx(cf);
    // A round judges the started ballers, then starts those whose turn has come. Another round
    // follows only after a start, and has_started lets each baller be started from here just once,
    // so the loop ends.
    for (;;) {
        TimePoint now = Telk_now();
        int ongoing = 0;
        int waiting = 0;
        for (int i = 0; i < 2 && !c.winner; ++i) {
            Baller* b = c.baller[i];
            if (!b || b->is_done)
                continue;
            // A waiting baller keeps the race alive even when the other has failed; otherwise
            // he_fail would be called before the second family had its chance.
            if (!b->has_started) {
                ++waiting;
                continue;
            }
            if (!b->connected && b->result == TELKE_OK) {
                bool sub_done = false;
                b->result = Telk_conn_cf_connect(b->cf, t, &sub_done);
                if (b->result == TELKE_WEIRD_SERVER_REPLY)
                    b->inconclusive = true;
                if (b->result == TELKE_OK && sub_done) {
                    b->is_done = true;
                    // The timeout is checked only after the connect call, so an attempt that
                    // completes late but before this check still wins. The error is set by hand
                    // because no system call failed.
                    b->connected = true;
                } else if (b->result == TELKE_OK && Telk_timediff_ms(now, b->started) >= b->timeout_ms) {
                    Telk_infof(t, "%s connect timeout after %lldms, move on!", b->name,
                               static_cast<long long>(b->timeout_ms));
                    b->error = ETIMEDOUT;
                    b->result = TELKE_OPERATION_TIMEDOUT;
                }
                Telk_cf_trace(cf, t, "%s connect -> %d, connected=%d", b->name, int(b->result),
                              b->connected ? 1 : 0);
            }
            if (b->result == TELKE_OK && b->connected) {
                // Moving the baller out of its slot keeps a single owner; with both pointers set
                // it would be destroyed twice.
                c.winner = b;
                c.baller[i] = nullptr;
                break;
            }
            if (b->result == TELKE_OK) {
                ++ongoing;
                continue;
            }
            if (b->is_done)
                continue;
            // The baller's own error, such as the ETIMEDOUT above, goes to the transfer. If it has
            // none, the errno that the socket filter left in the transfer is remembered instead.
            if (b->error)
                t->info.os_errno = b->error;
            else if (t->info.os_errno)
                b->error = int(t->info.os_errno);
            // Only the first socket walks through the remaining addresses. Any other socket index
            // gives up after its first failed attempt.
            if (cf->sockindex == FIRSTSOCKET) {
                b->addr = next_of_family(b->addr, b->ai_family);
                // One more pass from the first address when some attempt was inconclusive. The
                // rewound flag keeps this from repeating for ever.
                if (!b->addr && b->inconclusive && !b->rewound) {
                    b->inconclusive = false;
                    b->rewound = true;
                    b->addr = b->first;
                }
                baller_start(cf, t, b, Telk_timeleft(t, &now, true));
            } else {
                b->result = TELKE_COULDNT_CONNECT;
                b->error = 0;
                b->has_started = true;
                b->is_done = true;
            }
            if (!b->is_done) {
                Telk_cf_trace(cf, t, "%s trying next", b->name);
                // The new filter has not opened a socket yet, so there is nothing to poll. Running
                // again at once lets the next call connect it.
                Telk_expire(t, 0, TIMEOUT_RUN_NOW);
                ++ongoing;
            } else {
                Telk_cf_trace(cf, t, "%s done", b->name);
            }
        }
        if (c.winner) {
            *done = true;
            he_won(cf, t);
            return TELKE_OK;
        }
        if (!ongoing && !waiting)
            return he_fail(cf, t);
        int64_t left = Telk_timeleft(t, &now, true);
        if (left < 0) {
            Telk_failf(t, "Connection timeout after %lld ms",
                       static_cast<long long>(Telk_timediff_ms(now, t->progress.t_startsingle)));
            return TELKE_OPERATION_TIMEDOUT;
        }
        // A baller that could not start any attempt is done at once: the next round judges it now,
        // failing the race or starting the other family, instead of leaving the transfer with no
        // socket and no timer to wake it.
        bool rerun = false;
        for (Baller* b : c.baller) {
            if (!b || b->has_started || b->is_done)
                continue;
            // The second family starts when its delay is over or its primary is done, whichever
            // comes first. With a delay of 200 ms and an IPv6 family that runs out of addresses
            // after 50 ms, IPv4 starts in that same round, at 50 ms.
            bool primary_done = b->primary && b->primary->is_done;
            if (!primary_done && Telk_timediff_ms(now, c.started) < b->delay_ms)
                continue;
            baller_start(cf, t, b, left);
            if (b->is_done) {
                Telk_cf_trace(cf, t, "%s done", b->name);
            } else {
                Telk_cf_trace(cf, t, "%s starting (timeout=%lldms)", b->name,
                              static_cast<long long>(b->timeout_ms));
                ++ongoing;
            }
            // Go round again after a successful start too, so that the new attempt's connect call
            // is made now and its socket can be watched.
            rerun = true;
        }
        if (rerun)
            continue;
        return TELKE_OK;
    }
}

TELKcode he_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    HappyCtx& c = he_ctx(cf);
    *done = false;
    if (cf->connected || c.state == HappyState::Connected) {
        *done = true;
        return TELKE_OK;
    }
    if (c.state == HappyState::Init) {
        TELKcode rc = he_init(cf, t);
        if (rc != TELKE_OK) {
            he_free_ballers(c, t);
            return rc;
        }
    }
    return he_connecting(cf, t, done);
}

void he_close(ConnFilter* cf, Transfer* t)
{
    HappyCtx& c = he_ctx(cf);
    Telk_cf_trace(cf, t, "close");
    he_free_ballers(c, t);
    cf->connected = false;
    c.state = HappyState::Init;
    if (cf->next) {
        Telk_conn_cf_close(cf->next, t);
        Telk_conn_cf_discard_chain(&cf->next, t);
    }
}

// Frees what the context owns, but leaves cf->next alone. The ballers have to go before the
// context that points to them.
void he_destroy(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "destroy");
    HappyCtx* c = static_cast<HappyCtx*>(cf->ctx);
    if (c) {
        he_free_ballers(*c, t);
        destroy(c);
    }
    cf->ctx = nullptr;
}

// After a win there is nothing to do here. During the race each attempt's chain is shut down, and
// one that fails to do so counts as finished, so it cannot hold up the others. The returned code
// comes from the connect attempts, not from the shutdown calls.
TELKcode he_shutdown(ConnFilter* cf, Transfer* t, bool* done)
{
    HappyCtx& c = he_ctx(cf);
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    bool all = true;
    for (Baller* b : c.baller) {
        if (!b || b->shutdown || !b->cf)
            continue;
        bool bdone = false;
        if (b->cf->type->shutdown(b->cf, t, &bdone) != TELKE_OK || bdone)
            b->shutdown = true;
        else
            all = false;
    }
    *done = all;
    TELKcode rc = TELKE_OK;
    if (all) {
        if (c.baller[1] && c.baller[1]->result != TELKE_OK)
            rc = c.baller[1]->result;
        else if (c.baller[0])
            rc = c.baller[0]->result;
    }
    Telk_cf_trace(cf, t, "shutdown -> %d, done=%d", int(rc), *done ? 1 : 0);
    return rc;
}

void he_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    HappyCtx& c = he_ctx(cf);
    if (cf->connected)
        return;
    // While the race is on, the sockets of both families are watched, so progress on either wakes
    // the transfer.
    for (Baller* b : c.baller) {
        if (b && b->cf)
            Telk_conn_cf_adjust_pollset(b->cf, t, ps);
    }
    Telk_cf_trace(cf, t, "adjust_pollset -> %u socks", ps->count);
}

bool he_data_pending(ConnFilter* cf, Transfer const* t)
{
    HappyCtx& c = he_ctx(cf);
    if (cf->connected)
        return cf->next && cf->next->type->data_pending(cf->next, t);
    for (Baller* b : c.baller) {
        if (b && b->cf && b->cf->type->data_pending(b->cf, t))
            return true;
    }
    return false;
}

// Before a win the attempts are not below cf->next, so connect timings are gathered from the
// ballers. Other queries, and all queries after the win, go to the default handler.
TELKcode he_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2)
{
    HappyCtx& c = he_ctx(cf);
    if (!cf->connected) {
        if (query == QUERY_CONNECT_REPLY_MS) {
            // The quickest reply counts: 40 and 25 ms give 25. It stays -1 when no attempt has had
            // an answer.
            int best = -1;
            for (Baller* b : c.baller) {
                int ms = -1;
                if (b && b->cf && b->cf->type->query(b->cf, t, query, &ms, nullptr) == TELKE_OK && ms >= 0 &&
                    (best < 0 || ms < best))
                    best = ms;
            }
            *pres1 = best;
            Telk_cf_trace(cf, t, "query connect reply: %dms", best);
            return TELKE_OK;
        }
        if (query == QUERY_TIMER_CONNECT || query == QUERY_TIMER_APPCONNECT) {
            // A zero time stands for "not yet"; the later of the two attempts' times is reported.
            TimePoint latest = {0, 0};
            for (Baller* b : c.baller) {
                TimePoint when = {0, 0};
                if (b && b->cf && b->cf->type->query(b->cf, t, query, nullptr, &when) == TELKE_OK &&
                    time_compare(when, latest) > 0)
                    latest = when;
            }
            *static_cast<TimePoint*>(pres2) = latest;
            return TELKE_OK;
        }
    }
    return Telk_cf_def_query(cf, t, query, pres1, pres2);
}

// ---- Setup

// The layers of a connection's chain are added in this order, one state each.
enum class SetupState : uint8_t { Init, Transport, Socks, HttpProxy, Haproxy, Tls, Done };

struct SetupCtx {
    SetupState state;
    TELKcode failed;      // a layer that could not be put in place: every later connect answers it
    DnsEntry* remotehost; // borrowed
    // 1 asks for TLS, -1 leaves it to the protocol handler's flag, and other values mean no TLS.
    int ssl_mode;
    int transport;
};

SetupCtx& setup_ctx(ConnFilter* cf)
{
    return *static_cast<SetupCtx*>(cf->ctx);
}

// Remembers a failure to add a layer, so that no later connect goes on without it.
TELKcode fail_setup(SetupCtx& c, TELKcode rc)
{
    if (rc != TELKE_OK)
        c.failed = rc;
    return rc;
}

// Insertion points of the layers that come with their own filters: the SOCKS proxy, TLS to an HTTPS
// proxy, the HTTP tunnel, the HAProxy header and TLS to the origin. Until a layer's filter exists,
// asking for it fails rather than silently connecting without it.
TELKcode layer_missing(Transfer* t, char const* name)
{
    Telk_failf(t, "%s filter is not built in", name);
    return TELKE_NOT_BUILT_IN;
}
TELKcode insert_socks(ConnFilter* cf, Transfer* t)
{
    return Telk_cf_socks_proxy_insert_after(cf, t);
}
TELKcode insert_ssl_proxy(ConnFilter* cf, Transfer* t)
{
    return Telk_ssl_proxy_cf_insert_after(cf, t);
}
TELKcode insert_http_proxy(ConnFilter*, Transfer* t)
{
    return layer_missing(t, "HTTP-PROXY");
}
TELKcode insert_haproxy(ConnFilter* cf, Transfer* t)
{
    return Telk_cf_haproxy_insert_after(cf, t);
}
TELKcode insert_ssl(ConnFilter* cf, Transfer* t)
{
    return Telk_ssl_cf_insert_after(cf, t);
}

// A filter of type owning a new Ctx that init fills.
template <class Ctx, class Init>
TELKcode filter_with_ctx(ConnFilter** pcf, FilterType const* type, Init&& init)
{
    Ctx* c = create<Ctx>();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    // Filled before the filter exists, so no filter is ever seen with an empty context.
    init(*c);
    TELKcode rc = Telk_cf_create(pcf, type, c);
    // The filter takes the context over only on success; until then it must be destroyed here.
    if (rc != TELKE_OK)
        destroy(c);
    return rc;
}

TELKcode he_create(ConnFilter** pcf, Transfer*, int transport, SocketCreator create_fn, DnsEntry* remotehost)
{
    return filter_with_ctx<HappyCtx>(pcf, &kHappyEyeballsFilter, [&](HappyCtx& c) {
        c.transport = transport;
        c.cf_create = create_fn;
        c.remotehost = remotehost;
    });
}

TELKcode setup_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    SetupCtx& c = setup_ctx(cf);
    if (c.failed != TELKE_OK)
        return c.failed;
    Connection* conn = cf->conn;
    for (;;) {
        if (cf->next && !cf->next->connected) {
            TELK_TRY(Telk_conn_cf_connect(cf->next, t, done));
            if (!*done)
                return TELKE_OK;
            // The layers below are up; this filter is done only once its own layers are in place.
            *done = false;
        }
        switch (c.state) {
        case SetupState::Init: {
            SocketCreator create_fn = nullptr;
            for (TransportCreator const& tc : kCreators) {
                if (tc.transport == c.transport)
                    create_fn = tc.create;
            }
            if (!create_fn) {
                Telk_cf_trace(cf, t, "unsupported transport type %d", c.transport);
                return TELKE_UNSUPPORTED_PROTOCOL;
            }
            ConnFilter* he = nullptr;
            TELK_TRY(he_create(&he, t, c.transport, create_fn, c.remotehost));
            he->conn = cf->conn;
            he->sockindex = cf->sockindex;
            Telk_conn_cf_insert_after(cf, he);
            c.state = SetupState::Transport;
            continue;
        }
        case SetupState::Transport:
            if (conn->bits.socksproxy)
                TELK_TRY(fail_setup(c, insert_socks(cf, t)));
            c.state = SetupState::Socks;
            continue;
        case SetupState::Socks:
            if (conn->bits.httpproxy) {
                if (Telk_proxy_is_https(conn->http_proxy.proxytype) && !Telk_conn_is_ssl(conn, cf->sockindex))
                    TELK_TRY(fail_setup(c, insert_ssl_proxy(cf, t)));
                if (conn->bits.tunnel_proxy)
                    TELK_TRY(fail_setup(c, insert_http_proxy(cf, t)));
            }
            c.state = SetupState::HttpProxy;
            continue;
        case SetupState::HttpProxy:
            if (t->set.bits2.haproxyprotocol) {
                if (Telk_conn_is_ssl(conn, cf->sockindex)) {
                    Telk_failf(t, "haproxy protocol not support with SSL encryption in place (QUIC?)");
                    return fail_setup(c, TELKE_UNSUPPORTED_PROTOCOL);
                }
                TELK_TRY(fail_setup(c, insert_haproxy(cf, t)));
            }
            c.state = SetupState::Haproxy;
            continue;
        case SetupState::Haproxy: {
            bool want_tls = c.ssl_mode == 1 ||
                            (c.ssl_mode == -1 && conn->handler && (conn->handler->flags & PROTO_FLAG_SSL));
            if (want_tls && !Telk_conn_is_ssl(conn, cf->sockindex))
                TELK_TRY(fail_setup(c, insert_ssl(cf, t)));
            c.state = SetupState::Tls;
            continue;
        }
        case SetupState::Tls:
        case SetupState::Done: break;
        }
        break;
    }
    c.state = SetupState::Done;
    cf->connected = true;
    *done = true;
    return TELKE_OK;
}

void setup_close(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "close");
    cf->connected = false;
    setup_ctx(cf).state = SetupState::Init;
    setup_ctx(cf).failed = TELKE_OK;
    if (cf->next) {
        Telk_conn_cf_close(cf->next, t);
        Telk_conn_cf_discard_chain(&cf->next, t);
    }
}

void setup_destroy(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "destroy");
    destroy(static_cast<SetupCtx*>(cf->ctx));
    cf->ctx = nullptr;
}

TELKcode setup_create(ConnFilter** pcf, DnsEntry* remotehost, int transport, int ssl_mode)
{
    return filter_with_ctx<SetupCtx>(pcf, &kSetupFilter, [&](SetupCtx& c) {
        c.remotehost = remotehost;
        c.transport = transport;
        c.ssl_mode = ssl_mode;
    });
}

} // namespace

// Has its own functions where the ballers matter, since their chains are not reachable through
// cf->next during the race.
constinit FilterType const kHappyEyeballsFilter = {
    .name = "HAPPY-EYEBALLS",
    .flags = 0,
    .trace = FILTER_TRACE_HAPPY_EYEBALLS,
    .destroy = he_destroy,
    .connect = he_connect,
    .close = he_close,
    .shutdown = he_shutdown,
    .get_host = Telk_cf_def_get_host,
    .adjust_pollset = he_adjust_pollset,
    .data_pending = he_data_pending,
    .send = Telk_cf_def_send,
    .recv = Telk_cf_def_recv,
    .control = Telk_cf_def_control,
    .is_alive = Telk_cf_def_is_alive,
    .keep_alive = Telk_cf_def_keep_alive,
    .query = he_query,
};

// Needs only its own connect, close and destroy, because everything it builds hangs below
// cf->next.
constinit FilterType const kSetupFilter = {
    .name = "SETUP",
    .flags = 0,
    .trace = FILTER_TRACE_SETUP,
    .destroy = setup_destroy,
    .connect = setup_connect,
    .close = setup_close,
    .shutdown = Telk_cf_def_shutdown,
    .get_host = Telk_cf_def_get_host,
    .adjust_pollset = Telk_cf_def_adjust_pollset,
    .data_pending = Telk_cf_def_data_pending,
    .send = Telk_cf_def_send,
    .recv = Telk_cf_def_recv,
    .control = Telk_cf_def_control,
    .is_alive = Telk_cf_def_is_alive,
    .keep_alive = Telk_cf_def_keep_alive,
    .query = Telk_cf_def_query,
};

// The name need not be terminated, as the length is checked before any byte is read. "http/1.1"
// must match exactly, while the two-letter names ignore case: "H2" is accepted, "HTTP/1.1" gives
// ALPN_NONE.
int Telk_alpn2alpnid(char const* name, size_t length)
{
    if (!name)
        return ALPN_NONE;
    if (length == 8 && !memcmp(name, "http/1.1", 8))
        return ALPN_H1;
    if (length == 2) {
        if (ascii_nequal_nocase(name, "h1", 2))
            return ALPN_H1;
        if (ascii_nequal_nocase(name, "h2", 2))
            return ALPN_H2;
        if (ascii_nequal_nocase(name, "h3", 2))
            return ALPN_H3;
    }
    return ALPN_NONE;
}

TELKcode Telk_conn_setup(Transfer* t, Connection* conn, int sockindex, DnsEntry* remotehost, int ssl_mode)
{
    if (conn->cfilter[sockindex])
        return TELKE_OK;
    if (conn->handler && (conn->handler->protocol & PROTO_HTTPS)) {
        bool installed = false;
        TELK_TRY(Telk_cf_https_setup(t, conn, sockindex, remotehost, &installed));
        if (installed)
            return TELKE_OK;
    }
    ConnFilter* cf = nullptr;
    TELK_TRY(setup_create(&cf, remotehost, conn->transport, ssl_mode));
    Telk_conn_cf_add(t, conn, sockindex, cf);
    return TELKE_OK;
}

// Places the set-up inside an existing chain, directly below cf_at. The transport is a parameter
// here instead of the connection's own, so the new part may use a different one.
TELKcode Telk_cf_setup_insert_after(ConnFilter* cf_at, Transfer*, DnsEntry* remotehost, int transport,
                                    int ssl_mode)
{
    ConnFilter* cf = nullptr;
    TELK_TRY(setup_create(&cf, remotehost, transport, ssl_mode));
    cf->conn = cf_at->conn;
    cf->sockindex = cf_at->sockindex;
    Telk_conn_cf_insert_after(cf_at, cf);
    return TELKE_OK;
}

} // namespace telk
