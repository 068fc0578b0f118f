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
#include "support/scripted_filter.h"
#include "util/alloc.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace conn_test {

// The calls of every scripted filter of a test, as "S:slot".
inline std::vector<std::string> g_filter_calls;

// How many shutdown steps the scripted filters took.
inline int shutdown_calls()
{
    return int(std::count(g_filter_calls.begin(), g_filter_calls.end(), "S:shutdown"));
}

// The bottom of a connection made by hand: connected, alive, and the shutdown takes its steps.
inline constinit telk::FilterType const kScriptFilter =
    telk_test::scripted_filter_type("SCRIPT", telk::FILTER_IP_CONNECT, telk::FILTER_TRACE_TCP);

class PoolTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        t->conn = nullptr;
        m = telk::Telk_multi_handle_create(telk::MULTI_SIZES_DEFAULT);
        ASSERT_NE(m, nullptr);
        join(t);
        g_filter_calls.clear();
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
        auto* script = new telk_test::ScriptedFilter{};
        script->log = &g_filter_calls;
        script->shutdown_again = shutdown_steps - 1;
        script->alive = alive;
        script->pollset_sock = wait_fd;
        c->sock[telk::FIRSTSOCKET] = wait_fd;
        telk::ConnFilter* cf = telk_test::make_scripted_filter(script, &kScriptFilter);
        ASSERT_NE(cf, nullptr);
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
