// Happy eyeballs and the SETUP filter against real loopback sockets: IPv6 on ::1 and IPv4 on
// 127.0.0.1, one refusing and one listening, both refusing, and an IPv6 attempt that hangs (a listener
// whose accept queue is full drops the handshake) while the manual clock decides when IPv4 starts.
#include "conn/cf_socket.h"
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn_fixture.h"
#include "engine/pollset.h"
#include "resolve/dnscache.h"
#include "support/alloc_hooks.h"
#include "util/alloc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using conn_test::ConnTest;

struct TraceOn {
    explicit TraceOn(char const* name) : off(std::string("-") + name)
    {
        EXPECT_EQ(telk_global_trace(name), TELKE_OK);
    }
    ~TraceOn() { EXPECT_EQ(telk_global_trace(off.c_str()), TELKE_OK); }
    std::string off;
};

// A loopback TCP socket of the family, bound to a free port: listening, or closed again so that
// connects to its port are refused.
struct Endpoint {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers; // connections that fill the accept queue

    Endpoint(int family, bool listening, int backlog = 16)
    {
        fd = socket(family, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (listening) {
            EXPECT_EQ(listen(fd, backlog), 0);
        } else {
            close(fd);
            fd = -1;
        }
    }
    // Fills the accept queue (with a backlog of 0 one connection does) so that further handshakes are
    // dropped.
    void fill(int family, int count)
    {
        for (int i = 0; i < count; ++i) {
            int c = socket(family, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(uint16_t(port));
            EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            fillers.push_back(c);
        }
    }
    ~Endpoint()
    {
        for (int c : fillers)
            close(c);
        if (fd >= 0)
            close(fd);
    }
};

class HappyTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        t->progress.t_startop = t->progress.t_startsingle = telk::Telk_now();
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; ++i)
            telk::Telk_conn_cf_discard_all(t, &conn, i);
        telk::Telk_resolv_unlink(t, &entry);
        ConnTest::TearDown();
    }
    // A private entry with ::1 first and 127.0.0.1 second (either may be left out with port 0).
    void addresses(int port6, int port4)
    {
        telk::AddressList* list = nullptr;
        telk::AddressList** tail = &list;
        if (port6) {
            *tail = telk::Telk_str2addr("::1", port6);
            tail = &(*tail)->next;
        }
        if (port4)
            *tail = telk::Telk_str2addr("127.0.0.1", port4);
        entry = static_cast<telk::DnsEntry*>(telk::tcalloc(1, sizeof(telk::DnsEntry) + 1));
        entry->addr = list;
        entry->refcount = 1;
        entry->hostname = reinterpret_cast<char*>(entry + 1);
        ASSERT_EQ(telk::Telk_conn_setup(t, &conn, telk::FIRSTSOCKET, entry, -1), TELKE_OK);
    }
    // One non-blocking connect step.
    TELKcode step(bool* done)
    {
        return telk::Telk_conn_connect(t, telk::FIRSTSOCKET, telk::Blocking::No, done);
    }
    // Steps until done or an error, waiting on the sockets in between (at most a bounded number of
    // rounds; the loopback answers at once).
    TELKcode run(bool* done)
    {
        for (int round = 0; round < 50; ++round) {
            TELKcode rc = step(done);
            if (rc != TELKE_OK || *done)
                return rc;
            telk::Pollset ps;
            telk::Telk_pollset_init(&ps);
            telk::Telk_conn_adjust_pollset(t, &conn, &ps);
            pollfd fds[telk::POLLSET_MAX];
            unsigned n = 0;
            telk::Telk_pollset_to_pollfds(&ps, fds, telk::POLLSET_MAX, &n);
            if (n)
                (void)poll(fds, n, 1000);
        }
        return TELKE_AGAIN;
    }
    std::string winner_ip()
    {
        bool ipv6 = false;
        telk::EndpointInfo const* ep = nullptr;
        telk::ConnFilter* he = conn.cfilter[0]->next;
        if (!he || !he->next || telk::Telk_conn_cf_get_ip_info(he->next, t, &ipv6, &ep) != TELKE_OK || !ep)
            return "";
        return ep->remote_ip;
    }

    telk::DnsEntry* entry = nullptr;
};

TEST_F(HappyTest, OpenFamilyWinsOverARefusingOne)
{
    // The clock stands still: a refused IPv6 attempt lets IPv4 start without waiting for the delay.
    conn_test::ManualClock clock;
    t->progress.t_startop = t->progress.t_startsingle = telk::Telk_now();
    for (bool v6_open : {false, true}) {
        SCOPED_TRACE(v6_open ? "IPv6 open" : "IPv4 open");
        Endpoint v6(AF_INET6, v6_open);
        Endpoint v4(AF_INET, !v6_open);
        addresses(v6.port, v4.port);
        bool done = false;
        ASSERT_EQ(run(&done), TELKE_OK);
        ASSERT_TRUE(done);
        EXPECT_EQ(winner_ip(), v6_open ? "::1" : "127.0.0.1");
        ASSERT_NE(conn.cfilter[0], nullptr);
        EXPECT_STREQ(conn.cfilter[0]->type->name, "SETUP");
        EXPECT_STREQ(conn.cfilter[0]->next->type->name, "HAPPY-EYEBALLS");
        EXPECT_STREQ(conn.cfilter[0]->next->next->type->name, "TCP");
        EXPECT_EQ(conn.cfilter[0]->next->next->next, nullptr);
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        telk::Telk_resolv_unlink(t, &entry);
    }
    EXPECT_EQ(t->info.numconnects, 2);
}

TEST_F(HappyTest, BothRefusingFailsWithTheFirstFamilysError)
{
    TraceOn trace("HAPPY-EYEBALLS");
    Endpoint v6(AF_INET6, false);
    Endpoint v4(AF_INET, false);
    addresses(v6.port, v4.port);
    bool done = false;
    EXPECT_EQ(run(&done), TELKE_COULDNT_CONNECT);
    EXPECT_FALSE(done);
    std::string err = errorbuf;
    std::string const head = "Failed to connect to example.test port ";
    std::string const tail = " ms: Could not connect to server";
    EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
    ASSERT_GT(err.size(), tail.size());
    EXPECT_EQ(err.compare(err.size() - tail.size(), tail.size(), tail), 0) << err;
    EXPECT_NE(err.find(" after "), std::string::npos) << err;
    EXPECT_NE(all_lines().find("all eyeballers failed"), std::string::npos);
    EXPECT_NE(all_lines().find("ipv6 assess started=1, result=7"), std::string::npos);
    EXPECT_NE(all_lines().find("ipv4 assess started=1, result=7"), std::string::npos);
}

TEST_F(HappyTest, SecondFamilyWaitsForTheDelayWhileTheFirstHangs)
{
    conn_test::ManualClock clock;
    t->progress.t_startop = t->progress.t_startsingle = telk::Telk_now();
    TraceOn trace("HAPPY-EYEBALLS");
    Endpoint v6(AF_INET6, true, 0);
    v6.fill(AF_INET6, 1);
    Endpoint v4(AF_INET, true);
    addresses(v6.port, v4.port);

    bool done = false;
    ASSERT_EQ(step(&done), TELKE_OK);
    EXPECT_FALSE(done);
    EXPECT_NE(all_lines().find("created ipv4 (timeout"), std::string::npos);
    conn_test::advance_ms(199);
    ASSERT_EQ(step(&done), TELKE_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(all_lines().find("ipv4 starting"), std::string::npos);

    conn_test::advance_ms(1);
    ASSERT_EQ(run(&done), TELKE_OK);
    ASSERT_TRUE(done);
    EXPECT_NE(all_lines().find("ipv4 starting"), std::string::npos);
    EXPECT_EQ(winner_ip(), "127.0.0.1");
}

TEST_F(HappyTest, OneFamilyHasOneBallerAndNoDelay)
{
    TraceOn trace("HAPPY-EYEBALLS");
    Endpoint v4(AF_INET, true);
    addresses(0, v4.port);
    bool done = false;
    ASSERT_EQ(run(&done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_NE(all_lines().find("created ipv4"), std::string::npos);
    EXPECT_EQ(all_lines().find("created ipv6"), std::string::npos);
    EXPECT_FALSE(telk::Telk_expire_armed(t, telk::TIMEOUT_HAPPY_EYEBALLS));
}

// An address no socket filter can be made for (its length does not fit a socket address) is judged
// in the same step: alone it fails the connect at once, with a second family that family starts at
// once, without waiting for its delay or a timer.
TEST_F(HappyTest, AnAddressThatCannotBeUsedIsJudgedAtOnce)
{
    conn_test::ManualClock clock;
    t->progress.t_startop = t->progress.t_startsingle = telk::Telk_now();
    TraceOn trace("HAPPY-EYEBALLS");
    Endpoint v4(AF_INET, true);
    for (bool with_v4 : {false, true}) {
        SCOPED_TRACE(with_v4 ? "with IPv4" : "IPv6 alone");
        addresses(v4.port, with_v4 ? v4.port : 0);
        entry->addr->addrlen = sizeof(sockaddr_storage) + 1;
        bool done = false;
        TELKcode rc = step(&done);
        if (!with_v4) {
            EXPECT_EQ(rc, TELKE_TOO_LARGE);
            EXPECT_FALSE(done);
            EXPECT_NE(all_lines().find("ipv6 assess started=1, result=100"), std::string::npos);
        } else {
            EXPECT_EQ(rc, TELKE_OK);
            EXPECT_NE(all_lines().find("ipv4 starting"), std::string::npos);
            ASSERT_EQ(run(&done), TELKE_OK);
            EXPECT_TRUE(done);
            EXPECT_EQ(winner_ip(), "127.0.0.1");
        }
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        telk::Telk_resolv_unlink(t, &entry);
    }
}

TEST_F(HappyTest, SetupRefusesUnknownTransportsAndMissingLayers)
{
    Endpoint v4(AF_INET, true);
    conn.transport = telk::TRANSPORT_QUIC;
    addresses(0, v4.port);
    bool done = false;
    EXPECT_EQ(step(&done), TELKE_UNSUPPORTED_PROTOCOL);
    telk::Telk_conn_cf_discard_all(t, &conn, 0);

    // With the HAProxy protocol on, its filter goes below the set-up, above the transport.
    conn.transport = telk::TRANSPORT_TCP;
    ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_HAPROXYPROTOCOL, 1L), TELKE_OK);
    ASSERT_EQ(telk::Telk_conn_setup(t, &conn, 0, entry, -1), TELKE_OK);
    EXPECT_EQ(run(&done), TELKE_OK);
    ASSERT_NE(conn.cfilter[0]->next, nullptr);
    EXPECT_STREQ(conn.cfilter[0]->next->type->name, "HAPROXY");
}

TEST(Alpn, Ids)
{
    EXPECT_EQ(telk::Telk_alpn2alpnid("http/1.1", 8), telk::ALPN_H1);
    EXPECT_EQ(telk::Telk_alpn2alpnid("H2", 2), telk::ALPN_H2);
    EXPECT_EQ(telk::Telk_alpn2alpnid("h3", 2), telk::ALPN_H3);
    EXPECT_EQ(telk::Telk_alpn2alpnid("h1", 2), telk::ALPN_H1);
    EXPECT_EQ(telk::Telk_alpn2alpnid("http/1.0", 8), telk::ALPN_NONE);
    EXPECT_EQ(telk::Telk_alpn2alpnid("h2c", 3), telk::ALPN_NONE);
}

} // namespace

namespace {

// With any one allocation failing, a connect step either connects, fails (with 27), or leaves a
// socket to wait on: an attempt that could not even start must not leave the step waiting for an
// event that never comes.
TEST_F(HappyTest, StepNeverWaitsWithNothingToWaitFor)
{
    Endpoint v4(AF_INET, true);
    addresses(0, v4.port);
    telk::Telk_conn_cf_discard_all(t, &conn, 0);
    telk_test::sweep_allocation_failures([&] {
        bool ok = telk::Telk_conn_setup(t, &conn, telk::FIRSTSOCKET, entry, -1) == TELKE_OK;
        bool done = false;
        TELKcode rc = ok ? step(&done) : TELKE_OUT_OF_MEMORY;
        if (ok && rc == TELKE_OK && !done) {
            telk::Pollset ps;
            telk::Telk_pollset_init(&ps);
            telk::Telk_conn_adjust_pollset(t, &conn, &ps);
            EXPECT_GT(ps.count, 0u) << "not connected, not failed, and no socket to wait on";
        } else if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
        }
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        return ok && rc == TELKE_OK;
    });
}

} // namespace
