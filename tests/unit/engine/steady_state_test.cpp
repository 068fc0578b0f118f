// What a transfer costs once it runs: body bytes reach the write callback in full pieces straight
// from the receive buffer, and neither the reads of a large body nor the requests on a kept-alive
// connection allocate anything that grows with their number. Against a small HTTP/1.1 server on
// loopback, counted with the test programs' allocation hooks.
#include "support/alloc_hooks.h"
#include "support/loopback_listener.h"

#include <gtest/gtest.h>
#include <telk/telk.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Serves "GET /N" with N bytes of body on kept-alive connections, one connection at a time, and
// counts the connections it accepted.
class SizedBodyServer {
public:
    SizedBodyServer()
    {
        listener_ = telk_test::listen_loopback(4, &port_);
        if (listener_ < 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~SizedBodyServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    SizedBodyServer(SizedBodyServer const&) = delete;
    SizedBodyServer& operator=(SizedBodyServer const&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_; }
    std::string url(size_t size) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(size);
    }

private:
    // Waits for fd to be readable in short slices, so that the destructor's stop is seen.
    bool wait_readable(int fd)
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int n = poll(&p, 1, 50);
            if (n < 0)
                return false;
            if (n > 0)
                return true;
        }
        return false;
    }
    void run()
    {
        while (wait_readable(listener_)) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            ++accepted_;
            serve(fd);
            close(fd);
        }
    }
    void serve(int fd)
    {
        std::string in;
        char buf[4096];
        while (wait_readable(fd)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
            size_t end;
            while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                size_t size = std::strtoul(in.c_str() + in.find('/') + 1, nullptr, 10);
                in.erase(0, end + 4);
                std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
                out.append(size, 'x');
                for (size_t sent = 0; sent < out.size();) {
                    ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    sent += size_t(w);
                }
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct BodyStats {
    size_t bytes = 0;
    size_t calls = 0;
    size_t largest = 0;
};

size_t count_body(char*, size_t size, size_t n, void* userp)
{
    auto* s = static_cast<BodyStats*>(userp);
    s->bytes += size * n;
    s->calls += 1;
    if (size * n > s->largest)
        s->largest = size * n;
    return size * n;
}

class SteadyState : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(server.port(), 0);
        easy = telk_easy_init();
        ASSERT_NE(easy, nullptr);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, count_body), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &stats), TELKE_OK);
    }
    void TearDown() override { telk_easy_cleanup(easy); }

    // Runs one GET of size body bytes; returns the allocations it made.
    uint64_t get(size_t size)
    {
        stats = BodyStats{};
        std::string u = server.url(size);
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_URL, u.c_str()), TELKE_OK);
        uint64_t before = telk_test::allocations();
        EXPECT_EQ(telk_easy_perform(easy), TELKE_OK);
        uint64_t used = telk_test::allocations() - before;
        EXPECT_EQ(stats.bytes, size);
        return used;
    }

    SizedBodyServer server;
    TELK* easy = nullptr;
    BodyStats stats;
};

TEST_F(SteadyState, LargeBodyComesInFullPiecesAndItsReadsAllocateNothing)
{
    get(16); // connects
    uint64_t small = get(16);
    uint64_t large = get(size_t(8) << 20); // some 500 reads of the 16 KiB receive buffer
    EXPECT_EQ(large, small) << "allocations that grow with the number of reads";
    // The write callback gets whole pieces of 16 KiB, not bytes split further on their way.
    EXPECT_EQ(stats.largest, 16384u);
    EXPECT_LE(stats.calls, stats.bytes / 4096);
    // A larger receive buffer still hands the callback 16 KiB at most per call.
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_BUFFERSIZE, 1L << 20), TELKE_OK);
    get(size_t(8) << 20);
    EXPECT_EQ(stats.largest, 16384u);
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SteadyState, RequestsOnAKeptAliveConnectionAllocateTheSameEachTime)
{
    get(1024); // connects
    uint64_t first = get(1024);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(get(1024), first) << "request " << i + 2 << " on the connection";
    long connects = -1;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_NUM_CONNECTS, &connects), TELKE_OK);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(server.accepted(), 1);
}

} // namespace
