// The PERFORMING step of the transfer loop, one telk_multi_perform at a time on the manual clock: a
// protocol whose do queues a request and declares the body it expects, over a connection whose
// receive and send the test plays.
#include "conn/connect.h"
#include "conn/connection.h"
#include "easy/transfer.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "engine_fixture.h"
#include "support/transfer_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using engine_test::advance_ms;
using telk::Transfer;

// The far end of the connection, and what the protocol's do declares.
struct Peer {
    std::string data; // delivered in order; then the end of the stream or, with stall, nothing
    size_t delivered = 0;
    bool stall = false;          // after data, "not ready" for ever instead of the end of the stream
    bool endless = false;        // every receive is filled whole
    std::vector<size_t> asks;    // the length each receive asked for
    std::string sent;            // every byte sent
    std::vector<bool> eos_marks; // the end-of-stream mark of each send
    std::vector<size_t> offered; // where each send's offer ended in the stream
    size_t send_max = SIZE_MAX;  // the most one send takes
    size_t answer_after = 0;     // receives are "not ready" until this many bytes were sent
    std::string request;         // header bytes do queues with Telk_req_send, if any
    unsigned directions = telk::KEEP_RECV;
    int64_t size = -1;
};
Peer g_peer;
telk::Connection g_conn;

ssize_t peer_recv(Transfer*, int, char* buf, size_t len, TELKcode* err)
{
    g_peer.asks.push_back(len);
    if (g_peer.sent.size() < g_peer.answer_after) {
        *err = TELKE_AGAIN;
        return -1;
    }
    if (g_peer.endless) {
        std::memset(buf, 'x', len);
        return static_cast<ssize_t>(len);
    }
    size_t n = std::min(len, g_peer.data.size() - g_peer.delivered);
    if (n == 0 && g_peer.stall) {
        *err = TELKE_AGAIN;
        return -1;
    }
    std::memcpy(buf, g_peer.data.data() + g_peer.delivered, n);
    g_peer.delivered += n;
    return static_cast<ssize_t>(n);
}

ssize_t peer_send(Transfer*, int, void const* buf, size_t len, bool eos, TELKcode*)
{
    g_peer.offered.push_back(g_peer.sent.size() + len);
    len = std::min(len, g_peer.send_max);
    g_peer.sent.append(static_cast<char const*>(buf), len);
    g_peer.eos_marks.push_back(eos);
    return static_cast<ssize_t>(len);
}

TELKcode peer_do(Transfer* t, bool* done)
{
    *done = true;
    TELK_TRY(telk::Telk_req_start(t));
    if (!g_peer.request.empty())
        TELK_TRY(telk::Telk_req_send(t, g_peer.request.data(), g_peer.request.size()));
    telk::Telk_xfer_setup1(t, g_peer.directions, g_peer.size, false);
    return TELKE_OK;
}

TELKcode peer_done(Transfer*, TELKcode status, bool)
{
    return status;
}

// A protocol of do and done alone; every other slot is empty.
constexpr telk::ProtocolHandler peer_handler()
{
    telk::ProtocolHandler h{};
    h.scheme = "peer";
    h.do_it = peer_do;
    h.done = peer_done;
    h.default_port = 1;
    return h;
}
constinit telk::ProtocolHandler kPeerHandler = peer_handler();

TELKcode peer_connect(Transfer* t, bool* async, bool* connected)
{
    telk::Telk_attach_connection(t, &g_conn);
    *async = false;
    *connected = true;
    return TELKE_OK;
}

int keep_text(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_TEXT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

class XferStep : public engine_test::FakeClockTest {
protected:
    void SetUp() override
    {
        FakeClockTest::SetUp();
        g_peer = Peer{};
        // The record holds list nodes, which do not copy: it is made afresh in place.
        std::destroy_at(&g_conn);
        std::construct_at(&g_conn);
        g_conn.connection_id = 3;
        g_conn.handler = &kPeerHandler;
        g_conn.host.name = "peer.test";
        g_conn.recv[0] = peer_recv;
        g_conn.send[0] = peer_send;
        errbuf[0] = 0;
        body.clear();
        ASSERT_TRUE(multi.handle && easy.handle);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_URL, "peer://peer.test/"), TELKE_OK);
        easy.t()->connect_hook = peer_connect;
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_WRITEFUNCTION, telk_test::collect), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_WRITEDATA, &body), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_VERBOSE, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_DEBUGFUNCTION, keep_text), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_DEBUGDATA, &trace), TELKE_OK);
    }
    void TearDown() override
    {
        if (easy.t() && easy.t()->conn)
            telk::Telk_detach_connection(easy.t());
        FakeClockTest::TearDown();
    }
    void add() { ASSERT_EQ(telk_multi_add_handle(multi.handle, easy.handle), TELKM_OK); }
    int perform()
    {
        int running = -1;
        EXPECT_EQ(telk_multi_perform(multi.handle, &running), TELKM_OK);
        return running;
    }
    // Performs until the transfer ends (at most rounds calls); its result, or -1 when it did not end.
    int finish(int rounds = 50)
    {
        while (rounds-- > 0) {
            if (perform() == 0) {
                int queued = 0;
                TELKMsg* msg = telk_multi_info_read(multi.handle, &queued);
                return msg ? msg->result : -1;
            }
        }
        return -1;
    }

    engine_test::MultiGuard multi;
    engine_test::EasyGuard easy;
    char errbuf[TELK_ERROR_SIZE] = {};
    std::string body;
    std::string trace;
};

// A body of a known size ends when that many bytes came; a connection that closes short of it fails
// the transfer, and nothing beyond the size is asked for.
TEST_F(XferStep, KnownSizeBoundsTheBody)
{
    struct Case {
        char const* data;
        int64_t size;
        int rc;
        char const* body;
        char const* message;
    } const cases[] = {
        {"0123456789", 10, TELKE_OK, "0123456789", ""},
        {"012345678", 10, TELKE_PARTIAL_FILE, "012345678", "transfer closed with 1 bytes remaining to read"},
        {"", 10, TELKE_PARTIAL_FILE, "", "transfer closed with 10 bytes remaining to read"},
        {"0123456789 and more", 10, TELKE_OK, "0123456789", ""},
        {"unbounded", -1, TELKE_OK, "unbounded", ""},
        {"", 0, TELKE_OK, "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.data);
        SetUp();
        g_peer.data = c.data;
        g_peer.size = c.size;
        add();
        EXPECT_EQ(finish(), c.rc);
        EXPECT_EQ(body, c.body);
        EXPECT_STREQ(errbuf, c.message);
        for (size_t ask : g_peer.asks)
            EXPECT_LE(int64_t(ask), c.size < 0 ? INT64_MAX : c.size) << "asked beyond the announced size";
        if (c.size >= 0 && std::strlen(c.data) >= size_t(c.size)) {
            EXPECT_EQ(g_peer.delivered, size_t(c.size));
        }
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
    }
}

// A step receives at most ten buffers before it lets the other transfers run, and asks to run again
// without waiting; with a receive speed limit, a step reads one piece of at most the limit.
TEST_F(XferStep, ReceiveRoundsPerStep)
{
    struct Case {
        telk_off_t limit;
        size_t reads;   // receives in the first step
        size_t max_ask; // the most one receive asks for, 0 for the buffer size
    } const cases[] = {
        {0, 10, 0},
        {4, 1, 4},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.limit);
        SetUp();
        g_peer.endless = true;
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_RECV_SPEED_LARGE, c.limit), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_BUFFERSIZE, 1024L), TELKE_OK);
        add();
        EXPECT_EQ(perform(), 1);
        ASSERT_EQ(g_peer.asks.size(), c.reads);
        for (size_t ask : g_peer.asks)
            EXPECT_EQ(ask, c.max_ask ? c.max_ask : 1024u);
        EXPECT_EQ(body.size(), c.reads * (c.max_ask ? c.max_ask : 1024u));
        if (!c.limit) {
            EXPECT_TRUE(easy.t()->select_bits & telk::SELECT_READABLE)
                << "a full step must run again at once";
            EXPECT_EQ(perform(), 1);
            EXPECT_EQ(g_peer.asks.size(), 2 * c.reads);
        }
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
    }
}

// A request that runs out of time while it performs names the time of the request and the bytes it
// got, out of those announced when the size is known.
TEST_F(XferStep, TimeoutWhilePerformingNamesTheBytesReceived)
{
    struct Case {
        int64_t size;
        char const* message;
    } const cases[] = {
        {10, "Operation timed out after 1001 milliseconds with 3 out of 10 bytes received"},
        {-1, "Operation timed out after 1001 milliseconds with 3 bytes received"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        SetUp();
        g_peer.data = "abc";
        g_peer.stall = true;
        g_peer.size = c.size;
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_TIMEOUT_MS, 1000L), TELKE_OK);
        add();
        EXPECT_EQ(perform(), 1);
        EXPECT_EQ(body, "abc");
        advance_ms(1001);
        EXPECT_EQ(finish(1), TELKE_OPERATION_TIMEDOUT);
        EXPECT_STREQ(errbuf, c.message);
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
    }
}

// A request without a body goes out in one send that carries the end-of-stream mark; with a body,
// only sends offered the end of the stream carry it, and the upload is reported complete as such.
// The peer takes a body's request in pieces and answers once it has all of it.
TEST_F(XferStep, RequestEndOfStreamAndUploadReport)
{
    struct Case {
        char const* upload; // the body, null for none
        char const* report;
        char const* not_reported;
    } const cases[] = {
        {nullptr, "Request completely sent off", "upload completely sent off"},
        {"", "Request completely sent off", "upload completely sent off"},
        {"abc", "upload completely sent off: 3 bytes", "Request completely sent off"},
        {nullptr, "upload completely sent off: 40000 bytes", "Request completely sent off"},
    };
    // The last case: a body larger than the send buffer, which is read on while it goes out.
    std::string const large(40000, 'b');
    for (size_t i = 0; i < std::size(cases); ++i) {
        Case c = cases[i];
        if (i == std::size(cases) - 1)
            c.upload = large.c_str();
        SCOPED_TRACE(c.upload ? std::string(c.upload).substr(0, 8) : "(none)");
        SetUp();
        trace.clear();
        telk_test::Source source{c.upload ? c.upload : "", 0};
        g_peer.request = "REQUEST\r\n\r\n";
        g_peer.data = "answer";
        if (c.upload && *c.upload)
            g_peer.send_max = strlen(c.upload) > 100 ? 1000 : 4;
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_UPLOAD_BUFFERSIZE, 16384L), TELKE_OK);
        g_peer.answer_after = g_peer.request.size() + (c.upload ? strlen(c.upload) : 0);
        if (c.upload) {
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_UPLOAD, 1L), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_READFUNCTION, telk_test::feed), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_READDATA, &source), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_INFILESIZE_LARGE, telk_off_t(strlen(c.upload))),
                      TELKE_OK);
        }
        add();
        EXPECT_EQ(finish(1000), TELKE_OK) << errbuf;
        EXPECT_EQ(body, "answer");
        EXPECT_EQ(g_peer.sent, g_peer.request + (c.upload ? c.upload : ""));
        ASSERT_FALSE(g_peer.eos_marks.empty());
        EXPECT_TRUE(g_peer.eos_marks.back()) << "the last send carries the end of the stream";
        for (size_t i = 0; i < g_peer.eos_marks.size(); ++i) {
            if (g_peer.eos_marks[i]) {
                EXPECT_EQ(g_peer.offered[i], g_peer.sent.size())
                    << "send " << i << " was marked before the end";
            }
        }
        if (!c.upload || !*c.upload) {
            EXPECT_EQ(g_peer.eos_marks.size(), 1u) << "headers alone go out in one send";
        }
        EXPECT_NE(trace.find(c.report), std::string::npos) << trace;
        EXPECT_EQ(trace.find(c.not_reported), std::string::npos) << trace;
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
    }
}

// With a send speed limit each send offers the queued request head plus at most the limit of body
// bytes, and the whole body still goes out.
TEST_F(XferStep, SendSpeedLimitBoundsEachSend)
{
    std::string const upload(5000, 'u');
    telk_test::Source source{upload, 0};
    g_peer.request = "REQUEST\r\n\r\n";
    g_peer.data = "answer";
    g_peer.answer_after = g_peer.request.size() + upload.size();
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_UPLOAD, 1L), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_READFUNCTION, telk_test::feed), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_READDATA, &source), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_INFILESIZE_LARGE, telk_off_t(upload.size())), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_MAX_SEND_SPEED_LARGE, telk_off_t(1000)), TELKE_OK);
    add();
    int rc = -1;
    for (int i = 0; i < 100 && rc < 0; ++i) {
        rc = finish(1);
        advance_ms(1000);
    }
    EXPECT_EQ(rc, TELKE_OK) << errbuf;
    EXPECT_EQ(g_peer.sent, g_peer.request + upload);
    size_t before = 0;
    for (size_t i = 0; i < g_peer.offered.size(); ++i) {
        size_t limit = 1000 + (before < g_peer.request.size() ? g_peer.request.size() - before : 0);
        EXPECT_LE(g_peer.offered[i] - before, limit) << "send " << i;
        before = g_peer.offered[i]; // the peer takes every byte offered
    }
    EXPECT_GE(g_peer.offered.size(), 5u);
    ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
}

// Pausing from a callback holds that direction of the request: nothing more is delivered or sent
// while it holds, and after telk_easy_pause lets it go the transfer ends with every byte in order.
TEST_F(XferStep, PausedDirectionHoldsUntilUnpaused)
{
    struct Pausing {
        int pauses = 1;  // the first call of each callback pauses
        std::string got; // what the write callback took
        telk_test::Source source{"abcdef", 0};
    } p;
    telk_write_callback on_write = [](char* data, size_t size, size_t n, void* userp) -> size_t {
        auto* q = static_cast<Pausing*>(userp);
        if (q->pauses > 0) {
            --q->pauses;
            return TELK_WRITEFUNC_PAUSE;
        }
        q->got.append(data, size * n);
        return size * n;
    };
    telk_read_callback on_read = [](char* buf, size_t size, size_t n, void* userp) -> size_t {
        auto* q = static_cast<Pausing*>(userp);
        if (q->pauses > 0) {
            --q->pauses;
            return TELK_READFUNC_PAUSE;
        }
        return telk_test::feed(buf, size, n, &q->source);
    };
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "send" : "receive");
        SetUp();
        p = Pausing{};
        g_peer.data = "0123456789";
        g_peer.size = 10;
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_WRITEFUNCTION, on_write), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_WRITEDATA, &p), TELKE_OK);
        if (upload) {
            g_peer.directions = telk::KEEP_RECV | telk::KEEP_SEND;
            g_peer.request = "REQUEST\r\n\r\n";
            g_peer.answer_after = g_peer.request.size() + p.source.data.size();
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_UPLOAD, 1L), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_READFUNCTION, on_read), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_READDATA, &p), TELKE_OK);
            ASSERT_EQ(telk_easy_setopt(easy.handle, TELKOPT_INFILESIZE_LARGE, telk_off_t(6)), TELKE_OK);
        }
        add();
        EXPECT_EQ(perform(), 1);
        size_t asks = g_peer.asks.size();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(perform(), 1) << "a paused transfer does not end";
        if (!upload) {
            EXPECT_EQ(g_peer.asks.size(), asks) << "nothing is received while receiving is paused";
        }
        EXPECT_EQ(p.got, "");
        EXPECT_TRUE(easy.t()->req.keepon & (upload ? telk::KEEP_SEND_PAUSE : telk::KEEP_RECV_PAUSE));
        if (upload) {
            EXPECT_EQ(g_peer.sent, g_peer.request) << "only the request head went out";
        }
        ASSERT_EQ(telk_easy_pause(easy.handle, TELKPAUSE_CONT), TELKE_OK);
        EXPECT_EQ(finish(), TELKE_OK) << errbuf;
        EXPECT_EQ(p.got, "0123456789");
        if (upload) {
            EXPECT_EQ(g_peer.sent, g_peer.request + "abcdef");
        }
        ASSERT_EQ(telk_multi_remove_handle(multi.handle, easy.handle), TELKM_OK);
    }
}

} // namespace
