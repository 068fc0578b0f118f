// Redirects against nginx: following, method rules, the information values, referer, credentials and Host
// across hosts, and uploads sent again.
#include "nginx_fixture.h"

namespace {

using namespace nginx_test;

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

} // namespace
