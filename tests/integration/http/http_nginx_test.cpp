// HTTP/1.1 transfers against a real nginx on loopback, started by run_nginx.sh as a ctest fixture.
// TELK_TEST_NGINX_DIR names its directory (docroot, port file); every case skips when the server
// cannot be reached.
#include "support/alloc_hooks.h"
#include "support/loopback_server.h"
#include "support/transfer_io.h"

#include <gtest/gtest.h>
#include <telk/telk.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using telk_test::collect;
using telk_test::feed;
using telk_test::read_file;
using telk_test::Source;

// gzip (RFC 1952) decoding with zlib, to show the delivered body is the server's encoding.
std::string gunzip(std::string const& in)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return {};
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    char buf[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

// Collects the request heads the library sends.
int record_sent_headers(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    if (type == TELKINFO_HEADER_OUT)
        static_cast<std::string*>(userp)->append(data, size);
    return 0;
}

// Drives m until no transfer runs; returns how many ended, each expected to succeed.
int run_multi(TELKM* m)
{
    int running = 1;
    while (running) {
        if (telk_multi_perform(m, &running) != TELKM_OK)
            return -1;
        if (running && telk_multi_poll(m, nullptr, 0, 1000, nullptr) != TELKM_OK)
            return -1;
    }
    int done = 0;
    int left = 0;
    while (TELKMsg* msg = telk_multi_info_read(m, &left)) {
        EXPECT_EQ(msg->msg, TELKMSG_DONE);
        EXPECT_EQ(msg->result, TELKE_OK);
        ++done;
    }
    return done;
}

class HttpNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = telk_test::fixture_port("TELK_TEST_NGINX_DIR", &dir_);
        if (!port_)
            GTEST_SKIP() << "nginx not reachable (TELK_TEST_NGINX_DIR)";
        h_ = telk_easy_init();
        ASSERT_NE(h_, nullptr);
        errbuf_[0] = '\0';
        telk_easy_setopt(h_, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_WRITEDATA, &body_);
        telk_easy_setopt(h_, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h_, TELKOPT_HEADERDATA, &headers_);
        telk_easy_setopt(h_, TELKOPT_ERRORBUFFER, errbuf_);
        if (std::getenv("TELK_TEST_VERBOSE"))
            telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    }
    void TearDown() override
    {
        if (h_)
            telk_easy_cleanup(h_);
        telk_slist_free_all(list_);
    }
    std::string url(char const* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string docroot(char const* name) const { return dir_ + "/docroot/" + name; }
    TELKcode get(char const* path)
    {
        body_.clear();
        headers_.clear();
        std::string u = url(path);
        telk_easy_setopt(h_, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h_);
    }
    long info_long(TELKINFO what)
    {
        long v = -1;
        EXPECT_EQ(telk_easy_getinfo(h_, what, &v), TELKE_OK);
        return v;
    }

    std::string dir_;
    int port_ = 0;
    TELK* h_ = nullptr;
    std::string body_;
    std::string headers_;
    char errbuf_[TELK_ERROR_SIZE];
    telk_slist* list_ = nullptr;
};

TEST_F(HttpNginx, GetSmallFile)
{
    ASSERT_EQ(get("/hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(headers_.rfind("HTTP/1.1 200", 0), 0u) << headers_;
}

TEST_F(HttpNginx, GetTenMebibytesByteExact)
{
    ASSERT_EQ(get("/big.bin"), TELKE_OK) << errbuf_;
    std::string expected = read_file(docroot("big.bin"));
    ASSERT_EQ(expected.size(), 10u * 1024 * 1024);
    EXPECT_EQ(body_.size(), expected.size());
    EXPECT_TRUE(body_ == expected);
    telk_off_t size = 0;
    ASSERT_EQ(telk_easy_getinfo(h_, TELKINFO_SIZE_DOWNLOAD_T, &size), TELKE_OK);
    EXPECT_EQ(size, telk_off_t(expected.size()));
}

TEST_F(HttpNginx, HeadHasHeadersAndNoBody)
{
    telk_easy_setopt(h_, TELKOPT_NOBODY, 1L);
    ASSERT_EQ(get("/big.bin"), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_.empty());
    EXPECT_NE(headers_.find("Content-Length: 10485760"), std::string::npos) << headers_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    // The announced length belonged to no body: the next request reads its own response on the same
    // connection.
    telk_easy_setopt(h_, TELKOPT_NOBODY, 0L);
    ASSERT_EQ(get("/hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
}

TEST_F(HttpNginx, NotFoundWithAndWithoutFailOnError)
{
    ASSERT_EQ(get("/missing.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 404);
    EXPECT_NE(body_.find("404 Not Found"), std::string::npos);

    telk_easy_setopt(h_, TELKOPT_FAILONERROR, 1L);
    EXPECT_EQ(get("/missing.txt"), TELKE_HTTP_RETURNED_ERROR);
    EXPECT_STREQ(errbuf_, "The requested URL returned error: 404");
    EXPECT_TRUE(body_.empty());
}

TEST_F(HttpNginx, RedirectFollowedAndNotFollowed)
{
    ASSERT_EQ(get("/redir"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 301);
    char* target = nullptr;
    ASSERT_EQ(telk_easy_getinfo(h_, TELKINFO_REDIRECT_URL, &target), TELKE_OK);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(std::string(target), url("/hello.txt"));

    telk_easy_setopt(h_, TELKOPT_FOLLOWLOCATION, 1L);
    ASSERT_EQ(get("/redir"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(info_long(TELKINFO_REDIRECT_COUNT), 1);
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
    // Both requests went over the connection the first transfer left: the ignored 301 body was
    // read off it completely.
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
}

TEST_F(HttpNginx, PostRedirectedWith301BecomesGet)
{
    std::string sent;
    telk_easy_setopt(h_, TELKOPT_DEBUGFUNCTION, record_sent_headers);
    telk_easy_setopt(h_, TELKOPT_DEBUGDATA, &sent);
    telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    telk_easy_setopt(h_, TELKOPT_POSTFIELDS, "a=1&b=2");
    telk_easy_setopt(h_, TELKOPT_FOLLOWLOCATION, 1L);
    ASSERT_EQ(get("/redir"), TELKE_OK) << errbuf_;
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
    EXPECT_EQ(sent.rfind("POST /redir HTTP/1.1\r\n", 0), 0u) << sent;
    size_t second = sent.find("GET /hello.txt HTTP/1.1\r\n");
    ASSERT_NE(second, std::string::npos) << sent;
    EXPECT_EQ(sent.find("Content-Length", second), std::string::npos) << sent;
}

TEST_F(HttpNginx, RedirectLoopStopsAtMaxRedirs)
{
    telk_easy_setopt(h_, TELKOPT_FOLLOWLOCATION, 1L);
    telk_easy_setopt(h_, TELKOPT_MAXREDIRS, 3L);
    EXPECT_EQ(get("/loop"), TELKE_TOO_MANY_REDIRECTS);
    EXPECT_STREQ(errbuf_, "Maximum (3) redirects followed");
    EXPECT_EQ(info_long(TELKINFO_REDIRECT_COUNT), 3);
}

TEST_F(HttpNginx, PutThenGetBack)
{
    // Over 1 MiB with a known size: the body waits for the server's 100 Continue.
    Source src;
    for (int i = 0; i < 100000; ++i)
        src.data += "uploaded line " + std::to_string(i) + "\n";
    std::string sent;
    telk_easy_setopt(h_, TELKOPT_DEBUGFUNCTION, record_sent_headers);
    telk_easy_setopt(h_, TELKOPT_DEBUGDATA, &sent);
    telk_easy_setopt(h_, TELKOPT_VERBOSE, 1L);
    telk_easy_setopt(h_, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(h_, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(h_, TELKOPT_READDATA, &src);
    telk_easy_setopt(h_, TELKOPT_INFILESIZE_LARGE, telk_off_t(src.data.size()));
    // A name of this run's own, so the server creates it (201) even when the docroot is reused.
    std::string name = "/put/up-" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 201);
    EXPECT_EQ(read_file(dir_ + "/docroot" + name), src.data);
    EXPECT_NE(sent.find("Expect: 100-continue\r\n"), std::string::npos) << sent;

    telk_easy_setopt(h_, TELKOPT_UPLOAD, 0L);
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_TRUE(body_ == src.data);

    // DELETE removes it again: 204 without a body, and the file is gone (a GET now gives 404).
    telk_easy_setopt(h_, TELKOPT_CUSTOMREQUEST, "DELETE");
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 204);
    EXPECT_TRUE(body_.empty());
    telk_easy_setopt(h_, TELKOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    ASSERT_EQ(get(name.c_str()), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_RESPONSE_CODE), 404);
}

TEST_F(HttpNginx, GzipChunkedArrivesEncodedButDechunked)
{
    list_ = telk_slist_append(list_, "Accept-Encoding: gzip");
    telk_easy_setopt(h_, TELKOPT_HTTPHEADER, list_);
    ASSERT_EQ(get("/words.txt"), TELKE_OK) << errbuf_;
    EXPECT_NE(headers_.find("Transfer-Encoding: chunked"), std::string::npos) << headers_;
    EXPECT_NE(headers_.find("Content-Encoding: gzip"), std::string::npos) << headers_;
    ASSERT_GE(body_.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(body_[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(body_[1]), 0x8b);
    EXPECT_EQ(gunzip(body_), read_file(docroot("words.txt")));
    // The last chunk ended the request with the connection still good for the next one.
    ASSERT_EQ(get("/hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(body_, read_file(docroot("hello.txt")));
}

TEST_F(HttpNginx, CloseDelimitedBodyEndsAtTheClose)
{
    list_ = telk_slist_append(list_, "Accept-Encoding: gzip");
    telk_easy_setopt(h_, TELKOPT_HTTPHEADER, list_);
    ASSERT_EQ(get("/close/words.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(headers_.find("Content-Length"), std::string::npos) << headers_;
    EXPECT_EQ(headers_.find("Transfer-Encoding"), std::string::npos) << headers_;
    EXPECT_EQ(gunzip(body_), read_file(docroot("words.txt")));
    // The server closed that connection: the next transfer needs a new one.
    ASSERT_EQ(get("/hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
}

// https needs TLS, which this build lacks; ws has no operations yet. Both reach the server's port
// and must fail there rather than end without a request.
TEST_F(HttpNginx, SchemesWithoutOperationsFail)
{
    std::string https = "https://127.0.0.1:" + std::to_string(port_) + "/hello.txt";
    telk_easy_setopt(h_, TELKOPT_URL, https.c_str());
    EXPECT_EQ(telk_easy_perform(h_), TELKE_NOT_BUILT_IN);
    std::string ws = "ws://127.0.0.1:" + std::to_string(port_) + "/hello.txt";
    telk_easy_setopt(h_, TELKOPT_URL, ws.c_str());
    EXPECT_EQ(telk_easy_perform(h_), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(errbuf_, "Protocol \"WS\" not supported");
    EXPECT_TRUE(body_.empty());
}

TEST_F(HttpNginx, SequentialTransfersReuseTheConnection)
{
    ASSERT_EQ(get("/hello.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 1);
    ASSERT_EQ(get("/words.txt"), TELKE_OK) << errbuf_;
    EXPECT_EQ(info_long(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(body_, read_file(docroot("words.txt")));
}

// A followed redirect and a second transfer on the kept connection, with each allocation failing in
// turn: every failure is reported, nothing leaks, and the run that succeeds gets the right bodies.
TEST_F(HttpNginx, RedirectAndReuseSurviveEveryAllocationFailure)
{
    std::string first = url("/redir");
    std::string second = url("/words.txt");
    std::string hello = read_file(docroot("hello.txt"));
    std::string words = read_file(docroot("words.txt"));
    telk_easy_cleanup(h_);
    h_ = nullptr;
    telk_test::sweep_allocation_failures([&] {
        std::string got;
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        bool ok = telk_easy_setopt(h, TELKOPT_URL, first.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(got, hello);
            got.clear();
            ok = telk_easy_setopt(h, TELKOPT_URL, second.c_str()) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        }
        if (ok) {
            EXPECT_EQ(got, words);
        }
        telk_easy_cleanup(h);
        return ok;
    });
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

// With one connection allowed, the transfers queue for it: each hands the kept connection back to
// the pool and the next one takes it over.
TEST_F(HttpNginx, MultiHandleSharesOneConnection)
{
    constexpr int N = 3;
    TELK* easy[N];
    std::string bodies[N];
    std::string u = url("/words.txt");
    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(telk_multi_setopt(m, TELKMOPT_MAX_TOTAL_CONNECTIONS, 1L), TELKM_OK);
    for (int i = 0; i < N; ++i) {
        easy[i] = telk_easy_init();
        ASSERT_NE(easy[i], nullptr);
        telk_easy_setopt(easy[i], TELKOPT_URL, u.c_str());
        telk_easy_setopt(easy[i], TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, &bodies[i]);
        ASSERT_EQ(telk_multi_add_handle(m, easy[i]), TELKM_OK);
    }
    EXPECT_EQ(run_multi(m), N);
    long connects = 0;
    std::string words = read_file(docroot("words.txt"));
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(bodies[i], words);
        long n = 0;
        telk_easy_getinfo(easy[i], TELKINFO_NUM_CONNECTS, &n);
        connects += n;
        telk_multi_remove_handle(m, easy[i]);
        telk_easy_cleanup(easy[i]);
    }
    EXPECT_EQ(connects, 1);
    telk_multi_cleanup(m);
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

// A POST answered with 302 or 303 is followed with GET; 307 and 308 keep the method and the body
// (RFC 9110 section 15.4). The server refuses a POST to a static file with 405, so the method shows
// in the final response code as well.
TEST_F(HttpNginx, PostRedirectMethodRules)
{
    struct Case {
        char const* path;
        char const* method;
        long code;
    };
    Case const cases[] = {
        {"/r302", "GET", 200},
        {"/r303", "GET", 200},
        {"/r307", "POST", 405},
        {"/r308", "POST", 405},
    };
    std::string hello = read_file(docroot("hello.txt"));
    for (Case const& c : cases) {
        std::string sent;
        TELK* h = telk_easy_init();
        ASSERT_NE(h, nullptr);
        std::string body;
        std::string u = url(c.path);
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, errbuf_);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record_sent_headers);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &sent);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
        telk_easy_setopt(h, TELKOPT_POSTFIELDS, "a=1&b=2");
        telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L);
        EXPECT_EQ(telk_easy_perform(h), TELKE_OK) << c.path << ": " << errbuf_;
        char* method = nullptr;
        ASSERT_EQ(telk_easy_getinfo(h, TELKINFO_EFFECTIVE_METHOD, &method), TELKE_OK);
        ASSERT_NE(method, nullptr) << c.path;
        EXPECT_STREQ(method, c.method) << c.path;
        long code = 0;
        long redirects = 0;
        telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
        telk_easy_getinfo(h, TELKINFO_REDIRECT_COUNT, &redirects);
        EXPECT_EQ(code, c.code) << c.path;
        EXPECT_EQ(redirects, 1) << c.path;
        std::string second = std::string(c.method) + " /hello.txt HTTP/1.1\r\n";
        size_t at = sent.find(second);
        ASSERT_NE(at, std::string::npos) << sent;
        // The followed POST carries its body again; the GET has none.
        bool has_length = sent.find("Content-Length: 7\r\n", at) != std::string::npos;
        EXPECT_EQ(has_length, std::string(c.method) == "POST") << sent;
        if (c.code == 200) {
            EXPECT_EQ(body, hello) << c.path;
        }
        telk_easy_cleanup(h);
    }
}

} // namespace
