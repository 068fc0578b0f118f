// Request heads against nginx: the library's own lines and the application's, request sizes, proxy header
// lists and HTTP/1.0.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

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

} // namespace
