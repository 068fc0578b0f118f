// HTTP/1.1 transfers against a real nginx on loopback, started by run_nginx.sh as a ctest fixture.
// TELK_TEST_NGINX_DIR names its directory (docroot, port file); every case skips when the server
// cannot be reached.
#include "support/alloc_hooks.h"
#include "support/fixture_port.h"
#include "support/multi_drive.h"
#include "support/transfer_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <telk/telk.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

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
    std::map<TELK*, TELKcode> results = telk_test::run_all(m);
    for (auto const& [easy, result] : results)
        EXPECT_EQ(result, TELKE_OK);
    return int(results.size());
}

// One value of telk_easy_getinfo; unset when the call fails, which fails the test.
template <class T> T info_value(TELK* h, TELKINFO what, T unset)
{
    T v = unset;
    EXPECT_EQ(telk_easy_getinfo(h, what, &v), TELKE_OK) << what;
    return v;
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
    long info_long(TELKINFO what) { return info_value(h_, what, -1L); }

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
                  telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK &&
                  telk_easy_perform(h) == TELKE_OK;
        if (ok) {
            EXPECT_EQ(got, hello);
            got.clear();
            ok = telk_easy_setopt(h, TELKOPT_URL, second.c_str()) == TELKE_OK &&
                 telk_easy_perform(h) == TELKE_OK;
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

// ---- Requests and responses over every listener, checked against what nginx saw and sent

bool file_exists(std::string const& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// CRC-32 (zlib) and length of a body, taken as it arrives: bodies too large to keep are still
// checked byte for byte.
struct BodyHash {
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    bool operator==(BodyHash const& o) const { return crc == o.crc && size == o.size; }
};

size_t hash_body(char* data, size_t size, size_t n, void* userp)
{
    auto* h = static_cast<BodyHash*>(userp);
    h->crc = crc32_z(h->crc, reinterpret_cast<Bytef const*>(data), size * n);
    h->size += size * n;
    return size * n;
}

BodyHash hash_of_file(std::string const& path)
{
    BodyHash h;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        hash_body(buf.data(), 1, size_t(in.gcount()), &h);
    }
    return h;
}

std::ostream& operator<<(std::ostream& os, BodyHash const& h)
{
    return os << "crc " << std::hex << h.crc << std::dec << " size " << h.size;
}

// One line "key=value" of the /echo answer; "<absent>" when the key is missing.
std::string echoed(std::string const& body, char const* key)
{
    std::string k = std::string(key) + "=";
    size_t at = body.rfind(k, 0) == 0 ? 0 : body.find("\n" + k);
    if (at == std::string::npos)
        return "<absent>";
    if (at)
        ++at;
    at += k.size();
    return body.substr(at, body.find('\n', at) - at);
}

// Request heads and body bytes as the library sent them.
struct Wire {
    std::string heads;
    std::string data;
};

int record_wire(TELK*, telk_infotype type, char* data, size_t size, void* userp)
{
    auto* w = static_cast<Wire*>(userp);
    if (type == TELKINFO_HEADER_OUT)
        w->heads.append(data, size);
    else if (type == TELKINFO_DATA_OUT)
        w->data.append(data, size);
    return 0;
}

// An easy handle of its own that keeps the body, the response headers and what went out.
struct Client {
    TELK* h = telk_easy_init();
    std::string body;
    std::string headers;
    Wire wire;
    char err[TELK_ERROR_SIZE] = "";
    telk_slist* list = nullptr;
    telk_slist* proxy_list = nullptr;

    Client()
    {
        telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_WRITEDATA, &body);
        telk_easy_setopt(h, TELKOPT_HEADERFUNCTION, collect);
        telk_easy_setopt(h, TELKOPT_HEADERDATA, &headers);
        telk_easy_setopt(h, TELKOPT_ERRORBUFFER, err);
        telk_easy_setopt(h, TELKOPT_DEBUGFUNCTION, record_wire);
        telk_easy_setopt(h, TELKOPT_DEBUGDATA, &wire);
        telk_easy_setopt(h, TELKOPT_VERBOSE, 1L);
    }
    ~Client()
    {
        telk_easy_cleanup(h);
        telk_slist_free_all(list);
        telk_slist_free_all(proxy_list);
    }
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    void header(char const* line)
    {
        list = telk_slist_append(list, line);
        telk_easy_setopt(h, TELKOPT_HTTPHEADER, list);
    }
    void proxy_header(char const* line)
    {
        proxy_list = telk_slist_append(proxy_list, line);
        telk_easy_setopt(h, TELKOPT_PROXYHEADER, proxy_list);
    }
    TELKcode perform(std::string const& u)
    {
        body.clear();
        headers.clear();
        wire = {};
        err[0] = '\0';
        telk_easy_setopt(h, TELKOPT_URL, u.c_str());
        return telk_easy_perform(h);
    }
    long info(TELKINFO what) { return info_value(h, what, -1L); }
    telk_off_t info_off(TELKINFO what) { return info_value(h, what, telk_off_t(-2)); }
    // A string value; "<null>" when the library has none.
    std::string info_str(TELKINFO what)
    {
        char const* v = info_value(h, what, static_cast<char*>(nullptr));
        return v ? v : "<null>";
    }
};

class HttpNginxListeners : public HttpNginx {
protected:
    std::string url_on(char const* host, char const* path) const
    {
        return std::string("http://") + host + ":" + std::to_string(port_) + path;
    }
    bool has_ipv6() const { return file_exists(dir_ + "/ipv6"); }
    std::string unix_path() const
    {
        std::string p = read_file(dir_ + "/unix_path");
        while (!p.empty() && p.back() == '\n')
            p.pop_back();
        return p;
    }
};

TEST_F(HttpNginxListeners, Ipv6LoopbackByteExact)
{
    if (!has_ipv6())
        GTEST_SKIP() << "no IPv6 on loopback";
    Client c;
    ASSERT_EQ(c.perform(url_on("[::1]", "/big.bin")), TELKE_OK) << c.err;
    EXPECT_TRUE(c.body == read_file(docroot("big.bin")));
    EXPECT_EQ(c.info_str(TELKINFO_PRIMARY_IP), "::1");
    EXPECT_NE(c.wire.heads.find("Host: [::1]:" + std::to_string(port_) + "\r\n"), std::string::npos)
        << c.wire.heads;
    ASSERT_EQ(c.perform(url_on("[::1]", "/echo")), TELKE_OK) << c.err;
    EXPECT_EQ(echoed(c.body, "host"), "[::1]:" + std::to_string(port_));
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
}

// A transfer over the server's Unix socket: the URL only names the Host and the path. The connection
// it leaves is not taken by a later transfer to the same URL over TCP.
TEST_F(HttpNginxListeners, UnixSocketByteExact)
{
    Client c;
    std::string path = unix_path();
    ASSERT_EQ(telk_easy_setopt(c.h, TELKOPT_UNIX_SOCKET_PATH, path.c_str()), TELKE_OK);
    std::string u = url("/big.bin");
    ASSERT_EQ(c.perform(u), TELKE_OK) << c.err;
    EXPECT_TRUE(c.body == read_file(docroot("big.bin")));
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
    // The endpoint is the socket path (as much of it as the address text holds) without a port.
    EXPECT_EQ(c.info_str(TELKINFO_PRIMARY_IP), path.substr(0, 45));
    EXPECT_EQ(c.info(TELKINFO_PRIMARY_PORT), 0);
    ASSERT_EQ(c.perform(url("/hello.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.body, read_file(docroot("hello.txt")));
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);

    ASSERT_EQ(telk_easy_setopt(c.h, TELKOPT_UNIX_SOCKET_PATH, static_cast<char*>(nullptr)), TELKE_OK);
    ASSERT_EQ(c.perform(url("/hello.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.body, read_file(docroot("hello.txt")));
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
    EXPECT_EQ(c.info_str(TELKINFO_PRIMARY_IP), "127.0.0.1");

    // A socket path nobody listens on fails the connect.
    std::string missing = path + ".missing";
    ASSERT_EQ(telk_easy_setopt(c.h, TELKOPT_UNIX_SOCKET_PATH, missing.c_str()), TELKE_OK);
    EXPECT_EQ(c.perform(url("/hello.txt")), TELKE_COULDNT_CONNECT);
    EXPECT_TRUE(c.body.empty());
}

// Bodies whose sizes sit on and next to the buffer boundaries, over each listener on one connection,
// each checked by hash and by the sizes the library reports.
TEST_F(HttpNginxListeners, SizeLadderHashChecked)
{
    long const sizes[] = {0, 1, 1023, 1024, 65535, 65536, 1048577, 104857600};
    if (!file_exists(docroot("ladder/104857600.bin")))
        GTEST_SKIP() << "no room for the ladder files";
    std::vector<BodyHash> expected;
    for (long n : sizes) {
        expected.push_back(hash_of_file(docroot(("ladder/" + std::to_string(n) + ".bin").c_str())));
        ASSERT_EQ(expected.back().size, uint64_t(n));
    }
    enum class Via { Ipv4, Ipv6, Unix };
    for (Via via : {Via::Ipv4, Via::Ipv6, Via::Unix}) {
        if (via == Via::Ipv6 && !has_ipv6())
            continue;
        SCOPED_TRACE(via == Via::Ipv4 ? "IPv4" : via == Via::Ipv6 ? "IPv6" : "Unix socket");
        Client c;
        BodyHash got;
        telk_easy_setopt(c.h, TELKOPT_WRITEFUNCTION, hash_body);
        telk_easy_setopt(c.h, TELKOPT_WRITEDATA, &got);
        telk_easy_setopt(c.h, TELKOPT_VERBOSE, 0L);
        std::string path = unix_path();
        if (via == Via::Unix)
            telk_easy_setopt(c.h, TELKOPT_UNIX_SOCKET_PATH, path.c_str());
        for (size_t i = 0; i < std::size(sizes); ++i) {
            long n = sizes[i];
            got = BodyHash{};
            std::string name = "/ladder/" + std::to_string(n) + ".bin";
            ASSERT_EQ(c.perform(url_on(via == Via::Ipv6 ? "[::1]" : "127.0.0.1", name.c_str())), TELKE_OK)
                << n << ": " << c.err;
            EXPECT_EQ(got, expected[i]) << n;
            EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << n;
            EXPECT_EQ(c.info_off(TELKINFO_SIZE_DOWNLOAD_T), n);
            EXPECT_EQ(c.info_off(TELKINFO_CONTENT_LENGTH_DOWNLOAD_T), n);
            EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), i == 0 ? 1 : 0) << n;
        }
    }
}

// A sparse GiB of zeros, sent by nginx with sendfile: hashed as it arrives, against the hash of
// zeros computed here.
class HttpNginxLarge : public HttpNginxListeners {};

TEST_F(HttpNginxLarge, GibibyteOfZeros)
{
    std::string path = docroot("ladder/zeros.bin");
    if (!file_exists(path))
        GTEST_SKIP() << "no room for the GiB file";
    constexpr uint64_t size = 1ull << 30;
    BodyHash expected;
    std::vector<char> zeros(1 << 20, 0);
    for (uint64_t i = 0; i < size / zeros.size(); ++i)
        hash_body(zeros.data(), 1, zeros.size(), &expected);
    Client c;
    BodyHash got;
    telk_easy_setopt(c.h, TELKOPT_WRITEFUNCTION, hash_body);
    telk_easy_setopt(c.h, TELKOPT_WRITEDATA, &got);
    telk_easy_setopt(c.h, TELKOPT_VERBOSE, 0L);
    ASSERT_EQ(c.perform(url("/ladder/zeros.bin")), TELKE_OK) << c.err;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(c.info_off(TELKINFO_SIZE_DOWNLOAD_T), telk_off_t(size));
}

// A read callback that hands out at most 1000 bytes a call, so that a chunked body has many chunks.
size_t dribble(char* buf, size_t size, size_t n, void* userp)
{
    return feed(buf, 1, std::min<size_t>(size * n, 1000), userp);
}

// The data of a chunked body (RFC 9112 section 7.1) without extensions and trailers; "<bad>" when the
// framing is broken or the last chunk is missing.
std::string dechunk(std::string const& in)
{
    std::string out;
    size_t at = 0;
    while (true) {
        size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos)
            return "<bad>";
        size_t n = std::stoul(in.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (n == 0)
            return in.compare(at, std::string::npos, "\r\n") == 0 ? out : "<bad>";
        if (in.size() < at + n + 2 || in.compare(at + n, 2, "\r\n") != 0)
            return "<bad>";
        out.append(in, at, n);
        at += n + 2;
    }
}

std::string varied_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

// WebDAV PUT of known and unknown sizes, then the file read back over HTTP byte for byte and removed.
TEST_F(HttpNginxListeners, PutReadBackAndDelete)
{
    struct Case {
        char const* name;
        size_t size;
        bool size_known;
        bool chunked;
        bool expect;
        long expect_timeout_ms = 0; // 0: the default
    };
    Case const cases[] = {
        {"empty", 0, true, false, false},
        {"small", 5000, true, false, false},
        {"at-threshold", 1048576, true, false, false},
        {"large", 3 * 1048576 + 7, true, false, true},
        {"unknown-small", 70000, false, true, true},
        {"unknown-large", 5 * 1048576 + 3, false, true, true},
        // The body goes out when the wait for 100 times out, or when 100 came first.
        {"expect-timeout", 3 * 1048576, true, false, true, 1},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        Source src;
        src.data = varied_bytes(k.size);
        std::string path = "/put/" + std::string(k.name) + "-" + std::to_string(getpid()) + ".bin";
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, dribble);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        if (k.size_known)
            telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(k.size));
        if (k.expect_timeout_ms)
            telk_easy_setopt(c.h, TELKOPT_EXPECT_100_TIMEOUT_MS, k.expect_timeout_ms);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
        EXPECT_EQ(c.wire.heads.rfind("PUT " + path + " HTTP/1.1\r\n", 0), 0u) << c.wire.heads;
        bool te = c.wire.heads.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        bool cl =
            c.wire.heads.find("Content-Length: " + std::to_string(k.size) + "\r\n") != std::string::npos;
        bool expect = c.wire.heads.find("Expect: 100-continue\r\n") != std::string::npos;
        EXPECT_EQ(te, k.chunked) << c.wire.heads;
        EXPECT_EQ(cl, !k.chunked) << c.wire.heads;
        EXPECT_EQ(expect, k.expect) << c.wire.heads;
        if (k.expect && !k.expect_timeout_ms) {
            EXPECT_NE(c.headers.find("HTTP/1.1 100 Continue\r\n"), std::string::npos) << c.headers;
        }
        EXPECT_EQ(c.info(TELKINFO_HEADER_SIZE), long(c.headers.size()));
        EXPECT_EQ(c.info(TELKINFO_REQUEST_SIZE), long(c.wire.heads.size() + c.wire.data.size()));
        // The upload counter counts the body as it went out, chunk framing included.
        EXPECT_EQ(c.info_off(TELKINFO_SIZE_UPLOAD_T), telk_off_t(c.wire.data.size()));
        EXPECT_TRUE((k.chunked ? dechunk(c.wire.data) : c.wire.data) == src.data);
        EXPECT_TRUE(read_file(dir_ + "/docroot" + path) == src.data);

        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 0L);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
        EXPECT_TRUE(c.body == src.data) << c.body.size();

        telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, "DELETE");
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 204);
        EXPECT_FALSE(file_exists(dir_ + "/docroot" + path));
    }
}

// A user "Expect:" header without a value keeps the large body from waiting for 100; a body sent
// over an HTTP/1.0 request cannot be of unknown size.
TEST_F(HttpNginxListeners, PutWithoutExpectAndChunkedOverHttp10)
{
    Client c;
    Source src;
    src.data = varied_bytes(2 * 1048576);
    std::string path = "/put/noexpect-" + std::to_string(getpid()) + ".bin";
    c.header("Expect:");
    telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
    telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(src.data.size()));
    ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
    EXPECT_EQ(c.wire.heads.find("Expect"), std::string::npos) << c.wire.heads;
    EXPECT_EQ(c.headers.find(" 100 "), std::string::npos) << c.headers;
    EXPECT_TRUE(read_file(dir_ + "/docroot" + path) == src.data);

    Client old;
    Source none;
    none.data = "never sent";
    telk_easy_setopt(old.h, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0));
    telk_easy_setopt(old.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(old.h, TELKOPT_READFUNCTION, feed);
    telk_easy_setopt(old.h, TELKOPT_READDATA, &none);
    EXPECT_EQ(old.perform(url("/put/never.bin")), TELKE_UPLOAD_FAILED);
    EXPECT_STREQ(old.err, "Chunky upload is not supported by HTTP 1.0");
    EXPECT_EQ(none.pos, 0u);
    EXPECT_FALSE(file_exists(docroot("put/never.bin")));
}

// What nginx saw of the request head, for the library's own lines and the application's overrides.
TEST_F(HttpNginxListeners, RequestHeadersAsNginxSeesThem)
{
    std::string hostport = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        char const* name;
        std::vector<char const*> headers;
        char const* useragent;
        char const* referer;
        // key=value lines the echo must show
        std::vector<std::pair<char const*, std::string>> seen;
        // texts the request head must hold, and must not hold
        std::vector<std::string> sent;
        std::vector<std::string> not_sent;
        char const* cookie = nullptr;
    };
    Case const cases[] = {
        {"defaults",
         {},
         nullptr,
         nullptr,
         {{"host", hostport}, {"ua", ""}, {"accept", "*/*"}, {"referer", ""}},
         {"GET /echo HTTP/1.1\r\nHost: " + hostport + "\r\nAccept: */*\r\n\r\n"},
         {"User-Agent"}},
        {"useragent option",
         {},
         "telk-test/1.0",
         nullptr,
         {{"ua", "telk-test/1.0"}},
         {"User-Agent: telk-test/1.0\r\n"},
         {}},
        {"user User-Agent beats the option",
         {"User-Agent: mine/2"},
         "telk-test/1.0",
         nullptr,
         {{"ua", "mine/2"}},
         {"User-Agent: mine/2\r\n"},
         {"telk-test"}},
        {"user Host",
         {"Host: example.test:81"},
         nullptr,
         nullptr,
         {{"host", "example.test:81"}},
         {"Host: example.test:81\r\n"},
         {"Host: 127"}},
        {"user Accept replaces the default",
         {"Accept: text/plain"},
         nullptr,
         nullptr,
         {{"accept", "text/plain"}},
         {"Accept: text/plain\r\n"},
         {"*/*"}},
        {"empty Accept removes it", {"Accept:"}, nullptr, nullptr, {{"accept", ""}}, {}, {"Accept"}},
        {"custom header",
         {"X-Custom: hello world"},
         nullptr,
         nullptr,
         {{"custom", "hello world"}},
         {"X-Custom: hello world\r\n"},
         {}},
        {"blank custom header is not sent",
         {"X-Custom:   "},
         nullptr,
         nullptr,
         {{"custom", ""}},
         {},
         {"X-Custom"}},
        {"semicolon sends an empty header",
         {"X-Empty;"},
         nullptr,
         nullptr,
         {{"empty", ""}},
         {"\r\nX-Empty:\r\n"},
         {}},
        {"referer option",
         {},
         nullptr,
         "http://ref.test/page",
         {{"referer", "http://ref.test/page"}},
         {"Referer: http://ref.test/page\r\n"},
         {}},
        {"user Referer beats the option",
         {"Referer: http://mine.test/"},
         nullptr,
         "http://ref.test/page",
         {{"referer", "http://mine.test/"}},
         {},
         {"ref.test"}},
        {"cookie option",
         {},
         nullptr,
         nullptr,
         {{"cookie", "a=b; c=d"}},
         {"Cookie: a=b; c=d\r\n"},
         {},
         "a=b; c=d"},
        {"user Cookie beats the option",
         {"Cookie: mine=1"},
         nullptr,
         nullptr,
         {{"cookie", "mine=1"}},
         {},
         {"a=b"},
         "a=b"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        for (char const* h : k.headers)
            c.header(h);
        if (k.useragent)
            telk_easy_setopt(c.h, TELKOPT_USERAGENT, k.useragent);
        if (k.referer)
            telk_easy_setopt(c.h, TELKOPT_REFERER, k.referer);
        if (k.cookie)
            telk_easy_setopt(c.h, TELKOPT_COOKIE, k.cookie);
        ASSERT_EQ(c.perform(url("/echo")), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200) << c.body;
        for (auto const& [key, value] : k.seen)
            EXPECT_EQ(echoed(c.body, key), value) << key << " in\n" << c.body;
        for (std::string const& text : k.sent)
            EXPECT_NE(c.wire.heads.find(text), std::string::npos) << text << " in\n" << c.wire.heads;
        for (std::string const& text : k.not_sent)
            EXPECT_EQ(c.wire.heads.find(text), std::string::npos) << text << " in\n" << c.wire.heads;
        // The request size is the head that went out, to the byte.
        EXPECT_EQ(c.info(TELKINFO_REQUEST_SIZE), long(c.wire.heads.size()));
    }

    // Without a Host line an HTTP/1.1 request is refused (RFC 9112 section 3.2).
    Client c;
    c.header("Host:");
    ASSERT_EQ(c.perform(url("/echo")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 400);
    EXPECT_EQ(c.wire.heads.find("Host"), std::string::npos) << c.wire.heads;
}

// The request size counts every byte sent: heads and body, over all requests of a redirect chain.
TEST_F(HttpNginxListeners, RequestSizeIsWhatWasSent)
{
    std::string hostport = "127.0.0.1:" + std::to_string(port_);
    auto head_of = [&](char const* method, char const* path, std::string const& extra) {
        return std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + hostport +
               "\r\nUser-Agent: sizer/1\r\nAccept: */*\r\n" + extra + "\r\n";
    };
    Client c;
    telk_easy_setopt(c.h, TELKOPT_USERAGENT, "sizer/1");
    ASSERT_EQ(c.perform(url("/echo")), TELKE_OK) << c.err;
    std::string get = head_of("GET", "/echo", "");
    EXPECT_EQ(c.wire.heads, get);
    EXPECT_EQ(c.info(TELKINFO_REQUEST_SIZE), long(get.size()));

    telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
    ASSERT_EQ(c.perform(url("/to-echo")), TELKE_OK) << c.err;
    std::string first = head_of("GET", "/to-echo", "");
    EXPECT_EQ(c.wire.heads, first + get);
    EXPECT_EQ(c.info(TELKINFO_REQUEST_SIZE), long(first.size() + get.size()));

    // nginx answers /echo without reading the body, but the body goes out all the same.
    std::string fields = "name=value&other=" + std::string(300, 'x');
    telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, fields.c_str());
    ASSERT_EQ(c.perform(url("/echo")), TELKE_OK) << c.err;
    std::string post = head_of("POST", "/echo",
                               "Content-Length: " + std::to_string(fields.size()) +
                                   "\r\nContent-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(c.wire.heads, post);
    EXPECT_EQ(c.wire.data, fields);
    EXPECT_EQ(c.info(TELKINFO_REQUEST_SIZE), long(post.size() + fields.size()));
}

// Separate header lists: the proxy list goes only to a proxy, which also gets the absolute target.
// nginx answers a request in absolute form for the host it names, here itself.
TEST_F(HttpNginxListeners, HeaderOptionsThroughAProxy)
{
    struct Case {
        long headeropt;
        bool through_proxy;
        char const* proxy_seen;
        char const* server_seen;
    };
    Case const cases[] = {
        {TELKHEADER_UNIFIED, false, "", "to-server"},
        {TELKHEADER_SEPARATE, false, "", "to-server"},
        {TELKHEADER_UNIFIED, true, "", "to-server"},
        {TELKHEADER_SEPARATE, true, "to-proxy", "to-server"},
    };
    // The proxy is the first server; the target is the other host, which would see the origin form.
    std::string proxy = url("");
    std::string target = url_on("127.0.0.2", "/echo");
    for (Case const& k : cases) {
        SCOPED_TRACE(std::to_string(k.headeropt) + (k.through_proxy ? " through the proxy" : " direct"));
        Client c;
        c.header("X-Custom: to-server");
        c.proxy_header("X-Proxy: to-proxy");
        telk_easy_setopt(c.h, TELKOPT_HEADEROPT, k.headeropt);
        if (k.through_proxy)
            telk_easy_setopt(c.h, TELKOPT_PROXY, proxy.c_str());
        ASSERT_EQ(c.perform(target), TELKE_OK) << c.err;
        EXPECT_EQ(echoed(c.body, "proxy"), k.proxy_seen) << c.body;
        EXPECT_EQ(echoed(c.body, "custom"), k.server_seen) << c.body;
        EXPECT_EQ(echoed(c.body, "request"), "GET " + (k.through_proxy ? target : "/echo") + " HTTP/1.1")
            << c.body;
        EXPECT_EQ(echoed(c.body, "host"), "127.0.0.2:" + std::to_string(port_)) << c.body;
        EXPECT_EQ(echoed(c.body, "pconn"), k.through_proxy ? "Keep-Alive" : "") << c.body;
    }
}

// Range requests and resumes against a 100-byte static file; a start past its end gets 416.
TEST_F(HttpNginxListeners, RangesAndResume)
{
    std::string file = read_file(docroot("static/hundred.txt"));
    ASSERT_EQ(file.size(), 100u);
    struct Case {
        char const* range;
        telk_off_t resume;
        bool failonerror;
        TELKcode rc;
        long code;
        std::string body;
        char const* content_range;
    };
    Case const cases[] = {
        {"0-9", 0, false, TELKE_OK, 206, file.substr(0, 10), "bytes 0-9/100"},
        {"10-", 0, false, TELKE_OK, 206, file.substr(10), "bytes 10-99/100"},
        {"-5", 0, false, TELKE_OK, 206, file.substr(95), "bytes 95-99/100"},
        {"90-200", 0, false, TELKE_OK, 206, file.substr(90), "bytes 90-99/100"},
        {nullptr, 40, false, TELKE_OK, 206, file.substr(40), "bytes 40-99/100"},
        {nullptr, 99, true, TELKE_OK, 206, file.substr(99), "bytes 99-99/100"},
        // Resuming at or past the end: nothing is left to get, which is no error.
        {nullptr, 100, true, TELKE_OK, 416, "", "bytes */100"},
        {nullptr, 150, false, TELKE_OK, 416, "", "bytes */100"},
        // A plain range past the end is the server's error page, or an error with FAILONERROR.
        {"200-", 0, true, TELKE_HTTP_RETURNED_ERROR, 416, "", "bytes */100"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(std::string(k.range ? k.range : "resume ") + std::to_string(k.resume));
        Client c;
        if (k.range)
            telk_easy_setopt(c.h, TELKOPT_RANGE, k.range);
        if (k.resume)
            telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, k.resume);
        telk_easy_setopt(c.h, TELKOPT_FAILONERROR, long(k.failonerror));
        EXPECT_EQ(c.perform(url("/static/hundred.txt")), k.rc) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), k.code);
        EXPECT_EQ(c.body, k.body);
        EXPECT_NE(c.headers.find(std::string("Content-Range: ") + k.content_range + "\r\n"),
                  std::string::npos)
            << c.headers;
        std::string range = k.range ? k.range : std::to_string(k.resume) + "-";
        EXPECT_NE(c.wire.heads.find("Range: bytes=" + range + "\r\n"), std::string::npos) << c.wire.heads;
    }
    // Without FAILONERROR the 416 page of a plain range is the body.
    Client c;
    telk_easy_setopt(c.h, TELKOPT_RANGE, "200-");
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 416);
    EXPECT_NE(c.body.find("416"), std::string::npos) << c.body;
    // The error page a resume past the end ignores is still read off the connection, which serves
    // the next request.
    telk_easy_setopt(c.h, TELKOPT_RANGE, static_cast<char*>(nullptr));
    telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(100));
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 416);
    EXPECT_TRUE(c.body.empty()) << c.body;
    telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(0));
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(c.body, file);

    // nginx serves gzip'ed responses whole, ignoring ranges: a plain range gets the whole body, a
    // resume cannot go on.
    Client z;
    z.header("Accept-Encoding: gzip");
    telk_easy_setopt(z.h, TELKOPT_RANGE, "0-9");
    ASSERT_EQ(z.perform(url("/words.txt")), TELKE_OK) << z.err;
    EXPECT_EQ(z.info(TELKINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(gunzip(z.body), read_file(docroot("words.txt")));
    telk_easy_setopt(z.h, TELKOPT_RANGE, static_cast<char*>(nullptr));
    telk_easy_setopt(z.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(10));
    EXPECT_EQ(z.perform(url("/words.txt")), TELKE_RANGE_ERROR);
    EXPECT_STREQ(z.err, "HTTP server does not seem to support byte ranges. Cannot resume.");
    EXPECT_TRUE(z.body.empty()) << z.body.size();
}

// Time conditions around the file's modification time (2020-06-15 12:00:00 UTC). Under /static/
// nginx answers 304 for any If-Modified-Since at or after it; under /exact/ only for that very time,
// so a later time gets the whole file and the library itself must hold the body back.
TEST_F(HttpNginxListeners, TimeConditionsAndFileTime)
{
    constexpr long mtime = 1592222400;
    std::string file = read_file(docroot("static/hundred.txt"));
    struct Case {
        char const* path;
        long condition;
        long when;
        long code;
        bool unmet;
        bool body;
    };
    Case const cases[] = {
        {"/static/hundred.txt", TELK_TIMECOND_IFMODSINCE, mtime - 3600, 200, false, true},
        {"/static/hundred.txt", TELK_TIMECOND_IFMODSINCE, mtime, 304, true, false},
        {"/static/hundred.txt", TELK_TIMECOND_IFMODSINCE, mtime + 3600, 304, true, false},
        {"/exact/hundred.txt", TELK_TIMECOND_IFMODSINCE, mtime - 3600, 200, false, true},
        {"/exact/hundred.txt", TELK_TIMECOND_IFMODSINCE, mtime + 3600, 304, true, false},
        {"/static/hundred.txt", TELK_TIMECOND_IFUNMODSINCE, mtime + 3600, 200, false, true},
        {"/static/hundred.txt", TELK_TIMECOND_IFUNMODSINCE, mtime - 3600, 412, false, false},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " condition " + std::to_string(k.condition) + " at " +
                     std::to_string(k.when - mtime));
        Client c;
        telk_easy_setopt(c.h, TELKOPT_TIMECONDITION, k.condition);
        telk_easy_setopt(c.h, TELKOPT_TIMEVALUE, k.when);
        EXPECT_EQ(c.perform(url(k.path)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), k.code);
        EXPECT_EQ(c.info(TELKINFO_CONDITION_UNMET), long(k.unmet));
        if (k.body) {
            EXPECT_EQ(c.body, file);
        } else if (k.code == 304) {
            EXPECT_TRUE(c.body.empty()) << c.body;
        }
        char const* name =
            k.condition == TELK_TIMECOND_IFMODSINCE ? "If-Modified-Since" : "If-Unmodified-Since";
        EXPECT_NE(c.wire.heads.find(name), std::string::npos) << c.wire.heads;
    }

    Client c;
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info_off(TELKINFO_FILETIME_T), -1);
    telk_easy_setopt(c.h, TELKOPT_FILETIME, 1L);
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info_off(TELKINFO_FILETIME_T), mtime);
    EXPECT_EQ(c.info(TELKINFO_FILETIME), mtime);
    EXPECT_EQ(c.body, file);

    // A real 304 has no body and leaves the connection ready; a simulated one gave up reading the
    // body and closed it.
    telk_easy_setopt(c.h, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE));
    telk_easy_setopt(c.h, TELKOPT_TIMEVALUE, mtime + 60);
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 304);
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    ASSERT_EQ(c.perform(url("/exact/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 304);
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    EXPECT_TRUE(c.body.empty()) << c.body;
    telk_easy_setopt(c.h, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_NONE));
    ASSERT_EQ(c.perform(url("/static/hundred.txt")), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
    EXPECT_EQ(c.body, file);
}

// What the information values say after a redirect was followed, and after one was not.
TEST_F(HttpNginxListeners, InfoValuesAfterRedirects)
{
    struct Case {
        char const* path;
        long follow;
        long redirects;
        long code;
        std::string effective;
        std::string redirect_url;
        char const* content_type;
    };
    Case const cases[] = {
        {"/to-echo", 0, 0, 302, url("/to-echo"), url("/echo"), "text/html"},
        {"/to-echo", 1, 1, 200, url("/echo"), "<null>", "text/plain"},
        {"/hop2", 1, 2, 200, url("/hello.txt"), "<null>", "text/plain"},
        {"/hop2", 0, 0, 302, url("/hop2"), url("/redir"), "text/html"},
        {"/hello.txt", 1, 0, 200, url("/hello.txt"), "<null>", "text/plain"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " follow " + std::to_string(k.follow));
        Client c;
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, k.follow);
        ASSERT_EQ(c.perform(url(k.path)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), k.redirects);
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), k.code);
        EXPECT_EQ(c.info_str(TELKINFO_EFFECTIVE_URL), k.effective);
        EXPECT_EQ(c.info_str(TELKINFO_REDIRECT_URL), k.redirect_url);
        EXPECT_EQ(c.info_str(TELKINFO_CONTENT_TYPE), k.content_type);
        // Every response's header block, as the header callback got it.
        EXPECT_EQ(c.info(TELKINFO_HEADER_SIZE), long(c.headers.size()));
        size_t blocks = 0;
        for (size_t at = 0; (at = c.headers.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
            ++blocks;
        EXPECT_EQ(blocks, size_t(k.redirects + 1)) << c.headers;
    }
}

// FOLLOWLOCATION modes with a custom method, POSTREDIR, and the protocols a redirect may go to. A
// custom method or POST on a static file gets 405 from nginx, which shows what the followed request
// was.
TEST_F(HttpNginxListeners, FollowModesPostRedirAndProtocols)
{
    struct Case {
        char const* name;
        char const* path;
        long follow;
        char const* custom;
        bool post;
        long postredir;
        char const* method; // of the followed request
        long code;
    };
    Case const cases[] = {
        {"custom kept on 301", "/redir", 1, "OPTIONS", false, 0, "OPTIONS", 405},
        {"custom dropped after the first request", "/redir", 3, "OPTIONS", false, 0, "GET", 200},
        {"custom post sticks on 302", "/r302", 1, "PATCH", true, 0, "PATCH", 405},
        {"custom post switches on 302", "/r302", 2, "PATCH", true, 0, "GET", 200},
        {"post kept on 301", "/redir", 1, nullptr, true, TELK_REDIR_POST_301, "POST", 405},
        {"post kept on 302", "/r302", 1, nullptr, true, TELK_REDIR_POST_302, "POST", 405},
        {"post kept on 303", "/r303", 1, nullptr, true, TELK_REDIR_POST_303, "POST", 405},
        {"post on 303 with the 301 bit", "/r303", 1, nullptr, true, TELK_REDIR_POST_301, "GET", 200},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, k.follow);
        if (k.custom)
            telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, k.custom);
        if (k.post)
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, "a=1");
        telk_easy_setopt(c.h, TELKOPT_POSTREDIR, k.postredir);
        ASSERT_EQ(c.perform(url(k.path)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), k.code);
        EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), 1);
        EXPECT_NE(c.wire.heads.find(std::string("\r\n\r\n") + k.method + " /hello.txt HTTP/1.1\r\n"),
                  std::string::npos)
            << c.wire.heads;
        EXPECT_EQ(c.info_str(TELKINFO_EFFECTIVE_METHOD), k.method);
    }

    // A redirect to a scheme outside the allowed set is refused before anything is fetched.
    Client c;
    telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
    EXPECT_EQ(c.perform(url("/to-file")), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(c.err, "Protocol \"file\" disabled (in redirect)");
    EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), 1);
    EXPECT_TRUE(c.body.empty()) << c.body;
    telk_easy_setopt(c.h, TELKOPT_REDIR_PROTOCOLS_STR, "https");
    EXPECT_EQ(c.perform(url("/redir")), TELKE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(c.err, "Protocol \"http\" disabled (in redirect)");
    EXPECT_EQ(c.wire.heads.find("/hello.txt"), std::string::npos) << c.wire.heads;
}

// AUTOREFERER: the followed request names the URL that redirected, without credentials and fragment.
TEST_F(HttpNginxListeners, AutoRefererOverARedirect)
{
    std::string first = url("/to-echo");
    std::string with_userinfo = "http://user:secret@127.0.0.1:" + std::to_string(port_) + "/to-echo#part";
    struct Case {
        std::string start;
        bool auto_referer;
        std::string seen;
    };
    Case const cases[] = {
        {first, true, first},
        {with_userinfo, true, first},
        {first, false, ""},
        // Two hops: the last request names the URL of the one before.
        {url("/hop-echo"), true, first},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.start + (k.auto_referer ? " auto" : ""));
        Client c;
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(c.h, TELKOPT_AUTOREFERER, long(k.auto_referer));
        ASSERT_EQ(c.perform(k.start), TELKE_OK) << c.err;
        EXPECT_EQ(echoed(c.body, "referer"), k.seen) << c.body;
        // The first request has no Referer of its own; the second has the one nginx saw.
        size_t end = c.wire.heads.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(c.wire.heads.substr(0, end).find("Referer"), std::string::npos) << c.wire.heads;
        bool second_has = c.wire.heads.find("\r\nReferer: " + k.seen + "\r\n", end) != std::string::npos;
        EXPECT_EQ(second_has, k.auto_referer) << c.wire.heads;
    }
}

// Credentials set for the first host stay there: a redirect to another host (127.0.0.2, or [::1])
// on the same port gets no Authorization or Cookie header unless UNRESTRICTED_AUTH allows it.
TEST_F(HttpNginxListeners, CredentialsStayWithTheFirstHost)
{
    struct Case {
        char const* path;
        bool unrestricted;
    };
    Case const cases[] = {
        {"/to-other-host", false},
        {"/to-other-host", true},
        {"/to-ipv6", false},
        {"/to-ipv6", true},
    };
    // What the first host itself receives with these settings.
    Client direct;
    direct.header("Authorization: Bearer sekrit");
    direct.header("Cookie: session=abc");
    ASSERT_EQ(direct.perform(url("/echo")), TELKE_OK) << direct.err;
    std::string auth = echoed(direct.body, "auth");
    EXPECT_EQ(auth, "Bearer sekrit") << direct.body;
    EXPECT_EQ(echoed(direct.body, "cookie"), "session=abc");
    // Credentials given as an option: whatever they make the first host get, the other host gets only
    // when allowed.
    Client with_userpwd;
    telk_easy_setopt(with_userpwd.h, TELKOPT_USERPWD, "user:pass");
    ASSERT_EQ(with_userpwd.perform(url("/echo")), TELKE_OK) << with_userpwd.err;
    std::string userpwd_auth = echoed(with_userpwd.body, "auth");

    for (Case const& k : cases) {
        SCOPED_TRACE(std::string(k.path) + (k.unrestricted ? " unrestricted" : ""));
        if (std::string(k.path) == "/to-ipv6" && !has_ipv6())
            continue;
        Client c;
        c.header("Authorization: Bearer sekrit");
        c.header("Cookie: session=abc");
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(c.h, TELKOPT_UNRESTRICTED_AUTH, long(k.unrestricted));
        ASSERT_EQ(c.perform(url(k.path)), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), 1);
        EXPECT_EQ(echoed(c.body, "auth"), k.unrestricted ? auth : "") << c.body;
        EXPECT_EQ(echoed(c.body, "cookie"), k.unrestricted ? "session=abc" : "") << c.body;
        // The first request carried them.
        EXPECT_NE(c.wire.heads.find("Authorization: Bearer sekrit\r\n"), std::string::npos) << c.wire.heads;
        bool v6 = std::string(k.path) == "/to-ipv6";
        EXPECT_EQ(c.info_str(TELKINFO_EFFECTIVE_URL), url_on(v6 ? "[::1]" : "127.0.0.2", "/echo"));
        EXPECT_EQ(c.info_str(TELKINFO_PRIMARY_IP), v6 ? "::1" : "127.0.0.2");
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 2);

        Client u;
        telk_easy_setopt(u.h, TELKOPT_USERPWD, "user:pass");
        telk_easy_setopt(u.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(u.h, TELKOPT_UNRESTRICTED_AUTH, long(k.unrestricted));
        ASSERT_EQ(u.perform(url(k.path)), TELKE_OK) << u.err;
        EXPECT_EQ(echoed(u.body, "auth"), k.unrestricted ? userpwd_auth : "") << u.body;
    }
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

// Bodies of the POST kinds, as nginx stored them: the request keeps its POST framing, but the method
// is "PUT", so the WebDAV location writes the body to a file that is then read back.
TEST_F(HttpNginxListeners, PostBodiesReachTheServer)
{
    enum class From { Fields, CopiedFields, Callback };
    struct Case {
        char const* name;
        From from;
        size_t size;
        bool size_known;
        bool chunked;
        bool expect;
    };
    Case const cases[] = {
        {"fields", From::Fields, 3000, true, false, false},
        {"copied fields", From::CopiedFields, 3000, true, false, false},
        {"large fields", From::Fields, 2 * 1048576, true, false, true},
        {"callback of known size", From::Callback, 100000, true, false, false},
        {"callback of unknown size", From::Callback, 100000, false, true, true},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        std::string body = varied_bytes(k.size);
        Client c;
        Source src;
        telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, "PUT");
        switch (k.from) {
        case From::Fields:
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, body.data());
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(body.size()));
            break;
        case From::CopiedFields: {
            std::string scratch = body;
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(scratch.size()));
            telk_easy_setopt(c.h, TELKOPT_COPYPOSTFIELDS, scratch.data());
            // The library sends its own copy: what the application does to its buffer afterwards
            // does not matter.
            scratch.assign(scratch.size(), 'z');
            break;
        }
        case From::Callback:
            src.data = body;
            telk_easy_setopt(c.h, TELKOPT_POST, 1L);
            telk_easy_setopt(c.h, TELKOPT_READFUNCTION, dribble);
            telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
            telk_easy_setopt(c.h, TELKOPT_POSTFIELDSIZE_LARGE, telk_off_t(k.size_known ? k.size : -1));
            break;
        }
        std::string path = "/put/post-" + std::to_string(int(k.from)) + "-" + std::to_string(k.size) + "-" +
                           std::to_string(getpid()) + ".bin";
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
        EXPECT_EQ(c.wire.heads.rfind("PUT " + path + " HTTP/1.1\r\n", 0), 0u) << c.wire.heads;
        EXPECT_NE(c.wire.heads.find("Content-Type: application/x-www-form-urlencoded\r\n"),
                  std::string::npos);
        bool te = c.wire.heads.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        bool expect = c.wire.heads.find("Expect: 100-continue\r\n") != std::string::npos;
        EXPECT_EQ(te, k.chunked) << c.wire.heads;
        EXPECT_EQ(expect, k.expect) << c.wire.heads;
        EXPECT_TRUE(read_file(dir_ + "/docroot" + path) == body);
        EXPECT_TRUE((k.chunked ? dechunk(c.wire.data) : c.wire.data) == body);

        // The body was sent in full, so the connection serves the next request.
        telk_easy_setopt(c.h, TELKOPT_CUSTOMREQUEST, "DELETE");
        telk_easy_setopt(c.h, TELKOPT_HTTPGET, 1L);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 204);
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    }
}

// A body larger than the server takes: nginx refuses it with 413 before it asks for the body, so the
// body is never read from the application, and the error is reported once.
TEST_F(HttpNginxListeners, RefusedUploadIsNotSent)
{
    struct Endless {
        size_t served = 0;
    };
    auto serve = [](char* buf, size_t size, size_t n, void* userp) -> size_t {
        std::memset(buf, 'u', size * n);
        static_cast<Endless*>(userp)->served += size * n;
        return size * n;
    };
    for (bool failonerror : {false, true}) {
        SCOPED_TRACE(failonerror ? "FAILONERROR" : "plain");
        Client c;
        Endless e;
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, +serve);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &e);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(200) * 1048576);
        telk_easy_setopt(c.h, TELKOPT_FAILONERROR, long(failonerror));
        std::string path = "/put/too-big-" + std::to_string(getpid()) + ".bin";
        EXPECT_EQ(c.perform(url(path.c_str())), failonerror ? TELKE_HTTP_RETURNED_ERROR : TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 413);
        EXPECT_EQ(e.served, 0u);
        EXPECT_TRUE(c.wire.data.empty());
        EXPECT_FALSE(file_exists(dir_ + "/docroot" + path));
    }
}

// MAXFILESIZE against the announced length of real files: one byte over the limit is refused before
// any of the body is delivered, the limit itself is fine.
TEST_F(HttpNginxListeners, MaxFileSizeAtTheBoundary)
{
    if (!file_exists(docroot("ladder/1024.bin")))
        GTEST_SKIP() << "no ladder files";
    Client c;
    telk_easy_setopt(c.h, TELKOPT_MAXFILESIZE_LARGE, telk_off_t(1023));
    ASSERT_EQ(c.perform(url("/ladder/1023.bin")), TELKE_OK) << c.err;
    EXPECT_TRUE(c.body == read_file(docroot("ladder/1023.bin")));
    EXPECT_EQ(c.perform(url("/ladder/1024.bin")), TELKE_FILESIZE_EXCEEDED);
    EXPECT_STREQ(c.err, "Maximum file size exceeded");
    EXPECT_TRUE(c.body.empty());

    // A chunked body announces no size: it is cut at the limit as it arrives.
    std::string whole;
    {
        Client z;
        z.header("Accept-Encoding: gzip");
        ASSERT_EQ(z.perform(url("/words.txt")), TELKE_OK) << z.err;
        whole = z.body;
    }
    ASSERT_GT(whole.size(), 100u);
    Client z;
    z.header("Accept-Encoding: gzip");
    telk_easy_setopt(z.h, TELKOPT_MAXFILESIZE_LARGE, telk_off_t(100));
    EXPECT_EQ(z.perform(url("/words.txt")), TELKE_FILESIZE_EXCEEDED);
    EXPECT_EQ(std::string(z.err).rfind("Exceeded the maximum allowed file size (100) with ", 0), 0u) << z.err;
    EXPECT_EQ(z.body, whole.substr(0, 100));
}

// HTTP/1.0 requests: nginx answers in 1.1 but closes each connection, so none is reused.
TEST_F(HttpNginxListeners, Http10RequestsCloseTheConnection)
{
    Client c;
    telk_easy_setopt(c.h, TELKOPT_HTTP_VERSION, long(TELK_HTTP_VERSION_1_0));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.perform(url("/echo")), TELKE_OK) << c.err;
        EXPECT_EQ(echoed(c.body, "request"), "GET /echo HTTP/1.0");
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1) << "transfer " << i;
    }
}

// TELKOPT_SEEKFUNCTION for a Source: back to an offset from the start.
int seek_source(void* userp, telk_off_t offset, int origin)
{
    auto* src = static_cast<Source*>(userp);
    if (origin != SEEK_SET || offset < 0 || size_t(offset) > src->data.size())
        return 1; // TELK_SEEKFUNC_FAIL
    src->pos = size_t(offset);
    return TELK_SEEKFUNC_OK;
}

// A PUT redirected with 307 or 308 is sent again, body and all, to the new target. Whether part of
// the body is already out when the redirect arrives depends on timing (nginx answers 100 Continue
// and the redirect at once), so the body can be rewound through the seek callback either way.
TEST_F(HttpNginxListeners, RedirectedPutSendsTheBodyAgain)
{
    struct Case {
        char const* path;
        size_t size;
    };
    Case const cases[] = {
        {"/put-307", 5000},
        {"/put-308", 5000},
        {"/put-307", 2 * 1048576},
        {"/put-308", 2 * 1048576},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.size));
        std::string name =
            std::string("redirected-") + (k.path + 5) + "-" + std::to_string(getpid()) + ".bin";
        std::string target = "/put/" + name;
        std::remove((dir_ + "/docroot" + target).c_str());
        Client c;
        Source src;
        src.data = varied_bytes(k.size);
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(k.size));
        telk_easy_setopt(c.h, TELKOPT_SEEKFUNCTION, seek_source);
        telk_easy_setopt(c.h, TELKOPT_SEEKDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        ASSERT_EQ(c.perform(url((std::string(k.path) + "/" + name).c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
        EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), 1);
        EXPECT_NE(c.wire.heads.find("PUT " + target + " HTTP/1.1\r\n"), std::string::npos) << c.wire.heads;
        EXPECT_TRUE(read_file(dir_ + "/docroot" + target) == src.data);
    }
}

// The default reader over a regular file goes back to the file's start with fseek when a redirect
// asks for the body again.
TEST_F(HttpNginxListeners, RedirectedPutFromAFileRewindsIt)
{
    std::string data = varied_bytes(300000);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
    rewind(file);
    std::string name = "rewound-" + std::to_string(getpid()) + ".bin";
    std::remove((dir_ + "/docroot/put/" + name).c_str());
    Client c;
    telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
    telk_easy_setopt(c.h, TELKOPT_READDATA, file);
    telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(data.size()));
    telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
    EXPECT_EQ(c.perform(url(("/put-307/" + name).c_str())), TELKE_OK) << c.err;
    EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 201);
    EXPECT_NE(c.wire.heads.find("PUT /put/" + name + " HTTP/1.1\r\n"), std::string::npos) << c.wire.heads;
    EXPECT_TRUE(read_file(dir_ + "/docroot/put/" + name) == data);
    fclose(file);
}

// How nginx sees the framing of request bodies: lengths, the ranges of resumed and ranged uploads,
// chunking and the expectation, each as the request head announced it.
TEST_F(HttpNginxListeners, BodyHeadersAsNginxSeesThem)
{
    struct Case {
        char const* name;
        std::function<void(Client&, Source&)> setup;
        char const* clen;
        char const* crange;
        char const* te;
        char const* expect;
        char const* ctype;
        std::string body; // the body bytes that went out (dechunked)
    };
    std::string const ten = "0123456789";
    auto put = [](Client& c, Source& src, std::string const& data) {
        src.data = data;
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(data.size()));
    };
    std::vector<Case> const cases = {
        {"resumed put",
         [&](Client& c, Source& src) {
             put(c, src, ten);
             telk_easy_setopt(c.h, TELKOPT_SEEKFUNCTION, seek_source);
             telk_easy_setopt(c.h, TELKOPT_SEEKDATA, &src);
             telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(4));
         },
         "6", "bytes 4-9/10", "", "", "", "456789"},
        {"put resumed at an unknown offset",
         [&](Client& c, Source& src) {
             put(c, src, ten);
             telk_easy_setopt(c.h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(-1));
         },
         "10", "bytes 0-9/10", "", "", "", ten},
        {"ranged put",
         [&](Client& c, Source& src) {
             put(c, src, ten);
             telk_easy_setopt(c.h, TELKOPT_RANGE, "0-9");
         },
         "10", "bytes 0-9/10", "", "", "", ten},
        {"fields of unstated size",
         [](Client& c, Source&) { telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, "a=1&b=22"); }, "8", "", "", "",
         "application/x-www-form-urlencoded", "a=1&b=22"},
        {"empty fields", [](Client& c, Source&) { telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, ""); }, "0", "",
         "", "", "application/x-www-form-urlencoded", ""},
        {"fields with the user's content type",
         [](Client& c, Source&) {
             telk_easy_setopt(c.h, TELKOPT_POSTFIELDS, "{}");
             c.header("Content-Type: application/json");
         },
         "2", "", "", "", "application/json", "{}"},
        {"callback post of unknown size",
         [&](Client& c, Source& src) {
             src.data = ten;
             telk_easy_setopt(c.h, TELKOPT_POST, 1L);
             telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
             telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
             telk_easy_setopt(c.h, TELKOPT_EXPECT_100_TIMEOUT_MS, 50L);
         },
         "", "", "chunked", "100-continue", "application/x-www-form-urlencoded", ten},
        {"large put without the expectation",
         [&](Client& c, Source& src) {
             put(c, src, varied_bytes(2 * 1048576));
             c.header("Expect:");
         },
         "2097152", "", "", "", "", varied_bytes(2 * 1048576)},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        Source src;
        k.setup(c, src);
        ASSERT_EQ(c.perform(url("/echo-body")), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
        EXPECT_EQ(echoed(c.body, "clen"), k.clen) << c.body;
        EXPECT_EQ(echoed(c.body, "crange"), k.crange) << c.body;
        EXPECT_EQ(echoed(c.body, "te"), k.te) << c.body;
        EXPECT_EQ(echoed(c.body, "expect"), k.expect) << c.body;
        EXPECT_EQ(echoed(c.body, "ctype"), k.ctype) << c.body;
        std::string sent = std::string(k.te) == "chunked" ? dechunk(c.wire.data) : c.wire.data;
        EXPECT_TRUE(sent == k.body) << sent.size() << " bytes sent";
    }
}

// A PUT answered with 303 is followed with a GET that carries no body, whatever POSTREDIR says
// (RFC 9110 section 15.4.4); the upload is not read a second time.
TEST_F(HttpNginxListeners, PutAnswered303IsFollowedWithAGet)
{
    std::string hello = read_file(docroot("hello.txt"));
    for (long postredir : {0L, long(TELK_REDIR_POST_ALL)}) {
        SCOPED_TRACE(postredir);
        Client c;
        Source src;
        src.data = varied_bytes(5000);
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(src.data.size()));
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        telk_easy_setopt(c.h, TELKOPT_POSTREDIR, postredir);
        ASSERT_EQ(c.perform(url("/r303")), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 200);
        EXPECT_EQ(c.info(TELKINFO_REDIRECT_COUNT), 1);
        EXPECT_EQ(c.info_str(TELKINFO_EFFECTIVE_METHOD), "GET");
        EXPECT_EQ(c.body, hello);
        size_t at = c.wire.heads.find("GET /hello.txt HTTP/1.1\r\n");
        ASSERT_NE(at, std::string::npos) << c.wire.heads;
        std::string second = c.wire.heads.substr(at);
        EXPECT_EQ(second.find("Content-Length"), std::string::npos) << second;
        EXPECT_EQ(second.find("Transfer-Encoding"), std::string::npos) << second;
        EXPECT_LE(c.wire.data.size(), src.data.size()); // at most the first request's body
        EXPECT_LE(src.pos, src.data.size());
    }
}

// An upload that ends before its announced size, or that the callback aborts, fails and leaves no
// file behind; the next transfer gets a fresh connection.
TEST_F(HttpNginxListeners, BrokenUploadsFail)
{
    struct Case {
        char const* name;
        bool abort;
        TELKcode rc;
        char const* message;
    };
    Case const cases[] = {
        {"short", false, TELKE_READ_ERROR,
         "client read function EOF fail, only 5000/10000 of needed bytes read"},
        {"aborted", true, TELKE_ABORTED_BY_CALLBACK, nullptr},
    };
    auto aborting = [](char*, size_t, size_t, void*) -> size_t { return TELK_READFUNC_ABORT; };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        Source src;
        src.data = varied_bytes(5000);
        std::string path = "/put/broken-" + std::string(k.name) + "-" + std::to_string(getpid()) + ".bin";
        ASSERT_EQ(c.perform(url("/hello.txt")), TELKE_OK) << c.err;
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 1L);
        if (k.abort)
            telk_easy_setopt(c.h, TELKOPT_READFUNCTION, +aborting);
        else
            telk_easy_setopt(c.h, TELKOPT_READFUNCTION, feed);
        telk_easy_setopt(c.h, TELKOPT_READDATA, &src);
        telk_easy_setopt(c.h, TELKOPT_INFILESIZE_LARGE, telk_off_t(10000));
        EXPECT_EQ(c.perform(url(path.c_str())), k.rc) << c.err;
        if (k.message) {
            EXPECT_STREQ(c.err, k.message);
        }
        telk_easy_setopt(c.h, TELKOPT_UPLOAD, 0L);
        ASSERT_EQ(c.perform(url(path.c_str())), TELKE_OK) << c.err;
        EXPECT_EQ(c.info(TELKINFO_RESPONSE_CODE), 404);
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 1);
    }
}

// A user Host header stays on redirects to the same host and is replaced by the target's own on a
// redirect to another host.
TEST_F(HttpNginxListeners, UserHostHeaderOnRedirects)
{
    struct Case {
        char const* path;
        std::string host_seen;
    };
    Case const cases[] = {
        {"/echo", "custom.test:99"},
        {"/to-echo", "custom.test:99"},
        {"/to-other-host", "127.0.0.2:" + std::to_string(port_)},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.path);
        Client c;
        c.header("Host: custom.test:99");
        telk_easy_setopt(c.h, TELKOPT_FOLLOWLOCATION, 1L);
        ASSERT_EQ(c.perform(url(k.path)), TELKE_OK) << c.err;
        EXPECT_EQ(echoed(c.body, "host"), k.host_seen) << c.body;
        EXPECT_EQ(c.wire.heads.rfind("Host: custom.test:99\r\n", 0), std::string::npos);
        EXPECT_NE(c.wire.heads.find("\r\nHost: custom.test:99\r\n"), std::string::npos) << c.wire.heads;
    }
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

// The receive buffer size sets where reads split the head and the body, the chunk framing and the
// gzip stream: every size gets the same bytes.
TEST_F(HttpNginxListeners, ReceiveBufferSizes)
{
    std::string big = read_file(docroot("big.bin"));
    std::string words = read_file(docroot("words.txt"));
    for (long size : {1024L, 1500L, 16384L, 1048576L, 10485760L}) {
        SCOPED_TRACE(size);
        Client c;
        telk_easy_setopt(c.h, TELKOPT_BUFFERSIZE, size);
        telk_easy_setopt(c.h, TELKOPT_VERBOSE, 0L);
        ASSERT_EQ(c.perform(url("/big.bin")), TELKE_OK) << c.err;
        EXPECT_TRUE(c.body == big) << c.body.size();
        c.header("Accept-Encoding: gzip");
        ASSERT_EQ(c.perform(url("/words.txt")), TELKE_OK) << c.err;
        EXPECT_NE(c.headers.find("Transfer-Encoding: chunked"), std::string::npos) << c.headers;
        EXPECT_EQ(gunzip(c.body), words);
        EXPECT_EQ(c.info(TELKINFO_NUM_CONNECTS), 0);
    }
}

// With one connection per host allowed, 20 transfers at once to the server that closes after 5
// requests queue for it and all complete over 4 connections.
TEST_F(HttpNginxListeners, KeepAliveLimitWithQueuedTransfers)
{
    EXPECT_EQ(queued_transfers(20, url_on("127.0.0.2", "/hello.txt"), TELKMOPT_MAX_HOST_CONNECTIONS,
                               read_file(docroot("hello.txt"))),
              4);
}

// A name with addresses of both families (given with RESOLVE): the IP version option picks the
// listener, and an address nobody listens on is passed over for the next one.
TEST_F(HttpNginxListeners, AddressFamiliesAndFallback)
{
    if (!has_ipv6())
        GTEST_SKIP() << "no IPv6 on loopback";
    std::string p = std::to_string(port_);
    struct Case {
        std::string entry;
        long ipresolve;
        char const* ip;
    };
    Case const cases[] = {
        {"both.test:" + p + ":[::1],127.0.0.1", TELK_IPRESOLVE_V4, "127.0.0.1"},
        {"both.test:" + p + ":[::1],127.0.0.1", TELK_IPRESOLVE_V6, "::1"},
        {"both.test:" + p + ":127.0.0.3,127.0.0.1", TELK_IPRESOLVE_WHATEVER, "127.0.0.1"},
        {"both.test:" + p + ":127.0.0.3,[::1]", TELK_IPRESOLVE_WHATEVER, "::1"},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.entry + " " + std::to_string(k.ipresolve));
        Client c;
        telk_slist* resolve = telk_slist_append(nullptr, k.entry.c_str());
        telk_easy_setopt(c.h, TELKOPT_RESOLVE, resolve);
        telk_easy_setopt(c.h, TELKOPT_IPRESOLVE, k.ipresolve);
        TELKcode rc = c.perform("http://both.test:" + p + "/echo");
        telk_slist_free_all(resolve);
        ASSERT_EQ(rc, TELKE_OK) << c.err;
        EXPECT_EQ(c.info_str(TELKINFO_PRIMARY_IP), k.ip);
        EXPECT_EQ(echoed(c.body, "host"), "both.test:" + p);
    }
}

// A chunked PUT that waits for 100 Continue, sent through a proxy in absolute form, with each
// allocation failing in turn: every failure is reported and leaks nothing, and the run that succeeds
// stores the body.
TEST_F(HttpNginxListeners, ProxiedChunkedPutSurvivesEveryAllocationFailure)
{
    std::string proxy = url("");
    std::string name = "/put/sweep-" + std::to_string(getpid()) + ".bin";
    std::string target = url_on("127.0.0.2", name.c_str());
    std::string data = varied_bytes(30000);
    telk_easy_cleanup(h_);
    h_ = nullptr;
    uint64_t allocations = telk_test::sweep_allocation_failures([&] {
        TELK* h = telk_easy_init();
        if (!h)
            return false;
        Source src;
        src.data = data;
        std::string got;
        bool ok = telk_easy_setopt(h, TELKOPT_URL, target.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_PROXY, proxy.c_str()) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_UPLOAD, 1L) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_READFUNCTION, dribble) == TELKE_OK &&
                  telk_easy_setopt(h, TELKOPT_READDATA, &src) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        long code = 0;
        if (ok) {
            telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
            ok = telk_easy_setopt(h, TELKOPT_UPLOAD, 0L) == TELKE_OK &&
                 telk_easy_setopt(h, TELKOPT_WRITEFUNCTION, collect) == TELKE_OK &&
                 telk_easy_setopt(h, TELKOPT_WRITEDATA, &got) == TELKE_OK && telk_easy_perform(h) == TELKE_OK;
        }
        if (ok) {
            EXPECT_TRUE(code == 201 || code == 204) << code;
            EXPECT_TRUE(got == data) << got.size();
        }
        telk_easy_cleanup(h);
        return ok;
    });
    EXPECT_GT(allocations, 0u);
}

// More paths with each allocation failing in turn: the Unix socket, IPv6, a followed relative
// redirect with AUTOREFERER, a time condition answered with 304, a resume past the end, a copied POST
// body, and a keep-alive limit forcing a new connection.
TEST_F(HttpNginxListeners, MorePathsSurviveEveryAllocationFailure)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string sock = unix_path();
    struct Scenario {
        char const* name;
        std::function<bool(TELK*, std::string*)> run;
        std::function<void(TELK*, std::string const&)> check;
    };
    auto set = [](TELK* h, TELKoption o, auto v) { return telk_easy_setopt(h, o, v) == TELKE_OK; };
    auto perform = [&](TELK* h, std::string const& u) {
        return set(h, TELKOPT_URL, u.c_str()) && telk_easy_perform(h) == TELKE_OK;
    };
    auto code_is = [](TELK* h, long want) {
        long code = 0;
        telk_easy_getinfo(h, TELKINFO_RESPONSE_CODE, &code);
        EXPECT_EQ(code, want);
    };
    std::vector<Scenario> scenarios = {
        {"unix socket",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_UNIX_SOCKET_PATH, sock.c_str()) && perform(h, url("/hello.txt"));
         },
         [&](TELK*, std::string const& body) { EXPECT_EQ(body, hello); }},
        {"redirect with referer",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_FOLLOWLOCATION, 1L) && set(h, TELKOPT_AUTOREFERER, 1L) &&
                    perform(h, url("/to-echo"));
         },
         [&](TELK*, std::string const& body) { EXPECT_EQ(echoed(body, "referer"), url("/to-echo")); }},
        {"304",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE)) &&
                    set(h, TELKOPT_TIMEVALUE, 1592222400L + 60) && perform(h, url("/static/hundred.txt"));
         },
         [&](TELK* h, std::string const& body) {
             code_is(h, 304);
             EXPECT_TRUE(body.empty());
         }},
        {"resume past the end",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_RESUME_FROM_LARGE, telk_off_t(100)) &&
                    perform(h, url("/static/hundred.txt"));
         },
         [&](TELK* h, std::string const& body) {
             code_is(h, 416);
             EXPECT_TRUE(body.empty());
         }},
        {"copied post",
         [&](TELK* h, std::string*) {
             return set(h, TELKOPT_COPYPOSTFIELDS, "a=1&b=2") && perform(h, url("/echo"));
         },
         [&](TELK*, std::string const& body) { EXPECT_EQ(echoed(body, "request"), "POST /echo HTTP/1.1"); }},
        {"keep-alive limit",
         [&](TELK* h, std::string* body) {
             for (int i = 0; i < 6; ++i) {
                 body->clear();
                 if (!perform(h, url_on("127.0.0.2", "/hello.txt")))
                     return false;
             }
             return true;
         },
         [&](TELK* h, std::string const& body) {
             EXPECT_EQ(body, hello);
             EXPECT_EQ(info_value(h, TELKINFO_NUM_CONNECTS, -1L), 1);
         }},
    };
    if (has_ipv6())
        scenarios.push_back({"ipv6",
                             [&](TELK* h, std::string*) { return perform(h, url_on("[::1]", "/hello.txt")); },
                             [&](TELK*, std::string const& body) { EXPECT_EQ(body, hello); }});
    telk_easy_cleanup(h_);
    h_ = nullptr;
    for (Scenario const& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        uint64_t made = telk_test::sweep_allocation_failures([&] {
            TELK* h = telk_easy_init();
            if (!h)
                return false;
            std::string body;
            bool ok = set(h, TELKOPT_WRITEFUNCTION, collect) && set(h, TELKOPT_WRITEDATA, &body) &&
                      sc.run(h, &body);
            if (ok)
                sc.check(h, body);
            telk_easy_cleanup(h);
            return ok;
        });
        EXPECT_GT(made, 0u);
    }
}

// The sockets and the timer the socket interface asks the application to watch.
struct EventLoop {
    std::vector<pollfd> fds;
    long timeout_ms = -1;
    int stalls = 0; // rounds with transfers running but nothing to wait for

    static int on_socket(TELK*, telk_socket_t s, int what, void* userp, void*)
    {
        auto* l = static_cast<EventLoop*>(userp);
        auto it = std::find_if(l->fds.begin(), l->fds.end(), [&](pollfd const& p) { return p.fd == s; });
        if (what == TELK_POLL_REMOVE) {
            if (it != l->fds.end())
                l->fds.erase(it);
            return 0;
        }
        if (it == l->fds.end()) {
            l->fds.push_back(pollfd{s, 0, 0});
            it = l->fds.end() - 1;
        }
        it->events = short(((what & TELK_POLL_IN) ? POLLIN : 0) | ((what & TELK_POLL_OUT) ? POLLOUT : 0));
        return 0;
    }
    static int on_timer(TELKM*, long timeout_ms, void* userp)
    {
        static_cast<EventLoop*>(userp)->timeout_ms = timeout_ms;
        return 0;
    }
    // Drives m with telk_multi_socket_action until no transfer runs; the first failing multi call
    // ends it and is returned.
    TELKMcode run(TELKM* m)
    {
        if (telk_multi_setopt(m, TELKMOPT_SOCKETFUNCTION, on_socket) != TELKM_OK ||
            telk_multi_setopt(m, TELKMOPT_SOCKETDATA, this) != TELKM_OK ||
            telk_multi_setopt(m, TELKMOPT_TIMERFUNCTION, on_timer) != TELKM_OK ||
            telk_multi_setopt(m, TELKMOPT_TIMERDATA, this) != TELKM_OK)
            return TELKM_BAD_HANDLE;
        int running = 0;
        TELKMcode mc = telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running);
        for (int round = 0; mc == TELKM_OK && running && round < 1000000; ++round) {
            // Nothing would ever wake such a transfer; the poll below gives up after a second, and
            // after a few of those so does the loop.
            if (fds.empty() && timeout_ms < 0 && ++stalls > 2)
                return TELKM_INTERNAL_ERROR;
            int ready = poll(fds.data(), nfds_t(fds.size()), timeout_ms < 0 ? 1000 : int(timeout_ms));
            if (ready <= 0) {
                mc = telk_multi_socket_action(m, TELK_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            std::vector<pollfd> copy = fds;
            for (pollfd const& p : copy) {
                int ev = ((p.revents & POLLIN) ? TELK_CSELECT_IN : 0) |
                         ((p.revents & POLLOUT) ? TELK_CSELECT_OUT : 0) |
                         ((p.revents & (POLLERR | POLLHUP)) ? TELK_CSELECT_ERR : 0);
                if (ev && mc == TELKM_OK)
                    mc = telk_multi_socket_action(m, p.fd, ev, &running);
            }
        }
        return mc;
    }
};

// Transfers of many kinds at once, driven through the socket interface: each ends with its expected
// result, and no running transfer is ever left without a socket or a timer to wake it.
TEST_F(HttpNginxListeners, SocketInterfaceDrivesMixedTransfers)
{
    struct Job {
        char const* name;
        std::function<void(TELK*)> setup;
        TELKcode rc;
        std::function<void(TELK*, std::string const&)> check;
    };
    std::string hello = read_file(docroot("hello.txt"));
    std::string sock = unix_path();
    std::string p = std::to_string(port_);
    Source big;
    big.data = varied_bytes(3 * 1048576);
    Source chunked;
    chunked.data = varied_bytes(200000);
    std::string put_big = "/put/events-big-" + std::to_string(getpid()) + ".bin";
    std::string put_chunked = "/put/events-chunked-" + std::to_string(getpid()) + ".bin";
    telk_slist* resolve = telk_slist_append(nullptr, ("gone.test:" + p + ":127.0.0.3").c_str());
    auto code_is = [](TELK* h, long want) { EXPECT_EQ(info_value(h, TELKINFO_RESPONSE_CODE, -1L), want); };
    std::vector<Job> jobs = {
        {"get", [&](TELK* h) { telk_easy_setopt(h, TELKOPT_URL, url("/hello.txt").c_str()); }, TELKE_OK,
         [&](TELK*, std::string const& b) { EXPECT_EQ(b, hello); }},
        {"redirect",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/hop2").c_str());
             telk_easy_setopt(h, TELKOPT_FOLLOWLOCATION, 1L);
         },
         TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_EQ(b, hello); }},
        {"unix socket",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/big.bin").c_str());
             telk_easy_setopt(h, TELKOPT_UNIX_SOCKET_PATH, sock.c_str());
         },
         TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_TRUE(b == read_file(docroot("big.bin"))); }},
        {"put waiting for 100",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url(put_big.c_str()).c_str());
             telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(h, TELKOPT_READFUNCTION, feed);
             telk_easy_setopt(h, TELKOPT_READDATA, &big);
             telk_easy_setopt(h, TELKOPT_INFILESIZE_LARGE, telk_off_t(big.data.size()));
         },
         TELKE_OK,
         [&](TELK* h, std::string const&) {
             code_is(h, 201);
             EXPECT_TRUE(read_file(dir_ + "/docroot" + put_big) == big.data);
         }},
        {"chunked put",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url(put_chunked.c_str()).c_str());
             telk_easy_setopt(h, TELKOPT_UPLOAD, 1L);
             telk_easy_setopt(h, TELKOPT_READFUNCTION, dribble);
             telk_easy_setopt(h, TELKOPT_READDATA, &chunked);
         },
         TELKE_OK,
         [&](TELK* h, std::string const&) {
             code_is(h, 201);
             EXPECT_TRUE(read_file(dir_ + "/docroot" + put_chunked) == chunked.data);
         }},
        {"304",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/static/hundred.txt").c_str());
             telk_easy_setopt(h, TELKOPT_TIMECONDITION, long(TELK_TIMECOND_IFMODSINCE));
             telk_easy_setopt(h, TELKOPT_TIMEVALUE, 1592222400L + 60);
         },
         TELKE_OK,
         [&](TELK* h, std::string const& b) {
             code_is(h, 304);
             EXPECT_TRUE(b.empty());
         }},
        {"refused address",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, ("http://gone.test:" + p + "/").c_str());
             telk_easy_setopt(h, TELKOPT_RESOLVE, resolve);
         },
         TELKE_COULDNT_CONNECT, [&](TELK*, std::string const& b) { EXPECT_TRUE(b.empty()); }},
        {"fail on error",
         [&](TELK* h) {
             telk_easy_setopt(h, TELKOPT_URL, url("/missing.txt").c_str());
             telk_easy_setopt(h, TELKOPT_FAILONERROR, 1L);
         },
         TELKE_HTTP_RETURNED_ERROR, [&](TELK* h, std::string const&) { code_is(h, 404); }},
    };
    for (int i = 0; i < 6; ++i)
        jobs.push_back(
            {"keep-alive limit",
             [&](TELK* h) { telk_easy_setopt(h, TELKOPT_URL, url_on("127.0.0.2", "/hello.txt").c_str()); },
             TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_EQ(b, hello); }});
    if (has_ipv6())
        jobs.push_back(
            {"ipv6",
             [&](TELK* h) { telk_easy_setopt(h, TELKOPT_URL, url_on("[::1]", "/words.txt").c_str()); },
             TELKE_OK, [&](TELK*, std::string const& b) { EXPECT_EQ(b, read_file(docroot("words.txt"))); }});

    TELKM* m = telk_multi_init();
    ASSERT_NE(m, nullptr);
    std::vector<TELK*> easy(jobs.size());
    std::vector<std::string> bodies(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        easy[i] = telk_easy_init();
        ASSERT_NE(easy[i], nullptr);
        telk_easy_setopt(easy[i], TELKOPT_WRITEFUNCTION, collect);
        telk_easy_setopt(easy[i], TELKOPT_WRITEDATA, &bodies[i]);
        telk_easy_setopt(easy[i], TELKOPT_PRIVATE, reinterpret_cast<void*>(i));
        jobs[i].setup(easy[i]);
        ASSERT_EQ(telk_multi_add_handle(m, easy[i]), TELKM_OK);
    }
    EventLoop loop;
    EXPECT_EQ(loop.run(m), TELKM_OK);
    EXPECT_EQ(loop.stalls, 0);
    size_t finished = 0;
    int left = 0;
    while (TELKMsg* msg = telk_multi_info_read(m, &left)) {
        ASSERT_EQ(msg->msg, TELKMSG_DONE);
        void* priv = nullptr;
        telk_easy_getinfo(msg->easy_handle, TELKINFO_PRIVATE, &priv);
        size_t i = reinterpret_cast<size_t>(priv);
        SCOPED_TRACE(jobs[i].name);
        EXPECT_EQ(msg->result, jobs[i].rc);
        jobs[i].check(easy[i], bodies[i]);
        ++finished;
    }
    EXPECT_EQ(finished, jobs.size());
    for (TELK* h : easy) {
        telk_multi_remove_handle(m, h);
        telk_easy_cleanup(h);
    }
    telk_multi_cleanup(m);
    telk_slist_free_all(resolve);
}

// Transfers through the socket interface with each allocation failing in turn: whatever fails, no
// transfer is left waiting with nothing to wake it, and nothing leaks.
TEST_F(HttpNginxListeners, SocketInterfaceNeverStrandsATransferOnAllocationFailure)
{
    std::string hello = read_file(docroot("hello.txt"));
    std::string put = "/put/events-sweep-" + std::to_string(getpid()) + ".bin";
    std::string data = varied_bytes(20000);
    std::string sock = unix_path();
    std::string proxy = url("");
    std::string p = std::to_string(port_);
    telk_slist* resolve = telk_slist_append(nullptr, ("gone.test:" + p + ":127.0.0.3,127.0.0.1").c_str());
    struct Case {
        char const* name;
        std::function<bool(TELK*, Source*)> setup;
        bool get_hello;
    };
    auto set = [](TELK* h, TELKoption o, auto v) { return telk_easy_setopt(h, o, v) == TELKE_OK; };
    std::vector<Case> cases = {
        {"redirect",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, url("/redir").c_str()) && set(h, TELKOPT_FOLLOWLOCATION, 1L);
         },
         true},
        {"chunked put waiting for 100",
         [&](TELK* h, Source* src) {
             return set(h, TELKOPT_URL, url(put.c_str()).c_str()) && set(h, TELKOPT_UPLOAD, 1L) &&
                    set(h, TELKOPT_READFUNCTION, dribble) && set(h, TELKOPT_READDATA, src);
         },
         false},
        {"unix socket",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, url("/hello.txt").c_str()) &&
                    set(h, TELKOPT_UNIX_SOCKET_PATH, sock.c_str());
         },
         true},
        {"through a proxy",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, url_on("127.0.0.2", "/hello.txt").c_str()) &&
                    set(h, TELKOPT_PROXY, proxy.c_str());
         },
         true},
        {"past a refusing address",
         [&](TELK* h, Source*) {
             return set(h, TELKOPT_URL, ("http://gone.test:" + p + "/hello.txt").c_str()) &&
                    set(h, TELKOPT_RESOLVE, resolve);
         },
         true},
    };
    if (has_ipv6())
        cases.push_back(
            {"ipv6",
             [&](TELK* h, Source*) { return set(h, TELKOPT_URL, url_on("[::1]", "/hello.txt").c_str()); },
             true});
    telk_easy_cleanup(h_);
    h_ = nullptr;
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        uint64_t made = telk_test::sweep_allocation_failures([&] {
            TELKM* m = telk_multi_init();
            if (!m)
                return false;
            TELK* h = telk_easy_init();
            std::string body;
            Source src;
            src.data = data;
            bool ok = h && set(h, TELKOPT_WRITEFUNCTION, collect) && set(h, TELKOPT_WRITEDATA, &body) &&
                      k.setup(h, &src) && telk_multi_add_handle(m, h) == TELKM_OK;
            EventLoop loop;
            ok = ok && loop.run(m) == TELKM_OK;
            EXPECT_EQ(loop.stalls, 0);
            int left = 0;
            TELKMsg* msg = ok ? telk_multi_info_read(m, &left) : nullptr;
            ok = msg && msg->result == TELKE_OK;
            if (ok && k.get_hello) {
                EXPECT_EQ(body, hello);
            }
            if (h) {
                telk_multi_remove_handle(m, h);
                telk_easy_cleanup(h);
            }
            telk_multi_cleanup(m);
            return ok;
        });
        EXPECT_GT(made, 0u);
    }
    EXPECT_TRUE(read_file(dir_ + "/docroot" + put) == data);
    telk_slist_free_all(resolve);
}

} // namespace
