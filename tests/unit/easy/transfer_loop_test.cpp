// The transfer loop end to end against loopback peers that misbehave on purpose: transfers that
// stall, connects that never complete, and kept-alive connections that die under a reused request.
// Every case runs through telk_easy_perform, an application's multi poll loop and its event loop over
// the socket interface.
#include "support/loopback_server.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <telk/telk.h>
#include <thread>
#include <vector>

namespace {

using telk_test::collect;
using telk_test::Driver;
using telk_test::LoopbackServer;

std::string const kFirst = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
std::string const kSecond = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";

// Keeps the informational lines the library traces.
int keep_text(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_TEXT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

// Whether text is prefix, a decimal number (an elapsed time that varies) and then suffix.
bool with_number(char const* text, std::string const& prefix, std::string const& suffix)
{
    std::string t = text;
    if (t.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t digits = 0;
    while (prefix.size() + digits < t.size() &&
           std::isdigit(static_cast<unsigned char>(t[prefix.size() + digits])))
        ++digits;
    return digits > 0 && t.substr(prefix.size() + digits) == suffix;
}

// An endless upload source.
size_t fill(char* buf, size_t size, size_t n, void*)
{
    std::memset(buf, 'u', size * n);
    return size * n;
}

class TransferLoop : public ::testing::TestWithParam<Driver> {
protected:
    void SetUp() override
    {
        easy = telk_easy_init();
        ASSERT_NE(easy, nullptr);
        // One multi handle for all transfers of a case, so that its pool can keep connections.
        multi = telk_multi_init();
        ASSERT_NE(multi, nullptr);
        if (GetParam() == Driver::Socket)
            telk_test::attach_event_loop(multi, events);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_ERRORBUFFER, errbuf), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEFUNCTION, collect), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_WRITEDATA, &body), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_DEBUGFUNCTION, keep_text), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_DEBUGDATA, &trace), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_VERBOSE, 1L), TELKE_OK);
    }
    void TearDown() override
    {
        telk_easy_cleanup(easy);
        telk_slist_free_all(headers);
        if (multi) {
            EXPECT_EQ(telk_multi_cleanup(multi), TELKM_OK);
        }
    }

    TELKcode fetch(std::string const& url)
    {
        body.clear();
        errbuf[0] = 0;
        EXPECT_EQ(telk_easy_setopt(easy, TELKOPT_URL, url.c_str()), TELKE_OK);
        return run();
    }
    // The current transfer through the driver of the case, on the case's one multi handle.
    TELKcode run()
    {
        switch (GetParam()) {
        case Driver::Easy: return telk_easy_perform(easy);
        case Driver::Multi: return telk_test::drive_one(multi, easy);
        case Driver::Socket: return telk_test::drive_events(multi, events, easy);
        }
        return TELKE_FAILED_INIT;
    }
    // A PUT of a tebibyte from an endless source, with the body going out at once (no Expect).
    void endless_upload()
    {
        headers = telk_slist_append(nullptr, "Expect:");
        ASSERT_NE(headers, nullptr);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_HTTPHEADER, headers), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_UPLOAD, 1L), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_READFUNCTION, fill), TELKE_OK);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_INFILESIZE_LARGE, telk_off_t(1) << 40), TELKE_OK);
    }
    long info_long(TELKINFO what)
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(easy, what, &v), TELKE_OK);
        return v;
    }
    static size_t count(std::string const& hay, std::string const& needle)
    {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            ++n;
        return n;
    }

    TELK* easy = nullptr;
    TELKM* multi = nullptr;
    telk_test::EventLoop events;
    telk_slist* headers = nullptr;
    std::string body;
    std::string trace;
    char errbuf[TELK_ERROR_SIZE] = {};
};

INSTANTIATE_TEST_SUITE_P(Drivers, TransferLoop,
                         ::testing::Values(Driver::Easy, Driver::Multi, Driver::Socket),
                         telk_test::driver_name);

TEST_P(TransferLoop, StalledTransferTimesOut)
{
    struct Case {
        char const* answer;      // what the server sends before it goes quiet
        char const* message_end; // after "Operation timed out after <n>"
        char const* body;
    } const cases[] = {
        {"", " milliseconds with 0 bytes received", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         " milliseconds with 10 out of 100 bytes received", "0123456789"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message_end);
        LoopbackServer server([&](LoopbackServer& s, int fd, int) {
            if (s.read_head(fd) && LoopbackServer::send_all(fd, c.answer))
                s.hold(fd);
        });
        ASSERT_NE(server.port(), 0);
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 300L), TELKE_OK);
        EXPECT_EQ(fetch(server.url()), TELKE_OPERATION_TIMEDOUT);
        EXPECT_TRUE(with_number(errbuf, "Operation timed out after ", c.message_end)) << errbuf;
        EXPECT_EQ(body, c.body);
    }
}

TEST_P(TransferLoop, UploadToAPeerThatStopsReadingTimesOut)
{
    // The server takes the request head and then nothing more: the socket buffers fill up and
    // sending stalls.
    LoopbackServer server([](LoopbackServer& s, int fd, int) {
        if (s.read_head(fd)) {
            while (!s.stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ASSERT_NE(server.port(), 0);
    endless_upload();
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 300L), TELKE_OK);
    EXPECT_EQ(fetch(server.url()), TELKE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(with_number(errbuf, "Operation timed out after ", " milliseconds with 0 bytes received"))
        << errbuf;
    telk_off_t sent = 0;
    ASSERT_EQ(telk_easy_getinfo(easy, TELKINFO_SIZE_UPLOAD_T, &sent), TELKE_OK);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, telk_off_t(1) << 40);
}

TEST_P(TransferLoop, EarlyErrorAnswerEndsAnEndlessUpload)
{
    // The server refuses the body as soon as it has the head and closes: the upload stops there
    // and the transfer ends with the answer instead of sending on until the time is up.
    LoopbackServer server([](LoopbackServer& s, int fd, int) {
        if (s.read_head(fd)) {
            (void)LoopbackServer::send_all(
                fd, "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbig!");
            s.hold(fd);
        }
    });
    ASSERT_NE(server.port(), 0);
    endless_upload();
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_TIMEOUT_MS, 20000L), TELKE_OK);
    EXPECT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "big!");
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 413);
    EXPECT_EQ(count(trace, "we are done reading and this is set to close, stop send"), 1u) << trace;
    // "abort upload after having sent N bytes", or just "abort upload" when the answer came before
    // any of the body went out.
    EXPECT_EQ(count(trace, "abort upload"), 1u) << trace;
}

TEST_P(TransferLoop, ConnectThatNeverCompletesTimesOut)
{
    // A listener whose accept queue is full drops further connection attempts, so the handshake of
    // the transfer's connect never finishes.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> fillers;
    auto connect_nonblocking = [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        fillers.push_back(fd);
        return fd;
    };
    // With a backlog of 0 the queue holds one connection: this one.
    pollfd filler{connect_nonblocking(), POLLOUT, 0};
    (void)poll(&filler, 1, 200);
    // A probe shows whether this kernel really holds new connects off.
    pollfd probe{connect_nonblocking(), POLLOUT, 0};
    bool held_off = poll(&probe, 1, 200) == 0;
    if (held_off) {
        std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
        ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_CONNECTTIMEOUT_MS, 300L), TELKE_OK);
        EXPECT_EQ(fetch(url), TELKE_OPERATION_TIMEDOUT);
        EXPECT_TRUE(with_number(errbuf, "Connection timed out after ", " milliseconds")) << errbuf;
    }
    for (int fd : fillers)
        close(fd);
    close(listener);
    if (!held_off)
        GTEST_SKIP() << "a full accept queue does not hold off connects here";
}

TEST_P(TransferLoop, RequestOnAConnectionThatDiedIsRetriedOnANewOne)
{
    struct Case {
        char const* name;
        bool reads_second_request; // the server takes the next request before it closes
    } const cases[] = {
        {"closed while idle", false},
        {"closed under the next request", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](LoopbackServer& s, int fd, int n) {
            if (!s.read_head(fd))
                return;
            if (n == 0) {
                // Keep-alive promised, then the connection goes away without a word.
                if (LoopbackServer::send_all(fd, kFirst) && c.reads_second_request)
                    (void)s.read_head(fd);
                return;
            }
            if (LoopbackServer::send_all(fd, kSecond))
                s.hold(fd);
        });
        ASSERT_NE(server.port(), 0);
        trace.clear();
        ASSERT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
        EXPECT_EQ(body, "first");
        EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
        ASSERT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
        EXPECT_EQ(body, "second");
        EXPECT_STREQ(errbuf, "") << "a request that is retried leaves no error behind";
        EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1) << "the second transfer made a new connection";
        EXPECT_EQ(server.accepted(), 2);
        if (c.reads_second_request) {
            EXPECT_EQ(count(trace, "Connection died, retrying a fresh connect (retry count: 1)"), 1u)
                << trace;
        }
    }
}

TEST_P(TransferLoop, EveryTransferHasItsOwnRetries)
{
    // Each connection answers one request and dies under the next, so every transfer after the
    // first needs one retry: a handle used for long must not run out of them.
    LoopbackServer server([](LoopbackServer& s, int fd, int) {
        if (s.read_head(fd) && LoopbackServer::send_all(fd, kFirst))
            (void)s.read_head(fd);
    });
    ASSERT_NE(server.port(), 0);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        trace.clear();
        ASSERT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
        EXPECT_EQ(body, "first");
        if (i > 0) {
            EXPECT_EQ(count(trace, "Connection died, retrying a fresh connect (retry count: 1)"), 1u)
                << trace;
        }
    }
    EXPECT_EQ(server.accepted(), 8);
}

TEST_P(TransferLoop, RetriedPostSendsItsWholeBodyAgain)
{
    std::string const payload = "name=value&more=" + std::string(3000, 'p');
    std::mutex mutex;
    std::string received; // the body the fresh connection got, under mutex
    // Reads the body the head announces.
    auto read_body = [](int fd, std::string const& head) {
        size_t at = head.find("Content-Length: ");
        size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        std::string got;
        char c;
        while (got.size() < want && recv(fd, &c, 1, 0) == 1)
            got += c;
        return got;
    };
    LoopbackServer server([&](LoopbackServer& s, int fd, int n) {
        std::string head;
        if (!s.read_head(fd, &head))
            return;
        if (n == 0) {
            // Answers the GET, then takes the whole POST and closes without an answer.
            if (LoopbackServer::send_all(fd, kFirst) && s.read_head(fd, &head))
                (void)read_body(fd, head);
            return;
        }
        std::string got = read_body(fd, head);
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = got;
        }
        if (LoopbackServer::send_all(fd, kSecond))
            s.hold(fd);
    });
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_POSTFIELDS, payload.c_str()), TELKE_OK);
    ASSERT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
    EXPECT_EQ(body, "second");
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(received, payload);
    }
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(count(trace, "Connection died, retrying a fresh connect"), 1u) << trace;
}

TEST_P(TransferLoop, StartChecksRefuseBeforeAnyConnect)
{
    LoopbackServer server([](LoopbackServer&, int, int) {});
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_POSTFIELDS, "a=b"), TELKE_OK);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_RESUME_FROM_LARGE, telk_off_t(10)), TELKE_OK);
    EXPECT_EQ(fetch(server.url()), TELKE_BAD_FUNCTION_ARGUMENT);
    EXPECT_STREQ(errbuf, "cannot mix POSTFIELDS with RESUME_FROM");
    EXPECT_EQ(server.accepted(), 0);
    ASSERT_EQ(telk_easy_setopt(easy, TELKOPT_URL, nullptr), TELKE_OK);
    errbuf[0] = 0;
    EXPECT_EQ(run(), TELKE_URL_MALFORMAT);
    EXPECT_STREQ(errbuf, "No URL set");
}

TEST_P(TransferLoop, ConnectionThatDiesMidResponseIsNotRetried)
{
    struct Case {
        char const* partial; // what the second request gets before the connection closes
        TELKcode rc;         // TELKE_OK: only the absence of a retry is checked
        char const* message;
    } const cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", TELKE_PARTIAL_FILE,
         "end of response with 90 bytes missing"},
        {"HTTP/1.1 200 OK\r\nContent-Le", TELKE_OK, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.partial);
        LoopbackServer server([&](LoopbackServer& s, int fd, int n) {
            if (n == 0 && s.read_head(fd) && LoopbackServer::send_all(fd, kFirst) && s.read_head(fd))
                (void)LoopbackServer::send_all(fd, c.partial);
        });
        ASSERT_NE(server.port(), 0);
        trace.clear();
        ASSERT_EQ(fetch(server.url()), TELKE_OK) << errbuf;
        TELKcode rc = fetch(server.url());
        if (c.rc != TELKE_OK) {
            EXPECT_EQ(rc, c.rc) << errbuf;
            EXPECT_STREQ(errbuf, c.message);
        }
        EXPECT_EQ(server.accepted(), 1) << "the request was sent again";
        EXPECT_EQ(count(trace, "Connection died"), 0u) << trace;
    }
}

} // namespace
