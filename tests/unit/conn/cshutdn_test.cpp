// Connections in graceful shutdown under the event interface: their sockets go to the socket callback,
// the shutdown moves on with the socket's events and with the shutdown deadline, and what is left
// when the multi handle goes away is closed and taken off the application's list.
#include "engine/events.h"
#include "pool_fixture.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using conn_test::PoolTest;
using telk::Connection;

class ShutdownEventsTest : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair2), 0);
        TELKM* mh = telk::Telk_handle_of(m);
        ASSERT_EQ(telk_multi_setopt(mh, TELKMOPT_SOCKETFUNCTION, &ShutdownEventsTest::on_socket), TELKM_OK);
        ASSERT_EQ(telk_multi_setopt(mh, TELKMOPT_SOCKETDATA, this), TELKM_OK);
        ASSERT_EQ(telk_multi_setopt(mh, TELKMOPT_TIMERFUNCTION, &ShutdownEventsTest::on_timer), TELKM_OK);
        ASSERT_EQ(telk_multi_setopt(mh, TELKMOPT_TIMERDATA, this), TELKM_OK);
    }
    void TearDown() override
    {
        PoolTest::TearDown();
        for (int fd : {pair[0], pair[1], pair2[0], pair2[1]})
            close(fd);
    }

    static int on_socket(TELK* easy, telk_socket_t s, int what, void* userp, void*)
    {
        auto* self = static_cast<ShutdownEventsTest*>(userp);
        self->events.emplace_back(s, what);
        self->callback_easy = easy;
        return 0;
    }
    static int on_timer(TELKM*, long timeout_ms, void* userp)
    {
        static_cast<ShutdownEventsTest*>(userp)->timeouts.push_back(timeout_ms);
        return 0;
    }

    // A pooled connection whose shutdown needs `steps` steps and waits to read on fd.
    Connection* pooled_on(telk_socket_t fd, int steps)
    {
        Connection* c = pooled("0/443/tls.test");
        make_connected(c, steps, true, fd);
        return c;
    }
    TELKMcode act(telk_socket_t s)
    {
        int running = -1;
        return telk_multi_socket_action(telk::Telk_handle_of(m), s, 0, &running);
    }
    bool announced(telk_socket_t s, int what) const
    {
        for (auto const& [fd, w] : events)
            if (fd == s && w == what)
                return true;
        return false;
    }

    int pair[2] = {-1, -1};
    int pair2[2] = {-1, -1};
    std::vector<std::pair<telk_socket_t, int>> events;
    std::vector<long> timeouts;
    TELK* callback_easy = nullptr;
};

TEST_F(ShutdownEventsTest, ShutdownGoesOnWithItsSocketEventsUntilDone)
{
    Connection* a = pooled_on(pair[0], 3);
    telk::Telk_cpool_disconnect(t, a, false);
    ASSERT_EQ(telk::Telk_cshutdn_count(t), 1u);
    EXPECT_EQ(conn_test::shutdown_calls(), 1);
    // Announced for reading, on behalf of the multi handle's own handle rather than any transfer.
    ASSERT_TRUE(announced(pair[0], TELK_POLL_IN));
    EXPECT_EQ(callback_easy, telk::Telk_handle_of(m->admin));

    // An event on a socket nobody in shutdown uses moves nothing.
    ASSERT_EQ(act(pair2[0]), TELKM_OK);
    EXPECT_EQ(conn_test::shutdown_calls(), 1);

    ASSERT_EQ(act(pair[0]), TELKM_OK);
    EXPECT_EQ(conn_test::shutdown_calls(), 2);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 1u);
    EXPECT_FALSE(announced(pair[0], TELK_POLL_REMOVE));

    m->recheck = false;
    ASSERT_EQ(act(pair[0]), TELKM_OK);
    EXPECT_EQ(conn_test::shutdown_calls(), 3);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 0u);
    EXPECT_TRUE(announced(pair[0], TELK_POLL_REMOVE));
    EXPECT_EQ(telk::Telk_multi_socket_entry(m, pair[0]), nullptr);
    EXPECT_EQ(m->conn_pollsets.count(), 0u);
}

TEST_F(ShutdownEventsTest, UnansweredShutdownEndsAtItsDeadline)
{
    conn_test::ManualClock clock;
    Connection* a = pooled_on(pair[0], 1000);
    Connection* b = pooled_on(pair2[0], 1000);
    telk::Telk_cpool_disconnect(t, a, false);
    conn_test::advance_ms(500);
    telk::Telk_cpool_disconnect(t, b, false);
    ASSERT_EQ(telk::Telk_cshutdn_count(t), 2u);
    // The application learns of the shutdown deadline through the timer callback.
    ASSERT_EQ(act(pair[0]), TELKM_OK);
    ASSERT_FALSE(timeouts.empty());
    EXPECT_GT(timeouts.back(), 0);
    EXPECT_LE(timeouts.back(), 2000);

    // a's deadline has passed, b's not yet: the timer takes a, whatever socket brought us here.
    conn_test::advance_ms(1600);
    ASSERT_EQ(act(TELK_SOCKET_TIMEOUT), TELKM_OK);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 1u);
    EXPECT_TRUE(announced(pair[0], TELK_POLL_REMOVE));
    EXPECT_FALSE(announced(pair2[0], TELK_POLL_REMOVE));
    EXPECT_EQ(telk::Telk_cshutdn_dest_count(t, "0/443/tls.test"), 1u);

    conn_test::advance_ms(500);
    ASSERT_EQ(act(TELK_SOCKET_TIMEOUT), TELKM_OK);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 0u);
    EXPECT_TRUE(announced(pair2[0], TELK_POLL_REMOVE));
}

TEST_F(ShutdownEventsTest, CleanupClosesWhatIsStillShuttingDown)
{
    Connection* a = pooled_on(pair[0], 1000);
    telk::Telk_cpool_disconnect(t, a, false);
    pooled_on(pair2[0], 1000); // still idle in the pool
    ASSERT_EQ(telk::Telk_cshutdn_count(t), 1u);
    telk_multi_cleanup(telk::Telk_handle_of(m));
    EXPECT_TRUE(announced(pair[0], TELK_POLL_REMOVE));
    EXPECT_TRUE(announced(pair2[0], TELK_POLL_REMOVE));
    m = telk::Telk_multi_handle_create(telk::MULTI_SIZES_DEFAULT);
    ASSERT_NE(m, nullptr);
    join(t);
}

// Without a socket callback the waiting functions wait on the sockets of connections in shutdown.
TEST_F(PoolTest, WaitingFunctionsIncludeConnectionsInShutdown)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    Connection* a = pooled("0/443/tls.test");
    make_connected(a, 2, true, sp[0]);
    telk::Telk_cpool_disconnect(t, a, false);
    ASSERT_EQ(telk::Telk_cshutdn_count(t), 1u);

    TELKM* mh = telk::Telk_handle_of(m);
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    int maxfd = -1;
    ASSERT_EQ(telk_multi_fdset(mh, &rd, &wr, &ex, &maxfd), TELKM_OK);
    EXPECT_TRUE(FD_ISSET(sp[0], &rd));
    EXPECT_FALSE(FD_ISSET(sp[0], &wr));
    EXPECT_EQ(maxfd, sp[0]);

    telk_waitfd fds[4];
    unsigned n = 0;
    ASSERT_EQ(telk_multi_waitfds(mh, fds, 4, &n), TELKM_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(fds[0].fd, sp[0]);
    EXPECT_EQ(fds[0].events, TELK_WAIT_POLLIN);

    // The peer's answer wakes the wait, and the next perform finishes the shutdown.
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    int numfds = 0;
    ASSERT_EQ(telk_multi_wait(mh, nullptr, 0, 5000, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 1);
    int running = -1;
    ASSERT_EQ(telk_multi_perform(mh, &running), TELKM_OK);
    EXPECT_EQ(telk::Telk_cshutdn_count(t), 0u);
    close(sp[0]);
    close(sp[1]);
}

} // namespace
