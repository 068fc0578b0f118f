// ws and wss against the websockets package's echo server (directly and behind nginx's TLS) and a
// scripted server (ws_peer.py), in callback mode and with CONNECT_ONLY 2.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <telk/telk.h>
#include <vector>

namespace {

using telk_test::read_file;

struct Message {
    int flags;
    std::string data;
};

class Ws : public ::testing::Test {
protected:
    void SetUp() override
    {
        char const* d = std::getenv("TELK_TEST_WS_DIR");
        if (!d)
            GTEST_SKIP() << "WebSocket peers not started (TELK_TEST_WS_DIR)";
        dir_ = d;
        std::istringstream ports(read_file(dir_ + "/ports"));
        ports >> echo_ >> scripted_;
        if (!echo_ || !telk_test::reachable(echo_) || !telk_test::reachable(scripted_))
            GTEST_SKIP() << "WebSocket peers not reachable";
        tls_ = telk_test::fixture_port("TELK_TEST_WS_DIR");
        fresh_handle();
        ASSERT_NE(h_, nullptr);
    }
    void fresh_handle()
    {
        if (h_)
            telk_easy_cleanup(h_);
        h_ = telk_easy_init();
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h_, TELKOPT_CAINFO, (dir_ + "/certs/ca.pem").c_str());
        if (std::getenv("TELK_TEST_VERBOSE")) {
            telk_global_trace("ws");
            telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
        }
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
    }
    std::string url(int port, char const* path) const
    {
        return "ws://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string wss(char const* path) const { return "wss://localhost:" + std::to_string(tls_) + path; }

    // Callback mode: every delivered piece with the frame flags telk_ws_meta gives.
    static size_t on_data(char* data, size_t size, size_t n, void* userp)
    {
        auto* self = static_cast<Ws*>(userp);
        telk_ws_frame const* m = telk_ws_meta(self->h_);
        if (!m)
            return 0;
        // Pieces of one frame join; a new frame starts a new message entry.
        if (m->offset == 0 || self->got_.empty())
            self->got_.push_back({m->flags, ""});
        self->got_.back().data.append(data, size * n);
        return size * n;
    }
    TELKcode perform(std::string const& u)
    {
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, on_data);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, this);
        return telk_easy_perform(h_);
    }

    // CONNECT_ONLY 2: the upgrade, then frames through telk_ws_send and telk_ws_recv.
    TELKcode open(std::string const& u)
    {
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        telk_easy_setopt(h_, TELKOPT_CONNECT_ONLY, 2L);
        return telk_easy_perform(h_);
    }
    void wait_socket(short events)
    {
        telk_socket_t s = TELK_SOCKET_BAD;
        ASSERT_EQ(telk_easy_getinfo(h_, TELKINFO_ACTIVESOCKET, &s), TELKE_OK);
        pollfd p{s, events, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }
    TELKcode send(std::string const& data, unsigned flags)
    {
        size_t off = 0;
        for (;;) {
            size_t sent = 0;
            TELKcode rc = telk_ws_send(h_, data.data() + off, data.size() - off, &sent, 0, flags);
            if (rc == TELKE_AGAIN) {
                wait_socket(POLLOUT);
                continue;
            }
            if (rc != TELKE_OK)
                return rc;
            off += sent;
            if (off == data.size())
                return TELKE_OK;
        }
    }
    // One whole frame; *flags gets its TELKWS_* bits.
    TELKcode recv_frame(std::string* out, int* flags)
    {
        out->clear();
        char buf[16384];
        for (;;) {
            size_t n = 0;
            telk_ws_frame const* m = nullptr;
            TELKcode rc = telk_ws_recv(h_, buf, sizeof buf, &n, &m);
            if (rc == TELKE_AGAIN) {
                wait_socket(POLLIN);
                continue;
            }
            if (rc != TELKE_OK)
                return rc;
            EXPECT_EQ(m->offset, int64_t(out->size()));
            out->append(buf, n);
            *flags = m->flags;
            if (m->bytesleft == 0)
                return TELKE_OK;
        }
    }

    std::string dir_;
    int echo_ = 0;
    int scripted_ = 0;
    int tls_ = 0;
    TELK* h_ = nullptr;
    char errbuf_[TELK_ERROR_SIZE];
    std::vector<Message> got_;
};

// Messages of every kind go to the echo server and come back byte-exact, on ws and on wss.
TEST_F(Ws, ConnectOnlyEchoesEveryMessageKind)
{
    std::string binary;
    for (int i = 0; i < 1024 * 1024; ++i)
        binary.push_back(char((i * 7) ^ (i >> 8)));
    struct Case {
        std::string data;
        unsigned flags;
    } const cases[] = {
        {"hello", TELKWS_TEXT},  {std::string("\0\x01\xff binary", 10), TELKWS_BINARY},
        {"", TELKWS_TEXT},       {std::string(300, 'm'), TELKWS_TEXT}, // a 16-bit length
        {binary, TELKWS_BINARY},                                       // a 64-bit length, sent in parts
    };
    for (bool secure : {false, true}) {
        if (secure && !tls_)
            continue;
        SCOPED_TRACE(secure ? "wss" : "ws");
        if (secure)
            fresh_handle();
        ASSERT_EQ(open(secure ? wss("/ws") : url(echo_, "/")), TELKE_OK) << errbuf_;
        for (Case const& c : cases) {
            ASSERT_EQ(send(c.data, c.flags), TELKE_OK) << errbuf_;
            std::string back;
            int flags = 0;
            ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK) << errbuf_;
            EXPECT_EQ(flags, int(c.flags));
            EXPECT_TRUE(back == c.data) << "size " << back.size() << " vs " << c.data.size();
        }
        // A fragmented message: the server joins the fragments and echoes one message.
        ASSERT_EQ(send("frag", TELKWS_TEXT | TELKWS_CONT), TELKE_OK);
        ASSERT_EQ(send("men", TELKWS_CONT), TELKE_OK);
        ASSERT_EQ(send("ted", TELKWS_TEXT), TELKE_OK);
        std::string back;
        int flags = 0;
        ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK);
        EXPECT_EQ(back, "fragmented");
        // Close with a code and a reason: the server answers with the same code.
        ASSERT_EQ(send(std::string("\x03\xe8going away", 12), TELKWS_CLOSE), TELKE_OK);
        ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK);
        EXPECT_EQ(flags, TELKWS_CLOSE);
        EXPECT_EQ(back.substr(0, 2), std::string("\x03\xe8", 2));
    }
}

TEST_F(Ws, ConnectOnlyAnswersPingAndSeesTheServerClose)
{
    ASSERT_EQ(open(url(echo_, "/ping")), TELKE_OK) << errbuf_;
    std::string back;
    int flags = 0;
    ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK) << errbuf_;
    EXPECT_EQ(back, "pong received");

    fresh_handle();
    ASSERT_EQ(open(url(echo_, "/close-first")), TELKE_OK) << errbuf_;
    ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK) << errbuf_;
    EXPECT_EQ(flags, TELKWS_CLOSE);
    EXPECT_EQ(back, std::string("\x0f\xa1") + "bye");
    // Our answer completes the closing handshake, and the server ends the connection.
    ASSERT_EQ(send(back.substr(0, 2), TELKWS_CLOSE), TELKE_OK);
    TELKcode rc = TELKE_OK;
    for (int i = 0; i < 3 && rc == TELKE_OK; ++i)
        rc = recv_frame(&back, &flags);
    EXPECT_EQ(rc, TELKE_GOT_NOTHING);
}

// Each frame the client sends carries its own masking key.
TEST_F(Ws, EveryFrameHasAFreshMask)
{
    ASSERT_EQ(open(url(scripted_, "/masks")), TELKE_OK) << errbuf_;
    std::string back;
    int flags = 0;
    for (char const* m : {"one", "two", "three"}) {
        ASSERT_EQ(send(m, TELKWS_TEXT), TELKE_OK);
        ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK);
        EXPECT_EQ(back, m);
    }
    ASSERT_EQ(send("", TELKWS_CLOSE), TELKE_OK);
    ASSERT_EQ(recv_frame(&back, &flags), TELKE_OK);
    std::istringstream in(back);
    std::vector<std::string> masks{std::istream_iterator<std::string>(in), {}};
    ASSERT_EQ(masks.size(), 4u) << back;
    for (size_t i = 0; i < masks.size(); ++i)
        for (size_t j = i + 1; j < masks.size(); ++j)
            EXPECT_NE(masks[i], masks[j]);
    // Control frames cannot be fragmented, nor carry more than 125 bytes.
    size_t sent = 0;
    EXPECT_EQ(telk_ws_send(h_, "x", 1, &sent, 0, TELKWS_PING | TELKWS_CONT), TELKE_BAD_FUNCTION_ARGUMENT);
    std::string big(126, 'p');
    EXPECT_EQ(telk_ws_send(h_, big.data(), big.size(), &sent, 0, TELKWS_PING), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_ws_send(h_, "x", 1, &sent, 0, TELKWS_CONT), TELKE_SEND_ERROR); // nothing to continue
}

// Callback mode: every frame shape, PING answered (also inside a fragmented message) and not delivered.
TEST_F(Ws, CallbackModeDecodesEveryFrameShape)
{
    ASSERT_EQ(perform(url(scripted_, "/shapes")), TELKE_OK) << errbuf_;
    std::string binary;
    for (int i = 0; i < 300; ++i)
        for (int b = 0; b < 256; ++b)
            binary.push_back(char(b));
    ASSERT_EQ(got_.size(), 6u);
    EXPECT_EQ(got_[0].flags, TELKWS_TEXT);
    EXPECT_EQ(got_[0].data, std::string(300, 'a'));
    EXPECT_EQ(got_[1].flags, TELKWS_BINARY);
    EXPECT_TRUE(got_[1].data == binary) << got_[1].data.size();
    EXPECT_EQ(got_[2].flags, TELKWS_TEXT | TELKWS_CONT);
    EXPECT_EQ(got_[2].data, "frag");
    EXPECT_EQ(got_[3].flags, TELKWS_TEXT);
    EXPECT_EQ(got_[3].data, "ment");
    EXPECT_EQ(got_[4].data, "pong:between");
    EXPECT_EQ(got_[5].flags, TELKWS_CLOSE);
    EXPECT_EQ(got_[5].data, std::string("\x03\xe8") + "done");
}

TEST_F(Ws, SplitPingIsAnsweredWhole)
{
    ASSERT_EQ(perform(url(scripted_, "/split-ping")), TELKE_OK) << errbuf_;
    ASSERT_FALSE(got_.empty());
    EXPECT_EQ(got_[0].data, "ok");
}

TEST_F(Ws, RefusesWrongUpgradesAndBadFrames)
{
    struct Case {
        char const* path;
        TELKcode want;
        char const* message;
    } const cases[] = {
        {"/status-200", TELKE_HTTP_RETURNED_ERROR, "Refused WebSockets upgrade: 200"},
        {"/bad-accept", TELKE_HTTP_RETURNED_ERROR, "Sec-WebSocket-Accept"},
        {"/no-upgrade", TELKE_HTTP_RETURNED_ERROR, "Upgrade: websocket"},
        {"/top-bit", TELKE_RECV_ERROR, "longer than 64 signed"},
        {"/big-ping", TELKE_RECV_ERROR, "control frame"},
        {"/masked", TELKE_RECV_ERROR, "masked input frame"},
        {"/frag-ping", TELKE_RECV_ERROR, "fragmented control frame"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        got_.clear();
        EXPECT_EQ(perform(url(scripted_, c.path)), c.want);
        EXPECT_NE(strstr(errbuf_, c.message), nullptr) << errbuf_;
    }
    // The same check before a connect-only handle gets its connection.
    fresh_handle();
    EXPECT_EQ(open(url(scripted_, "/bad-accept")), TELKE_HTTP_RETURNED_ERROR);
    // A key the application sets is the one the answer is checked against.
    for (char const* key : {"dGhlIHNhbXBsZSBub25jZQ==", "short"}) {
        SCOPED_TRACE(key);
        fresh_handle();
        std::string line = std::string("Sec-WebSocket-Key: ") + key;
        telk_slist* headers = telk_slist_append(nullptr, line.c_str());
        telk_easy_setopt(h_, TELKOPT_HTTPHEADER, headers);
        // The scripted server answers any key correctly: one of the wrong size is refused here.
        EXPECT_EQ(open(url(scripted_, "/")), strlen(key) == 24 ? TELKE_OK : TELKE_HTTP_RETURNED_ERROR)
            << errbuf_;
        telk_easy_cleanup(h_);
        h_ = nullptr;
        telk_slist_free_all(headers);
    }
}

} // namespace

namespace {

// Waits for the handle's socket; false when it does not become ready.
bool ready(TELK* h, short events)
{
    telk_socket_t s = TELK_SOCKET_BAD;
    if (telk_easy_getinfo(h, TELKINFO_ACTIVESOCKET, &s) != TELKE_OK || s == TELK_SOCKET_BAD)
        return false;
    pollfd p{s, events, 0};
    return poll(&p, 1, 5000) == 1;
}

// One connect-only session: the upgrade, a message echoed, a close answered.
bool echo_session(std::string const& u)
{
    TELK* h = telk_easy_init();
    if (!h)
        return false;
    bool ok = telk_easy_setopt(h, TELKOPT_URL, u.c_str()) == TELKE_OK &&
              telk_easy_setopt(h, TELKOPT_CONNECT_ONLY, 2L) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
    for (unsigned flags : {unsigned(TELKWS_BINARY), unsigned(TELKWS_CLOSE)}) {
        size_t sent = 0;
        TELKcode rc = TELKE_AGAIN;
        while (ok && rc == TELKE_AGAIN) {
            rc = telk_ws_send(h, "\x03\xe8", 2, &sent, 0, flags);
            ok = rc == TELKE_OK || (rc == TELKE_AGAIN && ready(h, POLLOUT));
        }
        char buf[16];
        size_t n = 0;
        telk_ws_frame const* m = nullptr;
        rc = TELKE_AGAIN;
        while (ok && rc == TELKE_AGAIN) {
            rc = telk_ws_recv(h, buf, sizeof buf, &n, &m);
            ok = rc == TELKE_OK || (rc == TELKE_AGAIN && ready(h, POLLIN));
        }
        ok = ok && n == 2 && m->flags == int(flags) && !memcmp(buf, "\x03\xe8", 2);
    }
    telk_easy_cleanup(h);
    return ok;
}

} // namespace

// Every allocation of a WebSocket session may fail: each failure is an error, nothing leaks.
TEST_F(Ws, AllocationFailuresInASession)
{
    std::string u = url(echo_, "/");
    uint64_t allocations = telk_test::sweep_allocation_failures([&] { return echo_session(u); });
    EXPECT_GT(allocations, 20u);
}
