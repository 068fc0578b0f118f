// The command/response engine over one end of a socket pair: the test plays the server on the other
// end, a small filter moves the bytes (and can take only a few per send).
#include "conn/cfilters.h"
#include "easy/transfer.h"
#include "engine/pollset.h"
#include "proto/pingpong.h"
#include "support/test_filter_type.h"
#include "util/timeval.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>

namespace {

using telk::ConnFilter;
using telk::PingPong;
using telk::Transfer;

struct PipeCtx {
    int fd;
    size_t send_cap; // most bytes one send takes, 0 for no limit
};

PipeCtx& pctx(ConnFilter* cf)
{
    return *static_cast<PipeCtx*>(cf->ctx);
}

ssize_t pipe_send(ConnFilter* cf, Transfer*, void const* buf, size_t len, bool, TELKcode* err)
{
    PipeCtx& c = pctx(cf);
    size_t n = c.send_cap && len > c.send_cap ? c.send_cap : len;
    ssize_t w = ::send(c.fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
        *err = errno == EAGAIN ? TELKE_AGAIN : TELKE_SEND_ERROR;
        return -1;
    }
    return w;
}

ssize_t pipe_recv(ConnFilter* cf, Transfer*, char* buf, size_t len, TELKcode* err)
{
    ssize_t r = ::recv(pctx(cf).fd, buf, len, MSG_DONTWAIT);
    if (r < 0) {
        *err = errno == EAGAIN ? TELKE_AGAIN : TELKE_RECV_ERROR;
        return -1;
    }
    return r;
}

void pipe_destroy(ConnFilter* cf, Transfer*)
{
    delete &pctx(cf);
}
TELKcode pipe_connect(ConnFilter*, Transfer*, bool* done)
{
    *done = true;
    return TELKE_OK;
}
void pipe_close(ConnFilter*, Transfer*) {}

telk::FilterType make_pipe_type()
{
    telk::FilterType type = telk_test::filter_type_with(
        "PIPE", telk::FILTER_IP_CONNECT, telk::FILTER_TRACE_TCP, pipe_destroy, pipe_connect, pipe_close);
    type.send = pipe_send;
    type.recv = pipe_recv;
    return type;
}
telk::FilterType const kPipeType = make_pipe_type();

telk::TimePoint g_now{5000, 0};
telk::TimePoint manual_now()
{
    return g_now;
}

// What the protocol step saw: every completed code, and the final line each time.
struct Seen {
    std::vector<int> codes;
    std::vector<std::string> finals;
    int steps = 0;
};
Seen* g_seen = nullptr;
PingPong* g_pp = nullptr;

bool three_digits_and_space(Transfer*, telk::Connection*, char const* line, size_t len, int* code)
{
    if (len >= 4 && line[3] == ' ') {
        *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        return true;
    }
    return false;
}

TELKcode record_step(Transfer* t, telk::Connection*)
{
    ++g_seen->steps;
    if (telk::Telk_pp_needs_flush(g_pp))
        return telk::Telk_pp_flushsend(t, g_pp);
    int code = 0;
    size_t size = 0;
    TELK_TRY(telk::Telk_pp_readresp(t, telk::FIRSTSOCKET, g_pp, &code, &size));
    if (code) {
        g_seen->codes.push_back(code);
        g_seen->finals.emplace_back(telk::Telk_pp_final_line(g_pp), g_pp->nfinal);
    }
    return TELKE_OK;
}

class PingPongTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        t = telk::Telk_transfer_create();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(telk_easy_setopt(telk::Telk_handle_of(t), TELKOPT_ERRORBUFFER, errorbuf), TELKE_OK);
        telk::Telk_conn_cf_init_fields(&conn);
        t->conn = &conn;
        ctx = new PipeCtx{fds[0], 0};
        ConnFilter* cf = nullptr;
        ASSERT_EQ(telk::Telk_cf_create(&cf, &kPipeType, ctx), TELKE_OK);
        cf->connected = true;
        telk::Telk_conn_cf_add(t, &conn, telk::FIRSTSOCKET, cf);
        conn.sock[telk::FIRSTSOCKET] = fds[0];
        pp.response_time = 120000;
        pp.statemachine = record_step;
        pp.endofresp = three_digits_and_space;
        telk::Telk_pp_init(&pp);
        g_seen = &seen;
        g_pp = &pp;
    }
    void TearDown() override
    {
        telk::Telk_pp_disconnect(&pp);
        telk::Telk_conn_cf_discard_all(t, &conn, telk::FIRSTSOCKET);
        t->conn = nullptr;
        telk::Telk_transfer_destroy(t);
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
        telk::Telk_set_clock(nullptr);
    }
    void server_says(std::string const& bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string server_reads()
    {
        char buf[4096];
        ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // One blocking step of the engine.
    TELKcode step() { return telk::Telk_pp_statemach(t, &pp, true, false); }

    int fds[2] = {-1, -1};
    Transfer* t = nullptr;
    telk::Connection conn{};
    PipeCtx* ctx = nullptr;
    PingPong pp{};
    Seen seen;
    char errorbuf[TELK_ERROR_SIZE] = "";
};

TEST_F(PingPongTest, ResponseSplitAcrossReadsIsParsedOnceComplete)
{
    server_says("220-Welcome\r\n220-more text\r\n220 la");
    ASSERT_EQ(step(), TELKE_OK);
    EXPECT_TRUE(seen.codes.empty());
    server_says("st line\r");
    ASSERT_EQ(step(), TELKE_OK);
    EXPECT_TRUE(seen.codes.empty());
    server_says("\n");
    ASSERT_EQ(step(), TELKE_OK);
    ASSERT_EQ(seen.codes, std::vector<int>{220});
    EXPECT_EQ(seen.finals[0], "220 last line\r\n");
    EXPECT_FALSE(pp.pending_resp);
}

TEST_F(PingPongTest, SecondResponseInTheSameReadIsHandledWithoutWaiting)
{
    server_says("200 first\r\n331 second\r\n");
    ASSERT_EQ(step(), TELKE_OK);
    ASSERT_EQ(seen.codes, std::vector<int>{200});
    EXPECT_TRUE(telk::Telk_pp_moredata(&pp));
    EXPECT_EQ(pp.overflow, std::string("331 second\r\n").size());
    // Nothing more arrives: the buffered response still runs the next step, without a wait.
    ASSERT_EQ(telk::Telk_pp_statemach(t, &pp, false, false), TELKE_OK);
    ASSERT_EQ(seen.codes, (std::vector<int>{200, 331}));
    EXPECT_EQ(seen.finals[1], "331 second\r\n");
    EXPECT_FALSE(telk::Telk_pp_moredata(&pp));
}

TEST_F(PingPongTest, CommandTakenInPartIsFlushedWhileWaitingForWritability)
{
    ctx->send_cap = 5;
    ASSERT_EQ(telk::Telk_pp_sendf(t, &pp, "RETR %s", "some/long/file/name.txt"), TELKE_OK);
    EXPECT_TRUE(telk::Telk_pp_needs_flush(&pp));
    telk::Pollset ps;
    telk::Telk_pollset_init(&ps);
    telk::Telk_pp_pollset(t, &pp, &ps);
    unsigned action = 0;
    ASSERT_TRUE(telk::Telk_pollset_find(&ps, fds[0], &action));
    EXPECT_EQ(action, telk::POLL_OUT);
    server_says("150 early\r\n"); // not read while the command is incomplete
    for (int i = 0; i < 20 && telk::Telk_pp_needs_flush(&pp); ++i)
        ASSERT_EQ(step(), TELKE_OK);
    EXPECT_FALSE(telk::Telk_pp_needs_flush(&pp));
    EXPECT_EQ(server_reads(), "RETR some/long/file/name.txt\r\n");
    EXPECT_TRUE(seen.codes.empty());
    ASSERT_EQ(step(), TELKE_OK);
    EXPECT_EQ(seen.codes, std::vector<int>{150});
}

TEST_F(PingPongTest, LineBreakOrNulInAnArgumentSendsNothing)
{
    for (char const* arg : {"name\r\nDELE x", "name\nQUIT", "name\r"}) {
        EXPECT_EQ(telk::Telk_pp_sendf(t, &pp, "USER %s", arg), TELKE_BAD_FUNCTION_ARGUMENT) << arg;
        EXPECT_FALSE(telk::Telk_pp_needs_flush(&pp));
    }
    EXPECT_EQ(telk::Telk_pp_sendf(t, &pp, "USER %c", '\0'), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(server_reads(), "");
    ASSERT_EQ(telk::Telk_pp_sendf(t, &pp, "USER %s", "anna"), TELKE_OK);
    EXPECT_EQ(server_reads(), "USER anna\r\n");
}

TEST_F(PingPongTest, SilentServerEndsWithResponseTimeout)
{
    telk::Telk_set_clock(manual_now);
    g_now = {5000, 0};
    telk::Telk_pp_init(&pp);
    t->set.server_response_timeout = 1000;
    g_now.seconds += 1;
    g_now.microseconds = 1000;
    EXPECT_EQ(step(), TELKE_OPERATION_TIMEDOUT);
    EXPECT_STREQ(errorbuf, "server response timeout");
    EXPECT_EQ(seen.steps, 0);
}

TEST_F(PingPongTest, ServerClosingWhileAResponseIsExpectedIsARecvError)
{
    server_says("220-partial\r\n");
    close(fds[1]);
    fds[1] = -1;
    TELKcode rc = TELKE_OK;
    for (int i = 0; i < 3 && rc == TELKE_OK; ++i)
        rc = step();
    EXPECT_EQ(rc, TELKE_RECV_ERROR);
    EXPECT_NE(std::string(errorbuf).find("response reading failed"), std::string::npos);
}

} // namespace
