// Fixture of the pool and reuse tests: a multi handle the test transfers belong to, connections made by
// hand with a scripted filter that is connected, alive, and needs a set number of shutdown steps.
#pragma once

#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "conn/cpool.h"
#include "conn_fixture.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/pollset.h"
#include "engine/protocol.h"
#include "support/test_filter_type.h"
#include "util/alloc.h"

#include <gtest/gtest.h>
#include <vector>

namespace conn_test {

inline int g_shutdown_calls = 0;

struct ScriptCtx {
    int shutdown_steps; // steps still needed before the shutdown is done
    bool alive;
    telk_socket_t wait_fd; // the socket the shutdown waits to read on, or TELK_SOCKET_BAD
};

inline void script_destroy(telk::ConnFilter* cf, telk::Transfer*)
{
    telk::destroy(static_cast<ScriptCtx*>(cf->ctx));
}
inline TELKcode script_connect(telk::ConnFilter* cf, telk::Transfer*, bool* done)
{
    cf->connected = true;
    *done = true;
    return TELKE_OK;
}
inline void script_close(telk::ConnFilter* cf, telk::Transfer*)
{
    cf->connected = false;
}
inline TELKcode script_shutdown(telk::ConnFilter* cf, telk::Transfer*, bool* done)
{
    auto* c = static_cast<ScriptCtx*>(cf->ctx);
    ++g_shutdown_calls;
    *done = --c->shutdown_steps <= 0;
    return TELKE_OK;
}
inline bool script_is_alive(telk::ConnFilter* cf, telk::Transfer*, bool* input_pending)
{
    *input_pending = false;
    return static_cast<ScriptCtx*>(cf->ctx)->alive;
}

// A shutdown waits for the peer's answer to its goodbye, as a TLS close notify does.
inline void script_adjust_pollset(telk::ConnFilter* cf, telk::Transfer* t, telk::Pollset* ps)
{
    auto* c = static_cast<ScriptCtx*>(cf->ctx);
    if (c->wait_fd != TELK_SOCKET_BAD && !cf->shutdown)
        telk::Telk_pollset_change(t, ps, c->wait_fd, telk::POLL_IN, 0);
}

inline constinit telk::FilterType const kScriptFilter = [] {
    telk::FilterType type =
        telk_test::filter_type_with("SCRIPT", telk::FILTER_IP_CONNECT, telk::FILTER_TRACE_TCP, script_destroy,
                                    script_connect, script_close);
    type.shutdown = script_shutdown;
    type.is_alive = script_is_alive;
    type.adjust_pollset = script_adjust_pollset;
    return type;
}();

class PoolTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        t->conn = nullptr;
        m = telk::Telk_multi_handle_create(telk::MULTI_SIZES_DEFAULT);
        ASSERT_NE(m, nullptr);
        join(t);
        g_shutdown_calls = 0;
    }
    void TearDown() override
    {
        for (telk::Transfer* x : extra) {
            detach(x);
            x->multi = nullptr;
            telk::Telk_transfer_destroy(x);
        }
        detach(t);
        telk_multi_cleanup(telk::Telk_handle_of(m));
        t->multi = nullptr;
        t->dns.hostcache = nullptr;
        ConnTest::TearDown();
    }

    // Makes x use m as if it had been added: its pool, caches and a fresh start time.
    void join(telk::Transfer* x)
    {
        x->multi = m;
        x->dns.hostcache = &m->dnscache;
        x->dns.hostcache_kind = telk::DnsCacheKind::Multi;
        x->progress.t_startop = x->progress.t_startsingle = telk::Telk_now();
    }
    telk::Transfer* another()
    {
        telk::Transfer* x = telk::Telk_transfer_create();
        EXPECT_NE(x, nullptr);
        join(x);
        extra.push_back(x);
        return x;
    }
    void detach(telk::Transfer* x)
    {
        if (telk::Connection* c = x->conn) {
            // The protocol found the connection fit to keep, as a finished response would.
            telk::Telk_conncontrol(c, telk::CONNCTRL_KEEP);
            telk::Telk_detach_connection(x);
            c->lastused = telk::Telk_now();
        }
    }

    // Replaces c's chain 0 by a connected, alive scripted filter, as if c had connected; with a
    // wait_fd, that is c's socket and its shutdown waits to read on it.
    void make_connected(telk::Connection* c, int shutdown_steps = 1, bool alive = true,
                        telk_socket_t wait_fd = TELK_SOCKET_BAD)
    {
        telk::Telk_conn_cf_discard_all(t, c, telk::FIRSTSOCKET);
        auto* ctx = telk::create<ScriptCtx>();
        ctx->shutdown_steps = shutdown_steps;
        ctx->alive = alive;
        ctx->wait_fd = wait_fd;
        c->sock[telk::FIRSTSOCKET] = wait_fd;
        telk::ConnFilter* cf = nullptr;
        EXPECT_EQ(telk::Telk_cf_create(&cf, &kScriptFilter, ctx), TELKE_OK);
        telk::Telk_conn_cf_add(t, c, telk::FIRSTSOCKET, cf);
        cf->connected = true;
    }

    // A pooled connection to dest with a connected scripted chain.
    telk::Connection* pooled(char const* dest, int shutdown_steps = 1, bool alive = true)
    {
        telk::Connection* c = telk::create<telk::Connection>();
        telk::Telk_conn_cf_init_fields(c);
        c->destination = telk::tstrdup(dest);
        c->host.name = c->host.dispname = "pooled.test";
        c->handler = c->given = telk::Telk_lookup_scheme_string("http");
        c->created = c->lastused = c->keepalive = telk::Telk_now();
        make_connected(c, shutdown_steps, alive);
        EXPECT_EQ(telk::Telk_cpool_add(t, c), TELKE_OK);
        return c;
    }

    // Telk_connect for x with url; the connection stays attached to x on success.
    TELKcode connect(telk::Transfer* x, char const* url)
    {
        EXPECT_EQ(telk_easy_setopt(telk::Telk_handle_of(x), TELKOPT_URL, url), TELKE_OK);
        bool async = false;
        bool done = false;
        return telk::Telk_connect(x, &async, &done);
    }

    telk::MultiHandle* m = nullptr;
    std::vector<telk::Transfer*> extra;
};

} // namespace conn_test
