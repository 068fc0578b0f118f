// What a transfer costs once it runs: body bytes reach the write callback in full pieces straight
// from the receive buffer, and neither the reads of a large body nor the requests on a kept-alive
// connection allocate anything that grows with their number. Against a small HTTP/1.1 server on
// loopback, counted with the test programs' allocation hooks.
#include "support/alloc_hooks.h"
#include "support/loopback_listener.h"
#include "support/multi_drive.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Serves "GET /N" with N bytes of body on kept-alive connections, each on a thread of its own, and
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
    bool wait_readable(int fd) const { return telk_test::wait_readable(fd, stop_); }
    void run()
    {
        while (wait_readable(listener_)) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                break;
            ++accepted_;
            connections_.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
        for (std::thread& c : connections_)
            c.join();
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
                if (!telk_test::send_all(fd, out))
                    return;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> connections_; // one per accepted connection, used by the accepting thread only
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
    get(16); // the first request on the kept connection leaves its candidate's storage for the next
    // Both requests change the URL from the one before, so each parses its URL anew.
    uint64_t small = get(17);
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
    get(1024); // the first request on the kept connection leaves its candidate's storage for the next
    uint64_t first = get(1024);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(get(1024), first) << "request " << i + 2 << " on the connection";
    long connects = -1;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_NUM_CONNECTS, &connects), TELKE_OK);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SteadyState, RequestsRepeatingTheirUrlDoNotParseItAgain)
{
    get(1024); // connects
    get(1024); // the first request on the kept connection leaves its candidate's storage for the next
    uint64_t repeated = get(1024);
    uint64_t changed = get(1025);
    EXPECT_LT(repeated, changed) << "a request with the URL of the one before parses it again";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get(1025), repeated) << "request " << i + 1 << " repeating the changed URL";
    // The URL went on the wire and is reported as it was given, each time.
    char* effective = nullptr;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_EFFECTIVE_URL, &effective), TELKE_OK);
    EXPECT_EQ(std::string(effective), server.url(1025));
    // A URL the parser normalises is reported normalised on every request, the repeated ones too.
    std::string dotted = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/x/../64";
    for (int i = 0; i < 2; ++i) {
        stats = BodyStats{};
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, dotted.c_str()), TELKE_OK);
        ASSERT_EQ(telk_easy_perform(easy), TELKE_OK);
        EXPECT_EQ(stats.bytes, 64u);
        ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_EFFECTIVE_URL, &effective), TELKE_OK);
        EXPECT_EQ(std::string(effective), server.url(64)) << "request " << i + 1;
    }
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SteadyState, RequestsAlternatingBetweenTwoHostNamesEachReuseTheirOwnConnection)
{
    // Two names of different lengths for the same server are two destinations: the candidate made
    // for each request gives way to the pooled connection of its own name every time.
    std::string port = std::to_string(server.port());
    std::string const urls[] = {"http://127.0.0.1:" + port + "/100", "http://localhost.:" + port + "/200",
                                "http://127.0.0.1:" + port + "/300"};
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 3; ++i) {
            stats = BodyStats{};
            ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, urls[i].c_str()), TELKE_OK);
            ASSERT_EQ(telk_easy_perform(easy), TELKE_OK);
            EXPECT_EQ(stats.bytes, 100 * (i + 1));
            long connects = -1;
            ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_NUM_CONNECTS, &connects), TELKE_OK);
            EXPECT_EQ(connects, round == 0 && i < 2 ? 1 : 0) << "round " << round << ", URL " << urls[i];
            char* effective = nullptr;
            ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_EFFECTIVE_URL, &effective), TELKE_OK);
            EXPECT_EQ(std::string(effective), urls[i]);
        }
    }
    EXPECT_EQ(server.accepted(), 2);
}

// Drives transfers through telk_multi_socket_action with poll(), as an application's event loop does.
class SocketLoop {
public:
    SocketLoop()
    {
        multi = telk_multi_init();
        telk_test::attach_event_loop(multi, loop);
    }
    ~SocketLoop() { telk_multi_cleanup(multi); }
    SocketLoop(SocketLoop const&) = delete;
    SocketLoop& operator=(SocketLoop const&) = delete;

    // Runs easy to its end; returns its result.
    TELKcode run(TELK* easy)
    {
        EXPECT_EQ(telk_multi_add_handle(multi, easy), TELKM_OK);
        int running = 0;
        EXPECT_EQ(telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
        TELKcode result = TELKE_AGAIN;
        for (int spins = 0; spins < 100000; ++spins) {
            int queued = 0;
            while (TELKMsg* msg = telk_multi_info_read(multi, &queued)) {
                if (msg->msg == TELKMSG_DONE && msg->easy_handle == easy)
                    result = msg->result;
            }
            if (result != TELKE_AGAIN)
                break;
            std::vector<pollfd> fds = loop.poll_set();
            int n = poll(fds.data(), fds.size(), loop.timeout_ms < 0 ? 1000 : int(loop.timeout_ms));
            if (n <= 0) {
                EXPECT_EQ(telk_multi_socket_action(multi, TELK_SOCKET_TIMEOUT, 0, &running), TELKM_OK);
                continue;
            }
            for (pollfd const& p : fds) {
                if (p.revents) {
                    EXPECT_EQ(telk_multi_socket_action(multi, p.fd, 0, &running), TELKM_OK);
                }
            }
        }
        EXPECT_EQ(telk_multi_remove_handle(multi, easy), TELKM_OK);
        return result;
    }

    TELKM* multi = nullptr;

private:
    telk_test::EventLoop loop;
};

TEST_F(SteadyState, RequestsDrivenBySocketActionAllocateNoMoreThanBlockingOnes)
{
    // The blocking perform keeps no socket bookkeeping: what a request costs there is the bar.
    get(1024); // the perform's own multi handle connects
    uint64_t blocking = get(1024);

    SocketLoop loop;
    std::string u = server.url(1024);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, u.c_str()), TELKE_OK);
    // The loop's own bookkeeping (a std::map) does not go through the library's hooks, so the counts
    // are the library's alone.
    auto request = [&] {
        stats = BodyStats{};
        uint64_t before = telk_test::allocations();
        EXPECT_EQ(loop.run(easy), TELKE_OK);
        EXPECT_EQ(stats.bytes, 1024u);
        return telk_test::allocations() - before;
    };
    request(); // connects
    // Each request on the kept connection announces its socket and then removes it again. The socket
    // entry, its user tables and the pollset record come back from the multi handle's spares; at most
    // the socket hash element is made anew.
    for (int i = 0; i < 6; ++i) {
        uint64_t used = request();
        EXPECT_LE(used, blocking + 1)
            << "request " << i + 2 << ": socket interface " << used << ", blocking " << blocking;
    }
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(SteadyState, TransfersOfOneMultiHandleTakeTurnsReusingTheirConnections)
{
    // The candidate one transfer leaves behind is taken by the next transfer of the handle, whose host
    // name is of another length.
    SocketLoop loop;
    std::string port = std::to_string(server.port());
    std::string const urls[] = {"http://127.0.0.1:" + port + "/300", "http://localhost.:" + port + "/70"};
    TELK* easies[2] = {telk_easy_init(), telk_easy_init()};
    BodyStats seen[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(easies[i], nullptr);
        ASSERT_EQ(telk_easy_setopt(easies[i], TELKOPT_URL, urls[i].c_str()), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easies[i], TELKOPT_WRITEFUNCTION, count_body), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easies[i], TELKOPT_WRITEDATA, &seen[i]), TELKE_OK);
    }
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 2; ++i) {
            seen[i] = BodyStats{};
            EXPECT_EQ(loop.run(easies[i]), TELKE_OK);
            EXPECT_EQ(seen[i].bytes, i == 0 ? 300u : 70u) << "round " << round;
            long connects = -1;
            ASSERT_EQ(telk_easy_getinfo(easies[i], TELKINFO_NUM_CONNECTS, &connects), TELKE_OK);
            EXPECT_EQ(connects, round == 0 ? 1 : 0) << "round " << round << ", URL " << urls[i];
        }
    }
    for (TELK* e : easies)
        telk_easy_cleanup(e);
    EXPECT_EQ(server.accepted(), 2);
}

void on_sigpipe(int) {}

// The SIGPIPE handler in force, as the write callback sees it.
size_t note_sigpipe(char*, size_t size, size_t n, void* userp)
{
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    *static_cast<void (**)(int)>(userp) = now.sa_handler;
    return size * n;
}

TEST_F(SteadyState, SigpipeIsIgnoredDuringAPerformAndPutBackAfterIt)
{
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
    void (*during)(int) = nullptr;
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, note_sigpipe), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &during), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, server.url(64).c_str()), TELKE_OK);
    struct Case {
        void (*before)(int);
        long nosignal;
        void (*want_during)(int);
    } const cases[] = {
        {on_sigpipe, 0, SIG_IGN},    {SIG_IGN, 0, SIG_IGN},    {SIG_DFL, 0, SIG_IGN},
        {on_sigpipe, 1, on_sigpipe}, {on_sigpipe, 0, SIG_IGN}, // again on the kept connection, after a
                                                               // perform that changed nothing
    };
    for (Case const& c : cases) {
        struct sigaction act {};
        act.sa_handler = c.before;
        ASSERT_EQ(sigaction(SIGPIPE, &act, nullptr), 0);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_NOSIGNAL, c.nosignal), TELKE_OK);
        during = nullptr;
        ASSERT_EQ(telk_easy_perform(easy), TELKE_OK);
        EXPECT_EQ(during, c.want_during) << "nosignal " << c.nosignal;
        struct sigaction after {};
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, c.before) << "nosignal " << c.nosignal;
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

} // namespace
