// Connections against nginx: reuse on one handle, multi handles with and without connection limits,
// keep-alive limits and idle closes.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

TEST_F(HttpNginx, SequentialTransfersReuseTheConnection)
{
    ASSERT_EQ(get("/hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
    ASSERT_EQ(get("/words.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(body_, read_file(docroot("words.txt")));
}

TEST_F(HttpNginx, MultiHandleRunsSeveralTransfers)
{
    char const* paths[] = {"/hello.txt", "/big.bin", "/words.txt", "/missing.txt"};
    constexpr int N = 4;
    TELK* easy[N];
    std::string bodies[N];
    std::string urls[N];
    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < N; ++i) {
        easy[i] = telk_easy_init();
        ASSERT_NE(easy[i], nullptr);
        urls[i] = url(paths[i]);
        telk_easy_setopt(easy[i], TELKOPT_URL, urls[i].c_str());
        telk_easy_setopt(easy[i], TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, &bodies[i]);
        ASSERT_EQ(telk_multi_add_handle(m, easy[i]), TELKM_OK);
    }
    EXPECT_EQ(run_multi(m), N);
    EXPECT_EQ(bodies[0], read_file(docroot("hello.txt")));
    EXPECT_TRUE(bodies[1] == read_file(docroot("big.bin")));
    EXPECT_EQ(bodies[2], read_file(docroot("words.txt")));
    long code = 0;
    telk_easy_getinfo(easy[3], TELKINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 404);
    for (int i = 0; i < N; ++i) {
        telk_multi_remove_handle(m, easy[i]);
        telk_easy_cleanup(easy[i]);
    }
    telk_multi_cleanup(m);
}

// n transfers of u at once on a multi handle allowed one connection by the option limit; each body
// must be expected. Returns the connections the transfers made.
long queued_transfers(int n, std::string const& u, TELKMoption limit, std::string const& expected)
{
    std::vector<TELK*> easy(static_cast<size_t>(n));
    std::vector<std::string> bodies(static_cast<size_t>(n));
    TELKM* m = telk_multi_init();
    EXPECT_NE(m, nullptr);
    if (!m)
        return -1;
    EXPECT_EQ(telk_multi_setopt(m, limit, 1L), TELKM_OK);
    for (int i = 0; i < n; ++i) {
        easy[i] = telk_easy_init();
        telk_easy_setopt(easy[i], TELKOPT_URL, u.c_str());
        telk_easy_setopt(easy[i], TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, &bodies[i]);
        EXPECT_EQ(telk_multi_add_handle(m, easy[i]), TELKM_OK);
    }
    EXPECT_EQ(run_multi(m), n);
    long connects = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bodies[i], expected) << "transfer " << i;
        connects += info_value(easy[i], TELKINFO_NUM_CONNECTS, -1L);
        telk_multi_remove_handle(m, easy[i]);
        telk_easy_cleanup(easy[i]);
    }
    telk_multi_cleanup(m);
    return connects;
}

// With one connection allowed, the transfers queue for it: each hands the kept connection back to
// the pool and the next one takes it over.
TEST_F(HttpNginx, MultiHandleSharesOneConnection)
{
    EXPECT_EQ(queued_transfers(3, url("/words.txt"), TELKMOPT_MAX_TOTAL_CONNECTIONS,
                               read_file(docroot("words.txt"))),
              1);
}

// One handle, 100 transfers in a row: the first opens the connection and every later one reuses it.
TEST_F(HttpNginx, HundredSequentialTransfersShareOneConnection)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string words = read_file(docroot("words.txt"));
    for (int i = 0; i < 100; ++i) {
        bool even = i % 2 == 0;
        ASSERT_EQ(get(even ? "/hello.txt" : "/words.txt"), TELKE_OK) << "transfer " << i << ": " << errbuf_;
        EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200) << "transfer " << i;
        EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), i == 0 ? 1 : 0) << "transfer " << i;
        EXPECT_EQ(body_, even ? hello : words) << "transfer " << i;
    }
}

// 200 transfers at once through one multi handle, driven with telk_multi_poll.
TEST_F(HttpNginx, TwoHundredParallelTransfers)
{
    constexpr int N = 200;
    char const* paths[] = {"/hello.txt", "/words.txt", "/close/words.txt"};
    std::string expected[] = {read_file(docroot("hello.txt")), read_file(docroot("words.txt")),
                              read_file(docroot("words.txt"))};
    std::vector<TELK*> easy(N);
    std::vector<std::string> bodies(N);
    std::vector<std::string> urls(N);
    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < N; ++i) {
        easy[i] = telk_easy_init();
        ASSERT_NE(easy[i], nullptr);
        urls[i] = url(paths[i % 3]);
        telk_easy_setopt(easy[i], TELKOPT_URL, urls[i].c_str());
        telk_easy_setopt(easy[i], TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, &bodies[i]);
        ASSERT_EQ(telk_multi_add_handle(m, easy[i]), TELKM_OK);
    }
    EXPECT_EQ(run_multi(m), N);
    for (int i = 0; i < N; ++i) {
        long code = 0;
        telk_easy_getinfo(easy[i], TELKINFO_RESPONSE_CODE, &code);
        EXPECT_EQ(code, 200) << "transfer " << i;
        EXPECT_EQ(bodies[i], expected[i % 3]) << "transfer " << i;
        telk_multi_remove_handle(m, easy[i]);
        telk_easy_cleanup(easy[i]);
    }
    telk_multi_cleanup(m);
}

// A server that closes each connection after 5 requests: 20 transfers on one handle all succeed,
// over 4 connections.
TEST_F(HttpNginxListeners, KeepAliveLimitOpensNewConnections)
{
    Client c;
    long connects = 0;
    std::string hello = read_file(docroot("hello.txt"));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(c.perform(url_on("127.0.0.2", "/hello.txt")), TELKE_OK)
            << "transfer " << i << ": " << c.err;
        EXPECT_EQ(c.body, hello) << "transfer " << i;
        long n = c.info(TELKINFO_NUM_CONNECTS);
        EXPECT_EQ(n, i % 5 == 0 ? 1 : 0) << "transfer " << i;
        connects += n;
        bool closing = c.headers.find("Connection: close\r\n") != std::string::npos;
        EXPECT_EQ(closing, i % 5 == 4) << "transfer " << i << "\n" << c.headers;
    }
    EXPECT_EQ(connects, 4);
}

// A pooled connection the server closed while it was idle is not used again: the next transfer opens
// a new one and succeeds.
TEST_F(HttpNginxListeners, ConnectionClosedWhileIdleIsReplaced)
{
    Client c;
    ASSERT_EQ(c.perform(url("/brief-keepalive")), TELKE_OK) << c.err;
    EXPECT_EQ(c.body, "brief\n");
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
    // Well past the server's idle limit.
    usleep(1000 * 1000);
    ASSERT_EQ(c.perform(url("/hello.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.body, read_file(docroot("hello.txt")));
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
}

// With one connection per host allowed, 20 transfers at once to the server that closes after 5
// requests queue for it and all complete over 4 connections.
TEST_F(HttpNginxListeners, KeepAliveLimitWithQueuedTransfers)
{
    EXPECT_EQ(queued_transfers(20, url_on("127.0.0.2", "/hello.txt"), TELKMOPT_MAX_HOST_CONNECTIONS,
                               read_file(docroot("hello.txt"))),
              4);
}

} // namespace
