// The connection pool: numbering, the per-host and total limits (with the 89 refusal of connection
// creation), the idle limit, pruning by age with the manual clock, and the shutdown list.
#include "pool_fixture.h"
#include "support/alloc_hooks.h"

namespace {

using conn_test::PoolTest;
using telk::Connection;

TEST_F(PoolTest, NumbersConnectionsAcrossDestinationsAndTransfers)
{
    Connection* a = pooled("0/80/a.test");
    Connection* b = pooled("0/80/b.test");
    Connection* c = pooled("0/80/a.test");
    EXPECT_EQ(a->connection_id, 0);
    EXPECT_EQ(b->connection_id, 1);
    EXPECT_EQ(c->connection_id, 2);
    EXPECT_EQ(m->cpool.num_conn, 3u);
    EXPECT_EQ(m->cpool.dest_hash.count(), 2u);
    EXPECT_EQ(telk::Telk_cpool_get_conn(t, 1), b);
    EXPECT_EQ(telk::Telk_cpool_get_conn(t, 7), nullptr);

    telk::Telk_cpool_xfer_init(t);
    EXPECT_EQ(t->id, 0);
    EXPECT_EQ(t->last_connection_id, -1);
    telk::Telk_cpool_xfer_init(t);
    EXPECT_EQ(t->id, 1);
    m->cpool.next_easy_id = INT64_MAX;
    telk::Telk_cpool_xfer_init(t);
    EXPECT_EQ(t->id, INT64_MAX);
    EXPECT_EQ(m->cpool.next_easy_id, 0);

    // The last connection: its socket while pooled, gone once closed.
    t->last_connection_id = 1;
    Connection* found = nullptr;
    EXPECT_EQ(telk::Telk_getconnectinfo(t, &found), b->sock[0]);
    EXPECT_EQ(found, b);
    telk::Telk_cpool_disconnect(t, b, true);
    EXPECT_EQ(telk::Telk_getconnectinfo(t, &found), TELK_SOCKET_BAD);
    EXPECT_EQ(t->last_connection_id, -1);
    EXPECT_EQ(m->cpool.dest_hash.count(), 1u);
}

TEST_F(PoolTest, TotalLimitRefusesASecondDestinationWhileTheFirstIsInUse)
{
    m->max_total_connections = 1;
    ASSERT_EQ(connect(t, "http://127.0.0.1:1/"), TELKE_OK);
    ASSERT_NE(t->conn, nullptr);
    EXPECT_EQ(t->conn->connection_id, 0);
    EXPECT_STREQ(t->conn->destination, "0/1/127.0.0.1");
    EXPECT_NE(t->conn->cfilter[0], nullptr); // SETUP is on the chain

    telk::Transfer* t2 = another();
    EXPECT_EQ(connect(t2, "http://127.0.0.2:1/"), TELKE_NO_CONNECTION_AVAILABLE);
    EXPECT_EQ(t2->conn, nullptr);
    EXPECT_EQ(m->cpool.num_conn, 1u);

    // Once the first is idle it is discarded to make room.
    detach(t);
    EXPECT_EQ(connect(t2, "http://127.0.0.2:1/"), TELKE_OK);
    EXPECT_EQ(m->cpool.num_conn, 1u);
    EXPECT_STREQ(t2->conn->destination, "0/1/127.0.0.2");
}

TEST_F(PoolTest, HostLimitCountsPerDestination)
{
    m->max_host_connections = 1;
    ASSERT_EQ(connect(t, "http://127.0.0.1:1/"), TELKE_OK);
    telk::Transfer* t2 = another();
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t2), TELKOPT_FRESH_CONNECT, 1L), TELKE_OK);
    EXPECT_EQ(connect(t2, "http://127.0.0.1:1/"), TELKE_NO_CONNECTION_AVAILABLE);
    EXPECT_EQ(connect(t2, "http://127.0.0.3:1/"), TELKE_OK);
    EXPECT_EQ(m->cpool.num_conn, 2u);

    // An idle connection to the host goes first.
    telk::Transfer* t3 = another();
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t3), TELKOPT_FRESH_CONNECT, 1L), TELKE_OK);
    detach(t);
    EXPECT_EQ(connect(t3, "http://127.0.0.1:1/"), TELKE_OK);
    EXPECT_EQ(t3->conn->connection_id, 2);
    EXPECT_EQ(telk::Telk_cpool_get_conn(t, 0), nullptr);
}

TEST_F(PoolTest, IdleLimitClosesTheLongestIdle)
{
    conn_test::ManualClock clock;
    m->maxconnects = 2;
    Connection* a = pooled("0/80/a.test");
    conn_test::advance_ms(10);
    Connection* b = pooled("0/80/b.test");
    conn_test::advance_ms(10);
    Connection* c = pooled("0/80/c.test");
    a->lastused = conn_test::g_now; // a was just used; b has been idle longest
    b->lastused = telk::TimePoint{1000, 0};
    conn_test::advance_ms(10);
    EXPECT_TRUE(telk::Telk_cpool_conn_now_idle(t, c));
    EXPECT_TRUE(saw("Connection pool is full, closing the oldest of 3/2"));
    EXPECT_EQ(telk::Telk_cpool_get_conn(t, 1), nullptr);
    EXPECT_EQ(m->cpool.num_conn, 2u);

    // When every other connection is in use, the one handed back is the one that goes.
    Connection* d = pooled("0/80/d.test");
    c->xfers_attached = d->xfers_attached = 1;
    EXPECT_FALSE(telk::Telk_cpool_conn_now_idle(t, a));
    EXPECT_EQ(m->cpool.num_conn, 2u);
    c->xfers_attached = d->xfers_attached = 0;

    // Without MAXCONNECTS, four per transfer of the multi handle.
    m->maxconnects = 0;
    m->num_easy = 1;
    for (char const* dest : {"0/1/e", "0/1/f", "0/1/g"})
        pooled(dest);
    EXPECT_EQ(m->cpool.num_conn, 5u);
    conn_test::advance_ms(1); // the others have been idle longer than c, handed back now
    EXPECT_TRUE(telk::Telk_cpool_conn_now_idle(t, c));
    EXPECT_EQ(m->cpool.num_conn, 4u);
    m->num_easy = 0;
}

TEST_F(PoolTest, IdleLimitTellsApartConnectionsReturnedWithinOneMillisecond)
{
    conn_test::ManualClock clock;
    m->maxconnects = 2;
    char const* dests[] = {"0/80/a.test", "0/80/b.test", "0/80/c.test"};
    // Whichever of the three was handed back first goes, whatever order the pool keeps them in.
    for (int oldest = 0; oldest < 3; ++oldest) {
        SCOPED_TRACE(oldest);
        Connection* c[3];
        for (int i = 0; i < 3; ++i)
            c[i] = pooled(dests[i]);
        int order[3] = {oldest, (oldest + 1) % 3, (oldest + 2) % 3};
        for (int i : order) {
            c[i]->lastused = conn_test::g_now;
            conn_test::g_now.microseconds += 100;
        }
        int64_t oldest_id = c[oldest]->connection_id;
        EXPECT_TRUE(telk::Telk_cpool_conn_now_idle(t, c[order[2]]));
        EXPECT_EQ(telk::Telk_cpool_get_conn(t, oldest_id), nullptr);
        EXPECT_EQ(m->cpool.num_conn, 2u);
        for (int i : {order[1], order[2]})
            telk::Telk_cpool_disconnect(t, c[i], true);
        ASSERT_EQ(m->cpool.num_conn, 0u);
    }
}

TEST_F(PoolTest, PrunesByIdleAgeAndLifetimeAtMostOncePerSecond)
{
    conn_test::ManualClock clock;
    m->cpool.last_cleanup = conn_test::g_now;
    Connection* a = pooled("0/80/a.test");
    conn_test::advance_ms(118 * 1000);
    telk::Telk_cpool_prune_dead(t);
    EXPECT_EQ(m->cpool.num_conn, 1u); // 118 s is not above the limit
    conn_test::advance_ms(1000);
    telk::Telk_cpool_prune_dead(t);
    EXPECT_EQ(m->cpool.num_conn, 0u);
    EXPECT_TRUE(saw("Too old connection (119 seconds idle), disconnect it"));
    EXPECT_TRUE(saw("Connection 0 seems to be dead"));
    (void)a;

    // Within a second of the last prune nothing is looked at.
    Connection* b = pooled("0/80/b.test");
    b->lastused = telk::TimePoint{0, 0};
    telk::Telk_cpool_prune_dead(t);
    EXPECT_EQ(m->cpool.num_conn, 1u);
    conn_test::advance_ms(1000);
    telk::Telk_cpool_prune_dead(t);
    EXPECT_EQ(m->cpool.num_conn, 0u);

    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_MAXLIFETIME_CONN, 10L), TELKE_OK);
    Connection* c = pooled("0/80/c.test");
    conn_test::advance_ms(11 * 1000);
    c->lastused = conn_test::g_now;
    telk::Telk_cpool_prune_dead(t);
    EXPECT_EQ(m->cpool.num_conn, 0u);
    EXPECT_TRUE(saw("Too old connection (11 seconds since creation), disconnect it"));

    // A connection that is not alive is dead whatever its age.
    pooled("0/80/d.test", 1, false);
    conn_test::advance_ms(1000);
    telk::Telk_cpool_prune_dead(t);
    EXPECT_EQ(m->cpool.num_conn, 0u);
}

TEST_F(PoolTest, ShutdownListDrivesGracefulShutdownsToTheEnd)
{
    Connection* a = pooled("0/80/a.test", 3);
    telk::Telk_cpool_disconnect(t, a, false);
    EXPECT_EQ(m->cpool.num_conn, 0u);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 1u);
    EXPECT_EQ(telk::Telk_cshutdn_dest_count(t, "0/80/a.test"), 1u);
    EXPECT_EQ(conn_test::shutdown_calls(), 1);

    // The per-host limit counts it and closes no idle connection meanwhile.
    m->max_host_connections = 1;
    Connection* b = pooled("0/80/a.test");
    EXPECT_EQ(telk::Telk_cpool_check_limits(t, b), telk::CPOOL_LIMIT_DEST);
    EXPECT_EQ(m->cpool.num_conn, 1u);

    m->recheck = false;
    telk::Telk_cshutdn_perform(&m->cshutdn, t, TELK_SOCKET_BAD);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 1u);
    telk::Telk_cshutdn_perform(&m->cshutdn, t, TELK_SOCKET_BAD);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 0u);
    EXPECT_EQ(conn_test::shutdown_calls(), 3);
    EXPECT_TRUE(m->recheck);

    // An aborted close skips the shutdown.
    telk::Telk_cpool_disconnect(t, b, true);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 0u);
    EXPECT_EQ(conn_test::shutdown_calls(), 3);
    EXPECT_TRUE(saw("closing connection #1"));
}

TEST_F(PoolTest, ConnectionsInUseAreNotClosed)
{
    Connection* a = pooled("0/80/a.test");
    a->xfers_attached = 1;
    telk::Telk_cpool_disconnect(t, a, false);
    EXPECT_EQ(m->cpool.num_conn, 1u);
    m->max_total_connections = 1;
    Connection* needle = pooled("0/80/b.test");
    needle->xfers_attached = 1;
    EXPECT_EQ(telk::Telk_cpool_check_limits(t, needle), telk::CPOOL_LIMIT_TOTAL);
    a->xfers_attached = 0;
    needle->xfers_attached = 0;
}

TEST_F(PoolTest, DestroyingTheMultiHandleGivesShutdownsOneMoreTry)
{
    pooled("0/80/a.test", 100);
    pooled("0/80/b.test", 1);
    telk_multi_cleanup(telk::Telk_handle_of(m));
    // a: one step when the pool let it go, one in the final pass; b: done at once.
    EXPECT_EQ(conn_test::shutdown_calls(), 3);
    m = telk::Telk_multi_handle_create(telk::MULTI_SIZES_DEFAULT);
    ASSERT_NE(m, nullptr);
    join(t);
}

TEST_F(PoolTest, AddingSurvivesAllocationFailures)
{
    pooled("0/80/other.test"); // the hash has its buckets
    telk_test::sweep_allocation_failures([&] {
        Connection* c = telk::create<Connection>();
        if (!c)
            return false;
        telk::Telk_conn_cf_init_fields(c);
        c->destination = telk::tstrdup("0/80/sweep.test");
        TELKcode rc = c->destination ? telk::Telk_cpool_add(t, c) : TELKE_OUT_OF_MEMORY;
        if (rc != TELKE_OK) {
            EXPECT_FALSE(c->bits.in_pool);
            EXPECT_EQ(m->cpool.num_conn, 1u);
            telk::Telk_conn_free(t, c);
            return false;
        }
        EXPECT_EQ(m->cpool.num_conn, 2u);
        telk::Telk_cpool_disconnect(t, c, true);
        return true;
    });
}

} // namespace

namespace {

TEST_F(PoolTest, ConnectSurvivesAllocationFailures)
{
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_URL, "http://u:p@127.0.0.1:1/"), TELKE_OK);
    // A first run normalises the URL and caches the address, so that later runs change nothing else.
    ASSERT_EQ(connect(t, "http://u:p@127.0.0.1:1/"), TELKE_OK);
    Connection* warm = t->conn;
    telk::Telk_detach_connection(t);
    telk::Telk_cpool_disconnect(t, warm, true);
    telk_test::sweep_allocation_failures([&] {
        bool async = false;
        bool done = false;
        TELKcode rc = telk::Telk_connect(t, &async, &done);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            EXPECT_EQ(t->conn, nullptr);
            EXPECT_EQ(m->cpool.num_conn, 0u);
            return false;
        }
        EXPECT_FALSE(async);
        Connection* c = t->conn;
        EXPECT_NE(c->cfilter[0], nullptr);
        telk::Telk_detach_connection(t);
        telk::Telk_cpool_disconnect(t, c, true);
        return true;
    });
}

} // namespace

namespace {

TEST_F(PoolTest, ShutdownListMakesRoomUnderTheTotalLimit)
{
    Connection* a = pooled("0/80/a.test", 5);
    Connection* b = pooled("0/80/b.test", 5);
    m->max_total_connections = 1;
    telk::Telk_cpool_disconnect(t, a, false);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 1u);
    telk::Telk_cpool_disconnect(t, b, false);
    // a was terminated to stay within the limit; b took its place.
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 1u);
    EXPECT_EQ(telk::Telk_cshutdn_dest_count(t, "0/80/b.test"), 1u);
    EXPECT_EQ(telk::Telk_cshutdn_dest_count(t, "0/80/a.test"), 0u);
}

TEST_F(PoolTest, UnixSocketPathsResolveWithoutALookup)
{
    TELK* h = telk::Telk_handle_of(t);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_UNIX_SOCKET_PATH, "/tmp/telk-test.sock"), TELKE_OK);
    ASSERT_EQ(connect(t, "http://unix.test/"), TELKE_OK);
    ASSERT_NE(t->conn, nullptr);
    EXPECT_EQ(t->conn->transport, telk::TRANSPORT_UNIX);
    ASSERT_NE(t->conn->dns.dns_entry, nullptr);
    EXPECT_EQ(t->conn->dns.dns_entry->addr->family, AF_UNIX);
    detach(t);

    std::string long_path = "/tmp/" + std::string(200, 'x');
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_UNIX_SOCKET_PATH, long_path.c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(h, TELKOPT_FRESH_CONNECT, 1L), TELKE_OK);
    EXPECT_EQ(connect(t, "http://unix.test/"), TELKE_COULDNT_RESOLVE_HOST);
    EXPECT_TRUE(saw("Unix socket path too long: '" + long_path + "'"));
    EXPECT_EQ(t->conn, nullptr);
    EXPECT_EQ(m->cpool.num_conn, 1u); // the failed one left the pool again
}

TEST_F(PoolTest, UpkeepRunsOncePerInterval)
{
    conn_test::ManualClock clock;
    Connection* a = pooled("0/80/a.test");
    telk::TimePoint start = conn_test::g_now;
    conn_test::advance_ms(60000);
    telk::Telk_cpool_upkeep(t);
    EXPECT_EQ(a->keepalive, start); // not more than the interval yet
    conn_test::advance_ms(1);
    telk::Telk_cpool_upkeep(t);
    EXPECT_EQ(a->keepalive, conn_test::g_now);
}

// Upkeep keeps idle connections and the handle's own alive, and never touches a connection another
// transfer is using: with a shared pool that transfer may be changing its filters on another thread.
TEST_F(PoolTest, UpkeepLeavesConnectionsOfOtherTransfersAlone)
{
    conn_test::ManualClock clock;
    Connection* idle = pooled("0/80/a.test");
    Connection* busy = pooled("0/80/b.test");
    Connection* own = pooled("0/80/c.test");
    telk::Transfer* other = another();
    telk::Telk_attach_connection(other, busy);
    telk::Telk_attach_connection(t, own);
    telk::TimePoint start = conn_test::g_now;
    conn_test::advance_ms(60001);
    telk::Telk_cpool_upkeep(t);
    EXPECT_EQ(idle->keepalive, conn_test::g_now);
    EXPECT_EQ(own->keepalive, conn_test::g_now);
    EXPECT_EQ(busy->keepalive, start);
    EXPECT_EQ(std::count(conn_test::g_filter_calls.begin(), conn_test::g_filter_calls.end(), "S:keep_alive"),
              2);
}

} // namespace
