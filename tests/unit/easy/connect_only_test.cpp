// telk_easy_send and telk_easy_recv over the connection a TELKOPT_CONNECT_ONLY transfer left open, to
// a loopback echo server the test runs on a thread of its own.
#include <gtest/gtest.h>
#include <telk/telk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Accepts one connection and echoes what it receives until the peer closes.
class EchoServer {
public:
    EchoServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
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

private:
    void run()
    {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        char buf[1024];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            if (send(fd, buf, size_t(n), MSG_NOSIGNAL) != n)
                break;
        close(fd);
    }
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Waits (bounded) until a receive returns data or the peer closes.
TELKcode recv_some(TELK* easy, std::string* out)
{
    char buf[256];
    for (int tries = 0; tries < 100; ++tries) {
        size_t n = 0;
        TELKcode rc = telk_easy_recv(easy, buf, sizeof(buf), &n);
        if (rc == TELKE_OK) {
            out->append(buf, n);
            return rc;
        }
        if (rc != TELKE_AGAIN)
            return rc;
        telk_socket_t sock = TELK_SOCKET_BAD;
        if (telk_easy_getinfo(easy, TELKINFO_ACTIVESOCKET, &sock) != TELKE_OK || sock == TELK_SOCKET_BAD)
            return TELKE_RECV_ERROR;
        pollfd p{sock, POLLIN, 0};
        (void)poll(&p, 1, 100);
    }
    return TELKE_AGAIN;
}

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
    std::string got;
    while (got.size() < 4)
        ASSERT_EQ(recv_some(easy, &got), TELKE_OK);
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(telk_easy_upkeep(easy), TELKE_OK);
    telk_easy_cleanup(easy); // closes the connection, which ends the server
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
