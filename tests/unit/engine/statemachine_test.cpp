// The transfer state machine driven through telk_multi_perform, with a scripted protocol handler and a
// connection of the test's own (installed through the transfer's connect hook).
#include "conn/cfilters.h"
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "engine/statemachine.h"
#include "engine/timers.h"
#include "engine_fixture.h"
#include "support/alloc_hooks.h"
#include "support/scripted_filter.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using engine_test::advance_ms;
using telk::MultiState;
using telk::Transfer;

// What the scripted handler and connection do, and what they saw.
struct Script {
    // Hooks push their name before they look at the script, so a step that fails or answers "not
    // done" is listed too, once per call.
    std::vector<std::string> calls;
    TELKcode connect_rc = TELKE_OK; // of the connect hook
    // Counted down by test_connect and checked ahead of connect_rc. One counter serves all
    // transfers, so a test that wants only its second transfer refused sets it after the first has
    // connected.
    int connect_refusals = 0;       // the first calls answer "no connection available"
    bool async = false;
    bool connected = true;
    TELKcode protocol_connect_rc = TELKE_OK;
    bool protocol_connect_done = true;
    TELKcode protocol_connecting_rc = TELKE_OK;
    int protocol_connecting_waits = 0; // protocol_connecting answers "not done" this many times
    TELKcode do_rc = TELKE_OK;
    bool do_done = true;
    bool do_sets_do_more = false;
    unsigned do_keepon = 0;               // directions the request moves data in after do
    int64_t do_received = 0, do_sent = 0; // byte counts do reports
    int doing_waits = 0;                  // doing answers "not done" this many times
    TELKcode doing_rc = TELKE_OK;
    // The state machine waits in DOING_MORE on 0, goes on to DID on 1 and back to DOING on 2.
    std::vector<int> do_more_controls; // one per call; 1 once exhausted
    TELKcode do_more_rc = TELKE_OK;
    bool handler_has_doing = true;
    std::vector<std::pair<TELKcode, bool>> done_calls; // status and premature
    // Grows in step with done_calls: entry i belongs to the same call of the done hook.
    std::vector<bool> closing_at_done;                 // the connection was marked for closing then
};
// Global because the handler functions get no pointer of the test's own. Assigning a fresh Script
// resets all of it, the recorded calls included.
Script g;
// The one connection that test_connect hands to whichever transfer asks. It outlives each fixture,
// so bits, filters or an attached transfer left behind would reach the next test.
telk::Connection g_conn;

TELKcode h_protocol_connect(Transfer*, bool* done)
{
    g.calls.push_back("protocol_connect");
    *done = g.protocol_connect_done;
    return g.protocol_connect_rc;
}
// The counter is compared before it drops. With 1 wait the first call sees 1, answers "not done"
// and leaves 0; the second sees 0 and answers "done". Later calls go below zero and stay done. The
// doing hook counts the same way.
TELKcode h_protocol_connecting(Transfer*, bool* done)
{
    g.calls.push_back("protocol_connecting");
    *done = g.protocol_connecting_waits-- <= 0;
    return g.protocol_connecting_rc;
}
// Besides its answer this leaves on the transfer what a real request would: whether do_more must
// follow, the directions still to move data in, and the byte counts. With do_keepon at its default
// of 0 nothing is left to move, and the transfer goes from DID to DONE without PERFORMING.
TELKcode h_do(Transfer* t, bool* done)
{
    g.calls.push_back("do");
    *done = g.do_done;
    t->conn->bits.do_more = g.do_sets_do_more;
    t->req.keepon = g.do_keepon;
    t->progress.downloaded = g.do_received;
    t->progress.uploaded = g.do_sent;
    return g.do_rc;
}
TELKcode h_doing(Transfer*, bool* done)
{
    g.calls.push_back("doing");
    *done = g.doing_waits-- <= 0;
    return g.doing_rc;
}
// Takes one control per call from the front of the list. Once the list is empty it answers 1, so a
// test that sets no controls passes through DOING_MORE instead of hanging there.
TELKcode h_do_more(Transfer*, int* control)
{
    g.calls.push_back("do_more");
    if (g.do_more_controls.empty()) {
        *control = 1;
    } else {
        *control = g.do_more_controls.front();
        g.do_more_controls.erase(g.do_more_controls.begin());
    }
    return g.do_more_rc;
}
// Returns the status it was given, so the handler never changes the transfer's result. The close
// bit is sampled here because its value after the request has ended can differ from what the
// handler saw.
TELKcode h_done(Transfer* t, TELKcode status, bool premature)
{
    g.calls.push_back("done");
    g.done_calls.emplace_back(status, premature);
    g.closing_at_done.push_back(t->conn && t->conn->bits.close);
    return status;
}

// Only the steps that Script controls have a function. The doing slot is filled here and emptied
// in the copy, kNoDoingHandler, which SetUp makes from this table.
constinit telk::ProtocolHandler kScriptedHandler = {
    .scheme = "scripted",
    .setup_connection = nullptr,
    .do_it = h_do,
    .done = h_done,
    .do_more = h_do_more,
    .protocol_connect = h_protocol_connect,
    .protocol_connecting = h_protocol_connecting,
    .doing = h_doing,
    .pollset_protocol_connect = nullptr,
    .pollset_doing = nullptr,
    .pollset_do_more = nullptr,
    .pollset_performing = nullptr,
    .disconnect = nullptr,
    .write_response = nullptr,
    .write_response_header = nullptr,
    .check_connection = nullptr,
    .attach = nullptr,
    .follow = nullptr,
    .default_port = 1,
    .protocol = 0,
    .family = 0,
    .flags = 0,
};
// The same protocol without a doing slot.
telk::ProtocolHandler kNoDoingHandler;

// A refusal or an error returns before the connection is attached, and *async and *connected stay
// untouched. That is why a failed connect is not followed by the done hook. An asynchronous
// connect does attach, so a transfer waiting in RESOLVING already holds g_conn.
TELKcode test_connect(Transfer* t, bool* async, bool* connected)
{
    g.calls.push_back("connect");
    if (g.connect_refusals > 0) {
        --g.connect_refusals;
        return TELKE_NO_CONNECTION_AVAILABLE;
    }
    if (g.connect_rc != TELKE_OK)
        return g.connect_rc;
    telk::Telk_attach_connection(t, &g_conn);
    *async = g.async;
    *connected = g.connected;
    return TELKE_OK;
}

// A filter that never finishes connecting.
constinit telk::FilterType const kStallFilter =
    telk_test::scripted_filter_type("STALL", 0, telk::FILTER_TRACE_TCP);

// Returns null when the filter cannot be made, and frees the script itself in that case. Otherwise
// the caller puts the filter on g_conn's chain, from which it must be discarded before the record
// is rebuilt.
telk::ConnFilter* stalling_filter()
{
    auto* script = new telk_test::ScriptedFilter{};
    script->connect_again = -1;
    telk::ConnFilter* cf = telk_test::make_scripted_filter(script, &kStallFilter);
    if (!cf)
        delete script;
    return cf;
}

// Collects the state changes ("-> [NAME]") from the MULTI trace.
int collect_states(TELK*, telk_infotype type, char* data, size_t size, void* user)
{
    // The callback gets other kinds of debug data as well; state changes come only as text.
    if (type != TELKINFO_TEXT)
        return 0;
    // Built from pointer and size, so the data needs no terminator.
    std::string line(data, size);
    auto at = line.find("-> [");
    if (at != std::string::npos) {
        auto end = line.find(']', at + 4);
        // The marker is four characters long, its bracket included. In "x -> [DO]" it is found at
        // 2 and the closing bracket at 8, so the name starts at 6 and has 8 - 2 - 4 = 2
        // characters.
        static_cast<std::vector<std::string>*>(user)->push_back(line.substr(at + 4, end - at - 4));
    }
    return 0;
}

// A transfer of the scripted protocol over the test connection.
void prepare_scripted(engine_test::EasyGuard& e)
{
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_EQ(telk_easy_setopt(e.handle, TELKOPT_URL, "scripted://scripted.test/"), TELKE_OK);
    e.t()->connect_hook = test_connect;
}

// Runs one easy handle on one multi handle under a clock that moves only when a test advances it,
// which is what lets tests expect exact milliseconds. Tests that loop over cases call SetUp again
// for each row; the handles stay the same, so a row must take the easy handle off the multi before
// the next one begins.
class StateMachine : public engine_test::FakeClockTest {
protected:
    void SetUp() override
    {
        FakeClockTest::SetUp();
        g = Script{};
        // The record holds list nodes, which do not copy: it is made afresh in place.
        std::destroy_at(&g_conn);
        // Allowed only while no transfer holds g_conn and no filter is left on its chain. The case
        // loops see to both before they come back here.
        std::construct_at(&g_conn);
        // Differs from -1, the value a test expects in last_connection_id when no pool kept the
        // connection.
        g_conn.connection_id = 7;
        g_conn.handler = &kScriptedHandler;
        g_conn.host.name = "scripted.test";
        kNoDoingHandler = kScriptedHandler;
        kNoDoingHandler.doing = nullptr;
        ASSERT_TRUE(multi.handle && easy.handle);
        ASSERT_NO_FATAL_FAILURE(prepare_scripted(easy));
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        // Trace selection is global to the library, so TearDown switches it off again. The state
        // names reach collect_states only with this, the verbose option and the debug callback
        // together.
        ASSERT_EQ(telk_global_trace("multi"), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_VERBOSE, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_DEBUGFUNCTION, collect_states), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_DEBUGDATA, &states), TELKE_OK);
    }
    void TearDown() override
    {
        // A test that stopped early may leave its transfer attached. It is detached first, then
        // the filters go, so the next SetUp can destroy the record.
        if (t() && t()->conn)
            telk::Telk_detach_connection(t());
        if (g_conn.cfilter[0])
            telk::Telk_conn_cf_discard_all(t(), &g_conn, 0);
        (void)telk_global_trace("-multi");
        FakeClockTest::TearDown();
    }
    Transfer* t() { return easy.t(); }
    void add() { ASSERT_EQ(telk_multi_add_handle(multi.handle, easy.handle), TELKM_OK); }
    // Returns the number of transfers still running, and checks on the way that the multi call
    // itself succeeded. A failed transfer shows up in message_result, not here.
    int perform()
    {
        int running = -1;
        EXPECT_EQ(telk_multi_perform(multi.handle, &running), TELKM_OK);
        return running;
    }
    // The result of the completion message, or -1 when none is queued.
    int message_result()
    {
        int queued = 0;
        TELKMsg* msg = telk_multi_info_read(multi.handle, &queued);
        if (!msg)
            return -1;
        EXPECT_EQ(msg->easy_handle, easy.handle);
        return msg->result;
    }

    engine_test::MultiGuard multi;
    engine_test::EasyGuard easy;
    char errbuf[TELK_ERROR_SIZE] = {};
    // Filled by collect_states through the debug data pointer. SetUp does not empty it, so a loop
    // that looks at it per case clears it at the end of the row.
    std::vector<std::string> states;
};

using Names = std::vector<std::string>;

TEST_F(StateMachine, SuccessfulTransferVisitsEveryStateInOrder)
{
    // The two "not done" answers are what bring in PROTOCONNECTING and DOING. Their wait counts
    // stay 0, so each follow-up step finishes on its first call and one perform covers the whole
    // path. RESOLVING and CONNECTING do not appear because the hook reports a finished connect.
    g.protocol_connect_done = false;
    g.do_done = false;
    add();
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(states, (Names{"SETUP", "CONNECT", "PROTOCONNECT", "PROTOCONNECTING", "DO", "DOING", "DID",
                             "DONE", "COMPLETED", "MSGSENT"}));
    EXPECT_EQ(g.calls, (Names{"connect", "protocol_connect", "protocol_connecting", "do", "doing", "done"}));
    ASSERT_EQ(g.done_calls.size(), 1u) << "multi_done runs once";
    EXPECT_EQ(g.done_calls[0], std::make_pair(TELKE_OK, false));
    EXPECT_EQ(message_result(), TELKE_OK);
    EXPECT_EQ(t()->conn, nullptr) << "the connection is handed back at the end";
    EXPECT_EQ(g_conn.xfers_attached, 0u);
    EXPECT_EQ(t()->last_connection_id, -1) << "no pool kept the connection";
    EXPECT_EQ(t()->mstate, MultiState::MsgSent);
}

TEST_F(StateMachine, NewConnectionThatIsNotConnectedYetGoesThroughConnecting)
{
    g.connected = false;
    // The filter has to be on the chain before the transfer runs, as it is what holds the connect
    // back.
    telk::ConnFilter* cf = stalling_filter();
    ASSERT_NE(cf, nullptr);
    telk::Telk_conn_cf_add(t(), &g_conn, 0, cf);
    add();
    EXPECT_EQ(perform(), 1);
    EXPECT_EQ(states, (Names{"SETUP", "CONNECT", "CONNECTING"}));
    // Plays the part of a connect that has finished; nothing else changes between the two calls.
    cf->connected = true;
    EXPECT_EQ(perform(), 0);
    // The list keeps growing across calls, so index 3 is the first state entered by the second
    // perform.
    EXPECT_EQ(states[3], "PROTOCONNECT");
    EXPECT_EQ(message_result(), TELKE_OK);
}

// The hooks per call to perform are: first connect, protocol_connect, do and a doing that waits;
// then a doing that is done and a do_more answering 0; last a do_more answering 2, doing again, a
// do_more answering 1, and done.
TEST_F(StateMachine, DoingAndDoMoreFollowTheirResults)
{
    g.do_done = false;
    g.doing_waits = 1;
    g.do_sets_do_more = true;
    g.do_more_controls = {0, 2, 1};
    add();
    EXPECT_EQ(perform(), 1) << "doing not done: the transfer waits in DOING";
    EXPECT_EQ(t()->mstate, MultiState::Doing);
    EXPECT_EQ(perform(), 1) << "do_more control 0: it waits in DOING_MORE";
    EXPECT_EQ(t()->mstate, MultiState::DoingMore);
    EXPECT_EQ(perform(), 0) << "control 2 goes back to DOING, then 1 on to DID";
    EXPECT_EQ(g.calls, (Names{"connect", "protocol_connect", "do", "doing", "doing", "do_more", "do_more",
                              "doing", "do_more", "done"}));
    EXPECT_EQ(states, (Names{"SETUP", "CONNECT", "PROTOCONNECT", "DO", "DOING", "DOING_MORE", "DOING",
                             "DOING_MORE", "DID", "DONE", "COMPLETED", "MSGSENT"}));
    EXPECT_EQ(message_result(), TELKE_OK);
}

TEST_F(StateMachine, DoingWithoutItsSlotIsDoneAtOnce)
{
    g_conn.handler = &kNoDoingHandler;
    // The do step says it is not finished, yet there is no function to ask later. The transfer
    // must move on by itself instead of waiting in DOING.
    g.do_done = false;
    add();
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(g.calls, (Names{"connect", "protocol_connect", "do", "done"}));
    EXPECT_EQ(message_result(), TELKE_OK);
}

TEST_F(StateMachine, AnErrorInAnyStepEndsTheTransferWithItsCode)
{
    struct Case {
        char const* name;
        // A pointer to member lets each row name the script field that it makes fail.
        TELKcode Script::*field;
        TELKcode rc;
        bool runs_done; // the step ran multi_done
    } const cases[] = {
        {"connect", &Script::connect_rc, TELKE_COULDNT_RESOLVE_HOST, false},
        {"protocol_connect", &Script::protocol_connect_rc, TELKE_LOGIN_DENIED, true},
        {"protocol_connecting", &Script::protocol_connecting_rc, TELKE_SSL_CONNECT_ERROR, true},
        {"do", &Script::do_rc, TELKE_SEND_ERROR, true},
        {"doing", &Script::doing_rc, TELKE_RECV_ERROR, true},
        {"do_more", &Script::do_more_rc, TELKE_WEIRD_SERVER_REPLY, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row a fresh script and connection; the framework has run it once already
        // before the first row.
        SetUp();
        g.*c.field = c.rc;
        // These three settings lead the path through all six steps, so whichever step a row makes
        // fail is reached, with the ones before it succeeding.
        g.protocol_connect_done = false;
        g.do_done = false;
        g.do_sets_do_more = true;
        add();
        EXPECT_EQ(perform(), 0) << "a transfer error never fails the multi call";
        EXPECT_EQ(message_result(), c.rc);
        EXPECT_EQ(t()->result, c.rc);
        // MSGSENT is the last entry, so the one before it shows that the failed transfer still
        // passed through COMPLETED.
        EXPECT_EQ(states.end()[-2], "COMPLETED");
        // A failed connect leaves no connection to call done on, so the last call is the hook
        // itself. The row's name must therefore match the string the hook pushes.
        EXPECT_EQ(g.calls.back(), c.runs_done ? "done" : c.name);
        if (c.runs_done) {
            ASSERT_EQ(g.done_calls.size(), 1u);
            EXPECT_EQ(g.done_calls[0].first, c.rc);
        }
        EXPECT_EQ(t()->conn, nullptr);
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
        states.clear();
    }
}

// The transfer enters DO but goes on to DONE without the do hook and without DID, while the done
// hook still runs.
TEST_F(StateMachine, ConnectOnlyGoesFromDoStraightToDone)
{
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_CONNECT_ONLY, 1L), TELKE_OK);
    add();
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(g.calls, (Names{"connect", "protocol_connect", "done"})) << "do is never called";
    EXPECT_EQ(states, (Names{"SETUP", "CONNECT", "PROTOCONNECT", "DO", "DONE", "COMPLETED", "MSGSENT"}));
    EXPECT_TRUE(g_conn.bits.connect_only);
    EXPECT_EQ(message_result(), TELKE_OK);
}

TEST_F(StateMachine, PreRequestCallbackCanAbort)
{
    struct Seen {
        int calls = 0;
        std::string ip;
        int port = 0;
        bool in_callback = false;
        TELKM* multi;
    } seen;
    seen.multi = multi.handle;
    // Has no captures, so it converts to a plain function pointer and gets its state through
    // TELKOPT_PREREQDATA.
    telk_prereq_callback cb = [](void* user, char* ip, char*, int port, int) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->ip = ip;
        s->port = port;
        int running = 0;
        // A nested perform is expected to be refused, which shows that the multi was marked as
        // inside a callback at that moment.
        s->in_callback = telk_multi_perform(s->multi, &running) == TELKM_RECURSIVE_API_CALL;
        // A non-zero return asks for the abort. It comes before the do hook, which is why do is
        // missing from the calls below, while done still runs on the attached connection.
        return 1;
    };
    snprintf(g_conn.primary.remote_ip, sizeof g_conn.primary.remote_ip, "192.0.2.7");
    g_conn.primary.remote_port = 4711;
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_PREREQFUNCTION, cb), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_PREREQDATA, &seen), TELKE_OK);
    add();
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ip, "192.0.2.7");
    EXPECT_EQ(seen.port, 4711);
    EXPECT_TRUE(seen.in_callback) << "the callback runs marked as inside a callback";
    EXPECT_EQ(message_result(), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_STREQ(errbuf, "operation aborted by pre-request callback");
    EXPECT_EQ(g.calls, (Names{"connect", "protocol_connect", "done"}));
}

// Each row parks a transfer in one state, then steps the clock to either side of its limit. With a
// limit of 2000 ms the clock goes to 1999, where nothing may happen, then to 2001, the figure in
// the message.
TEST_F(StateMachine, TimeoutMessagesFollowThePhase)
{
    struct Case {
        char const* name;
        bool async, connected, stall_filter;
        long timeout_ms, connecttimeout_ms;
        int64_t size; // expected body size, -1 unknown
        MultiState waits_in;
        char const* message;
    } const cases[] = {
        {"connecting", false, false, true, 0, 2000, -1, MultiState::Connecting,
         "Connection timed out after 2001 milliseconds"},
        {"resolving", true, false, false, 0, 2000, -1, MultiState::Resolving,
         "Resolving timed out after 2001 milliseconds"},
        {"operation", false, true, false, 5000, 0, -1, MultiState::Doing,
         "Operation timed out after 5001 milliseconds with 0 bytes received"},
        {"operation with size", false, true, false, 5000, 0, 1234, MultiState::Doing,
         "Operation timed out after 5001 milliseconds with 0 out of 1234 bytes received"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g.async = c.async;
        g.connected = c.connected;
        g.do_done = false;
        // Far more waits than the test makes calls, so a row that reaches DOING stays there until
        // its timeout.
        g.doing_waits = 1000;
        if (c.stall_filter) {
            telk::ConnFilter* cf = stalling_filter();
            ASSERT_NE(cf, nullptr);
            telk::Telk_conn_cf_add(t(), &g_conn, 0, cf);
        }
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_TIMEOUT_MS, c.timeout_ms), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_CONNECTTIMEOUT_MS, c.connecttimeout_ms), TELKE_OK);
        add();
        EXPECT_EQ(perform(), 1);
        ASSERT_EQ(t()->mstate, c.waits_in);
        // The scripted do step sets no body size, so it is written here once the transfer is
        // parked. It decides between the message with "out of" and the one without.
        t()->req.size = c.size;
        // One limit in each row is 0, so the maximum picks the one under test.
        advance_ms(std::max(c.timeout_ms, c.connecttimeout_ms) - 1);
        if (c.waits_in != MultiState::Resolving) { // a resolving step would ask the resolver, not built yet
            EXPECT_EQ(perform(), 1) << "not yet";
        }
        advance_ms(2);
        EXPECT_EQ(perform(), 0);
        EXPECT_EQ(message_result(), TELKE_OPERATION_TIMEDOUT);
        EXPECT_STREQ(errbuf, c.message);
        EXPECT_EQ(t()->conn, nullptr);
        // Only this row has started a request on the connection, so only here must the done hook
        // hear of the timeout, as a premature end.
        if (c.waits_in == MultiState::Doing) {
            EXPECT_TRUE(g_conn.bits.close) << "a connection timed out mid-request is not reused";
            ASSERT_EQ(g.done_calls.size(), 1u);
            EXPECT_EQ(g.done_calls[0], std::make_pair(TELKE_OPERATION_TIMEDOUT, true));
        }
        // The stalled filter has to go before the next SetUp destroys the connection record.
        if (g_conn.cfilter[0])
            telk::Telk_conn_cf_discard_all(t(), &g_conn, 0);
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
    }
}

TEST_F(StateMachine, PendingTransferTimesOut)
{
    // Enough refusals that the transfer never gets a connection and time is the only way out.
    g.connect_refusals = 1000;
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_TIMEOUT_MS, 300L), TELKE_OK);
    add();
    EXPECT_EQ(perform(), 1);
    EXPECT_EQ(t()->mstate, MultiState::Pending);
    // A pending transfer sits on its own list and off the process list, though it still counts as
    // running.
    EXPECT_EQ(multi.m()->pending.size(), 1u);
    EXPECT_EQ(multi.m()->process.size(), 0u);
    advance_ms(301);
    EXPECT_EQ(perform(), 1) << "the timer moves it back to CONNECT";
    EXPECT_EQ(t()->mstate, MultiState::Connect);
    // Ending it takes two calls: the first only puts it back in CONNECT, the second finds the 300
    // ms limit passed.
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(message_result(), TELKE_OPERATION_TIMEDOUT);
    EXPECT_STREQ(errbuf, "Operation timed out after 301 milliseconds with 0 bytes received");
}

TEST_F(StateMachine, PendingTransferMovesOnWhenAnotherFinishes)
{
    engine_test::EasyGuard second;
    ASSERT_NO_FATAL_FAILURE(prepare_scripted(second));
    // The wait count is shared. The first transfer uses 2 in the first perform and 1 in the
    // second, then finds 0 in the third and finishes; the second one finds it below zero and does
    // not wait at all.
    g.do_done = false;
    g.doing_waits = 2;
    add(); // takes the connection
    EXPECT_EQ(perform(), 1);
    // Set only now that the first transfer has its connection, so the single refusal falls to the
    // second.
    g.connect_refusals = 1;
    ASSERT_EQ(telk_multi_add_handle(multi.handle, second.handle), TELKM_OK); // gets refused
    EXPECT_EQ(perform(), 2);
    EXPECT_EQ(second.t()->mstate, MultiState::Pending);
    EXPECT_EQ(t()->mstate, MultiState::Doing);
    EXPECT_EQ(perform(), 0) << "the first one's multi_done releases the pending one, which then runs";
    EXPECT_EQ(multi.m()->pending.size(), 0u);
    EXPECT_EQ(second.t()->mstate, MultiState::MsgSent);
    EXPECT_EQ(g.done_calls.size(), 2u);
    // The local guard is destroyed before the fixture's multi, so the handle is taken off first.
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, second.handle), TELKM_OK);
}

TEST_F(StateMachine, DeadMultiEndsItsTransfers)
{
    add();
    multi.m()->dead = true;
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(message_result(), TELKE_ABORTED_BY_CALLBACK);
    // Not even the connect hook is called, so the transfer ends before its first real step.
    EXPECT_TRUE(g.calls.empty()) << "nothing of the transfer runs";
}

TEST_F(StateMachine, ProgressAbortEndsTheTransfer)
{
    // A non-zero return aborts. By then the connection is attached, hence the close bit and the
    // premature done call expected below.
    telk_xferinfo_callback cb = [](void*, telk_off_t, telk_off_t, telk_off_t, telk_off_t) { return 1; };
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_XFERINFOFUNCTION, cb), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_NOPROGRESS, 0L), TELKE_OK);
    add();
    EXPECT_EQ(perform(), 0);
    EXPECT_EQ(message_result(), TELKE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(g_conn.bits.close);
    ASSERT_EQ(g.done_calls.size(), 1u);
    EXPECT_EQ(g.done_calls[0], std::make_pair(TELKE_ABORTED_BY_CALLBACK, true));
}

// When a step ends a transfer, the walk starts over from the head, so transfers before it run again
// in the same call; without a change it goes on with the next.
TEST_F(StateMachine, WalkRestartsWhenTheNumberOfLiveTransfersChanges)
{
    engine_test::EasyGuard second;
    ASSERT_NO_FATAL_FAILURE(prepare_scripted(second));
    g.do_done = false;
    g.doing_waits = 1000;
    add();
    EXPECT_EQ(perform(), 1); // waits in DOING
    ASSERT_EQ(telk_multi_add_handle(multi.handle, second.handle), TELKM_OK);
    // The first transfer is already connected, so only the second meets this error.
    g.connect_rc = TELKE_COULDNT_CONNECT; // the second one fails at once
    // Leaves only the calls of the next perform to count: doing for the first transfer, the failed
    // connect of the second, then doing again after the restart.
    g.calls.clear();
    EXPECT_EQ(perform(), 1);
    size_t doing_calls = 0;
    for (auto const& c : g.calls)
        doing_calls += c == "doing";
    EXPECT_EQ(doing_calls, 2u) << "the first transfer ran again after the second ended";
    EXPECT_EQ(second.t()->mstate, MultiState::MsgSent);
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, second.handle), TELKM_OK);
}

// A transfer ahead of its speed limits waits in RATELIMITING for the longer of the two waits, then
// goes back to PERFORMING.
TEST_F(StateMachine, RateLimitingWaitsForTheSlowerDirection)
{
    // The wait is bytes divided by bytes per second, as the clock has not moved since the start.
    // In the third row receiving needs 3000 / 1000 = 3 s and sending 2000 / 500 = 4 s, so 4000 ms;
    // in the fourth sending needs only 0.5 s and receiving decides with 3000 ms.
    struct Case {
        telk_off_t recv_limit, send_limit;
        int64_t received, sent;
        long wait_ms;
    } const cases[] = {
        {1000, 0, 3000, 0, 3000},
        {0, 1000, 0, 3000, 3000},
        {1000, 500, 3000, 2000, 4000},
        {1000, 4000, 3000, 2000, 3000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.received << "/" << c.recv_limit << ", " << c.sent << "/" << c.send_limit);
        SetUp();
        // Without a direction left to move data in, the transfer would go straight from DID to
        // DONE and never be held back.
        g.do_keepon = telk::KEEP_RECV | telk::KEEP_SEND;
        g.do_received = c.received;
        g.do_sent = c.sent;
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_RECV_SPEED_LARGE, c.recv_limit), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_SEND_SPEED_LARGE, c.send_limit), TELKE_OK);
        add();
        EXPECT_EQ(perform(), 1);
        ASSERT_EQ(t()->mstate, MultiState::RateLimiting);
        EXPECT_TRUE(telk::Telk_expire_armed(t(), telk::TIMEOUT_TOO_FAST));
        long ms = -1;
        EXPECT_EQ(telk_multi_timeout(multi.handle, &ms), TELKM_OK);
        // Equality also shows that no other timer is due before the rate limit's.
        EXPECT_EQ(ms, c.wait_ms);
        advance_ms(c.wait_ms - 1);
        EXPECT_EQ(perform(), 1);
        EXPECT_EQ(t()->mstate, MultiState::RateLimiting) << "one millisecond early";
        EXPECT_TRUE(telk::Telk_expire_armed(t(), telk::TIMEOUT_TOO_FAST));
        advance_ms(1);
        // Emptied so that index 0 is the first state entered once the wait is over. What follows
        // PERFORMING is left unchecked.
        states.clear();
        (void)perform();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states[0], "PERFORMING");
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
        states.clear();
    }
}

// Removal in every state. Each case parks a fresh transfer in its state (through the script where a
// step can wait, by setting the state where none does), removes it and checks what removal did.
TEST_F(StateMachine, RemovalInEveryStateEndsTheRequestOnce)
{
    // Added stops before any perform, Script lets the row's script hold the transfer, Set
    // overwrites the state of one waiting in DOING, and Run lets it finish.
    enum class Park { Added, Script, Set, Run };
    struct Case {
        MultiState state;
        Park park;
        void (*script)(Script&);
    };
    auto none = [](Script&) {};
    Case const cases[] = {
        {MultiState::Init, Park::Added, none},
        {MultiState::Pending, Park::Script, [](Script& s) { s.connect_refusals = 1000; }},
        {MultiState::Setup, Park::Set, none},
        {MultiState::Connect, Park::Set, none},
        {MultiState::Resolving, Park::Script, [](Script& s) { s.async = true; }},
        {MultiState::Connecting, Park::Set, none},
        {MultiState::Tunneling, Park::Set, none},
        {MultiState::ProtoConnect, Park::Set, none},
        {MultiState::ProtoConnecting, Park::Script,
         [](Script& s) {
             s.protocol_connect_done = false;
             s.protocol_connecting_waits = 1000;
         }},
        {MultiState::Do, Park::Set, none},
        {MultiState::Doing, Park::Script,
         [](Script& s) {
             s.do_done = false;
             s.doing_waits = 1000;
         }},
        {MultiState::DoingMore, Park::Script,
         [](Script& s) {
             s.do_sets_do_more = true;
             s.do_more_controls = std::vector<int>(1000, 0);
         }},
        {MultiState::Did, Park::Set, none},
        {MultiState::Performing, Park::Set, none},
        {MultiState::RateLimiting, Park::Set, none},
        {MultiState::Done, Park::Set, none},
        {MultiState::Completed, Park::Set, none},
        {MultiState::MsgSent, Park::Run, none},
    };
    // A state added to the enum without a row here fails at this point.
    ASSERT_EQ(std::size(cases), size_t(telk::MULTI_STATE_COUNT));
    for (Case const& c : cases) {
        SCOPED_TRACE(telk::Telk_multi_state_name(c.state));
        // Taken before the handles of the inner block exist and compared after their guards have
        // run, so whatever a row leaves allocated shows up.
        int64_t before = telk_test::outstanding();
        {
            g = Script{};
            // The row before may have left the close bit set on the shared connection.
            g_conn.bits = {};
            c.script(g);
            engine_test::MultiGuard m;
            engine_test::EasyGuard e;
            ASSERT_NO_FATAL_FAILURE(prepare_scripted(e));
            ASSERT_EQ(telk_multi_add_handle(m.handle, e.handle), TELKM_OK);
            int running = -1;
            if (c.park != Park::Added) {
                ASSERT_EQ(telk_multi_perform(m.handle, &running), TELKM_OK);
            }
            if (c.park == Park::Set) {
                // Parked in DOING on the test connection, then moved to the state under test.
                ASSERT_EQ(e.t()->mstate, MultiState::MsgSent) << "the default script runs through";
                ASSERT_EQ(telk_multi_remove_handle(m.handle, e.handle), TELKM_OK);
                g = Script{};
                g.do_done = false;
                g.doing_waits = 1000;
                g_conn.bits = {};
                ASSERT_EQ(telk_multi_add_handle(m.handle, e.handle), TELKM_OK);
                ASSERT_EQ(telk_multi_perform(m.handle, &running), TELKM_OK);
                ASSERT_EQ(e.t()->mstate, MultiState::Doing);
                // Writing the field skips what entering a state normally does. For COMPLETED those
                // effects matter to the checks, so they are made up for by hand just below.
                e.t()->mstate = c.state;
                if (c.state == MultiState::Completed) {
                    // As entering it does: the count drops and the connection is let go.
                    --m.m()->num_alive;
                    telk::Telk_detach_connection(e.t());
                }
            }
            ASSERT_EQ(e.t()->mstate, c.state);
            // Read before the removal clears it. It is false for INIT, for PENDING, whose connect
            // was refused before attaching, and for COMPLETED and MSGSENT, which have let go.
            // RESOLVING does hold the connection.
            bool attached = e.t()->conn != nullptr;
            // Relies on the order of the enum, as do the range checks below: COMPLETED and MSGSENT
            // come last. A pending transfer counts as alive.
            bool alive = c.state < MultiState::Completed;
            EXPECT_EQ(m.m()->num_alive, alive ? 1u : 0u);
            // From here on the records hold only what the removal itself causes.
            g.calls.clear();
            g.done_calls.clear();
            g.closing_at_done.clear();

            ASSERT_EQ(telk_multi_remove_handle(m.handle, e.handle), TELKM_OK);
            EXPECT_EQ(m.m()->num_easy, 0u);
            EXPECT_EQ(m.m()->num_alive, 0u);
            EXPECT_EQ(m.m()->process.size() + m.m()->pending.size() + m.m()->msgsent.size(), 0u);
            EXPECT_EQ(e.t()->multi, nullptr);
            EXPECT_EQ(e.t()->mid, -1);
            EXPECT_EQ(e.t()->conn, nullptr);
            EXPECT_EQ(g_conn.xfers_attached, 0u);
            int queued = -1;
            // The MSGSENT row never read its completion message, so this also shows that removal
            // drops one already queued.
            EXPECT_EQ(telk_multi_info_read(m.handle, &queued), nullptr)
                << "no message for a removed transfer";
            EXPECT_EQ(queued, 0);
            // The handler's done runs once, as premature, when the protocol had started on the connection.
            bool handler_done = attached && c.state >= MultiState::ProtoConnect;
            // A transfer in RESOLVING is attached but has not begun its protocol, so its
            // connection is marked for closing without the handler being told.
            ASSERT_EQ(g.done_calls.size(), handler_done ? 1u : 0u);
            if (handler_done) {
                EXPECT_EQ(g.done_calls[0], std::make_pair(TELKE_OK, true));
                // A request cut off mid-way is marked for closing before the handler hears of it.
                bool cut_mid_request = c.state >= MultiState::Doing && c.state <= MultiState::Done;
                // This is the bit as the handler saw it, not its final value. In PROTOCONNECT it
                // is still clear during the call and set by the end of the removal; in DOING it is
                // set both times.
                EXPECT_EQ(g.closing_at_done[0], cut_mid_request);
            }
            if (attached) {
                EXPECT_TRUE(e.t()->state.done) << "multi_done ended the request";
            }
            EXPECT_EQ(bool(g_conn.bits.close), attached) << "a premature end never keeps the connection";
            g.calls.clear();
            EXPECT_EQ(telk_multi_perform(m.handle, &running), TELKM_OK);
            EXPECT_EQ(running, 0);
            EXPECT_TRUE(g.calls.empty()) << "nothing of the removed transfer runs again";

            // The handle can be added again and run to its end.
            g = Script{};
            ASSERT_EQ(telk_multi_add_handle(m.handle, e.handle), TELKM_OK);
            ASSERT_EQ(telk_multi_perform(m.handle, &running), TELKM_OK);
            TELKMsg* msg = telk_multi_info_read(m.handle, &queued);
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(msg->result, TELKE_OK);
        }
        EXPECT_EQ(telk_test::outstanding(), before) << "nothing leaks";
    }
}

// Clean-up ends the request of a transfer still on its connection, as premature.
TEST_F(StateMachine, CleanupEndsARequestStillOnItsConnection)
{
    g.do_done = false;
    g.doing_waits = 1000;
    add();
    EXPECT_EQ(perform(), 1);
    ASSERT_EQ(t()->mstate, MultiState::Doing);
    // The easy handle is still added here on purpose: clean-up has to end the request and detach
    // the transfer itself.
    ASSERT_EQ(telk_multi_cleanup(multi.handle), TELKM_OK);
    // Keeps the guard from cleaning up the same multi a second time.
    multi.handle = nullptr;
    ASSERT_EQ(g.done_calls.size(), 1u);
    EXPECT_EQ(g.done_calls[0], std::make_pair(TELKE_OK, true));
    EXPECT_EQ(t()->conn, nullptr);
    EXPECT_EQ(g_conn.xfers_attached, 0u);
    EXPECT_EQ(t()->multi, nullptr);
}

TEST(MultiPerform, RefusesBadHandlesAndCallsFromCallbacks)
{
    int running = 7;
    EXPECT_EQ(telk_multi_perform(nullptr, &running), TELKM_BAD_HANDLE);
    engine_test::MultiGuard multi;
    // Set by hand in place of a real callback, and cleared again so that the next perform is
    // accepted.
    multi.m()->in_callback = true;
    EXPECT_EQ(telk_multi_perform(multi.handle, &running), TELKM_RECURSIVE_API_CALL);
    multi.m()->in_callback = false;
    // A multi without transfers is no error; it reports 0 running and overwrites the 7.
    EXPECT_EQ(telk_multi_perform(multi.handle, &running), TELKM_OK);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(telk::Telk_multi_run_transfer(multi.m(), telk::Telk_now(), nullptr), TELKM_BAD_EASY_HANDLE);
}

} // namespace
