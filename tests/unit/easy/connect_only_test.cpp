// telk_easy_send and telk_easy_recv over the connection a TELKOPT_CONNECT_ONLY transfer left open, to
// a loopback echo server the test runs on a thread of its own.
#include "support/loopback_listener.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Accepts one connection and echoes what it receives until the peer closes.
class EchoServer {
public:
    EchoServer()
    {
        listener_ = telk_test::listen_loopback(1, &port_);
        if (listener_ < 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    int port() const { return port_; }
    // Waits until the server has echoed n bytes in total (loopback data is queued for the client by
    // the time the server's send returns). False when it did not within the bound.
    bool wait_echoed(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return echoed_ >= n; });
    }

private:
    void run()
    {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        // Ends when the peer closes, or after a quiet spell, so that a client that keeps the
        // connection open cannot hold the test.
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0 || send(fd, buf, size_t(n), MSG_NOSIGNAL) != n)
                break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                echoed_ += size_t(n);
            }
            cv_.notify_all();
        }
        close(fd);
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t echoed_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(ConnectOnly, SendAndReceiveThroughTheKeptConnection)
{
    EchoServer server;
    ASSERT_NE(server.port(), 0);
    TELK* easy = telk_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url.c_str()), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_CONNECT_ONLY, 1L), TELKE_OK);
    char errbuf[TELK_ERROR_SIZE] = {};
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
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
