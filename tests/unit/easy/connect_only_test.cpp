// telk_easy_send and telk_easy_recv over the connection a TELKOPT_CONNECT_ONLY transfer left open, to
// a loopback echo server the test runs on a thread of its own.
#include "support/loopback_server.h"
#include "support/multi_drive.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <thread>
#include <unistd.h>

namespace {

// Echoes what each connection sends until the peer closes, on a loopback server of its own.
class EchoServer {
public:
    EchoServer() : server_([this](telk_test::LoopbackServer& s, int fd, int) { echo(s, fd); }) {}
    int port() const { return server_.port(); }
    std::string url() const { return server_.url(); }
    // Waits until the server has echoed n bytes in total (loopback data is queued for the client by
    // the time the server's send returns). False when it did not within the bound.
    bool wait_echoed(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return echoed_ >= n; });
    }

private:
    void echo(telk_test::LoopbackServer& s, int fd)
    {
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 20);
            if (r == 0 && !s.stopping())
                continue;
            if (r <= 0)
                break;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0 || !telk_test::LoopbackServer::send_all(fd, std::string(buf, size_t(n))))
                break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                echoed_ += size_t(n);
            }
            cv_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t echoed_ = 0;
    // Last, so that it stops (and no longer calls echo) before the members above go.
    telk_test::LoopbackServer server_;
};

// A handle set up for a connect-only transfer to url, with errbuf as its error buffer.
TELK* connect_only_easy(std::string const& url, char* errbuf)
{
    TELK* easy = telk_easy_init();
    if (easy && (telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf) != TELKE_OK ||
                 telk_easy_setopt(easy, TELKOPT_URL, url.c_str()) != TELKE_OK ||
                 telk_easy_setopt(easy, TELKOPT_CONNECT_ONLY, 1L) != TELKE_OK)) {
        telk_easy_cleanup(easy);
        return nullptr;
    }
    return easy;
}

TEST(ConnectOnly, SendAndReceiveThroughTheKeptConnection)
{
    EchoServer server;
    ASSERT_NE(server.port(), 0);
    char errbuf[TELK_ERROR_SIZE] = {};
    TELK* easy = connect_only_easy(server.url(), errbuf);
    ASSERT_NE(easy, nullptr);
    ASSERT_EQ(telk_easy_perform(easy), TELKE_OK) << errbuf;

    size_t sent = 0;
    ASSERT_EQ(telk_easy_send(easy, "ping", 4, &sent), TELKE_OK) << errbuf;
    EXPECT_EQ(sent, 4u);
    ASSERT_TRUE(server.wait_echoed(4));
    char buf[16];
    size_t n = 0;
    ASSERT_EQ(telk_easy_recv(easy, buf, sizeof(buf), &n), TELKE_OK) << errbuf;
    EXPECT_EQ(std::string(buf, n), "ping");
    // Nothing more has come: not ready.
    EXPECT_EQ(telk_easy_recv(easy, buf, sizeof(buf), &n), TELKE_AGAIN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(telk_easy_upkeep(easy), TELKE_OK);
    telk_easy_cleanup(easy);
}

// An echo server and, ready for it, a connect-only handle and a multi handle.
class ConnectOnlyEcho : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(server.port(), 0);
        easy = connect_only_easy(server.url(), errbuf);
        ASSERT_NE(easy, nullptr);
        multi = telk_multi_init();
        ASSERT_NE(multi, nullptr);
    }
    void TearDown() override
    {
        telk_easy_cleanup(easy); // takes it off the multi handle too
        if (multi) {
            EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
        }
    }
    EchoServer server;
    char errbuf[TELK_ERROR_SIZE] = {};
    TELK* easy = nullptr;
    TELKM* multi = nullptr;
};

// Through the blocking perform and through an application's multi loop: the connect-only transfer
// ends as soon as the connection is up, and its socket serves raw I/O afterwards.
class ConnectOnlyDriven : public ConnectOnlyEcho, public ::testing::WithParamInterface<telk_test::Driver> {};

INSTANTIATE_TEST_SUITE_P(Drivers, ConnectOnlyDriven,
                         ::testing::Values(telk_test::Driver::Easy, telk_test::Driver::Multi),
                         telk_test::driver_name);

TEST_P(ConnectOnlyDriven, ExchangesDataBothWays)
{
    // Had the transfer nothing to wait for once connected, the multi loop's polls (one minute
    // each) would sleep until this fires and the transfer would end with 28.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 20000L), TELKE_OK);
    // The connection stays usable while the handle is in the multi handle that made it.
    bool multi_driven = GetParam() == telk_test::Driver::Multi;
    if (multi_driven) {
        ASSERT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
    }
    TELKcode rc = multi_driven ? telk_test::run_added(multi, easy, 60000) : telk_easy_perform(easy);
    ASSERT_EQ(rc, TELKE_OK) << errbuf;

    telk_socket_t sock = TELK_SOCKET_BAD;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_ACTIVESOCKET, &sock), TELKE_OK);
    ASSERT_NE(sock, TELK_SOCKET_BAD);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), server.port());
    long last = -1;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_LASTSOCKET, &last), TELKE_OK);
    EXPECT_EQ(last, long(sock));

    char buf[64];
    size_t n = 99;
    // Nothing has been sent, so nothing can have come back.
    EXPECT_EQ(telk_easy_recv(easy, buf, sizeof(buf), &n), TELKE_AGAIN);
    EXPECT_EQ(n, 0u);
    std::string const messages[] = {"first", std::string(40, 'x')};
    size_t total = 0;
    for (std::string const& m : messages) {
        size_t sent = 0;
        ASSERT_EQ(telk_easy_send(easy, m.data(), m.size(), &sent), TELKE_OK) << errbuf;
        ASSERT_EQ(sent, m.size());
        total += sent;
        ASSERT_TRUE(server.wait_echoed(total));
        std::string back;
        while (back.size() < m.size()) {
            ASSERT_EQ(telk_easy_recv(easy, buf, sizeof(buf), &n), TELKE_OK) << errbuf;
            back.append(buf, n);
        }
        EXPECT_EQ(back, m);
    }
    EXPECT_EQ(telk_easy_upkeep(easy), TELKE_OK);
    if (multi_driven) {
        EXPECT_EQ(telk_multi_remove_handle(multi, easy), TELKM_OK);
        // Taken off its multi handle, the handle no longer has the connection.
        EXPECT_EQ(telk_easy_send(easy, "late", 4, &n), TELKE_UNSUPPORTED_PROTOCOL);
        EXPECT_STREQ(errbuf, "Failed to get recent socket");
    }
}

TEST(ConnectOnly, PeerThatClosesReadsAsEndThenRefusesSends)
{
    telk_test::LoopbackServer server([](telk_test::LoopbackServer&, int fd, int) {
        (void)telk_test::LoopbackServer::send_all(fd, "bye");
        shutdown(fd, SHUT_RDWR);
    });
    ASSERT_NE(server.port(), 0);
    char errbuf[TELK_ERROR_SIZE] = {};
    TELK* easy = connect_only_easy(server.url(), errbuf);
    ASSERT_NE(easy, nullptr);
    ASSERT_EQ(telk_easy_perform(easy), TELKE_OK) << errbuf;
    telk_socket_t sock = TELK_SOCKET_BAD;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_ACTIVESOCKET, &sock), TELKE_OK);
    ASSERT_NE(sock, TELK_SOCKET_BAD);

    // What came before the close, then the end of the stream: success with no bytes.
    std::string got;
    char buf[16];
    size_t n = 0;
    TELKcode rc = TELKE_OK;
    for (int i = 0; i < 1000; ++i) {
        pollfd p{sock, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        rc = telk_easy_recv(easy, buf, sizeof(buf), &n);
        if (rc != TELKE_OK || n == 0)
            break;
        got.append(buf, n);
    }
    EXPECT_EQ(rc, TELKE_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(got, "bye");
    // Sending to the closed peer fails (the reset arrives with the first send), and does not end
    // the process with SIGPIPE.
    rc = TELKE_OK;
    for (int i = 0; i < 1000 && rc == TELKE_OK; ++i) {
        rc = telk_easy_send(easy, "x", 1, &n);
        if (rc == TELKE_OK) {
            pollfd p{sock, POLLIN, 0};
            (void)poll(&p, 1, 10);
        }
    }
    EXPECT_EQ(rc, TELKE_SEND_ERROR);
    telk_easy_cleanup(easy);
}

// What raw I/O on a connect-only handle gives from inside a callback of its multi handle.
struct Reentry {
    TELK* connect_only = nullptr;
    TELKcode recv = TELKE_OK, send = TELKE_OK, upkeep = TELKE_OK;
    int calls = 0;
};

size_t reenter(char*, size_t size, size_t n, void* userp)
{
    auto* r = static_cast<Reentry*>(userp);
    char buf[8];
    size_t got = 0;
    r->recv = telk_easy_recv(r->connect_only, buf, sizeof(buf), &got);
    r->send = telk_easy_send(r->connect_only, "x", 1, &got);
    r->upkeep = telk_easy_upkeep(r->connect_only);
    ++r->calls;
    return size * n;
}

TEST_F(ConnectOnlyEcho, RawIoFromInsideACallbackIsRefused)
{
    ASSERT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
    ASSERT_EQ(telk_test::run_added(multi, easy), TELKE_OK) << errbuf;

    // A second transfer in the same multi handle: its write callback tries the first's connection.
    char tmpl[] = "/tmp/telk-reentry-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    Reentry r;
    r.connect_only = easy;
    TELK* other = telk_easy_init();
    ASSERT_NE(other, nullptr);
    std::string url = std::string("file://") + tmpl;
    ASSERT_EQ(telk_easy_setopt(other, TELKOPT_URL, url.c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(other, TELKOPT_WRITEFUNCTION, reenter), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(other, TELKOPT_WRITEDATA, &r), TELKE_OK);
    EXPECT_EQ(telk_test::drive_one(multi, other), TELKE_OK);
    unlink(tmpl);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.recv, TELKE_RECURSIVE_API_CALL);
    EXPECT_EQ(r.send, TELKE_RECURSIVE_API_CALL);
    EXPECT_EQ(r.upkeep, TELKE_RECURSIVE_API_CALL);
    // Outside the callback the connection serves again.
    size_t sent = 0;
    EXPECT_EQ(telk_easy_send(easy, "ok", 2, &sent), TELKE_OK) << errbuf;
    EXPECT_EQ(sent, 2u);
    telk_easy_cleanup(other);
}

TEST(ConnectOnly, IsRequiredForRawIo)
{
    TELK* easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    char errbuf[TELK_ERROR_SIZE] = {};
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    char buf[8];
    size_t n = 99;
    EXPECT_EQ(telk_easy_recv(easy, buf, sizeof(buf), &n), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(errbuf, "CONNECT_ONLY is required");
    EXPECT_EQ(telk_easy_send(easy, "x", 1, &n), TELKE_UNSUPPORTED_PROTOCOL);
    telk_easy_cleanup(easy);
    // Connect-only without any finished transfer has no socket to use.
    easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    errbuf[0] = 0;
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_CONNECT_ONLY, 1L), TELKE_OK);
    EXPECT_EQ(telk_easy_recv(easy, buf, sizeof(buf), &n), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(errbuf, "Failed to get recent socket");
    EXPECT_EQ(telk_easy_recv(nullptr, buf, sizeof(buf), &n), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_easy_upkeep(nullptr), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(telk_easy_upkeep(easy), TELKE_OK);
    telk_easy_cleanup(easy);
}

} // namespace
