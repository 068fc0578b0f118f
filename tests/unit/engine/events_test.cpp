// Socket events and waiting: the socket callback's announce and remove rules, telk_multi_assign, the
// dead-handle rule, socket_action, and the polling calls with transfer sockets, extra descriptors and
// a wakeup from another thread.
#include "conn/connect.h"
#include "conn/connection.h"
#include "engine/events.h"
#include "engine/pollset.h"
#include "engine/protocol.h"
#include "engine/timers.h"
#include "engine_fixture.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <vector>

using engine_test::EasyGuard;
using engine_test::MultiGuard;

namespace {

struct Announcement {
    TELK* easy;
    telk_socket_t fd;
    int what;
    void* socketp;
    bool operator==(Announcement const&) const = default;
};

struct SocketLog {
    std::vector<Announcement> calls;
    int result = 0;
};

int log_socket(TELK* easy, telk_socket_t s, int what, void* userp, void* socketp)
{
    auto* log = static_cast<SocketLog*>(userp);
    log->calls.push_back({easy, s, what, socketp});
    return log->result;
}

// A transfer added to the multi handle, in PERFORMING on a connection whose main socket the test picks.
// A protocol whose request never finishes and whose sockets follow the request's KEEP_* bits: a
// transfer parked in DOING with it stays there however often the state machine runs it.
TELKcode stay_doing(telk::Transfer*, bool* done)
{
    *done = false;
    return TELKE_OK;
}
TELKcode keepon_pollset(telk::Transfer* t, telk::Connection* c, telk::Pollset* ps)
{
    telk::Telk_pollset_set(t, ps, c->sock[0], t->req.keepon & telk::KEEP_RECV,
                           t->req.keepon & telk::KEEP_SEND);
    return TELKE_OK;
}
constexpr telk::ProtocolHandler kStayingHandler = [] {
    telk::ProtocolHandler h{};
    h.scheme = "test";
    h.doing = stay_doing;
    h.pollset_doing = keepon_pollset;
    return h;
}();

struct TestTransfer {
    explicit TestTransfer(TELKM* multi)
    {
        EXPECT_EQ(telk_multi_add_handle(multi, easy.handle), TELKM_OK);
        telk::Telk_expire_done(easy.t(), telk::TIMEOUT_RUN_NOW);
        conn.sock[0] = conn.sock[1] = TELK_SOCKET_BAD;
        telk::Telk_attach_connection(easy.t(), &conn);
        easy.t()->mstate = telk::MultiState::Performing;
    }
    ~TestTransfer()
    {
        if (easy.t()->conn)
            telk::Telk_detach_connection(easy.t());
    }
    // Reads and/or writes on socket fd from now on.
    void want(telk_socket_t fd, bool recv, bool send)
    {
        conn.sock[0] = fd;
        easy.t()->req.keepon = (recv ? telk::KEEP_RECV : 0u) | (send ? telk::KEEP_SEND : 0u);
    }
    // Lets the state machine run the transfer without it moving on (see kStayingHandler).
    void stay_in_doing()
    {
        conn.handler = &kStayingHandler;
        easy.t()->mstate = telk::MultiState::Doing;
    }
    telk::Transfer* t() const { return easy.t(); }

    EasyGuard easy;
    telk::Connection conn{};
};

class Events : public engine_test::FakeClockTest {
protected:
    void SetUp() override
    {
        FakeClockTest::SetUp();
        ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETFUNCTION, log_socket), TELKM_OK);
        ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETDATA, &log), TELKM_OK);
    }
    TELKMcode update(TestTransfer& x) { return telk::Telk_multi_update_sockets(multi.m(), x.t()); }
    std::vector<Announcement> take_calls()
    {
        std::vector<Announcement> out;
        out.swap(log.calls);
        return out;
    }

    SocketLog log;
    MultiGuard multi;
};

TEST_F(Events, SharedSocketIsAnnouncedOnceAndRemovedWithItsLastUser)
{
    TestTransfer a(multi.handle), b(multi.handle);
    a.want(40, true, false);
    b.want(40, true, false);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(update(b), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_IN, nullptr}}));
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_TRUE(take_calls().empty()) << "an unchanged pollset announces nothing";

    // One reader stops: the socket still has a reader.
    a.want(40, false, false);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_TRUE(take_calls().empty());
    // A writer joins: the combined action changes.
    a.want(40, false, true);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_INOUT, nullptr}}));
    a.want(40, false, false);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_IN, nullptr}}));

    b.want(40, false, false);
    EXPECT_EQ(update(b), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{b.easy.handle, 40, TELK_POLL_REMOVE, nullptr}}));
    EXPECT_EQ(telk::Telk_multi_socket_entry(multi.m(), 40), nullptr);

    // Moving to another socket removes the old one and announces the new one.
    a.want(41, true, false);
    EXPECT_EQ(update(a), TELKM_OK);
    a.want(42, false, true);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 41, TELK_POLL_IN, nullptr},
                                                       {a.easy.handle, 42, TELK_POLL_OUT, nullptr},
                                                       {a.easy.handle, 41, TELK_POLL_REMOVE, nullptr}}));

    // Removing the transfer takes it off its sockets.
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, a.easy.handle), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 42, TELK_POLL_REMOVE, nullptr}}));
    EXPECT_EQ(multi.m()->sockhash.count(), 0u);
}

TEST_F(Events, PausedReceivingAndStatesWithoutSocketsWaitOnNothing)
{
    TestTransfer a(multi.handle);
    a.want(40, true, true);
    a.t()->req.keepon |= telk::KEEP_RECV_PAUSE | telk::KEEP_SEND_HOLD;
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_TRUE(take_calls().empty());
    a.t()->req.keepon &= ~telk::KEEP_SEND_HOLD;
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_OUT, nullptr}}));
    a.t()->mstate = telk::MultiState::Connecting; // the main socket, to read
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_IN, nullptr}}));
    a.t()->mstate = telk::MultiState::Done;
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_REMOVE, nullptr}}));
}

// A handler that waits on the connection's second socket for writing while performing, whatever the
// request wants.
TELKcode performing_on_second(telk::Transfer* t, telk::Connection* c, telk::Pollset* ps)
{
    telk::Telk_pollset_change(t, ps, c->sock[1], telk::POLL_OUT, 0);
    return TELKE_OK;
}
telk::ProtocolHandler make_test_handler()
{
    telk::ProtocolHandler h{};
    h.scheme = "test";
    h.pollset_performing = performing_on_second;
    return h;
}

TEST_F(Events, HandlerSlotChoosesThePerformingSockets)
{
    telk::ProtocolHandler const handler = make_test_handler();
    TestTransfer a(multi.handle);
    a.want(40, true, false);
    a.conn.sock[1] = 41;
    a.conn.handler = &handler;
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 41, TELK_POLL_OUT, nullptr}}));
    // Other states keep their own choice.
    a.t()->mstate = telk::MultiState::ProtoConnect;
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_IN, nullptr},
                                                       {a.easy.handle, 41, TELK_POLL_REMOVE, nullptr}}));
    a.t()->conn = nullptr; // no connection: nothing to wait on
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_REMOVE, nullptr}}));
}

TEST_F(Events, RemovingTheCallbackLaterIsSafe)
{
    TestTransfer a(multi.handle), b(multi.handle);
    a.want(40, true, false);
    b.want(40, false, true); // a's removal changes the socket's combined action
    ASSERT_EQ(update(a), TELKM_OK);
    ASSERT_EQ(update(b), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETFUNCTION, nullptr), TELKM_OK);
    (void)take_calls();
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, a.easy.handle), TELKM_OK);
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, b.easy.handle), TELKM_OK);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(multi.m()->sockhash.count(), 0u);
}

TEST_F(Events, AssignNeedsAWatchedSocket)
{
    int mark = 0;
    EXPECT_EQ(telk_multi_assign(nullptr, 40, &mark), TELKM_BAD_HANDLE);
    EXPECT_EQ(telk_multi_assign(multi.handle, 40, &mark), TELKM_BAD_SOCKET);
    EXPECT_EQ(telk_multi_assign(multi.handle, TELK_SOCKET_BAD, &mark), TELKM_BAD_SOCKET);

    TestTransfer a(multi.handle), b(multi.handle);
    a.want(40, true, false);
    ASSERT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(telk_multi_assign(multi.handle, 40, &mark), TELKM_OK);
    b.want(40, false, true);
    ASSERT_EQ(update(b), TELKM_OK);
    (void)take_calls();
    a.want(40, false, false);
    b.want(40, false, false);
    ASSERT_EQ(update(a), TELKM_OK);
    ASSERT_EQ(update(b), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_OUT, &mark},
                                                       {b.easy.handle, 40, TELK_POLL_REMOVE, &mark}}));
}

TEST_F(Events, WillCloseForgetsTheSocketAndAReusedNumberIsAnnouncedAgain)
{
    TestTransfer a(multi.handle);
    a.want(40, true, false);
    ASSERT_EQ(update(a), TELKM_OK);
    telk::Telk_multi_will_close(a.t(), 40);
    EXPECT_EQ(telk::Telk_multi_socket_entry(multi.m(), 40), nullptr);
    // A new socket got the same number: the application must hear of it.
    ASSERT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_IN, nullptr},
                                                       {a.easy.handle, 40, TELK_POLL_REMOVE, nullptr},
                                                       {a.easy.handle, 40, TELK_POLL_IN, nullptr}}));
    // Losing interest in a socket already forgotten is harmless.
    telk::Telk_multi_will_close(a.t(), 40);
    a.want(41, true, false);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_REMOVE, nullptr},
                                                       {a.easy.handle, 41, TELK_POLL_IN, nullptr}}));
}

TEST_F(Events, FailingSocketCallbackMarksTheHandleDead)
{
    TestTransfer a(multi.handle);
    a.want(40, true, false);
    log.result = -1;
    EXPECT_EQ(update(a), TELKM_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(multi.m()->dead);
    long ms = -1;
    EXPECT_EQ(telk_multi_timeout(multi.handle, &ms), TELKM_OK);
    EXPECT_EQ(ms, 0);
    // A handle with transfers alive takes no new work.
    EasyGuard other;
    EXPECT_EQ(telk_multi_add_handle(multi.handle, other.handle), TELKM_ABORTED_BY_CALLBACK);
}

TEST_F(Events, RecursiveCallsAreRefusedInsideTheCallback)
{
    struct Probe {
        TELKM* multi;
        std::vector<TELKMcode> codes;
    } probe{multi.handle, {}};
    auto cb = [](TELK*, telk_socket_t, int, void* userp, void*) -> int {
        auto* p = static_cast<Probe*>(userp);
        int running;
        int numfds;
        fd_set r;
        FD_ZERO(&r);
        int max_fd;
        unsigned count;
        p->codes.push_back(telk_multi_socket_action(p->multi, TELK_SOCKET_TIMEOUT, 0, &running));
        p->codes.push_back(telk_multi_wait(p->multi, nullptr, 0, 0, &numfds));
        p->codes.push_back(telk_multi_fdset(p->multi, &r, nullptr, nullptr, &max_fd));
        p->codes.push_back(telk_multi_waitfds(p->multi, nullptr, 0, &count));
        return 0;
    };
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETFUNCTION, +cb), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETDATA, &probe), TELKM_OK);
    TestTransfer a(multi.handle);
    a.want(40, true, false);
    ASSERT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(probe.codes, std::vector<TELKMcode>(4, TELKM_RECURSIVE_API_CALL));
    EXPECT_FALSE(multi.m()->in_callback);
    a.want(40, false, false);
    ASSERT_EQ(update(a), TELKM_OK);
}

TEST_F(Events, SocketActionRunsTheTransfersOnTheSocket)
{
    TestTransfer a(multi.handle), b(multi.handle);
    a.stay_in_doing();
    b.stay_in_doing();
    a.want(40, true, false);
    b.want(50, true, false);
    ASSERT_EQ(update(a), TELKM_OK);
    ASSERT_EQ(update(b), TELKM_OK);
    (void)take_calls();
    telk::Telk_expire(b.t(), 5000, telk::TIMEOUT_TRANSFER);

    // Each transfer run has its sockets brought up to date: a now also wants to write, b too, but only
    // a runs (its socket is the one reported).
    a.want(40, true, true);
    b.want(50, true, true);
    int running = -1;
    EXPECT_EQ(telk_multi_socket_action(multi.handle, 40, TELK_CSELECT_IN, &running), TELKM_OK);
    EXPECT_EQ(running, 2);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_INOUT, nullptr}}));
    EXPECT_FALSE(telk::Telk_expire_armed(a.t(), telk::TIMEOUT_RUN_NOW));

    // b runs once its timer expires.
    engine_test::advance_ms(5000);
    EXPECT_EQ(telk_multi_socket(multi.handle, TELK_SOCKET_TIMEOUT, &running), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{b.easy.handle, 50, TELK_POLL_INOUT, nullptr}}));

    // socket_all brings every transfer up to date.
    a.want(40, false, false);
    b.want(50, false, false);
    EXPECT_EQ(telk_multi_socket_all(multi.handle, &running), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 40, TELK_POLL_REMOVE, nullptr},
                                                       {b.easy.handle, 50, TELK_POLL_REMOVE, nullptr}}));
    EXPECT_EQ(telk_multi_socket_action(nullptr, 40, 0, &running), TELKM_BAD_HANDLE);
}

TEST_F(Events, TransferAskingToRunAgainAtOnceDoesNotHoldTheCaller)
{
    // Each time the transfer runs, its socket callback flips what it waits for and asks to run again
    // at once. The clock does not move, so the deadline is always due.
    struct Flipper {
        telk::Transfer* t;
        int calls;
    } flipper{nullptr, 0};
    auto cb = [](TELK*, telk_socket_t, int, void* userp, void*) -> int {
        auto* f = static_cast<Flipper*>(userp);
        ++f->calls;
        f->t->req.keepon ^= telk::KEEP_SEND;
        telk::Telk_expire(f->t, 0, telk::TIMEOUT_RUN_NOW);
        return 0;
    };
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETFUNCTION, +cb), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_SOCKETDATA, &flipper), TELKM_OK);
    TestTransfer a(multi.handle);
    a.stay_in_doing();
    flipper.t = a.t();
    a.want(40, true, false);
    telk::Telk_expire(a.t(), 0, telk::TIMEOUT_RUN_NOW);
    int running = -1;
    EXPECT_EQ(telk_multi_socket_action(multi.handle, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
    EXPECT_EQ(flipper.calls, 2) << "one run in each of the two rounds";
    long ms = -1;
    EXPECT_EQ(telk_multi_timeout(multi.handle, &ms), TELKM_OK);
    EXPECT_EQ(ms, 0) << "the transfer still asks to run";
    a.want(40, false, false);
    (void)update(a);
}

int count_timer(TELKM*, long ms, void* userp)
{
    static_cast<std::vector<long>*>(userp)->push_back(ms);
    return 0;
}

TEST_F(Events, TimeoutActionAnnouncesTheDeadlineAgain)
{
    std::vector<long> timers;
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_TIMERFUNCTION, count_timer), TELKM_OK);
    ASSERT_EQ(telk_multi_setopt(multi.handle, TELKMOPT_TIMERDATA, &timers), TELKM_OK);
    TestTransfer a(multi.handle);
    telk::Telk_expire(a.t(), 3000, telk::TIMEOUT_TRANSFER);
    int running;
    EXPECT_EQ(telk_multi_socket_action(multi.handle, 12345, 0, &running), TELKM_OK); // unknown socket
    EXPECT_EQ(telk_multi_socket_action(multi.handle, 12345, 0, &running), TELKM_OK);
    // The application's timer fired early: the same deadline is given again, so it can re-arm.
    EXPECT_EQ(telk_multi_socket_action(multi.handle, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
    EXPECT_EQ(timers, (std::vector<long>{0, 3000, 3000}));
}

// Two test pipes; the read ends are what the tests wait on.
struct Pipes {
    Pipes()
    {
        EXPECT_EQ(pipe(a), 0);
        EXPECT_EQ(pipe(b), 0);
    }
    ~Pipes()
    {
        for (int fd : {a[0], a[1], b[0], b[1]})
            close(fd);
    }
    int a[2], b[2];
};

TEST_F(Events, WaitReportsReadyTransferSocketsAndExtraDescriptors)
{
    Pipes p;
    TestTransfer x(multi.handle);
    x.want(p.a[0], true, false);
    telk_waitfd extra[2] = {{p.b[0], TELK_WAIT_POLLIN | TELK_WAIT_POLLPRI, 0},
                            {p.b[1], TELK_WAIT_POLLOUT, 0}};

    int numfds = -1;
    EXPECT_EQ(telk_multi_wait(multi.handle, extra, 1, 0, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 0);

    ASSERT_EQ(write(p.a[1], "x", 1), 1);
    EXPECT_EQ(telk_multi_wait(multi.handle, extra, 2, 0, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 2) << "the transfer's socket and the writable extra descriptor";
    EXPECT_EQ(extra[0].revents, 0);
    EXPECT_EQ(extra[1].revents, TELK_WAIT_POLLOUT);

    ASSERT_EQ(write(p.b[1], "y", 1), 1);
    EXPECT_EQ(telk_multi_poll(multi.handle, extra, 1, 0, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 2);
    EXPECT_EQ(extra[0].revents, TELK_WAIT_POLLIN);

    EXPECT_EQ(telk_multi_wait(multi.handle, extra, 1, -1, &numfds), TELKM_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_multi_wait(nullptr, extra, 1, 0, &numfds), TELKM_BAD_HANDLE);
    EXPECT_EQ(telk_multi_poll(nullptr, extra, 1, 0, &numfds), TELKM_BAD_HANDLE);
}

TEST_F(Events, WakeupFromAnotherThreadEndsPoll)
{
    std::thread waker([&] { EXPECT_EQ(telk_multi_wakeup(multi.handle), TELKM_OK); });
    int numfds = -1;
    // The wakeup ends the wait whether it comes before or during it; the long timeout never elapses.
    EXPECT_EQ(telk_multi_poll(multi.handle, nullptr, 0, 600000, &numfds), TELKM_OK);
    waker.join();
    EXPECT_EQ(numfds, 0) << "the wakeup is not counted";

    // It was drained: the next poll sees nothing.
    EXPECT_EQ(telk_multi_poll(multi.handle, nullptr, 0, 0, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 0);
    // Many wakeups before a wait are one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(telk_multi_wakeup(multi.handle), TELKM_OK);
    EXPECT_EQ(telk_multi_poll(multi.handle, nullptr, 0, 600000, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 0);
    EXPECT_EQ(telk_multi_wakeup(nullptr), TELKM_BAD_HANDLE);
}

// Only telk_multi_poll waits on the wakeup descriptor: a pending wakeup does not end telk_multi_wait,
// which waits out its (short) timeout on its descriptors and leaves the wakeup pending.
TEST_F(Events, WakeupDoesNotEndWait)
{
    Pipes p; // nothing is ever written: the read end never turns ready
    telk_waitfd extra[1] = {{p.a[0], TELK_WAIT_POLLIN, 0}};
    std::thread waker([&] { EXPECT_EQ(telk_multi_wakeup(multi.handle), TELKM_OK); });
    waker.join();
    int numfds = -1;
    EXPECT_EQ(telk_multi_wait(multi.handle, extra, 1, 20, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 0) << "the wait ran into its timeout";
    EXPECT_EQ(extra[0].revents, 0);

    // The wakeup is still pending: the descriptor is readable, and a poll ends at once on it.
    pollfd wake = {multi.m()->wakeup_pair[0], POLLIN, 0};
    ASSERT_EQ(poll(&wake, 1, 0), 1);
    EXPECT_EQ(telk_multi_poll(multi.handle, extra, 1, 600000, &numfds), TELKM_OK);
    EXPECT_EQ(numfds, 0);
    EXPECT_EQ(poll(&wake, 1, 0), 0) << "the poll drained it";
}

// What the socket callback hears while one transfer's interest in a socket changes: reading, writing,
// both, nothing; then a new interest, an assigned pointer, the socket's close and the transfer's end.
TEST_F(Events, SocketCallbackFollowsOneTransfersInterest)
{
    TestTransfer a(multi.handle);
    TELK* h = a.easy.handle;
    int mark = 0;
    struct Step {
        bool recv, send;
        std::vector<Announcement> heard;
    } const steps[] = {
        {true, false, {{h, 40, TELK_POLL_IN, nullptr}}},
        {false, true, {{h, 40, TELK_POLL_OUT, nullptr}}},
        {true, true, {{h, 40, TELK_POLL_INOUT, nullptr}}},
        {true, true, {}},
        {false, false, {{h, 40, TELK_POLL_REMOVE, nullptr}}},
        {false, false, {}},
        {true, false, {{h, 40, TELK_POLL_IN, nullptr}}},
    };
    for (Step const& s : steps) {
        SCOPED_TRACE(testing::Message() << "recv " << s.recv << " send " << s.send);
        a.want(40, s.recv, s.send);
        EXPECT_EQ(update(a), TELKM_OK);
        EXPECT_EQ(take_calls(), s.heard);
    }
    EXPECT_EQ(telk_multi_assign(multi.handle, 40, &mark), TELKM_OK);
    a.want(40, true, true);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{h, 40, TELK_POLL_INOUT, &mark}}));
    // The socket closes under the transfer: removed with the assigned pointer, and the entry is gone.
    telk::Telk_multi_will_close(a.t(), 40);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{h, 40, TELK_POLL_REMOVE, &mark}}));
    EXPECT_EQ(telk_multi_assign(multi.handle, 40, &mark), TELKM_BAD_SOCKET);
    // The transfer goes on with a new socket and ends: that socket goes too.
    a.want(41, true, false);
    EXPECT_EQ(update(a), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{h, 41, TELK_POLL_IN, nullptr}}));
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, h), TELKM_OK);
    EXPECT_EQ(take_calls(), (std::vector<Announcement>{{h, 41, TELK_POLL_REMOVE, nullptr}}));
    EXPECT_EQ(multi.m()->sockhash.count(), 0u);
}

TEST_F(Events, FdsetSkipsDescriptorsBeyondItsSize)
{
    TestTransfer low(multi.handle), high(multi.handle), both(multi.handle);
    low.want(7, true, false);
    high.want(FD_SETSIZE, true, true);
    both.want(9, true, true);
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int max_fd = -2;
    EXPECT_EQ(telk_multi_fdset(multi.handle, &r, &w, nullptr, &max_fd), TELKM_OK);
    EXPECT_EQ(max_fd, 9);
    EXPECT_TRUE(FD_ISSET(7, &r));
    EXPECT_FALSE(FD_ISSET(7, &w));
    EXPECT_TRUE(FD_ISSET(9, &r));
    EXPECT_TRUE(FD_ISSET(9, &w));

    low.want(TELK_SOCKET_BAD, true, false);
    both.want(FD_SETSIZE + 5, true, false);
    EXPECT_EQ(telk_multi_fdset(multi.handle, &r, &w, nullptr, &max_fd), TELKM_OK);
    EXPECT_EQ(max_fd, -1);
}

TEST_F(Events, WaitfdsMergesAndReportsWhatItNeeded)
{
    TestTransfer a(multi.handle), b(multi.handle), c(multi.handle);
    a.want(7, true, false);
    b.want(9, false, true);
    c.want(7, false, true);
    unsigned count = 0;
    telk_waitfd one[1];
    EXPECT_EQ(telk_multi_waitfds(multi.handle, one, 1, &count), TELKM_OUT_OF_MEMORY);
    EXPECT_EQ(count, 2u);
    telk_waitfd two[3];
    EXPECT_EQ(telk_multi_waitfds(multi.handle, two, 3, &count), TELKM_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[0].fd, 7);
    EXPECT_EQ(two[0].events, TELK_WAIT_POLLIN | TELK_WAIT_POLLOUT);
    EXPECT_EQ(two[1].fd, 9);
    EXPECT_EQ(two[1].events, TELK_WAIT_POLLOUT);

    EXPECT_EQ(telk_multi_waitfds(multi.handle, nullptr, 0, &count), TELKM_OK);
    EXPECT_EQ(telk_multi_waitfds(multi.handle, nullptr, 1, &count), TELKM_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_multi_waitfds(multi.handle, nullptr, 0, nullptr), TELKM_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_multi_waitfds(nullptr, two, 3, &count), TELKM_BAD_HANDLE);
}

TEST_F(Events, SocketHashInsertionSurvivesAllocationFailures)
{
    TestTransfer a(multi.handle), b(multi.handle);
    b.want(41, true, false);
    ASSERT_EQ(update(b), TELKM_OK);
    // Warm up what stays allocated once made, for reuse: the tables' bucket arrays and released
    // elements, released socket entries and pollset records. Only the socket hash element of the new
    // socket is left to allocate below.
    {
        telk::Pollset ps;
        telk::Telk_pollset_init(&ps);
        telk::Telk_pollset_change(a.t(), &ps, 41, telk::POLL_OUT, 0);
        telk::Telk_pollset_change(a.t(), &ps, 40, telk::POLL_IN, 0);
        ASSERT_EQ(telk::Telk_multi_announce_pollset(multi.m(), a.t(), ps), TELKM_OK);
        telk::Telk_multi_sockets_forget(multi.m(), a.t());
    }
    (void)take_calls();
    uint64_t used = telk_test::sweep_allocation_failures([&] {
        // a joins b's socket and takes a new one: two entries touched, one created.
        telk::Pollset ps;
        telk::Telk_pollset_init(&ps);
        telk::Telk_pollset_change(a.t(), &ps, 41, telk::POLL_OUT, 0);
        telk::Telk_pollset_change(a.t(), &ps, 42, telk::POLL_IN, 0);
        TELKMcode rc = telk::Telk_multi_announce_pollset(multi.m(), a.t(), ps);
        std::vector<Announcement> calls = take_calls();
        if (rc != TELKM_OK) {
            EXPECT_EQ(rc, TELKM_OUT_OF_MEMORY);
            EXPECT_TRUE(calls.empty()) << "a failed update announces nothing";
            EXPECT_EQ(multi.m()->sockhash.count(), 1u);
            EXPECT_EQ(telk::Telk_multi_socket_entry(multi.m(), 41)->xfers.count(), 1u);
            return false;
        }
        EXPECT_EQ(calls, (std::vector<Announcement>{{a.easy.handle, 41, TELK_POLL_INOUT, nullptr},
                                                    {a.easy.handle, 42, TELK_POLL_IN, nullptr}}));
        telk::Telk_multi_sockets_forget(multi.m(), a.t());
        (void)take_calls();
        return true;
    });
    EXPECT_GT(used, 0u);
}

TEST_F(Events, SocketsAndTransfersThatComeBackReuseTheirRecords)
{
    TestTransfer a(multi.handle);
    // One round of a transfer announcing a socket and then leaving, as every request on a kept-alive
    // connection driven by the socket interface does; returns the allocations it made.
    auto round = [&] {
        uint64_t before = telk_test::allocations();
        a.want(50, true, false);
        EXPECT_EQ(update(a), TELKM_OK);
        telk::Telk_multi_sockets_forget(multi.m(), a.t());
        EXPECT_EQ(take_calls(), (std::vector<Announcement>{{a.easy.handle, 50, TELK_POLL_IN, nullptr},
                                                           {a.easy.handle, 50, TELK_POLL_REMOVE, nullptr}}));
        return telk_test::allocations() - before;
    };
    uint64_t first = round();
    uint64_t again = round();
    EXPECT_LT(again, first);
    EXPECT_LE(again, 1u) << "the entry, its tables and the pollset record come back; at most the socket "
                            "hash element is made anew";
    EXPECT_EQ(round(), again);
    EXPECT_EQ(multi.m()->sockhash.count(), 0u);
}

TEST_F(Events, WaitSurvivesAllocationFailures)
{
    Pipes p;
    // The first 10 descriptors need no allocation; beyond that the list grows by 100 at a time.
    struct Case {
        size_t descriptors;
        uint64_t allocations;
    };
    for (Case c : {Case{5, 0}, Case{10, 0}, Case{25, 1}, Case{115, 2}}) {
        std::vector<telk_waitfd> extra(c.descriptors, telk_waitfd{p.a[1], TELK_WAIT_POLLOUT, 0});
        uint64_t used = telk_test::sweep_allocation_failures([&] {
            int numfds = -1;
            TELKMcode rc = telk_multi_wait(multi.handle, extra.data(), unsigned(extra.size()), 0, &numfds);
            if (rc != TELKM_OK) {
                EXPECT_EQ(rc, TELKM_OUT_OF_MEMORY);
                return false;
            }
            EXPECT_EQ(numfds, int(c.descriptors));
            return true;
        });
        EXPECT_EQ(used, c.allocations) << c.descriptors << " descriptors";
    }
}

} // namespace
