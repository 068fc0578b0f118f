// The filter chain: calls pass down in order, empty slots take the defaults, failures reach the
// caller, shutdown and close run once per filter, queries and control events walk the chain, and the
// pollset and timer helpers.
#include "conn_fixture.h"
#include "engine/pollset.h"
#include "support/alloc_hooks.h"
#include "support/scripted_filter.h"
#include "support/test_filter_type.h"
#include "util/result.h"

#include <deque>
#include <poll.h>

namespace {

using namespace conn_test;
using telk::ConnFilter;
using telk::FilterType;
using telk::Transfer;

using telk_test::FilterStep;
using telk_test::kScriptedFilter;
using telk_test::script_of;
using TestCtx = telk_test::ScriptedFilter;

// A script of its own for each filter, noting its calls in log; get_host answers for a scripted
// origin.
TestCtx* make_ctx(std::string name, std::vector<std::string>* log)
{
    // The pointer belongs to the caller until Telk_cf_create takes it: the allocation sweep at the
    // end deletes it by hand when creation fails. The log is only borrowed, and because destroy
    // calls are noted too, it has to outlive the filter.
    TestCtx* c = new TestCtx{};
    c->name = std::move(name);
    c->log = log;
    c->host = "scripted.test";
    c->display_host = "Scripted";
    c->port = 4242;
    return c;
}

// A layer with only the three slots a type always has; the rest are the defaults.
FilterType make_layer(char const* name, int flags)
{
    return telk_test::filter_type_with(name, flags, telk::FILTER_TRACE_SETUP, telk_test::scripted_destroy,
                                       telk_test::scripted_connect, telk_test::scripted_close);
}
// These types differ only in name and flags, so a test that mixes them shows what the flags alone
// change. They sit at namespace scope because filters keep pointing at their type, and tests
// compare those addresses.
FilterType const kLayer = make_layer("LAYER", 0);
FilterType const kSslLayer = make_layer("SSLISH", telk::FILTER_SSL);
FilterType const kProxyLayer = make_layer("TUNNEL", telk::FILTER_IP_CONNECT | telk::FILTER_PROXY);
FilterType const kHttpLayer = make_layer("HTTPISH", telk::FILTER_HTTP);
FilterType const kMuxLayer = make_layer("MUX", telk::FILTER_MULTIPLEX);

// A layer that reacts to control events and shuts down, otherwise defaults.
FilterType make_control_layer()
{
    FilterType type = make_layer("CONTROL", 0);
    type.control = telk_test::scripted_control;
    type.shutdown = telk_test::scripted_shutdown;
    return type;
}
FilterType const kControlLayer = make_control_layer();

// Each filter pushed by a test writes to one shared log, so the order of calls between filters,
// and between the two chain indexes, can be compared as a single list. Chains are built from the
// bottom up, since a pushed filter lands on top.
class ChainTest : public ConnTest {
protected:
    // Pushes a filter of that type on top of chain sockindex and returns its context.
    TestCtx& push(FilterType const* type, std::string const& name, int sockindex = 0)
    {
        // A non-void function cannot use the ASSERT macros, so a failed creation is reported here
        // without ending the test. The returned reference is valid only while the filter is in the
        // chain.
        TestCtx* c = make_ctx(name, &calls);
        ConnFilter* cf = nullptr;
        EXPECT_EQ(telk::Telk_cf_create(&cf, type, c), TELKE_OK);
        telk::Telk_conn_cf_add(t, &conn, sockindex, cf);
        return *c;
    }
    // The top filter of the chain, or null when that index is empty.
    ConnFilter* head(int sockindex = 0) { return conn.cfilter[sockindex]; }
    std::vector<std::string> take_calls()
    {
        // The swap leaves the log empty, so each check sees only what was called since the
        // previous take_calls.
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// The bottom answers "not yet" once, so the first call ends unfinished, the second completes and
// sends the connected event, and the third finds nothing left to do.
TEST_F(ChainTest, ConnectPassesDownAndFinishesOnce)
{
    ManualClock clock;
    // The connect time is measured from this point, so it has to be set before the clock moves.
    t->progress.t_startsingle = g_now;
    TestCtx& bottom = push(&kScriptedFilter, "S");
    push(&kControlLayer, "B");
    push(&kLayer, "A");
    bottom.connect_again = 1;

    // Starting at true means that a false afterwards can only have been written by the call.
    bool done = true;
    ASSERT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(take_calls(), (Calls{"A:connect", "B:connect", "S:connect"}));

    advance_ms(25);
    ASSERT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_TRUE(done);
    // The connected chain told every filter with control handling, and the connect time was taken
    // from the bottom's answer.
    EXPECT_EQ(take_calls(), (Calls{"A:connect", "B:connect", "S:connect", "B:event 256/0", "S:event 256/0"}));
    // Microseconds: the 25 ms advanced above give 25000.
    EXPECT_EQ(t->progress.t_connect, 25000);
    EXPECT_TRUE(saw("Connected to example.test"));

    // A chain that is already connected returns at once, without calling a filter and without
    // sending the event a second time.
    ASSERT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::No, &done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(ChainTest, ConnectFailureReachesTheCaller)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    push(&kLayer, "A");
    // The error comes from the bottom and has to pass up through the layer above it unchanged.
    bottom.connect_fail = TELKE_COULDNT_CONNECT;
    bool done = true;
    EXPECT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::Yes, &done), TELKE_COULDNT_CONNECT);
    EXPECT_FALSE(done);
    // The chain is left as it was for the caller to close.
    ASSERT_NE(head(), nullptr);
    EXPECT_EQ(head()->next->type, &kScriptedFilter);

    // Index 1 has no filters, which is an initialisation error and not a failed connect.
    bool done2 = true;
    EXPECT_EQ(telk::Telk_conn_connect(t, 1, telk::Blocking::No, &done2), TELKE_FAILED_INIT);
    EXPECT_FALSE(done2);
}

TEST_F(ChainTest, BlockingConnectKeepsPollingUntilDone)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    bottom.connect_again = 2; // no socket offered: the rounds poll nothing for a few milliseconds
    // The blocking wait checks the time used since this point, so the start has to be fresh or the
    // call could count as timed out.
    t->progress.t_startsingle = telk::Telk_now();
    bool done = false;
    EXPECT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::Yes, &done), TELKE_OK);
    EXPECT_TRUE(done);
    // Two unfinished answers give three connect calls with a pollset round after each of the first
    // two. The event follows only the last connect.
    EXPECT_EQ(take_calls(), (Calls{"S:connect", "S:adjust_pollset", "S:connect", "S:adjust_pollset",
                                   "S:connect", "S:event 256/0"}));
}

TEST_F(ChainTest, BlockingConnectStopsAtAnExpiredTimeout)
{
    // Moving the clock by hand lets the five-minute case run without waiting.
    ManualClock clock;
    struct Case {
        long total_ms;
        long connect_ms;
        int64_t elapsed_ms;
    } const cases[] = {
        {0, 0, 300000}, // the connect timeout defaults to five minutes
        {0, 200, 200},  // exactly used up counts as expired
        {100, 0, 150},  // the total timeout alone
    };
    // In the last row 100 ms are allowed and 150 have passed, leaving -50, while the default
    // connect limit would still have plenty left. So it is the total limit that ends the call.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.elapsed_ms);
        // Removes the filter of the previous case, since push would otherwise stack the new one on
        // top of it.
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        // The filter must still be unfinished when the time is checked, or the connect could
        // succeed before the limit is noticed.
        push(&kScriptedFilter, "S").connect_again = 5;
        t->set.timeout = c.total_ms;
        t->set.connecttimeout = c.connect_ms;
        t->progress.t_startop = g_now;
        t->progress.t_startsingle = g_now;
        advance_ms(c.elapsed_ms);
        t->state.errorbuf = false;
        bool done = true;
        EXPECT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::Yes, &done), TELKE_OPERATION_TIMEDOUT);
        EXPECT_FALSE(done);
        EXPECT_STREQ(errorbuf, "connect timeout");
    }
}

// A has no send, receive or query code of its own, so each answer below has to come from S, and
// the log shows that S was asked.
TEST_F(ChainTest, DefaultsPassToTheFilterBelow)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    push(&kLayer, "A");
    bool done = false;
    ASSERT_EQ(telk::Telk_conn_connect(t, 0, telk::Blocking::No, &done), TELKE_OK);
    head()->connected = true;
    // Drops the connect and event entries so the list checked at the end holds only the calls
    // under test.
    take_calls();

    bottom.reads = {FilterStep::data("hello")};
    char buf[16];
    size_t n = 0;
    ASSERT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_OK);
    EXPECT_EQ(std::string(buf, n), "hello");
    ASSERT_EQ(telk::Telk_conn_send(t, 0, "abc", 3, false, &n), TELKE_OK);
    // With no write steps scripted, the bottom takes all the bytes it is offered.
    EXPECT_EQ(bottom.sent, "abc");

    char const* host = nullptr;
    char const* display = nullptr;
    int port = 0;
    telk::Telk_conn_get_host(t, 0, &host, &display, &port);
    EXPECT_STREQ(host, "scripted.test");
    EXPECT_EQ(port, 4242);

    bool pending = false;
    // An unread step counts as input waiting, which both data_pending and the pending flag of
    // is_alive report.
    bottom.reads = {FilterStep::data("x")};
    EXPECT_TRUE(telk::Telk_conn_data_pending(t, 0));
    EXPECT_TRUE(telk::Telk_conn_is_alive(t, &conn, &pending));
    EXPECT_TRUE(pending);
    EXPECT_EQ(telk::Telk_conn_keep_alive(t, &conn, 0), TELKE_OK);
    // The list has no entry for data_pending because the scripted filter answers it without
    // logging.
    EXPECT_EQ(take_calls(), (Calls{"S:recv", "S:send", "S:get_host", "S:is_alive", "S:keep_alive"}));
    bottom.reads.clear(); // "x" only stood for input waiting
}

// The slots are called directly through the type here, because the calls on the connection would
// stop earlier when no filter is connected. With nothing below, each default has to answer by
// itself.
TEST_F(ChainTest, DefaultsAtTheBottomAnswerNeutrally)
{
    push(&kLayer, "A");
    conn.primary.remote_port = 77;
    ConnFilter* cf = head();
    TELKcode err = TELKE_OK;
    char buf[4];
    EXPECT_EQ(cf->type->send(cf, t, "x", 1, false, &err), -1);
    EXPECT_EQ(err, TELKE_SEND_ERROR);
    EXPECT_EQ(cf->type->recv(cf, t, buf, sizeof buf, &err), -1);
    EXPECT_EQ(err, TELKE_RECV_ERROR);
    int answer = 0;
    // An unanswered query must fail with a code of its own, so the caller can fall back to a
    // neutral value instead of reading the untouched result.
    EXPECT_EQ(cf->type->query(cf, t, telk::QUERY_SOCKET, &answer, nullptr), TELKE_UNKNOWN_OPTION);
    bool pending = false;
    EXPECT_FALSE(cf->type->is_alive(cf, t, &pending));
    EXPECT_FALSE(cf->type->data_pending(cf, t));
    EXPECT_EQ(cf->type->keep_alive(cf, t), TELKE_OK);
    bool done = false;
    // A layer without shutdown work reports itself done, otherwise it would hold up the shutdown
    // of the whole chain.
    EXPECT_EQ(cf->type->shutdown(cf, t, &done), TELKE_OK);
    EXPECT_TRUE(done);
    char const* host = nullptr;
    char const* display = nullptr;
    int port = 0;
    // With no filter below to name a host, the answer comes from the connection: its host name and
    // the remote port set above.
    cf->type->get_host(cf, t, &host, &display, &port);
    EXPECT_STREQ(host, "example.test");
    EXPECT_EQ(port, 77);

    // Neutral answers of the chain questions when nothing answers.
    EXPECT_EQ(telk::Telk_conn_get_max_concurrent(t, &conn, 0), 1);
    // An index with no chain at all gives the same answer as a chain where no filter knows the
    // limit.
    EXPECT_EQ(telk::Telk_conn_get_max_concurrent(t, &conn, 1), 1);
    EXPECT_EQ(telk::Telk_conn_get_socket(t, 0), TELK_SOCKET_BAD);
    EXPECT_FALSE(telk::Telk_conn_needs_flush(t, 0));
    bool ipv6 = false;
    telk::EndpointInfo const* ep = nullptr;
    EXPECT_EQ(telk::Telk_conn_cf_get_ip_info(nullptr, t, &ipv6, &ep), TELKE_UNKNOWN_OPTION);
    EXPECT_EQ(telk::Telk_conn_cf_get_ip_info(cf, t, &ipv6, &ep), TELKE_UNKNOWN_OPTION);
    EXPECT_FALSE(telk::Telk_conn_is_alive(t, &conn, &pending)); // the default bottom says dead
    conn.bits.close = true;
    EXPECT_FALSE(telk::Telk_conn_is_alive(t, &conn, &pending));
    // Nothing to keep alive on an empty index is a success, not an error.
    EXPECT_EQ(telk::Telk_conn_keep_alive(t, &conn, 1), TELKE_OK);
}

TEST_F(ChainTest, ScriptedIoReachesTheCaller)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    push(&kLayer, "A");
    // Marking the filters connected by hand skips the connect phase, so the scripted steps are the
    // only thing in play.
    head()->connected = true;
    head()->next->connected = true;
    bottom.reads = {FilterStep::data("abcdef"), FilterStep::again(), FilterStep::error(TELKE_RECV_ERROR),
                    FilterStep::eof()};
    // Smaller than the first step on purpose: "abcdef" comes out as "abcd" and then "ef", so the
    // rest of a step must survive to the next read.
    char buf[4];
    size_t n = 0;
    ASSERT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_OK);
    EXPECT_EQ(std::string(buf, n), "abcd");
    ASSERT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_OK);
    EXPECT_EQ(std::string(buf, n), "ef");
    // "Try again" and end of stream both give zero bytes. Only the return code tells them apart:
    // TELKE_AGAIN here, TELKE_OK at the end.
    EXPECT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_AGAIN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_RECV_ERROR);
    EXPECT_EQ(telk::Telk_conn_recv(t, 0, buf, sizeof buf, &n), TELKE_OK);
    EXPECT_EQ(n, 0u); // end of stream

    // The first write takes 2 of the 5 bytes of "hello", so the caller has to offer "llo" again.
    // Neither later attempt gets through, which leaves "he" as all that was sent.
    bottom.writes = {FilterStep::accept(2), FilterStep::again(), FilterStep::error(TELKE_SEND_ERROR)};
    ASSERT_EQ(telk::Telk_conn_send(t, 0, "hello", 5, false, &n), TELKE_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(telk::Telk_conn_send(t, 0, "llo", 3, false, &n), TELKE_AGAIN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(telk::Telk_conn_send(t, 0, "llo", 3, true, &n), TELKE_SEND_ERROR);
    EXPECT_EQ(bottom.sent, "he");
}

// Data goes to the first connected filter from the top. If there is none the call fails with
// TELKE_FAILED_INIT, while a null filter gives the plain send or receive error.
TEST_F(ChainTest, SendAndReceiveNeedAConnectedFilter)
{
    push(&kScriptedFilter, "S");
    push(&kLayer, "A");
    TELKcode err = TELKE_OK;
    EXPECT_EQ(telk::Telk_cf_send(t, 0, "x", 1, false, &err), -1);
    EXPECT_EQ(err, TELKE_FAILED_INIT);
    EXPECT_STREQ(errorbuf, "send: no filter connected");
    char buf[2];
    EXPECT_EQ(telk::Telk_cf_recv(t, 0, buf, sizeof buf, &err), -1);
    EXPECT_EQ(err, TELKE_FAILED_INIT);
    EXPECT_TRUE(saw("recv: no filter connected"));

    // Only the bottom is connected (a tunnel still being set up above it): data goes there directly.
    head()->next->connected = true;
    // The result is the byte count, and A is passed over because it is not connected.
    EXPECT_EQ(telk::Telk_cf_send(t, 0, "x", 1, false, &err), 1);
    EXPECT_EQ(take_calls(), (Calls{"S:send"}));

    EXPECT_EQ(telk::Telk_conn_cf_send(nullptr, t, "x", 1, false, &err), -1);
    EXPECT_EQ(err, TELKE_SEND_ERROR);
    EXPECT_EQ(telk::Telk_conn_cf_recv(nullptr, t, buf, 1, &err), -1);
    EXPECT_EQ(err, TELKE_RECV_ERROR);
    bool done = false;
    EXPECT_EQ(telk::Telk_conn_cf_connect(nullptr, t, &done), TELKE_FAILED_INIT);
}

TEST_F(ChainTest, ShutdownResumesAndRunsOncePerFilter)
{
    ManualClock clock;
    TestCtx& bottom = push(&kScriptedFilter, "S");
    push(&kControlLayer, "B");
    push(&kLayer, "A");
    // Shutdown asks only connected filters, so all three are marked by hand.
    for (ConnFilter* cf = head(); cf; cf = cf->next)
        cf->connected = true;
    // The bottom needs two rounds, which makes the first call stop with A and B finished and S
    // still open.
    bottom.shutdown_again = 1;

    bool done = true;
    ASSERT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OK);
    EXPECT_FALSE(done);
    EXPECT_TRUE(telk::Telk_shutdown_started(t, 0));
    // A has only the default shutdown, which is done at once and not logged.
    EXPECT_EQ(take_calls(), (Calls{"B:shutdown", "S:shutdown"}));
    // The filters finished in the first round are remembered, so only S is asked again.
    ASSERT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(take_calls(), (Calls{"S:shutdown"}));
    ASSERT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_TRUE(take_calls().empty());

    // Close goes to each filter whether or not it was shut down, and it also clears the shutdown
    // start time. The filters stay in the chain until they are discarded.
    telk::Telk_conn_close(t, 0);
    EXPECT_EQ(take_calls(), (Calls{"A:close", "B:close", "S:close"}));
    EXPECT_FALSE(telk::Telk_shutdown_started(t, 0));
    telk::Telk_conn_cf_discard_all(t, &conn, 0);
    EXPECT_EQ(take_calls(), (Calls{"A:destroy", "B:destroy", "S:destroy"}));
    EXPECT_EQ(head(), nullptr);
}

TEST_F(ChainTest, ShutdownFailureAndTimeout)
{
    ManualClock clock;
    TestCtx& bottom = push(&kScriptedFilter, "S");
    head()->connected = true;
    bottom.shutdown_fail = TELKE_SEND_ERROR;
    bool done = true;
    EXPECT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_SEND_ERROR);
    EXPECT_FALSE(done);
    // A failed shutdown must not mark the filter as finished, or a later call would skip it.
    EXPECT_FALSE(head()->shutdown);

    bottom.shutdown_fail = TELKE_OK;
    // Enough unfinished rounds that only the deadline can end the shutdown below.
    bottom.shutdown_again = 100;
    telk::Telk_shutdown_start(t, 0, 500, nullptr);
    EXPECT_EQ(telk::Telk_shutdown_timeleft(&conn, 0, nullptr), 500);
    EXPECT_EQ(telk::Telk_conn_shutdown_timeleft(&conn, nullptr), 500);
    // One millisecond is left, so the call still reports "not done" and no error.
    advance_ms(499);
    ASSERT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OK);
    EXPECT_FALSE(done);
    advance_ms(1);
    // Exactly 500 ms used leaves nothing, but the answer is -1 because 0 is the value for "no
    // deadline".
    EXPECT_EQ(telk::Telk_shutdown_timeleft(&conn, 0, nullptr), -1);
    EXPECT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(saw("shutdown timeout"));

    // Without a deadline nothing expires; a negative request takes the default.
    telk::Telk_shutdown_start(t, 0, 0, nullptr);
    advance_ms(100000);
    EXPECT_EQ(telk::Telk_shutdown_timeleft(&conn, 0, nullptr), 0);
    // Index 1 starts here, 100000 ms after index 0, and the default timeout it asks for applies to
    // the whole connection.
    telk::Telk_shutdown_start(t, 1, -1, nullptr);
    EXPECT_EQ(telk::Telk_shutdown_timeleft(&conn, 1, nullptr), telk::DEFAULT_SHUTDOWN_TIMEOUT_MS);
    advance_ms(300);
    // One timeout serves both indexes: index 0, started long ago, is now past it.
    telk::TimePoint now = telk::Telk_now();
    // Index 0 has been running for 100000 + 300 ms and index 1 for 300 ms. The connection reports
    // the smaller time left, which is that of index 0.
    EXPECT_EQ(telk::Telk_conn_shutdown_timeleft(&conn, &now), telk::DEFAULT_SHUTDOWN_TIMEOUT_MS - 100300);
    // With index 0 cleared, only the 300 ms of index 1 still count.
    telk::Telk_shutdown_clear(t, 0);
    EXPECT_EQ(telk::Telk_conn_shutdown_timeleft(&conn, &now), telk::DEFAULT_SHUTDOWN_TIMEOUT_MS - 300);
}

TEST_F(ChainTest, ShutdownWithNothingConnectedIsDone)
{
    push(&kScriptedFilter, "S");
    bool done = false;
    // A filter that never connected has nothing to say goodbye to, so it is not asked and no
    // shutdown time is started.
    ASSERT_EQ(telk::Telk_conn_shutdown(t, 0, &done), TELKE_OK);
    EXPECT_TRUE(done);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_FALSE(telk::Telk_shutdown_started(t, 0));
}

// The logged pair is the event number and its argument. Index 0 is walked from top to bottom
// before index 1, and A never shows up because its default control notes nothing.
TEST_F(ChainTest, ControlEventsWalkTheChain)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    TestCtx& b = push(&kControlLayer, "B");
    push(&kLayer, "A");
    TestCtx& second = push(&kScriptedFilter, "S1", 1);

    ASSERT_EQ(telk::Telk_conn_ev_data_setup(t), TELKE_OK);
    EXPECT_EQ(take_calls(), (Calls{"B:event 4/0", "S:event 4/0", "S1:event 4/0"}));

    // For events that can fail, the first error ends the walk: once B refuses the pause, neither S
    // nor S1 hears of it.
    b.control_result = TELKE_SEND_ERROR;
    EXPECT_EQ(telk::Telk_conn_ev_data_pause(t, true), TELKE_SEND_ERROR);
    EXPECT_EQ(take_calls(), (Calls{"B:event 6/1"}));
    EXPECT_EQ(telk::Telk_conn_ev_data_idle(t), TELKE_SEND_ERROR);
    take_calls();

    // Done events reach every filter whatever they answer.
    bottom.control_result = TELKE_RECV_ERROR;
    telk::Telk_conn_ev_data_done(t, true);
    EXPECT_EQ(take_calls(), (Calls{"B:event 7/1", "S:event 7/1", "S1:event 7/1"}));
    telk::Telk_conn_ev_data_done_send(t);
    EXPECT_EQ(take_calls(), (Calls{"B:event 8/0", "S:event 8/0", "S1:event 8/0"}));

    // B agrees now, so the walk gets as far as S, whose TELKE_RECV_ERROR from above is returned.
    // S1 would answer TELKE_AGAIN but is not reached.
    b.control_result = TELKE_OK;
    second.control_result = TELKE_AGAIN;
    EXPECT_EQ(telk::Telk_conn_ev_data_setup(t), TELKE_RECV_ERROR);
    EXPECT_EQ(take_calls(), (Calls{"B:event 4/0", "S:event 4/0"}));
}

TEST_F(ChainTest, QueriesWalkTheChain)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    push(&kLayer, "A");
    bottom.socket = 42;
    EXPECT_EQ(telk::Telk_conn_get_socket(t, 0), 42); // not connected: asked down the chain
    // A number that differs from the filter's 42 shows which of the two sources answered.
    conn.sock[0] = 7;
    head()->connected = true;
    EXPECT_EQ(telk::Telk_conn_get_socket(t, 0), 7); // connected: the connection's socket
    // Asking a filter directly ignores the socket stored in the connection, even when the chain is
    // connected.
    EXPECT_EQ(telk::Telk_conn_cf_get_socket(head(), t), 42);
    EXPECT_EQ(telk::Telk_conn_cf_get_socket(nullptr, t), TELK_SOCKET_BAD);

    bottom.need_flush = 1;
    EXPECT_TRUE(telk::Telk_conn_needs_flush(t, 0));
    EXPECT_EQ(telk::Telk_conn_flush(t, 0), TELKE_OK);
    EXPECT_EQ(take_calls(), (Calls{"S:event 258/0"}));
    bottom.control_result = TELKE_SEND_ERROR;
    // The result of a flush is the answer of the filter that handled the event.
    EXPECT_EQ(telk::Telk_conn_flush(t, 0), TELKE_SEND_ERROR);

    // Takes back the made-up socket number, which this test never opened.
    conn.sock[0] = TELK_SOCKET_BAD;
    Transfer* none = nullptr;
    EXPECT_EQ(telk::Telk_conn_get_socket(none, 0), TELK_SOCKET_BAD);
}

// The walk looks for a flag from the top and ends at the first filter that provides the IP
// connection. The search for multiplexing also ends at a TLS filter, which is why MUX below SSLISH
// in the last row does not count.
TEST_F(ChainTest, FlagWalksStopAtTheTransport)
{
    struct Case {
        std::vector<FilterType const*> top_down; // the filters above the scripted socket
        bool ssl;
        bool multiplex;
    } const cases[] = {
        {{}, false, false},
        {{&kSslLayer}, true, false},
        {{&kLayer, &kSslLayer}, true, false},
        // TLS to a proxy lies below the tunnel: the connection to the origin is not encrypted.
        {{&kProxyLayer, &kSslLayer}, false, false},
        {{&kMuxLayer, &kSslLayer}, true, true},
        {{&kSslLayer, &kMuxLayer}, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.top_down.size());
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        push(&kScriptedFilter, "S");
        // The rows are written top first but push builds from the bottom, hence the reverse order.
        for (auto it = c.top_down.rbegin(); it != c.top_down.rend(); ++it)
            push(*it, "L");
        EXPECT_EQ(telk::Telk_conn_is_ssl(&conn, 0), c.ssl);
        EXPECT_EQ(telk::Telk_conn_is_multiplex(&conn, 0), c.multiplex);
    }
    // An empty index answers false to both questions.
    EXPECT_FALSE(telk::Telk_conn_is_ssl(&conn, 1));
    EXPECT_FALSE(telk::Telk_conn_is_connected(&conn, 1));
}

TEST_F(ChainTest, IpConnectedAndHttpVersion)
{
    push(&kScriptedFilter, "S");
    TestCtx& tunnel = push(&kProxyLayer, "P");
    push(&kLayer, "A");
    // The first filter from the top that provides an IP connection decides, and here that is P,
    // not the socket below it.
    EXPECT_FALSE(telk::Telk_conn_is_ip_connected(t, 0)); // stops at the unconnected tunnel
    head()->next->next->connected = true;
    EXPECT_FALSE(telk::Telk_conn_is_ip_connected(t, 0)); // the socket is, the tunnel is not yet
    head()->next->connected = true;
    // A is still unconnected, so the chain as a whole is not connected although its IP connection
    // is up.
    EXPECT_TRUE(telk::Telk_conn_is_ip_connected(t, 0));
    EXPECT_FALSE(telk::Telk_conn_is_connected(&conn, 0));
    (void)tunnel;

    // The HTTP version comes from the first HTTP filter above the transport, when it is sane.
    telk::Telk_conn_cf_discard_all(t, &conn, 0);
    TestCtx& bottom = push(&kScriptedFilter, "S");
    // A version the transport could report, to show that the walk does not ask it.
    bottom.http_version = 11;
    EXPECT_EQ(telk::Telk_conn_http_version(t, &conn), 0); // the transport is not an HTTP filter
    ConnFilter* cf = nullptr;
    TestCtx* h = new TestCtx{};
    h->name = "H";
    h->log = &calls;
    // A copy of the scripted type whose flags are replaced, so it counts as an HTTP filter and no
    // longer as a transport. It is static because the filter is still in the chain, pointing at
    // its type, when the test body ends.
    static FilterType const kHttpScripted = [] {
        FilterType type = kScriptedFilter;
        type.flags = telk::FILTER_HTTP;
        return type;
    }();
    ASSERT_EQ(telk::Telk_cf_create(&cf, &kHttpScripted, h), TELKE_OK);
    telk::Telk_conn_cf_add(t, &conn, 0, cf);
    h->http_version = 11;
    EXPECT_EQ(telk::Telk_conn_http_version(t, &conn), 11);
    // An answer outside the accepted range is reported as 0, the same as no version at all.
    h->http_version = 256;
    EXPECT_EQ(telk::Telk_conn_http_version(t, &conn), 0);
    h->http_version = -1; // the query fails all the way down
    // The bottom's version is taken away too, so no filter in the chain has one left to give.
    bottom.http_version = -1;
    EXPECT_EQ(telk::Telk_conn_http_version(t, &conn), 0);
    (void)kHttpLayer;
}

TEST_F(ChainTest, InsertAfterAndDiscardSub)
{
    push(&kScriptedFilter, "S");
    push(&kLayer, "A", 1);
    // Emptying index 1 must leave the chain at index 0 alone, as the order of names below
    // confirms.
    telk::Telk_conn_cf_discard_all(t, &conn, 1);
    take_calls();
    push(&kLayer, "A");

    // A two-filter chain spliced below A.
    ConnFilter* x = nullptr;
    ConnFilter* y = nullptr;
    TestCtx* cx = make_ctx("X", &calls);
    TestCtx* cy = make_ctx("Y", &calls);
    ASSERT_EQ(telk::Telk_cf_create(&x, &kLayer, cx), TELKE_OK);
    ASSERT_EQ(telk::Telk_cf_create(&y, &kLayer, cy), TELKE_OK);
    // The two are linked by hand before the insert, so the call has to find the end of the new
    // chain and hang S below Y, not below X.
    x->next = y;
    telk::Telk_conn_cf_insert_after(head(), x);
    std::vector<std::string> names;
    for (ConnFilter* cf = head(); cf; cf = cf->next) {
        names.push_back(script_of(cf).name);
        // Created filters belong to no connection yet. The insert has to fill in the connection
        // and index for both new ones, not just the first.
        EXPECT_EQ(cf->conn, &conn);
        EXPECT_EQ(cf->sockindex, 0);
    }
    EXPECT_EQ(names, (Calls{"A", "X", "Y", "S"}));

    // Y is found below the head, so it is unlinked and destroyed even though the last argument is
    // false. X is then followed by S.
    EXPECT_TRUE(telk::Telk_conn_cf_discard_sub(head(), y, t, false));
    EXPECT_EQ(take_calls(), (Calls{"Y:destroy"}));
    EXPECT_EQ(head()->next->next->type, &kScriptedFilter);

    // Not below head: destroyed only when asked to be.
    ConnFilter* stray = nullptr;
    // This filter is never added to a chain, so nothing else would free it if the call below did
    // not.
    ASSERT_EQ(telk::Telk_cf_create(&stray, &kLayer, make_ctx("Z", &calls)), TELKE_OK);
    EXPECT_FALSE(telk::Telk_conn_cf_discard_sub(head(), stray, t, true));
    EXPECT_EQ(take_calls(), (Calls{"Z:destroy"}));
    // The head is not found, so it is neither unlinked nor destroyed, and the chain stays usable.
    EXPECT_FALSE(telk::Telk_conn_cf_discard_sub(head(), head(), t, false)); // head is not below itself
    EXPECT_TRUE(take_calls().empty());
}

// A filter takes part only once the one below it is connected, since until then it has nothing to
// wait for. A filter that has finished its shutdown no longer waits either.
TEST_F(ChainTest, AdjustPollsetSkipsFiltersNotStartedAndShutDown)
{
    TestCtx& bottom = push(&kScriptedFilter, "S");
    TestCtx& middle = push(&kScriptedFilter, "M");
    TestCtx& top = push(&kScriptedFilter, "T");
    bottom.pollset_sock = 10;
    middle.pollset_sock = 11;
    top.pollset_sock = 12;

    // Nothing connected: only the bottom, which is the one connecting, waits.
    telk::Pollset ps;
    telk::Telk_pollset_init(&ps);
    telk::Telk_conn_adjust_pollset(t, &conn, &ps);
    EXPECT_EQ(take_calls(), (Calls{"S:adjust_pollset"}));

    // The bottom connected: the middle one connects now, and everything below it is asked too.
    head()->next->next->connected = true;
    // Initialising again empties the set, so sockets from the previous step do not add to the
    // count.
    telk::Telk_pollset_init(&ps);
    telk::Telk_conn_adjust_pollset(t, &conn, &ps);
    EXPECT_EQ(take_calls(), (Calls{"M:adjust_pollset", "S:adjust_pollset"}));
    // One entry each for sockets 11 and 10. The top waits for the middle and adds nothing.
    EXPECT_EQ(ps.count, 2u);

    // All connected, the top already shut down: it is skipped.
    for (ConnFilter* cf = head(); cf; cf = cf->next)
        cf->connected = true;
    head()->shutdown = true;
    telk::Telk_pollset_init(&ps);
    telk::Telk_conn_adjust_pollset(t, &conn, &ps);
    EXPECT_EQ(take_calls(), (Calls{"M:adjust_pollset", "S:adjust_pollset"}));
}

TEST_F(ChainTest, CfPollWaitsOnTheSubChainSockets)
{
    // A pipe gives a real descriptor whose readiness the test controls: nothing to read until a
    // byte is written to the other end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TestCtx& bottom = push(&kScriptedFilter, "S");
    bottom.pollset_sock = fds[0];
    // A timeout of 0 checks once without waiting, and 0 means that no socket was ready.
    EXPECT_EQ(telk::Telk_conn_cf_poll(head(), t, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(telk::Telk_conn_cf_poll(head(), t, 0), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(Pollset, ChangeAddsMergesAndRemovesInOrder)
{
    telk::Pollset ps;
    telk::Telk_pollset_init(&ps);
    for (telk_socket_t s : ps.sockets)
        EXPECT_EQ(s, TELK_SOCKET_BAD);
    telk::Telk_pollset_change(nullptr, &ps, -1, telk::POLL_IN, 0); // ignored
    telk::Telk_pollset_change(nullptr, &ps, 5, 0, telk::POLL_IN);  // nothing to add: not appended
    EXPECT_EQ(ps.count, 0u);
    // One more socket than the set has room for.
    for (int s = 1; s <= 6; ++s)
        telk::Telk_pollset_change(nullptr, &ps, s, telk::POLL_IN, 0);
    EXPECT_EQ(ps.count, 5u); // the sixth is dropped
    unsigned action = 0;
    EXPECT_FALSE(telk::Telk_pollset_find(&ps, 6, &action));

    // Adding and removing in a single call swaps the direction: IN goes, OUT comes, and the entry
    // keeps its place.
    telk::Telk_pollset_change(nullptr, &ps, 2, telk::POLL_OUT, telk::POLL_IN);
    ASSERT_TRUE(telk::Telk_pollset_find(&ps, 2, &action));
    EXPECT_EQ(action, telk::POLL_OUT);
    telk::Telk_pollset_change(nullptr, &ps, 3, telk::POLL_OUT, 0);
    ASSERT_TRUE(telk::Telk_pollset_find(&ps, 3, &action));
    EXPECT_EQ(action, telk::POLL_IN | telk::POLL_OUT);

    // Losing its last action removes the entry, and those behind it move up one place, so the
    // order of 1, 3, 4, 5 is kept.
    telk::Telk_pollset_change(nullptr, &ps, 2, 0, telk::POLL_IN | telk::POLL_OUT);
    ASSERT_EQ(ps.count, 4u);
    telk_socket_t const expect[] = {1, 3, 4, 5, TELK_SOCKET_BAD};
    for (unsigned i = 0; i < telk::POLLSET_MAX; ++i)
        EXPECT_EQ(ps.sockets[i], expect[i]) << i;
    // The freed slot is cleared as well, so no old action stays behind the valid entries.
    EXPECT_EQ(ps.actions[4], 0);
}

TEST(Pollset, AddSocksReadsTheOlderMask)
{
    telk::Pollset ps;
    telk::Telk_pollset_init(&ps);
    // The older interface fills an array of sockets and returns a bit mask saying which positions
    // to read or write.
    auto getsock = [](Transfer*, telk_socket_t socks[telk::POLLSET_MAX], void*) -> unsigned {
        socks[0] = 10;
        socks[1] = 11;
        socks[2] = 12;
        socks[3] = 13;
        // socket 2 has no bit: the walk stops there and 13 is never looked at
        return telk::GETSOCK_READSOCK(0) | telk::GETSOCK_WRITESOCK(1) | telk::GETSOCK_READSOCK(1) |
               telk::GETSOCK_READSOCK(3);
    };
    // Position 0 has only a read bit and position 1 has both, so two entries come out, with 11
    // waiting in both directions.
    telk::Telk_pollset_add_socks(nullptr, &ps, getsock, nullptr);
    ASSERT_EQ(ps.count, 2u);
    EXPECT_EQ(ps.actions[0], telk::POLL_IN);
    EXPECT_EQ(ps.actions[1], telk::POLL_IN | telk::POLL_OUT);

    pollfd fds[telk::POLLSET_MAX];
    unsigned n = 0;
    telk::Telk_pollset_to_pollfds(&ps, fds, telk::POLLSET_MAX, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(fds[1].fd, 11);
    EXPECT_EQ(fds[1].events, POLLIN | POLLOUT);
}

// The result is the smaller time left of the limits in force. For example, 10000 - 5000 leaves
// 5000 in total and 2000 - 500 leaves 1500 for connecting, so 1500 is returned. Since 0 means "no
// limit", a limit used up exactly gives -1.
TEST_F(ConnTest, TimeleftCountsBothLimits)
{
    ManualClock clock;
    struct Case {
        long total;
        long connect;
        int64_t since_op;     // ms since the operation started
        int64_t since_single; // ms since this transfer started
        bool during_connect;
        int64_t expect;
    } const cases[] = {
        {0, 0, 0, 0, false, 0},        // no limit
        {0, 5000, 0, 0, false, 0},     // the connect limit counts only while connecting
        {0, 0, 0, 1000, true, 299000}, // default connect limit
        {1000, 0, 400, 0, false, 600},
        {1000, 0, 1000, 0, false, -1}, // exactly used up
        {1000, 0, 1500, 0, false, -500},
        {10000, 2000, 5000, 500, true, 1500}, // the connect limit is the smaller one
        {3000, 2000, 2900, 500, true, 100},   // the total limit is the smaller one
        {0, 2000, 0, 2000, true, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << "/" << c.connect << " " << c.since_op);
        t->set.timeout = c.total;
        t->set.connecttimeout = c.connect;
        telk::TimePoint now = g_now;
        t->progress.t_startop = telk::TimePoint{now.seconds - c.since_op / 1000, 0};
        t->progress.t_startsingle = telk::TimePoint{now.seconds - c.since_single / 1000, 0};
        // sub-second offsets through the microseconds of the start points
        auto back = [&](int64_t ms) {
            telk::TimePoint p = now;
            // Going through plain microseconds takes care of the borrow: 400 ms before a full
            // second becomes the previous second with 600000 microseconds.
            int64_t us = int64_t(p.seconds) * 1000000 + p.microseconds - ms * 1000;
            return telk::TimePoint{us / 1000000, int32_t(us % 1000000)};
        };
        t->progress.t_startop = back(c.since_op);
        t->progress.t_startsingle = back(c.since_single);
        // Passing null makes the call read the clock itself. The clock stands still here, so both
        // forms must agree.
        EXPECT_EQ(telk::Telk_timeleft(t, nullptr, c.during_connect), c.expect);
        EXPECT_EQ(telk::Telk_timeleft(t, &now, c.during_connect), c.expect);
    }
}

TEST_F(ConnTest, FilterCreationAndInsertionSurviveAllocationFailures)
{
    // The function returns false when an allocation failed and true once a run got all the way
    // through.
    telk_test::sweep_allocation_failures([&]() -> bool {
        ConnFilter* cf = nullptr;
        // Local to each run, so the filter has to be gone before the run ends, because destroying
        // it writes here.
        std::vector<std::string> log;
        TestCtx* c = make_ctx("S", &log);
        TELKcode rc = telk::Telk_cf_create(&cf, &kScriptedFilter, c);
        if (rc != TELKE_OK) {
            EXPECT_EQ(rc, TELKE_OUT_OF_MEMORY);
            // A failed creation hands out no filter and leaves the connection untouched.
            EXPECT_EQ(cf, nullptr);
            EXPECT_EQ(conn.cfilter[0], nullptr);
            // Ownership passes only on success, so after a failure the context still has to be
            // freed here.
            delete c;
            return false;
        }
        // Adding a filter only links it in and reports no error, so creation is the only step with
        // a failure to handle.
        telk::Telk_conn_cf_add(t, &conn, 0, cf);
        EXPECT_EQ(conn.cfilter[0], cf);
        EXPECT_EQ(cf->conn, &conn);
        // Destroys the filter together with its context while the log still exists, and leaves the
        // chain empty.
        telk::Telk_conn_cf_discard_all(t, &conn, 0);
        return true;
    });
}

} // namespace
