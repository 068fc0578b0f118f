// The "HTTPS-CONNECT" filter: sets up an HTTPS connection that negotiates the HTTP version over ALPN.
// It runs one set-up sub-chain per HTTP version family it may speak and keeps the first that
// connects. This build speaks HTTP/1.x only (setopt refuses HTTP/2 and HTTP/3), so there is exactly
// one attempt, "h1"; the filter still owns it as a sub-chain of its own until it has connected, so that
// its failure stays the filter's result.
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "util/alloc.h"
#include "util/timeval.h"

namespace telk {

namespace {

enum class HcState { Init, Connecting, Connected, Failed };

struct AlpnBaller {
    char const* name;
    ConnFilter* cf; // owned: the attempt's sub-chain
    TELKcode result;
    TimePoint started;
    int reply_ms;
    int alpn_id;
    bool shutdown;
};

struct HttpsConnectCtx {
    HcState state;
    DnsEntry* remotehost; // borrowed from the connection's resolution
    TimePoint started;
    TELKcode result;
    AlpnBaller baller;
};

HttpsConnectCtx& hc(ConnFilter* cf)
{
    return *static_cast<HttpsConnectCtx*>(cf->ctx);
}

bool running(AlpnBaller const& b)
{
    return b.cf && b.result == TELKE_OK;
}

void baller_reset(AlpnBaller& b, Transfer* t)
{
    if (b.cf) {
        Telk_conn_cf_close(b.cf, t);
        Telk_conn_cf_discard_chain(&b.cf, t);
    }
    b.reply_ms = -1;
    b.result = TELKE_OK;
    b.shutdown = false;
}

void hc_reset(ConnFilter* cf, Transfer* t)
{
    HttpsConnectCtx& c = hc(cf);
    baller_reset(c.baller, t);
    c.result = TELKE_OK;
    c.state = HcState::Init;
}

// The attempt's "SETUP" chain, made below this filter and then taken as the attempt's own.
void baller_start(ConnFilter* cf, Transfer* t, AlpnBaller& b)
{
    b.started = Telk_now();
    if (b.result != TELKE_OK)
        return;
    ConnFilter* saved = cf->next;
    cf->next = nullptr;
    b.result = Telk_cf_setup_insert_after(cf, t, hc(cf).remotehost, cf->conn->transport, 1);
    b.cf = cf->next;
    cf->next = saved;
}

// One connect step of the attempt, with its chain linked below this filter meanwhile.
TELKcode baller_connect(ConnFilter* cf, Transfer* t, AlpnBaller& b, bool* done)
{
    *done = false;
    ConnFilter* saved = cf->next;
    cf->next = b.cf;
    b.result = Telk_conn_cf_connect(b.cf, t, done);
    cf->next = saved;
    if (b.result != TELKE_OK)
        *done = false; // a failing chain is never taken as connected, whatever it said before failing
    return b.result;
}

int reply_ms(AlpnBaller& b, Transfer* t)
{
    if (b.reply_ms < 0 && b.cf) {
        int ms = -1;
        if (b.cf->type->query(b.cf, t, QUERY_CONNECT_REPLY_MS, &ms, nullptr) == TELKE_OK)
            b.reply_ms = ms;
    }
    return b.reply_ms;
}

void baller_won(ConnFilter* cf, Transfer* t, AlpnBaller& b)
{
    HttpsConnectCtx& c = hc(cf);
    int64_t ms = Telk_timediff_ms(Telk_now(), b.started);
    int reply = reply_ms(b, t);
    if (reply < 0)
        Telk_cf_trace(cf, t, "deferred handshake %s: %dms", b.name, int(ms));
    else
        Telk_cf_trace(cf, t, "connect+handshake %s: %dms, 1st data: %dms", b.name, int(ms), reply);
    c.state = HcState::Connected;
    cf->next = b.cf;
    b.cf = nullptr;
    cf->connected = true;
}

TELKcode hc_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    HttpsConnectCtx& c = hc(cf);
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    TELKcode rc = TELKE_OK;
    switch (c.state) {
    case HcState::Connected: *done = true; return TELKE_OK;
    case HcState::Failed: return c.result;
    case HcState::Init:
        Telk_cf_trace(cf, t, "connect, init");
        c.started = Telk_now();
        baller_start(cf, t, c.baller);
        c.state = HcState::Connecting;
        [[fallthrough]];
    case HcState::Connecting:
        if (running(c.baller)) {
            bool connected = false;
            (void)baller_connect(cf, t, c.baller, &connected);
            if (connected) {
                baller_won(cf, t, c.baller);
                *done = true;
                break;
            }
        }
        if (c.baller.result != TELKE_OK) {
            Telk_cf_trace(cf, t, "connect, all attempts failed");
            c.result = c.baller.result;
            c.state = HcState::Failed;
            rc = c.result;
        }
        break;
    }
    Telk_cf_trace(cf, t, "connect -> %d, done=%d", int(rc), int(*done));
    return rc;
}

TELKcode hc_shutdown(ConnFilter* cf, Transfer* t, bool* done)
{
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    AlpnBaller& b = hc(cf).baller;
    TELKcode rc = TELKE_OK;
    *done = true;
    if (running(b) && !b.shutdown) {
        // Each connected filter of the attempt's chain, top first, as the chain walk would.
        bool bdone = true;
        for (ConnFilter* f = b.cf; f && rc == TELKE_OK && bdone; f = f->next) {
            if (!f->connected || f->shutdown)
                continue;
            rc = f->type->shutdown(f, t, &bdone);
            if (rc == TELKE_OK && bdone)
                f->shutdown = true;
        }
        if (rc != TELKE_OK || bdone)
            b.shutdown = true;
        else
            *done = false;
    }
    Telk_cf_trace(cf, t, "shutdown -> %d, done=%d", int(rc), int(*done));
    return rc;
}

void hc_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    if (cf->connected)
        return;
    AlpnBaller& b = hc(cf).baller;
    if (running(b))
        Telk_conn_cf_adjust_pollset(b.cf, t, ps);
    Telk_cf_trace(cf, t, "adjust_pollset -> %u socks", ps->count);
}

bool hc_data_pending(ConnFilter* cf, Transfer const* t)
{
    if (cf->connected)
        return cf->next && cf->next->type->data_pending(cf->next, t);
    AlpnBaller& b = hc(cf).baller;
    return running(b) && b.cf->type->data_pending(b.cf, t);
}

TELKcode hc_control(ConnFilter* cf, Transfer* t, int event, int arg1, void* arg2)
{
    if (cf->connected)
        return TELKE_OK; // the chain below hears the event from the broadcast itself
    AlpnBaller& b = hc(cf).baller;
    if (!running(b))
        return TELKE_OK;
    TELKcode rc = Telk_conn_cf_control(b.cf, t, false, event, arg1, arg2);
    return rc == TELKE_AGAIN ? TELKE_OK : rc;
}

TELKcode hc_query(ConnFilter* cf, Transfer* t, int query, int* pres1, void* pres2)
{
    if (!cf->connected) {
        AlpnBaller& b = hc(cf).baller;
        switch (query) {
        case QUERY_TIMER_CONNECT:
        case QUERY_TIMER_APPCONNECT:
            if (running(b))
                return b.cf->type->query(b.cf, t, query, pres1, pres2);
            *static_cast<TimePoint*>(pres2) = TimePoint{};
            return TELKE_OK;
        case QUERY_NEED_FLUSH:
            *pres1 = running(b) && Telk_conn_cf_needs_flush(b.cf, t) ? 1 : 0;
            return TELKE_OK;
        default: break;
        }
    }
    return cf->next ? cf->next->type->query(cf->next, t, query, pres1, pres2) : TELKE_UNKNOWN_OPTION;
}

void hc_close(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "close");
    hc_reset(cf, t);
    cf->connected = false;
    if (cf->next) {
        Telk_conn_cf_close(cf->next, t);
        Telk_conn_cf_discard_chain(&cf->next, t);
    }
}

void hc_destroy(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "destroy");
    hc_reset(cf, t);
    destroy(static_cast<HttpsConnectCtx*>(cf->ctx));
    cf->ctx = nullptr;
}

} // namespace

constinit FilterType const kHttpsConnectFilter = {
    .name = "HTTPS-CONNECT",
    .flags = 0,
    .trace = FILTER_TRACE_HTTPS_CONNECT,
    .destroy = hc_destroy,
    .connect = hc_connect,
    .close = hc_close,
    .shutdown = hc_shutdown,
    .get_host = Telk_cf_def_get_host,
    .adjust_pollset = hc_adjust_pollset,
    .data_pending = hc_data_pending,
    .send = Telk_cf_def_send,
    .recv = Telk_cf_def_recv,
    .control = hc_control,
    .is_alive = Telk_cf_def_is_alive,
    .keep_alive = Telk_cf_def_keep_alive,
    .query = hc_query,
};

TELKcode Telk_cf_https_setup(Transfer* t, Connection* conn, int sockindex, DnsEntry* remotehost,
                             bool* installed)
{
    *installed = false;
    if (!conn->bits.tls_enable_alpn)
        return TELKE_OK;
    // HTTP/2 and HTTP/3 cannot be asked for in this build: the one family is HTTP/1.x.
    HttpsConnectCtx* c = create<HttpsConnectCtx>();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    c->remotehost = remotehost;
    c->baller.name = "h1";
    c->baller.alpn_id = ALPN_H1;
    c->baller.reply_ms = -1;
    ConnFilter* cf = nullptr;
    TELKcode rc = Telk_cf_create(&cf, &kHttpsConnectFilter, c);
    if (rc != TELKE_OK) {
        destroy(c);
        return rc;
    }
    Telk_cf_trace(cf, t, "adding wanted h1");
    Telk_conn_cf_add(t, conn, sockindex, cf);
    *installed = true;
    return TELKE_OK;
}

} // namespace telk
