// Reuse matching: which pooled connection a new one gives way to.
#include "pool_fixture.h"

#include <functional>
#include <string>

namespace {

using conn_test::PoolTest;
using telk::Connection;

// Settings for a transfer through an HTTPS proxy that trusts cafile.
std::function<void(TELK*)> https_proxy_with_ca(char const* cafile)
{
    // The lambda keeps the pointer and not a copy of the text, so the string must outlive the last
    // call of it; the callers here pass literals.
    return [cafile](TELK* h) {
        (void)telk_easy_setopt(h, TELKOPT_PROXY, "https://p.test:1");
        (void)telk_easy_setopt(h, TELKOPT_PROXY_CAINFO, cafile);
    };
}

// candidate() fills the pool and search() builds a needle for t and looks for a match. The needle
// belongs to the fixture from one search to the next, while a found connection is attached to t
// and must be detached before it can be idle again.
class ReuseTest : public PoolTest {
protected:
    void TearDown() override
    {
        // Freed first because it takes t, which the base teardown then parts from its multi
        // handle. The needle is null in a test that never called search().
        telk::Telk_conn_free(t, needle);
        PoolTest::TearDown();
    }
    // A connection built for url with the settings tweak applies, connected, idle and pooled.
    Connection* candidate(char const* url, std::function<void(TELK*)> const& tweak = {})
    {
        // A transfer of its own makes the connection, so tweak leaves the options of t alone; it
        // stays in extra until TearDown.
        telk::Transfer* x = another();
        TELK* h = telk::Telk_handle_of(x);
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_URL, url), TELKE_OK);
        if (tweak)
            tweak(h);
        Connection* c = nullptr;
        EXPECT_EQ(telk::Telk_conn_build(x, &c), TELKE_OK);
        // The built chain gives way to the scripted filter, so no real connect is needed for the
        // candidate to count as connected and alive.
        make_connected(c);
        // With this bit set the search would pass the candidate over, as
        // MarkedForCloseOrConnectOnlyIsSkipped checks.
        c->bits.close = false;
        EXPECT_EQ(telk::Telk_cpool_add(x, c), TELKE_OK);
        return c;
    }
    // Searches for t with url; returns the connection found, attached to t.
    Connection* search(char const* url, std::function<void(TELK*)> const& tweak = {})
    {
        TELK* h = telk::Telk_handle_of(t);
        EXPECT_EQ(telk_easy_setopt(h, TELKOPT_URL, url), TELKE_OK);
        if (tweak)
            tweak(h);
        telk::Telk_conn_free(t, needle);
        // Cleared before the build, so that a build that fails without storing a connection does
        // not leave a freed pointer for TearDown to free again.
        needle = nullptr;
        EXPECT_EQ(telk::Telk_conn_build(t, &needle), TELKE_OK);
        Connection* found = nullptr;
        bool force = false;
        bool wait = false;
        bool ok = telk::Telk_find_reusable(t, needle, &found, &force, &wait);
        // The return value and found must tell the same story, on a miss as well as on a hit.
        EXPECT_EQ(ok, found != nullptr);
        EXPECT_FALSE(wait);
        return found;
    }

    Connection* needle = nullptr;
};

TEST_F(ReuseTest, SameDestinationIsReusedAndAttached)
{
    Connection* c = candidate("http://h.test/");
    // The host differs in case, the port is the default spelled out and the path is another one;
    // none of the three makes it another destination.
    EXPECT_EQ(search("http://H.test:80/other"), c);
    EXPECT_EQ(t->conn, c);
    EXPECT_EQ(c->xfers_attached, 1u);
    // Now in use, and connections do not multiplex: never shared.
    telk::Transfer* t2 = another();
    // Built outside search(), so the fixture does not own it and the test frees it itself at the
    // end.
    Connection* n2 = nullptr;
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t2), TELKOPT_URL, "http://h.test/"), TELKE_OK);
    ASSERT_EQ(telk::Telk_conn_build(t2, &n2), TELKE_OK);
    Connection* found = nullptr;
    bool force = false;
    bool wait = false;
    EXPECT_FALSE(telk::Telk_find_reusable(t2, n2, &found, &force, &wait));
    EXPECT_FALSE(wait);
    telk::Telk_conn_free(t2, n2);
}

TEST_F(ReuseTest, MatchingRules)
{
    auto user = [](char const* up) {
        return [up](TELK* h) { (void)telk_easy_setopt(h, TELKOPT_USERPWD, up); };
    };
    auto iface = [](char const* dev) {
        return [dev](TELK* h) { (void)telk_easy_setopt(h, TELKOPT_INTERFACE, dev); };
    };
    auto ipv4 = [](TELK* h) { (void)telk_easy_setopt(h, TELKOPT_IPRESOLVE, long(TELK_IPRESOLVE_V4)); };
    auto none = [](TELK*) {};
    auto proxy = [](char const* p, bool tunnel = false) {
        return [p, tunnel](TELK* h) {
            (void)telk_easy_setopt(h, TELKOPT_PROXY, p);
            (void)telk_easy_setopt(h, TELKOPT_HTTPPROXYTUNNEL, long(tunnel));
        };
    };
    auto https_proxy = [](char const* cafile) { return https_proxy_with_ca(cafile); };
    auto unix_socket = [](char const* path) {
        return [path](TELK* h) { (void)telk_easy_setopt(h, TELKOPT_UNIX_SOCKET_PATH, path); };
    };
    // pooled_url and pooled_tweak make the candidate, url and tweak the transfer that searches,
    // and reused says whether it gets that candidate. In the first row both sides use port 443 of
    // the same host, so only the scheme can tell them apart.
    struct Case {
        char const* name;
        char const* pooled_url;
        std::function<void(TELK*)> pooled_tweak;
        char const* url;
        std::function<void(TELK*)> tweak;
        bool reused;
    } const cases[] = {
        {"https never takes a plain connection", "http://h.test:443/", none, "https://h.test/", none, false},
        {"ftp with another password", "ftp://h.test/", user("u:a"), "ftp://h.test/", user("u:b"), false},
        {"ftp with the same credentials", "ftp://h.test/", user("u:a"), "ftp://h.test/", user("u:a"), true},
        {"http credentials go per request", "http://h.test/", user("u:a"), "http://h.test/", user("u:b"),
         true},
        {"a bound connection for a transfer asking none", "http://h.test/", iface("lo"), "http://h.test/",
         none, true},
        {"a bound connection for another interface", "http://h.test/", iface("lo"), "http://h.test/",
         iface("eth9"), false},
        {"another IP version wish", "http://h.test/", none, "http://h.test/", ipv4, false},
        {"another port", "http://h.test:81/", none, "http://h.test:82/", none, false},
        {"proxy and direct", "http://h.test/", proxy("p.test:1"), "http://h.test/", none, false},
        {"a plain proxy carries any origin", "http://a.test/", proxy("p.test:1"), "http://b.test/",
         proxy("p.test:1"), true},
        {"another proxy port", "http://h.test/", proxy("p.test:1"), "http://h.test/", proxy("p.test:2"),
         false},
        {"a tunnel and a plain proxy", "http://h.test/", proxy("p.test:1", true), "http://h.test/",
         proxy("p.test:1"), false},
        {"another Unix socket", "http://h.test/", unix_socket("/tmp/a.sock"), "http://h.test/",
         unix_socket("/tmp/b.sock"), false},
        {"an HTTPS proxy with the same CA file", "http://h.test/", https_proxy("/ca/a.pem"), "http://h.test/",
         https_proxy("/ca/a.pem"), true},
        {"an HTTPS proxy with another CA file", "http://h.test/", https_proxy("/ca/a.pem"), "http://h.test/",
         https_proxy("/ca/b.pem"), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Connection* pooled_conn = candidate(c.pooled_url, c.pooled_tweak);
        Connection* found = search(c.url, c.tweak);
        // Where no reuse is expected, a null result satisfies this too.
        EXPECT_EQ(found == pooled_conn, c.reused);
        // After a hit t still holds the connection and has to let go before it is closed; after a
        // miss this does nothing. Closing it keeps it from being a candidate in the next row.
        detach(t);
        telk::Telk_cpool_disconnect(t, pooled_conn, true);
        // Drops what tweak set on t, such as a proxy or credentials, which would otherwise carry
        // over into the next row. The verbose and debug options are then set again.
        telk_easy_reset(telk::Telk_handle_of(t));
        ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_VERBOSE, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_DEBUGFUNCTION, &ConnTest::on_debug),
                  TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_DEBUGDATA, &lines), TELKE_OK);
    }
}

// A pooled connection keeps its own copy of the TLS settings it was made with: the settings of the
// transfer that made it may change or go away afterwards.
TEST_F(ReuseTest, PooledTlsSettingsOutliveTheTransfersOptions)
{
    Connection* c = candidate("http://h.test/", https_proxy_with_ca("/ca/a.pem"));
    // candidate() has just made this transfer through another(), so it is the last one in extra.
    telk::Transfer* maker = extra.back();
    https_proxy_with_ca("/ca/b.pem")(telk::Telk_handle_of(maker));
    // The maker now names b.pem, so a match on a.pem can only come from what the connection itself
    // kept.
    EXPECT_EQ(search("http://h.test/", https_proxy_with_ca("/ca/a.pem")), c);
}

TEST_F(ReuseTest, MarkedForCloseOrConnectOnlyIsSkipped)
{
    Connection* a = candidate("http://h.test/");
    // a and b are older than c, so taking the oldest first would pick one of them if these marks
    // were ignored.
    a->bits.close = true;
    Connection* b = candidate("http://h.test/");
    b->connect_only = 1;
    Connection* c = candidate("http://h.test/");
    EXPECT_EQ(search("http://h.test/"), c);
}

TEST_F(ReuseTest, TheOldestIdleConnectionIsTakenWhateverTheOrderTheyTurnedIdle)
{
    Connection* c0 = candidate("http://h.test/");
    Connection* c1 = candidate("http://h.test/");
    Connection* c2 = candidate("http://h.test/");
    telk::Transfer* busy0 = another();
    telk::Transfer* busy1 = another();
    telk::Telk_attach_connection(busy0, c0);
    telk::Telk_attach_connection(busy1, c1);
    EXPECT_EQ(search("http://h.test/"), c2) << "connections in use are passed over";
    // c2 turns idle before c0 does; the older c0 still comes first.
    detach(t);
    detach(busy0);
    // c0 and c2 are both idle now, and c1 is still held by busy1.
    EXPECT_EQ(search("http://h.test/"), c0);
    detach(t);
    detach(busy1);
    EXPECT_EQ(search("http://h.test/"), c0);
    // busy0 and t have each held c0 before; the count is back to one, so each detach took its own
    // share off.
    EXPECT_EQ(c0->xfers_attached, 1u);
    // A connection that leaves the pool while idle is no candidate any more.
    detach(t);
    telk::Telk_cpool_disconnect(t, c0, true);
    EXPECT_EQ(search("http://h.test/"), c1);
    // Three were pooled and c0 is gone; c1 still counts although t is using it.
    EXPECT_EQ(m->cpool.num_conn, 2u);
    (void)c2;
}

TEST_F(ReuseTest, DeadConnectionIsClosedDuringTheSearch)
{
    // Comes before the candidates, so that their times are taken from the clock that advance_ms
    // moves.
    conn_test::ManualClock clock;
    Connection* old = candidate("http://h.test/");
    Connection* fresh = candidate("http://h.test/");
    conn_test::advance_ms(200 * 1000);
    // Both have aged 200 * 1000 ms, the 200 seconds of the expected message; this puts the idle
    // time of fresh back to zero, so only old is past the limit.
    fresh->lastused = conn_test::g_now;
    EXPECT_EQ(search("http://h.test/"), fresh);
    EXPECT_EQ(m->cpool.num_conn, 1u);
    EXPECT_TRUE(saw("Too old connection (200 seconds idle), disconnect it"));
    (void)old;
}

TEST_F(ReuseTest, ConnectReusesUnlessFreshConnectIsAsked)
{
    ASSERT_EQ(connect(t, "http://127.0.0.1:9/"), TELKE_OK);
    Connection* first = t->conn;
    // Swaps the chain of the started connect for the scripted one, so nothing has to listen on
    // port 9.
    make_connected(first);
    detach(t);

    telk::Transfer* t2 = another();
    // The reuse message is logged for t2, so t2 needs the debug options for saw() to find it in
    // lines.
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t2), TELKOPT_VERBOSE, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t2), TELKOPT_DEBUGFUNCTION, &ConnTest::on_debug),
              TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t2), TELKOPT_DEBUGDATA, &lines), TELKE_OK);
    ASSERT_EQ(connect(t2, "http://127.0.0.1:9/again"), TELKE_OK);
    EXPECT_EQ(t2->conn, first);
    EXPECT_TRUE(first->bits.reuse);
    EXPECT_TRUE(saw("Re-using existing http: connection with host 127.0.0.1"));
    detach(t2);

    // first is idle again and would match, so only this option can force a second connection.
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t2), TELKOPT_FRESH_CONNECT, 1L), TELKE_OK);
    ASSERT_EQ(connect(t2, "http://127.0.0.1:9/"), TELKE_OK);
    Connection* fresh = t2->conn;
    EXPECT_NE(fresh, first);
    EXPECT_EQ(m->cpool.num_conn, 2u);
    // Both pooled connections are now connected and will be idle, so the last connect has two to
    // choose from and takes the older one, first.
    make_connected(fresh);
    detach(t2);

    // The request of a redirect may reuse a connection despite FRESH_CONNECT.
    t2->origin.is_follow = true;
    // FRESH_CONNECT is still set on t2; is_follow is what changed. The pool stays at two because
    // no connection was added.
    ASSERT_EQ(connect(t2, "http://127.0.0.1:9/moved"), TELKE_OK);
    EXPECT_EQ(t2->conn, first);
    EXPECT_EQ(m->cpool.num_conn, 2u);
}

} // namespace
