// The "HAPROXY" filter: sends a PROXY protocol version 1 line (the client's and the server's address
// and port) before anything else on the connection, so that a load balancer in front of the server can
// pass on who the client is.
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/trace.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "util/alloc.h"
#include "util/dynbuf.h"

#include <arpa/inet.h>

namespace telk {

namespace {

enum class HaproxyState { Init, Sending, Done };

struct HaproxyCtx {
    HaproxyState state = HaproxyState::Init;
    DynBuf data_out{2048};
};

HaproxyCtx& hctx(ConnFilter* cf)
{
    return *static_cast<HaproxyCtx*>(cf->ctx);
}

TELKcode build_line(ConnFilter* cf, Transfer* t, DynBuf& out)
{
    if (cf->conn->unix_domain_socket)
        return out.add_string("PROXY UNKNOWN\r\n");
    bool ipv6 = false;
    EndpointInfo const* ep = nullptr;
    TELK_TRY(Telk_conn_cf_get_ip_info(cf->next, t, &ipv6, &ep));
    char const* client = t->set.str[STRING_HAPROXY_CLIENT_IP];
    return out.add_printf("PROXY %s %s %s %i %i\r\n", ipv6 ? "TCP6" : "TCP4", client ? client : ep->local_ip,
                          ep->remote_ip, ep->local_port, ep->remote_port);
}

TELKcode haproxy_connect(ConnFilter* cf, Transfer* t, bool* done)
{
    *done = false;
    if (cf->connected) {
        *done = true;
        return TELKE_OK;
    }
    TELK_TRY(Telk_conn_cf_connect(cf->next, t, done));
    if (!*done)
        return TELKE_OK;
    *done = false;
    HaproxyCtx& c = hctx(cf);
    if (c.state == HaproxyState::Init) {
        TELK_TRY(build_line(cf, t, c.data_out));
        c.state = HaproxyState::Sending;
    }
    if (c.state == HaproxyState::Sending) {
        while (c.data_out.length()) {
            TELKcode err = TELKE_OK;
            ssize_t n = Telk_conn_cf_send(cf->next, t, c.data_out.data(), c.data_out.length(), false, &err);
            if (n < 0) {
                if (err == TELKE_AGAIN)
                    return TELKE_OK;
                return err;
            }
            if (n == 0)
                return TELKE_OK;
            TELK_TRY(c.data_out.tail(c.data_out.length() - size_t(n)));
        }
        c.state = HaproxyState::Done;
    }
    c.data_out.free();
    cf->connected = true;
    *done = true;
    return TELKE_OK;
}

void haproxy_close(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "close");
    cf->connected = false;
    HaproxyCtx& c = hctx(cf);
    c.state = HaproxyState::Init;
    c.data_out.reset();
    if (cf->next)
        Telk_conn_cf_close(cf->next, t);
}

void haproxy_destroy(ConnFilter* cf, Transfer* t)
{
    Telk_cf_trace(cf, t, "destroy");
    destroy(static_cast<HaproxyCtx*>(cf->ctx));
    cf->ctx = nullptr;
}

void haproxy_adjust_pollset(ConnFilter* cf, Transfer* t, Pollset* ps)
{
    if (cf->next && cf->next->connected && !cf->connected)
        Telk_pollset_set(t, ps, Telk_conn_cf_get_socket(cf, t), false, true);
}

} // namespace

constinit FilterType const kHaproxyFilter = {
    .name = "HAPROXY",
    .flags = FILTER_PROXY,
    .trace = FILTER_TRACE_HAPROXY,
    .destroy = haproxy_destroy,
    .connect = haproxy_connect,
    .close = haproxy_close,
    .shutdown = Telk_cf_def_shutdown,
    .get_host = Telk_cf_def_get_host,
    .adjust_pollset = haproxy_adjust_pollset,
    .data_pending = Telk_cf_def_data_pending,
    .send = Telk_cf_def_send,
    .recv = Telk_cf_def_recv,
    .control = Telk_cf_def_control,
    .is_alive = Telk_cf_def_is_alive,
    .keep_alive = Telk_cf_def_keep_alive,
    .query = Telk_cf_def_query,
};

TELKcode Telk_cf_haproxy_insert_after(ConnFilter* cf_at, Transfer*)
{
    HaproxyCtx* c = create<HaproxyCtx>();
    if (!c)
        return TELKE_OUT_OF_MEMORY;
    ConnFilter* cf = nullptr;
    TELKcode rc = Telk_cf_create(&cf, &kHaproxyFilter, c);
    if (rc != TELKE_OK) {
        destroy(c);
        return rc;
    }
    cf->conn = cf_at->conn;
    cf->sockindex = cf_at->sockindex;
    Telk_conn_cf_insert_after(cf_at, cf);
    return TELKE_OK;
}

} // namespace telk
