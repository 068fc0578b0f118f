// Downloads against nginx: plain, HEAD, errors, codings, framing, every listener and address family, buffer
// sizes, ranges, time conditions and size limits.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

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

// https to a plain HTTP port gets no TLS handshake; a ws upgrade request for a file gets a 200, which
// refuses the upgrade. Both reach the server's port and must fail there rather than end quietly.
TEST_F(HttpNginx, SchemesWithoutOperationsFail)
{
    std::string https = "https://127.0.0.1:" + std::to_string(port_) + "/hello.txt";
    telk_easy_setopt(h_, TELKOPT_URL, https.c_str());
    EXPECT_EQ(telk_easy_perform(h_), TELKE_SSL_CONNECT_ERROR);
    std::string ws = "ws://127.0.0.1:" + std::to_string(port_) + "/hello.txt";
    telk_easy_setopt(h_, TELKOPT_URL, ws.c_str());
    EXPECT_EQ(telk_easy_perform(h_), TELKE_HTTP_RETURNED_ERROR);
    EXPECT_STREQ(errbuf_, "Refused WebSockets upgrade: 200");
    EXPECT_TRUE(body_.empty());
}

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

} // namespace
